#include "server/socketio/login_backoff.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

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

// The users a key tells apart; the failures of further users count as
// one user's that no success forgets.
constexpr std::size_t kNamesKept = 64;
constexpr std::size_t kNameKept = 256;
// The failures counted of a key, and of each of its users: more make the
// wait no longer.
constexpr int kFailuresCounted = 1000;
// Longer than any user kept.
const std::string kOtherNames(2 * kNameKept + 2, '*');

// Origins and addresses apart: an origin text may read as an address. The
// owner's number ends at the first space.
std::string keyOf(const std::string& address, const std::string& origin,
                  LoginBackoff::Owner owner) {
    if (!LoginBackoff::isLocal(address, owner)) return "a" + address;
    std::string key = "o" + std::to_string(owner) + " ";
    key.append(origin, 0, kOriginKept);
    return key;
}

// A user is its domain's text and its name, the name matched without
// regard to the case of its letters, as the login's lookup matches it.
// The domain's text ends at the first newline: a domain named by a
// newline-free text cannot be taken for another by its user's name.
std::string nameKey(const std::string& domain, const std::string& name) {
    std::string key = domain.substr(0, std::min(domain.find('\n'), kNameKept));
    key += '\n';
    const std::size_t at = key.size();
    key.append(name, 0, kNameKept);
    for (std::size_t i = at; i < key.size(); ++i)
        if (key[i] >= 'A' && key[i] <= 'Z') key[i] = static_cast<char>(key[i] - 'A' + 'a');
    return key;
}

// The owner an origin carries after the browser's address, as the web
// server writes it: where its mark begins (npos when it carries none), the
// owner, and the owner's text as written.
struct Claim {
    std::size_t at = std::string::npos;
    LoginBackoff::Owner owner = LoginBackoff::kUnknownOwner;
    std::string text;
};

Claim claimIn(const std::string& origin) {
    static constexpr std::string_view kMark = " (uid ";
    Claim none;
    const std::size_t at = origin.rfind(kMark);
    if (at == std::string::npos || at == 0 || origin.back() != ')') return none;
    std::string text = origin.substr(at + kMark.size(), origin.size() - at - kMark.size() - 1);
    if (text == "unknown") return {at, LoginBackoff::kCarriedUnknownOwner, std::move(text)};
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return none;
    const uint64_t uid = std::stoull(text);
    if (uid > 0xFFFFFFFFull) return none;
    return {at, static_cast<LoginBackoff::Owner>(uid), std::move(text)};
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

bool LoginBackoff::isLocal(const std::string& address, Owner owner) {
    return owner >= 0 || owner == kCarriedUnknownOwner ||
           (owner == kUnknownOwner && onLoopback(address));
}

LoginBackoff::Carried LoginBackoff::carried(Owner peerOwner, Owner serverUser,
                                            const std::string& origin) {
    if (peerOwner < 0 || peerOwner != serverUser) return {peerOwner, origin};
    const Claim claim = claimIn(origin);
    if (claim.at == std::string::npos) return {peerOwner, origin};
    return {claim.owner, origin.substr(0, claim.at), true};
}

std::string LoginBackoff::originText(const std::string& origin, const Carried& key) {
    if (key.believed) return origin;
    const Claim claim = claimIn(origin);
    if (claim.at == std::string::npos) return origin;
    return origin.substr(0, claim.at) + " (claimed uid " + claim.text + ", not believed)";
}

std::string LoginBackoff::holderOf(const std::string& address, Owner owner) {
    return isLocal(address, owner) ? "u" + std::to_string(owner) : "a" + address;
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

utime LoginBackoff::admit(const std::string& address, const std::string& origin, const utime& now,
                          Owner owner) {
    const bool loopback = isLocal(address, owner);
    Entry* e = current(keyOf(address, origin, owner), now);
    utime due = now;
    if (e != nullptr && before(due, e->nextCheck)) due = e->nextCheck;
    if (loopback && ceilingHolds(address, now, owner)) {
        const utime placeFree = ceilingFreeAt(owner);
        if (before(due, placeFree)) due = placeFree;
    }
    if (before(now, due)) return due;
    if (e != nullptr) {
        e->nextCheck = later(now, waitAfter(e->failures));
        e->lastCheck = now;
    }
    if (loopback) {
        int64_t& freeAt = ceilings_[owner];
        freeAt = std::max(freeAt, micros(now)) + kPlace;
    }
    return now;
}

utime LoginBackoff::keyDue(const std::string& address, const std::string& origin, const utime& now,
                           Owner owner) {
    const Entry* e = current(keyOf(address, origin, owner), now);
    return e != nullptr && before(now, e->nextCheck) ? e->nextCheck : now;
}

void LoginBackoff::failed(const std::string& address, const std::string& origin, const utime& now,
                          Owner owner, const std::string& name, const std::string& domain) {
    if (keys_.size() >= kPruneAbove) forgetOld(now);
    Entry& e = keys_[keyOf(address, origin, owner)];
    if (e.failures > 0 && now.sec - e.lastFailure >= kForgetAfter) {
        e.failures = 0;
        e.byName.clear();
    }
    // Each user's count, and the key's, stop at kFailuresCounted; every
    // user's failures are counted past another's cap, so that no one's
    // success forgets them.
    std::string who = nameKey(domain, name);
    if (e.byName.size() >= kNamesKept && e.byName.count(who) == 0) who = kOtherNames;
    if (int& mine = e.byName[who]; mine < kFailuresCounted) ++mine;
    if (e.failures < kFailuresCounted) ++e.failures;
    // A check let through before the key had an entry is counted from its
    // failure.
    if (before(e.lastCheck, now)) e.lastCheck = now;
    e.lastFailure = now.sec;
    const utime next = later(now, waitAfter(e.failures));
    if (before(e.nextCheck, next)) e.nextCheck = next;
    // The ceilings of owners whose places are all free again are dropped,
    // so that the table keeps only the owners checked of late.
    if (ceilings_.size() >= kPruneAbove)
        std::erase_if(ceilings_, [&](const auto& c) { return c.second <= micros(now); });
}

void LoginBackoff::succeeded(const std::string& address, const std::string& origin, Owner owner,
                             const std::string& name, const std::string& domain) {
    auto k = keys_.find(keyOf(address, origin, owner));
    if (k != keys_.end()) {
        Entry& e = k->second;
        auto n = e.byName.find(nameKey(domain, name));
        if (n != e.byName.end()) {
            e.byName.erase(n);
            int others = 0;
            for (const auto& [user, count] : e.byName) others += count;
            e.failures = std::min(others, kFailuresCounted);
            if (e.failures == 0) {
                keys_.erase(k);
            } else {
                // The others' failures stand: the next check owes their
                // wait, counted from this one.
                const utime next = later(e.lastCheck, waitAfter(e.failures));
                if (before(next, e.nextCheck)) e.nextCheck = next;
            }
        }
    }
    if (!isLocal(address, owner)) return;
    auto it = ceilings_.find(owner);
    if (it != ceilings_.end()) it->second -= kPlace;
}

bool LoginBackoff::ceilingHolds(const std::string& address, const utime& now, Owner owner) const {
    if (!isLocal(address, owner)) return false;
    auto it = ceilings_.find(owner);
    return it != ceilings_.end() && it->second - micros(now) > kBurstAhead;
}

utime LoginBackoff::ceilingFreeAt(Owner owner) const {
    auto it = ceilings_.find(owner);
    return fromMicros((it == ceilings_.end() ? 0 : it->second) - kBurstAhead);
}

uint64_t LoginBackoff::hold(const std::string& address, const std::string& origin, Owner owner,
                            std::size_t share, bool inLine, uint64_t& displaced) {
    displaced = 0;
    const std::string key = keyOf(address, origin, owner);
    // The places are shared out by holder: a local owner, or a remote
    // peer's address, as its key is.
    const std::string holder = holderOf(address, owner);
    if (!isLocal(address, owner)) owner = kRemoteOwner;
    if (auto k = heldByKey_.find(key); k != heldByKey_.end() && k->second >= kWaitingPerOrigin)
        return 0;
    const std::size_t half = share == kNoShare ? kNoShare : std::max<std::size_t>(1, share / 2);
    const std::size_t own = heldByHolder(holder);
    const bool othersHeld = own < held_.size();
    if (othersHeld && own >= half) return 0;
    if (held_.size() >= share) {
        // The share is full: the login takes the latest place of the holder
        // that holds the most, when that holder would still hold at least
        // as many as this one; so any number of flooding holders end up
        // with like shares, and one that holds few always gets in.
        // Logins whose owner could not be told may be anyone's, so they
        // neither take nor give such a place.
        if (owner == kUnknownOwner || owner == kCarriedUnknownOwner) return 0;
        const std::string unknown = "u" + std::to_string(kUnknownOwner);
        const std::string carriedUnknown = "u" + std::to_string(kCarriedUnknownOwner);
        std::string most = holder;
        std::size_t mostHeld = 0;
        for (const auto& [h, n] : heldByHolder_)
            if (h != unknown && h != carriedUnknown && n > mostHeld) {
                most = h;
                mostHeld = n;
            }
        if (most == holder || mostHeld <= own + 1) return 0;
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)
            if (it->second.holder == most) {
                displaced = it->first;
                break;
            }
        release(displaced);
    }
    ++heldByKey_[key];
    ++heldByOwner_[owner];
    ++heldByHolder_[holder];
    held_.emplace(++tickets_, Held{key, holder, owner, 0});
    if (inLine) joinLine(tickets_);
    return tickets_;
}

void LoginBackoff::joinLine(uint64_t ticket) {
    auto it = held_.find(ticket);
    if (it == held_.end() || it->second.lineOrder != 0) return;
    it->second.lineOrder = ++lineOrders_;
    lines_[it->second.owner].emplace(it->second.lineOrder, ticket);
}

void LoginBackoff::leaveLine(uint64_t ticket) {
    auto it = held_.find(ticket);
    if (it == held_.end() || it->second.lineOrder == 0) return;
    auto line = lines_.find(it->second.owner);
    if (line != lines_.end()) {
        line->second.erase(it->second.lineOrder);
        if (line->second.empty()) lines_.erase(line);
    }
    it->second.lineOrder = 0;
}

void LoginBackoff::release(uint64_t ticket) {
    auto it = held_.find(ticket);
    if (it == held_.end()) return;
    leaveLine(ticket);
    auto key = heldByKey_.find(it->second.key);
    if (key != heldByKey_.end() && --key->second == 0) heldByKey_.erase(key);
    auto owner = heldByOwner_.find(it->second.owner);
    if (owner != heldByOwner_.end() && --owner->second == 0) heldByOwner_.erase(owner);
    auto holder = heldByHolder_.find(it->second.holder);
    if (holder != heldByHolder_.end() && --holder->second == 0) heldByHolder_.erase(holder);
    held_.erase(it);
}

bool LoginBackoff::inLine(uint64_t ticket) const {
    auto it = held_.find(ticket);
    return it != held_.end() && it->second.lineOrder != 0;
}

uint64_t LoginBackoff::joinCeilingWait(const std::string& address, const std::string& origin) {
    uint64_t displaced = 0;
    return hold(address, origin, kUnknownOwner, kNoShare, true, displaced);
}

uint64_t LoginBackoff::nextWaiting(Owner owner) const {
    auto line = lines_.find(owner);
    return line == lines_.end() || line->second.empty() ? 0 : line->second.begin()->second;
}

std::size_t LoginBackoff::ceilingWaiting(Owner owner) const {
    auto line = lines_.find(owner);
    return line == lines_.end() ? 0 : line->second.size();
}

std::map<LoginBackoff::Owner, std::size_t> LoginBackoff::lines() const {
    std::map<Owner, std::size_t> waiting;
    for (const auto& [owner, line] : lines_) waiting[owner] = line.size();
    return waiting;
}

std::size_t LoginBackoff::heldOf(Owner owner) const {
    auto it = heldByOwner_.find(owner);
    return it == heldByOwner_.end() ? 0 : it->second;
}

std::size_t LoginBackoff::heldByHolder(const std::string& holder) const {
    auto it = heldByHolder_.find(holder);
    return it == heldByHolder_.end() ? 0 : it->second;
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
