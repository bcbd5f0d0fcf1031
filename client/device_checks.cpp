/*
 * Builds the tree of devices found on the host and turns the check of one devnode into a queued
 * result. hardware_scan runs the table's scan functions on a temporary root and notes in the rows'
 * flags which are disabled. check_device later finds the row again through the name of the
 * devnode's top-level group, calls its check and lets evaluate_result compare the value with the
 * thresholds; run_check queues the result and trims the queue. The table is shared and mutable, so
 * checks obey the flags the last real scan left. The simulation modes keep their state in the
 * devnode.
 */
#include "client/device_checks.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <utility>

#include "client/agent_actions.h"
#include "client/agent_log.h"
#include "client/custom_checks.h"
#include "client/fatal_error.h"
#include "client/log_checks.h"
#include "client/ipmi_scanner.h"
#include "client/log_list.h"
#include "client/net_disk_scanners.h"
#include "client/perf_scanner.h"
#include "client/process_scanners.h"
#include "client/raid_scanner.h"
#include "client/resource_scanners.h"
#include "client/safte_scanner.h"
#include "client/smart_scanner.h"
#include "platform/random.h"

namespace agent {

namespace {

// The table is not const because hardware_scan changes the flags. The order of the included list
// is also the order of scanning.
scanner_row rows[] = {
#define SCANNER_ROW(name, scan, check, flags) {name, scan, check, flags},
#include "client/scanner_rows.def"
#undef SCANNER_ROW
};

constexpr std::size_t kMaxComment = 127;
constexpr int64_t kDiscardWarningPause = 3600;

// With context.random set, each call takes exactly one value from it, so a scripted source has to
// supply its values in the order in which the callers draw them.
uint32_t next_random(check_context& context) {
    if (context.random) return context.random();
    static std::mt19937 generator = [] {
        std::mt19937::result_type seed;
        platform::randomBytes(&seed, sizeof seed);
        return std::mt19937(seed);
    }();
    return static_cast<uint32_t>(generator());
}

// The simulated measurement of the regression simulation.
struct simulated_state {
    double phase = 0;
    int64_t time = 0;
};

// The kind is checked before the cast because deleting data of another type would be undefined
// behaviour. Only data is cleared here; release_state resets kind and release.
void fake_free_state(check_state& state) {
    if (state.kind != kSimulatedStateKind) fatal_error("Magic mismatch in fake_free_state");
    delete static_cast<simulated_state*>(state.data);
    state.data = nullptr;
}

// The fake-results mode's state: the status every fake result gets.
struct fake_state {
    int32_t mode = 0;
};

void free_fake_state(check_state& state) {
    if (state.kind != kFakeResultStateKind) fatal_error("Magic mismatch in free_fake_state");
    delete static_cast<fake_state*>(state.data);
    state.data = nullptr;
}

// Returns the devnode's state, creating it on first use. A state of another kind is not replaced
// but ends in state_of_kind's fatal_error, so release_state has to run before a devnode changes
// kinds.
template <typename State>
State* own_state(devnode& node, uint32_t kind, void (*release)(check_state&)) {
    if (void* existing = state_of_kind(node, kind)) return static_cast<State*>(existing);
    State* fresh = new State;
    node.state.data = fresh;
    node.state.release = release;
    node.state.kind = kind;
    return fresh;
}

// The next simulated value into result; false once the simulation has
// ended for this devnode.
bool simulate(devnode& node, check_context& context, int64_t now, resnode& result) {
    // Has to be read before own_state, which sets the kind and would hide that the start time is
    // still to be filled in.
    const bool fresh = node.state.kind == kNoStateKind;
    simulated_state* s = own_state<simulated_state>(node, kSimulatedStateKind, fake_free_state);
    if (fresh) s->time = context.simulation.first_time == -1 ? now : context.simulation.first_time;
    // The end is exclusive: with first time 1000, end time 1600 and frequency 300 there are
    // results at 1000 and 1300, and the third call returns false.
    if (context.simulation.end_time != -1 && s->time >= context.simulation.end_time) return false;
    // The value swings between 0 and 20000. At a frequency of 900 the phase moves a quarter wave
    // per result, so the first three values are 20000, 10000 and 0.
    result.value = static_cast<int32_t>((std::cos(s->phase) + 1.0) * 10000.0);
    // One full wave per simulated hour.
    const double full = 2.0 * std::numbers::pi;
    s->phase += full / (3600.0 / static_cast<double>(node.frequency));
    // Keeps the phase within one wave, so that a long run does not lose floating-point precision.
    if (s->phase >= full) s->phase = std::fmod(s->phase, full);
    result.time = s->time;
    s->time += node.frequency;
    return true;
}

resnode fake_result(devnode& node, check_context& context, int64_t now) {
    fake_state* s = own_state<fake_state>(node, kFakeResultStateKind, free_fake_state);
    // The status is sticky. About one result in 997 redraws it, and then a draw of 0 gives status
    // 1, a draw of 1 gives status 2 and the other 95 give 0; it stays until the next redraw.
    if (next_random(context) % 997 == 0) {
        const uint32_t draw = next_random(context) % 97;
        s->mode = draw == 0 ? 1 : draw == 1 ? 2 : 0;
    }
    resnode result = alloc_resnode();
    result.time = now;
    switch (node.type) {
        case kIntegerContinuous:
            result.value = 117;
            break;
        case kProcessPresence:
        case kBoolean:
        case 13:
        case 14:
            result.value = 1;
            break;
        case kUptime:
            // The uptime is really measured, but the outcome is ignored and comment and status are
            // overwritten below, so a failed check still gives a fake result.
            if (scanner_row* system = find_scanner("system"); system && system->check)
                system->check(node, &result, context);
            break;
        case kRealContinuous:
            result.real_value = 117.0;
            break;
        case kAdvancedLog:
            if (next_random(context) % 97 == 0) {
                // The sizes run from 1023 bytes (remainder 0) to 64511 bytes (remainder 62).
                const uint32_t size = (next_random(context) % 63 + 1) * 1024 - 1;
                log(2, "Generated huge (%u bytes) log string", size);
                result.log_text = std::string(size, 'a');
            } else {
                result.log_text = "Fake result";
            }
            break;
        case 15:
            result.value = 5;
            break;
        default:  // 2, 5, 6, 10, 11, 12 and the action give 0
            break;
    }
    result.comment = "Fake result";
    result.status = s->mode;
    return result;
}

// Splits at each single separator, so "fs, mem" gives "fs", an empty piece and "mem". Pieces are
// compared whole and case matters: "f" does not disable "fs".
bool disabled_by(const std::string& setting, const char* name) {
    std::size_t i = 0;
    while (i < setting.size()) {
        const std::size_t end = setting.find_first_of(", ", i);
        const std::string piece = setting.substr(i, end == std::string::npos ? end : end - i);
        if (piece == name || piece == "*") return true;
        if (end == std::string::npos) break;
        i = end + 1;
    }
    return false;
}

devtree_list regression_scan(check_context& context) {
    devtree root;
    devtree* mem = find_or_create_child(root, "mem", "Free Memory");
    if (mem == nullptr) {
        log(2, "REGRESS ERROR: %s", "Couldn't allocate devtree_child mem");
    } else {
        std::vector<std::unique_ptr<devnode>> nodes;
        // The ids depend on the number alone, so repeated scans give the same ones and
        // carry_state_over can match the devnodes. A count of 0 leaves the group empty.
        for (int32_t i = 1; i <= context.simulation.fake_devices; ++i) {
            std::unique_ptr<devnode> node = alloc_devnode();
            node->id = "fakephys" + std::to_string(i);
            node->name = "Faked physical memory " + std::to_string(i);
            node->comment =
                "Faked Physical memory for regression test use. Number " + std::to_string(i);
            node->unit = "kB";
            node->type = kIntegerContinuous;
            node->description = 2;
            nodes.push_back(std::move(node));
        }
        attach_devnodes(*mem, std::move(nodes));
    }
    return take_top_groups(root);
}

}  // namespace

std::span<scanner_row> scanner_table() { return rows; }

scanner_row* find_scanner(const std::string& name) {
    for (scanner_row& row : rows) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

devtree_list hardware_scan(check_context& context) {
    if (context.simulation.active == simulation_settings::mode::regression)
        return regression_scan(context);
    if (context.simulation.active == simulation_settings::mode::fake_results) return {};

    devtree root;
    const std::optional<std::string> setting =
        context.conf != nullptr ? context.conf->disable_checks : std::nullopt;
    for (scanner_row& row : rows) {
        // The flag is settled before the test for a scan function, because check_device reads it
        // for rows without a scan too.
        if (setting && disabled_by(*setting, row.name)) {
            row.flags |= kDisabled;
            log(2, "Scanning of %s disabled by configuration", row.name);
            continue;
        }
        row.flags &= ~kDisabled;
        if (row.scan == nullptr) continue;
        log(-1, "Scanning %s", row.name);
        // An error does not stop the other rows, and groups that the failing scan had already
        // added to root stay in the tree.
        if (error_text error = row.scan(root, context))
            log(2, "scan[%s]: %s", row.name, error->c_str());
    }
    return take_top_groups(root);
}

// Overwrites whatever status the check left in the result. The alert tests come after the warning
// tests, so an alert wins when both match.
void evaluate_result(const devnode& node, resnode& result) {
    result.status = kGood;
    const std::array<int32_t, 4>& t = node.thresholds;
    switch (evaluation_of(node.type)) {
        case evaluation::bitmap: {
            log(-1, "Using bitmap, value = %i, warn = %i, alert = %i", result.value, t[kWarnBits],
                t[kAlertBits]);
            // The remainder keeps the shift within 32 bits: value 3 tests mask 8, value 33 the
            // same bit as value 1, and -1 tests bit 31.
            const uint32_t bit = 1u << (static_cast<uint32_t>(result.value) % 32);
            if ((static_cast<uint32_t>(t[kWarnBits]) & bit) != 0) result.status = kWarning;
            if ((static_cast<uint32_t>(t[kAlertBits]) & bit) != 0) result.status = kAlert;
            break;
        }
        case evaluation::integer: {
            const int32_t v = result.value;
            log(-1, "Continuous check %d: %d %d %d %d", v, t[kAlertBelow], t[kWarnBelow],
                t[kWarnAbove], t[kAlertAbove]);
            // A negative threshold is switched off, and a value equal to a threshold does not trip
            // it. With warn below 10 and alert below 5, 10 stays kGood, 7 is a warning and 3 an
            // alert.
            if ((t[kWarnBelow] >= 0 && v < t[kWarnBelow]) ||
                (t[kWarnAbove] >= 0 && v > t[kWarnAbove]))
                result.status = kWarning;
            if ((t[kAlertBelow] >= 0 && v < t[kAlertBelow]) ||
                (t[kAlertAbove] >= 0 && v > t[kAlertAbove]))
                result.status = kAlert;
            break;
        }
        case evaluation::real: {
            const std::array<double, 4>& r = node.real_thresholds;
            const double v = result.real_value;
            log(-1, "RealContinuous check %f: %f %f %f %f", v, r[kAlertBelow], r[kWarnBelow],
                r[kWarnAbove], r[kAlertAbove]);
            if ((r[kWarnBelow] >= 0.0 && v < r[kWarnBelow]) ||
                (r[kWarnAbove] >= 0.0 && v > r[kWarnAbove]))
                result.status = kWarning;
            if ((r[kAlertBelow] >= 0.0 && v < r[kAlertBelow]) ||
                (r[kAlertAbove] >= 0.0 && v > r[kAlertAbove]))
                result.status = kAlert;
            break;
        }
        case evaluation::none:
            break;
    }
}

std::optional<resnode> check_device(devnode& node, check_context& context, int64_t now) {
    if (context.simulation.active == simulation_settings::mode::fake_results)
        return fake_result(node, context, now);

    resnode result = alloc_resnode();
    check_outcome outcome;
    if (context.simulation.active == simulation_settings::mode::regression) {
        if (!simulate(node, context, now, result)) return std::nullopt;
        context.no_simulated_result = false;
    } else {
        // Depth 1 is the top-level group only because take_top_groups has cut the scan root off;
        // with the root still attached, its name would be looked up instead.
        const devtree* top = ancestor_at_depth(node, 1);
        scanner_row* row = top != nullptr ? find_scanner(top->name) : nullptr;
        if (row == nullptr || row->check == nullptr) {
            log(2, "Unknown device in check_device(): %s", device_path(node).c_str());
            result.status = kError;
            result.time = now;
            result.comment = "Unknown device";
            return result;
        }
        const bool disabled = (row->flags & kDisabled) != 0;
        if ((row->flags & kOwnResults) != 0) {
            outcome = disabled ? check_outcome::failed("Disabled by configuration")
                               : row->check(node, nullptr, context);
            // These checks get a null result pointer and must not write through it. A failure is
            // only logged here; no error result comes back to run_check.
            if (outcome.what == check_outcome::kind::failed)
                log(2, "Error checking %s: %s", device_path(node).c_str(), outcome.error.c_str());
            return std::nullopt;
        }
        result.time = now;
        outcome = disabled ? check_outcome::failed("Disabled by configuration")
                           : row->check(node, &result, context);
        if (node.type == kAgentAction) {
            // The action's own result is not queued: the server ignores what
            // an action reports.
            if (outcome.what == check_outcome::kind::failed)
                log(2, "Message for AgentAction: %s", outcome.error.c_str());
            return std::nullopt;
        }
    }

    // NaN compares false with every threshold and would pass as kGood, so values that are not
    // finite become errors before the evaluation.
    if (outcome.what == check_outcome::kind::done && node.type == kRealContinuous &&
        !std::isfinite(result.real_value))
        outcome = check_outcome::failed("Gave neither error nor valid result");
    if (outcome.what == check_outcome::kind::no_result) return std::nullopt;
    if (outcome.what == check_outcome::kind::failed) {
        log(2, "Error checking %s: %s", device_path(node).c_str(), outcome.error.c_str());
        result.status = kError;
        // The check may have stored a value before it failed, so both values are cleared.
        result.value = 0;
        result.real_value = 0;
        if (!result.comment) {
            if (outcome.error.size() > kMaxComment) {
                log(2, "Truncating error description: \"%s\"", outcome.error.c_str());
                outcome.error.resize(kMaxComment);
            }
            result.comment = std::move(outcome.error);
        }
        return result;
    }
    evaluate_result(node, result);
    return result;
}

void run_check(devnode& node, check_context& context, int64_t now) {
    // The trimming below runs even when nothing was returned, which also covers rows that queue
    // their own results.
    if (std::optional<resnode> result = check_device(node, context, now))
        node.results.push_back(std::move(*result));
    const int32_t days = context.conf != nullptr ? context.conf->max_data_retention_days : 0;
    if (days <= 0) return;
    const int64_t oldest = now - static_cast<int64_t>(days) * 86400;
    int discarded = 0;
    // With a limit of 1 day and now at 200000, oldest is 113600, and a result of exactly that time
    // stays. The loop stops at the first result that is recent enough, so it relies on the queue
    // being in time order.
    while (!node.results.empty() && node.results.front().time < oldest) {
        node.results.pop_front();
        ++discarded;
    }
    if (discarded == 0) return;
    log(-1, "%s: Discarded %d records", node.id.c_str(), discarded);
    if (context.last_discard == 0 || now - context.last_discard >= kDiscardWarningPause)
        log(0, "WARNING: Max data retention time exceeded, discarding data!");
    // Moves on with every discard and is shared by the devnodes checked with this context, so
    // discards that keep following each other within the pause log the warning only once.
    context.last_discard = now;
}

}  // namespace agent
