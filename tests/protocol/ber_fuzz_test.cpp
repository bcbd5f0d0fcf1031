// Runs the readers over mutated valid messages: every input must either
// decode or raise protocol::EBer, never abort, leak or touch freed memory
// (the sanitizer build runs this too). Fixed seed, bounded iterations.
#include <gtest/gtest.h>

#include <random>

#include "protocol/ber_parser.h"
#include "protocol/old_protocol.h"
#include "protocol/stream/ber_stream.h"
#include "tests/protocol/fake_streams.h"
#include "tests/protocol/fuzz_mutate.h"
#include "tests/protocol/message_samples.h"
#include "tests/protocol/test_messages.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

const TestProtocol kProtocol;

std::vector<std::vector<uint8_t>> seeds() {
    std::vector<std::vector<uint8_t>> out;
    TCheckin checkin;
    for (int i = 0; i < 4; ++i) {
        auto r = std::make_unique<TResult>();
        r->checkTime = -i * 1000;
        r->comment = "comment " + std::to_string(i);
        r->status = i;
        r->path = {"root", "g" + std::to_string(i)};
        if (i == 0) r->value.reset(new BerIntegerTemplate<int32_t>(300, BE_INTEGER));
        if (i == 1) r->value.reset(new BerReal(-1.0e10, BE_REAL));
        if (i == 2) r->value.reset(new BerNull(BE_NULL, true));
        if (i == 3) r->value.reset(new BerString(65536, BE_STRING_CURRENT));
        checkin.results.emplace_back(std::move(r));
    }
    out.push_back(encode(checkin, false));
    TNumbers numbers;
    numbers.small = -3;
    numbers.wide = -123456789012345LL;
    numbers.uwide = 0x8000000000000000ull;
    numbers.real = 3.25;
    numbers.flag = true;
    numbers.reals = {1.0, -2.0};
    numbers.tags = {1, 0xFFFFFFFFu};
    numbers.statuses = {0, 128};
    numbers.big = security::BigNum(0xDEADBEEFu);
    out.push_back(encode(numbers, false));
    out.push_back(encode(numbers, true));
    TWants wants;
    wants.version = 515;
    auto key = std::make_unique<TKey>();
    key->name = "node";
    key->domain = "domain";
    key->hasHallmark = true;
    wants.authentication.reset(key.release());
    out.push_back(encode(wants, false));
    out.push_back(encode(wants, true));
    TSelect select;
    select.pattern.reset(new TPattern);
    select.pattern->next.emplace_back(new TPattern);
    select.pattern->next.front()->hasTag = true;
    select.pattern->next.front()->next.emplace_back(new TPattern);
    select.pattern->wanted = {"a", "b"};
    out.push_back(encode(select, false));
    std::vector<uint8_t> two = encode(TAck(), false);
    const std::vector<uint8_t> high = encode(THwScanResp(), false);
    two.insert(two.end(), high.begin(), high.end());
    out.push_back(two);
    // Definite lengths and surplus elements.
    out.push_back(
        test::hex("6A 80 30 80 30 10 02 01 01 04 00 0A 00 30 00 05 00 04 03 61 62 63 "
                  "00 00 31 80 30 03 02 01 01 A5 80 04 00 00 00 00 00 00 00"));
    return out;
}

using test::mutate;

// Parses in random pieces; re-encodes and re-reads what decodes.
void runParser(const BerProtocol& protocol, const std::vector<uint8_t>& input, bool legacy,
               std::mt19937& rng) {
    try {
        BerParser parser(protocol, legacy);
        std::size_t at = 0;
        while (at < input.size()) {
            const std::size_t piece = 1 + rng() % 9;
            const std::size_t n = std::min(piece, input.size() - at);
            const std::size_t used =
                parser.parse(input.data() + at, n, BerParser::Stop::whileMessageWaits);
            at += used;
            while (auto message = parser.takeMessage()) {
                const std::vector<uint8_t> again = encode(*message, legacy);
                BerParser check(protocol, legacy);
                check.parse(again.data(), again.size(), BerParser::Stop::never);
                EXPECT_TRUE(check.hasMessage());
            }
        }
    } catch (const EBer&) {
    }
}

void runOldProtocol(const BerProtocol& protocol, const std::vector<uint8_t>& input, bool stop) {
    try {
        old_protocol::BerReader reader(protocol, std::make_unique<old_protocol::StringIo>(
                                                     std::string(input.begin(), input.end())));
        for (int guard = 0; guard < 10000; ++guard) {
            const bool more = reader.processInput(stop);
            while (reader.popValue()) {
            }
            if (!more && !stop) break;
            if (!more && stop && reader.popValue() == nullptr) {
                if (!reader.processInput(stop)) break;
            }
        }
    } catch (const EBer&) {
    }
}

// The stream reader over the same input in random pieces: it ends failed,
// at the end of the stream, or with every message read.
void runStreamReader(const BerProtocol& protocol, const std::vector<uint8_t>& input,
                     std::mt19937& rng) {
    test::FakeIStream in(1 + rng() % 16);
    in.deliver(input);
    in.end();
    BerReader reader(protocol, &in);
    for (int guard = 0; guard < 100000; ++guard) {
        try {
            reader.prepareWait();
            (void)reader.read();
        } catch (const io::EEndOfStream&) {
            return;
        } catch (const error::ESystemError& e) {
            EXPECT_EQ(e.message().rfind("BerReader: ", 0), 0u);
            return;
        }
    }
    ADD_FAILURE() << "the reader never finished";
}

// Mutates the seeds and runs every reader over the results. The first
// failure names the generator's seed, the iteration and its input.
void fuzz(const BerProtocol& protocol, const std::vector<std::vector<uint8_t>>& corpus,
          int iterations, uint32_t seedOfRun) {
    std::mt19937 rng(seedOfRun);
    for (int i = 0; i < iterations; ++i) {
        const auto& seed = corpus[rng() % corpus.size()];
        const std::vector<uint8_t> input = mutate(seed, rng);
        runParser(protocol, input, false, rng);
        runParser(protocol, input, true, rng);
        if (i % 4 == 0) runOldProtocol(protocol, input, (i / 4) % 2 == 0);
        if (i % 4 == 1) runStreamReader(protocol, input, rng);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "seed " << seedOfRun << ", iteration " << i << ": "
                          << test::toHex(input);
            return;
        }
    }
}

TEST(BerFuzz, MutatedMessagesNeverAbort) {
    std::vector<std::vector<uint8_t>> corpus;
    try {
        corpus = seeds();
    } catch (const error::Exception& e) {
        FAIL() << e.toString();
    }
    for (const auto& seed : corpus) {
        EXPECT_TRUE(test::decodeError(kProtocol, seed).empty() ||
                    test::decodeError(kProtocol, seed, true).empty())
            << test::decodeError(kProtocol, seed);
    }
    fuzz(kProtocol, corpus, 20000, 20261219);
}

// The login and agent messages, filled in small variants and both forms.
// What decodes is written again, so messages that arrived without their
// optional unions reach the writer too.
TEST(BerFuzz, MutatedLoginAndAgentMessagesNeverAbort) {
    const test::SampleProtocol protocol;
    std::vector<std::vector<uint8_t>> corpus;
    for (const test::Sample& sample : test::samples()) {
        if (!sample.topLevel) continue;
        for (int variant : {0, 3, 4}) {
            for (bool legacy : {false, true}) {
                corpus.push_back(encode(*sample.make(variant, legacy), legacy));
            }
        }
    }
    fuzz(protocol, corpus, 10000, 20261220);
}

}  // namespace
}  // namespace protocol
