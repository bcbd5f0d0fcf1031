/*
 * Checks how event payloads are laid out on the stream and how they print. The helpers write an
 * event to memory, read one back and dump it as text; a template runs that cycle for each message
 * type with an implemented payload. The later tests compare exact bytes for chosen messages, feed
 * hand-built bytes to the reader, and cover the validity rules of the SNMP records on both sides.
 * The last ones fix what a dump shows, with secret fields left out of it though they are still
 * written to the stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "common/errors.h"
#include "memory_streams.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "samples.h"

namespace {

using namespace testing_streams;

// The bytes are taken after the flush, since fdio may still hold some of them before it. The
// result starts with a 16-byte header: type, destination, inresponse and exception word, four
// bytes each. That is why the tests below cut at 16 to get the payload.
std::string encode(const queues::event& e) {
    MemoryOStream out;
    fdio w(nullptr, &out);
    w << e;
    w.flush();
    return out.bytes;
}

// The data is lent in areas of 5 bytes, so an 8-byte value has to be put together from more than
// one area. The position check catches a reader that stops short of the end of the data.
std::unique_ptr<queues::event> decode(const std::string& data) {
    MemoryIStream in(data, 5);
    fdio r(&in, nullptr);
    std::unique_ptr<queues::event> e;
    r >> e;
    EXPECT_EQ(in.position(), data.size());
    return e;
}

std::string dumpOf(const queues::event& e) {
    std::ostringstream os;
    queues::dump(os, e, 0);
    return os.str();
}

// The cast is unchecked: T must be the payload type that belongs to the event's type, as nothing
// here compares the two.
template <typename T>
T& typed(queues::event& e) {
    return *static_cast<T*>(e.data);
}

// Compares the bytes and the dump of the event read back with those of the first one, so payload
// types need no equality operator. A field that is written but not read shows up as a difference
// in the second encoding, provided the sample value differs from the default.
template <queues::event_t N>
void roundTrip() {
    using Data = typename queues::message<N>::data;
    // Destination and inresponse differ from each other and from zero, so swapped or dropped
    // header words are noticed.
    queues::event_of<N> e(2, 7);
    Sampler{}(e.payload);
    std::string bytes = encode(e);
    auto back = decode(bytes);
    ASSERT_EQ(back->type, N);
    EXPECT_EQ(back->dest, 2);
    EXPECT_EQ(back->inresponse, 7);
    EXPECT_EQ(encode(*back), bytes) << queues::eventTypeName(N);
    EXPECT_EQ(dumpOf(*back), dumpOf(e)) << queues::eventTypeName(N);
    auto copy = e.clone();
    EXPECT_EQ(encode(*copy), bytes);
    (void)sizeof(Data);

    // Any type with the exception word set carries a text instead.
    queues::event_of<N> ex(3, 4);
    ex.exception = true;
    // With the exception flag set, the writer stops after the header even when N has a payload.
    // The test therefore appends the text itself: its length 2 in eight bytes, then the two
    // characters. The reader turns this into type 195, whatever N was.
    std::string header = encode(ex);
    EXPECT_EQ(header.size(), 16u);
    auto text = decode(header + le64(2) + "no");
    EXPECT_EQ(text->type, 195);
    EXPECT_EQ(static_cast<queues::exevent&>(*text).text, "no");
}

TEST(Payloads, EveryImplementedPayloadRoundTrips) {
    int tested = 0;
#define KV_MESSAGE(n, NAME, Payload)                                  \
    if constexpr (!is_placeholder<queues::message<n>::data>::value) { \
        roundTrip<n>();                                               \
        ++tested;                                                     \
    }
#include "queues/message_types.def"
#undef KV_MESSAGE
    // The table has 193 rows, as the exception event is not among them. A type whose payload
    // becomes implemented must leave placeholderTypes(), or it is counted twice and the sum is
    // 194.
    EXPECT_EQ(tested + static_cast<int>(queues::placeholderTypes().size()), 193);
}

TEST(Payloads, GridMessageBytes) {
    queues::event_of<queues::GRIDSENDMESSAGE> e(16, 0);
    e.payload.dest_gid = 7;
    e.payload.payload = "xyz";
    // The payload is a 4-byte gid, an 8-byte length and the raw characters without padding or
    // terminator: 4 + 8 + 3 = 15 bytes after the header. The three events that follow have no
    // payload and end with the header.
    EXPECT_EQ(encode(e), le32(191) + le32(16) + le32(0) + le32(0) + le32(7) + le64(3) + "xyz");
    queues::event_of<queues::SUBSCRIBEEPSECCHANGE> s(16, 1);
    EXPECT_EQ(encode(s).size(), 16u);
    queues::event_of<queues::GRIDSYSTEMSHUTDOWN> g(4, 1);
    EXPECT_EQ(encode(g).size(), 16u);
    queues::event_of<queues::RETURN_GRIDSYSTEMSHUTDOWN> r(4, 1);
    EXPECT_EQ(encode(r).size(), 16u);
}

TEST(Payloads, OpaqueBytesSurviveAndDumpEscaped) {
    // The explicit length 4 is needed because the text begins with a zero byte, where a plain C
    // string would end. In the dump that byte becomes \000, while 0x80 and 0xff pass through
    // unchanged.
    std::string raw("\0a\x80\xff", 4);
    queues::event_of<queues::GRIDRECEIVEDMESSAGE> e(0, 0);
    e.payload.source_gid = 9;
    e.payload.payload = raw;
    auto back = decode(encode(e));
    EXPECT_EQ(typed<skiogrid::GridReceivedMessage_Data>(*back).payload, raw);
    EXPECT_NE(dumpOf(e).find("payload: \"\\000a\x80\xff\"\n"), std::string::npos);
}

TEST(Payloads, BigNumbersTravelLeastSignificantFirst) {
    struct Case {
        uint32_t value;
        std::string bytes;
    };
    // A number is written with at least four bytes, so 0x0102 becomes 2, 1, 0, 0 behind the length
    // 4, and zero becomes four zero bytes rather than an empty string.
    const Case cases[] = {
        {0, std::string(4, '\0')},
        {255, bytes({255, 0, 0, 0})},
        {0x0102, bytes({2, 1, 0, 0})},
    };
    for (const auto& c : cases) {
        queues::event_of<queues::FINALKEYREPLY> e(0, 0);
        e.payload.k = security::BigNum(c.value);
        std::string written = encode(e);
        EXPECT_EQ(written.substr(16), le64(c.bytes.size()) + c.bytes);
        EXPECT_EQ(typed<socketio::FinalKeyReply_Data>(*decode(written)).k, e.payload.k);
    }
    // Five significant bytes are five bytes; short strings are accepted.
    security::BigNum big;
    big.fromLittleEndian(bytes({1, 2, 3, 4, 5}));
    queues::event_of<queues::FINALKEYREPLY> e(0, 0);
    e.payload.k = big;
    EXPECT_EQ(encode(e).substr(16), le64(5) + bytes({1, 2, 3, 4, 5}));
    // A one-byte number is read as 9 although the writer would have used four bytes for it, so the
    // reader must not insist on the padded length.
    auto shortKey = decode(le32(140) + le32(0) + le32(0) + le32(0) + le64(1) + bytes({9}));
    EXPECT_EQ(typed<socketio::FinalKeyReply_Data>(*shortKey).k, security::BigNum(9));
}

TEST(Payloads, SharedLayoutsAreAlikeOnTheStream) {
    queues::event_of<queues::RPC_MESSAGEFORWARD> f(4, 2);
    f.payload.peer_gid = 5;
    f.payload.request = "r";
    queues::event_of<queues::RPC_CLIENTCALLERROR> c(4, 2);
    c.payload.error = 5;
    c.payload.text = "r";
    // Cutting four bytes removes just the type word, the one part in which the two events may
    // differ. Changing the field order or widths of one message without the other breaks this.
    EXPECT_EQ(encode(f).substr(4), encode(c).substr(4));

    queues::event_of<queues::RPC_CLIENTCALLREQUEST> q(4, 2);
    EXPECT_EQ(encode(q).substr(16), le32(0) + le32(0) + le64(0) + le32(0));
}

TEST(Payloads, ProcedureNumbersKeepTheirLow16Bits) {
    // 0x10005 is 65541; the upper half is dropped on reading and 5 remains, without a parse error.
    auto e = decode(le32(155) + le32(0) + le32(0) + le32(0) + le32(0x10005));
    EXPECT_EQ(typed<socketio::RPC_HandlerRegister_Data>(*e).function, 5);
}

TEST(Payloads, DefaultsOfNewRecords) {
    services::remcheck_stat r;
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(r.ctime, 0);
    EXPECT_EQ(services::snmpcheck_stat_enum{}.status, -1);
    queues::event_of<queues::GENERIC_NOTIFY> g(6, 0);
    EXPECT_EQ(encode(g).substr(16, 4), le32(1));  // ignore_delay
}

TEST(Payloads, ContainersOfAlertRecords) {
    queues::event_of<queues::IMMEDIATE_STATES> e(5, 0);
    EXPECT_EQ(encode(e).substr(16), le32(0));
    e.payload.states = {{tql::id_t{1, 2}, 3}, {tql::id_t{4}, 5}};
    // In words this reads as count 2, then 2 1 2 3 for the id {1, 2} with value 3, then 1 4 5 for
    // the id {4} with value 5. Each id carries its own component count.
    EXPECT_EQ(encode(e).substr(16),
              le32(2) + le32(2) + le32(1) + le32(2) + le32(3) + le32(1) + le32(4) + le32(5));
    queues::event_of<queues::PAGER_PAGE> p(6, 0);
    queues::event_of<queues::MAILER_MAIL> m(6, 0);
    // The sum is 16 + 32 + 4 + 4 + 24 = 80 bytes for a mail with nothing filled in.
    EXPECT_EQ(encode(m).size(), 16 + 4 * 8 + 4 + 4 + 3 * 8u);
    (void)p;
}

TEST(Payloads, AgentCheckMapKeepsTheFirstOfEqualKeys) {
    queues::event_of<queues::DATA_AGENTCHECK> e(2, 0);
    EXPECT_EQ(encode(e).substr(16), le32(0));
    // Builds one record by hand: an 8-byte 100, the status, the string c, the valid flag and the
    // bits of the float 1.0.
    auto stat = [](int32_t status) {
        std::string s = le64(100) + le32(static_cast<uint32_t>(status)) + le64(1) + "c" + le32(1) +
                        le32(0x3f800000u);
        return s;
    };
    std::string key = le32(2) + le32(1) + le32(2);
    // The count says two entries and both have the key {1, 2}. The second must still be read in
    // full, or decode would find bytes left over, but its status 2 does not replace the 1 already
    // stored.
    auto back =
        decode(le32(62) + le32(2) + le32(0) + le32(0) + le32(2) + key + stat(1) + key + stat(2));
    const auto& data = typed<dbms::Data_AgentCheck_Data>(*back).data;
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data.begin()->second.status, 1);
    EXPECT_EQ(data.begin()->second.value, 1.0f);
    EXPECT_TRUE(data.begin()->second.has_valid_value);
}

TEST(Payloads, IncidentTimeIs32Bits) {
    queues::event_of<queues::PUT_INCIDENTLOG> e(2, 0);
    e.payload.time = -1;
    // The time takes four bytes here, unlike the 8-byte start and end of the SNMP records, so -1
    // becomes ffffffff.
    EXPECT_EQ(encode(e).substr(16), le32(0xffffffffu) + le32(0) + le64(0) + le32(0));
}

// --- SNMP statistics ---

services::snmpcheck_stat_continuous continuous(int64_t start, int64_t end, double result,
                                               int32_t status) {
    services::snmpcheck_stat_continuous s;
    s.start = start;
    s.end = end;
    s.result = result;
    s.status = status;
    return s;
}

TEST(SnmpStats, ValidRecordsTravel) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The three cases cover equal start and end, and results that are NaN or infinite, which are
    // accepted here together with status 5.
    for (auto s : {continuous(5, 5, 1, 0), continuous(1, 9, nan, 5), continuous(1, 9, -inf, 5)}) {
        queues::event_of<queues::DATA_SNMPCHECK_CONTINUOUS> e(2, 0);
        e.payload.stat = s;
        std::string bytes = encode(e);
        // Bytes are compared because a NaN is not equal to itself, so comparing the results as
        // numbers would fail for a correct round trip.
        EXPECT_EQ(encode(*decode(bytes)), bytes);
        EXPECT_NE(dumpOf(e).find("status: "), std::string::npos);
    }
    queues::event_of<queues::DATA_SNMPCHECK_ENUM> en(2, 0);
    en.payload.stat.start = 3;
    en.payload.stat.end = 4;
    en.payload.stat.mask = 0;
    en.payload.stat.status = 2;
    std::string bytes = encode(en);
    EXPECT_EQ(bytes.substr(16), le32(0) + le64(3) + le64(4) + le32(0) + le32(2));
}

TEST(SnmpStats, InvalidRecordsAreNotWrittenOrDumped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    queues::event_of<queues::DATA_SNMPCHECK_CONTINUOUS> e(2, 0);
    // The same NaN that passes with status 5 is refused with status 4. The writer ends the
    // process, so each such call runs inside EXPECT_DEATH, which confines that to a child process.
    e.payload.stat = continuous(1, 2, nan, 4);
    EXPECT_DEATH(encode(e),
                 "Assertion failed: Trying to output invalid snmpcheck_stat_continuous "
                 "\\(start=1, end=2, result=nan, status=4\\)");
    EXPECT_DEATH(dumpOf(e), "Trying to output invalid snmpcheck_stat_continuous");
    e.payload.stat = continuous(-1, 2, 0, 0);
    // A negative start is refused too, and the message prints it as an unsigned 32-bit number,
    // hence 4294967295 for -1.
    EXPECT_DEATH(encode(e), "\\(start=4294967295, end=2, result=0, status=0\\)");

    queues::event_of<queues::DATA_SNMPCHECK_UPTIME> u(2, 0);
    EXPECT_DEATH(encode(u),
                 "Assertion failed: Trying to output invalid snmpcheck_stat_uptime \\(\\)");
    queues::event_of<queues::DATA_SNMPCHECK_ENUM> en(2, 0);
    EXPECT_DEATH(encode(en), "Trying to output invalid snmpcheck_stat_enum \\(\\)");
}

TEST(SnmpStats, InvalidRecordsFromAPeerAreParseErrors) {
    struct Case {
        int64_t start, end;
        int32_t status;
    };
    // Each case breaks one rule: start zero, start negative, end before start, status below 0 and
    // status above 5. The result is 0.0 in all of them, so it cannot be the cause.
    const Case cases[] = {{0, 1, 0}, {-5, 1, 0}, {3, 2, 0}, {1, 1, -1}, {1, 1, 6}};
    for (const auto& c : cases) {
        std::string data = le32(47) + le32(2) + le32(0) + le32(0) + le32(0) +
                           le64(static_cast<uint64_t>(c.start)) +
                           le64(static_cast<uint64_t>(c.end)) + le64(0) +
                           le32(static_cast<uint32_t>(c.status));
        MemoryIStream in(data);
        fdio r(&in, nullptr);
        std::unique_ptr<queues::event> e;
        try {
            r >> e;
            ADD_FAILURE() << c.start << " " << c.end << " " << c.status;
        } catch (const error::EParseError& ex) {
            // Bad input from a peer must raise an exception the caller can catch, whereas a bad
            // record of our own ends the process. Only the start of the message is compared, since
            // the values after it vary by case.
            EXPECT_EQ(ex.message().rfind("Trying to input invalid snmpcheck_stat_continuous (", 0),
                      0u);
        }
    }
    // The 8-byte word before the status is the bit pattern of positive infinity, paired here with
    // status 4.
    std::string uptime = le32(49) + le32(2) + le32(0) + le32(0) + le32(0) + le64(1) + le64(1) +
                         le64(0x7ff0000000000000ull) + le32(4);
    MemoryIStream in(uptime);
    fdio r(&in, nullptr);
    std::unique_ptr<queues::event> e;
    try {
        r >> e;
        ADD_FAILURE();
    } catch (const error::EParseError& ex) {
        EXPECT_EQ(ex.message(), "Trying to input invalid snmpcheck_stat_uptime ()");
    }
}

// --- secrets ---

TEST(Secrets, NeverInADump) {
    const std::string marker = "MARKER-SECRET";
    security::BigNum secretNumber;
    // Sixteen equal bytes make a number too long to turn up in a dump by chance, so finding its
    // digits means that the field was printed.
    secretNumber.fromLittleEndian(std::string(16, '\x7b'));
    const std::string secretDigits = secretNumber.toString();

    queues::event_of<queues::SHAREDKEYREPLY> a(0, 0);
    a.payload.y = secretNumber;
    a.payload.Y = security::BigNum(77);
    queues::event_of<queues::REQFINALKEYGEN> b(0, 0);
    b.payload.modulus = security::BigNum(23);
    b.payload.y = secretNumber;
    b.payload.X = security::BigNum(5);
    queues::event_of<queues::FINALKEYREPLY> c(0, 0);
    c.payload.k = secretNumber;
    queues::event_of<queues::PAGER_PAGE> d(0, 0);
    d.payload.modem_sim_pin = marker;
    queues::event_of<queues::SNMP_OID_PROBE> e(0, 0);
    e.payload.community = marker;
    e.payload.password = marker;
    queues::event_of<queues::GRIDSETENDPOINTSECRET> f(0, 0);
    f.payload.shared_secret.number = 12;
    f.payload.shared_secret.key = secretNumber;
    f.payload.peer_gid = 3;

    for (const queues::event* ev :
         std::initializer_list<const queues::event*>{&a, &b, &c, &d, &e, &f}) {
        std::string text = dumpOf(*ev);
        EXPECT_EQ(text.find(marker), std::string::npos) << text;
        EXPECT_EQ(text.find(secretDigits), std::string::npos) << text;
    }
    // The key agreement's secret exponent and shared key are masked; the
    // fields printed as their label alone stay so.
    EXPECT_EQ(dumpOf(a), "SHAREDKEYREPLY {\n  dest: main\n  inresponse: 0\n  y: ***\n  Y: 77\n}\n");
    EXPECT_EQ(dumpOf(b),
              "REQFINALKEYGEN {\n  dest: main\n  inresponse: 0\n  modulus: 23\n  y: ***\n"
              "  X: 5\n}\n");
    EXPECT_EQ(dumpOf(c), "FINALKEYREPLY {\n  dest: main\n  inresponse: 0\n  k: ***\n}\n");
    EXPECT_NE(dumpOf(d).find("\n  modem_sim_pin: \n"), std::string::npos);
    EXPECT_NE(dumpOf(e).find("\n  community: \n  password: \n"), std::string::npos);
    EXPECT_EQ(dumpOf(f),
              "GRIDSETENDPOINTSECRET {\n  dest: main\n  inresponse: 0\n  shared_secret: 12\n"
              "  peer_gid: 3\n}\n");
    // The secrets still travel.
    auto back = decode(encode(f));
    EXPECT_EQ(typed<skiogrid::GridSetEndpointSecret_Data>(*back).shared_secret.key, secretNumber);
}

TEST(Dumps, RecordDumps) {
    queues::event_of<queues::DATA_REMCHECK> e(2, 1);
    e.payload.check_id = tql::id_t{4, 5};
    e.payload.stat.ctime = 100;
    e.payload.stat.result_strings = {"ok"};
    // A nested record begins on the line of its label and keeps its own indentation, which
    // explains the run of spaces after check_id and stat. The check_id inside stat is separate
    // from the outer one and was left empty, so it prints bare braces.
    EXPECT_EQ(dumpOf(e),
              "DATA_REMCHECK {\n"
              "  dest: dbms\n"
              "  inresponse: 1\n"
              "  check_id:     val: small_vector<3> {\n"
              "        4\n"
              "        5\n"
              "      }\n"
              "  stat:     ctime: 100\n"
              "    check_id:       val: small_vector<3> {\n"
              "        }\n"
              "    result: 5\n"
              "    replytime: 0\n"
              "    attempts: 0\n"
              "    result_strings: list {\n"
              "        \"ok\"\n"
              "      }\n"
              "}\n");

    queues::event_of<queues::ALARM_NOTIFY> n(5, 0);
    n.payload.seq = tql::version_t{5, 9};
    EXPECT_NE(dumpOf(n).find("  seq: 5.1.9\n"), std::string::npos);
    queues::event_of<queues::EPSECCHANGENOTIFICATION> ep(0, 0);
    ep.payload.confirmed = true;
    EXPECT_NE(dumpOf(ep).find("  confirmed: true\n  gid: 0\n"), std::string::npos);
}

}  // namespace
