#include "server/socketio/login_backoff.h"

#include <algorithm>

namespace socketio {

namespace {

// Entries kept before the old ones are looked for.
constexpr std::size_t kPruneAbove = 1024;
// The part of an origin text that makes a key: the wire allows longer
// texts, which would only make the table larger.
constexpr std::size_t kOriginKept = 256;
// One place of the loopback's ceiling, and the places it gives at once
// beyond the first, in microseconds.
constexpr int64_t kPlace = 1000000 / LoginBackoff::kLoopbackChecksPerSecond;
constexpr int64_t kBurstAhead = (LoginBackoff::kLoopbackBurst - 1) * kPlace;

bool before(const utime& a, const utime& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

int64_t micros(const utime& t) { return int64_t{t.sec} * 1000000 + t.usec; }

utime fromMicros(int64_t us) {
    return utime(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000));
}

// Origins and addresses apart: an origin text may read as an address.
std::string keyOf(const std::string& address, const std::string& origin) {
    if (!LoginBackoff::onLoopback(address)) return "a" + address;
    std::string key = "o";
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

bool LoginBackoff::onLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" ||
           address.rfind("::ffff:127.", 0) == 0;
}

LoginBackoff::Entry* LoginBackoff::current(const std::string& key, const utime& now) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return nullptr;
    if (now.sec - it->second.lastFailure >= kForgetAfter) {
        keys_.erase(it);
        return nullptr;
    }
    return &it->second;
}

utime LoginBackoff::admit(const std::string& address, const std::string& origin, const utime& now) {
    const bool loopback = onLoopback(address);
    Entry* e = current(keyOf(address, origin), now);
    utime due = now;
    if (e != nullptr && before(due, e->nextCheck)) due = e->nextCheck;
    if (loopback && loopbackFreeAt_ - micros(now) > kBurstAhead) {
        const utime placeFree = fromMicros(loopbackFreeAt_ - kBurstAhead);
        if (before(due, placeFree)) due = placeFree;
    }
    if (before(now, due)) return due;
    if (e != nullptr) e->nextCheck = later(now, waitAfter(e->failures));
    if (loopback) loopbackFreeAt_ = std::max(loopbackFreeAt_, micros(now)) + kPlace;
    return now;
}

utime LoginBackoff::keyDue(const std::string& address, const std::string& origin,
                           const utime& now) {
    const Entry* e = current(keyOf(address, origin), now);
    return e != nullptr && before(now, e->nextCheck) ? e->nextCheck : now;
}

void LoginBackoff::failed(const std::string& address, const std::string& origin, const utime& now) {
    if (keys_.size() >= kPruneAbove) forgetOld(now);
    Entry& e = keys_[keyOf(address, origin)];
    if (e.failures > 0 && now.sec - e.lastFailure >= kForgetAfter) e.failures = 0;
    if (e.failures < 1000) ++e.failures;
    e.lastFailure = now.sec;
    const utime next = later(now, waitAfter(e.failures));
    if (before(e.nextCheck, next)) e.nextCheck = next;
}

void LoginBackoff::succeeded(const std::string& address, const std::string& origin) {
    keys_.erase(keyOf(address, origin));
    if (onLoopback(address)) loopbackFreeAt_ -= kPlace;
}

bool LoginBackoff::ceilingHolds(const std::string& address, const utime& now) const {
    return onLoopback(address) && loopbackFreeAt_ - micros(now) > kBurstAhead;
}

utime LoginBackoff::ceilingFreeAt() const { return fromMicros(loopbackFreeAt_ - kBurstAhead); }

uint64_t LoginBackoff::joinCeilingWait(const std::string& address, const std::string& origin) {
    const std::string key = keyOf(address, origin);
    InLine& entry = lineKeys_[key];
    if (entry.count >= kWaitingPerOrigin) return 0;
    ++entry.count;
    line_.emplace(++tickets_, key);
    return tickets_;
}

void LoginBackoff::leaveCeilingWait(uint64_t ticket) {
    auto it = line_.find(ticket);
    if (it == line_.end()) return;
    auto key = lineKeys_.find(it->second);
    if (key != lineKeys_.end() && --key->second.count == 0) lineKeys_.erase(key);
    line_.erase(it);
}

uint64_t LoginBackoff::nextWaiting() {
    // A key ranks by its last turn, or by when its earliest waiting login
    // came if that is later: turns are numbered with the tickets, so a key
    // just served goes behind those already waiting but ahead of every
    // later comer, and a login waits at most one turn of each login that
    // was in the line before it.
    uint64_t chosen = 0;
    uint64_t chosenRank = 0;
    InLine* chosenKey = nullptr;
    for (const auto& [ticket, key] : line_) {
        InLine& entry = lineKeys_[key];
        const uint64_t rank = std::max(entry.lastTurn, ticket);
        if (chosenKey == nullptr || rank < chosenRank) {
            chosen = ticket;
            chosenRank = rank;
            chosenKey = &entry;
        }
    }
    if (chosenKey != nullptr) chosenKey->lastTurn = ++tickets_;
    return chosen;
}

void LoginBackoff::forgetOld(const utime& now) {
    std::erase_if(keys_, [&](const auto& entry) {
        return now.sec - entry.second.lastFailure >= kForgetAfter;
    });
}

LoginBackoff& loginBackoff() {
    static LoginBackoff table;
    return table;
}

}  // namespace socketio
