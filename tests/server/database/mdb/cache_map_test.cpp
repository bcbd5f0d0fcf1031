/*
 * Checks a hash table with prime bucket counts and open addressing: insert and find answer
 * positions, and erase takes one. Home functions chosen by the tests put keys in known buckets, so
 * probe lengths, growth and the purging of deleted buckets have predictable numbers. The last test
 * replays random steps against std::map to reach mixtures the fixed layouts leave out.
 */
#include "server/database/mdb/cache_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// A key that names its own home bucket, so that a test lays out probe
// sequences as it likes.
struct PlacedKey {
    uint32_t home = 0;
    uint32_t tag = 0;
    friend bool operator==(const PlacedKey&, const PlacedKey&) = default;
};
struct PlacedHome {
    uint64_t operator()(const PlacedKey& k) const { return k.home; }
};
using PlacedMap = mdb::CacheMap<PlacedKey, PlacedHome>;

struct IdentityHome {
    uint64_t operator()(uint32_t k) const { return k; }
};

// One step of a layout: insert the key, or erase it (it was inserted).
struct Step {
    bool insert;
    PlacedKey key;
};
struct ProbeCase {
    std::string label;
    std::vector<Step> layout;
    PlacedKey probe;
    bool found;
    // Non-empty buckets, live or deleted, examined after the home bucket, with the matching one
    // included.
    uint64_t jumps;
};

// kA to kD share home 5; kWrapA and kWrapB share 508, the last of 509 buckets, so the second one
// inserted goes on to bucket 0.
constexpr PlacedKey kA{5, 1}, kB{5, 2}, kC{5, 3}, kD{5, 4}, kWrapA{508, 1}, kWrapB{508, 2};

class SlowFind : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(SlowFind, CountsTheNonEmptyBucketsPastHome) {
    const ProbeCase& c = GetParam();
    PlacedMap map;
    for (const Step& s : c.layout) {
        if (s.insert) {
            ASSERT_TRUE(map.insert(s.key, s.key.tag, nullptr).second);
        } else {
            auto p = map.find(s.key);
            ASSERT_NE(p, map.end());
            map.erase(p);
        }
    }
    // Laying out the table may itself have moved the counter, so only the difference belongs to
    // the find below.
    uint64_t before = map.slowJumps();
    auto p = map.find(c.probe);
    EXPECT_EQ(p != map.end(), c.found);
    if (c.found) {
        EXPECT_EQ(map.at(p).value, c.probe.tag);
    }
    EXPECT_EQ(map.slowJumps() - before, c.jumps);
}

// In OtherKeyDeletedKey, kA, kB and kC fill buckets 5, 6 and 7. Erasing kB leaves 6 deleted but
// not empty, so the search for kC passes it and counts 6 and 7, giving 2. A search that stopped at
// a deleted bucket would lose kC.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SlowFind,
    ::testing::Values(
        ProbeCase{"EmptyHome", {}, kA, false, 0}, ProbeCase{"KeyAtHome", {{true, kA}}, kA, true, 0},
        ProbeCase{"OtherKeyThenKey", {{true, kA}, {true, kB}}, kB, true, 1},
        ProbeCase{
            "OtherKeyDeletedKey", {{true, kA}, {true, kB}, {true, kC}, {false, kB}}, kC, true, 2},
        ProbeCase{"DeletedHomeThenKey", {{true, kA}, {true, kB}, {false, kA}}, kB, true, 1},
        ProbeCase{"MissAfterTwoOthers", {{true, kA}, {true, kB}, {true, kC}}, kD, false, 2},
        ProbeCase{"MissAtDeletedHome", {{true, kA}, {false, kA}}, kA, false, 0},
        ProbeCase{"WrapsToBucketZero", {{true, kWrapA}, {true, kWrapB}}, kWrapB, true, 1}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.label; });

TEST(CacheMap, TheRemainderByEachPrimeIsTheDivisionsRemainder) {
    // The samples lie around 509 and 4294967291 and reach the 64-bit limit, so both small and very
    // large quotients are covered.
    const uint64_t xs[] = {
        0, 1, 508, 509, 4294967290, 4294967291, 0x9E3779B1ull * 0xFFFFFFFFull, UINT64_MAX};
    for (size_t i = 0; i < mdb::kCachePrimeCount; ++i)
        for (uint64_t x : xs) EXPECT_EQ(mdb::modCachePrime(x, i), x % mdb::cache_primes[i]);
}

TEST(CacheMap, GrowsToTheNextPrimeAtTheHundredAndTwentyEighthEntry) {
    mdb::CacheMap<uint32_t, IdentityHome> map;
    EXPECT_EQ(map.bucketCount(), 509u);
    for (uint32_t k = 0; k < 127; ++k) map.insert(k * 7, k, nullptr);
    EXPECT_EQ(map.bucketCount(), 509u);
    EXPECT_EQ(map.rehashes(), 0u);
    // Key 889 has home 380 among 509 buckets but 889 among 1021, so a position worked out before
    // the growth would be stale.
    auto [p, inserted] = map.insert(127 * 7, 127, nullptr);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(map.bucketCount(), 1021u);
    EXPECT_EQ(map.sizeIndex(), 1u);
    EXPECT_EQ(map.rehashes(), 1u);
    // The position answered after the growth is the entry's new bucket.
    EXPECT_EQ(map.at(p).key, 127u * 7);
    for (uint32_t k = 0; k < 128; ++k) {
        auto q = map.find(k * 7);
        ASSERT_NE(q, map.end());
        EXPECT_EQ(map.at(q).value, k);
    }
}

TEST(CacheMap, ALargeTableOnItsOwnPagesKeepsEveryEntryThroughItsGrowth) {
    mdb::CacheMap<uint32_t, IdentityHome> map;
    const uint32_t n = 40000;  // 262139 buckets of 32 bytes at the end
    // The growth ends at 262139 because 4 * 40000 = 160000 fits in it. The largest key, 519987,
    // exceeds that count, so homes also wrap round.
    for (uint32_t k = 0; k < n; ++k) map.insert(k * 13, k, nullptr);
    EXPECT_EQ(map.bucketCount(), 262139u);
    for (uint32_t k = 0; k < n; ++k) {
        auto p = map.find(k * 13);
        ASSERT_NE(p, map.end());
        ASSERT_EQ(map.at(p).value, k);
    }
}

TEST(CacheMap, ASecondInsertionOfALiveKeyChangesNothing) {
    mdb::CacheMap<uint32_t, IdentityHome> map;
    auto first = map.insert(3, 30, nullptr);
    auto second = map.insert(3, 31, nullptr);
    EXPECT_FALSE(second.second);
    EXPECT_EQ(second.first, first.first);
    EXPECT_EQ(map.at(first.first).value, 30u);
    EXPECT_EQ(map.liveCount(), 1u);
}

TEST(CacheMap, AnInsertionTakesADeletedHomeBucket) {
    mdb::CacheMap<uint32_t, IdentityHome> map;
    for (uint32_t k = 0; k < 4; ++k) map.insert(k, k, nullptr);
    map.erase(map.find(1));
    // Key 510 has home 510 - 509 = 1, the bucket just freed; reusing it keeps the occupied count
    // at 4 instead of 5.
    auto [p, inserted] = map.insert(1 + 509, 9, nullptr);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(p, 1u);
    EXPECT_EQ(map.liveCount(), 4u);
    EXPECT_EQ(map.occupiedCount(), 4u);
    EXPECT_EQ(map.rehashes(), 0u);
}

TEST(CacheMap, AnInsertionPurgesOnceOccupiedBucketsExceedThreeTimesTheLiveOnes) {
    mdb::CacheMap<uint32_t, IdentityHome> map;
    for (uint32_t k = 0; k < 10; ++k) map.insert(k, k, nullptr);
    for (uint32_t k = 0; k < 9; ++k) map.erase(map.find(k));
    EXPECT_EQ(map.liveCount(), 1u);
    EXPECT_EQ(map.occupiedCount(), 10u);
    EXPECT_EQ(map.rehashes(), 0u);  // erasing never purges
    // Home 100 was never used, so no deleted bucket is taken over. The rehash keeps the table's
    // size and drops the nine deleted buckets, leaving only keys 9 and 100.
    auto [p, inserted] = map.insert(100, 7, nullptr);
    EXPECT_EQ(map.rehashes(), 1u);
    EXPECT_EQ(map.occupiedCount(), 2u);
    EXPECT_EQ(map.bucketCount(), 509u);
    EXPECT_EQ(map.at(p).value, 7u);
    EXPECT_NE(map.find(9), map.end());
}

// Random insertions and erasures on a home function that piles every key
// into a few buckets, against std::map.
TEST(CacheMap, AgreesWithAnOrderedMapUnderHeavyCollisions) {
    struct Clustered {
        // Gives seven homes, 0, 61 and so on up to 366, so 85 or 86 of the 600 possible keys
        // compete for each.
        uint64_t operator()(uint32_t k) const { return (k % 7) * 61; }
    };
    mdb::CacheMap<uint32_t, Clustered> map;
    std::map<uint32_t, uint64_t> model;
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; ++step) {
        uint32_t k = rng() % 600;
        auto p = map.find(k);
        ASSERT_EQ(p != map.end(), model.count(k) == 1) << "step " << step;
        if (p != map.end()) {
            ASSERT_EQ(map.at(p).value, model[k]);
            if (rng() % 2 == 0) {
                map.erase(p);
                model.erase(k);
            }
        } else {
            ASSERT_TRUE(map.insert(k, step, nullptr).second);
            model[k] = step;
            // Checked only after an insertion, because erasures alone may push the occupied count
            // past three times the live one.
            ASSERT_LE(map.occupiedCount(), 3 * map.liveCount());
            ASSERT_LE(4 * map.liveCount(), map.bucketCount());
        }
        ASSERT_EQ(map.liveCount(), model.size());
        ASSERT_GE(map.occupiedCount(), map.liveCount());
    }
    uint64_t seen = 0;
    // The count catches skipped or repeated entries, and model.at throws for a key that should be
    // gone.
    map.forEachLive([&](const auto& b) {
        ++seen;
        EXPECT_EQ(model.at(b.key), b.value);
    });
    EXPECT_EQ(seen, model.size());
}

}  // namespace
