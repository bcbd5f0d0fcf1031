#include "server/socketio/variable_stores.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/errors.h"
#include "protocol/string_io.h"
#include "server/socketio/client_requests.h"
#include "server/socketio/sessions.h"
#include "tql/value_codec.h"

namespace socketio {

namespace {

constexpr uint32_t kExpiresType = 5;
constexpr uint32_t kNumberType = 2;

std::optional<int64_t> expiresOf(const protocol::CallReq& request) {
    const protocol::Property* p = callArgument(request, "expires");
    if (p == nullptr) return std::nullopt;
    int64_t seconds = 0;
    tql::decode(*p, kExpiresType, seconds);
    return seconds;
}

std::optional<int32_t> numberOf(const protocol::CallReq& request) {
    const protocol::Property* p = callArgument(request, "variableStoreNumber");
    if (p == nullptr) return std::nullopt;
    uint32_t number = 0;
    tql::decode(*p, kNumberType, number);
    return static_cast<int32_t>(number);
}

// The session's stores; the connections without a session have none.
SessionStores& storesOf(const security::BigNum& session) {
    SessionStoreTable& table = sessionStores();
    auto it = session.isZero() ? table.end() : table.find(session);
    if (it == table.end()) throw errors::tql(1, "No session stores found for this session");
    return it->second;
}

VariableStore& liveStore(SessionStores& stores, int32_t number, int64_t now) {
    auto it = stores.stores.find(number);
    if (it == stores.stores.end() || it->second.expiry < now)
        throw errors::tql(1, "Could not find variable store with the given number");
    return it->second;
}

// The expired stores of all the sessions of the user.
void dropExpired(const tql::id_t& user, int64_t now) {
    for (auto& [id, own] : sessionStores())
        if (own.user == user)
            std::erase_if(own.stores,
                          [now](const auto& entry) { return entry.second.expiry < now; });
}

std::size_t bytesOf(const SessionStores& stores) {
    std::size_t bytes = 0;
    for (const auto& [number, store] : stores.stores) bytes += store.bytes;
    return bytes;
}

// Lets go of the session's store that would lapse first (the lowest
// number among equals), the store numbered kept aside; false when the
// session has no other.
bool letGoOfFirstToLapse(SessionStores& stores, std::optional<int32_t> kept = std::nullopt) {
    auto first = stores.stores.end();
    for (auto it = stores.stores.begin(); it != stores.stores.end(); ++it) {
        if (kept && it->first == *kept) continue;
        if (first == stores.stores.end() || it->second.expiry < first->second.expiry) first = it;
    }
    if (first == stores.stores.end()) return false;
    stores.stores.erase(first);
    return true;
}

}  // namespace

void requestVariableStore(const ClientSession& session, const protocol::CallReq& request,
                          protocol::CallResp& answer, int64_t now) {
    if (session.id.isZero()) throw errors::tql(1, "No session stores found for this session");
    const std::optional<int64_t> expires = expiresOf(request);
    if (!expires) throw errors::tql(6, "Cannot create variable store without an expire time");
    SessionStoreTable& table = sessionStores();
    auto own = table.find(session.id);
    if (own != table.end()) {
        while (own->second.stores.size() >= SessionStores::kMaxSessionStores)
            letGoOfFirstToLapse(own->second);
    }
    if (userHoldings(session.userId).stores >= SessionStores::kMaxStores)
        dropExpired(session.userId, now);
    // What other sessions of the user hold (ended ones that a connection
    // still uses among them) is theirs: this session makes room from its
    // own, and is refused only when it holds none.
    while (userHoldings(session.userId).stores >= SessionStores::kMaxStores) {
        if (own == table.end() || !letGoOfFirstToLapse(own->second))
            throw errors::tql(14, "A user's sessions keep at most " +
                                      std::to_string(SessionStores::kMaxStores) +
                                      " variable stores");
    }
    SessionStores& stores = table[session.id];
    stores.user = session.userId;
    const int32_t number = ++stores.counter;
    VariableStore& store = stores.stores[number];
    store.tree.reset();
    store.expiry = now + *expires;
    auto p = std::make_unique<protocol::Property>();
    tql::encode(*p, "variableStoreNumber", kNumberType, static_cast<uint32_t>(number));
    answer.results.emplace_back(std::move(p));
}

void setVariableStore(const ClientSession& session, protocol::CallReq& request, protocol::CallResp&,
                      int64_t now) {
    const std::optional<int64_t> expires = expiresOf(request);
    const std::optional<int32_t> number = numberOf(request);
    if (!number) throw errors::tql(6, "Cannot set variable store without knowing the store number");
    if (request.objects.size() != 1 || !request.objects.front())
        throw errors::tql(14, "Only one tree can be set per variable store.");
    SessionStores& stores = storesOf(session.id);
    VariableStore& store = liveStore(stores, *number, now);
    if (store.tree) throw errors::tql(4, "Cannot replace object tree");
    const std::size_t bytes = protocol::encode(*request.objects.front(), false).size();
    if (bytes > SessionStores::kMaxSessionBytes)
        throw errors::tql(14, "The variable stores of a session hold at most " +
                                  std::to_string(SessionStores::kMaxSessionBytes) + " bytes");
    while (bytesOf(stores) + bytes > SessionStores::kMaxSessionBytes &&
           letGoOfFirstToLapse(stores, *number)) {
    }
    auto room = [&] {
        return SessionStores::kMaxBytes -
               std::min(SessionStores::kMaxBytes, userHoldings(stores.user).bytes);
    };
    if (bytes > room()) dropExpired(stores.user, now);
    while (bytes > room()) {
        if (!letGoOfFirstToLapse(stores, *number))
            throw errors::tql(14, "The variable stores of a user's sessions hold at most " +
                                      std::to_string(SessionStores::kMaxBytes) + " bytes");
    }
    if (expires) store.expiry = now + *expires;
    store.bytes = bytes;
    store.tree.reset(request.objects.front().release());
    request.objects.clear();
}

void getVariableStore(const ClientSession& session, const protocol::CallReq& request,
                      protocol::CallResp& answer, int64_t now) {
    const std::optional<int64_t> expires = expiresOf(request);
    const std::optional<int32_t> number = numberOf(request);
    if (!number) throw errors::tql(6, "Cannot get variable store without knowing the store number");
    VariableStore& store = liveStore(storesOf(session.id), *number, now);
    if (!store.tree) throw errors::tql(14, "Cannot return unset variable store");
    if (expires) store.expiry = now + *expires;
    answer.objects.emplace_back(protocol::Owned<protocol::Object>(
        static_cast<protocol::Object*>(store.tree->clone().release())));
}

}  // namespace socketio
