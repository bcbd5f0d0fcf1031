// Damaged input never ends the process: every read of a mangled event
// either yields an event or raises an exception of the error family.
#include <gtest/gtest.h>

#include <random>

#include "common/errors.h"
#include "memory_streams.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "samples.h"

namespace {

using namespace testing_streams;

// Encodes one event of type N, its payload filled by Sampler, as the undamaged input that the
// rounds below start from.
template <queues::event_t N>
std::string sampleBytes() {
    queues::event_of<N> e(2, 7);
    Sampler{}(e.payload);
    MemoryOStream out;
    fdio w(nullptr, &out);
    w << e;
    // The flush must come before the bytes are taken, since out.bytes holds only what has been
    // committed.
    w.flush();
    return out.bytes;
}

// Reads one event. (Only one: what follows a damaged event could name a
// type whose payload cannot be read at all yet.)
void readOne(const std::string& data) {
    // Areas of 7 bytes are smaller than an 8-byte word, so values have to be put together across
    // area boundaries.
    MemoryIStream in(data, 7);
    fdio r(&in, nullptr);
    r.setReadLimit(1 << 16);
    std::unique_ptr<queues::event> e;
    try {
        // Input that was cut short ends in EndOfData from the memory stream. An exception outside
        // the three caught types leaves this function, and the test reports its round before
        // rethrowing it.
        r >> e;
    } catch (const EndOfData&) {
    } catch (const error::EParseError&) {
    } catch (const error::ERange&) {
    }
}

// Runs 100 rounds for each listed type with a real payload. The first 4 bytes, the type word, are
// never overwritten, so the damage reaches that type's own decoder: in a 24-byte event the
// positions run from 4 to 23. One to four bytes are replaced, and about a third of the rounds also
// cut the result to a length between 0 and its full size.
TEST(Fuzz, MangledPayloadsAreRefusedOrRead) {
    // The seed is fixed so that a reported type and round can be reproduced.
    constexpr uint32_t kSeed = 12345;
    std::mt19937 rng(kSeed);
    int cases = 0;
#define KV_MESSAGE(n, NAME, Payload)                                                        \
    if constexpr (!is_placeholder<queues::message<n>::data>::value) {                       \
        std::string good = sampleBytes<n>();                                                \
        for (int round = 0; round < 100; ++round) {                                         \
            std::string bad = good;                                                         \
            int flips = 1 + static_cast<int>(rng() % 4);                                    \
            for (int f = 0; f < flips && bad.size() > 4; ++f) {                             \
                std::size_t at = 4 + rng() % (bad.size() - 4);                              \
                bad[at] = static_cast<char>(rng());                                         \
            }                                                                               \
            if (rng() % 3 == 0) bad.resize(rng() % (bad.size() + 1));                       \
            try {                                                                           \
                readOne(bad);                                                               \
            } catch (...) {                                                                 \
                ADD_FAILURE() << "seed " << kSeed << ", type " << n << ", round " << round; \
                throw;                                                                      \
            }                                                                               \
            ++cases;                                                                        \
        }                                                                                   \
    }
#include "queues/message_types.def"
#undef KV_MESSAGE
    // At 100 rounds a type, this needs at least 101 types, so a list that came out short cannot
    // pass unnoticed.
    EXPECT_GT(cases, 10000);
}

TEST(Fuzz, OversizeLengthsAndCountsAreRefused) {
    // A string length, a list count and a map count far beyond the limit.
    const std::string cases[] = {
        le32(12) + le32(0) + le32(0) + le32(0) + le64(~0ull),
        le32(68) + le32(0) + le32(0) + le32(0) + le32(0x7fffffff),
        le32(62) + le32(0) + le32(0) + le32(0) + le32(0x40000000),
        le32(169) + le32(0) + le32(0) + le32(0) + le64(0) + le64(0) + le64(0) + le64(0) +
            le32(0x10000000),
    };
    // Each input stops right after the huge number. A reader that accepted the number and read on
    // would meet EndOfData instead of the expected EParseError.
    for (const auto& data : cases) {
        MemoryIStream in(data);
        fdio r(&in, nullptr);
        std::unique_ptr<queues::event> e;
        EXPECT_THROW(r >> e, error::EParseError);
        EXPECT_TRUE(r.inputDropped());
    }
}

}  // namespace
