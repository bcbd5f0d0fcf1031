// A session's variable stores through their three procedures: numbering,
// the refusals in their order, expiry and its extension, the bounds of a
// user's stores and the count of the memory they take, and the connections
// without a session.
#include "server/socketio/variable_stores.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "protocol/grid_protocol.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_query.h"
#include "protocol/string_io.h"
#include "server/socketio/front_end.h"
#include "server/socketio/sessions.h"
#include "tql/value_codec.h"

namespace socketio {
namespace {

constexpr int64_t NOW = 1700000000;
const security::BigNum kSession(42u);

// A connection's copy of a session of the user.
ClientSession copyOf(const security::BigNum& id, const tql::id_t& user) {
    ClientSession s;
    s.id = id;
    s.userId = user;
    return s;
}
const ClientSession kCopy = copyOf(kSession, {8, 1});
// A session of another user.
const ClientSession kOther = copyOf(security::BigNum(43u), {8, 2});

protocol::CallReq call(std::optional<int64_t> expires, std::optional<uint32_t> number,
                       int objects = 0) {
    protocol::CallReq r;
    if (expires) {
        auto p = std::make_unique<protocol::Property>();
        tql::encode(*p, "expires", 5, *expires);
        r.arguments.emplace_back(std::move(p));
    }
    if (number) {
        auto p = std::make_unique<protocol::Property>();
        tql::encode(*p, "variableStoreNumber", 2, *number);
        r.arguments.emplace_back(std::move(p));
    }
    for (int i = 0; i < objects; ++i) {
        auto o = std::make_unique<protocol::Object>();
        o->className = "Node";
        o->id = "4." + std::to_string(i + 1);
        r.objects.emplace_back(std::move(o));
    }
    return r;
}

uint32_t numberIn(const protocol::CallResp& answer) {
    EXPECT_EQ(answer.results.size(), 1u);
    const protocol::Property& p = *answer.results.front();
    EXPECT_EQ(p.name, "variableStoreNumber");
    EXPECT_EQ(p.type, 2u);
    uint32_t n = 0;
    tql::decode(p, 2, n);
    return n;
}

struct Stores : ::testing::Test {
    void TearDown() override { sessionStores().clear(); }

    uint32_t request(int64_t expires, const ClientSession& session = kCopy) {
        protocol::CallResp answer;
        requestVariableStore(session, call(expires, std::nullopt), answer, NOW);
        return numberIn(answer);
    }
    void set(protocol::CallReq r, int64_t now = NOW) {
        protocol::CallResp answer;
        setVariableStore(kCopy, r, answer, now);
        EXPECT_TRUE(answer.results.empty());
        EXPECT_TRUE(answer.objects.empty());
    }
    protocol::CallResp get(std::optional<int64_t> expires, uint32_t number, int64_t now = NOW) {
        protocol::CallResp answer;
        getVariableStore(kCopy, call(expires, number), answer, now);
        return answer;
    }
};

TEST_F(Stores, AreNumberedPerSessionFromOneWithoutReuse) {
    EXPECT_EQ(request(60), 1u);
    EXPECT_EQ(request(60), 2u);
    EXPECT_EQ(request(60, kOther), 1u);
    sessionStores()[kSession].stores.erase(2);
    EXPECT_EQ(request(60), 3u);
    EXPECT_EQ(sessionStores()[kSession].stores.at(1).expiry, NOW + 60);
}

TEST_F(Stores, HoldTheirTreeAndExtendTheirExpiryFromNow) {
    request(60);
    set(call(120, 1, 1), NOW + 10);
    EXPECT_EQ(sessionStores()[kSession].stores.at(1).expiry, NOW + 130);
    protocol::CallResp answer = get(std::nullopt, 1, NOW + 20);
    ASSERT_EQ(answer.objects.size(), 1u);
    EXPECT_EQ(answer.objects.front()->id, "4.1");
    EXPECT_EQ(answer.objects.front()->className, "Node");
    EXPECT_EQ(sessionStores()[kSession].stores.at(1).expiry, NOW + 130);
    // Read any number of times; the read extends it from its own now.
    EXPECT_EQ(get(1000, 1, NOW + 30).objects.size(), 1u);
    EXPECT_EQ(sessionStores()[kSession].stores.at(1).expiry, NOW + 1030);
    // Until it expires.
    EXPECT_EQ(get(std::nullopt, 1, NOW + 1030).objects.size(), 1u);
    EXPECT_THROW(get(std::nullopt, 1, NOW + 1031), errors::tql);
}

// A tree of about that many bytes for store number, expiring in expires.
protocol::CallReq bigTree(uint32_t number, std::size_t bytes, int64_t expires = 600) {
    protocol::CallReq r = call(expires, number, 1);
    auto p = std::make_unique<protocol::Property>();
    p->name = "lob";
    p->type = 19;
    p->data.reset(new protocol::LobProp(std::string(bytes, 'x')));
    r.objects.front()->properties.emplace_back(std::move(p));
    return r;
}

// A session keeps at most 16 stores: a request beyond lets go of the store
// that would lapse first (the lowest number among equals), so that asking
// again and again is never refused and never holds more.
TEST_F(Stores, ASessionAtItsBoundLetsGoOfTheStoreThatLapsesFirst) {
    const std::size_t bound = SessionStores::kMaxSessionStores;
    for (std::size_t i = 1; i <= bound; ++i) request(i == 5 ? 60 : 600);
    set(call(std::nullopt, 3, 1));
    const std::map<int32_t, VariableStore>& held = sessionStores()[kSession].stores;
    EXPECT_EQ(request(600), bound + 1);
    EXPECT_EQ(held.size(), bound);
    EXPECT_EQ(held.count(5), 0u);
    // Among equals the oldest goes; store 3 keeps its tree until its turn.
    EXPECT_EQ(request(600), bound + 2);
    EXPECT_EQ(held.count(1), 0u);
    EXPECT_TRUE(held.at(3).tree);
    // A read that extends a store keeps it past the others.
    get(6000, 3);
    for (int i = 0; i < 5000; ++i) request(600);
    EXPECT_EQ(held.size(), bound);
    EXPECT_EQ(held.count(3), 1u);
    EXPECT_EQ(sessionStores()[kSession].counter, static_cast<int32_t>(bound + 5002));
    // Another session of the user has its own room.
    EXPECT_EQ(request(60, copyOf(security::BigNum(45u), {8, 1})), 1u);
}

// A user's trees take at most 4 MiB of memory together, whichever of its
// sessions hold them: a tree that alone takes more is refused with code 14
// and a text that says what helps, letting nothing go; one that fits lets
// go of the user's stores that would lapse first, in any of its sessions,
// never of the store being set, nor of another user's.
TEST_F(Stores, AUsersTreesAreBoundedInMemoryAcrossItsSessions) {
    const ClientSession other = copyOf(security::BigNum(45u), kCopy.userId);
    const std::size_t third = SessionStores::kMaxUserMemory / 3 - 4096;
    EXPECT_EQ(request(600), 1u);
    EXPECT_EQ(request(60, other), 1u);
    EXPECT_EQ(request(600), 2u);
    EXPECT_EQ(request(30), 3u);
    EXPECT_EQ(request(10, kOther), 1u);
    auto setIn = [](const ClientSession& s, protocol::CallReq r) {
        protocol::CallResp a;
        setVariableStore(s, r, a, NOW);
    };
    set(bigTree(1, third));
    setIn(other, bigTree(1, third, 60));
    set(bigTree(2, third));
    setIn(kOther, bigTree(1, third, 10));
    EXPECT_LE(userHoldings(kCopy.userId).memory, SessionStores::kMaxUserMemory);

    protocol::CallReq huge = bigTree(3, SessionStores::kMaxUserMemory);
    const std::size_t hugeMemory = storeMemory(huge.objects.front().get());
    try {
        set(std::move(huge));
        ADD_FAILURE() << "accepted";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 14);
        EXPECT_EQ(e.message(),
                  "The variable stores of a user hold at most 4194304 bytes of the server's "
                  "memory, and this tree alone would take " +
                      std::to_string(hugeMemory) + ": only a smaller one can be kept");
    }
    const std::map<int32_t, VariableStore>& own = sessionStores()[kSession].stores;
    const std::map<int32_t, VariableStore>& others = sessionStores()[other.id].stores;
    EXPECT_FALSE(own.at(3).tree);
    EXPECT_TRUE(own.at(1).tree);
    EXPECT_TRUE(own.at(2).tree);
    EXPECT_TRUE(others.at(1).tree);

    // Store 3 lapses first, yet it is the one being set: the other
    // session's store, next to lapse, goes; another user's, sooner still,
    // is not the user's.
    set(bigTree(3, third));
    EXPECT_EQ(others.count(1), 0u);
    EXPECT_TRUE(own.at(1).tree);
    EXPECT_TRUE(own.at(2).tree);
    EXPECT_TRUE(own.at(3).tree);
    EXPECT_TRUE(sessionStores()[kOther.id].stores.at(1).tree);
    EXPECT_LE(userHoldings(kCopy.userId).memory, SessionStores::kMaxUserMemory);
    // What the holdings count is what the stores take.
    std::size_t counted = 0;
    for (const auto& [n, store] : own) counted += storeMemory(store.tree.get());
    EXPECT_EQ(userHoldings(kCopy.userId).memory, counted);

    // A tree just within the bound alone takes the room of all the others.
    const uint32_t last = request(600);
    const std::size_t bare = storeMemory(bigTree(last, 0).objects.front().get());
    protocol::CallReq whole = bigTree(last, SessionStores::kMaxUserMemory - bare - 8192);
    ASSERT_LE(storeMemory(whole.objects.front().get()), SessionStores::kMaxUserMemory);
    set(std::move(whole));
    EXPECT_EQ(own.size(), 1u);
    EXPECT_TRUE(own.at(static_cast<int32_t>(last)).tree);
    EXPECT_LE(userHoldings(kCopy.userId).memory, SessionStores::kMaxUserMemory);
}

// The user's bound of stores holds across its sessions, the ended ones
// that a connection still uses among them: a session without room of its
// own lets go of the user's store that would lapse first, whichever session
// holds it, so that no request is refused; a session at its own bound lets
// go of its own.
TEST_F(Stores, TheUsersStoresAcrossItsSessionsLetGoOfItsFirstToLapse) {
    const tql::id_t user{8, 30};
    std::vector<ClientSession> copies;
    for (uint32_t i = 0; i <= kMaxUserSessions; ++i)
        copies.push_back(copyOf(security::BigNum(300u + i), user));
    for (uint32_t i = 0; i < kMaxUserSessions; ++i)
        for (std::size_t k = 1; k <= SessionStores::kMaxSessionStores; ++k)
            request(i == 5 && k == 3 ? 60 : 600, copies[i]);
    EXPECT_EQ(userHoldings(user).stores, SessionStores::kMaxStores);
    // One more session (an ended one goes on under its connection).
    const ClientSession& extra = copies.back();
    EXPECT_EQ(request(600, extra), 1u);
    EXPECT_EQ(sessionStores()[copies[5].id].stores.count(3), 0u);
    EXPECT_EQ(sessionStores()[copies[5].id].stores.size(), SessionStores::kMaxSessionStores - 1);
    EXPECT_EQ(userHoldings(user).stores, SessionStores::kMaxStores);
    EXPECT_EQ(request(600, extra), 2u);
    EXPECT_EQ(userHoldings(user).stores, SessionStores::kMaxStores);
    // Among equals the lowest number of the first session goes.
    EXPECT_EQ(sessionStores()[copies[0].id].stores.count(1), 0u);
    // A session at its own bound makes room from its own.
    const std::size_t firstHeld = sessionStores()[copies[0].id].stores.size();
    EXPECT_EQ(request(600, copies[10]), SessionStores::kMaxSessionStores + 1);
    EXPECT_EQ(sessionStores()[copies[10].id].stores.size(), SessionStores::kMaxSessionStores);
    EXPECT_EQ(sessionStores()[copies[10].id].stores.count(1), 0u);
    EXPECT_EQ(sessionStores()[copies[0].id].stores.size(), firstHeld);
    EXPECT_EQ(sessionStores()[extra.id].stores.size(), 2u);
    EXPECT_EQ(userHoldings(user).stores, SessionStores::kMaxStores);
    // Another user has its own room.
    EXPECT_EQ(request(60, kOther), 1u);
    EXPECT_EQ(userHoldings(kOther.userId).stores, 1u);
}

// A session's stores end with it, and another user's sessions are not
// touched by the user's.
TEST_F(Stores, EndWithTheirSession) {
    const security::BigNum first(50u), second(51u);
    for (const auto& id : {first, second}) {
        ClientSession s = copyOf(id, {8, 20});
        clientSessionTable()[id] = s;
        request(60, s);
    }
    EXPECT_EQ(userHoldings({8, 20}).stores, 2u);
    EXPECT_TRUE(endSession(first));
    EXPECT_EQ(sessionStores().count(first), 0u);
    EXPECT_EQ(userHoldings({8, 20}).stores, 1u);
    EXPECT_EQ(request(60, copyOf(second, {8, 20})), 2u);
    EXPECT_FALSE(endSession(first));
    clientSessionTable().clear();
}

// Past the sessions a user may hold, a login ends the user's least recently
// used sessions that no connection holds, then held ones; other users'
// sessions stay.
TEST_F(Stores, ALoginPastTheUsersSessionsEndsItsLeastRecentlyUsed) {
    const tql::id_t user{8, 20};
    for (uint32_t i = 0; i < kMaxUserSessions; ++i) {
        ClientSession s;
        s.id = security::BigNum(100u + i);
        s.userId = user;
        // The oldest are the highest ids.
        s.lastUse = NOW - i;
        clientSessionTable()[s.id] = s;
        request(60, s);
    }
    ClientSession someoneElse;
    someoneElse.id = security::BigNum(7u);
    someoneElse.userId = {8, 21};
    clientSessionTable()[someoneElse.id] = someoneElse;
    const security::BigNum oldest(100u + kMaxUserSessions - 1);
    const security::BigNum nextOldest(100u + kMaxUserSessions - 2);
    // The oldest is held by a connection: the next oldest goes.
    auto held = [&](const security::BigNum& id) { return id == oldest; };
    EXPECT_EQ(makeRoomForSession(user, held), 1u);
    EXPECT_EQ(clientSessionTable().count(nextOldest), 0u);
    EXPECT_EQ(sessionStores().count(nextOldest), 0u);
    EXPECT_EQ(clientSessionTable().count(oldest), 1u);
    EXPECT_EQ(clientSessionTable().size(), kMaxUserSessions);
    // Room already: nothing more ends.
    EXPECT_EQ(makeRoomForSession(user, held), 0u);
    EXPECT_EQ(makeRoomForSession({8, 21}, held), 0u);
    clientSessionTable().clear();
}

// Past the sessions a user may hold, a login ends one that a connection
// holds: the connection goes on with its copy and the stores it made,
// which still count for the user and lapse among the user's others; the
// sweep frees them with the session.
TEST_F(Stores, AnEndedSessionsStoresCountForItsUserUntilTheSweep) {
    const tql::id_t user{8, 20};
    std::vector<ClientSession> copies;
    for (uint32_t i = 0; i < kMaxUserSessions; ++i) {
        ClientSession s = copyOf(security::BigNum(200u + i), user);
        // The first is the least recently used.
        s.lastUse = NOW + i;
        clientSessionTable()[s.id] = s;
        copies.push_back(s);
    }
    const ClientSession& first = copies.front();
    for (const ClientSession& s : copies)
        for (std::size_t i = 0; i < SessionStores::kMaxSessionStores; ++i)
            request(s.id == first.id ? 600 : 60, s);
    EXPECT_EQ(makeRoomForSession(user, [](const security::BigNum&) { return true; }), 1u);
    EXPECT_EQ(clientSessionTable().count(first.id), 0u);
    EXPECT_EQ(userHoldings(user).stores, SessionStores::kMaxStores);
    // The new login's session gets its room from the user's store that
    // lapses first, not from the ended one's, which lapse later.
    const ClientSession fresh = copyOf(security::BigNum(199u), user);
    EXPECT_EQ(request(60, fresh), 1u);
    EXPECT_EQ(sessionStores()[copies[1].id].stores.count(1), 0u);
    EXPECT_EQ(sessionStores()[first.id].stores.size(), SessionStores::kMaxSessionStores);
    EXPECT_EQ(request(60, copies.back()), SessionStores::kMaxSessionStores + 1);
    EXPECT_EQ(userHoldings(user).stores, SessionStores::kMaxStores);
    // Its own stores still serve it.
    protocol::CallReq r = call(std::nullopt, 1, 1);
    protocol::CallResp a;
    setVariableStore(first, r, a, NOW);
    protocol::CallResp back;
    getVariableStore(first, call(std::nullopt, 1), back, NOW);
    EXPECT_EQ(back.objects.size(), 1u);

    // The sweep, while the other sessions are fresh: the ended session's
    // stores go, and the user has room again.
    storeCurrentTime(NOW + kMaxUserSessions);
    expireStaleSessions();
    EXPECT_EQ(sessionStores().count(first.id), 0u);
    EXPECT_EQ(userHoldings(user).stores, 0u);
    EXPECT_EQ(request(60, fresh), 1u);
    clientSessionTable().clear();
}

// One shape of tree a client may store.
struct Shape {
    const char* label;
    std::function<protocol::Object()> make;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.label; }

protocol::Object selectionOf(int entries) {
    // As the selection pages keep one: the entries packed into texts of at
    // most a kilobyte, a child each.
    protocol::Object tree;
    tree.className = "Selection";
    std::string chunk;
    auto flush = [&] {
        auto child = std::make_unique<protocol::Object>();
        child->className = "Entry";
        auto p = std::make_unique<protocol::Property>();
        tql::encode(*p, "entry", 6, chunk);
        child->properties.emplace_back(std::move(p));
        tree.children.emplace_back(std::move(child));
        chunk.clear();
    };
    for (int i = 0; i < entries; ++i) {
        const std::string entry = "4." + std::to_string(100000 + i) + ":" + std::to_string(i % 7);
        if (!chunk.empty() && chunk.size() + 1 + entry.size() > 1024) flush();
        chunk += (chunk.empty() ? "" : " ") + entry;
    }
    if (!chunk.empty()) flush();
    return tree;
}

std::vector<Shape> shapes() {
    return {
        {"ASelectionOfFiveThousandEntries", [] { return selectionOf(5000); }},
        {"FiveThousandSmallObjects",
         [] {
             protocol::Object tree;
             tree.className = "Selection";
             for (int i = 0; i < 5000; ++i) {
                 auto child = std::make_unique<protocol::Object>();
                 child->className = "Node";
                 child->id = "4." + std::to_string(i);
                 child->version = "1";
                 child->tags = {1, 2};
                 auto p = std::make_unique<protocol::Property>();
                 tql::encode(*p, "name", 6, std::string("10.0.0.1"));
                 child->properties.emplace_back(std::move(p));
                 tree.children.emplace_back(std::move(child));
             }
             return tree;
         }},
        {"EveryKindOfValue",
         [] {
             protocol::Object tree;
             tree.className = "Mixed";
             for (int i = 0; i < 300; ++i) {
                 auto child = std::make_unique<protocol::Object>();
                 child->className = "AClassNameLongerThanTheStringsOwnRoom";
                 auto add = [&](const char* name, uint32_t type, protocol::BerValue* value) {
                     auto p = std::make_unique<protocol::Property>();
                     p->name = name;
                     p->type = type;
                     p->data.reset(value);
                     child->properties.emplace_back(std::move(p));
                 };
                 add("s", 6, new protocol::StringProp(std::string(40, 's')));
                 add("l", 7,
                     new protocol::StringListProp(
                         std::list<std::string>{"a", std::string(30, 'b'), std::string(300, 'c')}));
                 add("i", 2, new protocol::SignedIntProp(-5));
                 add("u", 3, new protocol::UnsignedIntProp(5));
                 add("r", 4, new protocol::RealProp(0.5));
                 add("b", 1, new protocol::BooleanProp(true));
                 add("n", 6, new protocol::NullProp());
                 add("blob", 18, new protocol::BlobProp(std::string(100, 'x')));
                 add("ul", 8, new protocol::UnsignedIntListProp(std::list<uint32_t>{1, 2, 3, 4}));
                 add("i64", 9, new protocol::SignedInt64Prop(-1));
                 add("u64", 10, new protocol::UnsignedInt64Prop(1));
                 security::BigNum big;
                 big.setBytes(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
                 add("big", 11, new protocol::BigNumProp(big));
                 add("lob", 19, new protocol::LobProp(std::string(700, 'y')));
                 tree.children.emplace_back(std::move(child));
             }
             return tree;
         }},
        {"AChainAsDeepAsAMessageGoes",
         [] {
             protocol::Object tree;
             protocol::Object* at = &tree;
             for (int i = 0; i < 25; ++i) {
                 at->className = "Level";
                 at->children.emplace_back(std::make_unique<protocol::Object>());
                 at = at->children.back().get();
             }
             return tree;
         }},
        {"OneLargeObject",
         [] {
             protocol::Object tree;
             auto p = std::make_unique<protocol::Property>();
             p->name = "lob";
             p->type = 19;
             p->data.reset(new protocol::LobProp(std::string(2000000, 'z')));
             tree.properties.emplace_back(std::move(p));
             return tree;
         }},
    };
}

// The heap in use, small and large blocks, over all arenas.
std::size_t heapInUse() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// What reading a message of the tree took of the heap, what the store
// counts for the tree read and its encoded length. Read on a thread of its
// own, whose pool of value objects starts empty, so that no block recycled
// before hides from the heap's count, and which frees the pool's blocks of
// the reading itself as it ends.
struct Measured {
    std::size_t taken = 0, counted = 0, encoded = 0;
};
Measured readAndCount(protocol::Object tree) {
    protocol::Request message;
    auto call = std::make_unique<protocol::CallReq>();
    call->procedure = 6;
    call->objects.emplace_back(std::make_unique<protocol::Object>(std::move(tree)));
    message.req.reset(call.release());
    const std::string octets = protocol::encodeGridMessage(message);
    static const protocol::guiProtocol factory;
    std::unique_ptr<protocol::BerValue> read;
    const std::size_t before = heapInUse();
    std::thread reader([&] { read = protocol::decodeGridMessage(octets, factory); });
    reader.join();
    Measured m;
    m.taken = heapInUse() - before;
    auto* request = dynamic_cast<protocol::Request*>(read.get());
    EXPECT_NE(request, nullptr);
    auto* set = request == nullptr ? nullptr : dynamic_cast<protocol::CallReq*>(request->req.get());
    EXPECT_NE(set, nullptr);
    if (set == nullptr || set->objects.size() != 1) {
        ADD_FAILURE() << "not read whole";
        return m;
    }
    m.counted = storeMemory(set->objects.front().get());
    m.encoded = protocol::encode(*set->objects.front(), false).size();
    return m;
}

class Footprints : public ::testing::TestWithParam<Shape> {};

// A store's count of memory is never less than what the heap gives out for
// its tree as the front end reads it from a client's message, and not far
// above it, while the tree's encoded length falls short of it: a bound on
// encoded bytes does not bound the memory. What reading the message of an
// empty tree takes (the thread's and the message's own) is taken off both.
TEST_P(Footprints, CountNoLessThanTheHeapGivesForTheTreeRead) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator counts its blocks apart";
#endif
    const Measured empty = readAndCount(protocol::Object());
    const Measured read = readAndCount(GetParam().make());
    ASSERT_GT(read.taken, empty.taken);
    const std::size_t taken = read.taken - empty.taken;
    const std::size_t counted = read.counted - empty.counted;
    EXPECT_GE(counted, taken) << "encoded " << read.encoded;
    EXPECT_LE(counted, 2 * taken) << "encoded " << read.encoded;
    if (std::string(GetParam().label) != "OneLargeObject") {
        EXPECT_LT(read.encoded, taken) << "counted " << counted;
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, Footprints, ::testing::ValuesIn(shapes()),
                         [](const auto& info) { return std::string(info.param.label); });

// One misuse and the answer it gets.
struct Misuse {
    const char* label;
    // Run after store 1 was requested (expiry NOW + 60) and store 2 was
    // requested and set.
    std::function<void(Stores&)> run;
    int32_t code;
    const char* text;
};

std::vector<Misuse> misuses() {
    const ClientSession none;
    return {
        {"RequestWithoutExpiry",
         [](Stores&) {
             protocol::CallResp a;
             requestVariableStore(kCopy, call(std::nullopt, 1), a, NOW);
         },
         6, "Cannot create variable store without an expire time"},
        {"RequestWithoutSession",
         [none](Stores&) {
             protocol::CallResp a;
             requestVariableStore(none, call(60, std::nullopt), a, NOW);
         },
         1, "No session stores found for this session"},
        {"SetWithoutNumber", [](Stores& s) { s.set(call(60, std::nullopt, 1)); }, 6,
         "Cannot set variable store without knowing the store number"},
        {"SetTwoTreesBeforeTheLookup", [](Stores& s) { s.set(call(60, 99, 2)); }, 14,
         "Only one tree can be set per variable store."},
        {"SetNoTree", [](Stores& s) { s.set(call(60, 1, 0)); }, 14,
         "Only one tree can be set per variable store."},
        {"SetWithoutSession",
         [none](Stores&) {
             protocol::CallReq r = call(std::nullopt, 1, 1);
             protocol::CallResp a;
             setVariableStore(none, r, a, NOW);
         },
         1, "No session stores found for this session"},
        {"SetOfAnotherSession",
         [](Stores&) {
             protocol::CallReq r = call(std::nullopt, 1, 1);
             protocol::CallResp a;
             setVariableStore(copyOf(security::BigNum(44u), {8, 1}), r, a, NOW);
         },
         1, "No session stores found for this session"},
        {"SetUnknownNumber", [](Stores& s) { s.set(call(std::nullopt, 3, 1)); }, 1,
         "Could not find variable store with the given number"},
        {"SetExpired", [](Stores& s) { s.set(call(60, 1, 1), NOW + 61); }, 1,
         "Could not find variable store with the given number"},
        {"SetTwice", [](Stores& s) { s.set(call(std::nullopt, 2, 1)); }, 4,
         "Cannot replace object tree"},
        {"GetWithoutNumber",
         [](Stores&) {
             protocol::CallResp a;
             getVariableStore(kCopy, call(60, std::nullopt), a, NOW);
         },
         6, "Cannot get variable store without knowing the store number"},
        {"GetWithoutSession",
         [none](Stores&) {
             protocol::CallResp a;
             getVariableStore(none, call(std::nullopt, 1), a, NOW);
         },
         1, "No session stores found for this session"},
        {"GetUnknownNumber", [](Stores& s) { s.get(std::nullopt, 7); }, 1,
         "Could not find variable store with the given number"},
        {"GetUnset", [](Stores& s) { s.get(std::nullopt, 1); }, 14,
         "Cannot return unset variable store"},
        {"GetWrongNumberType",
         [](Stores&) {
             protocol::CallReq r = call(std::nullopt, std::nullopt);
             auto p = std::make_unique<protocol::Property>();
             tql::encode(*p, "variableStoreNumber", 6, std::string("1"));
             r.arguments.emplace_back(std::move(p));
             protocol::CallResp a;
             getVariableStore(kCopy, r, a, NOW);
         },
         9, nullptr},
    };
}

class Misuses : public Stores, public ::testing::WithParamInterface<Misuse> {};

TEST_P(Misuses, AreRefusedWithTheirCodeAndText) {
    const Misuse& m = GetParam();
    ASSERT_EQ(request(60), 1u);
    ASSERT_EQ(request(60), 2u);
    set(call(std::nullopt, 2, 1));
    try {
        m.run(*this);
        ADD_FAILURE() << "accepted";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), m.code);
        if (m.text != nullptr) {
            EXPECT_EQ(e.message(), m.text);
        }
    }
    // Nothing was changed: store 2 keeps its tree, store 1 has none.
    const SessionStores& stores = sessionStores()[kSession];
    EXPECT_EQ(stores.counter, 2);
    EXPECT_TRUE(stores.stores.at(2).tree);
    EXPECT_FALSE(stores.stores.at(1).tree);
    EXPECT_EQ(sessionStores().count(security::BigNum()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, Misuses, ::testing::ValuesIn(misuses()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace socketio
