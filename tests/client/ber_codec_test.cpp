// The agent's codec primitives and messages: the octets each writer makes,
// what each reader makes of octets and how it refuses them, and the numbers
// of the key agreement.
#include "agentwire/ber_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "client/agent_messages.h"
#include "agentwire/key_exchange.h"
#include "client/memory_stream.h"
#include "common/key_generation.h"
#include "tests/client/codec_fixture.h"

namespace {

using agent::error_text;
using agent::memory_stream;
using agenttest::hex;
using agenttest::hexOf;

struct WriteCase {
    const char* label;
    std::function<error_text(agent::ber_io&)> write;
    const char* octets;  // what goes out, also on failure
    const char* error;   // none: success
};

class Writes : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Writes, GiveTheOctets) {
    memory_stream io;
    const error_text e = GetParam().write(io);
    if (GetParam().error == nullptr) {
        EXPECT_FALSE(e) << *e;
    } else {
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, GetParam().error);
    }
    EXPECT_EQ(hexOf(io.output()), hexOf(hex(GetParam().octets)));
}

security::BigNum big(const char* decimal) {
    security::BigNum n;
    n.assignDecimal(decimal);
    return n;
}

const WriteCase kWrites[] = {
    {"IntZero", [](auto& io) { return agent::write_signed_int(io, INT32_MIN, INT32_MAX, 0); },
     "02 00", nullptr},
    {"Int127", [](auto& io) { return agent::write_signed_int(io, INT32_MIN, INT32_MAX, 127); },
     "02 01 7F", nullptr},
    {"Int128", [](auto& io) { return agent::write_signed_int(io, INT32_MIN, INT32_MAX, 128); },
     "02 02 00 80", nullptr},
    {"IntMinusOne", [](auto& io) { return agent::write_signed_int(io, INT32_MIN, INT32_MAX, -1); },
     "02 01 FF", nullptr},
    {"IntMinus129",
     [](auto& io) { return agent::write_signed_int(io, INT32_MIN, INT32_MAX, -129); },
     "02 02 FF 7F", nullptr},
    {"IntOutOfRange", [](auto& io) { return agent::write_signed_int(io, 0, 65535, 65536); }, "",
     "data out of range in write_signed_int"},
    {"TagContext31", [](auto& io) { return agent::write_tag(io, 253); }, "BF 1F", nullptr},
    {"TagNumber200", [](auto& io) { return agent::write_tag(io, 1600); }, "1F 81 48", nullptr},
    {"LongLength", [](auto& io) { return agent::write_length(io, 0x1234); }, "82 12 34", nullptr},
    {"AbsentString",
     [](auto& io) { return agent::write_string(io, 10, std::optional<std::string>()); }, "04 00",
     nullptr},
    {"StringTooLong", [](auto& io) { return agent::write_string(io, 256, std::string(300, 'a')); },
     "04", "data out of range in write_string"},
    {"Bool", [](auto& io) { return agent::write_bool(io, true); }, "01 01 01", nullptr},
    {"Null", [](auto& io) { return agent::write_null(io); }, "05 00", nullptr},
    {"EnumeratedZero", [](auto& io) { return agent::write_enumerated(io, 0, 80); }, "0A 00",
     nullptr},
    {"EnumeratedTopBit", [](auto& io) { return agent::write_enumerated(io, 0x80000000u, 80); },
     "0A 05 00 80 00 00 00", nullptr},
    {"Enumerated128", [](auto& io) { return agent::write_enumerated(io, 128, 80); }, "0A 02 00 80",
     nullptr},
    {"RealZero", [](auto& io) { return agent::write_real(io, 0.0); }, "09 00", nullptr},
    {"RealNaN", [](auto& io) { return agent::write_real(io, std::nan("")); }, "09 01 60", nullptr},
    {"RealPlusInfinity", [](auto& io) { return agent::write_real(io, HUGE_VAL); }, "09 01 40",
     nullptr},
    {"RealMinusInfinity", [](auto& io) { return agent::write_real(io, -HUGE_VAL); }, "09 01 41",
     nullptr},
    {"RealOneAndAHalf", [](auto& io) { return agent::write_real(io, 1.5); },
     "09 0D 00 31 2E 35 30 30 30 30 30 65 2B 30 30", nullptr},
    {"BignumZero", [](auto& io) { return agent::write_bignum(io, security::BigNum()); }, "02 00",
     nullptr},
    {"BignumWithoutSignOctet", [](auto& io) { return agent::write_bignum(io, big("128")); },
     "02 01 80", nullptr},
    {"BignumOf141Octets",
     [](auto& io) { return agent::write_bignum(io, security::BigNum(1) << (140 * 8)); }, "",
     "Buffer given to bn_get_data is too small"},
    {"SeqBegin", [](auto& io) { return agent::write_seq_begin(io); }, "30 80", nullptr},
    {"ClientWantsWithKey",
     [](auto& io) {
         agent::client_private_key key;
         key.name = "abc";
         key.domain = "";
         key.has_master_key = key.has_hallmark = key.testing = true;
         error_text e = agent::write_client_wants(io, 514);
         if (!e) e = agent::write_client_private_key(io, key);
         if (!e) e = agent::write_end_of_contents(io);
         return e;
     },
     "60 80 02 02 02 02 A1 80 04 03 61 62 63 04 00 04 00 01 01 01 01 01 01 01 01 01 00 00 00 00",
     nullptr},
    {"ClientWantsVersionOutOfRange", [](auto& io) { return agent::write_client_wants(io, 65536); },
     "60 80", "client_wants.version: data out of range in write_signed_int"},
    {"NegotiateAck", [](auto& io) { return agent::write_negotiate_ack(io); }, "62 80 00 00",
     nullptr},
    {"ConfigureAndUpgradeVersion",
     [](auto& io) { return agent::write_upgrade_req(io, agent::agent_version{}); },
     "6C 80 02 01 22 02 01 03 02 01 08 02 02 14 21 02 00 00 00", nullptr},
    {"ServerTimeReq", [](auto& io) { return agent::write_server_time_req(io, 1000, 0); },
     "77 80 02 02 03 E8 02 00 00 00", nullptr},
    {"DowntimeReq", [](auto& io) { return agent::write_downtime_req(io, 15); },
     "7E 80 02 01 0F 00 00", nullptr},
    {"HWScanReq", [](auto& io) { return agent::write_hw_scan_req(io); }, "7F 20 80 00 00", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Codec, Writes, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.label); });

// A reader's outcome as text: its value, or "error: " and the text.
struct ReadCase {
    const char* label;
    const char* octets;
    std::function<std::string(agent::ber_io&)> read;
    const char* outcome;
};

class Reads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reads, GiveTheValueOrTheText) {
    memory_stream io(hex(GetParam().octets));
    EXPECT_EQ(GetParam().read(io), GetParam().outcome);
}

std::string outcome(const error_text& e, const std::string& value) {
    return e ? "error: " + *e : value;
}

std::string readInt(agent::ber_io& io) {
    int32_t v = 0;
    error_text e = agent::read_signed_int(io, INT32_MIN, INT32_MAX, v, 0);
    return outcome(e, std::to_string(v));
}
std::string readBool(agent::ber_io& io) {
    bool v = false;
    const error_text e = agent::read_bool(io, v, 0);
    return outcome(e, v ? "true" : "false");
}
std::string readEnum(agent::ber_io& io) {
    uint32_t v = 0;
    const error_text e = agent::read_enumerated(io, v, 80, 0);
    return outcome(e, std::to_string(v));
}
std::string readReal(agent::ber_io& io) {
    double v = -7;
    const error_text e = agent::read_real(io, v, 0);
    return outcome(e, std::to_string(v));
}
std::string readBignum(agent::ber_io& io) {
    security::BigNum v;
    const error_text e = agent::read_bignum(io, v, 0);
    return outcome(e, v.toString());
}
std::string readNull(agent::ber_io& io) {
    const error_text e = agent::read_null(io, 0);
    return outcome(e, "null");
}
std::string readString(agent::ber_io& io) {
    std::string v;
    const error_text e = agent::read_string(io, 4, v, 0);
    return outcome(e, v);
}
std::string checkInt(agent::ber_io& io) {
    int32_t v = 0;
    const error_text e = agent::read_check_value_int(io, v);
    return outcome(e, std::to_string(v));
}
std::string checkReal(agent::ber_io& io) {
    double v = 0;
    const error_text e = agent::read_check_value_real(io, v);
    return outcome(e, std::to_string(v));
}
std::string checkTime(agent::ber_io& io) {
    int64_t v = 0;
    const error_text e = agent::read_check_value_time(io, v, -1);
    return outcome(e, std::to_string(v));
}
// The element's known field, then what follows is skipped; what is left.
std::string skipTail(agent::ber_io& io) {
    int32_t sec = 0, usec = 0;
    auto& stream = static_cast<memory_stream&>(io);
    error_text e = agent::read_server_time_resp(io, sec, usec, 0);
    return outcome(e, std::to_string(sec) + "/" + std::to_string(usec) + " left " +
                          std::to_string(stream.remaining()));
}
std::string configureHead(agent::ber_io& io) {
    std::string id;
    int32_t frequency = 0;
    const error_text e = agent::read_configure_resp_incomplete(io, id, frequency, 0);
    return outcome(e, id + " " + std::to_string(frequency));
}
std::string skipOne(agent::ber_io& io) {
    auto& stream = static_cast<memory_stream&>(io);
    const error_text e = agent::skip_value(io, 0);
    return outcome(e, "left " + std::to_string(stream.remaining()));
}
std::string readTag(agent::ber_io& io) {
    uint32_t tag = 0;
    const error_text e = agent::read_tag(io, tag);
    return outcome(e, std::to_string(tag));
}
std::string skipEol(agent::ber_io& io) {
    auto& stream = static_cast<memory_stream&>(io);
    const error_text e = agent::skip_to_eol(io);
    return outcome(e, "left " + std::to_string(stream.remaining()));
}
std::string nack(agent::ber_io& io) {
    std::string reason;
    const error_text e = agent::read_negotiate_nack(io, reason, 0);
    return outcome(e, reason);
}

std::string bignumOctets(std::size_t count) {
    std::string text = "02 82 " + hexOf(std::string{static_cast<char>(count >> 8)}) + " " +
                       hexOf(std::string{static_cast<char>(count & 0xFF)});
    for (std::size_t i = 0; i < count; ++i) text += " 01";
    return text;
}

// count indefinite sequences inside each other, closed, then one octet.
std::string nestedOctets(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "30 80 ";
    for (int i = 0; i < count; ++i) text += "00 00 ";
    return text + "05";
}

const std::string k1040 = bignumOctets(1040);
const std::string k64Nested = nestedOctets(64);
const std::string k65Nested = nestedOctets(65);
const std::string k1041 = bignumOctets(1041);

const ReadCase kReads[] = {
    {"IntZero", "02 00", readInt, "0"},
    {"IntNegative", "02 02 FF 7F", readInt, "-129"},
    {"IntFiveOctets", "02 05 00 00 00 00 01", readInt,
     "error: data out of range in read_signed_int"},
    {"IntIndefinite", "02 80", readInt, "error: data out of range in read_signed_int"},
    {"IntFiveLengthOctets", "02 85 00 00 00 00 01", readInt,
     "error: data out of range in read_length"},
    {"IntWrongTag", "04 00", readInt, "error: Wrong tag, expected BE_INTEGER"},
    {"FillOctetsBeforeATag", "19 19 19 02 01 05", readInt, "5"},
    {"BoolTrue", "01 01 FF", readBool, "true"},
    {"BoolTwoOctets", "01 02 00 00", readBool, "error: data out of range in read_bool"},
    {"EnumEmpty", "0A 00", readEnum, "0"},
    {"EnumTopBitWithZero", "0A 05 00 80 00 00 00", readEnum, "2147483648"},
    {"EnumTopBitSet", "0A 04 80 00 00 00", readEnum, "error: data out of range in read_enumerated"},
    {"EnumSixOctets", "0A 06 00 00 00 00 00 01", readEnum,
     "error: data out of range in read_enumerated"},
    {"EnumFiveOctetsNotZero", "0A 05 01 00 00 00 00", readEnum,
     "error: data out of range in read_enumerated"},
    {"EnumOtherTag", "02 01 01", readEnum, "error: Wrong tag, expected another type"},
    {"RealEmptyIsZero", "09 00", readReal, "0.000000"},
    {"RealDecimalZero", "09 04 00 30 2E 30", readReal, "error: Zero/non-zero real mismatch"},
    {"RealZeroOctet", "09 01 60", readReal, "0.000000"},
    {"RealPlusInfinity", "09 01 40", readReal, "inf"},
    {"RealMinusInfinity", "09 01 41", readReal, "-inf"},
    {"RealText", "09 04 00 32 2E 35", readReal, "2.500000"},
    {"RealUnknownForm", "09 01 01", readReal, "error: Unsupported real number format revceived"},
    {"RealOf60Octets", "09 3C", readReal, "error: data out of range in read_real"},
    {"RealWrongTag", "02 00", readReal, "error: Wrong tag, expected BE_REAL"},
    {"BignumNoSign", "02 01 80", readBignum, "128"},
    {"BignumOf1041Octets", k1041.c_str(), readBignum, "error: data out of range in read_bignum"},
    {"BignumIndefinite", "02 80", readBignum, "error: data out of range in read_bignum"},
    {"NullWithContent", "05 01 00", readNull,
     "error: Null object contains data of non-zero length"},
    {"NullWrongTag", "02 00", readNull, "error: Wrong tag, expected BE_NULL"},
    {"StringAtLimit", "04 04 61 62 63 64", readString, "abcd"},
    {"StringOverLimit", "04 05 61 62 63 64 65", readString,
     "error: data out of range in read_string"},
    {"StringIndefinite", "04 80", readString, "error: data out of range in read_string"},
    {"StringWrongTag", "02 00", readString, "error: Wrong tag, expected BE_STRING"},
    {"CheckIntNull", "05 00", checkInt, "-1"},
    {"CheckIntGotReal", "09 00", checkInt,
     "error: Got real when expected int in read_check_value_int"},
    {"CheckIntOther", "04 00", checkInt, "error: Unexpected tag in read_check_value_int"},
    {"CheckRealNull", "05 00", checkReal, "-1.000000"},
    {"CheckRealGotInt", "02 00", checkReal,
     "error: Got int when expected real in read_check_value_real"},
    {"CheckTimeNegative", "02 01 FE", checkTime, "-2"},
    {"CheckTimeNull", "05 00", checkTime, "-1"},
    {"CheckTimeOther", "09 00", checkTime, "error: Unexpected tag in read_check_value_time"},
    {"UnknownTrailingElementsSkipped",
     "78 80 02 01 07 02 01 09 04 01 61 30 80 02 01 01 19 00 00 00 00 FF", skipTail, "7/9 left 1"},
    {"DefiniteConfigureResp", "69 03 04 01 61", configureHead,
     "error: Definite length read in read_configure_resp_incomplete"},
    {"WrongTagConfigureResp", "6A 80", configureHead,
     "error: Wrong tag (83) encountered in read_configure_resp_incomplete"},
    {"SkipEndOfContents", "00 00", skipOne, "error: skip_value encountered end of list"},
    {"SkipNestedIndefinite", "30 80 30 80 02 01 01 00 00 00 00 05", skipOne, "left 1"},
    {"SkipBadEnd", "30 80 00 01 00", skipOne,
     "error: List not terminated correctly in read_devnode_list"},
    {"NackReason", "63 80 04 02 6E 6F 02 01 01 00 00", nack, "no"},
    {"NackDefinite", "63 04 04 02 6E 6F", nack,
     "error: Definite length read in read_negotiate_nack"},
    {"PeerClosed", "02", readInt, "error: Peer closed connection unexpectedly"},
    {"PeerClosedInsideAString", "04 03 61 62", readString,
     "error: Peer closed connection unexpectedly"},
    {"PeerClosedInsideALength", "04 82 01", readString,
     "error: Peer closed connection unexpectedly"},
    {"PeerClosedInsideAHighTag", "1F 81", readTag, "error: Peer closed connection unexpectedly"},
    {"HighTagOfFourOctets", "1F 81 80 80 00", readTag, "16777216"},
    {"HighTagOfFiveOctets", "1F 81 80 80 80 00", readTag, "error: data out of range in read_tag"},
    {"FillOctetsBeforeAHighTag", "19 19 BF 1F", readTag, "253"},
    {"SkipDepth64", k64Nested.c_str(), skipOne, "left 1"},
    {"SkipDepth65", k65Nested.c_str(), skipOne, "error: data out of range in skip_value"},
    {"SkipDefiniteOver16MiB", "04 84 01 00 00 01 00", skipOne,
     "error: data out of range in skip_value"},
    {"SkipFillOctetsInside", "30 80 19 02 01 01 19 19 00 00 05", skipOne, "left 1"},
    {"SkipToEolFillOctets", "02 01 01 19 30 80 00 00 19 00 00 05", skipEol, "left 1"},
    {"SkipToEolDefiniteEnd", "02 01 01 00 01 00", skipEol,
     "error: List not terminated correctly in skip_to_eol"},
    {"SkipToEolPeerClosed", "02 01 01", skipEol, "error: Peer closed connection unexpectedly"},
};

INSTANTIATE_TEST_SUITE_P(Codec, Reads, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Codec, BignumsUpTo1040OctetsAreRead) {
    memory_stream io(hex(k1040));
    security::BigNum n;
    ASSERT_FALSE(agent::read_bignum(io, n, 0));
    EXPECT_EQ(n.bitLength(), 1040u * 8 - 7);
}

TEST(Codec, SkippingIsBoundedInDepth) {
    std::string nested;
    for (int i = 0; i < 70; ++i) nested += "30 80 ";
    memory_stream io(hex(nested));
    const error_text e = agent::skip_value(io, 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "data out of range in skip_value");
}

TEST(Codec, VersionsAreCompatibleByTheirMajorOctet) {
    EXPECT_TRUE(agent::version_compatible(514, 0x02FF));
    EXPECT_FALSE(agent::version_compatible(514, 0x0300));
    EXPECT_FALSE(agent::version_compatible(514, 0x0302));
}

// Numbers the server derives the same way (the hallmark of master key
// 12345 and nonce 678, and its answer to challenge 1).
TEST(KeyExchange, HallmarkAndChallengeAnswerFollowTheVector) {
    const std::string hallmark = agent::derive_hallmark("12345", security::BigNum(678));
    EXPECT_EQ(hallmark, "25d55ad283aa400af464c76d713c07ad");
    const security::BigNum answer = agent::challenge_answer(hallmark, security::BigNum(1));
    memory_stream io;
    ASSERT_FALSE(agent::write_bignum(io, answer));
    EXPECT_EQ(hexOf(io.output()),
              hexOf(hex("02 10 78 ac 84 eb bd 9a 2e 76 f0 bb 2a e3 e5 a4 81 63")));
    EXPECT_TRUE(agent::answers_equal(answer, answer));
    EXPECT_FALSE(agent::answers_equal(answer + security::BigNum(1), answer));
    EXPECT_FALSE(agent::answers_equal(answer << 8, answer));
}

TEST(KeyExchange, PublicValuesLieInsideTheGroup) {
    security::BigNum p = big("4294967311");  // a prime above 2^32
    security::BigNum x, X;
    ASSERT_FALSE(agent::dh_make_key_pair(p, security::BigNum(5), x, X));
    EXPECT_TRUE(agent::dh_value_in_range(X, p));
    EXPECT_EQ(x.bitLength() <= p.bitLength(), true);
    EXPECT_FALSE(agent::dh_value_in_range(security::BigNum(1), p));
    EXPECT_FALSE(agent::dh_value_in_range(p - security::BigNum(1), p));
    EXPECT_TRUE(agent::dh_value_in_range(p - security::BigNum(2), p));
    EXPECT_FALSE(agent::dh_value_in_range(security::BigNum(0), p));
}

TEST(KeyExchange, RefusesPublicValuesThatFailTheSquareCheck) {
    // Modulo 23 the squares 0, 1 and the value itself mark 1 and 22; a few
    // dozen pairs make it likely that a refused draw happens and is redrawn.
    const security::BigNum p(23);
    for (int i = 0; i < 50; ++i) {
        security::BigNum x, X;
        ASSERT_FALSE(agent::dh_make_key_pair(p, security::BigNum(5), x, X));
        EXPECT_FALSE(X == security::BigNum(1));
        EXPECT_FALSE(X == security::BigNum(22));
        EXPECT_TRUE(X == security::base_power_modulo(security::BigNum(5), x, p));
    }
}

TEST(KeyExchange, GivesUpOnAGeneratorWithoutUsablePublicValues) {
    // Every power of 1 and of 22 (order two) is 1 or 22: no draw can pass.
    for (uint32_t generator : {1u, 22u}) {
        security::BigNum x, X;
        EXPECT_EQ(agent::dh_make_key_pair(security::BigNum(23), security::BigNum(generator), x, X),
                  std::optional<std::string>("Unable to make a usable key pair"));
    }
}

}  // namespace
