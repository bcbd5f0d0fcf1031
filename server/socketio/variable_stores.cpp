#include "server/socketio/variable_stores.h"

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "protocol/ber_value.h"
#include "protocol/messages_object.h"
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

// Lets go of the user's store that would lapse first, whichever of the
// user's sessions holds it, the store numbered kept of the session keeper
// kept aside; false when the user has no other.
bool letGoOfUsersFirstToLapse(const tql::id_t& user, const security::BigNum& keeper,
                              std::optional<int32_t> kept = std::nullopt) {
    std::map<int32_t, VariableStore>* holder = nullptr;
    std::map<int32_t, VariableStore>::iterator first;
    for (auto& [id, own] : sessionStores()) {
        if (own.user != user) continue;
        for (auto it = own.stores.begin(); it != own.stores.end(); ++it) {
            if (kept && id == keeper && it->first == *kept) continue;
            if (holder == nullptr || it->second.expiry < first->second.expiry) {
                holder = &own.stores;
                first = it;
            }
        }
    }
    if (holder == nullptr) return false;
    holder->erase(first);
    return true;
}

// One heap block for an object of n octets: rounded up to 16, and 16 more
// for the allocator's header; from 128 KiB up, where the allocator may map
// pages for the block alone, rounded up to whole pages. The value objects'
// own pool hands out blocks of the same rounded sizes, each one taken from
// the heap.
constexpr std::size_t kMappedBlock = 128u << 10;
constexpr std::size_t kPage = 4096;
constexpr std::size_t blockOf(std::size_t n) {
    return n >= kMappedBlock ? (n + 16 + kPage - 1) / kPage * kPage : (n + 15) / 16 * 16 + 16;
}

// A text's heap block: none while it fits the string's own room.
std::size_t textMemory(const std::string& text) {
    static const std::size_t inPlace = std::string().capacity();
    return text.capacity() > inPlace ? blockOf(text.capacity() + 1) : 0;
}

template <typename T>
std::size_t listMemory(const std::list<T>& list) {
    return list.size() * blockOf(protocol::listNodeBytes<T>());
}

// The value of a property: its object, and what it holds on the heap.
std::size_t valueMemory(const protocol::BerValue& value) {
    using namespace protocol;
    if (const auto* v = dynamic_cast<const StringProp*>(&value))
        return blockOf(sizeof *v) + textMemory(v->value);
    if (const auto* v = dynamic_cast<const BlobProp*>(&value))
        return blockOf(sizeof *v) + textMemory(v->value);
    if (const auto* v = dynamic_cast<const LobProp*>(&value))
        return blockOf(sizeof *v) + textMemory(v->value);
    if (const auto* v = dynamic_cast<const StringListProp*>(&value)) {
        std::size_t memory = blockOf(sizeof *v) + listMemory(v->values);
        for (const std::string& text : v->values) memory += textMemory(text);
        return memory;
    }
    if (const auto* v = dynamic_cast<const UnsignedIntListProp*>(&value))
        return blockOf(sizeof *v) + listMemory(v->values);
    if (const auto* v = dynamic_cast<const BigNumProp*>(&value)) {
        // The words, and the count of the array's sharers beside them.
        const std::size_t words = v->value.capacity();
        return blockOf(sizeof *v) + (words == 0 ? 0 : blockOf(words * 4 + 8));
    }
    if (dynamic_cast<const SignedIntProp*>(&value) != nullptr)
        return blockOf(sizeof(SignedIntProp));
    if (dynamic_cast<const UnsignedIntProp*>(&value) != nullptr)
        return blockOf(sizeof(UnsignedIntProp));
    if (dynamic_cast<const RealProp*>(&value) != nullptr) return blockOf(sizeof(RealProp));
    if (dynamic_cast<const BooleanProp*>(&value) != nullptr) return blockOf(sizeof(BooleanProp));
    if (dynamic_cast<const NullProp*>(&value) != nullptr) return blockOf(sizeof(NullProp));
    if (dynamic_cast<const SignedInt64Prop*>(&value) != nullptr)
        return blockOf(sizeof(SignedInt64Prop));
    if (dynamic_cast<const UnsignedInt64Prop*>(&value) != nullptr)
        return blockOf(sizeof(UnsignedInt64Prop));
    error::assertFail("A property value of no known class in a variable store");
}

// The store's entry in the session's map of stores: the tree node and the
// pair it holds.
constexpr std::size_t kEntryMemory =
    blockOf(4 * sizeof(void*) + sizeof(std::pair<const int32_t, VariableStore>));

}  // namespace

std::size_t storeMemory(const protocol::Object* tree) {
    std::size_t memory = kEntryMemory;
    // Without recursion, however deep the tree.
    std::vector<const protocol::Object*> open;
    if (tree != nullptr) open.push_back(tree);
    while (!open.empty()) {
        const protocol::Object& object = *open.back();
        open.pop_back();
        memory += blockOf(sizeof object) + textMemory(object.className) + textMemory(object.id) +
                  textMemory(object.version) + listMemory(object.properties) +
                  listMemory(object.children) + listMemory(object.tags);
        for (const auto& property : object.properties) {
            if (!property) continue;
            memory += blockOf(sizeof *property) + textMemory(property->name);
            if (property->data) memory += valueMemory(*property->data);
        }
        for (const auto& child : object.children)
            if (child) open.push_back(child.get());
    }
    return memory;
}

namespace {

// The store's text when its tree alone is beyond the bound.
std::string tooLarge(std::size_t memory) {
    return "The variable stores of a user hold at most " +
           std::to_string(SessionStores::kMaxUserMemory) +
           " bytes of the server's memory, and this tree alone would take " +
           std::to_string(memory) + ": only a smaller one can be kept";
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
    const std::size_t memory = storeMemory(nullptr);
    auto full = [&] {
        const UserHoldings held = userHoldings(session.userId);
        return held.stores >= SessionStores::kMaxStores ||
               held.memory + memory > SessionStores::kMaxUserMemory;
    };
    if (full()) dropExpired(session.userId, now);
    // What other sessions of the user hold (ended ones that a connection
    // still uses among them) lapses as the session's own does: the user's
    // first to lapse goes, so that the user's latest page always keeps
    // what it asks for.
    while (full() && letGoOfUsersFirstToLapse(session.userId, session.id)) {
    }
    SessionStores& stores = table[session.id];
    stores.user = session.userId;
    const int32_t number = ++stores.counter;
    VariableStore& store = stores.stores[number];
    store.tree.reset();
    store.expiry = now + *expires;
    store.memory = memory;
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
    const std::size_t memory = storeMemory(request.objects.front().get());
    if (memory > SessionStores::kMaxUserMemory) throw errors::tql(14, tooLarge(memory));
    // The store's entry already counts among the user's holdings.
    auto full = [&] {
        return userHoldings(stores.user).memory - store.memory + memory >
               SessionStores::kMaxUserMemory;
    };
    if (full()) dropExpired(stores.user, now);
    while (full() && letGoOfUsersFirstToLapse(stores.user, session.id, *number)) {
    }
    if (expires) store.expiry = now + *expires;
    store.memory = memory;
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
