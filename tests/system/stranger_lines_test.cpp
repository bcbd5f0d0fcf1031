// The whole server flooded for 10 s at each port a stranger reaches, while
// played agents check in beside the flood: unregistered agents under names
// of their own (and of control bytes), grid link handshakes with gids of
// their own, calls of procedures the front end does not serve, connections
// closed at once, unreadable datagrams to the SNMP checker's socket, and a
// registered agent's results for checks the server does not know and one
// client's merges of a series; from one address and, where a source can
// rotate (TCP from loopback addresses), from rotating ones. Each kind of
// line the flood causes stands one by one at most a few a second, the count
// lines tell the rest (their counts and the lines written add up to what
// was sent, exactly) and name the sources as they were, and every check-in
// of the agents is answered and every value they were told was received is
// stored. A flood cut short by an orderly stop of the server, before its
// count lines fell due, still has them told.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/system/agent_load.h"
#include "client/device_tree.h"
#include "common/bignum.h"
#include "protocol/messages_data.h"
#include "protocol/messages_login.h"
#include "protocol/messages_query.h"
#include "protocol/string_io.h"
#include "server/socketio/admission.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/server/socketio/folded_counts.h"
#include "tests/support/admin_client.h"
#include "tests/system/created_database.h"
#include "tests/system/login_clients.h"
#include "tests/system/played_agents.h"
#include "tests/system/stranger_floods.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvund::daemontest::waitFor;
using sysload::PlayedAgent;
using systemtest::createOf;
using systemtest::kPlayedDomain;
using testclient::AdminClient;

const char* const kPassword = "stranger-admin";
constexpr int kAgents = 3;
constexpr int kChecks = 2;
constexpr int kFloodSeconds = 10;
// The one address a flood comes from; the agents and the administrator
// come from 127.0.0.1.
const char* const kStranger = "127.0.0.2";
// The addresses a flood rotates (strangers::rotatingAddress), as the log
// names them.
const char* const kRotating = R"(127\.[1-9][0-9]*\.[0-9]+\.[0-9]+)";

// What a count line must say of its sources.
struct Told {
    enum class Way {
        // Nothing: the program cannot tell them (a datagram's sender, which
        // forges its address at will, or any sender to the database).
        nothing,
        // One sender, by one of these texts: the front end names a loopback
        // peer with the owner of its socket when it can tell it, and a
        // socket closed before it asked has none.
        one,
        // Senders that each caused one line: rotating addresses.
        eachOnce,
    };
    Way way = Way::nothing;
    std::vector<std::string> texts;

    static Told nothing() { return {}; }
    static Told one(const std::vector<std::string>& texts) { return {Way::one, texts}; }
    static Told eachOnce() { return {Way::eachOnce, {}}; }
};

// One kind of line: its program's mark, a line of it written one by one,
// and the text its count lines begin with.
struct LineKind {
    std::string mark;
    std::regex one;
    std::string what;
};

// The source a loopback peer's lines are counted by: the owner of its
// socket, whatever address it comes from.
std::string ownerSource() { return "uid " + std::to_string(::geteuid()); }

// The whole server on a created database, as make run starts it, with the
// played agents registered: their nodes in a domain of their own, each with
// a group of active integer checks.
class StrangersInServer : public systemtest::PlayedAgentsInServer {
  protected:
    StrangersInServer() : PlayedAgentsInServer(kPassword) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(prepare("stranger-agents"));
        for (const std::string& s : settings) d.addSetting(s);
        ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
        AdminClient c;
        ASSERT_EQ(c.open(front.port(), "admin", kPassword), "");
        ASSERT_NO_FATAL_FAILURE(addDomain(c));
        for (int i = 0; i < kAgents; ++i)
            ASSERT_NO_FATAL_FAILURE(addAgent(c, "played-" + std::to_string(i), all));
    }

    // A node of that name with a group of kChecks active integer checks,
    // and its agent registered; into the list.
    void addAgent(AdminClient& c, const std::string& name, std::vector<PlayedAgent*>& into) {
        ASSERT_NO_FATAL_FAILURE(addNode(c, name, kChecks));
        ASSERT_NO_FATAL_FAILURE(enroll(*agents.back(), kChecks, into));
    }

    // The flood, while the agents check in every second beside it for
    // kFloodSeconds; what the flood says it sent. Its first and last second
    // bound the lines written one by one.
    int64_t besideTheAgents(const std::function<int64_t()>& flood) {
        sysload::StepMeasures load;
        std::thread checkingIn(
            [&] { load = sysload::runLoad(all, 1, kFloodSeconds, kAgents, /*everyDue=*/true); });
        firstLine = d.lines().size();
        start = std::time(nullptr);
        const int64_t sent = flood();
        stop = std::time(nullptr);
        checkingIn.join();
        checkins = load;
        return sent;
    }

    // The job (the ith message of the flood) again and again for
    // kFloodSeconds beside the agents; the times it was sent and answered
    // as the job expects. Every one must be: the first that was not is
    // told.
    int64_t flood(const std::function<bool(int64_t)>& job) {
        return besideTheAgents([&] {
            const auto end = Clock::now() + std::chrono::seconds(kFloodSeconds);
            int64_t sent = 0;
            for (int64_t i = 0; Clock::now() < end && unanswered_ < kUnansweredKept; ++i)
                sent += job(i) ? 1 : 0;
            EXPECT_EQ(unanswered_, 0) << firstUnanswered_ << "\n" << tail();
            return sent;
        });
    }

    // Whether a message of the flood was answered as expected; the first
    // that was not is kept for the failure's message.
    bool answered(bool ok, const std::string& what) {
        if (!ok && unanswered_++ == 0) firstUnanswered_ = what;
        return ok;
    }

    // Every check-in of the agents beside the flood was answered, and every
    // value they were told was received is stored.
    void expectAgentsServed() {
        EXPECT_EQ(checkins.checkins, uint64_t{kAgents} * kFloodSeconds);
        EXPECT_EQ(checkins.failed, 0u)
            << (checkins.failures.empty() ? "" : checkins.failures.front());
        const std::vector<uint64_t> got = stored(all);
        ASSERT_EQ(got.size(), all.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_GE(all[i]->acknowledgedValues, uint64_t{kChecks} * kFloodSeconds)
                << "agent " << i;
            EXPECT_GE(got[i], all[i]->acknowledgedValues) << "agent " << i;
        }
    }

    // The program's lines since the flood began.
    std::vector<std::string> floodLines(const std::string& mark) const {
        std::vector<std::string> texts = d.lines();
        texts.erase(texts.begin(),
                    texts.begin() + static_cast<std::ptrdiff_t>(std::min(firstLine, texts.size())));
        return systemtest::programLines(texts, mark);
    }

    // The lines of the kind once the count lines have told all that was
    // sent (or the deadline passed).
    strangers::Kind linesOf(const LineKind& kind, int64_t sent) {
        strangers::Kind k;
        waitFor(
            [&] {
                k = strangers::kindOf(floodLines(kind.mark), kind.one, kind.what);
                return k.all() >= sent;
            },
            40);
        return k;
    }

    // At most a few lines of the kind a second written one by one over the
    // flood's seconds, the rest counted, written and counted adding up to
    // what was sent, and the count lines naming the sources as told.
    void expectKind(const LineKind& kind, int64_t sent, const Told& told) {
        expectCounted(kind, linesOf(kind, sent), sent, told);
    }
    // The same of the lines of the kind as found.
    void expectCounted(const LineKind& kind, const strangers::Kind& k, int64_t sent,
                       const Told& told) {
        SCOPED_TRACE(kind.what);
        EXPECT_EQ(k.all(), sent) << k.written << " written, " << k.counted() << " counted\n"
                                 << tail();
        EXPECT_LE(k.written, sockettest::fewASecond(start, stop)) << "of " << sent;
        // More than a few a second were sent: some were counted.
        EXPECT_GT(sent, sockettest::fewASecond(start, stop));
        for (const strangers::CountLine& c : k.counts) expectSources(c, told);
    }

    static void expectSources(const strangers::CountLine& c, const Told& told) {
        SCOPED_TRACE(c.text);
        if (told.way == Told::Way::nothing) {
            EXPECT_EQ(c.sources, "");
            return;
        }
        const std::optional<strangers::Sources> s = strangers::parseSources(c.sources);
        ASSERT_TRUE(s.has_value());
        if (told.way == Told::Way::one) {
            // The sender's lines are all of one of its texts, or of its
            // texts (and then the most of one).
            EXPECT_GE(s->sources, 1);
            EXPECT_LE(s->sources, static_cast<int64_t>(told.texts.size()));
            EXPECT_EQ(s->others, 0);
            EXPECT_TRUE(s->most);
            if (s->sources == 1) {
                EXPECT_EQ(s->top, c.count);
            }
            ASSERT_EQ(s->named.size(), 1u);
            EXPECT_NE(std::find(told.texts.begin(), told.texts.end(), s->named.front().first),
                      told.texts.end())
                << s->named.front().first;
            return;
        }
        // Each source once: every line a source of its own, those past the
        // sources kept counted together; one is "most" only when it is the
        // only one.
        constexpr int64_t kKept = 1024;
        EXPECT_EQ(s->sources, std::min(c.count, kKept));
        EXPECT_EQ(s->others, std::max<int64_t>(0, c.count - kKept));
        EXPECT_EQ(s->most, c.count == 1);
        EXPECT_EQ(s->top, 1);
        EXPECT_EQ(s->named.size(), static_cast<std::size_t>(std::min<int64_t>(3, c.count)));
        static const std::regex rotating(R"(peer 127\.[1-9][0-9]*\.[0-9]+\.[0-9]+(, uid [0-9]+)?)");
        for (const auto& [source, n] : s->named) {
            EXPECT_TRUE(std::regex_match(source, rotating)) << source;
            EXPECT_EQ(n, 1) << source;
        }
    }

    // The first message of an agent of that name in the played domain.
    static protocol::ClientWants agentWants(const std::string& name) {
        protocol::ClientWants wants;
        wants.version = 515;
        auto* key = new protocol::ClientPrivateKey;
        key->name = name;
        key->domain = kPlayedDomain;
        wants.authentication.reset(key);
        return wants;
    }

    // The log's last lines, for a failure's message.
    std::string tail() const {
        const std::string log = d.log();
        return log.size() > 20000 ? log.substr(log.size() - 20000) : log;
    }

    // Lines of the server's settings, given before the start.
    std::vector<std::string> settings;
    // The log's first line of the flood, and its first and last second.
    std::size_t firstLine = 0;
    std::time_t start = 0, stop = 0;
    sysload::StepMeasures checkins;

  private:
    // A flood whose messages go unanswered ends after this many.
    static constexpr int kUnansweredKept = 100;
    int unanswered_ = 0;
    std::string firstUnanswered_;
};

// Unregistered agents, each checking in under a name no node has: the front
// end refuses each with a line ("not configured"), and the database takes
// the first few as candidate nodes and then finds every slot used, a line
// for each check-in beyond the slots. Both lines are counted past a few a
// second.
class StrangerAgentsInServer : public StrangersInServer {
  protected:
    static constexpr int kSlots = 3;
    StrangerAgentsInServer() {
        settings.push_back("allowed_candidate_nodes = " + std::to_string(kSlots));
    }

    // One check-in of an agent of that name from the source, which the
    // front end refuses.
    bool checkIn(const std::string& source, const std::string& name) {
        strangers::Peer peer(source, front.port());
        return answered(
            peer.write(agentWants(name)) &&
                dynamic_cast<const protocol::NegotiateNack*>(peer.next(30).get()) != nullptr,
            "no refusal of a check-in from " + source);
    }

    // The check-ins refused from the address, of the names.
    void expectRefusedAndCounted(int64_t sent, const std::string& address, const std::string& names,
                                 const Told& told) {
        expectKind(notConfigured(address, names), sent, told);
        // Which peer sent the check-in the database cannot tell.
        expectKind(noSlot(), sent - kSlots, Told::nothing());
        expectAgentsServed();
    }

    // The front end's refusals of check-ins from the address (a pattern),
    // of the names.
    static LineKind notConfigured(const std::string& address, const std::string& names) {
        return {"[skio]: ",
                std::regex("\\[" + address + "\\]: Agent " + names + " not configured in domain " +
                           kPlayedDomain),
                "Agents not configured not logged one by one since the last such line"};
    }
    // The database's check-ins that found every candidate slot used.
    static LineKind noSlot() {
        return {
            "[dbms]: ", std::regex(R"(Tried to add a candidate node, but all slots are used\. .*)"),
            "Candidate nodes not added for want of a slot not logged one by one since the last "
            "such line"};
    }
};

// A name of its own for each check-in.
std::string nameOf(int64_t n) { return "stranger-" + std::to_string(n); }

// A name of its own made of control bytes, each of which the log writes as
// a backslash and three octal digits (the bytes below 32 that have no
// letter of their own, and never a zero).
std::string controlNameOf(int64_t n) {
    static const std::string bytes = [] {
        std::string b;
        for (char c = 1; c < 32; ++c)
            if (c < 7 || c > 13) b.push_back(c);
        return b;
    }();
    std::string name;
    for (int i = 0; i < 5; ++i, n /= static_cast<int64_t>(bytes.size()))
        name.push_back(bytes[static_cast<std::size_t>(n % static_cast<int64_t>(bytes.size()))]);
    return name;
}

TEST_F(StrangerAgentsInServer, WithNamesOfTheirOwnFromOneAddressAreLoggedAFewASecondAndCounted) {
    const int64_t sent = flood([&](int64_t i) { return checkIn(kStranger, nameOf(i)); });
    expectRefusedAndCounted(sent, R"(127\.0\.0\.2)", "stranger-[0-9]+", Told::one({ownerSource()}));
}

TEST_F(StrangerAgentsInServer,
       WithNamesOfTheirOwnFromRotatingAddressesAreLoggedAFewASecondAndCounted) {
    const int64_t sent =
        flood([&](int64_t i) { return checkIn(strangers::rotatingAddress(i), nameOf(i)); });
    // One account, whatever addresses it takes.
    expectRefusedAndCounted(sent, kRotating, "stranger-[0-9]+", Told::one({ownerSource()}));
}

TEST_F(StrangerAgentsInServer, WithNamesOfControlBytesAreLoggedEscapedAFewASecondAndCounted) {
    const int64_t sent = flood([&](int64_t i) { return checkIn(kStranger, controlNameOf(i)); });
    expectRefusedAndCounted(sent, R"(127\.0\.0\.2)", R"((\\[0-3][0-7]{2}){5})",
                            Told::one({ownerSource()}));
}

// Inbound grid link handshakes, each with a gid of its own, which no link of
// the database has: the front end ends each when the database found none
// ("Stale/unknown link establishment"), and the connection is done at that
// answer ("ProtocolState ... is done"). Both lines are counted past a few a
// second, by the peer that began the handshake.
class StrangerGridInServer : public StrangersInServer {
  protected:
    // One handshake from the source, which the front end ends without an
    // answer.
    bool handshake(const std::string& source, uint32_t gid) {
        strangers::Peer peer(source, front.port());
        protocol::ClientWants wants;
        wants.version = 515;
        auto* link = new protocol::WantsLinkHandshake;
        link->gid = gid;
        link->signKeyN = key;
        link->signKeyE = security::BigNum(65537);
        link->cryptKeyN = key;
        link->cryptKeyE = security::BigNum(65537);
        wants.authentication.reset(link);
        return answered(peer.write(wants) && peer.next(30) == nullptr && peer.closed(),
                        "a handshake from " + source + " not ended");
    }

    void expectEndedAndCounted(int64_t sent, const std::string& address, const Told& told) {
        expectKind({"[skio]: ",
                    std::regex("Stale/unknown link establishment in progress - aborting|Multiple "
                               "objects returned for single link id match|Got [0-9]+ station "
                               "configuration objects - expected 1|Station [0-9a-f:.]+ ended the "
                               "connection during its link handshake - dropping link"),
                    "Grid link handshakes ended before their link was found not logged one by "
                    "one since the last such line"},
                   sent, told);
        expectKind({"[skio]: ",
                    std::regex("ProtocolState \\[" + address + "\\] is done \\([0-9]+ conn\\)"),
                    "Connections done at a sibling's answer not logged one by one since the "
                    "last such line"},
                   sent, told);
        expectAgentsServed();
    }

    // A modulus the size of a station's key; its value is never looked at,
    // as no link is found.
    security::BigNum key = [] {
        security::BigNum n;
        n.assignDecimal(systemtest::kPoolPrime);
        return n;
    }();
};

// The gids of the handshakes, each of its own.
uint32_t gidOf(int64_t n) { return 0x20000000u + static_cast<uint32_t>(n); }

TEST_F(StrangerGridInServer, HandshakesWithGidsOfTheirOwnFromOneAddressAreLoggedAFewASecond) {
    const int64_t sent = flood([&](int64_t i) { return handshake(kStranger, gidOf(i)); });
    expectEndedAndCounted(sent, R"(127\.0\.0\.2)", Told::one({ownerSource()}));
}

TEST_F(StrangerGridInServer,
       HandshakesWithGidsOfTheirOwnFromRotatingAddressesAreLoggedAFewASecond) {
    const int64_t sent =
        flood([&](int64_t i) { return handshake(strangers::rotatingAddress(i), gidOf(i)); });
    // One account, whatever addresses it takes.
    expectEndedAndCounted(sent, kRotating, Told::one({ownerSource()}));
}

// Calls of stored procedures the front end does not serve (0, and the
// numbers past 9), each answered with error 14 and a line naming the peer;
// the lines are counted past a few a second, by the peer.
class StrangerCallsInServer : public StrangersInServer {
  protected:
    // The procedure of the nth call: 0 or one past 9.
    static int32_t procedureOf(int64_t n) {
        return n % 2 == 0 ? 0 : 10 + static_cast<int32_t>(n % 100000);
    }
    static protocol::CallReq* callOf(int64_t n) {
        auto* call = new protocol::CallReq;
        call->procedure = procedureOf(n);
        return call;
    }
    // Whether the answer is the refusal of an unsupported procedure.
    bool refused(const protocol::BerValue* answer, int64_t n) {
        const auto* r = dynamic_cast<const protocol::Response*>(answer);
        const auto* e =
            r != nullptr ? dynamic_cast<const protocol::ErrorResp*>(r->resp.get()) : nullptr;
        return answered(e != nullptr && e->code == 14 && e->messages.size() == 1 &&
                            e->messages.front() == "Unsupported stored procedure",
                        "call " + std::to_string(n) + " of procedure " +
                            std::to_string(procedureOf(n)) + " not refused");
    }
    void expectAnsweredAndCounted(int64_t sent, const std::string& address, const Told& told) {
        expectKind(
            {"[skio]: ",
             std::regex("\\[" + address + "\\]: Unsupported stored procedure: (0|[1-9][0-9]+)"),
             "Calls of unsupported stored procedures not logged one by one since the last "
             "such line"},
            sent, told);
        expectAgentsServed();
    }
};

// A client that negotiated and never logged in is served with an empty
// session, and may call as fast as it likes.
TEST_F(StrangerCallsInServer, OfAClientThatNeverLoggedInAreAnsweredAndLoggedAFewASecond) {
    strangers::Peer client(kStranger, front.port());
    protocol::ClientWants wants;
    wants.version = 515;
    wants.authentication.reset(new protocol::ClientNoAuth);
    ASSERT_TRUE(client.write(wants));
    ASSERT_NE(dynamic_cast<protocol::ServerOffers*>(client.next(30).get()), nullptr);
    ASSERT_TRUE(client.write(protocol::NegotiateAck()));
    const int64_t sent = flood([&](int64_t i) {
        protocol::Request request;
        request.reqId = static_cast<int32_t>(i + 1);
        request.req.reset(callOf(i));
        return client.write(request) && refused(client.next(30).get(), i);
    });
    expectAnsweredAndCounted(sent, R"(127\.0\.0\.2)", Told::one({ownerSource()}));
}

TEST_F(StrangerCallsInServer, OfTheAdministratorAreAnsweredAndLoggedAFewASecond) {
    AdminClient admin;
    ASSERT_EQ(admin.open(front.port(), "admin", kPassword), "");
    const int64_t sent = flood([&](int64_t i) { return refused(admin.ask(callOf(i)).get(), i); });
    expectAnsweredAndCounted(sent, R"(127\.0\.0\.1)", Told::one({ownerSource()}));
}

// Connections that end at once: one closed before its first byte ends a
// stream the front end did not expect to end (a line, "End of stream"), one
// closed once its wants were offered an answer ends where an end is
// expected (no line). The flood makes them in pairs, the second answered
// before the next pair begins, so that no more than these two of its
// connections wait at the front end at once and none is refused for want of
// a place: the lines that stand and are counted are exactly the first ones
// of the pairs.
class StrangerConnectionsInServer : public StrangersInServer {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StrangersInServer::SetUp());
        // The agents' registrations end streams the front end does not
        // expect to end too, several in a second: those it counted are told
        // (within ten seconds) before the flood, so that each count line of
        // the flood is the flood's alone.
        const std::vector<std::string> lines = systemtest::programLines(d.lines(), "[skio]: ");
        if (strangers::kindOf(lines, endOfStream("127\\.0\\.0\\.1").one, endOfStream("").what)
                .written >= 3)
            waitFor(
                [&] {
                    return !strangers::kindOf(systemtest::programLines(d.lines(), "[skio]: "),
                                              endOfStream("").one, endOfStream("").what)
                                .counts.empty();
                },
                15);
    }

    static LineKind endOfStream(const std::string& address) {
        return {"[skio]: ",
                std::regex("\\[" + address +
                           "(, uid ([0-9]+|unknown))?\\]: End of stream: EOS from .*"),
                "Connections whose stream ended unexpectedly not logged one by one since the last "
                "such line"};
    }

    // One pair: a connection closed before any byte from the first source,
    // and one from the second closed once the front end answered its wants.
    bool pair(const std::string& first, const std::string& second) {
        const int fd = strangers::connectQuickly(first, front.port());
        if (!answered(fd >= 0, "no connection from " + first)) return false;
        ::close(fd);
        strangers::Peer peer(second, front.port());
        protocol::ClientWants wants;
        wants.version = 515;
        wants.authentication.reset(new protocol::ClientNoAuth);
        return answered(peer.write(wants) &&
                            dynamic_cast<protocol::ServerOffers*>(peer.next(30).get()) != nullptr,
                        "no offer to " + second);
    }
};

TEST_F(StrangerConnectionsInServer, ClosedAtOnceFromOneAddressAreLoggedAFewASecondAndCounted) {
    const int64_t sent = flood([&](int64_t) { return pair(kStranger, kStranger); });
    // The peer's socket was closed before the front end asked who owns it
    // ("uid unknown"), but for the one the front end asked for in the
    // moment of the close.
    expectKind(endOfStream(R"(127\.0\.0\.2)"), sent, Told::one({"uid unknown", ownerSource()}));
    expectAgentsServed();
}

TEST_F(StrangerConnectionsInServer,
       ClosedAtOnceFromRotatingAddressesAreLoggedAFewASecondAndCounted) {
    const int64_t sent = flood([&](int64_t i) {
        return pair(strangers::rotatingAddress(2 * i), strangers::rotatingAddress(2 * i + 1));
    });
    // By the account where its owner was found as the connection came, the
    // others as one source whose owner could not be told, never each by
    // its address: an account rotating them would be a thousand sources.
    expectKind(endOfStream(kRotating), sent, Told::one({"uid unknown", ownerSource()}));
    expectAgentsServed();
}

// Random datagrams to kelvun-snmp's socket, which takes datagrams of anyone
// on every address: a line for each it cannot read, counted past a few a
// second with no sources (a datagram's source address is the sender's to
// choose), and the count is its recv_err metric.
class StrangerDatagramsInServer : public StrangersInServer {};

// kelvun-snmp's lines of datagrams it cannot read, no sender named.
LineKind unreadableKind() {
    return {"[snmp]: ", std::regex("I/O error: .*"),
            "Datagrams that could not be read not logged one by one since the last such line"};
}

// Random datagrams from kStranger to the checker's socket at the port for
// that many seconds, in bursts its queue holds, each sent once the checker
// has read the one before, so that none is dropped for want of room: the
// datagrams sent, -1 when no socket could be bound to kStranger.
int64_t unreadableDatagrams(pid_t checker, uint16_t port, int seconds) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, kStranger, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::mt19937 random(204);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    int64_t n = 0;
    while (Clock::now() < end) {
        for (int b = 0; b < 32; ++b) {
            uint8_t datagram[64];
            const std::size_t size = 1 + random() % sizeof datagram;
            for (std::size_t i = 0; i < size; ++i) datagram[i] = static_cast<uint8_t>(random());
            // Never a sequence, which an answer begins with.
            if (datagram[0] == 0x30) datagram[0] = 0x31;
            if (::sendto(fd, datagram, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(size))
                ++n;
        }
        while (strangers::udpQueued(checker, port) > 0 && Clock::now() < end) {
        }
    }
    ::close(fd);
    return n;
}

TEST_F(StrangerDatagramsInServer, ThatCannotBeReadAreLoggedAFewASecondAndCountedAsReceived) {
    const pid_t checker = d.spawnedPid("kelvun-snmp");
    ASSERT_GT(checker, 0);
    const uint16_t port = strangers::udpPortOf(checker);
    ASSERT_NE(port, 0) << "no socket of kelvun-snmp on every address";
    const int64_t sent =
        besideTheAgents([&] { return unreadableDatagrams(checker, port, kFloodSeconds); });
    ASSERT_GE(sent, 0) << "no socket bound to " << kStranger;
    ASSERT_TRUE(waitFor([&] { return strangers::udpQueued(checker, port) == 0; }, 30));
    const int64_t received = metric({"snmp", "udp", "recv_err"});
    EXPECT_EQ(received, sent);
    expectKind(unreadableKind(), received, Told::nothing());
    expectAgentsServed();
}

// A flood of unregistered agents under names of their own from one address
// and of unreadable datagrams to kelvun-snmp, both at once for a few
// seconds, and the server stopped in order at once, well before the count
// lines of the flood fall due (ten seconds after the first line counted):
// each program tells the counts still untold as the daemon tells it to
// stop, while its lines still reach the log, so that the log still tells
// all that the flood caused, and the stop is as orderly as any.
class StrangerFloodsStoppedInServer : public StrangerAgentsInServer {
  protected:
    static constexpr int kStopFloodSeconds = 3;

    // The indexes among the log's lines of the kind's count lines.
    std::vector<std::ptrdiff_t> countLinesOf(const LineKind& kind) const {
        const std::vector<std::string> texts = d.lines();
        const std::string head = kind.mark + kind.what + ": ";
        std::vector<std::ptrdiff_t> at;
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i].rfind(head, 0) == 0) at.push_back(static_cast<std::ptrdiff_t>(i));
        return at;
    }
};

TEST_F(StrangerFloodsStoppedInServer, TellTheCountsStillUntoldAtAnOrderlyStop) {
    const pid_t checker = d.spawnedPid("kelvun-snmp");
    ASSERT_GT(checker, 0);
    const uint16_t port = strangers::udpPortOf(checker);
    ASSERT_NE(port, 0) << "no socket of kelvun-snmp on every address";
    firstLine = d.lines().size();
    start = std::time(nullptr);
    int64_t datagrams = -1;
    std::thread unreadable(
        [&] { datagrams = unreadableDatagrams(checker, port, kStopFloodSeconds); });
    int64_t checkIns = 0, unrefused = 0;
    const auto end = Clock::now() + std::chrono::seconds(kStopFloodSeconds);
    for (int64_t i = 0; Clock::now() < end && unrefused < 100; ++i)
        ++(checkIn(kStranger, nameOf(i)) ? checkIns : unrefused);
    unreadable.join();
    stop = std::time(nullptr);
    EXPECT_EQ(unrefused, 0) << tail();
    ASSERT_GE(datagrams, 0) << "no socket bound to " << kStranger;
    ASSERT_TRUE(waitFor([&] { return strangers::udpQueued(checker, port) == 0; }, 30));
    // Read through the front end, whose login of the reader asks the
    // database, on the way the flood's candidate nodes went before it: the
    // database has taken them all by then.
    const int64_t received = metric({"snmp", "udp", "recv_err"});
    ASSERT_GT(received, 0);
    EXPECT_LE(received, datagrams);

    d.signal(SIGINT);
    ASSERT_EQ(d.waitExit(), 0) << tail() << d.errors();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << tail();
    const int stopped = d.lineOf("Server shut down by administrator");
    ASSERT_GE(stopped, 0) << tail();

    const struct {
        LineKind kind;
        int64_t sent;
        Told told;
    } kinds[] = {
        {notConfigured(R"(127\.0\.0\.2)", "stranger-[0-9]+"), checkIns, Told::one({ownerSource()})},
        {noSlot(), checkIns - kSlots, Told::nothing()},
        {unreadableKind(), received, Told::nothing()},
    };
    for (const auto& [kind, sent, told] : kinds) {
        SCOPED_TRACE(kind.what);
        const strangers::Kind k = strangers::kindOf(floodLines(kind.mark), kind.one, kind.what);
        EXPECT_FALSE(k.counts.empty()) << "no count line\n" << tail();
        expectCounted(kind, k, sent, told);
        // Told at the stop, not before it: the counts were still untold
        // when the daemon began to stop.
        for (const std::ptrdiff_t at : countLinesOf(kind)) {
            EXPECT_GT(at, stopped) << "a count line fell due before the stop\n" << tail();
        }
    }
}

// A registered agent whose check-ins carry, beside its real results, results
// for checks the server does not know (ids of its own making): a line for
// each such result, counted past a few a second by the agent's node; its
// real results are stored.
class UnknownChecksInServer : public StrangersInServer {
  protected:
    static constexpr int kMadeUp = 50;
};

TEST_F(UnknownChecksInServer, ResultsOfARegisteredAgentAreLoggedAFewASecondAndCountedByItsNode) {
    std::vector<PlayedAgent*> stranger;
    {
        AdminClient c;
        ASSERT_EQ(c.open(front.port(), "admin", kPassword), "");
        ASSERT_NO_FATAL_FAILURE(addAgent(c, "made-up-results", stranger));
    }
    const std::string node = nodes.back();
    PlayedAgent& a = *stranger.front();
    // Checks of its own beside the configured ones, in the same group, each
    // with an id no object has.
    agent::devtree* group = nullptr;
    std::function<void(agent::devtree_list&)> find = [&](agent::devtree_list& tree) {
        for (auto& g : tree) {
            for (auto& n : g->devnodes)
                if (n->server_id && group == nullptr) group = g.get();
            find(g->children);
        }
    };
    find(a.session.device_tree);
    ASSERT_NE(group, nullptr);
    for (int i = 0; i < kMadeUp; ++i) {
        auto check = agent::alloc_devnode();
        check->id = "made-up-" + std::to_string(i);
        check->server_id = "999999." + std::to_string(i + 1);
        check->type = agent::kIntegerContinuous;
        check->group = group;
        group->devnodes.push_back(std::move(check));
    }
    a.session.budget = (kChecks + kMadeUp) * sysload::kMaxValuesPerCheck;
    sysload::StepMeasures made;
    besideTheAgents([&] {
        made = sysload::runLoad(stranger, 1, kFloodSeconds, 1, /*everyDue=*/true);
        return int64_t{0};
    });
    EXPECT_EQ(made.checkins, uint64_t{kFloodSeconds});
    EXPECT_EQ(made.failed, 0u) << (made.failures.empty() ? "" : made.failures.front());
    const int64_t sent = static_cast<int64_t>(made.checkins) * kMadeUp;
    expectKind(
        {"[skio]: ", std::regex(R"(No check found with id 999999\.[0-9]+; .*made-up-[0-9]+.*)"),
         "Results for checks not found not logged one by one since the last such line"},
        sent, Told::one({"node " + node}));
    // Its real results are stored beside the agents'.
    const std::vector<uint64_t> got = stored(stranger);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(a.acknowledgedValues, uint64_t{kChecks + kMadeUp} * made.checkins);
    EXPECT_EQ(got.front(), uint64_t{kChecks} * made.checkins);
    expectAgentsServed();
}

// A registered agent that checks in back to back (a loop of its own, or a
// copy of its key): its line stands once a second, and its other check-ins
// are told by count lines of its node; every check-in is answered.
class LoopingAgentInServer : public StrangersInServer {};

TEST_F(LoopingAgentInServer, IsLoggedOnceASecondAndItsOtherCheckInsCountedByItsNode) {
    std::vector<PlayedAgent*> looping;
    {
        AdminClient c;
        ASSERT_EQ(c.open(front.port(), "admin", kPassword), "");
        ASSERT_NO_FATAL_FAILURE(addAgent(c, "looping", looping));
    }
    PlayedAgent& a = *looping.front();
    const std::string node = std::string(kPlayedDomain) + ": looping";
    // Its first check-in, made as it registered, is in the log before the
    // loop's lines are looked for.
    ASSERT_TRUE(waitFor([&] { return d.logHas("[skio]: " + node + " checked in from "); }, 30));
    const int64_t sent = flood([&](int64_t) {
        bool acknowledged = false;
        const agent::error_text e = agent::check_in(a.session, acknowledged);
        return answered(!e && acknowledged, e ? *e : "a check-in not acknowledged");
    });
    const std::regex one(node + " checked in from \\[127\\.0\\.0\\.1\\], .*");
    const std::regex counted("([0-9]+) check-ins of node " + node + " not logged one by one");
    int64_t written = 0, told = 0;
    waitFor(
        [&] {
            written = 0;
            told = 0;
            std::vector<std::string> texts = d.lines();
            texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(firstLine, texts.size())));
            for (const std::string& line : systemtest::programLines(texts, "[skio]: ")) {
                std::smatch m;
                if (std::regex_match(line, one))
                    ++written;
                else if (std::regex_match(line, m, counted))
                    told += std::stoll(m[1].str());
            }
            return written + told >= sent;
        },
        40);
    EXPECT_EQ(written + told, sent) << tail();
    EXPECT_LE(written, stop - start + 2) << "of " << sent;
    // More than one a second were sent: some were counted.
    EXPECT_GT(sent, stop - start + 2);
    expectAgentsServed();
}

// Merge requests of a series, one after another: the database's three
// lines of a merge ("size of merging is", "type of merging is", "tsdb index
// is") stand together for one merge a second, the other merges counted,
// with no sources (the database cannot tell who sent them).
class MergeRequestsInServer : public StrangersInServer {};

TEST_F(MergeRequestsInServer, AreLoggedOneMergeASecondAndCounted) {
    AdminClient admin;
    ASSERT_EQ(admin.open(front.port(), "admin", kPassword), "");
    // A check of a node no agent checks in for.
    auto* node = createOf(domainId, "Node");
    node->properties.emplace_back(testclient::textProperty("name", "merged"));
    const std::string nodeId = create(admin, node);
    ASSERT_FALSE(nodeId.empty());
    auto* group = createOf(nodeId + ".1", "CheckGroup");
    group->properties.emplace_back(testclient::textProperty("agentId", "merged"));
    group->properties.emplace_back(testclient::textProperty("name", "merged"));
    const std::string groupOfCheck = create(admin, group);
    ASSERT_FALSE(groupOfCheck.empty());
    const std::string check = createCheck(admin, groupOfCheck, "merged");
    ASSERT_FALSE(check.empty());
    // Minutes a month ago, one after another.
    const int32_t first = static_cast<int32_t>(std::time(nullptr) / 60 * 60 - 30 * 86400);
    const int64_t sent = flood([&](int64_t i) {
        auto* put = new protocol::PutDataReq;
        put->object = check;
        put->property = "tsdbIndex";
        put->dataType = 5;
        auto interval = std::make_unique<protocol::DataInterval>();
        auto* minute = new protocol::DataIntervalContinuous;
        const int32_t begins = first + static_cast<int32_t>(i) * 60;
        minute->start = begins;
        minute->end = begins + 60;
        minute->max = minute->avg = minute->min = static_cast<double>(i % 100);
        minute->ngood = 1;
        interval->data.reset(minute);
        put->intervals.emplace_back(std::move(interval));
        const auto merged = admin.ask(put);
        if (!answered(merged != nullptr &&
                          dynamic_cast<const protocol::PutDataResp*>(merged->resp.get()) != nullptr,
                      "merge " + std::to_string(i) + " refused"))
            return false;
        // A merge is answered before the time-series server takes it; the
        // minute read behind it shows that it was taken, so that each merge
        // counted is one the series holds, and the flood's merges do not
        // queue up ahead of the agents' check-ins.
        auto* get = sysload::storedValuesRequest(check);
        get->start = begins;
        get->end = begins + 60;
        const auto read = admin.ask(get);
        const auto* minutes =
            read ? dynamic_cast<const protocol::GetDataResp*>(read->resp.get()) : nullptr;
        bool taken = false;
        if (minutes != nullptr)
            for (const auto& stored : minutes->intervals)
                if (const auto* v =
                        dynamic_cast<const protocol::DataIntervalContinuous*>(stored->data.get()))
                    taken = taken || (v->start == begins && v->ngood == 1);
        return answered(taken, "merge " + std::to_string(i) + " not in the series");
    });
    const LineKind merges{"[dbms]: ", std::regex("size of merging is 1"),
                          "Time-series merges not logged one by one since the last such line"};
    const strangers::Kind k = linesOf(merges, sent);
    EXPECT_EQ(k.all(), sent) << k.written << " written, " << k.counted() << " counted\n" << tail();
    // One merge a second, over the flood's seconds and one either side.
    EXPECT_LE(k.written, stop - start + 2) << "of " << sent;
    EXPECT_GT(sent, stop - start + 2);
    for (const strangers::CountLine& c : k.counts) expectSources(c, Told::nothing());
    // Each merge written stands with its other two lines, and no other
    // such line stands alone.
    const std::vector<std::string> lines = floodLines("[dbms]: ");
    static const std::regex any("(size|type) of merging is .*|tsdb index is .*");
    static const std::regex index("tsdb index is [0-9]+");
    int64_t together = 0, alone = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_match(lines[i], merges.one) && i + 2 < lines.size() &&
            lines[i + 1] == "type of merging is 5" && std::regex_match(lines[i + 2], index)) {
            ++together;
            i += 2;
        } else if (std::regex_match(lines[i], any)) {
            ++alone;
        }
    }
    EXPECT_EQ(together, k.written);
    EXPECT_EQ(alone, 0);
    expectAgentsServed();
}

// Strangers that name a node whose agent has no key yet (node names are
// not secret): each such connection begins a key agreement, which costs
// kelvun-keynegot a key computation and a line of each of its kinds. A
// stranger of another account agrees back to back for the flood's seconds
// while an agent of the test's own enrols: the agreements the stranger
// begins are held to a few a second and the rest told to wait,
// kelvun-keynegot's lines stand a few a second with the rest counted, and
// the agent's own agreement is made.
class StrangerKeyAgreementsInServer : public StrangersInServer {
  protected:
    static constexpr const char* kKeyless = "keyless";
    static constexpr const char* kWait = "Key negotiation delayed - server too busy. Please wait.";

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another account needs root";
        ASSERT_NO_FATAL_FAILURE(StrangersInServer::SetUp());
        AdminClient c;
        ASSERT_EQ(c.open(front.port(), "admin", kPassword), "");
        ASSERT_NO_FATAL_FAILURE(addNode(c, kKeyless, 0));
        ASSERT_NO_FATAL_FAILURE(addNode(c, "newcomer", kChecks));
    }

    // What one agreement the stranger begins for the node ends in.
    enum class Begun { made, toldToWait, otherwise };
    static Begun beginAgreement(uint16_t port) {
        strangers::Peer peer(kStranger, port);
        if (!peer.write(agentWants(kKeyless)) ||
            dynamic_cast<const protocol::ServerOffers*>(peer.next(30).get()) == nullptr ||
            !peer.write(protocol::NegotiateAck()))
            return Begun::otherwise;
        const std::unique_ptr<protocol::BerValue> m = peer.next(30);
        if (const auto* nack = dynamic_cast<const protocol::NegotiateNack*>(m.get()))
            return nack->reason == kWait ? Begun::toldToWait : Begun::otherwise;
        if (dynamic_cast<const protocol::DiffieHellmannParameters*>(m.get()) == nullptr)
            return Begun::otherwise;
        // The server's half comes once kelvun-keynegot has computed it.
        return dynamic_cast<const protocol::SporadicBignum*>(peer.next(30).get()) != nullptr
                   ? Begun::made
                   : Begun::otherwise;
    }

    // The counts of a child of another account that begins agreements back
    // to back for kFloodSeconds once told to go.
    struct Counts {
        int64_t made = 0, toldToWait = 0, otherwise = 0;
    };
    class Stranger {
      public:
        explicit Stranger(uint16_t port) {
            int go[2], back[2];
            if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(back, O_CLOEXEC) != 0) return;
            pid_ = ::fork();
            if (pid_ == 0) {
                ::close(go[1]);
                ::close(back[0]);
                constexpr uid_t kNobody = 65534;
                char c;
                if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                    ::setresuid(kNobody, kNobody, kNobody) != 0 || ::read(go[0], &c, 1) != 1)
                    ::_exit(2);
                Counts n;
                const auto end = Clock::now() + std::chrono::seconds(kFloodSeconds);
                while (Clock::now() < end && n.otherwise < 100) switch (beginAgreement(port)) {
                        case Begun::made:
                            ++n.made;
                            break;
                        case Begun::toldToWait:
                            ++n.toldToWait;
                            break;
                        case Begun::otherwise:
                            ++n.otherwise;
                            break;
                    }
                ::_exit(::write(back[1], &n, sizeof n) == sizeof n ? 0 : 3);
            }
            ::close(go[0]);
            ::close(back[1]);
            go_ = go[1];
            back_ = back[0];
        }
        ~Stranger() {
            if (go_ >= 0) ::close(go_);
            if (back_ >= 0) ::close(back_);
            if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        }
        bool started() const { return pid_ > 0 && go_ >= 0; }
        // Tells it to go and waits for its counts; none when it failed.
        std::optional<Counts> run() {
            if (::write(go_, "g", 1) != 1) return std::nullopt;
            Counts n;
            const bool read = ::read(back_, &n, sizeof n) == sizeof n;
            int status = -1;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            if (!read || status != 0) return std::nullopt;
            return n;
        }

      private:
        pid_t pid_ = -1;
        int go_ = -1, back_ = -1;
    };

    // kelvun-keynegot's line, one by one and counted.
    static LineKind keynegotLine(const std::string& line, const std::string& what) {
        return {"[kngt]: ", std::regex(line),
                what + " not logged one by one since the last such line"};
    }
};

TEST_F(StrangerKeyAgreementsInServer, OfAnotherAccountAreHeldToAFewASecondBesideAnAgentsOwn) {
    Stranger stranger(front.port());
    ASSERT_TRUE(stranger.started());
    sysload::PlayedAgent& newcomer = *agents.back();
    std::optional<Counts> n;
    std::string enrolled = "not tried";
    besideTheAgents([&] {
        std::thread flood([&] { n = stranger.run(); });
        enrolled = sysload::registerAgent(newcomer);
        flood.join();
        return int64_t{0};
    });
    ASSERT_TRUE(n.has_value()) << "the stranger failed";
    EXPECT_EQ(n->otherwise, 0) << tail();
    // The agent's own agreement was made, and it checks in.
    EXPECT_EQ(enrolled, "") << tail();
    EXPECT_EQ(newcomer.checks.size(), size_t(kChecks));
    // At most a few agreements a second of the stranger's were begun; the
    // rest were told to wait.
    const int64_t seconds = stop - start + 1;
    EXPECT_GE(n->made, 1);
    EXPECT_LE(n->made, socketio::KEY_NEGOTIATIONS_A_SECOND * (seconds + 1)) << tail();
    EXPECT_GT(n->toldToWait, n->made);
    // Each agreement begun asked kelvun-keynegot for one key set: the
    // stranger's and the agent's, whose own agreement also asked for the
    // final key.
    const int64_t keySets = n->made + 1;
    expectCounted(
        keynegotLine("Got request for key set", "Requests for key sets"),
        linesOf(keynegotLine("Got request for key set", "Requests for key sets"), keySets), keySets,
        Told::nothing());
    expectCounted(keynegotLine("Computed and sent key set", "Key sets sent"),
                  linesOf(keynegotLine("Computed and sent key set", "Key sets sent"), keySets),
                  keySets, Told::nothing());
    EXPECT_EQ(linesOf(keynegotLine("Computed and sent final key", "Final keys sent"), 1).all(), 1);
    expectAgentsServed();
}

}  // namespace
