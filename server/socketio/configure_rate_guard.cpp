/*
 * Keeps a count per node in a map: allow raises it, while leak and refund lower it through one
 * helper that has the entry erased instead of reaching 0. startAgentConfRateLimiter builds the
 * process's guard and starts its leak; until then a refund does nothing.
 */
#include "server/socketio/configure_rate_guard.h"

#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/timed_callbacks.h"

namespace socketio {

namespace {

std::unique_ptr<ConfigureRateGuard>& processGuard() {
    static std::unique_ptr<ConfigureRateGuard> guard;
    return guard;
}

// Lowers a count by one; false when the entry is to go.
bool lower(int32_t& count) {
    if (count < 2) return false;
    --count;
    return true;
}

}  // namespace

ConfigureRateGuard::ConfigureRateGuard(uint32_t limit, int64_t period)
    : limit_(limit), period_(period) {}

ConfigureRateGuard::~ConfigureRateGuard() { stopLeaking(); }

bool ConfigureRateGuard::allow(const tql::id_t& node) {
    auto [it, inserted] = counts_.try_emplace(node, 1);
    if (inserted) return true;
    // With a limit of 3 the counts run 1, 2, 3; the fourth request is refused and leaves the count
    // at 3, so a single leak or refund makes room for one more.
    if (it->second >= 0 && static_cast<uint32_t>(it->second) >= limit_) return false;
    ++it->second;
    return true;
}

void ConfigureRateGuard::leak() {
    for (auto it = counts_.begin(); it != counts_.end();)
        it = lower(it->second) ? std::next(it) : counts_.erase(it);
}

void ConfigureRateGuard::refund(const tql::id_t& node) {
    auto it = counts_.find(node);
    if (it != counts_.end() && !lower(it->second)) counts_.erase(it);
}

void ConfigureRateGuard::startLeaking(const utime& now) {
    stopLeaking();
    // Each start gets its own flag: a callback left from an earlier start still holds the old one,
    // now false, so two chains never leak side by side.
    leaking_ = std::make_shared<bool>(true);
    scheduleLeak(utime_add(now, utime(static_cast<int32_t>(period_), 0)));
}

void ConfigureRateGuard::stopLeaking() {
    if (leaking_ != nullptr) *leaking_ = false;
    leaking_.reset();
}

void ConfigureRateGuard::scheduleLeak(const utime& due) {
    // The callback shares ownership of the flag and can read it even after the guard is gone; it
    // must do so before touching this.
    scheduleCallback(due, [this, alive = leaking_] {
        if (!*alive) return;
        leak();
        scheduleLeak(utime_add(preciseTime(), utime(static_cast<int32_t>(period_), 0)));
    });
}

std::optional<int32_t> ConfigureRateGuard::count(const tql::id_t& node) const {
    auto it = counts_.find(node);
    if (it == counts_.end()) return std::nullopt;
    return it->second;
}

ConfigureRateGuard* configureRateGuard() { return processGuard().get(); }

void startAgentConfRateLimiter() {
    const auto& config = configuration();
    auto& guard = processGuard();
    guard = std::make_unique<ConfigureRateGuard>(config.socketio_agentconf_burst,
                                                 config.socketio_agentconf_rate);
    guard->startLeaking(preciseTime());
}

void refundAgentConfiguration(const tql::id_t& node) {
    if (ConfigureRateGuard* guard = configureRateGuard()) guard->refund(node);
}

}  // namespace socketio
