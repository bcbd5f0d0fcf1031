// Logins, reopens and ends of client sessions against the real front end
// with the test's database of users.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/socketio/login_backoff.h"
#include "tests/server/socketio/client_harness.h"

namespace sockettest {
namespace {

const tql::id_t kTop{3, 10}, kSub{3, 11};
const tql::id_t kAdmin{8, 20};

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
    const std::string attempt =
        std::string("Failed login attempt from 10.0.0.1 (peer 127.0.0.1) to domain ") + c.domain +
        " as " + c.user + ": ";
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
        EXPECT_TRUE(d.waitLog(std::string("Successful login from 10.0.0.1 to domain ") + c.domain +
                              " as " + c.user));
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

// Guesses from one peer address wait longer and longer before they are
// checked (1, 2, then 4 seconds); a login from another address is checked
// at once meanwhile, and the front end serves on.
TEST_F(Sessions, WrongPasswordsFromOneAddressAreSlowedAnotherIsNot) {
    const std::string failed =
        "Failed login attempt from 10.0.0.1 (peer 127.0.0.1) to domain Top as Admin: Wrong "
        "username/password";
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
// of guesses from one origin there slows that origin, not the others; a
// burst that changes its origin text each time gains only the address's
// allowance.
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

TEST(LoginBackoff, ABurstThatChangesItsOriginIsSlowedPastTheAddressAllowance) {
    socketio::LoginBackoff b;
    const utime now(1700000000, 0);
    const int allowance = socketio::LoginBackoff::kAddressAllowance;
    for (int i = 0; i < allowance; ++i) {
        const std::string origin = "forged-" + std::to_string(i);
        ASSERT_TRUE(utime_equal(b.admit("127.0.0.1", origin, now), now)) << i;
        b.failed("127.0.0.1", origin, now);
    }
    // Past the allowance every origin of that address waits, longer with
    // each failure as one source's attempts do; another address does not.
    int32_t at = now.sec;
    for (int past = 1; past <= 6; ++past) {
        const utime t(at, 0);
        const std::string origin = "forged-more-" + std::to_string(past);
        ASSERT_TRUE(utime_equal(b.admit("127.0.0.1", origin, t), t)) << past;
        b.failed("127.0.0.1", origin, t);
        at += static_cast<int32_t>(socketio::LoginBackoff::waitAfter(past));
        EXPECT_EQ(b.admit("127.0.0.1", "fresh", t).sec, at) << past;
        EXPECT_TRUE(utime_equal(b.admit("127.0.0.2", "fresh", t), t));
    }
    // A success does not buy the address its allowance back.
    b.succeeded("127.0.0.1", "fresh");
    EXPECT_EQ(b.admit("127.0.0.1", "fresh", utime(at - 1, 0)).sec, at);
    // Quiet for 15 minutes: forgotten.
    const utime later(at + 15 * 60, 0);
    EXPECT_TRUE(utime_equal(b.admit("127.0.0.1", "fresh", later), later));
}

// Allowance-many failures from changing origins slow none of the origins
// that did not fail.
TEST(LoginBackoff, FailuresWithinTheAddressAllowanceSlowNoOtherOrigin) {
    socketio::LoginBackoff b;
    const utime now(1700000000, 0);
    for (int i = 0; i < socketio::LoginBackoff::kAddressAllowance; ++i)
        b.failed("127.0.0.1", "o" + std::to_string(i), now);
    EXPECT_TRUE(utime_equal(b.admit("127.0.0.1", "fresh", now), now));
    b.failed("127.0.0.1", "o-last", now);
    EXPECT_EQ(b.admit("127.0.0.1", "fresh", now).sec, now.sec + 1);
}

// A hundred silent sockets from one address take only that address's part
// of the places kept for peers still negotiating: past it that address's
// newcomers are closed, and a client from another address logs in.
TEST_F(Sessions, SilentSocketsFromOneAddressLeaveRoomForAnother) {
    ASSERT_EQ(d.config.socketio_max_connections, 300u);
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<Client>(d, "127.0.0.1"));
    ASSERT_TRUE(silent.back()->waitClosed());
    EXPECT_TRUE(silent.back()->received().empty());
    ClientConnection other(d, 515, "127.0.0.2");
    auto answer = other.login("Top", "Admin", "Secret", "10.0.0.2");
    ASSERT_NE(answer, nullptr);
    Client more(d, "127.0.0.1");
    EXPECT_TRUE(more.waitClosed());
    EXPECT_TRUE(more.received().empty());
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
