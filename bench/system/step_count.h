// How a step of the whole-server benchmark is counted on our side: by
// kelvun-tsdb's own count of the values handed to it (its "records/put"
// metric) as the time-series file's commits hold it, as the peer's step is
// counted by one count of the rows its database committed. A value handed
// to kelvun-tsdb is durable only once a commit has come after it: each
// commit syncs the journal of the write buffers (or the file itself, when
// the journal fails) before it is done, and between commits the journal's
// appends are not synced. So every reading of the count also reads how
// many commits had come by then, after the count: a commit seen in a later
// reading and not in an earlier one began after that earlier count was
// taken (kelvun-tsdb answers the count from the loop that commits, never
// within a commit), and holds all it counted. The count a reading holds is
// that of the latest earlier reading whose commits it has passed.
//
// The count is read at the step's start (the baseline) and again from its
// end on; what the server's own series add meanwhile grows at the idle rate
// measured while the load rests before the step, and is taken out, so that
// what is left is the load's. One count begun the grace after the step's
// end judges it: it must hold every value the step acknowledged, which
// takes a commit after the step's end (kelvun-tsdb commits every 30 s or
// so). The counts polled from the step's end until then only give how soon
// the count was first complete, a figure beside the verdict: a poll that
// found it complete does not make up for a count at the grace that falls
// short. Each reading names the kelvun-tsdb that answered it, by its pid
// and start time: one of another than the baseline's (or a count below the
// baseline) is kelvun-tsdb started again within the step, a fresh one
// whose count began again at 0, whenever it came. Its reading becomes the
// baseline, and since what came before the restart is counted no more,
// such a step is judged by the values missing from the database, not by
// the count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sysload {

// Which kelvun-tsdb answered: its pid and when it started (clock ticks
// after boot), so that a pid used again by a later start is another one.
struct TsdbProcess {
    int64_t pid = 0;
    uint64_t startTicks = 0;
    bool operator==(const TsdbProcess&) const = default;
};

// One reading of the count: seconds after the step's end when its answer
// came (negative before it), the count, the commits seen once it was
// taken, and the kelvun-tsdb that answered.
struct CountReading {
    double atSeconds = 0;
    uint64_t put = 0;
    uint64_t commits = 0;
    TsdbProcess server;
};

struct StepCount {
    // Seconds after the step's end of the earliest answer, of the polls and
    // then the count at the grace, whose commits held every acknowledged
    // value; -1 when none did.
    double firstCompleteSeconds = -1;
    // The load's values the commits held by the count begun at the grace,
    // and the acknowledged values it fell short of (all of them when it
    // could not be read).
    uint64_t counted = 0;
    uint64_t uncounted = 0;
    // A reading came from another kelvun-tsdb than the baseline's, or fell
    // below it (kelvun-tsdb restarted); the load's values are counted from
    // that reading on.
    bool restarted = false;
};

// The load's values in a reading: its growth since the baseline less the
// idle growth over the same time, never below zero.
inline uint64_t loadValues(const CountReading& baseline, const CountReading& r,
                           double idlePerSecond) {
    if (r.put <= baseline.put) return 0;
    const double idle =
        std::max(0.0, idlePerSecond) * std::max(0.0, r.atSeconds - baseline.atSeconds);
    const double grown = static_cast<double>(r.put - baseline.put) - idle;
    return grown > 0 ? static_cast<uint64_t>(grown) : 0;
}

// Judges the step by the count begun at the grace (atGrace, none when it
// could not be read) against what the step acknowledged; the polls taken
// before it, in their order, give only the earliest complete answer.
inline StepCount countAtGrace(const CountReading& baseline, double idlePerSecond,
                              uint64_t acknowledged, const std::vector<CountReading>& polls,
                              const std::optional<CountReading>& atGrace) {
    StepCount c;
    CountReading from = baseline;
    // The readings of the kelvun-tsdb that answered since `from`, in order.
    std::vector<CountReading> earlier{baseline};
    auto load = [&](const CountReading& r) -> uint64_t {
        if (!(r.server == from.server) || r.put < from.put) {
            from = r;
            earlier.assign(1, r);
            c.restarted = true;
            return 0;
        }
        uint64_t held = 0;
        for (const CountReading& e : earlier)
            if (e.commits < r.commits) held = std::max(held, loadValues(from, e, idlePerSecond));
        earlier.push_back(r);
        if (held >= acknowledged && c.firstCompleteSeconds < 0)
            c.firstCompleteSeconds = std::max(0.0, r.atSeconds);
        return held;
    };
    for (const CountReading& r : polls) load(r);
    if (atGrace) c.counted = load(*atGrace);
    c.uncounted = acknowledged > c.counted ? acknowledged - c.counted : 0;
    return c;
}

// The count's measures for step-verdict: uncounted and restarted. How soon
// a poll found the count complete is reported beside the verdict, not
// handed to it.
inline std::vector<std::string> countMeasures(const StepCount& c) {
    return {"uncounted=" + std::to_string(c.uncounted),
            c.restarted ? "restarted=yes" : "restarted=no"};
}

// One measured step of the ramp: its agents, and whether it kept up.
struct MeasuredStep {
    std::size_t agents = 0;
    bool keptUp = false;
};

// The ramp's maximum: the highest step at and below which every measured
// step kept up (0 when none did). A step behind below a kept-up one,
// measured before or after it, lowers the maximum under itself.
inline std::size_t maximumKeptUp(const std::vector<MeasuredStep>& steps) {
    std::size_t lowestBehind = SIZE_MAX;
    for (const MeasuredStep& s : steps)
        if (!s.keptUp) lowestBehind = std::min(lowestBehind, s.agents);
    std::size_t maximum = 0;
    for (const MeasuredStep& s : steps)
        if (s.keptUp && s.agents < lowestBehind) maximum = std::max(maximum, s.agents);
    return maximum;
}

// The steps behind below the highest kept-up one, lowest first, each once:
// they are shown beside the maximum.
inline std::vector<std::size_t> behindBelowKeptUp(const std::vector<MeasuredStep>& steps) {
    std::size_t highestKept = 0;
    for (const MeasuredStep& s : steps)
        if (s.keptUp) highestKept = std::max(highestKept, s.agents);
    std::vector<std::size_t> behind;
    for (const MeasuredStep& s : steps)
        if (!s.keptUp && s.agents < highestKept) behind.push_back(s.agents);
    std::sort(behind.begin(), behind.end());
    behind.erase(std::unique(behind.begin(), behind.end()), behind.end());
    return behind;
}

// The next step of a search that has bracketed the maximum between <lo>
// agents (kept up) and <hi> (behind): the middle, or 0 once the bracket is
// no wider than a quarter of <lo> or holds no step between its ends. The
// peer's search ends by the same rule, so that neither side's maximum is
// coarser than the other's.
inline std::size_t narrowNext(std::size_t lo, std::size_t hi) {
    if (lo == 0 || hi <= lo + 1) return 0;
    if (4 * (hi - lo) <= lo) return 0;
    return lo + (hi - lo) / 2;
}

// The idle rate of the server's own series between two readings taken
// while the load rested (zero when the window is empty or the count fell).
inline double idleRate(const CountReading& from, const CountReading& to) {
    const double seconds = to.atSeconds - from.atSeconds;
    if (seconds <= 0 || to.put <= from.put) return 0;
    return static_cast<double>(to.put - from.put) / seconds;
}

}  // namespace sysload
