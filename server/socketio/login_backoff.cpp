#include "server/socketio/login_backoff.h"

#include <algorithm>

namespace socketio {

namespace {

// Entries kept before the old ones are looked for.
constexpr std::size_t kPruneAbove = 1024;
// The part of an origin text that makes a key: the wire allows longer
// texts, which would only make the table larger.
constexpr std::size_t kOriginKept = 256;

bool before(const utime& a, const utime& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

std::string sourceKey(const std::string& address, const std::string& origin) {
    std::string key = address;
    key += '\0';
    key.append(origin, 0, kOriginKept);
    return key;
}

utime later(const utime& now, int64_t seconds) {
    return utime_add(now, utime(static_cast<int32_t>(seconds), 0));
}

}  // namespace

int64_t LoginBackoff::waitAfter(int failures) {
    if (failures <= 0) return 0;
    if (failures > 6) return kLongestWait;
    return std::min<int64_t>(kLongestWait, kFirstWait << (failures - 1));
}

LoginBackoff::Entry* LoginBackoff::current(Table& table, const std::string& key, const utime& now) {
    auto it = table.find(key);
    if (it == table.end()) return nullptr;
    if (now.sec - it->second.lastFailure >= kForgetAfter) {
        table.erase(it);
        return nullptr;
    }
    return &it->second;
}

utime LoginBackoff::admit(const std::string& address, const std::string& origin, const utime& now) {
    Entry* source = current(sources_, sourceKey(address, origin), now);
    Entry* shared = current(addresses_, address, now);
    if (shared != nullptr && shared->failures <= kAddressAllowance) shared = nullptr;
    utime due = now;
    for (Entry* e : {source, shared})
        if (e != nullptr && before(due, e->nextCheck)) due = e->nextCheck;
    if (before(now, due)) return due;
    if (source != nullptr) source->nextCheck = later(now, waitAfter(source->failures));
    if (shared != nullptr)
        shared->nextCheck = later(now, waitAfter(shared->failures - kAddressAllowance));
    return now;
}

void LoginBackoff::count(Table& table, const std::string& key, int allowance, const utime& now) {
    if (table.size() >= kPruneAbove) forgetOld(table, now);
    Entry& e = table[key];
    if (e.failures > 0 && now.sec - e.lastFailure >= kForgetAfter) e.failures = 0;
    if (e.failures < 1000 + allowance) ++e.failures;
    e.lastFailure = now.sec;
    const utime next = later(now, waitAfter(e.failures - allowance));
    if (e.failures > allowance && before(e.nextCheck, next)) e.nextCheck = next;
}

void LoginBackoff::failed(const std::string& address, const std::string& origin, const utime& now) {
    count(sources_, sourceKey(address, origin), 0, now);
    count(addresses_, address, kAddressAllowance, now);
}

void LoginBackoff::succeeded(const std::string& address, const std::string& origin) {
    sources_.erase(sourceKey(address, origin));
}

void LoginBackoff::forgetOld(Table& table, const utime& now) {
    std::erase_if(table, [&](const auto& entry) {
        return now.sec - entry.second.lastFailure >= kForgetAfter;
    });
}

LoginBackoff& loginBackoff() {
    static LoginBackoff table;
    return table;
}

}  // namespace socketio
