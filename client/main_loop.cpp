/*
 * Registers the agent, then alternates between running devices and checking in with the server.
 * run_loops fills the empty hooks, repeats registration_attempt until it succeeds, and then, on
 * each pass, waits for whichever comes first, the next device or the check-in. Registration and
 * check-in share the failure score and the current server in agent_run: a failure raises the score
 * and turns to the next server, a success lowers the score by one. A failed check-in does not
 * sleep but sets hold_until, so devices keep running during the back-off.
 */
#include "client/main_loop.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "client/agent_log.h"
#include "client/checkin.h"
#include "client/command_pipe.h"
#include "client/device_checks.h"
#include "client/log_checks.h"
#include "client/upgrade.h"
#include "client/variables.h"

namespace agent {

namespace {

// Due time used when there is no device, so that the smaller of the two waits is then the one for
// the check-in.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// Seconds between registration attempts in the regression simulation, where backoff_delay gives 0
// and the retries would otherwise follow each other without a pause.
constexpr int32_t kRegistrationRetry = 2;

bool regression(const agent_run& run) {
    return run.session.checks.simulation.active == simulation_settings::mode::regression;
}

int64_t checkin_base(int64_t last_checkin, int32_t interval) {
    return last_checkin + (interval == -1 ? 60 : effective_interval(interval));
}

// The cap bounds the back-off too: at servers + 7 the factor in backoff_delay is 9, so the wait
// stays below 9/10 + 1/5 of the interval.
void raise_failures(agent_run& run) {
    const int32_t cap = run.session.conf.server_count() + 7;
    run.failures = std::min(run.failures + 1, cap);
}

// Lowers the score; whether it was above 0 before.
bool lower_failures(agent_run& run) {
    const bool was = run.failures > 0;
    if (was) --run.failures;
    return was;
}

// With fewer than two servers there is nothing to turn to, and server_changed stays as it was.
// Otherwise the index wraps: with 3 servers, 2 is followed by 0.
void rotate_server(agent_session& s) {
    const int32_t count = s.conf.server_count();
    if (count < 2) return;
    s.current_server = (s.current_server + 1) % count;
    s.server_changed = true;
}

void log_server_change(agent_session& s, int level) {
    if (!s.server_changed) return;
    s.server_changed = false;
    const int32_t i = s.current_server;
    if (i >= 0 && i < s.conf.server_count())
        log(level, "Changed server to: %s",
            s.conf.servers[static_cast<std::size_t>(i)].name.c_str());
}

int32_t delay_after_failure(agent_run& run) {
    const uint32_t r = run.hooks.random();
    return backoff_delay(run.failures, run.session.conf.server_count(),
                         run.session.conf.checkin_interval, regression(run), r);
}

void run_device(agent_run& run, devnode& node, int64_t now, int64_t due) {
    agent_session& s = run.session;
    log(0, "Agent will check device %s type %i", node.id.c_str(), node.type);
    const int32_t times = regression(run) ? std::max(1, s.checks.simulation.repeat) : 1;
    for (int32_t i = 0; i < times; ++i) run_check(node, s.checks, now);
    if (node.type == kAdvancedLog && run.hooks.silence_check) run.hooks.silence_check(node, now);
    if (s.now() >= due + 5)
        log(2, "Agent is late for check-in due to slow check \"%s\" type %i", node.id.c_str(),
            node.type);
    // Counts from the time before the check, so a slow check does not shift the schedule: started
    // at 1000 with a frequency of 60 and taking 8 seconds, it is due again at 1060.
    node.next_run = now + node.frequency;
    // Without an acknowledged check-in so far, the first device run starts the interval; the next
    // check-in then waits a full interval from here, not just for hold_until.
    if (run.last_checkin == 0) run.last_checkin = s.now();
}

void run_new_actions(agent_run& run, devtree_list& tree, int64_t now) {
    for (auto& group : tree) {
        for (auto& node : group->devnodes) {
            // A next_run of 0 marks an action that has not run yet. Setting it to now afterwards
            // makes each action run once, although the whole tree is walked after every successful
            // check-in.
            if (node->next_run != 0) continue;
            run_check(*node, run.session.checks, now);
            node->next_run = now;
        }
        run_new_actions(run, group->children, now);
    }
}

// The check-in step; whether the regression simulation is done.
bool check_in_step(agent_run& run, bool& acknowledged_before) {
    agent_session& s = run.session;
    bool acknowledged = false;
    const error_text e = check_in(s, acknowledged);
    if (!e) {
        const bool was = lower_failures(run);
        log(was ? 1 : 0, "Successful checkin (failures = %i)!", run.failures);
        run_new_actions(run, s.action_tree, s.now());
        if (acknowledged) {
            run.last_checkin = s.now();
            if (run.hooks.checked_in) run.hooks.checked_in();
            if (regression(run)) {
                // The flag is set after each acknowledged check-in. If it is still set at the next
                // one, no simulated result came in between and the run ends; the first
                // acknowledged check-in can therefore never end it.
                if (acknowledged_before && s.checks.no_simulated_result) {
                    log(0, "All fake checks are done. Exiting.");
                    return true;
                }
                acknowledged_before = true;
                s.checks.no_simulated_result = true;
            }
        }
        return false;
    }
    // The score must rise before the delay is worked out from it. With two servers, a first
    // failure at score 0 gives 1 and no delay, so the other server is tried at once.
    raise_failures(run);
    const int32_t delay = delay_after_failure(run);
    run.hold_until = s.now() + delay;
    log(2, "Agent failed checkin (failures = %i)!", run.failures);
    log(2, "Reason given: \"%s\"", e->c_str());
    rotate_server(s);
    log_server_change(s, 2);
    if (delay != 0) log(2, "On hold for %i seconds...", delay);
    return false;
}

}  // namespace

int32_t effective_interval(int32_t interval) {
    if (interval == -1) return 60;
    return std::max(interval, 10);
}

int32_t backoff_delay(int32_t failures, int32_t servers, int32_t interval, bool regression,
                      uint32_t r) {
    if (regression || failures < servers) return 0;
    // Example with 2 servers and an interval of 60: score 2 gives 2 * 60 / 10 = 12 plus a jitter
    // of 0 to 11, and the top score 9 gives 54 plus the jitter. As the interval is at least 10, i
    // / 5 is at least 2 and the modulus is never 0.
    const int32_t i = effective_interval(interval);
    return ((failures - servers + 2) * i) / 10 +
           static_cast<int32_t>(r % static_cast<uint32_t>(i / 5));
}

bool checkin_due(int64_t last_checkin, int64_t hold_until, int32_t interval, int64_t now) {
    // Strictly before now: with a last check-in at 1000 and an interval of 60 this turns true at
    // 1061, while run_loops itself checks in from 1060 on.
    return std::max(checkin_base(last_checkin, interval), hold_until) < now;
}

// Must run before registration_attempt or check_in_step, which call random and sleep without
// testing them. The two log hooks are left to run_loops, as they depend on the session.
void default_hooks(loop_hooks& hooks) {
    if (!hooks.sleep) hooks.sleep = [](int seconds) { wait_seconds(seconds); };
    if (!hooks.wait) hooks.wait = [](int seconds) { wait_for_object(seconds); };
    if (!hooks.should_end) hooks.should_end = [] { return upgrade_or_stop(); };
    if (!hooks.checked_in) hooks.checked_in = [] { signal_parent_started(); };
    if (!hooks.random) hooks.random = [] { return static_cast<uint32_t>(std::rand()); };
}

bool registration_attempt(agent_run& run) {
    agent_session& s = run.session;
    const error_text e = register_agent(s);
    if (e) {
        raise_failures(run);
        const int32_t delay = regression(run) ? kRegistrationRetry : delay_after_failure(run);
        log(1, "Failed to register with server. Will try again in %i seconds... (failures=%i)",
            delay, run.failures);
        log(1, "Reason given: \"%s\"", e->c_str());
        rotate_server(s);
        log_server_change(s, 1);
        if (delay != 0) {
            log(2, "On hold for %i seconds...", delay);
            run.hooks.sleep(delay);
        }
    } else {
        const bool was = lower_failures(run);
        log(was ? 1 : 0, "Successfully registered with server.");
    }
    if (run.hooks.after_wait) run.hooks.after_wait();
    return !e;
}

loop_end run_loops(agent_run& run) {
    default_hooks(run.hooks);
    agent_session& s = run.session;
    if (!run.hooks.silence_check)
        run.hooks.silence_check = [&s](devnode& node, int64_t now) {
            log_silence_check(node, now, s.vars);
        };
    // A plain function pointer cannot carry a session, so the default is set only when the session
    // uses the process-wide variables.
    if (run.hooks.adjust_next_run == nullptr && &s.vars == &variables())
        run.hooks.adjust_next_run = log_silence_adjust;
    if (!s.checks.vars) s.checks.vars = &s.vars;
    if (!s.checks.clock) s.checks.clock = [&s] { return s.now(); };
    // Captures run by reference and stays in the session after run_loops returns, so run must
    // outlive any later call of it.
    s.checks.checkin_due = [&run] {
        return checkin_due(run.last_checkin, run.hold_until, run.session.conf.checkin_interval,
                           run.session.now());
    };
    while (!registration_attempt(run)) {
        if (run.hooks.should_end()) return loop_end::stopped;
    }
    bool acknowledged_before = false;
    while (!run.hooks.should_end()) {
        devnode* device = next_device(s.device_tree, run.hooks.adjust_next_run);
        if (error_text e = s.vars.write(false)) log(3, "Flush error: %s", e->c_str());

        int64_t now = s.now();
        const int64_t device_due = device != nullptr ? std::max(now, device->next_run) : kNever;
        int64_t due = std::max(now, checkin_base(run.last_checkin, s.conf.checkin_interval));
        due = std::max(due, run.hold_until);

        bool device_now = false;
        // A check-in already due skips this loop and goes ahead of a device that is due as well.
        // Otherwise an overdue device, its time raised to now, breaks out at once.
        while (now < due) {
            if (now >= device_due) {
                device_now = true;
                break;
            }
            if (run.hooks.should_end()) return loop_end::stopped;
            const int64_t wait = std::max<int64_t>(1, std::min(due - now, device_due - now));
            // Waits at most a day at a time, which also keeps the cast to int in range when no
            // device is due. The clock is read again afterwards, so a wait that ends early only
            // causes another turn.
            run.hooks.wait(static_cast<int>(std::min<int64_t>(wait, 86400)));
            now = s.now();
            if (run.hooks.after_wait) run.hooks.after_wait();
        }
        if (run.hooks.should_end()) return loop_end::stopped;
        if (!device_now && now < device_due && (run.last_checkin != 0 || device == nullptr)) {
            if (now < due) continue;
        } else if (now < due) {
            // A device is due before the check-in.
            run_device(run, *device, now, due);
            continue;
        }
        if (check_in_step(run, acknowledged_before)) return loop_end::simulation_done;
    }
    return loop_end::stopped;
}

}  // namespace agent
