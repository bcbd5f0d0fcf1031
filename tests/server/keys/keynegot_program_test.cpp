// kelvun-keynegot under the test's daemon, asked by the stand-in front end
// as the real one asks: started on demand, key sets and final keys, the
// refused numbers, unknown messages and the end after an idle period.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "common/bignum.h"
#include "common/key_generation.h"
#include "common/random_source.h"
#include "platform/random.h"
#include "tests/server/keys/keys_harness.h"

namespace keys::test {
namespace {

using security::BigNum;

security::FillSource kernelRandom(+[](uint8_t* d, std::size_t n) { platform::randomBytes(d, n); });

BigNum powerOfTwo(unsigned bits) { return BigNum(1) << bits; }

// A 1024-bit group as the key pool holds them.
struct Group {
    BigNum p, g;
};
Group poolGroup() {
    Group group;
    security::generateGroupParameters(1024, group.p, group.g, kernelRandom);
    return group;
}

// A daemon with the stand-in front end; keynegot starts when the first
// request reaches its queue.
struct NegotiationRun {
    KeysDaemon d;
    int32_t serial = 100;

    explicit NegotiationRun(const char* idleMs = "600000") {
        d.environment["KELVUN_KEYNEGOT_IDLE_MS"] = idleMs;
        d.start(kFrontEnd);
    }

    // Sends the event through the front end under a new serial; the serial.
    int32_t post(queues::event& request) {
        request.dest = kFrontEnd;
        request.inresponse = ++serial;
        d.send(request);
        return serial;
    }
    // The answer to the serial that came back through the front end; null
    // when none comes in time.
    const queues::event* answer(int32_t s, int seconds = 60) {
        const queues::event* found = nullptr;
        d.runUntil(
            [&] {
                for (const auto& e : d.events)
                    if (e->dest == kFrontEnd && e->inresponse == s) found = e.get();
                return found != nullptr;
            },
            seconds);
        return found;
    }
    const queues::event* ask(queues::event& request) { return answer(post(request)); }

    // A key set for the group, checked to be an answer of the right type.
    socketio::SharedKeyReply_Data keySet(const BigNum& p, const BigNum& g) {
        auto request = keySetRequest(p, g);
        const queues::event* reply = ask(request);
        EXPECT_NE(reply, nullptr);
        if (reply == nullptr || reply->type != queues::SHAREDKEYREPLY) {
            ADD_FAILURE() << "not a key set: " << (reply ? reply->type : 0);
            return {};
        }
        return static_cast<const queues::event_of<queues::SHAREDKEYREPLY>&>(*reply).payload;
    }

    static queues::event_of<queues::REQSHAREDKEYGEN> keySetRequest(const BigNum& p,
                                                                   const BigNum& g) {
        queues::event_of<queues::REQSHAREDKEYGEN> e(kFrontEnd, 0);
        e.payload.modulus = p;
        e.payload.generator = g;
        return e;
    }
    static queues::event_of<queues::REQFINALKEYGEN> finalKeyRequest(const BigNum& p,
                                                                    const BigNum& y,
                                                                    const BigNum& X) {
        queues::event_of<queues::REQFINALKEYGEN> e(kFrontEnd, 0);
        e.payload.modulus = p;
        e.payload.y = y;
        e.payload.X = X;
        return e;
    }

    // Waits for a line of keynegot's (the answer may come before the line
    // logged after it).
    bool waitLog(const std::string& text) {
        return d.runUntil([&] { return d.hasLog(kKeynegot, text); }, 60);
    }
    std::vector<std::string> lines() const { return d.texts(kKeynegot); }
};

TEST(KeynegotProgram, StartsOnDemandAndAnswersAKeySet) {
    NegotiationRun r;
    const Group group = poolGroup();
    const socketio::SharedKeyReply_Data set = r.keySet(group.p, group.g);
    EXPECT_EQ(set.Y, security::base_power_modulo(group.g, set.y, group.p));
    EXPECT_LE(set.y.bitLength(), 32 * group.p.size());
    EXPECT_NE(set.Y, BigNum(1));
    EXPECT_NE(set.Y, group.p - BigNum(1));

    EXPECT_EQ(std::count(r.d.started.begin(), r.d.started.end(), kKeynegot), 1);
    ASSERT_TRUE(r.waitLog("Computed and sent key set"));
    const std::vector<std::string> expected = {
        "keynegot process is alive", "Got key generation request", "Got request for key set",
        "Computed and sent key set"};
    EXPECT_EQ(r.lines(), expected);
    EXPECT_EQ(r.d.dependencies(kKeynegot), (std::set<queues::queue_t>{kFrontEnd}));
    // The secret exponent comes from the daemon, asked to prefer its
    // stored entropy, and is in no log line.
    ASSERT_FALSE(r.d.randomRequests.empty());
    for (const auto& request : r.d.randomRequests) EXPECT_TRUE(request.prefer_pure_entropy);
    for (const LogLine& l : r.d.logs) EXPECT_EQ(l.text.find(set.y.toString()), std::string::npos);
}

TEST(KeynegotProgram, TheFinalKeyIsTheSharedSecret) {
    NegotiationRun r;
    const Group group = poolGroup();
    const socketio::SharedKeyReply_Data set = r.keySet(group.p, group.g);
    // The agent's side.
    BigNum x;
    x.randomize(1024, kernelRandom);
    const BigNum X = security::base_power_modulo(group.g, x, group.p);

    auto request = NegotiationRun::finalKeyRequest(group.p, set.y, X);
    const queues::event* reply = r.ask(request);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->type, queues::FINALKEYREPLY);
    const BigNum& k = static_cast<const queues::event_of<queues::FINALKEYREPLY>&>(*reply).payload.k;
    EXPECT_EQ(k, security::base_power_modulo(set.Y, x, group.p));
    EXPECT_EQ(k, security::base_power_modulo(X, set.y, group.p));

    ASSERT_TRUE(r.waitLog("Computed and sent final key"));
    const std::vector<std::string> lines = r.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - 3, lines.end()),
        (std::vector<std::string>{"Got final key generation request", "Got request for final key",
                                  "Computed and sent final key"}));
    for (const LogLine& l : r.d.logs) EXPECT_EQ(l.text.find(k.toString()), std::string::npos);
}

TEST(KeynegotProgram, AOneWordGeneratorGetsASecretAsLongAsTheModulus) {
    NegotiationRun r;
    const Group group = poolGroup();
    const socketio::SharedKeyReply_Data set = r.keySet(group.p, BigNum(2));
    // 32 bits would be recovered in about 2^16 steps; a random y of 1024
    // bits has fewer than 900 once in 2^124 draws.
    EXPECT_GT(set.y.bitLength(), 900u);
    EXPECT_EQ(set.Y, security::base_power_modulo(BigNum(2), set.y, group.p));
}

TEST(KeynegotProgram, NoAnswerCarriesAYWhoseSquareIsOne) {
    // For a prime p = 1 mod 4 and g a square root of -1, g^y is 1 or -1 for
    // every second y: each of those is drawn again.
    BigNum p;
    security::findPrimeInRange(p, powerOfTwo(511), powerOfTwo(512), BigNum(4), kernelRandom);
    const BigNum minusOne = p - BigNum(1);
    BigNum g;
    for (uint32_t h = 2;; ++h) {
        g = security::base_power_modulo(BigNum(h), minusOne >> 2, p);
        if (security::base_power_modulo(g, BigNum(2), p) == minusOne) break;
    }
    NegotiationRun r;
    for (int i = 0; i < 24; ++i) {
        const socketio::SharedKeyReply_Data set = r.keySet(p, g);
        EXPECT_TRUE(set.Y == g || set.Y == p - g) << i;
    }
}

TEST(KeynegotProgram, AnswersInArrivalOrder) {
    NegotiationRun r;
    const Group group = poolGroup();
    auto a = NegotiationRun::keySetRequest(group.p, group.g);
    auto b = NegotiationRun::keySetRequest(group.p, BigNum(2));
    auto c = NegotiationRun::finalKeyRequest(group.p, BigNum(12345), group.g);
    const int32_t sa = r.post(a), sb = r.post(b), sc = r.post(c);
    ASSERT_NE(r.answer(sc), nullptr);
    std::vector<int32_t> order;
    for (const auto& e : r.d.events)
        if (e->dest == kFrontEnd && e->inresponse != 0) order.push_back(e->inresponse);
    EXPECT_EQ(order, (std::vector<int32_t>{sa, sb, sc}));
}

struct RefusalCase {
    const char* label;
    queues::event_t type;
    BigNum p;
    BigNum value;  // the generator (137) or the public value (139)
    const char* text;
};

const BigNum kSmallPrimeLike = powerOfTwo(511) - BigNum(1);
const BigNum kModulus = powerOfTwo(1023) + BigNum(1155);

std::vector<RefusalCase> refusals() {
    return {
        {"EvenModulus", queues::REQSHAREDKEYGEN, powerOfTwo(1023), BigNum(2), "Refused modulus"},
        {"ModulusBelowTwoTo511", queues::REQSHAREDKEYGEN, kSmallPrimeLike, BigNum(2),
         "Refused modulus"},
        {"ZeroModulus", queues::REQSHAREDKEYGEN, BigNum(), BigNum(2), "Refused modulus"},
        {"GeneratorOne", queues::REQSHAREDKEYGEN, kModulus, BigNum(1), "Refused generator"},
        {"GeneratorModulusLessOne", queues::REQSHAREDKEYGEN, kModulus, kModulus - BigNum(1),
         "Refused generator"},
        {"PublicValueModulusLessOne", queues::REQFINALKEYGEN, kModulus, kModulus - BigNum(1),
         "Refused public value"},
        {"PublicValueZero", queues::REQFINALKEYGEN, kModulus, BigNum(), "Refused public value"},
        {"FinalKeyWithZeroModulus", queues::REQFINALKEYGEN, BigNum(), BigNum(2), "Refused modulus"},
        {"ModulusAbove1024Bits", queues::REQSHAREDKEYGEN, powerOfTwo(32767) + BigNum(1), BigNum(2),
         "Refused modulus"},
    };
}

class KeynegotRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(KeynegotRefusals, AreExceptionRepliesAndTheNextRequestIsServed) {
    const RefusalCase& c = GetParam();
    NegotiationRun r;
    int32_t s = 0;
    if (c.type == queues::REQSHAREDKEYGEN) {
        auto request = NegotiationRun::keySetRequest(c.p, c.value);
        s = r.post(request);
    } else {
        auto request = NegotiationRun::finalKeyRequest(c.p, BigNum(7), c.value);
        s = r.post(request);
    }
    const queues::event* reply = r.answer(s);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->type, queues::MESSAGE_EXCEPTION);
    EXPECT_EQ(static_cast<const queues::exevent&>(*reply).text, c.text);

    const Group group = poolGroup();
    const socketio::SharedKeyReply_Data set = r.keySet(group.p, group.g);
    EXPECT_EQ(set.Y, security::base_power_modulo(group.g, set.y, group.p));
    EXPECT_TRUE(r.d.running(kKeynegot));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeynegotRefusals, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.label); });

// The secret exponent comes back from the front end: one outside [2, p - 2]
// would make a key anyone knows (0 gives 1).
TEST(KeynegotProgram, AFinalKeyOfASecretExponentOutsideTheGroupIsRefused) {
    NegotiationRun r;
    for (const BigNum& y : {BigNum(), BigNum(1), kModulus - BigNum(1), kModulus}) {
        auto request = NegotiationRun::finalKeyRequest(kModulus, y, BigNum(7));
        const queues::event* reply = r.ask(request);
        ASSERT_NE(reply, nullptr);
        ASSERT_EQ(reply->type, queues::MESSAGE_EXCEPTION);
        EXPECT_EQ(static_cast<const queues::exevent&>(*reply).text, "Refused secret exponent");
    }
}

// The daemon's exit request ends the program at once, not after its idle
// time-out.
TEST(KeynegotProgram, EndsInOrderAtTheDaemonsExitRequest) {
    NegotiationRun r;
    const Group group = poolGroup();
    r.keySet(group.p, group.g);
    r.d.send(queues::event_of<queues::SYS_EXIT>(kKeynegot, 0));
    EXPECT_EQ(r.d.exitCode(kKeynegot), 0) << r.d.errors(kKeynegot);
    EXPECT_EQ(r.lines().back(), "Process exiting");
}

// Requests that reach the program while it ends are refused with an
// exception reply the requester can retry on at once; those that reach a
// new program the daemon starts for them are answered. None goes without
// an answer.
TEST(KeynegotProgram, RequestsBehindTheExitRequestAreAnswered) {
    NegotiationRun r;
    const Group group = poolGroup();
    r.keySet(group.p, group.g);
    r.d.send(queues::event_of<queues::SYS_EXIT>(kKeynegot, 0));
    std::vector<int32_t> serials;
    for (int i = 0; i < 6; ++i) {
        auto request = NegotiationRun::keySetRequest(group.p, group.g);
        serials.push_back(r.post(request));
    }
    for (int32_t s : serials) {
        const queues::event* reply = r.answer(s);
        ASSERT_NE(reply, nullptr) << "no answer to " << s << "; " << r.d.errors(kKeynegot);
        if (reply->type == queues::MESSAGE_EXCEPTION)
            EXPECT_EQ(static_cast<const queues::exevent&>(*reply).text,
                      "Key negotiation process shutting down");
        else
            EXPECT_EQ(reply->type, queues::SHAREDKEYREPLY);
    }
}

// One event from a sibling that no reader can decode drops that sibling;
// the front end's requests are served on.
TEST(KeynegotProgram, DropsASiblingThatSendsAnUndecodableEvent) {
    NegotiationRun r;
    const Group group = poolGroup();
    r.keySet(group.p, group.g);
    ASSERT_EQ(r.d.spawn(kDbms, "kelvun-undecodable-sibling", {"2", "14", "long"}), 0);
    EXPECT_TRUE(
        r.waitLog("Dropping the stream from dbms: fdio >> string: length 1099511627776 "
                  "exceeds the limit of 16777216 bytes"));
    r.keySet(group.p, group.g);
    EXPECT_TRUE(r.d.running(kKeynegot));
}

TEST(KeynegotProgram, UnknownMessagesAreLoggedAndDropped) {
    NegotiationRun r;
    queues::event_of<queues::SHAREDKEYREPLY> reply(kFrontEnd, 0);
    queues::event_of<queues::FINALKEYREPLY> finalReply(kFrontEnd, 0);
    const int32_t s1 = r.post(reply), s2 = r.post(finalReply);
    const Group group = poolGroup();
    r.keySet(group.p, group.g);
    for (const auto& e : r.d.events) {
        EXPECT_NE(e->inresponse, s1);
        EXPECT_NE(e->inresponse, s2);
    }
    const std::vector<std::string> lines = r.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"keynegot process is alive", "Got unknown message",
                                        "Got unknown message", "Got key generation request"}));
}

// Node names are not secret, so any newcomer can have agreements begun for
// it back to back: of each line the requests cause, a few a second are
// written and the rest told by one count line, at the latest when the
// program ends; every request is answered.
TEST(KeynegotProgram, TheLinesOfManyRequestsAreWrittenAFewASecondAndCounted) {
    constexpr int kRequests = 40;
    NegotiationRun r;
    const Group group = poolGroup();
    const std::time_t first = std::time(nullptr);
    std::vector<int32_t> serials;
    for (int i = 0; i < kRequests; ++i) {
        auto request = i % 2 == 0 ? NegotiationRun::keySetRequest(group.p, group.g)
                                  : NegotiationRun::keySetRequest(kModulus, BigNum(2));
        serials.push_back(r.post(request));
    }
    for (int32_t s : serials) {
        const queues::event* reply = r.answer(s);
        ASSERT_NE(reply, nullptr) << s;
        EXPECT_EQ(reply->type, queues::SHAREDKEYREPLY) << s;
    }
    const std::time_t last = std::time(nullptr);
    r.d.send(queues::event_of<queues::SYS_EXIT>(kKeynegot, 0));
    ASSERT_EQ(r.d.exitCode(kKeynegot), 0) << r.d.errors(kKeynegot);

    const std::vector<std::string> lines = r.lines();
    const auto most = 3 * (last - first + 1);
    for (const auto& [line, what] : std::vector<std::pair<std::string, std::string>>{
             {"Got key generation request", "Key generation requests"},
             {"Got request for key set", "Requests for key sets"},
             {"Computed and sent key set", "Key sets sent"}}) {
        const auto written = std::count(lines.begin(), lines.end(), line);
        EXPECT_GE(written, 3) << line;
        EXPECT_LE(written, most) << line;
        const std::string counted = what + " not logged one by one since the last such line: ";
        int64_t told = 0;
        for (const std::string& l : lines)
            if (l.starts_with(counted)) told += std::stoll(l.substr(counted.size()));
        EXPECT_EQ(written + told, kRequests) << line;
    }
}

TEST(KeynegotProgram, EndsInOrderWhenIdleAndStartsAgainOnTheNextRequest) {
    NegotiationRun r("200");
    const Group group = poolGroup();
    r.keySet(group.p, group.g);
    ASSERT_EQ(r.d.exitCode(kKeynegot), 0) << r.d.errors(kKeynegot);
    std::vector<std::string> lines = r.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"Key negotiation process shutting down - idle.",
                                        "Process exiting"}));
    EXPECT_TRUE(r.d.errors(kKeynegot).empty());

    r.keySet(group.p, group.g);
    EXPECT_EQ(std::count(r.d.started.begin(), r.d.started.end(), kKeynegot), 2);
}

}  // namespace
}  // namespace keys::test
