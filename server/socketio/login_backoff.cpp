#include "server/socketio/login_backoff.h"

#include <algorithm>

namespace socketio {

namespace {

// Addresses kept before the old ones are looked for.
constexpr std::size_t kPruneAbove = 1024;

bool before(const utime& a, const utime& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

}  // namespace

int64_t LoginBackoff::waitAfter(int failures) {
    if (failures <= 0) return 0;
    if (failures > 6) return kLongestWait;
    return std::min<int64_t>(kLongestWait, kFirstWait << (failures - 1));
}

utime LoginBackoff::admit(const std::string& address, const utime& now) {
    auto it = entries_.find(address);
    if (it == entries_.end()) return now;
    Entry& e = it->second;
    if (now.sec - e.lastFailure >= kForgetAfter) {
        entries_.erase(it);
        return now;
    }
    if (before(now, e.nextCheck)) return e.nextCheck;
    e.nextCheck = utime_add(now, utime(static_cast<int32_t>(waitAfter(e.failures)), 0));
    return now;
}

void LoginBackoff::failed(const std::string& address, const utime& now) {
    if (entries_.size() >= kPruneAbove) forgetOld(now);
    Entry& e = entries_[address];
    if (e.failures > 0 && now.sec - e.lastFailure >= kForgetAfter) e.failures = 0;
    if (e.failures < 1000) ++e.failures;
    e.lastFailure = now.sec;
    const utime next = utime_add(now, utime(static_cast<int32_t>(waitAfter(e.failures)), 0));
    if (before(e.nextCheck, next)) e.nextCheck = next;
}

void LoginBackoff::forgetOld(const utime& now) {
    std::erase_if(entries_, [&](const auto& entry) {
        return now.sec - entry.second.lastFailure >= kForgetAfter;
    });
}

LoginBackoff& loginBackoff() {
    static LoginBackoff table;
    return table;
}

}  // namespace socketio
