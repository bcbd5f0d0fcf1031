// The SNMP message codec over the real UDP socket: the requests' octets
// against captures of Debian's snmpget, and a scripted peer's datagrams,
// hostile ones included, read back as responses or refused.
#include "server/snmp/wire/snmp_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "protocol/ber_value.h"
#include "server/snmp/wire/snmp_messages.h"
#include "tests/protocol/test_util.h"
#include "tests/server/snmp/scripted_peer.h"

namespace {

using protocol::test::hex;
using protocol::test::toHex;
using snmp::Value;
using snmptest::ScriptedPeer;

// Tag, definite length and contents.
std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t>& contents) {
    std::vector<uint8_t> out{tag};
    const std::size_t n = contents.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<uint8_t> kName = hex("06 03 2B 06 01");  // 1.3.6.1

// A message around a PDU: version 1, community "test".
std::vector<uint8_t> message(const std::vector<uint8_t>& pdu,
                             const std::vector<uint8_t>& extra = {}) {
    return tlv(0x30, cat({hex("02 01 01 04 04 74 65 73 74"), pdu, extra}));
}

// A PDU of the tag with request id 7 and the bindings' octets.
std::vector<uint8_t> pdu(uint8_t tag, const std::vector<uint8_t>& bindings,
                         const std::vector<uint8_t>& extra = {}) {
    return tlv(tag, cat({hex("02 01 07 02 01 00 02 01 00"), tlv(0x30, bindings), extra}));
}

// A GetResponse with one binding of 1.3.6.1 to the value's octets.
std::vector<uint8_t> response(const std::vector<uint8_t>& value,
                              const std::vector<uint8_t>& extra = {}) {
    return message(pdu(0xA2, tlv(0x30, cat({kName, value, extra}))));
}

class Codec : public ::testing::Test {
  protected:
    io::UDPClientSocket socket{snmp::kDatagramSize};
    ScriptedPeer peer;

    // Reads one response; the failure's text, or none.
    std::optional<std::string> read(snmp::Response& r) {
        if (!snmptest::datagramArrives(socket)) return std::string("no datagram arrived");
        try {
            snmp::readResponse(socket, r);
            return std::nullopt;
        } catch (const error::Exception& e) {
            return e.text();
        }
    }
    std::optional<std::string> deliver(const std::vector<uint8_t>& datagram, snmp::Response& r) {
        peer.sendTo(socket, datagram);
        return read(r);
    }
};

// ---- requests ----

TEST(Request, OctetsMatchSnmpgetCaptures) {
    struct Case {
        bool next;
        int32_t id;
        uint32_t version;
        ObjId name;
        const char* octets;  // snmpget -d / snmpgetnext -d to snmpd on loopback
    } cases[] = {
        {false,
         0x08C04280,
         snmp::kVersion2c,
         {1, 3, 6, 1, 2, 1, 1, 3, 0},
         "30 2D 02 01 01 04 0A 6B 65 6C 76 75 6E 74 65 73 74 A0 1C 02 04 08 C0 42 80 02 01 00 "
         "02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 03 00 05 00"},
        {false,
         0x7A3EE667,
         snmp::kVersion1,
         {1, 3, 6, 1, 2, 1, 1, 2, 0},
         "30 2D 02 01 00 04 0A 6B 65 6C 76 75 6E 74 65 73 74 A0 1C 02 04 7A 3E E6 67 02 01 00 "
         "02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 02 00 05 00"},
        {true,
         0x1C7AF65A,
         snmp::kVersion2c,
         {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6},
         "30 2F 02 01 01 04 0A 6B 65 6C 76 75 6E 74 65 73 74 A1 1E 02 04 1C 7A F6 5A 02 01 00 "
         "02 01 00 30 10 30 0E 06 0A 2B 06 01 02 01 1F 01 01 01 06 05 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(oidToString(c.name));
        EXPECT_EQ(toHex(snmp::encodeRequest(c.next, c.id, c.version, "kelvuntest", {c.name})),
                  c.octets);
    }
}

TEST(Request, BindingsInListOrderWithNullValues) {
    EXPECT_EQ(toHex(snmp::encodeRequest(false, 1, 0, "", {{1, 3}, {1, 4}, {2, 5, 6}})),
              "30 28 02 01 00 04 00 A0 21 02 01 01 02 01 00 02 01 00 30 16 30 05 06 01 2B 05 "
              "00 30 05 06 01 2C 05 00 30 06 06 02 55 06 05 00");
    EXPECT_EQ(toHex(snmp::encodeRequest(true, 0, 1, "c", {})),
              "30 13 02 01 01 04 01 63 A1 0B 02 01 00 02 01 00 02 01 00 30 00");
    // The request id is signed: 128 takes a leading zero octet.
    EXPECT_EQ(toHex(snmp::encodeRequest(false, 128, 0, "", {})),
              "30 13 02 01 00 04 00 A0 0C 02 02 00 80 02 01 00 02 01 00 30 00");
}

TEST(Request, LongCommunityIsRefused) {
    EXPECT_NO_THROW(snmp::encodeRequest(false, 1, 1, std::string(128, 'c'), {{1, 3}}));
    try {
        snmp::encodeRequest(false, 1, 1, std::string(129, 'c'), {{1, 3}});
        ADD_FAILURE() << "encoded";
    } catch (const protocol::EBer& e) {
        EXPECT_EQ(e.message(), "String exceeds allowed length 129 > 128");
    }
}

TEST(Request, IdsWrapToZeroAfterTheLargest) {
    snmp::setLastRequestId(2147483646);
    EXPECT_EQ(snmp::nextRequestId(), 2147483647);
    EXPECT_EQ(snmp::nextRequestId(), 0);
    EXPECT_EQ(snmp::nextRequestId(), 1);
}

TEST_F(Codec, SendersShareOneCounterAndPutTheirOctetsOnTheWire) {
    snmp::setLastRequestId(41);
    const int32_t get = snmp::sendGetRequest(socket, peer.address(), 1, "pub", ObjId{1, 3, 6});
    EXPECT_EQ(get, 42);
    EXPECT_EQ(toHex(peer.receive()), toHex(snmp::encodeRequest(false, 42, 1, "pub", {{1, 3, 6}})));
    const int32_t next =
        snmp::sendGetNextRequest(socket, peer.address(), 0, "pub", {{1, 3}, {1, 4}});
    EXPECT_EQ(next, 43);
    EXPECT_EQ(toHex(peer.receive()),
              toHex(snmp::encodeRequest(true, 43, 0, "pub", {{1, 3}, {1, 4}})));
    // A request that cannot be encoded sends nothing: the peer's next
    // datagram is the next request.
    EXPECT_THROW(snmp::sendGetRequest(socket, peer.address(), 1, std::string(200, 'x'), ObjId{1}),
                 protocol::EBer);
    const int32_t after = snmp::sendGetRequest(socket, peer.address(), 1, "pub", ObjId{1, 3});
    EXPECT_EQ(toHex(peer.receive()), toHex(snmp::encodeRequest(false, after, 1, "pub", {{1, 3}})));
}

// ---- responses ----

TEST_F(Codec, SnmpdCapturesDecode) {
    struct Case {
        const char* octets;  // snmpd's answers to the requests above
        ObjId name;
        Value value;
    } cases[] = {
        {"30 2F 02 01 01 04 0A 6B 65 6C 76 75 6E 74 65 73 74 A2 1E 02 04 08 C0 42 80 02 01 00 02 "
         "01 00 30 10 30 0E 06 08 2B 06 01 02 01 01 03 00 43 02 01 90",
         {1, 3, 6, 1, 2, 1, 1, 3, 0},
         Value(Value::TimeTicks, uint32_t(400))},
        {"30 37 02 01 00 04 0A 6B 65 6C 76 75 6E 74 65 73 74 A2 26 02 04 7A 3E E6 67 02 01 00 02 "
         "01 00 30 18 30 16 06 08 2B 06 01 02 01 01 02 00 06 0A 2B 06 01 04 01 BF 08 03 02 0A",
         {1, 3, 6, 1, 2, 1, 1, 2, 0},
         Value(ObjId{1, 3, 6, 1, 4, 1, 8072, 3, 2, 10})},
        {"30 33 02 01 01 04 0A 6B 65 6C 76 75 6E 74 65 73 74 A2 22 02 04 1C 7A F6 5A 02 01 00 02 "
         "01 00 30 14 30 12 06 0B 2B 06 01 02 01 1F 01 01 01 06 01 46 03 16 DC A4",
         {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 1},
         Value(Value::Counter64, uint64_t(1498276))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.octets);
        snmp::Response r;
        ASSERT_EQ(deliver(hex(c.octets), r), std::nullopt);
        ASSERT_EQ(r.bindings.size(), 1u);
        EXPECT_EQ(r.bindings[0].first, c.name);
        EXPECT_EQ(r.bindings[0].second, c.value);
        EXPECT_EQ(r.errorStatus, 0u);
        EXPECT_EQ(r.errorIndex, 0);
        EXPECT_EQ(r.from.port, peer.port());
    }
}

TEST_F(Codec, ValueKinds) {
    const std::string long1500(1500, 'x');
    struct Case {
        std::vector<uint8_t> value;
        Value expected;
    } cases[] = {
        {hex("02 01 FF"), Value(Value::Integer, uint32_t(255))},
        {hex("02 02 FF FE"), Value(Value::Integer, uint32_t(65534))},
        {hex("02 00"), Value(Value::Integer, uint32_t(0))},
        {hex("02 05 00 FF FF FF FF"), Value(Value::Integer, uint32_t(4294967295u))},
        {hex("45 01 07"), Value(Value::Integer, uint32_t(7))},
        {hex("41 01 05"), Value(Value::Counter32, uint32_t(5))},
        {hex("42 03 01 00 00"), Value(Value::Gauge32, uint32_t(65536))},
        {hex("43 02 01 90"), Value(Value::TimeTicks, uint32_t(400))},
        {hex("46 09 00 FF FF FF FF FF FF FF FF"), Value(Value::Counter64, ~uint64_t(0))},
        {hex("04 03 61 62 63"), Value(Value::OctetString, std::string("abc"))},
        {tlv(0x04, std::vector<uint8_t>(1500, 'x')), Value(Value::OctetString, long1500)},
        {hex("44 02 9F 78"), Value(Value::Opaque, std::string("\x9f\x78"))},
        {hex("40 04 7F 00 00 01"), Value(Value::IpAddress, std::string("\x7f\0\0\x01", 4))},
        {hex("06 02 2B 06"), Value(ObjId{1, 3, 6})},
        {hex("05 00"), Value(Value::Null)},
        {hex("80 00"), Value(Value::NoSuchObject)},
        {hex("81 00"), Value(Value::NoSuchInstance)},
        {hex("82 00"), Value(Value::EndOfMibView)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toHex(c.value).substr(0, 40));
        snmp::Response r;
        ASSERT_EQ(deliver(response(c.value), r), std::nullopt);
        ASSERT_EQ(r.bindings.size(), 1u);
        EXPECT_EQ(r.bindings[0].first, ObjId({1, 3, 6, 1}));
        EXPECT_EQ(r.bindings[0].second, c.expected);
        EXPECT_EQ(r.requestId, 7);
    }
}

TEST_F(Codec, SurplusElementsAreSkipped) {
    const std::vector<uint8_t> surplus = hex("04 01 61 30 03 02 01 05");
    snmp::Response r;
    EXPECT_EQ(deliver(response(hex("41 01 05"), surplus), r), std::nullopt);
    EXPECT_EQ(r.bindings.size(), 1u);
    snmp::Response r2;
    EXPECT_EQ(deliver(message(pdu(0xA2, tlv(0x30, cat({kName, hex("05 00")})), surplus)), r2),
              std::nullopt);
    snmp::Response r3;
    EXPECT_EQ(deliver(message(pdu(0xA2, tlv(0x30, cat({kName, hex("05 00")}))), surplus), r3),
              std::nullopt);
    EXPECT_EQ(r3.bindings.size(), 1u);
}

// Every bad datagram is refused with its text, and the next one reads.
TEST_F(Codec, BadDatagramsAreRefused) {
    const std::vector<uint8_t> good = response(hex("41 01 05"));
    std::vector<uint8_t> deep = hex("05 00");
    for (int i = 0; i < 70; ++i) deep = tlv(0x30, deep);
    const auto longCommunity = tlv(0x04, std::vector<uint8_t>(129, 'c'));
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        const char* text;  // the start of the failure's text
    } cases[] = {
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 20),
         "Cannot decode a full packet from datagram"},
        {"empty contents of zeros", hex("00 00 00"), "Cannot decode a full packet from datagram"},
        {"GetRequest", message(pdu(0xA0, tlv(0x30, cat({kName, hex("05 00")})))),
         "Contents of received Message is not a GetResponse"},
        {"GetNextRequest", message(pdu(0xA1, {})),
         "Contents of received Message is not a GetResponse"},
        {"SetRequest", message(pdu(0xA3, {})), "Contents of received Message is not a GetResponse"},
        {"v1 Trap",
         message(tlv(0xA4, hex("06 02 2B 06 40 04 7F 00 00 01 0A 01 06 02 01 01 02 01 "
                               "05 30 00"))),
         "Contents of received Message is not a GetResponse"},
        {"v1 Trap with an INTEGER generic-trap",
         message(tlv(0xA4, hex("06 02 2B 06 40 04 7F 00 00 01 02 01 06 02 01 01 02 01 05 30 00"))),
         "BerReader: Tag mismatch, got 16 expected BE_ENUMERATED"},
        {"SNMPv2 Trap", message(pdu(0xA7, {})),
         "BerReader: Unexpected tag 61 received in Union Message.this->data"},
        {"GetBulk", message(pdu(0xA5, {})),
         "BerReader: Unexpected tag 45 received in Union Message.this->data"},
        {"a bare Counter32", hex("41 01 05"), "Packet received is not a SNMP Message"},
        {"a bare INTEGER", hex("02 01 05"), "BerReader: Unknown tag 16"},
        {"value tag 0x47", response(hex("47 00")),
         "BerReader: Unexpected tag 58 received in Union VarBind.this->value, BerReader: "},
        {"IpAddress of 5 octets", response(hex("40 05 01 02 03 04 05")),
         "BerReader: String exceeds allowed length 5 > 4"},
        {"OCTET STRING of 1501", response(tlv(0x04, std::vector<uint8_t>(1501, 'x'))),
         "BerReader: String exceeds allowed length 1501 > 1500"},
        {"Counter64 of 9 octets led by 01", response(hex("46 09 01 00 00 00 00 00 00 00 00")),
         "BerReader: data out of range in BerIntegerTemplate"},
        {"Counter64 of 10 octets", response(hex("46 0A 00 00 00 00 00 00 00 00 00 01")),
         "BerReader: Data value exceeds maximum allowed length 10 > 9"},
        {"INTEGER of 5 octets led by 01", response(hex("02 05 01 00 00 00 00")),
         "BerReader: data out of range in BerIntegerTemplate"},
        {"INTEGER of 6 octets", response(hex("02 06 00 00 00 00 00 01")),
         "BerReader: Data value exceeds maximum allowed length 6 > 5"},
        {"noSuchObject with contents", response(hex("80 01 00")),
         "BerReader: Data value exceeds maximum allowed length 1 > 0"},
        {"a sixth 7-bit group in the name",
         message(pdu(0xA2, tlv(0x30, hex("06 06 2B 90 80 80 80 00 05 00")))),
         "BerReader: Part of object identifier too large"},
        {"version as a string", tlv(0x30, hex("04 01 01 04 00")),
         "BerReader: Tag mismatch, got 32 expected BE_INTEGER"},
        {"community of 129", tlv(0x30, cat({hex("02 01 01"), longCommunity})),
         "BerReader: String exceeds allowed length 129 > 128"},
        {"a binding that is no SEQUENCE", message(pdu(0xA2, hex("02 01 00"))),
         "BerReader: Tag mismatch, got 16 expected BE_VAR_BIND_CURRENT"},
        {"a binding without value", message(pdu(0xA2, tlv(0x30, kName))),
         "BerReader: Got to few fields of constructed value"},
        {"nesting beyond 64", response(hex("05 00"), deep),
         "BerReader: Constructed values nested deeper than 64"},
        {"an element beyond its parent", hex("30 03 02 05 00 00 00 00 00"),
         "BerReader: Element exceeds the definite length of its enclosing value"},
        {"a length of five octets", hex("30 85 00 00 00 00 05"),
         "BerReader: Length field too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        snmp::Response r;
        const auto failure = deliver(c.datagram, r);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->rfind(c.text, 0), 0u) << *failure;
        EXPECT_TRUE(r.bindings.empty());
        snmp::Response next;
        EXPECT_EQ(deliver(good, next), std::nullopt);
        EXPECT_EQ(next.bindings.size(), 1u);
    }
}

TEST_F(Codec, BytesAfterAMessageAreReadAsTheNextDatagram) {
    snmp::Response first, second, third;
    peer.sendTo(socket, cat({response(hex("41 01 01")), response(hex("41 01 02"))}));
    ASSERT_EQ(read(first), std::nullopt);
    EXPECT_EQ(first.bindings.at(0).second.toInt(), 1u);
    ASSERT_EQ(read(second), std::nullopt);
    EXPECT_EQ(second.bindings.at(0).second.toInt(), 2u);

    peer.sendTo(socket, cat({response(hex("41 01 03")), hex("00 00")}));
    ASSERT_EQ(read(third), std::nullopt);
    snmp::Response zeros;
    EXPECT_EQ(read(zeros), "Cannot decode a full packet from datagram");
}

TEST_F(Codec, AFailedDatagramIsUsedUpWhole) {
    // The bytes after a refused element are not read as a datagram.
    peer.sendTo(socket, cat({response(hex("47 00")), response(hex("41 01 08"))}));
    snmp::Response r;
    EXPECT_TRUE(read(r).has_value());
    snmp::Response next;
    EXPECT_EQ(deliver(response(hex("41 01 09")), next), std::nullopt);
    EXPECT_EQ(next.bindings.at(0).second.toInt(), 9u);
}

TEST_F(Codec, DatagramsAboveTheBufferNeverArrive) {
    peer.sendTo(socket, response(tlv(0x04, std::vector<uint8_t>(9000, 'x'))));
    snmp::Response r;
    EXPECT_EQ(deliver(response(hex("41 01 04")), r), std::nullopt);
    EXPECT_EQ(r.bindings.at(0).second.toInt(), 4u);
}

TEST_F(Codec, AFloodIsReadDatagramByDatagram) {
    constexpr int kCount = 120;
    for (int i = 0; i < kCount; ++i) {
        const std::vector<uint8_t> value{0x42, 0x02, static_cast<uint8_t>(i >> 8),
                                         static_cast<uint8_t>(i)};
        peer.sendTo(socket, i % 3 == 0 ? response(hex("47 00")) : response(value));
    }
    int good = 0, bad = 0;
    for (int i = 0; i < kCount; ++i) {
        snmp::Response r;
        const auto failure = read(r);
        if (failure) {
            ++bad;
        } else {
            EXPECT_EQ(r.bindings.at(0).second.toInt(), static_cast<uint32_t>(i));
            ++good;
        }
    }
    EXPECT_EQ(bad, (kCount + 2) / 3);
    EXPECT_EQ(good + bad, kCount);
}

TEST_F(Codec, ManyBindingsInWireOrder) {
    std::vector<uint8_t> bindings;
    for (uint8_t i = 0; i < 100; ++i) {
        const auto b = tlv(0x30, cat({hex("06 02 2B"), std::vector<uint8_t>{i}, hex("41 01"),
                                      std::vector<uint8_t>{i}}));
        bindings.insert(bindings.end(), b.begin(), b.end());
    }
    snmp::Response r;
    ASSERT_EQ(deliver(message(pdu(0xA2, bindings)), r), std::nullopt);
    ASSERT_EQ(r.bindings.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(r.bindings[i].first, ObjId({1, 3, i}));
        EXPECT_EQ(r.bindings[i].second.toInt(), i);
    }
}

// ---- values ----

TEST(Value, AccessorsRefuseOtherKinds) {
    const Value integer(Value::Gauge32, uint32_t(3));
    const Value wide(Value::Counter64, uint64_t(3));
    const Value bytes(Value::Opaque, std::string("a"));
    const Value id(ObjId{1, 3});
    const Value none(Value::NoSuchInstance);
    EXPECT_EQ(integer.toInt(), 3u);
    EXPECT_EQ(wide.toInt64(), 3u);
    EXPECT_EQ(bytes.toString(), "a");
    EXPECT_EQ(id.toObjId(), ObjId({1, 3}));
    const auto text = [](auto f) {
        try {
            f();
        } catch (const error::EFatal& e) {
            return e.message();
        }
        return std::string("no failure");
    };
    for (const Value* v : {&wide, &bytes, &id, &none}) {
        EXPECT_EQ(text([&] { v->toInt(); }), "Value is not int compatible");
    }
    for (const Value* v : {&integer, &bytes, &id, &none}) {
        EXPECT_EQ(text([&] { v->toInt64(); }), "Value is not int64 compatible");
    }
    for (const Value* v : {&integer, &wide, &id, &none}) {
        EXPECT_EQ(text([&] { v->toString(); }), "Value is not string compatible");
    }
    for (const Value* v : {&integer, &wide, &bytes, &none}) {
        EXPECT_EQ(text([&] { v->toObjId(); }), "Value is not ObjId compatible");
    }
}

TEST(Value, FromObjectsOfTheWrongClass) {
    const auto text = [](const protocol::BerValue& object) {
        try {
            Value v(object);
        } catch (const error::EFatal& e) {
            return e.message();
        }
        return std::string("no failure");
    };
    EXPECT_EQ(text(protocol::BerString(10, 58)),
              "Unknown type (58, class protocol::BerString) in Value constructor!");
    EXPECT_EQ(text(protocol::BerNull(protocol::BE_IP_ADDRESS, true)),
              "Got string-typed BerValue which could not typecasted to BerString");
    EXPECT_EQ(text(protocol::BerNull(10, true)),
              "Got integer-typed BerValue which could not typecasted to BerUnsignedInteger");
    EXPECT_EQ(text(protocol::BerIntegerTemplate<uint32_t>(uint32_t(1), 50)),
              "Got integer64-typed BerValue which could not typecasted to BerUnsignedInteger64");
}

TEST(Value, CopiesAreDeep) {
    Value a(ObjId{1, 3, 6});
    Value b = a;
    a = Value(ObjId{2});
    EXPECT_EQ(b.toObjId(), ObjId({1, 3, 6}));
}

TEST(ErrorStatus, Names) {
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {{0, "Success"},        {1, "Datagram too big"},       {2, "No such name"},
                 {5, "Generic error"},  {16, "Authorization failed"},  {18, "Inconsistent name"},
                 {19, "Unknown error"}, {4294967295u, "Unknown error"}};
    for (const Case& c : cases) EXPECT_STREQ(snmp::errorStatusName(c.code), c.name);
}

// ---- the classes ----

TEST(Messages, ListOfVarBindIsNeverCopied) {
    protocol::VarBindList list;
    protocol::ListOfVarBind view(&list);
    try {
        (void)view.clone();
        ADD_FAILURE() << "copied";
    } catch (const protocol::EBer& e) {
        EXPECT_EQ(e.message(), "Copy constructor of ListOfVarBind invoked");
    }
}

TEST(Messages, CloneIsDeepAndComparesEqual) {
    protocol::Message m;
    m.version = 1;
    m.community = "c";
    auto response = std::make_unique<protocol::GetResponse>();
    response->requestId = 5;
    response->variableBindings.emplace_back(std::make_unique<protocol::VarBind>(ObjId{1, 3}));
    m.data.reset(response.release());
    const auto copy = m.clone();
    EXPECT_TRUE(copy->isEqual(m));
    static_cast<protocol::GetResponse&>(*m.data).variableBindings.front()->name.push_back(1);
    EXPECT_FALSE(copy->isEqual(m));
    EXPECT_EQ(toHex(protocol::encode(*copy, false)),
              "30 1A 02 01 01 04 01 63 A2 12 02 01 05 02 01 00 02 01 00 30 07 30 05 06 01 2B 05 "
              "00");
}

TEST(Messages, TrapWritesItsFieldsInOrder) {
    protocol::Trap trap;
    trap.enterprise = {1, 3, 6};
    trap.agentAddr = std::string("\x7f\0\0\x01", 4);
    trap.genericTrap = 6;
    trap.specificTrap = -1;
    trap.timeStamp = 300;
    EXPECT_EQ(toHex(protocol::encode(trap, false)),
              "A4 16 06 02 2B 06 40 04 7F 00 00 01 0A 01 06 02 01 FF 02 02 01 2C 30 00");
}

TEST(MessagesDeathTest, LegacyIsNotSpoken) {
    protocol::VarBind binding(ObjId{1});
    EXPECT_DEATH((void)binding.newChild(0, 1, true),
                 "Assertion failed: Protocol does not support legacy");
}

}  // namespace
