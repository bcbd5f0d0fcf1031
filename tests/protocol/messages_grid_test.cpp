// Station links, grid synchronisation lists, server time and upgrades.
#include "protocol/messages_grid.h"

#include <gtest/gtest.h>

#include "protocol/gui_protocol.h"
#include "tests/protocol/gui_samples.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::decode;
using test::decodeText;
using test::hex;

const guiProtocol kGui;

TEST(GridMessages, PayloadAndNumberRanges) {
    std::vector<uint8_t> sink;
    StringIo io(&sink);
    GridMessage m;
    m.payload = std::string(65536, 'p');
    m.dst = 4294967295u;
    auto back = decode(kGui, encode(m, false));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(m));
    EXPECT_EQ(static_cast<GridMessage&>(*back).dst, 4294967295u);
    m.payload += 'p';
    EXPECT_EQ(test::berError([&] { m.write(io, false); }),
              "String exceeds allowed length 65537 > 65536");
    std::vector<uint8_t> octets = hex("7C 80 02 01 00 02 01 00 02 01 00 01 01 00 04 83 01 00 01");
    octets.insert(octets.end(), 65537, 'p');
    octets.insert(octets.end(), 2, 0);
    EXPECT_EQ(decodeText(kGui, octets), "String exceeds allowed length 65537 > 65536");
    m.payload.clear();
    m.ttl = 65536;
    EXPECT_EQ(test::berError([&] { m.write(io, false); }),
              "data out of range in BerIntegerTemplate<int>::write 0 <= 65536 <= 65535");
    m.ttl = -1;
    EXPECT_EQ(test::berError([&] { m.write(io, false); }),
              "data out of range in BerIntegerTemplate<int>::write 0 <= -1 <= 65535");
    // A destination wider than 32 bits.
    EXPECT_EQ(decodeText(kGui, hex("7C 80 02 01 00 02 05 01 00 00 00 00")),
              "data out of range in BerIntegerTemplate");
    EXPECT_EQ(decodeText(kGui, hex("7C 80 02 01 00 02 01 00 02 01 00 02 01 01")),
              "Tag mismatch, got 16 expected BE_BOOLEAN");
}

TEST(GridMessages, ServerTimeMicroseconds) {
    EXPECT_EQ(decodeText(kGui, hex("78 80 02 01 00 02 03 0F 42 40 00 00")),
              "data out of range in BerIntegerTemplate<int>::readDone 0 <= 1000000 <= 999999");
    auto back = decode(kGui, hex("78 80 02 01 FF 02 03 0F 42 3F 00 00"));
    auto* t = dynamic_cast<ServerTimeResp*>(back.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->serverTimeSec, -1);
    EXPECT_EQ(t->serverTimeUSec, 999999);
    EXPECT_EQ(decodeText(kGui, hex("77 80 02 01 00 00 00")),
              "Got to few fields of constructed value");
}

TEST(GridMessages, UpgradeRequestCountsItsOptionalElements) {
    struct Case {
        const char* octets;
        int fieldsRead;
        int32_t buildNumber;
    } cases[] = {
        {"6C 80 02 01 03 02 01 05 02 01 02 00 00", 3, 0},
        {"6C 80 02 01 03 02 01 05 02 01 02 02 02 04 D2 00 00", 4, 1234},
        {"6C 80 02 01 03 02 01 05 02 01 02 02 02 04 D2 02 01 00 00 00", 5, 1234},
        {"6C 80 02 01 03 02 01 05 02 01 02 02 02 04 D2 02 01 00 30 80 00 00 00 00", 6, 1234},
    };
    for (const Case& c : cases) {
        auto back = decode(kGui, hex(c.octets));
        auto* u = dynamic_cast<UpgradeReq*>(back.get());
        ASSERT_NE(u, nullptr) << c.octets;
        EXPECT_EQ(u->packageId, 3);
        EXPECT_EQ(u->minorVersion, 2);
        EXPECT_EQ(u->buildNumber, c.buildNumber);
        EXPECT_EQ(u->agentCaps, 0);
        EXPECT_EQ(u->fieldsRead, c.fieldsRead);
    }
    EXPECT_EQ(decodeText(kGui, hex("6C 80 02 01 03 02 01 05 00 00")),
              "Got to few fields of constructed value");
    // Every field is written, the optional ones included.
    EXPECT_EQ(test::encodeHex(UpgradeReq()),
              "6C 80 02 01 00 02 01 00 02 01 00 02 01 00 02 01 00 "
              "00 00");
}

TEST(GridMessages, UpgradePackageMaximum) {
    std::vector<uint8_t> sink;
    StringIo io(&sink);
    UpgradeResp r;
    r.packageData = std::string(1048576, '\0');
    EXPECT_EQ(test::berError([&] { r.write(io, false); }), "");
    auto back = decode(kGui, sink);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(r));
    sink.clear();
    r.packageData += 'x';
    EXPECT_EQ(test::berError([&] { r.write(io, false); }),
              "String exceeds allowed length 1048577 > 1048576");
}

TEST(GridMessages, ListsInsideGridSynchronisation) {
    EXPECT_EQ(test::encodeHex(GridPropertyList()), "76 80 30 80 00 00 00 00");
    EXPECT_EQ(test::encodeHex(GridPropertyList(), true), "76 80 20 80 00 00 00 00");
    EXPECT_EQ(test::encodeHex(GridDataIntervalList(), true), "79 80 20 80 00 00 00 00");
    // Encoded into a string and decoded with the factory, as grid
    // synchronisation carries them.
    GridDataIntervalList list;
    for (auto& i : test::everyInterval()) list.intervals.push_back(std::move(i));
    const std::vector<uint8_t> octets = encode(list, false);
    auto back = decode(kGui, octets);
    auto* read = dynamic_cast<GridDataIntervalList*>(back.get());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->intervals.size(), 6u);
    EXPECT_TRUE(read->isEqual(list));
    // Clones are deep.
    GridDataIntervalList copy = list;
    static_cast<DataIntervalEnum&>(*(*std::next(copy.intervals.begin(), 4))->data).mask = 1;
    EXPECT_EQ(static_cast<DataIntervalEnum&>(*(*std::next(list.intervals.begin(), 4))->data).mask,
              5u);
    EXPECT_FALSE(copy.isEqual(list));
}

TEST(GridMessages, NoncesAndKeepAlive) {
    GSLNonce n;
    n.num = security::BigNum(0x80u);
    // A big number has no sign octet.
    EXPECT_EQ(test::encodeHex(n), "7A 80 02 01 80 00 00");
    auto back = decode(kGui, encode(n, false));
    EXPECT_TRUE(static_cast<GSLNonce&>(*back).num == security::BigNum(0x80u));
    EXPECT_EQ(test::encodeHex(GSLSignedNonce()), "7B 80 02 00 00 00");
    GSLKeepAlive k;
    k.value = INT32_MIN;
    EXPECT_EQ(test::encodeHex(k), "7D 80 02 04 80 00 00 00 00 00");
}

}  // namespace
}  // namespace protocol
