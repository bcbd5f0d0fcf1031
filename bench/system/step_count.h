// How a step of the whole-server benchmark is counted on our side: by
// kelvun-tsdb's own count of the values handed to it (its "records/put"
// metric), as the peer's step is counted by one count of its history table.
// The count is read at the step's start (the baseline) and again from its
// end on; what the server's own series add meanwhile grows at the idle rate
// measured while the load rests before the step, and is taken out, so that
// what is left is the load's. A step's values are all counted when a count answered within
// the grace reaches what the step acknowledged. A count below the baseline is
// kelvun-tsdb's count begun again by a restart within the step: it becomes
// the baseline, and since what came before the restart is counted no more,
// such a step is judged by the values missing from the database, not by the
// count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace sysload {

// One reading of the count: seconds after the step's end when its answer
// came (negative before it), and the count.
struct CountReading {
    double atSeconds = 0;
    uint64_t put = 0;
};

struct StepCount {
    // Seconds after the step's end of the first answer within the grace
    // that reached every acknowledged value; -1 when none did.
    double completedSeconds = -1;
    // The load's values of the last count within the grace, and the
    // acknowledged values it fell short of.
    uint64_t counted = 0;
    uint64_t uncounted = 0;
    // A reading fell below the baseline (kelvun-tsdb restarted); the load's
    // values are counted from that reading on.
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

// Judges the readings taken after the step's end against what it
// acknowledged; readings that answered after the grace do not count.
inline StepCount countWithinGrace(const CountReading& baseline, double idlePerSecond,
                                  uint64_t acknowledged, const std::vector<CountReading>& readings,
                                  double graceSeconds) {
    StepCount c;
    CountReading from = baseline;
    for (const CountReading& r : readings) {
        if (r.atSeconds > graceSeconds) continue;
        if (r.put < from.put) {
            from = r;
            c.restarted = true;
        }
        const uint64_t load = loadValues(from, r, idlePerSecond);
        c.counted = std::max(c.counted, load);
        if (load >= acknowledged && c.completedSeconds < 0)
            c.completedSeconds = std::max(0.0, r.atSeconds);
    }
    c.uncounted = acknowledged > c.counted ? acknowledged - c.counted : 0;
    return c;
}

// The count's measures for step-verdict: uncounted and restarted. How soon
// a reading found the count complete is reported beside the verdict, not
// handed to it.
inline std::vector<std::string> countMeasures(const StepCount& c) {
    return {"uncounted=" + std::to_string(c.uncounted),
            c.restarted ? "restarted=yes" : "restarted=no"};
}

// The idle rate of the server's own series between two readings taken
// while the load rested (zero when the window is empty or the count fell).
inline double idleRate(const CountReading& from, const CountReading& to) {
    const double seconds = to.atSeconds - from.atSeconds;
    if (seconds <= 0 || to.put <= from.put) return 0;
    return static_cast<double>(to.put - from.put) / seconds;
}

}  // namespace sysload
