// Both grid factories over mutated samples (bit flips, truncations, special
// and random octets): every input gives nothing or a value that encodes
// again and reads back the same; nothing aborts, leaks or touches freed
// memory (the sanitizer build runs this too). Fixed seed, bounded
// iterations.
#include <gtest/gtest.h>

#include <random>

#include "protocol/ber_parser.h"
#include "protocol/grid_protocol.h"
#include "tests/protocol/fuzz_mutate.h"
#include "tests/protocol/grid_samples.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

struct Seed {
    std::vector<uint8_t> octets;
    bool legacy;
};

void reencode(const BerValue& message, const BerProtocol& protocol, bool legacy) {
    std::vector<uint8_t> again;
    try {
        again = encode(message, legacy);
    } catch (const EBer& e) {
        ADD_FAILURE() << "a decoded value does not encode: " << e.toString();
        return;
    }
    auto back = test::decode(protocol, again, legacy);
    ASSERT_NE(back, nullptr) << test::toHex(again);
    EXPECT_TRUE(back->isEqual(message));
    EXPECT_EQ(encode(*back, legacy), again);
}

void runDecode(const std::vector<uint8_t>& input, const BerProtocol& protocol) {
    auto message = decodeGridMessage(
        std::string_view(reinterpret_cast<const char*>(input.data()), input.size()), protocol);
    if (!message) return;
    const std::string octets = encodeGridMessage(*message);
    auto back = decodeGridMessage(octets, protocol);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(*message));
    EXPECT_EQ(encodeGridMessage(*back), octets);
}

// The parser in either form, the octets in random pieces.
void runParser(const std::vector<uint8_t>& input, const BerProtocol& protocol, bool legacy,
               std::mt19937& rng) {
    try {
        BerParser parser(protocol, legacy);
        std::size_t at = 0;
        while (at < input.size()) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 16, input.size() - at);
            at += parser.parse(input.data() + at, n, BerParser::Stop::whileMessageWaits);
            while (auto message = parser.takeMessage()) reencode(*message, protocol, legacy);
        }
    } catch (const EBer&) {
    }
}

TEST(GridFuzz, MutatedMessagesOfBothProtocolsDecodeToNothingOrReencode) {
    const BerProtocol& grid = gridProtocol::instance();
    const BerProtocol& rpc = gridrpcProtocol::instance();
    std::vector<Seed> seeds;
    for (const test::GridSample& s : test::gridSamples()) {
        seeds.push_back({s.current, false});
        seeds.push_back({s.legacy, true});
    }
    constexpr uint32_t kSeed = 20260060;
    std::mt19937 rng(kSeed);
    constexpr int kIterations = 20000;
    for (int i = 0; i < kIterations; ++i) {
        const Seed& seed = seeds[rng() % seeds.size()];
        const std::vector<uint8_t> input = test::mutate(seed.octets, rng);
        runDecode(input, grid);
        runDecode(input, rpc);
        if (i % 4 == 0) runParser(input, grid, seed.legacy, rng);
        if (i % 4 == 1) runParser(input, rpc, seed.legacy, rng);
        if (HasFailure()) {
            ADD_FAILURE() << "seed " << kSeed << ", iteration " << i << ": " << test::toHex(input);
            return;
        }
    }
}

}  // namespace
}  // namespace protocol
