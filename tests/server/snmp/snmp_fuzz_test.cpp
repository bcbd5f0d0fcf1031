// Mutated responses through the real socket: every datagram either reads as
// a response or is refused with an exception, never an abort, a leak or a
// touch of freed memory (the sanitizer build runs this too), and the next
// datagram always reads. Fixed seed, bounded iterations.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "server/snmp/wire/snmp_codec.h"
#include "tests/protocol/fuzz_mutate.h"
#include "tests/protocol/test_util.h"
#include "tests/server/snmp/scripted_peer.h"

namespace {

using protocol::test::hex;

const char* const kSeeds[] = {
    // snmpd's answers: TimeTicks, OBJECT IDENTIFIER, Counter64.
    "30 2F 02 01 01 04 0A 6B 65 6C 76 75 6E 74 65 73 74 A2 1E 02 04 08 C0 42 80 02 01 00 02 01 "
    "00 30 10 30 0E 06 08 2B 06 01 02 01 01 03 00 43 02 01 90",
    "30 37 02 01 00 04 0A 6B 65 6C 76 75 6E 74 65 73 74 A2 26 02 04 7A 3E E6 67 02 01 00 02 01 "
    "00 30 18 30 16 06 08 2B 06 01 02 01 01 02 00 06 0A 2B 06 01 04 01 BF 08 03 02 0A",
    "30 33 02 01 01 04 0A 6B 65 6C 76 75 6E 74 65 73 74 A2 22 02 04 1C 7A F6 5A 02 01 00 02 01 "
    "00 30 14 30 12 06 0B 2B 06 01 02 01 1F 01 01 01 06 01 46 03 16 DC A4",
    // Several bindings: string, IpAddress, noSuchInstance, Opaque, NULL.
    "30 3E 02 01 01 04 01 63 A2 36 02 01 07 02 01 00 02 01 00 30 2B 30 07 06 01 2B 04 02 61 62 "
    "30 09 06 01 2B 40 04 7F 00 00 01 30 05 06 01 2B 81 00 30 07 06 01 2B 44 02 01 02 30 05 06 "
    "01 2B 05 00",
    // A v1 Trap.
    "30 26 02 01 00 04 01 63 A4 1E 06 02 2B 06 40 04 7F 00 00 01 0A 01 06 02 01 01 02 01 05 30 "
    "09 30 07 06 01 2B 02 02 01 00",
};

TEST(SnmpFuzz, MutatedResponses) {
    io::UDPClientSocket socket{snmp::kDatagramSize};
    snmptest::ScriptedPeer peer;
    std::mt19937 rng(91);
    const std::vector<uint8_t> good = hex(kSeeds[0]);
    int decoded = 0, refused = 0;
    for (int i = 0; i < 3000; ++i) {
        const auto input = protocol::test::mutate(hex(kSeeds[i % std::size(kSeeds)]), rng);
        if (input.empty()) continue;  // an empty datagram never becomes readable
        peer.sendTo(socket, input);
        ASSERT_TRUE(snmptest::datagramArrives(socket));
        // What is left of a datagram after a message is read as one more.
        while (socket.receiver.isReady()) {
            snmp::Response r;
            try {
                snmp::readResponse(socket, r);
                ++decoded;
            } catch (const error::Exception&) {
                ++refused;
            }
        }
    }
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
    peer.sendTo(socket, good);
    ASSERT_TRUE(snmptest::datagramArrives(socket));
    snmp::Response r;
    snmp::readResponse(socket, r);
    EXPECT_EQ(r.bindings.size(), 1u);
}

}  // namespace
