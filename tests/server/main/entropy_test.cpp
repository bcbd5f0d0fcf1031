// The daemon's entropy pool, its timing source, the counter-mode generator
// and the step that answers the programs' requests for random bytes.
#include "server/main/entropy.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <regex>

#include "common/errors.h"
#include "queues/messages.h"
#include "tql/md5.h"

namespace kelvund {
namespace {

// The digest state of a fresh MD5 in the saved form.
const std::string kFreshState =
    "67452301efcdab8998badcfe10325476" + std::string(16, '0') + std::string(128, '0');

// Two lowercase digits for each byte, high half first, so 0x5c gives "5c". That is the form the
// pool part of a saved pool has, which lets the tests build saved forms with it.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The reverse of hex. The loop needs a whole pair, so a last single digit is dropped, and
// std::stoul throws on a pair that does not start with a hex digit.
std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A pool holding n known bytes (0, 1, 2, ...), no credit, a fresh digest.
EntropyPool poolOf(std::size_t n) {
    std::string bytes;
    // The cast wraps after 255, so byte 256 is 0 again; pools larger than 256 bytes repeat the
    // sequence.
    for (std::size_t i = 0; i < n; ++i) bytes += hex({static_cast<uint8_t>(i)});
    EntropyPool pool;
    // The saved form is pool bytes in hex, credit in decimal and digest state in hex, joined by
    // colons. Loading it sets an exact size without passing through add, which grows the pool 16
    // bytes at a time.
    pool.loadEntropy(bytes + ":0:" + kFreshState);
    return pool;
}

// The threshold is a credit of 256. At 255 the two bytes stay in the running digest and the pool
// is empty; one more credit with "c" completes it, appends the 16 digest bytes and sets the credit
// back to 0.
TEST(EntropyPool, CreditOfAWholeDigestTurnsItIntoSixteenPoolBytes) {
    EntropyPool pool;
    pool.add("ab", 2, 255);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.credit(), 255u);
    pool.add("c", 1, 1);
    // The bytes are the digest of everything mixed in since the last one.
    EXPECT_EQ(hex(pool.bytes()), security::md5Hex("abc"));
    EXPECT_EQ(pool.credit(), 0u);
    // The digest starts anew.
    pool.add("abc", 3, 256);
    // Had the old digest gone on, this would be the MD5 of "abcabc" and not of "abc".
    EXPECT_EQ(hex(pool.take(16)), security::md5Hex("abc"));
}

// The size is checked before a digest is appended, not after, so the pool may end up to 15 bytes
// past the point where growth stops: 4090 grows to 4106, but 4106 does not grow.
TEST(EntropyPool, GrowsOnlyWhileBelowItsCapacity) {
    EntropyPool pool = poolOf(4090);
    pool.add("x", 1, 256);
    EXPECT_EQ(pool.size(), 4106u);
    pool.add("y", 1, 256);
    EXPECT_EQ(pool.size(), 4106u);
    EXPECT_EQ(pool.credit(), 256u);
    // The credit waits until a take makes room.
    pool.take(11);
    EXPECT_EQ(pool.size(), 4095u);
    // No new credit is needed here: the 256 left over from "y" is enough once there is room. 4095
    // + 16 = 4111 is also the bound for pure requests tested further down.
    pool.add("z", 1, 0);
    EXPECT_EQ(pool.size(), 4111u);
    EXPECT_EQ(pool.credit(), 0u);
    // The longest saved form: 4111 bytes as 8222 digits, two colons, a 32-bit credit of up to 10
    // digits and 176 digits of digest state make 8410.
    EXPECT_LE(pool.saveEntropy().size(), 8410u);
}

// Bytes leave from the end of the pool but keep their order, so taking 2 of 0 to 4 gives 3, 4 and
// not 4, 3. Asking for more than the pool holds aborts the process, so callers must ask available
// first.
TEST(EntropyPool, TakeGivesTheNewestBytes) {
    EntropyPool pool = poolOf(5);
    EXPECT_TRUE(pool.available(5));
    EXPECT_FALSE(pool.available(6));
    EXPECT_EQ(pool.take(2), (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(pool.bytes(), (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(pool.take(0), std::vector<uint8_t>{});
    EXPECT_DEATH(pool.take(4), "Assertion failed: Not enough entropy");
}

TEST(EntropyPool, StretchFillsFromClockReadings) {
    int readings = 0;
    // Each reading is one microsecond later than the last, and the counter shows how often stretch
    // had to read the clock.
    Clock clock = [&] { return TimeOfDay{100, 1000 + readings++}; };
    EntropyPool pool;
    std::vector<uint8_t> seed = pool.stretch(32, clock);
    EXPECT_EQ(seed.size(), 32u);
    EXPECT_EQ(readings, 8);  // four readings for every 16 bytes
    // The two digests made for the 32 bytes were handed out in full, so nothing stretched stays
    // behind to pass for pool bytes.
    EXPECT_EQ(pool.size(), 0u);
    // With enough bytes in the pool nothing is read.
    EntropyPool full = poolOf(40);
    EXPECT_EQ(full.stretch(32, clock).size(), 32u);
    EXPECT_EQ(readings, 8);
    EXPECT_EQ(full.size(), 8u);
}

TEST(EntropyPool, SavedFormOfAnEmptyPool) {
    EntropyPool pool;
    // No data and a credit below 256 leave the digest fresh, so the saved form is an empty pool
    // part, the credit and kFreshState.
    pool.add("", 0, 5);
    EXPECT_EQ(pool.saveEntropy(), ":5:" + kFreshState);

    // Loading it empties the pool and keeps credit and digest as they are.
    EntropyPool other = poolOf(20);
    // The credit of 7 and the digest over "abc" differ from the 5 and the fresh digest loaded
    // next, so the checks can tell which of the two were kept.
    other.add("abc", 3, 7);
    std::string before = other.saveEntropy();
    other.loadEntropy(":5:" + kFreshState);
    EXPECT_EQ(other.size(), 0u);
    EXPECT_EQ(other.credit(), 7u);
    // From the first colon on, the text holds credit and digest but no pool bytes, which are the
    // one part expected to change.
    EXPECT_EQ(other.saveEntropy(), before.substr(before.find(':')));
}

TEST(EntropyPool, SavedFormTakesTheDigestUpWhereItWas) {
    EntropyPool pool = poolOf(3);
    // Spread over a block boundary, with a partly filled block at the end.
    std::string data(100, 'q');
    // An MD5 block has 64 bytes, so 100 bytes leave one block processed and 36 bytes waiting. The
    // saved form must carry both the chaining state and those 36 bytes.
    pool.add(data.data(), data.size(), 17);
    std::string saved = pool.saveEntropy();
    EXPECT_TRUE(std::regex_match(saved, std::regex("000102:17:[0-9a-f]{176}"))) << saved;
    // The bit count: 100 bytes, high word first.
    EXPECT_EQ(saved.substr(7 + 3 + 32, 16), "0000000000000320");

    EntropyPool restored;
    restored.loadEntropy(saved);
    EXPECT_EQ(restored.saveEntropy(), saved);
    pool.add("end", 3, 256);
    restored.add("end", 3, 256);
    EXPECT_EQ(restored.bytes(), pool.bytes());
    // The first three bytes are the ones poolOf put there; the digest over all 103 bytes follows
    // them.
    EXPECT_EQ(hex(std::vector<uint8_t>(pool.bytes().begin() + 3, pool.bytes().end())),
              security::md5Hex(data + "end"));
}

TEST(EntropyPool, SavedFormsThatCannotBeLoaded) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The cases are too few and too many fields, a digest state too short and one digit too long,
    // and a bad character in each of the three fields. The last has the right length of 176 and
    // fails on its final digit, after everything else could be read.
    for (const Case& c : {
             Case{"00:0", "Malformed entropy"},
             Case{"00:0:" + kFreshState + ":", "Malformed entropy"},
             Case{"00:0:abc", "Malformed md5 state"},
             Case{"00:0:" + kFreshState + "0", "Malformed md5 state"},
             Case{"0g:0:" + kFreshState, "Unexpected character"},
             Case{"00:x:" + kFreshState, "Error parsing: \"x\""},
             Case{"00:0:" + std::string(175, '0') + "z", "Unexpected character"},
         }) {
        EntropyPool pool = poolOf(4);
        std::string before = pool.saveEntropy();
        try {
            pool.loadEntropy(c.text);
            ADD_FAILURE() << c.text;
        } catch (const error::EParseError& e) {
            EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
        }
        // A failed load must change nothing, so the whole text has to be parsed before any of it
        // is stored.
        EXPECT_EQ(pool.saveEntropy(), before) << c.text;
    }
    // A last single digit of the pool part is passed over.
    EntropyPool pool;
    // Five digits give the pairs 01 and 02; the "f" left over is no error, unlike the "0g" above.
    pool.loadEntropy("0102f:9:" + kFreshState);
    EXPECT_EQ(pool.bytes(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(pool.credit(), 9u);
}

TEST(EntropyPool, FreshBytesChangeEveryPoolByteAndTheDigest) {
    EntropyPool pool = poolOf(20);
    // The first 20 bytes are for the pool, one for each byte there; the other 64, one MD5 block,
    // are for the digest.
    std::vector<uint8_t> fresh(20 + 64);
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<uint8_t>(0x80 | i);
    std::string before = pool.saveEntropy();
    pool.mixFresh(fresh);
    // Fresh bytes are combined by exclusive or, so here each result is 0x80. That way they add to
    // what the pool held and do not replace it.
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(pool.bytes()[i], uint8_t(i ^ (0x80 | i)));
    EXPECT_EQ(pool.credit(), 0u);
    std::string after = pool.saveEntropy();
    // The last colon starts the digest state, so pool and credit are left out of the comparison.
    EXPECT_NE(after.substr(after.rfind(':')), before.substr(before.rfind(':')));
}

// The steps share one source and one pool, so their order matters: each interval runs from the
// step before, and the shortest one is carried along. After the 2 us step the bar falls from 30 us
// to 6 us.
TEST(TimingEntropySource, CreditsIntervalsOfAtLeastThreeTimesTheShortest) {
    EntropyPool pool;
    TimingEntropySource timing;
    struct Step {
        TimeOfDay now;
        uint32_t credit;  // the pool's credit after the sample
    };
    for (const Step& s : {
             Step{{10, 0}, 0},   // the first sample has no credit
             Step{{10, 10}, 0},  // 10 us: the shortest interval so far
             Step{{10, 39}, 0},  // 29 us: shorter than three times 10
             Step{{10, 69}, 1},  // 30 us
             Step{{11, 69}, 2},  // one second
             Step{{11, 71}, 2},  // 2 us: the new shortest
             Step{{11, 77}, 3},  // 6 us
         }) {
        timing.sample(pool, s.now);
        EXPECT_EQ(pool.credit(), s.credit) << s.now.microseconds;
    }
}

TEST(TimingEntropySource, MixesTheIntervalInTenMillionthsOfASecond) {
    EntropyPool pool;
    TimingEntropySource timing;
    timing.sample(pool, {5, 7});
    timing.sample(pool, {5, 8});   // the shortest interval: not mixed in
    timing.sample(pool, {6, 13});  // 1 s 5 us
    EntropyPool expected;
    uint8_t first[4] = {7, 0, 0, 0};
    uint32_t value = 10000005;  // not 1000005
    uint8_t second[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                         uint8_t(value >> 24)};
    expected.add(first, 4, 0);
    expected.add(second, 4, 1);
    // The credit is only 1, so no digest has moved to the pool. What was mixed in shows in the
    // digest state, which is why the saved forms are compared.
    EXPECT_EQ(pool.saveEntropy(), expected.saveEntropy());
}

TEST(RandomGenerator, CounterBlockAddsOneLittleEndian) {
    struct Case {
        std::vector<uint8_t> before, after;
    };
    // Here "ones" has all bits set. Adding one to it wraps to zero with the carry dropped, and
    // adding one to 0xff in byte 0 carries into byte 1.
    std::vector<uint8_t> zeros(16, 0), ones(16, 0xff);
    std::vector<uint8_t> one = zeros, carried = zeros, low = zeros;
    one[0] = 1;
    carried[1] = 1;
    low[0] = 0xff;
    for (Case c : {Case{zeros, one}, Case{low, carried}, Case{ones, zeros}}) {
        incrementCounter(c.before.data());
        EXPECT_EQ(c.before, c.after);
    }
}

std::vector<uint8_t> fipsSeed() {
    // The key and plain text of the AES-128 example of FIPS-197.
    return unhex("000102030405060708090a0b0c0d0e0f00112233445566778899aabbccddeeff");
}

// The first 16 seed bytes are the AES key and the next 16 the counter block. The expected text is
// the cipher text of that example, so the first output enciphers the counter as seeded, before it
// is incremented.
TEST(RandomGenerator, KeyThenCounterBlockFromTheSeed) {
    RandomGenerator g(fipsSeed());
    std::vector<uint8_t> out(16);
    g.generate(out.data(), out.size());
    EXPECT_EQ(hex(out), "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(g.produced(), 16u);
}

// The pieces 5, 0, 11 and 24 stop inside a block, at its end and in the middle of the third. The
// unused rest of a block must be kept for the next call, and produced counts the 40 bytes given
// out, not the 48 enciphered.
TEST(RandomGenerator, OutputDoesNotDependOnHowItIsAskedFor) {
    RandomGenerator whole(fipsSeed()), split(fipsSeed());
    std::vector<uint8_t> a(40), b(40);
    whole.generate(a.data(), a.size());
    split.generate(b.data(), 5);
    split.generate(b.data() + 5, 0);
    split.generate(b.data() + 5, 11);
    split.generate(b.data() + 16, 24);
    EXPECT_EQ(a, b);
    EXPECT_EQ(split.produced(), 40u);
    // The second block enciphers the counter plus one (byte 0 first).
    std::vector<uint8_t> next = fipsSeed();
    // Index 16 is byte 0 of the counter block, after the key. It is 0 in this seed, so adding 1
    // needs no carry.
    next[16] += 1;
    RandomGenerator shifted(next);
    std::vector<uint8_t> c(16);
    shifted.generate(c.data(), c.size());
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 16, a.begin() + 32), c);
}

TEST(RandomGenerator, SeedMustBeKeyAndBlock) {
    for (std::size_t size : {0u, 31u, 33u})
        EXPECT_DEATH({ RandomGenerator g{std::vector<uint8_t>(size)}; },
                     "Assertion failed: Entropy of wrong size");
}

// The service over a clock that the test moves and fresh bytes that are
// all zero, so that the pool keeps the bytes the test put there.
class EntropyServiceTest : public ::testing::Test {
  protected:
    // Events are cloned because the service passes them by reference and the tests read them
    // later. The clock moves 7 us with each reading, and zero bytes leave the pool unchanged under
    // exclusive or.
    EntropyServiceTest()
        : service([this](const std::string& t) { logs.push_back(t); },
                  [this](queues::event& e) { sent.push_back(e.clone()); },
                  [this] {
                      return TimeOfDay{1000, micro += 7};
                  },
                  [](void* p, std::size_t n) { std::memset(p, 0, n); }) {}

    // The cast holds for the two answer types these tests receive, whose data is a std::string. A
    // missing event throws from at() and does not read past the end.
    const std::string& bytesOf(std::size_t i) const {
        return *static_cast<const std::string*>(sent.at(i)->data);
    }
    // Fills the pool with n more bytes of digests.
    void grow(std::size_t n) {
        // Each add has the credit for one digest, so n is rounded up to a multiple of 16. It works
        // while the pool is below its capacity.
        for (std::size_t i = 0; i < n; i += 16) service.pool().add("g", 1, 256);
    }

    std::vector<std::string> logs;
    std::vector<std::unique_ptr<queues::event>> sent;
    int64_t micro = 0;
    // Declared last because its callbacks use the members above: they exist before the service is
    // built and outlive it.
    EntropyService service;
};

TEST_F(EntropyServiceTest, FirstStartSeedsFromStretchedEntropyThenReseeds) {
    service.start("");
    EXPECT_EQ(service.pool().size(), 0u);
    service.step();
    EXPECT_TRUE(logs.empty());
    // Without a request no generator is made, so stretched entropy is not used before somebody
    // needs random bytes.
    EXPECT_EQ(service.generator(), nullptr);

    // 7 is the queue the answer goes to and 41 the number it carries in inresponse; the pair holds
    // the byte count and whether pure bytes are preferred.
    service.queuePseudoRandom(7, 41, {20, false});
    service.step();
    ASSERT_EQ(logs,
              std::vector<std::string>{"Seeding random number generator with stretched entropy"});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->type, queues::RETURN_PSEUDO_RANDOM);
    EXPECT_EQ(sent[0]->dest, 7);
    EXPECT_EQ(sent[0]->inresponse, 41);
    EXPECT_EQ(bytesOf(0).size(), 20u);

    // Not yet 32 pure bytes: the stretched generator stays.
    grow(16);
    service.step();
    EXPECT_EQ(logs.size(), 1u);
    grow(16);
    service.step();
    EXPECT_EQ(logs.back(), "Re-seeding random number generator");
    // All 32 bytes went into the new key and counter block.
    EXPECT_EQ(service.pool().size(), 0u);
    service.step();
    grow(32);
    service.step();
    EXPECT_EQ(logs.size(), 2u);  // pure seeding is not repeated
}

TEST_F(EntropyServiceTest, PureRequestsAreAnsweredInOrder) {
    service.start(hex(std::vector<uint8_t>(72, 0xaa)) + ":0:" + kFreshState);
    service.step();
    EXPECT_EQ(logs, std::vector<std::string>{"Seeding random number generator"});
    // Seeding took 32 of the 72 bytes.
    EXPECT_EQ(service.pool().size(), 40u);

    // 48 is more than the 40 bytes there. The 1-byte request could be met at once, but answering
    // it first would let small requests starve a large one.
    service.queuePureEntropy(3, 1, 48);
    service.queuePureEntropy(4, 2, 1);
    service.step();
    EXPECT_TRUE(sent.empty());  // the 1-byte request waits behind the first
    EXPECT_EQ(service.waitingPure(), 2u);
    grow(16);
    service.step();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->type, queues::RETURN_PURE_ENTROPY);
    EXPECT_EQ(sent[0]->dest, 3);
    EXPECT_EQ(sent[0]->inresponse, 1);
    EXPECT_EQ(bytesOf(0).size(), 48u);
    EXPECT_EQ(sent[1]->dest, 4);
    EXPECT_EQ(bytesOf(1).size(), 1u);
    // 40 + 16 - 48 - 1 = 7.
    EXPECT_EQ(service.pool().size(), 7u);
    EXPECT_EQ(service.waitingPure(), 0u);
}

TEST_F(EntropyServiceTest, PreferredPureBytesComeFirst) {
    service.start(hex(std::vector<uint8_t>(48, 0x5c)) + ":0:" + kFreshState);
    service.step();  // seeds from 32 of them
    ASSERT_EQ(service.pool().size(), 16u);
    service.queuePseudoRandom(5, 9, {20, true});
    service.queuePseudoRandom(5, 10, {3, true});
    service.step();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(bytesOf(0).substr(0, 16), std::string(16, '\x5c'));
    EXPECT_EQ(bytesOf(0).size(), 20u);
    // The first request got 16 pool bytes and 4 generated ones; the second found the pool empty
    // and got all 3 from the generator. Pure bytes do not count as output.
    EXPECT_EQ(service.generator()->produced(), 4u + 3u);
    EXPECT_EQ(service.pool().size(), 0u);
    EXPECT_EQ(sent[1]->inresponse, 10);
}

TEST_F(EntropyServiceTest, ReseedsAfterAMebibyteOfOutput) {
    service.start(hex(std::vector<uint8_t>(32, 1)) + ":0:" + kFreshState);
    service.step();
    service.queuePseudoRandom(5, 1, {0x100000 - 1, false});
    service.step();
    // Enough for a new seed, so the output count alone decides whether the generator is replaced.
    grow(32);
    service.step();
    EXPECT_EQ(logs.size(), 1u);  // one byte short
    service.queuePseudoRandom(5, 2, {1, false});
    service.step();  // answers; the output reaches the limit
    // A step looks at the seed before it answers, so reaching the limit takes effect one step
    // later. The new generator counts from 0.
    service.step();
    EXPECT_EQ(logs.back(), "Re-seeding random number generator");
    EXPECT_EQ(service.generator()->produced(), 0u);
}

// The limit asks for a new seed but does not block. With an empty pool the old generator still
// answers, and no stretched seed is made in its place.
TEST_F(EntropyServiceTest, WithoutPoolBytesTheWornGeneratorGoesOn) {
    service.start(hex(std::vector<uint8_t>(32, 1)) + ":0:" + kFreshState);
    service.step();
    service.queuePseudoRandom(5, 1, {0x100000, false});
    service.step();
    service.queuePseudoRandom(5, 2, {8, false});
    service.step();
    EXPECT_EQ(logs.size(), 1u);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(EntropyServiceTest, UnreadableSavedFormStartsEmpty) {
    service.start("not entropy");
    EXPECT_EQ(logs, std::vector<std::string>{
                        "Cannot load the saved entropy, starting without it: Malformed entropy"});
    EXPECT_EQ(service.pool().size(), 0u);
}

TEST_F(EntropyServiceTest, FreshBytesAreMixedInAtStart) {
    std::string saved = hex(std::vector<uint8_t>(32, 0)) + ":3:" + kFreshState;
    // Without a clock and a source of fresh bytes the service uses its own defaults, so this start
    // mixes in real random bytes.
    EntropyService real([](const std::string&) {}, [](queues::event&) {});
    real.start(saved);
    EXPECT_EQ(real.pool().size(), 32u);
    // Fresh bytes earn no credit: the saved 3 stays.
    EXPECT_EQ(real.pool().credit(), 3u);
    EXPECT_NE(real.save(), saved);
    EXPECT_NE(real.pool().bytes(), std::vector<uint8_t>(32, 0));
}

// Requests above the bounds are answered at once with no bytes and one log
// line, and hold up nothing behind them; requests at the bounds are served.
struct BoundCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    std::string label;
    bool pure;
    // Signed, so a request can carry a negative size, which has to be refused before it is used as
    // a length.
    int32_t bytes;
    bool refused;
};

class EntropyRequestBound : public EntropyServiceTest,
                            public ::testing::WithParamInterface<BoundCase> {};

TEST_P(EntropyRequestBound, AboveItTheAnswerIsEmptyAndImmediate) {
    const BoundCase& c = GetParam();
    service.start(hex(std::vector<uint8_t>(48, 7)) + ":0:" + kFreshState);
    // The 16 bytes left are just enough for the pure request of 16 that follows a refused one.
    service.step();  // seeds from 32 of them
    if (c.pure)
        service.queuePureEntropy(4, 30, c.bytes);
    else
        service.queuePseudoRandom(4, 30, {c.bytes, false});
    // No step has run yet: the refusal is sent by the queue call itself. A pure request of 4112
    // could never be met, as the pool holds at most 4111, and would block the pure queue for good.
    if (c.refused) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->type,
                  c.pure ? queues::RETURN_PURE_ENTROPY : queues::RETURN_PSEUDO_RANDOM);
        EXPECT_EQ(sent[0]->dest, 4);
        EXPECT_EQ(sent[0]->inresponse, 30);
        EXPECT_EQ(bytesOf(0), "");
        EXPECT_EQ(logs.back(), "Refusing a request of [skio] for " + std::to_string(c.bytes) +
                                   (c.pure ? " bytes of pure entropy" : " pseudo-random bytes") +
                                   (c.bytes < 0 ? ": a size is never negative"
                                    : c.pure    ? ": at most 4111 are served"
                                                : ": at most 1048576 are served"));
    } else {
        // An accepted request is answered by step, not by the queue call.
        EXPECT_TRUE(sent.empty());
    }
    // The next request of its kind is answered.
    if (c.pure)
        service.queuePureEntropy(4, 31, 16);
    else
        service.queuePseudoRandom(4, 31, {16, false});
    service.step();
    if (!c.refused) {
        // The pure request at the bound waits for a pool that big, with the
        // next one behind it.
        EXPECT_EQ(service.waitingPure(), c.pure ? 2u : 0u);
        // With 16 bytes in the pool neither pure request can be answered, so there are no events
        // to check.
        if (c.pure) return;
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(bytesOf(0).size(), static_cast<std::size_t>(c.bytes));
        return;
    }
    // The refusal and the answer to the second request.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]->inresponse, 31);
    EXPECT_EQ(bytesOf(1).size(), 16u);
    EXPECT_EQ(service.waitingPure(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EntropyRequestBound,
                         ::testing::Values(BoundCase{"PseudoAtTheBound", false, 0x100000, false},
                                           BoundCase{"PseudoAboveIt", false, 0x100001, true},
                                           BoundCase{"PseudoHuge", false, INT32_MAX, true},
                                           BoundCase{"PureAtTheBound", true, 4111, false},
                                           BoundCase{"PureAboveIt", true, 4112, true},
                                           BoundCase{"PureHuge", true, INT32_MAX, true},
                                           // A faulty sibling's request.
                                           BoundCase{"PseudoNegative", false, -1, true},
                                           BoundCase{"PseudoMostNegative", false, INT32_MIN, true},
                                           BoundCase{"PureNegative", true, -1, true},
                                           BoundCase{"PureMostNegative", true, INT32_MIN, true}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace kelvund
