#include "bench/system/agent_load.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <queue>
#include <thread>

#include "client/checkin.h"
#include "client/device_checks.h"
#include "client/device_tree.h"

namespace sysload {

namespace {

using Clock = std::chrono::steady_clock;

void integerChecks(agent::devtree_list& tree, std::vector<agent::devnode*>& out) {
    for (auto& group : tree) {
        for (auto& node : group->devnodes)
            if (node->type == agent::kIntegerContinuous && node->server_id)
                out.push_back(node.get());
        integerChecks(group->children, out);
    }
}

}  // namespace

PlayedAgent::PlayedAgent(const std::string& name, const std::string& domain, uint16_t port)
    : session(conf, vars) {
    conf.name = name;
    conf.domain = domain;
    conf.servers = {{"127.0.0.1", port}};
    conf.port = port;
    // A played agent monitors only the checks it is given: its hardware
    // scan, which a new node's first check-in asks for, finds nothing, as
    // the agent's own --fake-results mode does. Scanning this machine for
    // every played agent would make the server create what it finds as
    // checks of every node, one transaction each: first-contact work of
    // about a second per agent, done one agent after another, and not the
    // check-in load measured.
    session.checks.simulation.active = agent::simulation_settings::mode::fake_results;
}

std::string registerAgent(PlayedAgent& a) {
    // The server runs two key agreements at a time and asks the others to
    // come back, as a real agent does on its next round. Which of many
    // agents waiting gets the next agreement is luck: on a loaded machine
    // one of them waited out a bound of 30 s while its fellows went ahead,
    // and failed a whole ramp. The bound is on time, long enough that only a
    // server that agrees on no key at all reaches it.
    const Clock::time_point giveUp = Clock::now() + std::chrono::minutes(5);
    for (;;) {
        agent::error_text e = agent::register_agent(a.session);
        if (!e) break;
        if (Clock::now() >= giveUp || e->find("server too busy") == std::string::npos) return *e;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A first check-in without results, as a started agent makes: the
    // server may answer it with a new configuration, which is first-contact
    // work and not the steady load measured afterwards.
    bool acknowledged = false;
    if (agent::error_text e = agent::check_in(a.session, acknowledged)) return *e;
    std::vector<agent::devnode*> nodes;
    integerChecks(a.session.device_tree, nodes);
    a.checks.clear();
    for (agent::devnode* n : nodes) a.checks.push_back(*n->server_id);
    // An agent's budget grows by 50 results with every check-in the server
    // takes; one that has checked in for a while sends each check-in whole.
    // A budget still growing from its first check-ins would hold a step's
    // values back at the agent, which is the agent's doing and not the
    // server's, and would split one check's values of a second over two
    // check-ins.
    const uint32_t whole = static_cast<uint32_t>(a.checks.size() * kMaxValuesPerCheck);
    a.session.budget = std::max(a.session.budget, whole);
    a.registered = true;
    return {};
}

int32_t playedValue(int64_t stamp, std::size_t check, int index, int perCheck) {
    const int64_t n =
        stamp * std::max(1, perCheck) + index % kPlayedValuesASecond + static_cast<int64_t>(check);
    return static_cast<int32_t>(((n % 1000) + 1000) % 1000);
}

void acknowledge(PlayedAgent& a, const std::vector<std::vector<int64_t>>& queued,
                 const std::vector<std::size_t>& sent) {
    const std::size_t checks = queued.size();
    a.olderValues.resize(std::max(a.olderValues.size(), checks));
    a.newestStamp.resize(std::max(a.newestStamp.size(), checks), kNoStamp);
    for (PlayedAgent::AcknowledgedSecond& s : a.recentSeconds)
        s.perCheck.resize(a.newestStamp.size());
    for (std::size_t k = 0; k < checks; ++k) {
        for (std::size_t i = 0; i < std::min(sent[k], queued[k].size()); ++i) {
            const int64_t stamp = queued[k][i];
            // Kept in the order of stamps; a check-in's are the newest but
            // for results held back from an earlier one.
            auto at = a.recentSeconds.end();
            while (at != a.recentSeconds.begin() && std::prev(at)->stamp > stamp) --at;
            if (at == a.recentSeconds.begin() || std::prev(at)->stamp != stamp) {
                PlayedAgent::AcknowledgedSecond second;
                second.stamp = stamp;
                second.perCheck.assign(a.newestStamp.size(), 0);
                at = a.recentSeconds.insert(at, std::move(second));
            } else {
                --at;
            }
            ++at->perCheck[k];
            a.newestStamp[k] = std::max(a.newestStamp[k], stamp);
        }
    }
    // A second more than a minute older than every check's newest is in a
    // closed record of each series.
    int64_t oldestNewest = INT64_MAX;
    for (const int64_t n : a.newestStamp)
        if (n != kNoStamp) oldestNewest = std::min(oldestNewest, n);
    if (oldestNewest == INT64_MAX) return;
    while (!a.recentSeconds.empty() && a.recentSeconds.front().stamp <= oldestNewest - 60) {
        const auto& s = a.recentSeconds.front();
        for (std::size_t k = 0; k < s.perCheck.size(); ++k) a.olderValues[k] += s.perCheck[k];
        a.recentSeconds.pop_front();
    }
}

std::vector<uint64_t> closedValues(const PlayedAgent& a) {
    std::vector<uint64_t> closed = a.olderValues;
    for (const auto& s : a.recentSeconds)
        for (std::size_t k = 0; k < s.perCheck.size(); ++k)
            if (a.newestStamp[k] != kNoStamp && s.stamp <= a.newestStamp[k] - 60)
                closed[k] += s.perCheck[k];
    return closed;
}

StepMeasures runLoad(std::vector<PlayedAgent*>& agents, int interval, int seconds, int threads,
                     bool everyDue, int valuesPerCheck) {
    StepMeasures m;
    if (agents.empty()) return m;
    std::mutex mutex;
    // The next due time of every agent, earliest first: milliseconds from
    // the step's start, and the agent.
    using Due = std::pair<int64_t, std::size_t>;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    const int64_t period = int64_t{interval} * 1000;
    for (std::size_t i = 0; i < agents.size(); ++i)
        due.push({static_cast<int64_t>(i) * period / static_cast<int64_t>(agents.size()), i});
    // The step starts on a whole second, so that every due time has a
    // second stamp of its own per agent.
    const int64_t startWall = static_cast<int64_t>(std::time(nullptr)) + 1;
    const auto start =
        Clock::now() +
        std::chrono::milliseconds((startWall - static_cast<int64_t>(std::time(nullptr))) * 1000);
    const int64_t end = int64_t{seconds} * 1000;
    m.endsAt = start + std::chrono::milliseconds(end);

    auto worker = [&] {
        for (;;) {
            Due next;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (due.empty() || due.top().first >= end) return;
                next = due.top();
                due.pop();
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(next.first));
            if (!everyDue && Clock::now() >= start + std::chrono::milliseconds(end)) {
                // Due within the step, but it would start after the step's
                // end: not made or sent, and the agent's turns end here.
                std::lock_guard<std::mutex> lock(mutex);
                ++m.notStarted;
                continue;
            }
            PlayedAgent& a = *agents[next.second];
            const int64_t stamp = startWall + next.first / 1000;
            std::vector<agent::devnode*> nodes;
            integerChecks(a.session.device_tree, nodes);
            const int perCheck = std::max(1, valuesPerCheck);
            for (std::size_t k = 0; k < nodes.size(); ++k) {
                for (int v = 0; v < perCheck; ++v) {
                    agent::resnode r = agent::alloc_resnode();
                    r.time = stamp;
                    r.value = playedValue(stamp, k, v, perCheck);
                    // Judged against the check's thresholds where the agent
                    // judges it: the server takes the status with the value.
                    agent::evaluate_result(*nodes[k], r);
                    nodes[k]->results.push_back(std::move(r));
                }
            }
            a.batches.push_back(
                {stamp, static_cast<uint32_t>(nodes.size() * static_cast<std::size_t>(perCheck))});
            const std::size_t queued = agent::count_results(a.session.device_tree);
            // The stamps queued of each check: a check-in sends each
            // check's oldest results first, and what it sent is gone from
            // the queue once acknowledged.
            std::vector<std::vector<int64_t>> stamps(nodes.size());
            for (std::size_t k = 0; k < nodes.size(); ++k)
                for (const agent::resnode& r : nodes[k]->results) stamps[k].push_back(r.time);
            const auto began = Clock::now();
            const bool late = began - start - std::chrono::milliseconds(next.first) >
                              std::chrono::milliseconds(period);
            bool acknowledged = false;
            const agent::error_text e = agent::check_in(a.session, acknowledged);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++m.checkins;
                if (late) ++m.late;
                m.latenciesMs.push_back(ms);
                if (e || !acknowledged) {
                    ++m.failed;
                    if (m.failures.size() < 5) m.failures.push_back(e ? *e : "not acknowledged");
                } else {
                    // What the check-in wrote left the queue: the budget's,
                    // or more where one check's second went on past it.
                    const std::size_t sent =
                        queued - std::min(queued, agent::count_results(a.session.device_tree));
                    m.acknowledgedValues += sent;
                    a.acknowledgedValues += sent;
                    // The tree as it is after the check-in: one the server
                    // gave anew would not hold the nodes queued before.
                    std::vector<agent::devnode*> now;
                    integerChecks(a.session.device_tree, now);
                    if (now == nodes) {
                        std::vector<std::size_t> taken(nodes.size());
                        for (std::size_t k = 0; k < nodes.size(); ++k)
                            taken[k] = stamps[k].size() -
                                       std::min(stamps[k].size(), nodes[k]->results.size());
                        acknowledge(a, stamps, taken);
                    }
                    std::size_t left = sent;
                    while (left > 0 && !a.batches.empty()) {
                        auto& b = a.batches.front();
                        const std::size_t take = std::min<std::size_t>(left, b.second);
                        b.second -= static_cast<uint32_t>(take);
                        left -= take;
                        if (b.second == 0) {
                            a.newestAcknowledged = b.first;
                            a.batches.pop_front();
                        }
                    }
                }
                due.push({next.first + period, next.second});
            }
        }
    };
    std::vector<std::thread> pool;
    const int n = std::max(1, std::min<int>(threads, static_cast<int>(agents.size())));
    for (int i = 0; i < n; ++i) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return m;
}

Closing closeMinute(const std::vector<PlayedAgent*>& agents, int interval, int threads,
                    int valuesPerCheck, int tries,
                    const std::function<void(const std::vector<PlayedAgent*>&)>& beforeRetry) {
    Closing c;
    c.open = agents;
    for (int attempt = 1; attempt <= tries && !c.open.empty(); ++attempt) {
        if (attempt > 1) {
            if (beforeRetry) beforeRetry(c.open);
            // A failed check-in cuts the agent's budget to its first
            // check-ins', so that the results it holds would take many more
            // check-ins to send: the closing one exists only to close the
            // minute, and takes them all again, with the next check-in's.
            const auto next = static_cast<std::size_t>(std::max(1, valuesPerCheck));
            for (PlayedAgent* a : c.open) {
                const std::size_t wanted =
                    agent::count_results(a->session.device_tree) + a->checks.size() * next;
                if (a->session.budget < wanted) a->session.budget = static_cast<uint32_t>(wanted);
            }
        }
        c.acknowledgedValues +=
            runLoad(c.open, interval, interval, threads, /*everyDue=*/true, valuesPerCheck)
                .acknowledgedValues;
        // A check-in acknowledged whole leaves no batch queued.
        std::vector<PlayedAgent*> still;
        for (PlayedAgent* a : c.open)
            if (!a->batches.empty()) still.push_back(a);
        c.open.swap(still);
    }
    return c;
}

protocol::GetDataReq* storedValuesRequest(const std::string& check) {
    auto* g = new protocol::GetDataReq;
    g->object = check;
    g->property = "tsdbIndex";
    g->raw = true;
    g->start = 0;
    g->end = INT32_MAX;
    g->count = 2000;
    g->offset = 0;
    return g;
}

}  // namespace sysload
