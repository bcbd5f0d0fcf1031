// Whose share of the web server's places a connection counts in: the local
// account that owns a client's socket, whatever loopback address it comes
// from, and the address of a client whose owner is not known (another
// host's). Real connections accepted from loopback addresses, their sharer
// set as the loop sets it from what the kernel tells. And whose each capped
// line of the clients is: the summary of those counted names each kind's
// sources by sharer, a close for a new client is the new client's, and a
// local account's first line of a kind stands beside a budget others spent.
#include "websrv/places.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/listen_socket.h"
#include "tests/support/connect_from.h"
#include "tests/support/loopback_port.h"
#include "websrv/config.h"
#include "websrv/logger.h"
#include "websrv/peer_lines.h"

namespace {

using websrv::connection_t;
using websrv::ConnectionKey;
using websrv::ConnectionList;
using websrv::Places;
using websrv::sharerOf;

constexpr uid_t kOther = 65534;
const std::string kOtherSharer = "uid 65534";

TEST(Sharers, ALocalClientIsItsOwnerAnyOtherItsAddress) {
    struct Case {
        std::string address;
        std::optional<uid_t> owner;
        std::string sharer;
    };
    for (const Case& c : std::vector<Case>{
             {"127.0.0.1", 0, "uid 0"},
             {"127.0.0.2", kOther, kOtherSharer},
             {"127.201.7.9", kOther, kOtherSharer},
             // One of the host's own addresses off the loopback.
             {"192.0.2.10", kOther, kOtherSharer},
             {"192.0.2.10", std::nullopt, "192.0.2.10"},
             {"127.0.0.2", std::nullopt, "127.0.0.2"},
         })
        EXPECT_EQ(sharerOf(c.address, c.owner), c.sharer) << c.address;
}

class PlacesShares : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = websrv::config;
        websrv::config.max_connections = 4;
        websrv::config.time_out = utime(60, 0);
        ASSERT_NE(port_.port(), 0);
        listener_ = std::make_unique<io::ListenSocket>(port_.port(), htonl(INADDR_LOOPBACK), 16);
    }
    // The end of a case of a table: every connection closed as the loop
    // closes it (a program's stand-in let go first), none given way yet.
    void endCase() {
        for (connection_t* c : connections_) {
            c->webObject = nullptr;
            places_.closing(*c);
            delete c;
        }
        connections_.clear();
        gaveWay_.clear();
    }
    void TearDown() override {
        for (connection_t* c : connections_) delete c;
        connections_.clear();
        for (int fd : clients_) ::close(fd);
        websrv::config = saved_;
    }

    // A connection from the loopback address, in a place, waiting for its
    // request since waitedSec ago; counted for the owner, or for its address
    // when none. asked: it has been answered before (it waits between
    // requests), else it has asked nothing since its accept.
    ConnectionKey connect(const std::string& from, std::optional<uid_t> owner, int waitedSec,
                          bool asked = true) {
        const int fd = testsupport::connectFrom(from, port_.port());
        EXPECT_GE(fd, 0) << from;
        clients_.push_back(fd);
        auto* c = new connection_t(*listener_, "test");
        EXPECT_EQ(c->peer(), from);
        c->sharer = sharerOf(c->peer(), owner);
        c->waitingSince = utime_diff(utime_now(), utime(waitedSec, 0));
        c->asked = asked;
        return connections_.insert(connections_.end(), c);
    }

    // What a new client of the sharer finds when every place is taken:
    // whether room was made (gaveWay_ has whose connection gave way).
    Places::Room newClient(const std::string& sharer) { return places_.makeRoomFor(sharer); }

    ConnectionList connections_;
    websrv::PeerLines lines_;
    std::vector<std::string> gaveWay_;
    Places places_{connections_, lines_, [this](ConnectionKey key) {
                       gaveWay_.push_back((*key)->peer());
                       places_.closing(**key);
                       delete *key;
                       connections_.erase(key);
                   }};

  private:
    websrv::config_t saved_;
    testsupport::LoopbackPort port_;
    std::unique_ptr<io::ListenSocket> listener_;
    std::vector<int> clients_;
};

// Another account's clients from two addresses hold two of the four places:
// half, its share beside the one remote address's. A third of its clients,
// from an address of its own again, is over that share and takes no place
// now, however new its address is.
TEST_F(PlacesShares, OneOwnersAddressesHoldOneShare) {
    connect("127.0.0.2", kOther, 5);
    connect("127.0.0.3", kOther, 5);
    connect("127.0.0.4", std::nullopt, 5);
    connect("127.0.0.5", std::nullopt, 5);
    ASSERT_TRUE(places_.full());
    EXPECT_EQ(newClient(sharerOf("127.0.0.9", kOther)), Places::Room::Claim);
    EXPECT_TRUE(gaveWay_.empty());
    // A client whose owner is not known is its address alone: it is owed a
    // place, and the account's connection that waited longest gives way.
    connections_.front()->waitingSince = utime_diff(utime_now(), utime(2, 0));
    EXPECT_EQ(newClient(sharerOf("127.0.0.6", std::nullopt)), Places::Room::Made);
    EXPECT_EQ(gaveWay_, std::vector<std::string>{"127.0.0.3"});
}

// Remote addresses keep a share each: the account over its share gives
// way to a new one first, though an address's connection waited longer.
TEST_F(PlacesShares, RemoteAddressesKeepAShareEach) {
    connect("127.0.0.2", kOther, 2);
    connect("127.0.0.3", kOther, 3);
    connect("127.0.0.4", std::nullopt, 5);
    connect("127.0.0.5", std::nullopt, 4);
    EXPECT_EQ(newClient(sharerOf("127.0.0.6", std::nullopt)), Places::Room::Made);
    EXPECT_EQ(gaveWay_, std::vector<std::string>{"127.0.0.3"});
    connect("127.0.0.6", std::nullopt, 0);
    // Now each of the four holds one: a fifth remote address is owed one
    // too, from the connection that waited longest.
    EXPECT_EQ(newClient(sharerOf("127.0.0.7", std::nullopt)), Places::Room::Made);
    EXPECT_EQ(gaveWay_, (std::vector<std::string>{"127.0.0.3", "127.0.0.4"}));
}

// The account whose connection gave way a moment ago is let in as a
// claimant for a while from any of its addresses, not only from the one
// whose connection gave way.
TEST_F(PlacesShares, AnOwnerThatGaveWayIsRememberedAtEveryAddress) {
    connect("127.0.0.2", kOther, 5);
    connect("127.0.0.4", std::nullopt, 2);
    connect("127.0.0.5", std::nullopt, 2);
    connect("127.0.0.6", std::nullopt, 2);
    EXPECT_EQ(newClient(sharerOf("127.0.0.7", std::nullopt)), Places::Room::Made);
    ASSERT_EQ(gaveWay_, std::vector<std::string>{"127.0.0.2"});
    connect("127.0.0.7", std::nullopt, 0);
    EXPECT_EQ(newClient(sharerOf("127.0.0.3", kOther)), Places::Room::Claim);
    EXPECT_EQ(gaveWay_.size(), 1u);
}

// A place that frees goes to a waiting claimant of a sharer within its
// share before one of the sharer whose connections hold every place, though
// the crowd's was accepted first: else a crowd that connects again at once
// takes every place that frees, and no other sharer is ever answered.
TEST_F(PlacesShares, AFreedPlaceGoesToAClaimantWithinItsShareFirst) {
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        connect(from, kOther, 5);
    ASSERT_TRUE(places_.full());
    std::vector<ConnectionKey> claimants;
    for (const auto& [from, owner] : std::vector<std::pair<std::string, std::optional<uid_t>>>{
             {"127.0.0.6", kOther}, {"127.0.0.7", 0}, {"127.0.0.8", kOther}}) {
        const ConnectionKey k = connect(from, owner, 0, false);
        places_.addClaimant(**k);
        (*k)->request.feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE((*k)->request.headerParsed());
        claimants.push_back(k);
    }
    (*claimants[0])->acceptedAt = utime_diff(utime_now(), utime(1, 0));
    EXPECT_EQ(places_.claimantForFreePlace(), places_.none());
    EXPECT_EQ(places_.waitingClaimants(),
              (std::vector<ConnectionKey>{claimants[1], claimants[0], claimants[2]}));
    places_.closing(**connections_.begin());
    delete *connections_.begin();
    connections_.erase(connections_.begin());
    EXPECT_EQ(places_.claimantForFreePlace(), claimants[1]);
}

// Every place taken, each sharer's new clients wait outside the places, a
// few of each: a crowd's seventeenth is refused, whether the sixteen
// before it are its own or beside another crowd's, and it pushes out no
// client of another that waits there, whether that one's request has not
// come in yet (a browser sends it a moment after its connect is accepted)
// or its head is coming in. Else crowds that connect again at once close
// every such client unanswered before it comes to take a place.
TEST_F(PlacesShares, EachSharerWaitsOutsideWithAFewOfItsOwn) {
    constexpr uid_t kThird = 60001;
    struct Case {
        const char* name;
        bool ownHeadComing;
        // Whose are the other clients outside beside the crowd's: its
        // own, or another crowd's sixteen.
        bool anotherCrowd;
    };
    for (const Case& t : std::vector<Case>{
             {"nothing sent, the crowd alone beside it", false, false},
             {"nothing sent, another crowd's beside it", false, true},
             {"head coming in, another crowd's beside it", true, true},
         }) {
        SCOPED_TRACE(t.name);
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
            connect(from, kOther, 5);
        ASSERT_TRUE(places_.full());
        const ConnectionKey own = connect("127.0.0.1", 0, 0, false);
        ASSERT_TRUE(places_.roomOutside("uid 0"));
        places_.addClaimant(**own);
        if (t.ownHeadComing) (*own)->request.feed("GET / HTTP/1.1\r\n");
        auto crowd = [&](uid_t owner, int n) {
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(places_.roomOutside(sharerOf("127.0.1.99", owner))) << i;
                const ConnectionKey k =
                    connect("127.0.1." + std::to_string(i + 1), owner, 0, false);
                places_.addClaimant(**k);
                (*k)->request.feed("POST /index.cgi?path=1 HTTP/1.1\r\nHost: h\r\n");
            }
        };
        if (t.anotherCrowd) crowd(kThird, static_cast<int>(websrv::kMostOutside));
        crowd(kOther, static_cast<int>(websrv::kMostOutside));
        EXPECT_FALSE(places_.roomOutside(kOtherSharer));
        if (t.anotherCrowd) {
            EXPECT_FALSE(places_.roomOutside(sharerOf("127.0.1.99", kThird)));
        }
        EXPECT_TRUE(gaveWay_.empty());
        // root's next still has room beside its first.
        EXPECT_TRUE(places_.roomOutside("uid 0"));
        endCase();
    }
}

// The room outside the places is the process's descriptors less a
// reserve for the places and their programs: when it is all taken, a
// client there gives way for a new one whose sharer waits with fewer, of
// the sharer that waits with the most, the one accepted first, never one
// whose head is in; a new client whose sharer waits with as many as any
// other is refused. Else crowds of many sharers, a client or two each,
// shut every other sharer out.
TEST_F(PlacesShares, AllTheRoomOutsideTakenASharerThatWaitsWithMoreGivesWay) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Four places of five descriptors, the loop's 64, and 36 outside.
    lowered.rlim_cur = 4 * 5 + 64 + 36;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::size_t most = Places::mostOutside();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(most, 36u);
    ASSERT_GT(Places::mostOutside(), 36u);

    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        connect(from, kOther, 5);
    std::map<std::string, std::vector<ConnectionKey>> outside;
    auto wait = [&](const std::string& from, std::optional<uid_t> owner, int acceptedAgo) {
        const ConnectionKey k = connect(from, owner, 0, false);
        (*k)->acceptedAt = utime_diff(utime_now(), utime(acceptedAgo, 0));
        places_.addClaimant(**k);
        outside[(*k)->sharer].push_back(k);
        return k;
    };
    // Crowds of sixteen, fifteen and five take all 36.
    for (int i = 0; i < 16; ++i) wait("127.0.1." + std::to_string(i + 1), kOther, 1);
    for (int i = 0; i < 15; ++i) wait("127.0.2." + std::to_string(i + 1), 60001, 1);
    for (int i = 0; i < 5; ++i) wait("127.0.3." + std::to_string(i + 1), 60002, 1);
    // The first crowd's oldest has its head in: it waits for a place and
    // keeps its room; the next oldest gives way.
    (*outside[kOtherSharer][0])->acceptedAt = utime_diff(utime_now(), utime(5, 0));
    (*outside[kOtherSharer][0])->request.feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    (*outside[kOtherSharer][1])->acceptedAt = utime_diff(utime_now(), utime(3, 0));

    // Asked with the descriptors lowered; a new client's socket made with
    // them as they were.
    auto roomFor = [&](const std::string& who) {
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const bool room = places_.roomOutside(who);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        return room;
    };
    EXPECT_TRUE(roomFor("uid 0"));
    EXPECT_EQ(gaveWay_, std::vector<std::string>{"127.0.1.2"});
    wait("127.0.0.1", 0, 0);
    // The third crowd's next (five there): the first's sixteen, less one,
    // is the most.
    EXPECT_TRUE(roomFor("uid 60002"));
    EXPECT_EQ(gaveWay_.size(), 2u);
    EXPECT_EQ(gaveWay_.back().rfind("127.0.1.", 0), 0u) << gaveWay_.back();
    wait("127.0.3.6", 60002, 0);
    // The first crowd's (fourteen) takes one of the second's fifteen.
    EXPECT_TRUE(roomFor(kOtherSharer));
    EXPECT_EQ(gaveWay_.size(), 3u);
    EXPECT_EQ(gaveWay_.back().rfind("127.0.2.", 0), 0u) << gaveWay_.back();
    wait("127.0.1.99", kOther, 0);
    // Fifteen and fourteen: the first crowd's next finds none that waits
    // with more, and is refused.
    EXPECT_FALSE(roomFor(kOtherSharer));
    EXPECT_EQ(gaveWay_.size(), 3u);
}

// Connections that took a place while one was free and have asked
// nothing since count for no sharer's share, and give way to a new
// request first: a half head begun a moment ago or more before a
// connection that waits between requests, though that one waited longer
// and its sharer holds more places. A head that began this moment is
// passed over, as a browser's burst of connections is.
TEST_F(PlacesShares, ConnectionsThatAskedNothingGiveWayFirst) {
    struct Case {
        const char* name;
        int headBeganAgo;  // the crowd's half head; -1: it sent nothing
        const char* gives;
    };
    for (const Case& t : std::vector<Case>{
             {"a half head of seconds ago", 2, "127.0.1.1"},
             {"a half head of this moment", 0, "127.0.0.2"},
         }) {
        SCOPED_TRACE(t.name);
        // root's browser holds three places, a crowd's half head the
        // fourth: root holds no more than its share, the crowd being no
        // sharer of the places.
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) connect(from, 0, 5);
        const ConnectionKey half = connect("127.0.1.1", kOther, 0, false);
        (*half)->request.feed("GET /index.cgi HTTP/1.1\r\nHost: x\r\n");
        (*half)->headBegan = utime_diff(utime_now(), utime(t.headBeganAgo, 0));
        ASSERT_TRUE(places_.full());
        EXPECT_EQ(newClient("uid 0"), Places::Room::Made);
        EXPECT_EQ(gaveWay_, std::vector<std::string>{t.gives});
        endCase();
    }
}

// Every place is held by another account's programs at work but one, held
// by a browser's connection accepted a moment ago whose request has not
// come in yet (or is coming in): the browser opens several at once. A new
// client within its share, the browser's next or another account's, must
// not push that one out: it waits outside the places, its request in, and
// takes the place that frees when one of the programs ends (none is ended
// for it). Else each connection of the browser's burst closes the one before it
// unanswered (its page comes without most of its pictures and style), and
// accounts that only connect, one silent connection each, close the
// browser's connections before they send a byte.
TEST_F(PlacesShares, ANewClientDoesNotPushOutABrowsersConnectionOfAMomentAgo) {
    // A program at work: Places only tells whether one is there.
    alignas(std::max_align_t) static char running[1];
    constexpr uid_t kSilent = 61000;
    struct Case {
        const char* name;
        uid_t newcomer;
        const char* from;
        const char* sent;
    };
    for (const Case& t : std::vector<Case>{
             {"the browser's next, nothing sent yet", 0, "127.0.0.1", ""},
             {"the browser's next, its head coming in", 0, "127.0.0.1",
              "GET /top-left.png HTTP/1.1\r\n"},
             {"another account's, nothing sent yet", kSilent, "127.0.0.9", ""},
             {"another account's, its head coming in", kSilent, "127.0.0.9",
              "GET /top-left.png HTTP/1.1\r\n"},
         }) {
        SCOPED_TRACE(t.name);
        // Their programs began 3, 2 and 1 s ago.
        int began = 3;
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            const ConnectionKey k = connect(from, kOther, 5);
            (*k)->request.feed(
                "POST /index.cgi?path=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
            ASSERT_TRUE((*k)->request.bodyComplete());
            (*k)->webObject = reinterpret_cast<websrv::WebObject*>(running);
            (*k)->holdingSince = utime_diff(utime_now(), utime(began--, 0));
        }
        const ConnectionKey own = connect("127.0.0.1", 0, 0, false);
        if (*t.sent != '\0') (*own)->request.feed(t.sent);
        ASSERT_TRUE(places_.full());

        const std::string who = sharerOf(t.from, t.newcomer);
        const Places::Room room = newClient(who);
        EXPECT_TRUE(gaveWay_.empty() || gaveWay_.front() != "127.0.0.1")
            << "the browser's connection of a moment ago was pushed out";
        if (room != Places::Room::Made && gaveWay_.empty()) {
            // Waiting outside the places, its request in at once.
            const ConnectionKey next = connect(t.from, t.newcomer, 0, false);
            ASSERT_TRUE(places_.roomOutside(who));
            places_.addClaimant(**next);
            (*next)->request.feed("GET /top-right.png HTTP/1.1\r\nHost: h\r\n\r\n");
            EXPECT_TRUE(places_.settleClaim(next, true));
            EXPECT_TRUE((*next)->claimant);
            EXPECT_TRUE(gaveWay_.empty()) << gaveWay_.front();
            EXPECT_EQ(places_.claimantForFreePlace(), places_.none());
            // The program that began first ends.
            places_.closing(**connections_.begin());
            delete *connections_.begin();
            connections_.erase(connections_.begin());
            EXPECT_EQ(places_.claimantForFreePlace(), next);
        }
        endCase();
    }
}

// Every place is held by a request of four sharers, another account
// holding two of them (over its share beside a new client's address): a
// new client's whole request cuts no answer under way and no program at
// work on a whole request, of whoever is over its share; it waits for a
// place. One whose client left its answer unread for seconds, or whose
// body is still to come, is its client's to lose and gives way, the
// account's held longest. Else a crowd of new clients cuts the answers a
// browser is being sent.
TEST_F(PlacesShares, AnAnswerUnderWayIsNeverCutForANewClient) {
    alignas(std::max_align_t) static char running[1];
    struct Case {
        const char* name;
        const char* request;
        bool answerUnsent;  // bytes of the answer wait to be sent
        int lastEventAgo;
        const char* gives;  // "": none gives way, the new client waits
    };
    const std::string get = "GET /index.cgi?path=1.1 HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string partPost =
        "POST /index.cgi?path=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nab";
    for (const Case& t : std::vector<Case>{
             {"programs at work on whole requests", get.c_str(), false, 5, ""},
             {"answers their clients read", get.c_str(), true, 0, ""},
             {"answers left unread for seconds", get.c_str(), true, 5, "127.0.0.2"},
             {"bodies still to come", partPost.c_str(), false, 0, "127.0.0.2"},
         }) {
        SCOPED_TRACE(t.name);
        int began = 5;
        for (const auto& [from, owner] : std::vector<std::pair<std::string, std::optional<uid_t>>>{
                 {"127.0.0.2", kOther},
                 {"127.0.0.3", kOther},
                 {"127.0.0.4", std::nullopt},
                 {"127.0.0.5", std::nullopt}}) {
            const ConnectionKey k = connect(from, owner, 10);
            (*k)->request.feed(t.request);
            ASSERT_TRUE((*k)->request.headerParsed());
            (*k)->webObject = reinterpret_cast<websrv::WebObject*>(running);
            (*k)->holdingSince = utime_diff(utime_now(), utime(began--, 0));
            (*k)->lastActive = utime_diff(utime_now(), utime(t.lastEventAgo, 0));
            if (t.answerUnsent) {
                char* data = nullptr;
                const std::size_t room = (*k)->socket.output().writeBegin(data);
                ASSERT_GT(room, 0u);
                (*k)->socket.output().writeCommit(room);
                ASSERT_FALSE((*k)->socket.output().isReady());
            }
        }
        ASSERT_TRUE(places_.full());
        const std::string who = sharerOf("127.0.0.9", std::nullopt);
        const Places::Room room = newClient(who);
        if (*t.gives != '\0') {
            EXPECT_EQ(room, Places::Room::Made);
            EXPECT_EQ(gaveWay_, std::vector<std::string>{t.gives});
        } else {
            EXPECT_EQ(room, Places::Room::None);
            EXPECT_TRUE(gaveWay_.empty()) << gaveWay_.front();
            const ConnectionKey next = connect("127.0.0.9", std::nullopt, 0, false);
            ASSERT_TRUE(places_.roomOutside(who));
            places_.addClaimant(**next);
            (*next)->request.feed(get);
            EXPECT_TRUE(places_.settleClaim(next, true));
            EXPECT_TRUE((*next)->claimant);
            EXPECT_TRUE(gaveWay_.empty()) << gaveWay_.front();
        }
        endCase();
    }
}

// Another account holds every place with connections kept alive that
// asked again a moment ago, as a ring of pollers does: its own new client,
// beyond its share, closes none of them for its request (closed, each
// would connect again at once, and the account would churn the listener's
// queue that every sharer shares); it waits for a place. One of its own
// that has rested for seconds since its answer, or was answered while the
// new client waited (its turn came and went), or has asked nothing yet,
// still gives way.
TEST_F(PlacesShares, ANewClientBeyondItsSharersPlacesClosesNoKeepAliveOfItsOwnAskingAgain) {
    struct Case {
        const char* name;
        int32_t firstWaitedMs;
        bool firstAsked;
        int newClientWaited;
        const char* gives;
    };
    for (const Case& t : std::vector<Case>{
             {"all asked again a moment ago", 500, true, 0, ""},
             {"one resting for seconds beside them", 5000, true, 0, "127.0.0.2"},
             {"all answered while the new client waited", 500, true, 2, "127.0.0.2"},
             {"one that asked nothing beside them", 1500, false, 0, "127.0.0.2"},
         }) {
        SCOPED_TRACE(t.name);
        const ConnectionKey first = connect("127.0.0.2", kOther, 0, t.firstAsked);
        (*first)->waitingSince = utime_diff(utime_now(), utime(0, t.firstWaitedMs * 1000));
        for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
            const ConnectionKey k = connect(from, kOther, 0);
            (*k)->waitingSince = utime_diff(utime_now(), utime(0, 500000));
        }
        ASSERT_TRUE(places_.full());
        const ConnectionKey next = connect("127.0.1.1", kOther, 0, false);
        (*next)->acceptedAt = utime_diff(utime_now(), utime(t.newClientWaited, 0));
        ASSERT_TRUE(places_.roomOutside(kOtherSharer));
        places_.addClaimant(**next);
        (*next)->request.feed("GET /kelvun.css HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_TRUE(places_.settleClaim(next, true));
        if (*t.gives == '\0') {
            EXPECT_TRUE((*next)->claimant);
            EXPECT_TRUE(gaveWay_.empty()) << gaveWay_.front();
        } else {
            EXPECT_FALSE((*next)->claimant);
            EXPECT_EQ(gaveWay_, std::vector<std::string>{t.gives});
        }
        endCase();
    }
}

// Every place is held by a connection kept alive of another address, each
// answered half a second ago and resting before its next request, as a
// crowd of pollers does; a new client's whole request waits outside. One
// answered since the new client came has had its turn, and its place goes
// to the new client at once; one answered before it came, or whose next
// request is coming in, keeps its place for the moment. Else the crowd
// holds every place idle for a second at each turn, and a new client waits
// behind all of the crowd's for many seconds.
TEST_F(PlacesShares, AKeepAliveAnsweredWhileANewClientWaitedGivesWayToIt) {
    struct Case {
        const char* name;
        int64_t newClientCameMs;  // before now
        bool nextComing;
        bool givesWay;
    };
    for (const Case& t : std::vector<Case>{
             {"answered since the new client came", 2000, false, true},
             {"answered before the new client came", 200, false, false},
             {"its next request coming in", 2000, true, false},
         }) {
        SCOPED_TRACE(t.name);
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
            const ConnectionKey k = connect(from, std::nullopt, 0);
            (*k)->waitingSince = utime_diff(utime_now(), utime(0, 500000));
            if (t.nextComing) (*k)->request.feed("GET /kelvun.css HTTP/1.1\r\n");
        }
        ASSERT_TRUE(places_.full());
        const std::string who = sharerOf("127.0.0.9", std::nullopt);
        const ConnectionKey next = connect("127.0.0.9", std::nullopt, 0, false);
        (*next)->acceptedAt =
            utime_diff(utime_now(), utime(0, static_cast<int32_t>(t.newClientCameMs * 1000)));
        ASSERT_TRUE(places_.roomOutside(who));
        places_.addClaimant(**next);
        (*next)->request.feed("GET /kelvun.css HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_TRUE(places_.settleClaim(next, true));
        EXPECT_EQ((*next)->claimant, !t.givesWay);
        EXPECT_EQ(gaveWay_.size(), t.givesWay ? 1u : 0u);
        endCase();
    }
}

// The web server's file log as a case sees it: every line, in order, for
// the life of the object.
class RecordedLog : public logger::Logger {
  public:
    RecordedLog()
        : Logger(logger::CRITICAL | logger::WARNING | logger::INFORMATION | logger::DEBUG),
          saved_(websrv::fileLog) {
        websrv::fileLog = this;
    }
    ~RecordedLog() override { websrv::fileLog = saved_; }
    RecordedLog(const RecordedLog&) = delete;
    RecordedLog& operator=(const RecordedLog&) = delete;
    void write(int, const std::string& text) override { lines.push_back(text); }

    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    std::vector<std::string> lines;

  private:
    logger::Logger* saved_;
};

using Kind = websrv::PeerLines::Kind;
constexpr int32_t kIntervalSec = websrv::PeerLines::kLineIntervalSec;
const std::string kSummary = "Not logged one by one since the last such line: ";

// The summary with these counts (accepted, refused, closed waiting, closed
// holding, failed reads, failed answers, request lines) and what it says
// of their sources.
std::string summaryOf(const std::vector<int>& n, const std::string& sources) {
    return kSummary + std::to_string(n[0]) + " accepted connections, " + std::to_string(n[1]) +
           " refused at the maximum, " + std::to_string(n[2]) +
           " closed that waited longest for a request, " + std::to_string(n[3]) +
           " closed that held their place longest, " + std::to_string(n[4]) +
           " closed when reading from them failed, " + std::to_string(n[5]) +
           " closed when answering them failed, " + std::to_string(n[6]) +
           " lines about their requests" + sources;
}

// n lines of a kind that sharer caused, of which written are expected to
// be written.
struct SharerLines {
    std::string sharer;
    Kind kind;
    int n;
    int written;
};

// Five remote sharers' accepts, ten each: the whole budget of an interval,
// every one written.
std::vector<SharerLines> spendingTheBudget() {
    std::vector<SharerLines> out;
    for (int i = 1; i <= 5; ++i)
        out.push_back({"198.51.100." + std::to_string(i), Kind::Accepted, 10, 10});
    return out;
}

std::vector<SharerLines> operator+(std::vector<SharerLines> a, const std::vector<SharerLines>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct SummaryCase {
    const char* what;
    std::vector<SharerLines> lines;
    std::string summary;
};

// Each case's lines in one interval (the first of them begins it), and the
// summary written at its end. A case that took an interval or more (a
// machine that stalled) would end its interval within it: it runs again.
TEST(PeerLinesSummary, EachKindNamesItsOwnSourcesBySharer) {
    const std::vector<SummaryCase> cases = {
        {"every kind's count names the sharers that caused it, a local account as uid N",
         spendingTheBudget() +
             std::vector<SharerLines>{
                 // A local account's first accept stands beside the
                 // budget, the rest are counted.
                 {"uid 65534", Kind::Accepted, 30, 1},
                 {"192.0.2.7", Kind::Refused, 4, 0},
                 {"uid 0", Kind::Refused, 2, 1},
                 {"192.0.2.8", Kind::Request, 3, 0},
                 {"uid 0", Kind::ClosedWaiting, 1, 1},
             },
         summaryOf({29, 5, 0, 0, 0, 0, 3},
                   "; accepted: from 1 source, most from uid 65534 (29); refused: from 2 "
                   "sources, most from 192.0.2.7 (4); request lines: from 1 source, most from "
                   "192.0.2.8 (3)")},
        {"a source is the most only when it caused more than half of its kind",
         spendingTheBudget() +
             std::vector<SharerLines>{
                 // Half each: none above.
                 {"192.0.2.1", Kind::Refused, 3, 0},
                 {"192.0.2.2", Kind::Refused, 3, 0},
                 // Three of five: the most.
                 {"192.0.2.1", Kind::ReadFailed, 3, 0},
                 {"192.0.2.2", Kind::ReadFailed, 1, 0},
                 {"192.0.2.3", Kind::ReadFailed, 1, 0},
                 // Two of six, four sources: the three greatest.
                 {"192.0.2.4", Kind::Failed, 1, 0},
                 {"192.0.2.3", Kind::Failed, 1, 0},
                 {"192.0.2.2", Kind::Failed, 2, 0},
                 {"192.0.2.1", Kind::Failed, 2, 0},
             },
         summaryOf({0, 6, 0, 0, 5, 6, 0},
                   "; refused: from 2 sources, none above 3: 192.0.2.1 (3); 192.0.2.2 (3); "
                   "failed reads: from 3 sources, most from 192.0.2.1 (3); failed answers: from "
                   "4 sources, none above 2: 192.0.2.1 (2); 192.0.2.2 (2); 192.0.2.3 (1)")},
        {"a local account's first refusal stands beside a budget others spent, once, and only "
         "when none of its refusals was written",
         std::vector<SharerLines>{
             {"uid 0", Kind::Refused, 1, 1},
             {"198.51.100.1", Kind::Accepted, 10, 10},
             {"198.51.100.2", Kind::Accepted, 10, 10},
             {"198.51.100.3", Kind::Accepted, 10, 10},
             {"198.51.100.4", Kind::Accepted, 10, 10},
             {"198.51.100.5", Kind::Accepted, 10, 9},
             // One of its refusals was written in this interval already.
             {"uid 0", Kind::Refused, 2, 0},
             {"uid 65534", Kind::Refused, 2, 1},
             {"uid 0", Kind::Accepted, 1, 1},
             // An address, its own share of lines untouched, stays under the
             // budget.
             {"203.0.113.5", Kind::Refused, 1, 0},
         },
         summaryOf({1, 4, 0, 0, 0, 0, 0},
                   "; accepted: from 1 source, most from 198.51.100.5 (1); refused: from 3 "
                   "sources, none above 2: uid 0 (2); 203.0.113.5 (1); uid 65534 (1)")},
        {"addresses stay under their own cap and under the budget",
         std::vector<SharerLines>{
             {"192.0.2.9", Kind::Request, 12, 10},
             {"198.51.100.1", Kind::Accepted, 10, 10},
             {"198.51.100.2", Kind::Accepted, 10, 10},
             {"198.51.100.3", Kind::Accepted, 10, 10},
             {"198.51.100.4", Kind::Accepted, 10, 10},
         } +
             [] {
                 std::vector<SharerLines> crowd;
                 for (int i = 1; i <= 20; ++i)
                     crowd.push_back({"203.0.113." + std::to_string(i), Kind::Accepted, 1, 0});
                 return crowd;
             }(),
         summaryOf({20, 0, 0, 0, 0, 0, 2},
                   "; accepted: from 20 sources, none above 1: 203.0.113.1 (1); 203.0.113.10 "
                   "(1); 203.0.113.11 (1); request lines: from 1 source, most from 192.0.2.9 "
                   "(2)")},
    };
    for (const SummaryCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> written;
        std::vector<std::string> summaries;
        bool inOneInterval = false;
        for (int attempt = 0; attempt < 5 && !inOneInterval; ++attempt) {
            RecordedLog log;
            websrv::PeerLines lines;
            written.clear();
            const utime end = utime_add(utime_now(), utime(kIntervalSec, 0));
            for (const SharerLines& l : c.lines) {
                int n = 0;
                for (int i = 0; i < l.n; ++i) n += lines.mayWrite(l.sharer, l.kind) ? 1 : 0;
                written.push_back(n);
            }
            inOneInterval = io::utimeBefore(utime_now(), end);
            lines.writeSummary();
            summaries = log.lines;
        }
        ASSERT_TRUE(inOneInterval) << "no attempt held its lines in one interval";
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(written[i], c.lines[i].written)
                << c.lines[i].n << " lines of " << c.lines[i].sharer << " (kind " << c.lines[i].kind
                << ")";
        EXPECT_EQ(summaries, std::vector<std::string>{c.summary});
    }
}

// The lines of the places: a close for a new client is the new client's
// line, whoever held the place (the crowd that gave way is not named for
// it), and a refusal the refused client's sharer's, an account's by its
// account whatever address it came from.
TEST_F(PlacesShares, ACloseForANewClientIsItsLineAndARefusalTheRefusedsSharers) {
    RecordedLog log;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        connect(from, kOther, 5);
    ASSERT_TRUE(places_.full());
    const utime end = utime_add(utime_now(), utime(kIntervalSec, 0));
    for (const SharerLines& l : spendingTheBudget())
        for (int i = 0; i < l.n; ++i) ASSERT_TRUE(lines_.mayWrite(l.sharer, l.kind));
    // Two addresses and root each take a place of the account's, which is
    // over its share every time.
    for (const auto& [from, owner] : std::vector<std::pair<std::string, std::optional<uid_t>>>{
             {"127.0.0.9", std::nullopt}, {"127.0.0.10", std::nullopt}, {"127.0.0.1", 0}}) {
        ASSERT_EQ(newClient(sharerOf(from, owner)), Places::Room::Made) << from;
        connect(from, owner, 0);
    }
    ASSERT_EQ(gaveWay_, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    // The account's new clients outside the places, sixteen of them held:
    // the next two are refused, as the loop refuses them.
    for (int i = 1; i <= 18; ++i) {
        const ConnectionKey k = connect("127.0.1." + std::to_string(i), kOther, 0, false);
        if (places_.roomOutside(kOtherSharer)) {
            places_.addClaimant(**k);
            continue;
        }
        EXPECT_GT(i, 16);
        places_.refusedLine(**k);
        delete *k;
        connections_.erase(k);
    }
    ASSERT_EQ(gaveWay_.size(), 3u);
    if (!io::utimeBefore(utime_now(), end))
        GTEST_SKIP() << "the machine stalled for an interval within the case";
    lines_.writeSummary();
    // root's close is its first of the kind in the interval: it stands
    // beside the budget; so does the account's first refusal.
    EXPECT_EQ(log.starting("Closed the connection from ").size(), 1u) << log.lines.back();
    EXPECT_EQ(log.starting("Cannot accept new connection from: 127.0.1.").size(), 1u);
    EXPECT_EQ(log.starting(kSummary),
              std::vector<std::string>{summaryOf(
                  {0, 1, 2, 0, 0, 0, 0},
                  "; refused: from 1 source, most from uid 65534 (1); closed waiting, for new "
                  "clients: from 2 sources, none above 1: 127.0.0.10 (1); 127.0.0.9 (1)")});
}

}  // namespace
