// The guard against agents that ask for their configuration too often (an
// agent that crashes and restarts registers again each time): every node
// may configure `limit` times in a row, then once more for every `period`
// that passes, and every check-in that tells its agent to reconfigure gives
// one request back.
//
// One guard per process, touched only from the main loop's thread; its
// leak runs as a timed callback that enters itself again one period after
// it ran.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "common/identifiers.h"
#include "common/utime.h"

namespace socketio {

class ConfigureRateGuard {
  public:
    ConfigureRateGuard(uint32_t limit, int64_t period);
    ~ConfigureRateGuard();
    ConfigureRateGuard(const ConfigureRateGuard&) = delete;
    ConfigureRateGuard& operator=(const ConfigureRateGuard&) = delete;

    // One configuration request of the node: allowed unless its count has
    // reached the limit; an allowed request counts.
    bool allow(const tql::id_t& node);
    // One period has passed: every count goes down by one, and a node
    // whose count would reach 0 is forgotten.
    void leak();
    // A configuration the server asked for: the node's count goes down by
    // one (forgotten below 2); a node without a count stays so.
    void refund(const tql::id_t& node);

    // Enters the leak due at now + period; each run leaks and enters the
    // next one period after the time it ran (preciseTime). Stopped by
    // stopLeaking or the guard's end, after which a pending run does
    // nothing.
    void startLeaking(const utime& now);
    void stopLeaking();

    // The node's count; none when it has none.
    std::optional<int32_t> count(const tql::id_t& node) const;
    uint32_t limit() const { return limit_; }
    int64_t period() const { return period_; }

  private:
    void scheduleLeak(const utime& due);

    uint32_t limit_;
    int64_t period_;
    std::map<tql::id_t, int32_t> counts_;
    // Shared with the pending callback, which runs only while it is true.
    std::shared_ptr<bool> leaking_;
};

// The process's guard; null until startAgentConfRateLimiter made it.
ConfigureRateGuard* configureRateGuard();

}  // namespace socketio
