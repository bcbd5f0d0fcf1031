// The readers over mutated top-level messages of every kind of the client
// protocol: every input decodes or raises protocol::EBer, never aborts; a
// message that decodes writes again and reads back. Fixed seed, bounded
// iterations.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/old_protocol.h"
#include "protocol/stream/ber_stream.h"
#include "tests/protocol/fake_streams.h"
#include "tests/protocol/fuzz_mutate.h"
#include "tests/protocol/gui_samples.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

const guiProtocol kGui;

struct Seed {
    std::vector<uint8_t> octets;
    bool legacy;
};

// Every sample in both forms but the largest, and every other top-level
// message of the table as its constructor makes it, with the first
// alternative where it needs one.
std::vector<Seed> corpus() {
    std::vector<Seed> out;
    for (const test::GuiSample& s : test::guiSamples()) {
        for (bool legacy : {false, true}) {
            std::vector<uint8_t> octets = encode(*s.message, legacy);
            if (octets.size() <= 16384) out.push_back({std::move(octets), legacy});
        }
    }
    for (int n = 0; n < 34; ++n) {
        std::unique_ptr<BerValue> m;
        try {
            m = kGui.create(topLevelTag(n), false);
        } catch (const EBer&) {
            continue;
        }
        // The samples hold an envelope of every alternative.
        if (dynamic_cast<Request*>(m.get()) || dynamic_cast<Response*>(m.get())) continue;
        if (auto* wants = dynamic_cast<ClientWants*>(m.get())) {
            wants->authentication.reset(new ClientNoAuth);
        }
        if (auto* offers = dynamic_cast<ServerOffers*>(m.get())) {
            offers->authentication.reset(new ServerNoAuth);
        }
        for (bool legacy : {false, true}) {
            try {
                out.push_back({encode(*m, legacy), legacy});
            } catch (const EBer& e) {
                ADD_FAILURE() << n << ": " << e.toString();
            }
        }
    }
    return out;
}

// The messages of the query, object, time-series and grid tables: once
// decoded, always complete.
bool alwaysWritable(const BerValue& m) {
    static const std::set<int> numbers = {12, 13, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
    return numbers.count(m.tag(false) / 8) == 1;
}

void reencode(const BerValue& message, bool legacy) {
    std::vector<uint8_t> again;
    try {
        again = encode(message, legacy);
    } catch (const EBer& e) {
        // Messages with optional trailing unions may lack them.
        EXPECT_FALSE(alwaysWritable(message)) << e.toString();
        return;
    }
    BerParser check(kGui, legacy);
    check.parse(again.data(), again.size(), BerParser::Stop::never);
    auto back = check.takeMessage();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(encode(*back, legacy), again);
}

void runParser(const std::vector<uint8_t>& input, bool legacy, std::mt19937& rng) {
    try {
        BerParser parser(kGui, legacy);
        std::size_t at = 0;
        while (at < input.size()) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 64, input.size() - at);
            at += parser.parse(input.data() + at, n, BerParser::Stop::whileMessageWaits);
            while (auto message = parser.takeMessage()) reencode(*message, legacy);
        }
    } catch (const EBer&) {
    }
}

void runOldProtocol(const std::vector<uint8_t>& input) {
    try {
        old_protocol::BerReader reader(kGui, std::make_unique<old_protocol::StringIo>(
                                                 std::string(input.begin(), input.end())));
        for (int guard = 0; guard < 1000 && reader.processInput(false); ++guard) {
        }
        while (auto message = reader.popValue()) reencode(*message, reader.legacy());
    } catch (const EBer&) {
    }
}

// The stream reader over the input in random pieces: it ends failed, at the
// end of the stream, or with every message read.
void runStreamReader(const std::vector<uint8_t>& input, std::mt19937& rng) {
    test::FakeIStream in(1 + rng() % 64);
    in.deliver(input);
    in.end();
    BerReader reader(kGui, &in);
    for (int guard = 0; guard < 100000; ++guard) {
        try {
            reader.prepareWait();
            if (auto message = reader.read()) reencode(*message, false);
        } catch (const io::EEndOfStream&) {
            return;
        } catch (const error::ESystemError& e) {
            EXPECT_EQ(e.message().rfind("BerReader: ", 0), 0u);
            return;
        }
    }
    ADD_FAILURE() << "the reader never finished";
}

TEST(GuiFuzz, MutatedMessagesOfEveryKindNeverAbort) {
    const std::vector<Seed> seeds = corpus();
    std::set<int> kinds;
    for (const Seed& s : seeds) {
        auto m = test::decode(kGui, s.octets, s.legacy);
        ASSERT_NE(m, nullptr) << test::toHex(s.octets);
        kinds.insert(m->tag(false));
    }
    EXPECT_EQ(kinds.size(), 32u);
    constexpr uint32_t kSeed = 20261219;
    std::mt19937 rng(kSeed);
    constexpr int kIterations = 20000;
    for (int i = 0; i < kIterations; ++i) {
        const Seed& seed = seeds[rng() % seeds.size()];
        const std::vector<uint8_t> input = test::mutate(seed.octets, rng);
        runParser(input, seed.legacy, rng);
        if (i % 2 == 0) runParser(input, !seed.legacy, rng);
        if (i % 8 == 0) runOldProtocol(input);
        if (i % 8 == 1) runStreamReader(input, rng);
        if (HasFailure()) {
            ADD_FAILURE() << "seed " << kSeed << ", iteration " << i << ": " << test::toHex(input);
            return;
        }
    }
}

}  // namespace
}  // namespace protocol
