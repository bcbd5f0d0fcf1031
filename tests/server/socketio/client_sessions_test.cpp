// Logins, reopens and ends of client sessions against the real front end
// with the test's database of users.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/line_gate.h"
#include "server/socketio/login_backoff.h"
#include "server/socketio/sessions.h"
#include "tests/server/socketio/client_harness.h"
#include "tests/server/socketio/folded_counts.h"

namespace sockettest {
namespace {

const tql::id_t kTop{3, 10}, kSub{3, 11};
const tql::id_t kAdmin{8, 20};

// The peer of the test's clients as the failed-login lines name it: the
// loopback address and the uid that owns the clients' sockets.
std::string ourPeer() { return "127.0.0.1, uid " + std::to_string(::geteuid()); }

// The failed checks logged: a line each, or counted in a folded line.
template <typename Lines>
int checksLogged(const Lines& logs) {
    static const std::regex folded(
        "^Failed login attempts not logged one by one since the last such line: ([0-9]+), from "
        "[0-9]+ sources?, .*$");
    int n = 0;
    std::smatch m;
    for (const auto& l : logs) {
        if (l.text.find(": Wrong username/password") != std::string::npos) ++n;
        if (std::regex_match(l.text, m, folded)) n += std::stoi(m[1].str());
    }
    return n;
}

struct Sessions : ::testing::Test {
    FrontEndDaemon d;
    UserDatabase db;

    void SetUp() override {
        db.users = {{kAdmin, kTop, "Admin", "Secret", {908, 905}},
                    {{8, 21}, kSub, "Other", "pw", {908}}};
        d.select = [this](const queues::event& e,
                          queues::event_of<queues::RETURN_TQL_SELECT>& out) {
            return db.answer(e, out);
        };
        ASSERT_TRUE(d.startUp()) << d.errors();
    }

    // No line of the front end holds the text.
    bool logged(const std::string& text) const {
        for (const LogLine& l : d.logs)
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }
};

struct LoginCase {
    const char* label;
    const char* domain;
    const char* user;
    const char* password;
    // The line logged; empty: the login succeeds.
    const char* failure;
};

class Logins : public Sessions, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(Logins, SucceedOrCloseTheConnectionWithTheirLine) {
    const LoginCase& c = GetParam();
    ClientConnection client(d);
    std::unique_ptr<protocol::NewSessionResp> answer;
    protocol::NewSession login;
    login.domain = c.domain;
    login.userName = c.user;
    login.origin = "10.0.0.1";
    login.password = c.password;
    client.send(login);
    const std::string attempt = "Failed login attempt from 10.0.0.1 (peer " + ourPeer() +
                                ") to domain " + c.domain + " as " + c.user + ": ";
    if (*c.failure != '\0') {
        EXPECT_TRUE(client.closedByServer());
        EXPECT_TRUE(d.waitLog(attempt + c.failure));
    } else {
        answer = client.expect<protocol::NewSessionResp>();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->domainId, "3.10");
        EXPECT_EQ(answer->userId, "8.20");
        EXPECT_EQ(answer->rootId, "0.1");
        EXPECT_GT(answer->serverTime, 1600000000);
        EXPECT_FALSE(answer->sessionId.isZero());
        // The success names the peer and the uid that owns its socket, as a
        // failure does.
        EXPECT_TRUE(d.waitLog("Successful login from 10.0.0.1 (peer " + ourPeer() + ") to domain " +
                              c.domain + " as " + c.user));
        EXPECT_FALSE(logged(answer->sessionId.toString()));
    }
    // The digest never travels in the select nor reaches a log.
    const std::string digest = security::md5Hex(c.password);
    EXPECT_FALSE(logged(digest));
    for (const auto& s : db.logins) {
        ASSERT_EQ(s.pattern->next.size(), 1u);
        const tql::select_node_t& users = *s.pattern->next[0];
        ASSERT_EQ(users.where.size(), 1u);
        EXPECT_EQ(users.where[0].prop->name, 51u);
        EXPECT_EQ(users.where[0].rel_op, tql::REL_IEQ);
        EXPECT_EQ(users.flags, 2);
        // The digest is a secret, which the database sends only to a
        // select that names it.
        EXPECT_EQ(users.wanted_properties, std::set<uint32_t>{901});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, Logins,
    ::testing::Values(
        LoginCase{"Matching", "Top", "Admin", "Secret", ""},
        LoginCase{"NameInAnotherCase", "top", "aDMIN", "Secret", ""},
        LoginCase{"PasswordInAnotherCase", "Top", "Admin", "secret", "Wrong username/password"},
        LoginCase{"UnknownUser", "Top", "Nobody", "Secret", "Wrong username/password"},
        LoginCase{"UserOfASubDomain", "Top", "Other", "pw", "Wrong username/password"},
        LoginCase{"UnknownDomain", "Nowhere", "Admin", "Secret", "Domain does not exist"}),
    [](const auto& info) { return std::string(info.param.label); });

// An IPv4 address of this host off the loopback, or empty.
std::string hostAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// A client at another of the host's own addresses is as local as one on
// the loopback: its key is its owner and its origin, not the address, so
// guesses with one origin leave another origin's login from that address
// unslowed while the next guess still waits.
TEST_F(Sessions, ClientsAtTheHostsOwnAddressesAreKeyedByTheirOwner) {
    const std::string host = hostAddress();
    if (host.empty()) GTEST_SKIP() << "this host has no address off the loopback";
    const std::string failed = "Failed login attempt from 10.0.0.1 (peer " + host + ", uid " +
                               std::to_string(::geteuid()) +
                               ") to domain Top as Admin: Wrong username/password";
    protocol::NewSession guess;
    guess.domain = "Top";
    guess.userName = "Admin";
    guess.origin = "10.0.0.1";
    guess.password = "guess";
    for (int i = 1; i <= 3; ++i) {
        ClientConnection client(d, 515, host.c_str());
        client.send(guess);
        EXPECT_TRUE(client.closedByServer());
        ASSERT_TRUE(d.waitLog(failed, i)) << i;
    }
    ClientConnection fourth(d, 515, host.c_str());
    fourth.send(guess);
    ClientConnection user(d, 515, host.c_str());
    ASSERT_NE(user.login("Top", "Admin", "Secret", "10.0.0.2"), nullptr);
    EXPECT_EQ(d.countLog(failed), 3) << "the fourth guess was checked without its wait";
    EXPECT_TRUE(fourth.closedByServer());
    EXPECT_TRUE(d.waitLog(failed, 4));
}

// Guesses from one peer address wait longer and longer before they are
// checked (1, 2, then 4 seconds); a login from another address is checked
// at once meanwhile, and the front end serves on.
TEST_F(Sessions, WrongPasswordsFromOneAddressAreSlowedAnotherIsNot) {
    const std::string failed = "Failed login attempt from 10.0.0.1 (peer " + ourPeer() +
                               ") to domain Top as Admin: Wrong username/password";
    protocol::NewSession guess;
    guess.domain = "Top";
    guess.userName = "Admin";
    guess.origin = "10.0.0.1";
    guess.password = "guess";
    for (int i = 1; i <= 3; ++i) {
        ClientConnection client(d, 515, "127.0.0.1");
        client.send(guess);
        EXPECT_TRUE(client.closedByServer());
        ASSERT_TRUE(d.waitLog(failed, i));
    }
    ClientConnection fourth(d, 515, "127.0.0.1");
    fourth.send(guess);
    ClientConnection other(d, 515, "127.0.0.2");
    auto answer = other.login("Top", "Admin", "Secret", "10.0.0.2");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(d.countLog(failed), 3) << "the fourth guess was checked without its wait";
    EXPECT_TRUE(fourth.closedByServer());
    EXPECT_TRUE(d.waitLog(failed, 4));
}

TEST(LoginBackoff, WaitsDoubleUpToTheLongestAndAreForgotten) {
    socketio::LoginBackoff b;
    const utime t0(1700000000, 0);
    EXPECT_TRUE(utime_equal(b.admit("a", "o", t0), t0));
    int64_t at = t0.sec;
    for (int64_t wait : {1, 2, 4, 8, 16, 30, 30}) {
        b.failed("a", "o", utime(static_cast<int32_t>(at), 0));
        // Too early: it waits; the other address does not.
        const utime early(static_cast<int32_t>(at + wait - 1), 999999);
        EXPECT_EQ(b.admit("a", "o", early).sec, at + wait);
        EXPECT_TRUE(utime_equal(b.admit("b", "o", early), early));
        at += wait;
        // In time: checked, and a parallel attempt waits one wait more.
        EXPECT_EQ(b.admit("a", "o", utime(static_cast<int32_t>(at), 0)).sec, at);
        EXPECT_EQ(b.admit("a", "o", utime(static_cast<int32_t>(at), 0)).sec, at + wait);
    }
    // A success forgets the source; so do 15 minutes without a failure.
    b.succeeded("a", "o");
    EXPECT_EQ(b.admit("a", "o", utime(static_cast<int32_t>(at), 0)).sec, at);
    b.failed("c", "o", t0);
    const utime later(static_cast<int32_t>(at + 15 * 60), 0);
    EXPECT_TRUE(utime_equal(b.admit("c", "o", later), later));
    EXPECT_TRUE(utime_equal(b.admit("a", "o", later), later));
    EXPECT_EQ(b.size(), 0u);
}

// Every web user logs in through the web server's one peer address: a burst
// of guesses from one origin there slows that origin, not the others.
TEST(LoginBackoff, OneOriginsGuessesDoNotSlowAnotherThroughTheSamePeer) {
    socketio::LoginBackoff b;
    const utime t0(1700000000, 0);
    int32_t at = t0.sec;
    for (int i = 0; i < 5; ++i) {
        const utime now(at, 0);
        ASSERT_TRUE(utime_equal(b.admit("127.0.0.1", "10.0.0.9", now), now)) << i;
        b.failed("127.0.0.1", "10.0.0.9", now);
        at += static_cast<int32_t>(socketio::LoginBackoff::waitAfter(i + 1));
    }
    const utime now(at - 1, 0);
    EXPECT_TRUE(utime_equal(b.admit("127.0.0.1", "10.0.0.2", now), now));
    EXPECT_EQ(b.admit("127.0.0.1", "10.0.0.9", now).sec, at);
    // The administrator's success forgets only its own source.
    b.failed("127.0.0.1", "10.0.0.2", now);
    b.succeeded("127.0.0.1", "10.0.0.2");
    EXPECT_TRUE(utime_equal(b.admit("127.0.0.1", "10.0.0.2", now), now));
    EXPECT_EQ(b.admit("127.0.0.1", "10.0.0.9", now).sec, at);
}

// One browser address guessing at the pace its own wait allows, 30 times
// over more than ten minutes, slows no other browser address through the
// same web server: ten of them at once are all checked at once.
TEST(LoginBackoff, ThirtyGuessesOfOneBrowserAddressSlowNoOther) {
    socketio::LoginBackoff b;
    int32_t at = 1700000000;
    for (int i = 0; i < 30; ++i) {
        const utime now(at, 0);
        ASSERT_TRUE(utime_equal(b.admit("127.0.0.1", "10.0.0.9", now), now)) << i;
        b.failed("127.0.0.1", "10.0.0.9", now);
        at += static_cast<int32_t>(socketio::LoginBackoff::waitAfter(i + 1));
    }
    const utime now(at - 1, 0);
    EXPECT_EQ(b.admit("127.0.0.1", "10.0.0.9", now).sec, at);
    for (int user = 0; user < 10; ++user) {
        const std::string origin = "10.0.1." + std::to_string(user);
        ASSERT_TRUE(utime_equal(b.admit("127.0.0.1", origin, now), now)) << origin;
        b.succeeded("127.0.0.1", origin);
    }
}

// A local guesser that changes its origin text each time, from one address
// of the loopback or many, fails no faster than the loopback's ceiling; a
// peer off the loopback is not held by it, and ten users who come at once
// behind it are checked within two seconds.
TEST(LoginBackoff, ALoopbackGuesserChangingItsOriginFailsNoFasterThanTheCeiling) {
    socketio::LoginBackoff b;
    const int64_t start = int64_t{1700000000} * 1000000;
    auto at = [](int64_t us) {
        return utime(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000));
    };
    // As many attempts as it likes, each asking again when it was told:
    // over ten seconds, its failures stay within the ceiling.
    int failures = 0;
    int64_t now = start;
    std::vector<int64_t> waiting(50, start);
    for (int n = 0; now < start + 10 * 1000000; ++n) {
        auto next = std::min_element(waiting.begin(), waiting.end());
        now = *next;
        if (now >= start + 10 * 1000000) break;
        const std::string peer = "127.0." + std::to_string(n % 7) + ".1";
        const std::string origin = "forged-" + std::to_string(n);
        const utime due = b.admit(peer, origin, at(now));
        if (utime_equal(due, at(now))) {
            b.failed(peer, origin, at(now));
            ++failures;
        } else {
            *next = int64_t{due.sec} * 1000000 + due.usec;
        }
        // Off the loopback an address's first attempt is never held.
        ASSERT_TRUE(utime_equal(b.admit("192.0.2.1", origin, at(now)), at(now)));
        b.succeeded("192.0.2.1", origin);
    }
    const int64_t ceiling = socketio::LoginBackoff::kLoopbackBurst +
                            10 * socketio::LoginBackoff::kLoopbackChecksPerSecond;
    EXPECT_LE(failures, ceiling);
    EXPECT_GE(failures, ceiling - 1);

    // Ten users at once, the ceiling spent: each asks again when told, and
    // every one is checked within two seconds.
    const int64_t arrival = now;
    std::vector<int64_t> users(10, arrival);
    std::vector<bool> checked(10, false);
    for (int round = 0; round < 1000; ++round) {
        int i = -1;
        for (int u = 0; u < 10; ++u)
            if (!checked[u] && (i < 0 || users[u] < users[i])) i = u;
        if (i < 0) break;
        const std::string origin = "10.0.2." + std::to_string(i);
        const utime due = b.admit("127.0.0.1", origin, at(users[i]));
        if (utime_equal(due, at(users[i]))) {
            EXPECT_LE(users[i] - arrival, 2 * 1000000) << origin;
            b.succeeded("127.0.0.1", origin);
            checked[i] = true;
        } else {
            users[i] = int64_t{due.sec} * 1000000 + due.usec;
        }
    }
    EXPECT_EQ(std::count(checked.begin(), checked.end(), true), 10);
}

// The ceiling's line gives each place to the login that joined it first,
// whatever its origin; one origin holds at most its share of the line, and
// a place it gives back is taken again.
TEST(LoginBackoff, TheCeilingsLineServesItsLoginsInTheOrderTheyJoined) {
    socketio::LoginBackoff b;
    const std::size_t share = socketio::LoginBackoff::kWaitingPerOrigin;
    std::vector<uint64_t> one;
    for (std::size_t i = 0; i < share; ++i) {
        one.push_back(b.joinCeilingWait("127.0.0.1", "10.0.0.1"));
        ASSERT_NE(one.back(), 0u);
    }
    // Through another loopback address the origin is the same.
    EXPECT_EQ(b.joinCeilingWait("127.0.0.2", "10.0.0.1"), 0u);
    const uint64_t two = b.joinCeilingWait("127.0.0.1", "10.0.0.2");
    const uint64_t three = b.joinCeilingWait("127.0.0.3", "10.0.0.3");
    ASSERT_NE(two, 0u);
    ASSERT_NE(three, 0u);
    EXPECT_EQ(b.ceilingWaiting(), share + 2);
    // The first origin's, all come before the others, then the others.
    std::vector<uint64_t> order;
    for (int i = 0; i < 4; ++i) {
        order.push_back(b.nextWaiting());
        b.leaveCeilingWait(order.back());
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{one[0], one[1], one[2], one[3]}));
    std::vector<uint64_t> again;
    for (int i = 0; i < 4; ++i) {
        again.push_back(b.joinCeilingWait("127.0.0.1", "10.0.0.1"));
        EXPECT_NE(again.back(), 0u);
    }
    EXPECT_EQ(b.joinCeilingWait("127.0.0.1", "10.0.0.1"), 0u);
    // Those that came again wait behind the two other origins.
    EXPECT_EQ(b.nextWaiting(), one[4]);
    for (int i = 4; i < static_cast<int>(share); ++i) b.leaveCeilingWait(one[i]);
    EXPECT_EQ(b.nextWaiting(), two);
    b.leaveCeilingWait(two);
    b.leaveCeilingWait(three);
    EXPECT_EQ(b.nextWaiting(), again[0]);
    while (uint64_t t = b.nextWaiting()) b.leaveCeilingWait(t);
    EXPECT_EQ(b.ceilingWaiting(), 0u);
    EXPECT_EQ(b.nextWaiting(), 0u);
}

// Every held login, on its key's wait or in a line, counts toward one
// bound of the held and toward its origin's ten: one beyond fails. An
// owner holds at most half the share while another owner holds logins,
// and one under its half takes the latest place of an owner over its half
// when the share is full. Each owner has a ceiling and a line of its own.
TEST(LoginBackoff, HeldLoginsShareOneBoundAndEachOwnerLeavesAnotherHalf) {
    using B = socketio::LoginBackoff;
    const std::size_t share = 30;
    B b;
    uint64_t displaced = 0;
    auto hold = [&](const std::string& address, const std::string& origin, B::Owner owner,
                    bool inLine) {
        return b.hold(address, origin, owner, share, inLine, displaced);
    };
    // One origin: ten on its key's wait and in the line together.
    std::vector<uint64_t> own;
    for (int i = 0; i < 10; ++i) {
        own.push_back(hold("127.0.0.1", "10.0.0.1", 0, i % 2 == 0));
        ASSERT_NE(own.back(), 0u) << i;
    }
    EXPECT_EQ(hold("127.0.0.1", "10.0.0.1", 0, false), 0u);
    EXPECT_EQ(hold("127.0.0.1", "10.0.0.1", 0, true), 0u);
    // A remote peer (its owner not found) is keyed by its address, whatever
    // the origin.
    for (int i = 0; i < 10; ++i)
        ASSERT_NE(hold("192.0.2.1", "o" + std::to_string(i), B::kUnknownOwner, false), 0u);
    EXPECT_EQ(hold("192.0.2.1", "other", B::kUnknownOwner, false), 0u);
    EXPECT_EQ(b.held(), 20u);
    // Owner 0 alone on the loopback, beside the remote ones: it already
    // holds its half (15) once five more come.
    for (int i = 0; i < 5; ++i) ASSERT_NE(hold("127.0.0.1", "f" + std::to_string(i), 0, true), 0u);
    EXPECT_EQ(hold("127.0.0.1", "f-over-half", 0, true), 0u);
    EXPECT_EQ(b.heldOf(0), 15u);
    EXPECT_EQ(b.heldOf(B::kRemoteOwner), 10u);
    // Another owner fills the rest of the share; beyond it, its login takes
    // the latest place of the owner that holds the most (15 against its 5).
    std::vector<uint64_t> mine;
    for (int i = 0; i < 5; ++i) {
        mine.push_back(hold("127.0.0.1", "g" + std::to_string(i), 1000, true));
        ASSERT_NE(mine.back(), 0u);
    }
    EXPECT_EQ(b.held(), share);
    const uint64_t latestOfZero = mine.front() - 1;
    EXPECT_NE(hold("127.0.0.1", "g-full", 1000, true), 0u);
    EXPECT_EQ(displaced, latestOfZero);
    EXPECT_EQ(b.held(), share);
    EXPECT_EQ(b.heldOf(0), 14u);
    EXPECT_EQ(b.heldOf(1000), 6u);
    // Lines are per owner, in the order each joined.
    EXPECT_EQ(b.ceilingWaiting(0), 9u);
    EXPECT_EQ(b.ceilingWaiting(1000), 6u);
    EXPECT_EQ(b.nextWaiting(0), own[0]);
    b.leaveLine(own[0]);
    EXPECT_EQ(b.nextWaiting(0), own[2]);
    b.joinLine(own[0]);
    b.joinLine(own[1]);
    EXPECT_EQ(b.ceilingWaiting(0), 10u);
    for (uint64_t t : own) b.release(t);
    for (uint64_t t : own) b.release(t);
    EXPECT_EQ(b.held(), 20u);

    // One owner alone fills the share; another owner's first login takes
    // the place of its latest.
    B c;
    std::vector<uint64_t> flood;
    for (int i = 0; i < static_cast<int>(share); ++i) {
        flood.push_back(
            c.hold("127.0.0.1", "x" + std::to_string(i), 65534, share, true, displaced));
        ASSERT_NE(flood.back(), 0u) << i;
    }
    const uint64_t user = c.hold("127.0.0.1", "10.0.9.1", 0, share, true, displaced);
    EXPECT_NE(user, 0u);
    EXPECT_EQ(displaced, flood.back());
    EXPECT_EQ(c.held(), share);
    EXPECT_EQ(c.heldOf(65534), share - 1);
    // The flood's owner is over its half while the other holds one.
    EXPECT_EQ(c.hold("127.0.0.1", "x-more", 65534, share, true, displaced), 0u);
    EXPECT_EQ(displaced, 0u);
    EXPECT_EQ(c.nextWaiting(0), user);

    // Two flooding owners that hold half the share each leave a third
    // owner, and a fourth, places of their own: each takes the latest place
    // of the owner that holds the most, until the floods hold like shares.
    B e;
    for (const B::Owner flooder : {65534, 4242})
        for (int i = 0; i < static_cast<int>(share / 2); ++i)
            ASSERT_NE(e.hold("127.0.0.1", "z" + std::to_string(flooder) + "-" + std::to_string(i),
                             flooder, share, true, displaced),
                      0u);
    EXPECT_EQ(e.held(), share);
    EXPECT_NE(e.hold("127.0.0.1", "10.0.9.3", 0, share, true, displaced), 0u);
    EXPECT_NE(displaced, 0u);
    for (int i = 0; i < 40; ++i)
        e.hold("127.0.0.1", "w" + std::to_string(i), 4243, share, true, displaced);
    EXPECT_EQ(e.held(), share);
    EXPECT_GE(e.heldOf(4243), 8u);
    EXPECT_LE(e.heldOf(65534), e.heldOf(4243) + 1);
    EXPECT_LE(e.heldOf(4242), e.heldOf(4243) + 1);
    EXPECT_EQ(e.heldOf(0), 1u);
    EXPECT_NE(e.hold("127.0.0.1", "10.0.9.4", 7, share, true, displaced), 0u);
    EXPECT_NE(displaced, 0u);

    // A login whose owner could not be told takes no other owner's place,
    // and gives none to another.
    B f;
    for (int i = 0; i < static_cast<int>(share); ++i)
        ASSERT_NE(f.hold("127.0.0.1", "u" + std::to_string(i), 0, share, true, displaced), 0u);
    EXPECT_EQ(f.hold("127.0.0.1", "unknown", B::kUnknownOwner, share, true, displaced), 0u);
    EXPECT_EQ(displaced, 0u);
    B g;
    for (int i = 0; i < static_cast<int>(share); ++i)
        ASSERT_NE(
            g.hold("127.0.0.1", "u" + std::to_string(i), B::kUnknownOwner, share, true, displaced),
            0u);
    EXPECT_EQ(g.hold("127.0.0.1", "known", 0, share, true, displaced), 0u);
    EXPECT_EQ(displaced, 0u);

    // Each owner's ceiling is its own.
    B d;
    const utime now(1700000000, 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(utime_equal(d.admit("127.0.0.1", "y" + std::to_string(i), now, 65534), now));
    EXPECT_TRUE(d.ceilingHolds("127.0.0.1", now, 65534));
    EXPECT_FALSE(d.ceilingHolds("127.0.0.1", now, 0));
    EXPECT_FALSE(d.ceilingHolds("127.0.0.1", now));
    EXPECT_TRUE(utime_equal(d.admit("127.0.0.1", "10.0.9.2", now, 0), now));
    EXPECT_FALSE(utime_equal(d.admit("127.0.0.1", "y-more", now, 65534), now));
}

// The owner the web server carries after the browser's address is believed
// only from a peer of the server's own user, and only in its one form; the
// login's lines name the origin as sent when it is believed, or carries
// none, and say so of a claim not believed.
TEST(LoginBackoff, ACarriedOwnerIsBelievedOnlyFromTheServersUser) {
    using B = socketio::LoginBackoff;
    const B::Owner server = 999;
    const B::Owner unknown = B::kCarriedUnknownOwner;
    const struct {
        const char* label;
        B::Owner peer;
        const char* origin;
        B::Owner owner;
        const char* keyOrigin;
        // The origin as the login's lines name it; null: as sent.
        const char* named = nullptr;
    } cases[] = {
        {"the web server's program", server, "127.0.0.1 (uid 0)", 0, "127.0.0.1"},
        {"another user's", 65534, "127.0.0.1 (uid 0)", 65534, "127.0.0.1 (uid 0)",
         "127.0.0.1 (claimed uid 0, not believed)"},
        {"root's own tool", 0, "127.0.0.1 (uid 65534)", 0, "127.0.0.1 (uid 65534)",
         "127.0.0.1 (claimed uid 65534, not believed)"},
        {"an unknown owner", B::kUnknownOwner, "127.0.0.1 (uid 0)", B::kUnknownOwner,
         "127.0.0.1 (uid 0)", "127.0.0.1 (claimed uid 0, not believed)"},
        {"a remote peer", B::kRemoteOwner, "127.0.0.1 (uid 0)", B::kRemoteOwner,
         "127.0.0.1 (uid 0)", "127.0.0.1 (claimed uid 0, not believed)"},
        {"no owner carried", server, "10.0.0.1", server, "10.0.0.1"},
        {"none carried by another", 65534, "10.0.0.1", 65534, "10.0.0.1"},
        {"no address", server, " (uid 0)", server, " (uid 0)"},
        {"not a number", server, "10.0.0.1 (uid x)", server, "10.0.0.1 (uid x)"},
        {"a sign", server, "10.0.0.1 (uid -1)", server, "10.0.0.1 (uid -1)"},
        {"past 32 bits", server, "10.0.0.1 (uid 4294967296)", server, "10.0.0.1 (uid 4294967296)"},
        {"the largest", server, "10.0.0.1 (uid 4294967295)", 4294967295, "10.0.0.1"},
        {"text after it", server, "10.0.0.1 (uid 1) ", server, "10.0.0.1 (uid 1) "},
        {"the last of two", server, "a (uid 1) (uid 2)", 2, "a (uid 1)"},
        {"the last of two, by another", 65534, "a (uid 1) (uid 2)", 65534, "a (uid 1) (uid 2)",
         "a (uid 1) (claimed uid 2, not believed)"},
        // A browser of this host whose owner the web server could not tell:
        // an owner of its own, never the server's user.
        {"an owner not told", server, "127.0.0.1 (uid unknown)", unknown, "127.0.0.1"},
        {"an owner not told, by another", 65534, "127.0.0.1 (uid unknown)", 65534,
         "127.0.0.1 (uid unknown)", "127.0.0.1 (claimed uid unknown, not believed)"},
        {"not told, no address", server, " (uid unknown)", server, " (uid unknown)"},
        {"not told, other letters", server, "127.0.0.1 (uid Unknown)", server,
         "127.0.0.1 (uid Unknown)"},
        {"not told, text after it", server, "127.0.0.1 (uid unknown) ", server,
         "127.0.0.1 (uid unknown) "},
    };
    for (const auto& c : cases) {
        const B::Carried k = B::carried(c.peer, server, c.origin);
        EXPECT_EQ(k.owner, c.owner) << c.label;
        EXPECT_EQ(k.origin, c.keyOrigin) << c.label;
        EXPECT_EQ(B::originText(c.origin, k), c.named != nullptr ? c.named : c.origin) << c.label;
    }
}

// The browsers of this host whose owner the web server could not tell
// (their sockets closed right after their requests) are keyed and held to
// a ceiling of their own: their eight guesses at once from browser
// addresses of their own, which the ceiling holds, leave every real
// owner's browser at those addresses (the server's own user's too) and a
// loopback peer whose owner the kernel could not tell to be checked at
// once, whichever address of this host the web server comes from.
TEST(LoginBackoff, BrowsersWhoseOwnerWasNotToldAreKeyedApartFromEveryOwner) {
    using B = socketio::LoginBackoff;
    const B::Owner server = 0;
    for (const char* peer : {"127.0.0.1", "192.0.2.10"}) {
        SCOPED_TRACE(peer);
        B b;
        const utime now(1700000000, 0);
        int checked = 0;
        for (int i = 0; i < 8; ++i) {
            const B::Carried guesser =
                B::carried(server, server, "127.0.0." + std::to_string(i) + " (uid unknown)");
            ASSERT_TRUE(guesser.believed);
            if (!utime_equal(b.admit(peer, guesser.origin, now, guesser.owner), now)) continue;
            b.failed(peer, guesser.origin, now, guesser.owner, "admin");
            ++checked;
        }
        EXPECT_EQ(checked, B::kLoopbackBurst);
        EXPECT_TRUE(b.ceilingHolds(peer, now, B::kCarriedUnknownOwner));
        for (const char* origin :
             {"127.0.0.0 (uid 0)", "127.0.0.1 (uid 65534)", "127.0.0.2 (uid 1004)"}) {
            SCOPED_TRACE(origin);
            const B::Carried user = B::carried(server, server, origin);
            EXPECT_TRUE(utime_equal(b.keyDue(peer, user.origin, now, user.owner), now));
            EXPECT_FALSE(b.ceilingHolds(peer, now, user.owner));
        }
        EXPECT_TRUE(utime_equal(b.keyDue("127.0.0.1", "127.0.0.0", now), now));
        EXPECT_FALSE(b.ceilingHolds("127.0.0.1", now));
    }
}

// Remote peers share out the places by address, as their keys are: guessers
// at ten addresses that fill the share leave a remote user of another
// address, who has just mistyped, a place of its own; the guessers'
// addresses never take more than their like shares.
TEST(LoginBackoff, RemoteGuessersAtManyAddressesLeaveAnotherAddressAPlace) {
    using B = socketio::LoginBackoff;
    const std::size_t share = 100;
    B b;
    uint64_t displaced = 0;
    for (int a = 0; a < 10; ++a)
        for (int i = 0; i < 10; ++i)
            ASSERT_NE(b.hold("192.0.2." + std::to_string(a + 1), "g" + std::to_string(i),
                             B::kUnknownOwner, share, false, displaced),
                      0u)
                << a << " " << i;
    EXPECT_EQ(b.held(), share);
    EXPECT_EQ(b.heldOf(B::kRemoteOwner), share);
    const uint64_t user =
        b.hold("198.51.100.7", "10.1.1.1", B::kUnknownOwner, share, false, displaced);
    EXPECT_NE(user, 0u);
    EXPECT_NE(displaced, 0u);
    EXPECT_EQ(b.held(), share);
    // The host's own address is no loopback, yet a peer whose owner is
    // known there is local: it has its owner's key and ceiling.
    EXPECT_TRUE(B::isLocal("192.0.2.2", 65534));
    EXPECT_FALSE(B::isLocal("192.0.2.2", B::kUnknownOwner));
    EXPECT_TRUE(B::isLocal("127.0.0.1", B::kUnknownOwner));
    EXPECT_FALSE(B::isLocal("127.0.0.1", B::kRemoteOwner));
    B c;
    const utime now(1700000000, 0);
    for (int i = 0; i < 3; ++i) c.failed("192.0.2.2", "g" + std::to_string(i), now, 65534);
    EXPECT_TRUE(utime_equal(c.keyDue("192.0.2.2", "10.0.0.1", now, 0), now));
    EXPECT_FALSE(utime_equal(c.keyDue("192.0.2.2", "g0", now, 65534), now));
}

// Guessers on 10, 20 or 50 connections of one local process, each origin
// new, each guess joining the line again as soon as it was checked, served
// as the front end serves the line: their failures stay within the
// ceiling, none is refused, and ten users who join the line behind them are
// each checked after at most one place for each guesser before them.
TEST(LoginBackoff, UsersInTheCeilingsLineComeAfterAtMostOnePlaceForEachGuesser) {
    for (const int guessers : {10, 20, 50}) {
        SCOPED_TRACE(std::to_string(guessers) + " guessers");
        socketio::LoginBackoff b;
        const int64_t start = int64_t{1700000000} * 1000000;
        auto at = [](int64_t us) {
            return utime(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000));
        };
        struct InLine {
            std::string origin;
            bool user;
            int64_t arrival;
        };
        std::map<uint64_t, InLine> line;
        int fresh = 0, failures = 0, users = 0;
        int64_t longest = 0;
        auto join = [&](const std::string& origin, bool user, int64_t now) {
            const uint64_t t = b.joinCeilingWait("127.0.0.1", origin);
            ASSERT_NE(t, 0u) << origin;
            line[t] = {origin, user, now};
        };
        auto newGuess = [&](int64_t now) { join("forged-" + std::to_string(fresh++), false, now); };
        for (int g = 0; g < guessers; ++g) newGuess(start);
        int64_t now = start;
        const int64_t usersCome = start + 10 * 1000000;
        bool usersJoined = false;
        while (now < start + 60 * 1000000 && (users < 10 || !usersJoined)) {
            if (!usersJoined && now >= usersCome) {
                for (int u = 0; u < 10; ++u) join("10.0.7." + std::to_string(u), true, now);
                usersJoined = true;
            }
            while (b.ceilingWaiting() > 0 && !b.ceilingHolds("127.0.0.1", at(now))) {
                const uint64_t t = b.nextWaiting();
                const InLine w = line.at(t);
                line.erase(t);
                b.leaveCeilingWait(t);
                ASSERT_TRUE(utime_equal(b.admit("127.0.0.1", w.origin, at(now)), at(now)));
                if (w.user) {
                    b.succeeded("127.0.0.1", w.origin);
                    ++users;
                    longest = std::max(longest, now - w.arrival);
                } else {
                    b.failed("127.0.0.1", w.origin, at(now));
                    ++failures;
                    newGuess(now);
                }
            }
            const utime free = b.ceilingFreeAt();
            now = std::max(now + 1, int64_t{free.sec} * 1000000 + free.usec);
            if (!usersJoined) now = std::min(now, usersCome);
        }
        EXPECT_EQ(users, 10);
        EXPECT_LE(longest, int64_t{guessers} * 1000000 / 5 + 1);
        const double seconds = static_cast<double>(now - start) / 1000000;
        EXPECT_LE(failures, socketio::LoginBackoff::kLoopbackBurst + 5 * seconds + 1);
        EXPECT_GE(failures, 5 * seconds - 1);
    }
}

// Logins of one origin behind a proxy, several waiting at once, while a
// local guesser brings a new origin for each of its guesses: every one of
// them is checked, each within one turn of each login that was waiting
// before it was served.
TEST(LoginBackoff, NewOriginsStreamingInStarveNoOriginsLaterLogins) {
    for (const int guessers : {1, 10, 30}) {
        SCOPED_TRACE(std::to_string(guessers) + " guessers");
        socketio::LoginBackoff b;
        const int64_t start = int64_t{1700000000} * 1000000;
        auto at = [](int64_t us) {
            return utime(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000));
        };
        std::map<uint64_t, std::string> line;
        int fresh = 0, users = 0;
        auto join = [&](const std::string& origin) {
            const uint64_t t = b.joinCeilingWait("127.0.0.1", origin);
            ASSERT_NE(t, 0u) << origin;
            line[t] = origin;
        };
        auto newGuess = [&] { join("forged-" + std::to_string(fresh++)); };
        for (int g = 0; g < guessers; ++g) newGuess();
        const int behindProxy = static_cast<int>(socketio::LoginBackoff::kWaitingPerOrigin);
        for (int u = 0; u < behindProxy; ++u) join("10.0.8.1");
        int64_t now = start;
        // Each user is served within the turns of those waiting before it,
        // one place each; far beyond that means it was passed for ever.
        const int64_t bound =
            start + int64_t{behindProxy} * (guessers + 1) * 1000000 / 5 + 5 * 1000000;
        while (users < behindProxy && now <= bound) {
            while (b.ceilingWaiting() > 0 && !b.ceilingHolds("127.0.0.1", at(now))) {
                const uint64_t t = b.nextWaiting();
                const std::string origin = line.at(t);
                line.erase(t);
                b.leaveCeilingWait(t);
                ASSERT_TRUE(utime_equal(b.admit("127.0.0.1", origin, at(now)), at(now)));
                if (origin == "10.0.8.1") {
                    b.succeeded("127.0.0.1", origin);
                    ++users;
                } else {
                    b.failed("127.0.0.1", origin, at(now));
                    newGuess();
                }
            }
            const utime free = b.ceilingFreeAt();
            now = std::max(now + 1, int64_t{free.sec} * 1000000 + free.usec);
        }
        EXPECT_EQ(users, behindProxy);
    }
}

// Any local user may send any origin text through the loopback: one
// user's failures with an origin (a browser's address, the tools' fixed
// name) make that origin's logins of another user wait for nothing, and
// hold none of the other's places on its key. The owners that cannot be
// told share keys of their own.
struct TwoOwnersCase {
    const char* label;
    socketio::LoginBackoff::Owner guesser, user;
    const char* origin;
    // Whether the user's login is checked at once.
    bool atOnce;
};

void PrintTo(const TwoOwnersCase& c, std::ostream* os) { *os << c.label; }

class TwoOwners : public ::testing::TestWithParam<TwoOwnersCase> {};

TEST_P(TwoOwners, OneLocalUsersFailuresOfAnOriginSlowOnlyItsOwnLogins) {
    using B = socketio::LoginBackoff;
    const TwoOwnersCase& c = GetParam();
    B b;
    const utime now(1700000000, 0);
    for (int i = 0; i < 3; ++i) b.failed("127.0.0.1", c.origin, now, c.guesser, "admin");
    EXPECT_EQ(b.keyDue("127.0.0.9", c.origin, now, c.guesser).sec, now.sec + 4);
    uint64_t displaced = 0;
    for (std::size_t i = 0; i < B::kWaitingPerOrigin; ++i)
        ASSERT_NE(b.hold("127.0.0.1", c.origin, c.guesser, 100, false, displaced), 0u) << i;
    EXPECT_EQ(b.hold("127.0.0.1", c.origin, c.guesser, 100, false, displaced), 0u);
    const utime due = b.keyDue("127.0.0.1", c.origin, now, c.user);
    const uint64_t held = b.hold("127.0.0.1", c.origin, c.user, 100, false, displaced);
    if (c.atOnce) {
        EXPECT_TRUE(utime_equal(due, now));
        EXPECT_TRUE(utime_equal(b.admit("127.0.0.1", c.origin, now, c.user), now));
        EXPECT_NE(held, 0u);
        // Its success forgets nothing of the guesser's.
        b.succeeded("127.0.0.1", c.origin, c.user, "admin");
        EXPECT_EQ(b.keyDue("127.0.0.1", c.origin, now, c.guesser).sec, now.sec + 4);
    } else {
        EXPECT_EQ(due.sec, now.sec + 4);
        EXPECT_EQ(held, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    LoginBackoff, TwoOwners,
    ::testing::Values(TwoOwnersCase{"NobodysGuessesOfABrowser", 65534, 0, "127.0.0.5", true},
                      TwoOwnersCase{"NobodysGuessesOfTheTools", 65534, 0, "Kelvun Tool", true},
                      TwoOwnersCase{"RootsGuessesOfABrowser", 0, 65534, "127.0.0.5", true},
                      TwoOwnersCase{"AnUnknownOwnersGuesses", socketio::LoginBackoff::kUnknownOwner,
                                    0, "127.0.0.5", true},
                      TwoOwnersCase{"GuessesOfAnUnknownOwner", 0,
                                    socketio::LoginBackoff::kUnknownOwner, "127.0.0.5", true},
                      TwoOwnersCase{"TheSameOwnersGuesses", 65534, 65534, "127.0.0.5", false}),
    [](const auto& info) { return std::string(info.param.label); });

// A success forgets the failures of the user that succeeded on its key
// and no other's: one who alternates a guess of another's password with a
// login of their own, or of a user of the same name in another domain,
// gains nothing, from a browser's origin on the loopback or from an
// address of its own.
struct NamedLogin {
    std::string name;
    bool ok;
    std::string domain = "0.1";
};

struct NamesCase {
    const char* label;
    const char* address;
    // The logins, in their order.
    std::vector<NamedLogin> logins;
    // The wait of the next login after the last.
    int64_t wait;
    // Whether the logins are let through together, on parallel
    // connections, before any of their checks ends.
    bool together = false;
};

void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.label; }

class PerName : public ::testing::TestWithParam<NamesCase> {};

TEST_P(PerName, ASuccessForgetsOnlyTheFailuresOfItsOwnName) {
    using B = socketio::LoginBackoff;
    const NamesCase& c = GetParam();
    B b;
    const B::Owner owner = 1000;
    int64_t at = 1700000000;
    int64_t last = at;
    if (c.together) {
        const utime now(static_cast<int32_t>(at), 0);
        for (std::size_t i = 0; i < c.logins.size(); ++i)
            ASSERT_TRUE(utime_equal(b.admit(c.address, "10.0.0.9", now, owner), now)) << i;
    }
    for (const auto& [name, ok, domain] : c.logins) {
        if (!c.together) {
            const utime due =
                b.keyDue(c.address, "10.0.0.9", utime(static_cast<int32_t>(at), 0), owner);
            at = std::max<int64_t>(at, due.sec);
            const utime now(static_cast<int32_t>(at), 0);
            ASSERT_TRUE(utime_equal(b.admit(c.address, "10.0.0.9", now, owner), now)) << name;
        }
        const utime now(static_cast<int32_t>(at), 0);
        if (ok)
            b.succeeded(c.address, "10.0.0.9", owner, name, domain);
        else
            b.failed(c.address, "10.0.0.9", now, owner, name, domain);
        last = at;
    }
    const utime next = b.keyDue(c.address, "10.0.0.9", utime(static_cast<int32_t>(last), 0), owner);
    EXPECT_EQ(next.sec - last, c.wait);
}

// Ten guesses of the root domain's admin, each followed by a login of
// user (in domain).
std::vector<NamedLogin> tenPairs(const std::string& user = "bob",
                                 const std::string& domain = "0.1") {
    std::vector<NamedLogin> logins;
    for (int i = 0; i < 10; ++i) {
        logins.push_back({"admin", false});
        logins.push_back({user, true, domain});
    }
    return logins;
}

// The administrator's failures up to the count's cap and past it, then
// three of bob's, then the administrator's success.
std::vector<NamedLogin> bobPastAdminsCap() {
    std::vector<NamedLogin> logins(1005, {"admin", false});
    for (int i = 0; i < 3; ++i) logins.push_back({"bob", false});
    logins.push_back({"admin", true});
    return logins;
}

INSTANTIATE_TEST_SUITE_P(
    LoginBackoff, PerName,
    ::testing::Values(
        NamesCase{"TenGuessesBetweenAnothersLogins", "127.0.0.1", tenPairs(), 30},
        NamesCase{"TenGuessesBetweenAnothersLoginsOffTheLoopback", "192.0.2.7", tenPairs(), 30},
        NamesCase{"TenGuessesBetweenLoginsOfTheSameNameInAnotherDomain", "127.0.0.1",
                  tenPairs("admin", "0.5"), 30},
        NamesCase{"TenGuessesBetweenLoginsOfTheSameNameInAnotherDomainOffTheLoopback", "192.0.2.7",
                  tenPairs("Admin", "0.5"), 30},
        NamesCase{"ItsOwnNameInItsOwnDomain",
                  "127.0.0.1",
                  {{"admin", false, "0.5"}, {"admin", false}, {"ADMIN", true, "0.5"}},
                  1},
        NamesCase{"FourGuessesBetweenAnothersLogins",
                  "127.0.0.1",
                  {{"admin", false},
                   {"bob", true},
                   {"admin", false},
                   {"bob", true},
                   {"admin", false},
                   {"bob", true},
                   {"admin", false},
                   {"bob", true}},
                  8},
        NamesCase{"TheGuessedNamesOwnLogin",
                  "127.0.0.1",
                  {{"admin", false}, {"admin", false}, {"admin", false}, {"admin", true}},
                  0},
        NamesCase{"ItsOwnNameInAnotherCase",
                  "127.0.0.1",
                  {{"admin", false}, {"admin", false}, {"ADMIN", true}},
                  0},
        NamesCase{
            "AnothersFailuresStand",
            "127.0.0.1",
            {{"bob", false}, {"bob", false}, {"admin", false}, {"admin", false}, {"bob", true}},
            2},
        NamesCase{"NoFailureAtAll", "127.0.0.1", {{"bob", true}}, 0},
        NamesCase{"AnothersSuccessLetThroughWithTheGuessesOfAFreshKey",
                  "127.0.0.1",
                  {{"admin", false}, {"bob", false}, {"bob", true}},
                  1,
                  true},
        NamesCase{"AnothersFailuresPastTheCappedNamesCountStand", "192.0.2.7", bobPastAdminsCap(),
                  4}),
    [](const auto& info) { return std::string(info.param.label); });

// Off the loopback the origin text is the client's own claim: the peer
// address is the key, and changing the origin gains nothing.
TEST(LoginBackoff, OffTheLoopbackTheOriginTextDoesNotChangeTheKey) {
    socketio::LoginBackoff b;
    const utime now(1700000000, 0);
    b.failed("192.0.2.7", "first", now);
    EXPECT_EQ(b.admit("192.0.2.7", "second", now).sec, now.sec + 1);
    EXPECT_TRUE(utime_equal(b.admit("192.0.2.8", "first", now), now));
    // On the loopback, the same origin from another of its addresses is
    // the same key.
    b.failed("127.0.0.1", "10.0.0.5", now);
    EXPECT_EQ(b.admit("127.0.0.2", "10.0.0.5", now).sec, now.sec + 1);
    EXPECT_TRUE(socketio::LoginBackoff::onLoopback("127.255.0.1"));
    EXPECT_TRUE(socketio::LoginBackoff::onLoopback("::1"));
    EXPECT_FALSE(socketio::LoginBackoff::onLoopback("10.127.0.1"));
    EXPECT_FALSE(socketio::LoginBackoff::onLoopback("1127.0.0.1"));
}

// A hundred silent sockets from one address take every place kept for
// peers still negotiating, as they may while places are free. A client
// from another address still logs in, in the place of that address's
// oldest; once the places are all held again, a newcomer of that address
// takes the place of its own oldest, and logs in too.
TEST_F(Sessions, SilentSocketsFromOneAddressLeaveRoomForAnother) {
    ASSERT_EQ(d.config.socketio_max_connections, 300u);
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<Client>(d, "127.0.0.1"));
    ClientConnection other(d, 515, "127.0.0.2");
    ASSERT_NE(other.login("Top", "Admin", "Secret", "10.0.0.2"), nullptr);
    EXPECT_TRUE(silent[0]->waitClosed());
    EXPECT_TRUE(silent[1]->seenOpen());
    EXPECT_TRUE(silent.back()->seenOpen());
    // The place the login left is taken again.
    silent.push_back(std::make_unique<Client>(d, "127.0.0.1"));
    ClientConnection more(d, 515, "127.0.0.1");
    ASSERT_NE(more.login("Top", "Admin", "Secret", "10.0.0.3"), nullptr);
    EXPECT_TRUE(silent[1]->waitClosed());
    EXPECT_TRUE(silent[2]->seenOpen());
    EXPECT_TRUE(silent.back()->seenOpen());
}

// Three hundred logins with origins of their own through the loopback,
// each closed as soon as it is sent: those the ceiling holds go with their
// peers instead of keeping their places, and another client's login is
// checked within seconds.
TEST_F(Sessions, LoginsHeldByTheLoopbacksCeilingGoWithTheirPeers) {
    ASSERT_EQ(d.config.socketio_max_connections, 300u);
    protocol::NewSession guess;
    guess.domain = "Top";
    guess.userName = "Admin";
    guess.password = "guess";
    for (int i = 0; i < 300; ++i) {
        ClientConnection client(d, 515, "127.0.0.1");
        guess.origin = "forged-" + std::to_string(i);
        client.send(guess);
    }
    ClientConnection user(d, 515, "127.0.0.2");
    protocol::NewSession login;
    login.domain = "Top";
    login.userName = "Admin";
    login.origin = "10.0.0.9";
    login.password = "Secret";
    user.send(login);
    EXPECT_TRUE(d.runUntil([&] { return logged("Successful login from 10.0.0.9"); }, 5));
    EXPECT_NE(user.expect<protocol::NewSessionResp>(), nullptr);
}

// A login that waits for its check, whose client then ends its own way of
// the connection (it still reads), is checked and answered, then closed.
TEST_F(Sessions, AWaitingLoginWhoseClientHalfClosesIsCheckedAndAnswered) {
    const std::string failed = "Failed login attempt from 10.0.0.5 (peer " + ourPeer() +
                               ") to domain Top as Admin: Wrong username/password";
    protocol::NewSession login;
    login.domain = "Top";
    login.userName = "Admin";
    login.origin = "10.0.0.5";
    login.password = "guess";
    {
        ClientConnection guesser(d, 515, "127.0.0.1");
        guesser.send(login);
        EXPECT_TRUE(guesser.closedByServer());
        ASSERT_TRUE(d.waitLog(failed, 1));
    }
    // The next of the key waits its second: this one ends its way first.
    ClientConnection user(d, 515, "127.0.0.1");
    login.password = "Secret";
    user.send(login);
    user.endOutput();
    EXPECT_TRUE(d.runUntil([&] { return logged("Successful login from 10.0.0.5"); }, 10));
    EXPECT_NE(user.expect<protocol::NewSessionResp>(), nullptr);
    EXPECT_TRUE(user.closedByServer());
    // A wrong one so held is checked too: it counts.
    ClientConnection second(d, 515, "127.0.0.1");
    ClientConnection third(d, 515, "127.0.0.1");
    login.password = "guess";
    second.send(login);
    EXPECT_TRUE(second.closedByServer());
    ASSERT_TRUE(d.waitLog(failed, 2));
    third.send(login);
    third.endOutput();
    EXPECT_TRUE(third.closedByServer());
    EXPECT_TRUE(d.waitLog(failed, 3));
}

// One origin's logins beyond its share of the ceiling's line fail at once,
// unchecked; their lines are written a few a second, the others counted in
// one line at the end of ten seconds, and another origin still waits its
// turn and logs in.
// A guess of Top's Admin, then a right login of Sub's user of the same
// name (the domain's text in another case) from the same origin: Sub's
// success forgets none of Top's Admin's failures, so the next guess still
// waits its second.
TEST_F(Sessions, ALoginOfTheSameNameInAnotherDomainForgetsNoneOfTheGuessedUsersFailures) {
    db.users.push_back({{8, 22}, kSub, "Admin", "sub-pw", {908}});
    const std::string failed = "Failed login attempt from 10.0.0.31 (peer " + ourPeer() +
                               ") to domain Top as Admin: Wrong username/password";
    protocol::NewSession guess;
    guess.domain = "Top";
    guess.userName = "Admin";
    guess.origin = "10.0.0.31";
    guess.password = "guess";
    ClientConnection first(d, 515, "127.0.0.1");
    first.send(guess);
    EXPECT_TRUE(first.closedByServer());
    ASSERT_TRUE(d.waitLog(failed));
    ClientConnection sub(d, 515, "127.0.0.1");
    ASSERT_NE(sub.login("top.SUB", "admin", "sub-pw", "10.0.0.31"), nullptr);
    ClientConnection second(d, 515, "127.0.0.1");
    second.send(guess);
    ClientConnection other(d, 515, "127.0.0.2");
    ASSERT_NE(other.login("Top", "Admin", "Secret", "10.0.0.32"), nullptr);
    EXPECT_EQ(d.countLog(failed), 1) << "the guess after Sub's login was checked without its wait";
    EXPECT_TRUE(second.closedByServer());
    EXPECT_TRUE(d.waitLog(failed, 2));
}

TEST_F(Sessions, LoginsBeyondAnOriginsShareOfTheLineFailWithFoldedLines) {
    protocol::NewSession guess;
    guess.domain = "Top";
    guess.userName = "Admin";
    guess.password = "guess";
    std::vector<std::unique_ptr<ClientConnection>> held;
    // Five guesses spend the ceiling's burst, twenty more wait in its line
    // for four seconds.
    for (int i = 0; i < 25; ++i) {
        held.push_back(std::make_unique<ClientConnection>(d, 515, "127.0.0.1"));
        guess.origin = "forged-" + std::to_string(i);
        held.back()->send(guess);
    }
    // The five of the burst are checked and closed (their lines are
    // written a few a second).
    ASSERT_TRUE(d.runUntil(
        [&] {
            return std::count_if(held.begin(), held.end(),
                                 [](auto& h) { return !h->seenOpen(); }) >= 5;
        },
        10));
    const int share = static_cast<int>(socketio::LoginBackoff::kWaitingPerOrigin);
    const int beyond = 40;
    guess.origin = "10.0.0.77";
    for (int i = 0; i < share + beyond; ++i) {
        held.push_back(std::make_unique<ClientConnection>(d, 515, "127.0.0.1"));
        held.back()->send(guess);
    }
    const std::string refusal = "Failed login attempt from 10.0.0.77 (peer " + ourPeer() +
                                ") to domain Top as Admin: Too many logins wait for their check";
    const std::regex folded(
        "^Too many logins wait for their check: ([0-9]+) more failed in 10 "
        "seconds(, from [0-9]+ sources?, .*)?$");
    int written = 0, counted = 0;
    auto tally = [&] {
        written = 0;
        counted = 0;
        std::smatch m;
        for (const LogLine& l : d.logs) {
            if (l.text == refusal) ++written;
            if (std::regex_match(l.text, m, folded)) counted += std::stoi(m[1].str());
        }
        return written + counted == beyond;
    };
    EXPECT_TRUE(d.runUntil(tally, 30)) << written << " written, " << counted << " counted";
    EXPECT_GE(written, 1);
    EXPECT_LT(written, beyond);
    ClientConnection other(d, 515, "127.0.0.2");
    ASSERT_NE(other.login("Top", "Admin", "Secret", "10.0.0.78"), nullptr);
}

// Thirty places, of which the logins waiting in the ceiling's line hold at
// most a third: of thirteen logins of fresh origins that arrive together
// while the ceiling holds, ten wait in its line and are checked in their
// turn, and the three beyond the share fail at once, unchecked, their
// connections closed; a user then logs in. Which three is the order the
// front end reads the connections in, which the test does not fix.
struct FewPlaces : Sessions {
    void SetUp() override {
        d.config.socketio_max_connections = 30;
        Sessions::SetUp();
    }
};

TEST_F(FewPlaces, LoginsBeyondTheLinesShareOfThePlacesFailAtOnce) {
    protocol::NewSession guess;
    guess.domain = "Top";
    guess.userName = "Admin";
    guess.password = "guess";
    auto line = [](int i, const char* end) {
        return "Failed login attempt from forged-" + std::to_string(i) + " (peer " + ourPeer() +
               ") to domain Top as Admin: " + end;
    };
    // The thirteen are connected first, so that their logins leave one
    // after another with nothing between: the ceiling's line is not served
    // before the front end has read them all.
    std::vector<std::unique_ptr<ClientConnection>> later;
    for (int i = 0; i < 13; ++i)
        later.push_back(std::make_unique<ClientConnection>(d, 515, "127.0.0.1"));
    std::vector<std::unique_ptr<ClientConnection>> burst;
    // Five spend the ceiling's burst.
    for (int i = 0; i < 5; ++i) {
        burst.push_back(std::make_unique<ClientConnection>(d, 515, "127.0.0.1"));
        guess.origin = "forged-" + std::to_string(i);
        burst.back()->send(guess);
    }
    // Checked and closed, their lines written a few a second.
    for (auto& b : burst) ASSERT_TRUE(b->closedByServer());
    for (int i = 0; i < 13; ++i) {
        guess.origin = "forged-" + std::to_string(10 + i);
        later[static_cast<std::size_t>(i)]->send(guess);
    }
    // A third of the places: those beyond it fail at once, unchecked,
    // their lines written (a few at once); those checked have their lines
    // written a few a second, the others counted.
    const int share = 10;
    int refused = 0;
    auto tally = [&] {
        refused = 0;
        for (int i = 10; i < 23; ++i)
            if (logged(line(i, "Too many logins wait for their check"))) ++refused;
        return refused == 13 - share;
    };
    EXPECT_TRUE(d.runUntil(tally, 15)) << refused << " refused";
    for (int i = 10; i < 23; ++i) {
        const bool wasRefused = logged(line(i, "Too many logins wait for their check"));
        EXPECT_FALSE(wasRefused && logged(line(i, "Wrong username/password"))) << i;
        EXPECT_TRUE(later[static_cast<std::size_t>(i - 10)]->closedByServer()) << i;
    }
    // The user's success writes the count of the failures not written
    // before its own line.
    ClientConnection user(d, 515, "127.0.0.2");
    EXPECT_NE(user.login("Top", "Admin", "Secret", "10.0.0.9"), nullptr);
    EXPECT_TRUE(d.runUntil([&] { return logged("Successful login from 10.0.0.9"); }, 10));
    EXPECT_EQ(checksLogged(d.logs), 5 + share);
}

// Logins from one address for 10 s whose user names are over the bound,
// each of a length of its own, so that no two of their lines are alike:
// their lines stand one by one a few a second, the others are counted by
// peer, and the counts add up to every connection so ended.
TEST_F(Sessions, MalformedLoginsFromOneAddressAreLoggedAFewASecondAndCounted) {
    protocol::NewSession login;
    login.domain = "Top";
    login.origin = "10.0.0.5";
    login.password = "x";
    login.userName = "placeholder";
    const std::vector<uint8_t> wellFormed = encoded(login);
    const std::time_t start = std::time(nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int made = 0;
    while (std::chrono::steady_clock::now() < end) {
        ClientConnection client(d, 515, "127.0.0.3");
        client.sendBytes(withContent(wellFormed, "placeholder", std::string(129 + made, 'u')));
        ASSERT_TRUE(client.closedByServer()) << made;
        ++made;
    }
    const std::time_t stop = std::time(nullptr);
    // Named with the owner of its socket beside its address, and counted
    // by that owner.
    const std::string owner = "uid " + std::to_string(::geteuid());
    const std::regex one(R"(\[127\.0\.0\.3, )" + owner +
                         R"(\]: I/O error: .*exceeds allowed length.*)");
    const std::regex folded(
        "Connections ended by an I/O error not logged one by one since the last such line: "
        "([0-9]+), from 1 source, most from " +
        owner + R"( \([0-9]+\))");
    Tally t;
    EXPECT_TRUE(d.runUntil(
        [&] {
            t = tally(d.logs, one, folded);
            return t.all() >= made;
        },
        20))
        << t.written << " written, " << t.counted << " counted of " << made << "; "
        << (d.logs.empty() ? std::string() : d.logs.back().text);
    EXPECT_EQ(t.all(), made);
    EXPECT_LE(t.written, fewASecond(start, stop)) << "of " << made;
}

// One account logging in as fast as it can for 10 s, from a peer of its
// own, while a guesser of another peer tries a password now and then: its
// success lines, which name the peer and the uid that owns its socket, and
// the lines of the sessions its logins end stand one by one a few a second
// each, the others are counted, and the counts add up to every login and
// every session ended; a success that is counted writes no count of the
// failures before it.
TEST_F(Sessions, OneAccountsLoginsAsFastAsItCanBesideAGuesserAreLoggedAFewASecond) {
    protocol::NewSession guess;
    guess.domain = "Top";
    guess.userName = "Admin";
    guess.password = "guess";
    std::vector<std::unique_ptr<ClientConnection>> guesses;
    const std::time_t start = std::time(nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int successes = 0;
    while (std::chrono::steady_clock::now() < end) {
        ClientConnection user(d, 515, "127.0.0.4");
        ASSERT_NE(user.login("Top", "Admin", "Secret", "10.0.0.40"), nullptr) << successes;
        ++successes;
        if (successes % 50 == 1) {
            guesses.push_back(std::make_unique<ClientConnection>(d, 515, "127.0.0.5"));
            guess.origin = "10.0.1." + std::to_string(guesses.size());
            guesses.back()->send(guess);
        }
    }
    const std::time_t stop = std::time(nullptr);
    const std::regex success("Successful login from 10\\.0\\.0\\.40 \\(peer " +
                             escaped("127.0.0.4, uid " + std::to_string(::geteuid())) +
                             "\\) to domain Top as Admin");
    const std::string owner = "uid " + std::to_string(::geteuid());
    const std::regex successFolded(
        "Successful logins not logged one by one since the last such line: ([0-9]+), from 1 "
        "source, most from " +
        owner + R"( \([0-9]+\))");
    const std::regex ended(
        R"(Ending the least recently used session of user "8\.20" for a new login)");
    const std::regex endedFolded(
        "Sessions ended for new logins not logged one by one since the last such line: ([0-9]+), "
        "from 1 source, most from " +
        owner + R"( \([0-9]+\))");
    // The user's first kMaxUserSessions logins end none.
    const int64_t endsMade =
        std::max<int64_t>(0, successes - static_cast<int64_t>(socketio::kMaxUserSessions));
    Tally s, e;
    EXPECT_TRUE(d.runUntil(
        [&] {
            s = tally(d.logs, success, successFolded);
            e = tally(d.logs, ended, endedFolded);
            return s.all() >= successes && e.all() >= endsMade &&
                   checksLogged(d.logs) >= static_cast<int>(guesses.size());
        },
        25))
        << s.all() << " of " << successes << " logins, " << e.all() << " of " << endsMade
        << " ends, " << checksLogged(d.logs) << " of " << guesses.size() << " guesses";
    EXPECT_EQ(s.all(), successes);
    EXPECT_EQ(e.all(), endsMade);
    EXPECT_EQ(checksLogged(d.logs), static_cast<int>(guesses.size()));
    EXPECT_LE(s.written, fewASecond(start, stop)) << "of " << successes;
    EXPECT_LE(e.written, fewASecond(start, stop)) << "of " << endsMade;
    // A count of failures is written before a success's own line, or by
    // its timer once in ten seconds: never one for each success.
    int failureCounts = 0;
    for (const LogLine& l : d.logs)
        failureCounts += l.text.rfind("Failed login attempts not logged one by one", 0) == 0;
    EXPECT_LE(failureCounts, s.written + (stop - start) / logging::LineGate::kCountSeconds + 2);
}

TEST_F(Sessions, LoginThatTheDatabaseRefusesLogsItsTextAndCloses) {
    d.selectReply = [](const queues::event& e) -> std::unique_ptr<queues::event> {
        return std::make_unique<queues::exevent>(0, e.inresponse, "no users today");
    };
    ClientConnection client(d);
    protocol::NewSession login;
    login.domain = "Top";
    login.userName = "Admin";
    login.origin = "10.0.0.1";
    login.password = "Secret";
    client.send(login);
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(
        d.waitLog("User \"Admin\" tried to login using domain \"Top\", dbms: no users today"));
}

TEST_F(Sessions, OfOneUserAreApartAndAreReopenedAndEndedApart) {
    ClientConnection first(d), second(d);
    auto a = first.login("Top", "Admin", "Secret");
    auto b = second.login("Top", "admin", "Secret");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(a->sessionId == b->sessionId);

    // Reopened on a new connection: the record with time 0; the
    // connection then serves on.
    ClientConnection again(d);
    protocol::ReopenSession reopen;
    reopen.sessionId = a->sessionId;
    again.send(reopen);
    auto reopened = again.expect<protocol::NewSessionResp>();
    ASSERT_NE(reopened, nullptr);
    EXPECT_TRUE(reopened->sessionId == a->sessionId);
    EXPECT_EQ(reopened->serverTime, 0);
    EXPECT_EQ(reopened->domainId, "3.10");
    EXPECT_EQ(reopened->userId, "8.20");
    EXPECT_EQ(reopened->rootId, "0.1");
    again.send(reopen);
    EXPECT_NE(again.expect<protocol::NewSessionResp>(), nullptr);

    // Ended: that connection closes; ending it again closes quietly too.
    protocol::EndSession end;
    end.sessionId = a->sessionId;
    again.send(end);
    EXPECT_TRUE(again.closedByServer());
    EXPECT_TRUE(d.waitLog("Freed session id"));
    ClientConnection twice(d);
    twice.send(end);
    EXPECT_TRUE(twice.closedByServer());
    EXPECT_EQ(d.countLog("Freed session id"), 1);

    // The ended one is gone, the other still reopens.
    ClientConnection late(d);
    reopen.sessionId = a->sessionId;
    late.send(reopen);
    EXPECT_TRUE(late.closedByServer());
    EXPECT_TRUE(d.waitLog("Peer attempted to reopen invalid session"));
    ClientConnection other(d);
    reopen.sessionId = b->sessionId;
    other.send(reopen);
    EXPECT_NE(other.expect<protocol::NewSessionResp>(), nullptr);
}

// A second login on a connection ends the session it replaces at once,
// unless another connection has reopened that one.
TEST_F(Sessions, ASecondLoginEndsTheSessionItReplaces) {
    const std::string freed = "Freed session id replaced by a new login";
    ClientConnection client(d);
    auto first = client.login("Top", "Admin", "Secret");
    ASSERT_NE(first, nullptr);
    auto second = client.login("Top", "Admin", "Secret");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(d.waitLog(freed));
    protocol::ReopenSession reopen;
    reopen.sessionId = first->sessionId;
    ClientConnection late(d);
    late.send(reopen);
    EXPECT_TRUE(late.closedByServer());
    EXPECT_TRUE(d.waitLog("Peer attempted to reopen invalid session"));

    // Reopened elsewhere, the replaced session stays.
    reopen.sessionId = second->sessionId;
    ClientConnection holder(d);
    holder.send(reopen);
    ASSERT_NE(holder.expect<protocol::NewSessionResp>(), nullptr);
    ASSERT_NE(client.login("Top", "Admin", "Secret"), nullptr);
    ClientConnection again(d);
    again.send(reopen);
    EXPECT_NE(again.expect<protocol::NewSessionResp>(), nullptr);
    EXPECT_EQ(d.countLog(freed), 1);
}

// The user's 65th login ends its least recently used session: a reopen of
// that one is refused with the reason, in the NegotiateNack that an older
// client takes for a session not found, and the connection closes. Once
// its client ended it, or for an id never given, the reopen is dropped
// unanswered as before.
TEST_F(Sessions, ASessionEndedByANewerLoginIsToldSoWhenReopened) {
    security::BigNum oldest, next;
    {
        ClientConnection first(d);
        auto answer = first.login("Top", "Admin", "Secret");
        ASSERT_NE(answer, nullptr);
        oldest = answer->sessionId;
    }
    // The others stay held by their connections: the first, held by none,
    // is the one the 65th login ends, though all were used in one second.
    std::vector<std::unique_ptr<ClientConnection>> held;
    for (std::size_t i = 1; i <= socketio::kMaxUserSessions; ++i) {
        held.push_back(std::make_unique<ClientConnection>(d));
        auto answer = held.back()->login("Top", "Admin", "Secret");
        ASSERT_NE(answer, nullptr) << i;
        if (i == 1) next = answer->sessionId;
    }
    ASSERT_TRUE(
        d.waitLog(R"(Ending the least recently used session of user "8.20" for a new login)"));
    protocol::ReopenSession reopen;
    reopen.sessionId = oldest;
    for (int again = 0; again < 2; ++again) {
        ClientConnection late(d);
        late.send(reopen);
        auto refusal = late.expect<protocol::NegotiateNack>();
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->reason,
                  "This session was ended by a newer login of this user; a user holds at most 64 "
                  "sessions.");
        EXPECT_TRUE(late.closedByServer());
    }
    EXPECT_TRUE(d.waitLog("Peer attempted to reopen a session ended by a newer login of its user"));
    // The next oldest lives on.
    reopen.sessionId = next;
    ClientConnection live(d);
    live.send(reopen);
    EXPECT_NE(live.expect<protocol::NewSessionResp>(), nullptr);

    // Ended by its client, it is a session not found.
    protocol::EndSession end;
    end.sessionId = oldest;
    ClientConnection ender(d);
    ender.send(end);
    EXPECT_TRUE(ender.closedByServer());
    reopen.sessionId = oldest;
    ClientConnection gone(d);
    gone.send(reopen);
    EXPECT_TRUE(gone.closedByServer());
    EXPECT_TRUE(d.waitLog("Peer attempted to reopen invalid session"));
}

TEST_F(Sessions, OfOldClientsHaveIdsOf31Bits) {
    for (int i = 0; i < 8; ++i) {
        ClientConnection client(d, 513);
        auto answer = client.login("Top", "Admin", "Secret");
        ASSERT_NE(answer, nullptr);
        EXPECT_LE(answer->sessionId.bitLength(), 31u);
    }
    ClientConnection current(d, 514);
    auto answer = current.login("Top", "Admin", "Secret");
    ASSERT_NE(answer, nullptr);
    EXPECT_LE(answer->sessionId.bitLength(), 128u);
}

}  // namespace
}  // namespace sockettest
