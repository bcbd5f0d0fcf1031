// The link handshake of both sides over loopback, the database answered by
// the test, and the main state of an established link: keep-alives,
// activity, the grid messages it forwards and those it drops.
#include "server/socketio/grid_handshake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/class_names.h"
#include "protocol/messages_grid.h"
#include "protocol/messages_login.h"
#include "server/socketio/admission.h"
#include "server/socketio/connection.h"
#include "server/socketio/front_end.h"
#include "server/socketio/grid_send.h"
#include "tests/client/loopback.h"
#include "tests/param_names.h"
#include "tests/server/socketio/grid_harness.h"

namespace {

using gridtest::addBignum;
using gridtest::FakeDatabase;
using gridtest::GridFixture;
using gridtest::lastReportedState;
using gridtest::modulus;
using gridtest::sent;
using gridtest::underRoot;
using socketio::linkTable;
using socketio::StationEntry;
using socketio::stationTable;

// Station numbers appear in the log as four hexadecimal bytes: 0x0a000002 is printed as
// 0a:00:00:02, the form the expected lines below use.
constexpr uint32_t kLocal = 0x0a000001;
constexpr uint32_t kPeer = 0x0a000002;
const tql::id_t kLink{7, 42};
const tql::id_t kStationId{7, 50};

// Builds a public key of exactly the asked modulus size; no private part is set. The low value
// tells keys of one size apart: 11 and 13 are the usual signature and encryption keys, 12 and 14
// the changed ones.
security::RsaKeyPair key(unsigned bits, uint32_t low, uint32_t e) {
    security::RsaKeyPair k;
    k.n = modulus(bits, low);
    k.e = security::BigNum(e);
    return k;
}

// The key with an odd exponent of exactly that many bits.
security::RsaKeyPair withExponentBits(security::RsaKeyPair k, unsigned bits) {
    // Sets the top bit and the lowest one. For 64 bits this is 2^63 + 1, the longest length
    // accepted below, and for 65 bits 2^64 + 1, the first refused. It needs at least two bits:
    // with one, the sum would be 2, which is even and two bits long.
    k.e = (security::BigNum(1) << (bits - 1)) + security::BigNum(1);
    return k;
}

// The keys a station presents: signature and encryption.
struct Keys {
    // These defaults serve both as this station's own keys, in gridConfig, and as the peer's in
    // most cases. A changed default therefore changes both sides and the stored keys too.
    security::RsaKeyPair signature = key(1024, 11, 65537);
    security::RsaKeyPair encryption = key(1024, 13, 65537);
};

// This station's GridConfig with its keys (private exponents too).
std::unique_ptr<tql::select_result_t> gridConfig(bool withKeys,
                                                 const security::BigNum& d = security::BigNum(99)) {
    // Property 3400 holds the station's number, 3410 and 3411 the signature modulus and exponent,
    // 3415 and 3416 those for encryption, and 3412 and 3417 the private exponents. Without keys
    // only 3400 is present, which the handshake reports as keys not yet computed.
    auto o = std::make_unique<tql::select_result_t>();
    o->class_ = classid::GridConfig;
    o->id = tql::id_t{7, 1};
    o->properties[3400] = tql::property_gid_t::create(3400, kLocal);
    if (withKeys) {
        const Keys local;
        addBignum(*o, 3410, local.signature.n);
        addBignum(*o, 3411, local.signature.e);
        addBignum(*o, 3412, d);
        addBignum(*o, 3415, local.encryption.n);
        addBignum(*o, 3416, local.encryption.e);
        addBignum(*o, 3417, security::BigNum(98));
    }
    return o;
}

// A null stored gives a station that is configured but has no keys yet, so the handshake takes the
// presented ones and writes them to the database. With stored keys the presented ones must equal
// them. Only public values are kept for a peer.
std::unique_ptr<tql::select_result_t> stationConfig(uint32_t gid, const Keys* stored) {
    auto o = std::make_unique<tql::select_result_t>();
    o->class_ = classid::GridStationConfig;
    o->id = kStationId;
    o->version = tql::version_t{5, 6};
    o->properties[3400] = tql::property_gid_t::create(3400, gid);
    if (stored != nullptr) {
        addBignum(*o, 3410, stored->signature.n);
        addBignum(*o, 3411, stored->signature.e);
        addBignum(*o, 3415, stored->encryption.n);
        addBignum(*o, 3416, stored->encryption.e);
    }
    return o;
}

// Property 3400 names the station at the far end, 3430 says whether a link it initiates may be
// accepted, and 502 whether the link is active. The three vary independently, so a case can break
// one and leave the others right.
std::unique_ptr<tql::select_result_t> linkConfig(uint32_t gid, bool mayAccept, bool active) {
    auto o = std::make_unique<tql::select_result_t>();
    o->class_ = classid::GridLinkConfig;
    o->id = kLink;
    o->properties[3400] = tql::property_gid_t::create(3400, gid);
    o->properties[3430] = tql::property_boolean_t::create(3430, mayAccept);
    o->properties[502] = tql::property_boolean_t::create(502, active);
    return o;
}

// The initiator's wants and the acceptor's offer carry the same five fields, so one template fills
// either. The caller passes ownership on to the message's authentication field through release().
template <typename Element>
std::unique_ptr<Element> element(uint32_t gid, const Keys& keys) {
    auto e = std::make_unique<Element>();
    e->gid = gid;
    e->signKeyN = keys.signature.n;
    e->signKeyE = keys.signature.e;
    e->cryptKeyN = keys.encryption.n;
    e->cryptKeyE = keys.encryption.e;
    return e;
}

protocol::ClientWants linkWants(uint32_t gid, const Keys& keys) {
    protocol::ClientWants wants;
    wants.version = 515;
    wants.authentication.reset(element<protocol::WantsLinkHandshake>(gid, keys).release());
    return wants;
}

// The version decides keep-alive support: the cases expect it to be reported for 515 and not for
// 514.
protocol::ServerOffers linkOffer(uint32_t gid, const Keys& keys, int32_t version = 515) {
    protocol::ServerOffers offers;
    offers.version = version;
    offers.authentication.reset(element<protocol::LinkHandshakeInit>(gid, keys).release());
    return offers;
}

// The far station of an outbound link: a loopback listener whose one
// connection the test reads and writes without blocking the loop.
class FarStation {
  public:
    FarStation() = default;
    ~FarStation() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The connection, once the loop's connect is done (the backlog holds it).
    void accept() {
        // Accepts once and does nothing afterwards. Both send and received call it, so a test may
        // start with either, but only after the loop has run the connect: before that there is no
        // connection to take.
        if (fd_ < 0) fd_ = listener_.accept();
    }
    void send(const protocol::BerValue& message) { send(sockettest::encoded(message)); }
    void send(const std::vector<uint8_t>& bytes) {
        accept();
        // With MSG_NOSIGNAL, writing to a connection the program has closed fails with an error
        // that this check reports, where a SIGPIPE would end the whole test program. The bytes
        // must go out in one call; a short count is a failure.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The next message that arrived, without waiting; null while none is
    // complete.
    std::unique_ptr<protocol::BerValue> received() {
        accept();
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            // Nothing to read just now, an ended connection and an error all stop the reading
            // alike. A caller that waits for a message from an ended connection therefore runs to
            // its loop's deadline.
            if (n <= 0) break;
            bytes_.insert(bytes_.end(), buffer, buffer + n);
        }
        // The decoder does not report how many bytes it used, so the message is encoded again and
        // that many are removed from the front. This holds as long as the program's encoding has
        // the same length as the one made here. Bytes of a following message stay in bytes_ for
        // the next call.
        std::unique_ptr<protocol::BerValue> message = gridtest::decodeReceived(bytes_);
        if (message != nullptr)
            bytes_.erase(
                bytes_.begin(),
                bytes_.begin() + static_cast<std::ptrdiff_t>(sockettest::encoded(*message).size()));
        return message;
    }

    uint16_t port() const { return listener_.port(); }

  private:
    agenttest::LoopbackListener listener_;
    int fd_ = -1;
    std::vector<uint8_t> bytes_;
};

class Handshake : public GridFixture {
  protected:
    // The minimum of 1024 bits is the bound the small key cases measure against: 1023 is refused
    // and 1024 passes. The fake database must be in place before a handshake runs, since the tests
    // count the key updates it receives.
    void SetUp() override {
        socketio::configuration().ssec_min_keylength = 1024;
        socketio::configuration().grid_default_ttl = 8;
        gridtest::setLocalGid(kLocal);
        socketio::setGridDatabase(database.link());
    }

    // Runs the loop until the program has sent its next TQL_SELECT; that
    // select's serial, or 0 at the deadline.
    int32_t awaitSelect() {
        // collect() brings the program's queued events into parent.events. Only those past seen_
        // are new, so a select that was already returned does not end the wait again.
        const bool got = loop.runUntil([&] {
            parent.collect();
            return parent.events.size() > seen_;
        });
        if (!got) {
            // At the deadline the log lines are added as failures, since they usually tell why the
            // handshake stopped. The 0 returned is no valid serial, and the callers assert on it.
            for (const auto& l : parent.logs) ADD_FAILURE() << l.text;
            return 0;
        }
        for (; seen_ < parent.events.size(); ++seen_) {
            const queues::event& e = *parent.events[seen_];
            if (e.type == queues::TQL_SELECT) {
                selects.push_back(
                    static_cast<const queues::event_of<queues::TQL_SELECT>&>(e).payload);
                // The return skips the loop's own increment. Without this one the next call would
                // find the same select again and hand out its serial twice.
                ++seen_;
                return e.inresponse;
            }
        }
        // The new events held no select, so it waits for more; seen_ has moved past them, so each
        // further call looks at later events only.
        return awaitSelect();
    }
    // Hands the answer to the state that waits for it.
    void answer(int32_t serial, tql::select_result_list results) {
        // The serial ties the answer to the state that asked. The expectation on the return value
        // fails if no state is waiting for it. The handshake goes on inside this call, before the
        // loop turns again.
        dbms::Return_Tql_Select_Data reply;
        reply.res = std::move(results);
        EXPECT_TRUE(socketio::dispatchParentBlock(
            queues::event_of<queues::RETURN_TQL_SELECT>(2, serial, std::move(reply))));
    }
    bool connectionGone() {
        // Waits until no connection at all is left. A test that holds a second state must wait for
        // a list of size one instead, or this would run to its deadline.
        return loop.runUntil([] { return frontend::connectionList().empty(); });
    }
    int logged(const std::string& text) { return parent.count(text); }

    sockettest::Loop loop;
    // The selects in the order they were sent. For an outbound link, the first asks for the link's
    // configuration and the second for the station's.
    std::vector<dbms::Tql_Select_Data> selects;

  private:
    // An index into parent.events. After a test has cleared that vector, as MainMachine does,
    // awaitSelect would not see new selects until the vector had outgrown the old index.
    std::size_t seen_ = 0;
};

// ---- inbound ----

struct InboundCase {
    const char* label;
    // A function and not a ready answer, so that the result tree is built when its case runs and
    // can be moved into the reply.
    std::function<tql::select_result_list()> database;
    Keys presented;
    const char* line;  // the refusal, or empty when the link is accepted
    bool stored;       // the keys were written to the database
};

// Equal in value to the Keys{} that most cases present, so a station configured with it matches
// them and needs no update.
const Keys kStored;

// Either child may be null and is then left out of the tree, which is how the cases for a missing
// station, a missing link and both are made.
tql::select_result_list configured(std::unique_ptr<tql::select_result_t> station,
                                   std::unique_ptr<tql::select_result_t> link) {
    auto config = gridConfig(true);
    if (station) config->children.emplace_back(std::move(station));
    if (link) config->children.emplace_back(std::move(link));
    return underRoot(std::move(config));
}

// Only the signature key differs from the defaults; the encryption key stays acceptable, so a
// refusal can only come from the signature key. withEncryption does the same the other way round.
Keys withSignature(security::RsaKeyPair signature) {
    Keys k;
    k.signature = signature;
    return k;
}

Keys withEncryption(security::RsaKeyPair encryption) {
    Keys k;
    k.encryption = encryption;
    return k;
}

// The limits are tried from both sides: moduli of 1023 and 1024 bits, 8192 and 8193; exponents of
// 64 and 65 bits, and 2 and 3. Each refused case breaks one thing where it can, and its line names
// the check that must have caught it. Keys are written only when the link is accepted and the
// station had none stored.
std::vector<InboundCase> inboundCases() {
    return {
        {"first link stores the keys",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)); },
         Keys{}, "", true},
        {"matching keys need no write",
         [] { return configured(stationConfig(kPeer, &kStored), linkConfig(kPeer, true, true)); },
         Keys{}, "", false},
        {"exponent 3 and 1024 bits pass",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)); },
         withSignature(key(1024, 1, 3)), "", true},
        {"changed signature key",
         [] { return configured(stationConfig(kPeer, &kStored), linkConfig(kPeer, true, true)); },
         withSignature(key(1024, 12, 65537)),
         "Station 0a:00:00:02 sent new signature keys - rejecting.", false},
        {"changed encryption key",
         [] { return configured(stationConfig(kPeer, &kStored), linkConfig(kPeer, true, true)); },
         withEncryption(key(1024, 14, 65537)),
         "Station 0a:00:00:02 sent new encryption keys - rejecting.", false},
        {"small signature key",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)); },
         withSignature(key(1023, 1, 65537)),
         "Station 0a:00:00:02 sent small signature key (1023 is less than 1024 bits) - dropping "
         "link.",
         false},
        {"small encryption key",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)); },
         withEncryption(key(512, 1, 65537)),
         "Station 0a:00:00:02 sent small encryption key (512 is less than 1024 bits) - dropping "
         "link.",
         false},
        {"8192 bits and a 64-bit exponent pass",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)); },
         withSignature(withExponentBits(key(8192, 1, 3), 64)), "", true},
        {"large signature key",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)); },
         withSignature(key(8193, 1, 65537)),
         "Station 0a:00:00:02 sent large signature key (8193 is more than 8192 bits) - dropping "
         "link.",
         false},
        {"large encryption key",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)); },
         withEncryption(key(8320, 1, 65537)),
         "Station 0a:00:00:02 sent large encryption key (8320 is more than 8192 bits) - dropping "
         "link.",
         false},
        {"large signature exponent",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)); },
         withSignature(withExponentBits(key(1024, 1, 3), 65)),
         "Station 0a:00:00:02 sent large signature exponent (more than 64 bits) - dropping link",
         false},
        {"encryption exponent as long as the modulus",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)); },
         withEncryption(withExponentBits(key(1024, 1, 3), 1023)),
         "Station 0a:00:00:02 sent large encryption exponent (more than 64 bits) - dropping link",
         false},
        {"signature exponent 2",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)); },
         withSignature(key(1024, 1, 2)),
         "Station 0a:00:00:02 sent small signature exponent (less than 3) - dropping link", false},
        {"encryption exponent 1",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)); },
         withEncryption(key(1024, 1, 1)),
         "Station 0a:00:00:02 sent small encryption exponent (less than 3) - dropping link", false},
        {"may not accept",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, false, true)); },
         Keys{}, "Station 0a:00:00:02 initiated link, but we are not allowed to accept it.", false},
        {"deactivated",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, false)); },
         Keys{}, "Station 0a:00:00:02 initiated link, but link is deactivated.", false},
        {"link of another station",
         [] { return configured(stationConfig(kPeer, nullptr), linkConfig(kLocal, true, true)); },
         Keys{}, "Database returned bad link configuration! Aborting...", false},
        {"no link configured", [] { return configured(stationConfig(kPeer, nullptr), nullptr); },
         Keys{},
         "Station 0a:00:00:02 attempted link initiation, but we have no link configured for "
         "that. Dropping connection.",
         false},
        {"nothing configured", [] { return configured(nullptr, nullptr); }, Keys{},
         "No links to station 0a:00:00:02 configured - dropping link", false},
        {"no station configured", [] { return configured(nullptr, linkConfig(kPeer, true, true)); },
         Keys{}, "Station 0a:00:00:02 not configured in database.", false},
        {"station of another gid",
         [] { return configured(stationConfig(kLocal, nullptr), linkConfig(kPeer, true, true)); },
         Keys{}, "Database returned bad station configuration! Aborting...", false},
        {"local keys missing",
         [] {
             // The station is missing here as well as the local keys, yet the line is about the
             // keys: they are checked before the peer's station entry. With keys present, the same
             // missing station gives the case "no station configured".
             auto config = gridConfig(false);
             config->children.emplace_back(linkConfig(kPeer, true, true));
             return underRoot(std::move(config));
         },
         Keys{}, "Station signature keys not yet computed - dropping incoming link", false},
        {"no grid configuration", [] { return tql::select_result_list{}; }, Keys{},
         "Stale/unknown link establishment in progress - aborting", false},
        {"two grid configurations",
         [] {
             // Both configurations hang under a single root, so the count of 2 in the expected
             // line is that of the root's children, not of the roots.
             auto root = std::make_unique<tql::select_result_t>();
             root->children.emplace_back(gridConfig(true));
             root->children.emplace_back(gridConfig(true));
             tql::select_result_list list;
             list.emplace_back(std::move(root));
             return list;
         },
         Keys{}, "Got 2 station configuration objects - expected 1", false},
    };
}

class Inbound : public Handshake, public ::testing::WithParamInterface<InboundCase> {};

TEST_P(Inbound, ChecksTheLinkAndThePresentedKeys) {
    const InboundCase& c = GetParam();
    sockettest::Server server;
    sockettest::Peer peer(server.port);
    server.accept();
    peer.send(linkWants(kPeer, c.presented));
    const int32_t serial = awaitSelect();
    ASSERT_NE(serial, 0);
    answer(serial, c.database());
    // Checked with no loop turn in between: the keys are written while the answer is being
    // handled, and a refused link must not have written any by then.
    EXPECT_EQ(database.updates.size(), c.stored ? 1u : 0u);
    if (*c.line != '\0') {
        EXPECT_EQ(logged(c.line), 1);
        EXPECT_TRUE(connectionGone());
        // A refusal leaves neither a station entry nor a link. It starts no process either, not
        // even when the local keys are missing; only an outbound link starts the key generator for
        // that.
        EXPECT_FALSE(stationTable().lookup(kPeer).has_value());
        EXPECT_TRUE(linkTable().entries().empty());
        EXPECT_TRUE(sent<queues::REQUEST_SPAWN_PROCESS>(parent).empty());
        return;
    }
    std::unique_ptr<protocol::BerValue> reply;
    // The offer may arrive in pieces, so the bytes received so far are decoded again after each
    // poll until they make a whole message.
    ASSERT_TRUE(loop.runUntil([&] {
        peer.poll();
        reply = gridtest::decodeReceived(peer.received);
        return reply != nullptr;
    }));
    auto* offers = dynamic_cast<protocol::ServerOffers*>(reply.get());
    ASSERT_NE(offers, nullptr);
    EXPECT_EQ(offers->version, 515);
    auto* init = dynamic_cast<protocol::LinkHandshakeInit*>(offers->authentication.get());
    ASSERT_NE(init, nullptr);
    const Keys local;
    EXPECT_EQ(init->gid, kLocal);
    EXPECT_EQ(init->signKeyN, local.signature.n);
    EXPECT_EQ(init->cryptKeyE, local.encryption.e);
    // The station table must hold the keys this peer presented, including those of the cases with
    // exponent 3 or 8192 bits, and not merely some default.
    std::optional<StationEntry> entry = stationTable().lookup(kPeer);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->signature.n, c.presented.signature.n);
    EXPECT_EQ(entry->encryption.n, c.presented.encryption.n);
    ASSERT_EQ(frontend::connectionList().size(), 1u);
    ProtocolState* state = frontend::connectionList().front();
    EXPECT_EQ(linkTable().find(kLink), state);
    ASSERT_NE(state->link(), nullptr);
    EXPECT_EQ(state->link()->state, 3);
    const auto changes = sent<queues::GRIDLINKSTATUSCHANGE>(parent);
    // Exactly two changes are reported, handshaking and then established. Keep-alive support is
    // known by the second, from the version in the peer's wants.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]->state, 2);
    EXPECT_EQ(changes[1]->state, 3);
    EXPECT_TRUE(changes[1]->supports_keep_alive);
    if (c.stored) {
        const dbms::Tql_Update_Data& update = database.updates.front();
        EXPECT_EQ(update.id, kStationId);
        // The four public values in order of their property numbers, 3410, 3411, 3415 and 3416;
        // the first and the last are checked. They go to the station's object, not to the link's.
        ASSERT_EQ(update.properties.size(), 4u);
        EXPECT_EQ(update.properties[0]->name, 3410u);
        EXPECT_EQ(update.properties[3]->name, 3416u);
        EXPECT_EQ(logged("Station 0a:00:00:02 public keys successfully updated in database."), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, Inbound, ::testing::ValuesIn(inboundCases()), testnames::ByLabel());

// The select is a tree: the domain, this station's GridConfig with its key properties, and below
// it the peer's station and link. Both children are filtered by equality on 3400, because an
// inbound peer is known only by the number it presents, not by a link's id.
TEST_F(Handshake, TheInboundSelectNamesTheKeysAndBothConfigurationsOfThePeer) {
    sockettest::Server server;
    sockettest::Peer peer(server.port);
    server.accept();
    peer.send(linkWants(kPeer, Keys{}));
    ASSERT_NE(awaitSelect(), 0);
    const tql::select_node_t& root = *selects.front().pattern;
    EXPECT_EQ(root.class_, classid::Domain);
    ASSERT_EQ(root.next.size(), 1u);
    const tql::select_node_t& config = *root.next.front();
    EXPECT_EQ(config.class_, classid::GridConfig);
    EXPECT_EQ(config.wanted_properties,
              (std::set<uint32_t>{3400, 3410, 3411, 3412, 3415, 3416, 3417}));
    ASSERT_EQ(config.next.size(), 2u);
    EXPECT_EQ(config.next[0]->class_, classid::GridStationConfig);
    EXPECT_EQ(config.next[1]->class_, classid::GridLinkConfig);
    for (const auto& child : config.next) {
        ASSERT_EQ(child->where.size(), 1u);
        EXPECT_EQ(child->where[0].prop->name, 3400u);
        EXPECT_EQ(child->where[0].rel_op, tql::REL_EQ);
    }
}

TEST_F(Handshake, AfterTheGridShutdownIncomingLinksAreRefused) {
    socketio::setGridProtocolShutDown();
    sockettest::Server server;
    sockettest::Peer peer(server.port);
    server.accept();
    peer.send(linkWants(kPeer, Keys{}));
    EXPECT_TRUE(connectionGone());
    EXPECT_EQ(logged("Dropping incoming link due to router shutdown in progress"), 1);
    // The refusal comes before the database is asked, so no answer is outstanding when the
    // connection ends.
    EXPECT_TRUE(sent<queues::TQL_SELECT>(parent).empty());
}

TEST_F(Handshake, AnInboundLinkThatIsAlreadyLinkedIsDitched) {
    setLogMask(socketio::kLogLinkDebug);
    BerProtocolState* other = sockettest::memoryState();
    // Enters another connection as the holder of this link before the new one arrives. The new one
    // is still put through the select, since the link's id is known only from the answer.
    linkTable().addIncoming(kLink, other);
    sockettest::Server server;
    sockettest::Peer peer(server.port);
    server.accept();
    peer.send(linkWants(kPeer, Keys{}));
    const int32_t serial = awaitSelect();
    ASSERT_NE(serial, 0);
    answer(serial, configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)));
    EXPECT_EQ(logged("Station 0a:00:00:02 already linked. Ditching new connection."), 1);
    EXPECT_TRUE(loop.runUntil([] { return frontend::connectionList().size() == 1; }));
    EXPECT_EQ(linkTable().find(kLink), other);
    // The presented keys would have been new to the database, as the station has none stored. No
    // update means that the existing link is noticed before any keys are written.
    EXPECT_TRUE(database.updates.empty());
}

TEST_F(Handshake, TwoConnectionsOfOneStationAreEachCheckedWithTheirOwnKeys) {
    sockettest::Server server;
    sockettest::Peer good(server.port);
    server.accept();
    sockettest::Peer forged(server.port);
    server.accept();
    forged.send(linkWants(kPeer, withSignature(key(1024, 77, 65537))));
    // Waiting for this select before the good peer sends anything ties each serial to its
    // connection. Had both sent first, the two serials could not be told apart.
    const int32_t forgedSelect = awaitSelect();
    good.send(linkWants(kPeer, Keys{}));
    const int32_t goodSelect = awaitSelect();
    ASSERT_NE(forgedSelect, 0);
    ASSERT_NE(goodSelect, 0);
    // The stored keys are the good station's: the forged connection fails
    // on the keys it presented, stores nothing and leaves the good one.
    answer(forgedSelect, configured(stationConfig(kPeer, &kStored), linkConfig(kPeer, true, true)));
    answer(goodSelect, configured(stationConfig(kPeer, &kStored), linkConfig(kPeer, true, true)));
    EXPECT_EQ(logged("Station 0a:00:00:02 sent new signature keys - rejecting."), 1);
    EXPECT_TRUE(loop.runUntil([] { return frontend::connectionList().size() == 1; }));
    ASSERT_NE(linkTable().find(kLink), nullptr);
    EXPECT_EQ(stationTable().lookup(kPeer)->signature.n, kStored.signature.n);
}

// A peer that is gone by the time the database has answered leaves no keys,
// no station entry and no link behind, however it went.
struct HangUp {
    const char* label;
    std::function<void(sockettest::Peer&)> go;
};

class PeerGoneDuringTheSelect : public Handshake, public ::testing::WithParamInterface<HangUp> {};

TEST_P(PeerGoneDuringTheSelect, DropsTheHandshake) {
    sockettest::Server server;
    sockettest::Peer peer(server.port);
    server.accept();
    peer.send(linkWants(kPeer, Keys{}));
    const int32_t serial = awaitSelect();
    ASSERT_NE(serial, 0);
    GetParam().go(peer);
    ASSERT_EQ(frontend::connectionList().size(), 1u);
    ProtocolState* state = frontend::connectionList().front();
    // The end of the connection must have been noticed before the answer is given. Otherwise the
    // handshake could go on with a peer it still takes for present, and the case would test an
    // ordinary link.
    ASSERT_TRUE(loop.runUntil([&] { return state->stream().peerHasEnded(); }));
    answer(serial, configured(stationConfig(kPeer, nullptr), linkConfig(kPeer, true, true)));
    EXPECT_EQ(logged("Station 0a:00:00:02 ended the connection during its link handshake - "
                     "dropping link"),
              1);
    EXPECT_TRUE(connectionGone());
    EXPECT_TRUE(database.updates.empty());
    EXPECT_FALSE(stationTable().lookup(kPeer).has_value());
    EXPECT_TRUE(linkTable().entries().empty());
}

// The third way only shuts the peer's sending side: it could still read an offer, but it counts as
// gone just like a closed or reset connection.
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerGoneDuringTheSelect,
    ::testing::Values(HangUp{"closed", [](sockettest::Peer& p) { p.hangUp(false); }},
                      HangUp{"reset", [](sockettest::Peer& p) { p.hangUp(true); }},
                      HangUp{"output shut", [](sockettest::Peer& p) { p.shutdownOutput(); }}),
    testnames::ByLabel());

// ---- outbound ----

class Outbound : public Handshake {
  protected:
    // Connects to the far station and answers the two selects; the far
    // station then holds the wants.
    void handshakeUntilWants(bool localKeys = true) {
        // The far station listens on loopback, but its station number is not taken from that
        // address: it comes from the link configuration answered below, which names kPeer.
        initiateGridLink(htonl(INADDR_LOOPBACK), far.port(), kLink);
        const int32_t linkSelect = awaitSelect();
        ASSERT_NE(linkSelect, 0);
        auto config = gridConfig(localKeys, privateExponent);
        config->children.emplace_back(linkConfig(kPeer, true, true));
        answer(linkSelect, underRoot(std::move(config)));
        // Without local keys the handshake stops after the first answer. It sends no second
        // select, so waiting for one would only run to the deadline.
        if (!localKeys) return;
        const int32_t stationSelect = awaitSelect();
        ASSERT_NE(stationSelect, 0);
        auto station = std::make_unique<tql::select_result_t>();
        station->class_ = classid::GridConfig;
        station->children.emplace_back(stationConfig(kPeer, stored));
        answer(stationSelect, underRoot(std::move(station)));
    }
    std::unique_ptr<protocol::ClientWants> wants() {
        std::unique_ptr<protocol::BerValue> message;
        EXPECT_TRUE(loop.runUntil([&] {
            message = far.received();
            return message != nullptr;
        }));
        return std::unique_ptr<protocol::ClientWants>(
            dynamic_cast<protocol::ClientWants*>(message.release()));
    }
    // The whole handshake up to the established link.
    void establish() {
        // Uses the stored keys and private exponent as they stand at this moment, so a test must
        // set both members before it calls this.
        handshakeUntilWants();
        ASSERT_NE(wants(), nullptr);
        far.send(linkOffer(kPeer, Keys{}));
        ASSERT_TRUE(loop.runUntil([&] { return lastReportedState(parent, kLink) == 3; }));
    }

    FarStation far;
    // Null means that the database knows the station without keys. Otherwise it points to keys the
    // test owns, which must live until the station select is answered.
    const Keys* stored = nullptr;
    security::BigNum privateExponent{99};
};

TEST_F(Outbound, PresentsTheLocalKeysAndTakesThePeersFromTheOffer) {
    handshakeUntilWants();
    std::unique_ptr<protocol::ClientWants> w = wants();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->version, 515);
    auto* element = dynamic_cast<protocol::WantsLinkHandshake*>(w->authentication.get());
    ASSERT_NE(element, nullptr);
    const Keys local;
    EXPECT_EQ(element->gid, kLocal);
    EXPECT_EQ(element->signKeyN, local.signature.n);
    EXPECT_EQ(element->signKeyE, local.signature.e);
    EXPECT_EQ(element->cryptKeyN, local.encryption.n);
    EXPECT_EQ(element->cryptKeyE, local.encryption.e);

    // The offer names another GID: the key check is the link's peer's.
    far.send(linkOffer(0x0badbeef, Keys{}, 514));
    ASSERT_TRUE(loop.runUntil([&] { return lastReportedState(parent, kLink) == 3; }));
    const auto changes = sent<queues::GRIDLINKSTATUSCHANGE>(parent);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]->state, 2);
    // The offer came with version 514, so the link is established without keep-alives. Version 515
    // is what the default of linkOffer would have given.
    EXPECT_FALSE(changes[1]->supports_keep_alive);
    EXPECT_EQ(database.updates.size(), 1u);
    EXPECT_TRUE(stationTable().lookup(kPeer).has_value());
    EXPECT_FALSE(stationTable().lookup(0x0badbeef).has_value());

    // The link's select names this link and the keys.
    ASSERT_EQ(selects.size(), 2u);
    const tql::select_node_t& config = *selects[0].pattern->next.front();
    EXPECT_EQ(config.wanted_properties.count(3412), 1u);
    EXPECT_EQ(config.wanted_properties.count(3417), 1u);
    ASSERT_EQ(config.next.size(), 1u);
    EXPECT_EQ(config.next[0]->class_, classid::GridLinkConfig);
    ASSERT_EQ(config.next[0]->where.size(), 1u);
    // Here the link is already known, so it is selected by a condition on property 0, where the
    // inbound select filters on 3400. The station follows in a second select, once the first
    // answer has named the peer.
    EXPECT_EQ(config.next[0]->where[0].prop->name, 0u);
    const tql::select_node_t& station = *selects[1].pattern->next.front();
    EXPECT_TRUE(station.wanted_properties.empty());
    EXPECT_EQ(station.next[0]->class_, classid::GridStationConfig);
}

// Unlike an inbound link in the same position, which is simply dropped, this one asks for a
// process that is to compute the keys. The connection still ends and the link is reported as state
// 0.
TEST_F(Outbound, WithoutLocalKeysTheKeyGeneratorIsStartedAndTheLinkDelayed) {
    handshakeUntilWants(false);
    EXPECT_EQ(logged("Station signature keys not yet computed - delaying link"), 1);
    const auto spawns = sent<queues::REQUEST_SPAWN_PROCESS>(parent);
    ASSERT_EQ(spawns.size(), 1u);
    EXPECT_EQ(spawns[0]->value, 11u);
    EXPECT_TRUE(connectionGone());
    EXPECT_EQ(lastReportedState(parent, kLink), 0);
}

TEST_F(Outbound, AChangedPeerKeyIsRefused) {
    // Only the encryption key differs from what the far station will offer, so the signature check
    // passes and the second comparison has to refuse it.
    const Keys other = withEncryption(key(1024, 99, 65537));
    stored = &other;
    handshakeUntilWants();
    ASSERT_NE(wants(), nullptr);
    far.send(linkOffer(kPeer, Keys{}));
    EXPECT_TRUE(connectionGone());
    EXPECT_EQ(logged("Station 0a:00:00:02 sent new encryption keys - rejecting."), 1);
    EXPECT_EQ(lastReportedState(parent, kLink), 0);
    EXPECT_FALSE(stationTable().lookup(kPeer).has_value());
}

TEST_F(Outbound, AnAnswerThatIsNoOfferEndsTheLink) {
    handshakeUntilWants();
    ASSERT_NE(wants(), nullptr);
    // A well-formed message of another type, so the decoder accepts it and the handshake itself
    // has to notice that it is no offer.
    far.send(protocol::NegotiateAck{});
    EXPECT_TRUE(connectionGone());
    EXPECT_EQ(logged("Sent wants to link peer, but did not get offer"), 1);
}

TEST_F(Outbound, ALinkThePeerEstablishedMeanwhileKeepsItsEntry) {
    BerProtocolState* inbound = sockettest::memoryState();
    // The peer's link is in the table before the outbound connect completes. The outbound
    // connection then gives way on its own: no select is answered here.
    linkTable().addIncoming(kLink, inbound);
    initiateGridLink(htonl(INADDR_LOOPBACK), far.port(), kLink);
    ASSERT_TRUE(loop.runUntil([] { return frontend::connectionList().size() == 1; }));
    EXPECT_EQ(logged("Link established by peer while we connected - will ditch outbound "
                     "connection"),
              1);
    EXPECT_EQ(linkTable().find(kLink), inbound);
    // The last report stays at 2. A report of 0 from the ditched connection, as other ended links
    // give, would declare the link down while the inbound one still holds it.
    EXPECT_EQ(lastReportedState(parent, kLink), 2);
}

// ---- the established link ----

std::unique_ptr<protocol::GridMessage> gridMessage(uint32_t dst, uint32_t src, bool epsec,
                                                   std::string payload) {
    auto m = std::make_unique<protocol::GridMessage>();
    m->ttl = 8;
    m->dst = dst;
    m->src = src;
    m->epsec = epsec;
    m->payload = std::move(payload);
    return m;
}

struct MainCase {
    const char* label;
    // The endpoint secret of the peer: its length code, or -1 for none.
    int secretCode;
    std::function<std::unique_ptr<protocol::BerValue>()> message;
    bool activity;
    queues::event_t forwarded;  // 0 for nothing
    const char* line;           // always logged, or empty
    // Whether the message ends the link. Most unwanted messages are discarded and the link stays,
    // so the test can send a marker behind them; after a dropped link it cannot.
    bool dropped;
};

// The plain text of one case, 16 characters long, not a key. The key number is 0x5eed for both
// sides.
const char kSecret16[] = "0123456789abcdef";

std::string securedFor(int code, const std::string& text) {
    StationEntry entry;
    entry.secret.sizeCode = static_cast<uint32_t>(code);
    // Must equal the key the test gives to setEndpointSecret, or the payload could not be read
    // back to its text.
    entry.secret.key = security::BigNum(0x5eed);
    return socketio::secure(entry, text);
}

// Each message but the keep-alive counts as activity, even one that is then discarded. A payload
// secured without a known secret disappears with no expected line, while the 16 bytes of 'c' under
// a known secret end the link.
std::vector<MainCase> mainCases() {
    return {
        {"keep-alive", -1,
         [] {
             auto k = std::make_unique<protocol::GSLKeepAlive>();
             k->value = 30;
             return k;
         },
         false, queues::GRIDLINKKEEPALIVE, "", false},
        {"non-grid message", -1, [] { return std::make_unique<protocol::NegotiateAck>(); }, true, 0,
         "Got non-grid message on grid link - discarding!", false},
        {"clear payload", -1, [] { return gridMessage(kLocal, kPeer, false, "clear"); }, true,
         queues::GRIDNSINCOMING, "", false},
        {"foreign destination", -1, [] { return gridMessage(0x0a000003, kPeer, false, "x"); }, true,
         0,
         "Received message for routing to GID 0a:00:00:03 from GID 0a:00:00:02 - but we do not "
         "yet do routing.",
         false},
        {"spoofed source", -1, [] { return gridMessage(kLocal, 0x0a000003, false, "x"); }, true, 0,
         "Received message from GID 0a:00:00:03 on link to GID 0a:00:00:02 - discarding.", false},
        {"secured without a secret", -1,
         [] { return gridMessage(kLocal, kPeer, true, securedFor(0, "x")); }, true, 0, "", false},
        {"secured under 16 bytes", 0,
         [] { return gridMessage(kLocal, kPeer, true, securedFor(0, kSecret16)); }, true,
         queues::GRIDRECEIVEDMESSAGE, "", false},
        {"secured under 32 bytes", 2,
         [] { return gridMessage(kLocal, kPeer, true, securedFor(2, "five!")); }, true,
         queues::GRIDRECEIVEDMESSAGE, "", false},
        {"corrupted length", 2,
         [] { return gridMessage(kLocal, kPeer, true, std::string(16, 'c')); }, true, 0,
         "Received corrupted data payload", true},
    };
}

class MainMachine : public Outbound, public ::testing::WithParamInterface<MainCase> {};

TEST_P(MainMachine, ForwardsWhatIsForThisStationFromThePeer) {
    const MainCase& c = GetParam();
    establish();
    if (c.secretCode >= 0) {
        SharedSecret secret;
        secret.sizeCode = static_cast<uint32_t>(c.secretCode);
        secret.key = security::BigNum(0x5eed);
        socketio::setEndpointSecret(kPeer, secret);
    }
    // Collecting before clearing matters: events of the handshake that are still queued would
    // otherwise be collected later and counted with those of the message under test.
    parent.collect();
    parent.events.clear();
    parent.logs.clear();
    const std::unique_ptr<protocol::BerValue> message = c.message();
    far.send(*message);
    // A marker after the message: once it is through, the message is too.
    auto marker = std::make_unique<protocol::GSLKeepAlive>();
    // The value -1 tells the marker from the keep-alive under test, which carries 30. Both travel
    // over one connection, so they are handled in the order sent.
    marker->value = -1;
    if (!c.dropped) far.send(*marker);
    const bool done = loop.runUntil([&] {
        if (c.dropped) return frontend::connectionList().empty();
        for (const auto* k : sent<queues::GRIDLINKKEEPALIVE>(parent))
            if (k->interval == -1) return true;
        return false;
    });
    ASSERT_TRUE(done);
    if (*c.line != '\0') {
        EXPECT_EQ(logged(c.line), 1);
    }
    // The marker is a keep-alive too and adds no activity, so the count depends on the message
    // under test alone.
    EXPECT_EQ(sent<queues::GRIDLINKACTIVITY>(parent).size(), c.activity ? 1u : 0u);
    const auto keepAlives = sent<queues::GRIDLINKKEEPALIVE>(parent);
    const auto clear = sent<queues::GRIDNSINCOMING>(parent);
    const auto secured = sent<queues::GRIDRECEIVEDMESSAGE>(parent);
    // The marker counts as one. The keep-alive case thus expects two, a dropped link none, and
    // every other case one.
    EXPECT_EQ(keepAlives.size(),
              (c.dropped ? 0u : 1u) + (c.forwarded == queues::GRIDLINKKEEPALIVE));
    EXPECT_EQ(clear.size(), c.forwarded == queues::GRIDNSINCOMING ? 1u : 0u);
    EXPECT_EQ(secured.size(), c.forwarded == queues::GRIDRECEIVEDMESSAGE ? 1u : 0u);
    if (c.forwarded == queues::GRIDLINKKEEPALIVE) {
        EXPECT_EQ(keepAlives[0]->interval, 30);
        EXPECT_EQ(keepAlives[0]->linkconfig, kLink);
    }
    if (!clear.empty()) {
        EXPECT_EQ(clear[0]->package, "clear");
        EXPECT_EQ(clear[0]->peer_gid, kPeer);
    }
    if (!secured.empty()) {
        const auto& grid = dynamic_cast<const protocol::GridMessage&>(*message);
        EXPECT_EQ(secured[0]->source_gid, kPeer);
        // The forwarded payload has the length of the secured one, so it may be longer than the
        // text: "five!" is five characters. Only the beginning is compared for that reason.
        EXPECT_EQ(secured[0]->payload.size(), grid.payload.size());
        const std::string text = c.secretCode == 0 ? kSecret16 : "five!";
        EXPECT_EQ(secured[0]->payload.substr(0, text.size()), text);
    }
    if (c.dropped) {
        EXPECT_EQ(lastReportedState(parent, kLink), 0);
    }
    // Everything the link reports after it is established goes to the router's queue, the drop
    // included.
    for (const auto& e : parent.events) EXPECT_EQ(e->dest, socketio::kRouterQueue);
}

INSTANTIATE_TEST_SUITE_P(Links, MainMachine, ::testing::ValuesIn(mainCases()),
                         testnames::ByLabel());

TEST_F(Outbound, UndecodableBytesOnALinkEndIt) {
    establish();
    // Raw bytes and not an encoded message: the decoder itself has to fail, before any check of
    // the message's type.
    far.send(std::vector<uint8_t>(16, 0xff));
    EXPECT_TRUE(connectionGone());
    // The test's link has no socket whose owner could be asked.
    EXPECT_FALSE(parent.startingWith("[127.0.0.1, uid unknown]: I/O error").empty());
    EXPECT_EQ(lastReportedState(parent, kLink), 0);
}

TEST_F(Outbound, PrivateExponentsAndEndpointSecretsReachNoLogLine) {
    // Turns every kind of log line on, so that the search below also covers the debug lines of the
    // handshake and of both secured directions.
    setLogMask(0xffffffff);
    // Numbers long enough that no other text holds them by chance.
    const security::BigNum privateMarker = gridtest::modulus(200, 0x5ec7e7);
    const security::BigNum secretMarker = gridtest::modulus(128, 0x5ec7e8);
    // Must be set before establish(), which puts it into the configuration the handshake reads.
    privateExponent = privateMarker;
    establish();
    SharedSecret secret;
    secret.sizeCode = 0;
    secret.key = secretMarker;
    socketio::setEndpointSecret(kPeer, secret);
    socketio::routingTable().addNextHop(kPeer, kLink);
    EXPECT_EQ(socketio::secureSend(kPeer, "ping"), 0);
    far.send(
        *gridMessage(kLocal, kPeer, true, socketio::secure(StationEntry{{}, {}, secret}, "x")));
    ASSERT_TRUE(loop.runUntil([&] { return !sent<queues::GRIDRECEIVEDMESSAGE>(parent).empty(); }));
    parent.collect();
    // Without this, an empty log would let the search below pass with nothing looked at.
    ASSERT_FALSE(parent.logs.empty());
    for (const std::string& marker : {privateMarker.toString(), secretMarker.toString()})
        for (const auto& line : parent.logs)
            EXPECT_EQ(line.text.find(marker), std::string::npos) << line.text;
}

TEST_F(Outbound, TheRoutersSecuredSendReachesThePeerStation) {
    establish();
    SharedSecret secret;
    secret.sizeCode = 0;
    secret.key = security::BigNum(0x5eed);
    socketio::setEndpointSecret(kPeer, secret);
    // Sending needs both the peer's secret and a route: the table says that kPeer is reached over
    // kLink, which is the established connection to the far station.
    socketio::routingTable().addNextHop(kPeer, kLink);
    EXPECT_EQ(socketio::secureSend(kPeer, "ping"), 0);
    std::unique_ptr<protocol::BerValue> message;
    ASSERT_TRUE(loop.runUntil([&] {
        message = far.received();
        // A message of another type does not end the wait; the next turn replaces it with the one
        // that follows.
        return dynamic_cast<protocol::GridMessage*>(message.get()) != nullptr;
    }));
    auto* grid = dynamic_cast<protocol::GridMessage*>(message.get());
    ASSERT_NE(grid, nullptr);
    StationEntry entry;
    entry.secret = secret;
    // Reading it with an entry that holds only the shared secret shows that no other key takes
    // part. Four characters are compared, as the text may come back with filling behind it.
    EXPECT_EQ(socketio::unsecure(entry, grid->payload)->substr(0, 4), "ping");
}

}  // namespace
