// The geometry of period detection: embedding, loop count, signed runs, the
// Poincare section, the next-return map and the clustering of its time
// steps into vertices.
#include "server/forecast/attractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/syserror.h"
#include "server/forecast/vertex_cluster.h"

namespace forecast {
namespace {

// Follows a sampled signal down to the grouping of its return times, with small inputs whose
// results can be worked out by hand and sine waves whose turn length is known. Refusals are
// compared as text: numericError gives the text of a caught ENumeric or an empty string when
// nothing is thrown, and any other exception passes on to the test. Each test builds its own data,
// but within a test an attractor, map or output vector is often reused, so the order of the calls
// matters.
template <typename F>
std::string numericError(F f) {
    try {
        f();
    } catch (const error::ENumeric& e) {
        return e.text();
    }
    return "";
}

vector ramp(std::size_t n) {
    vector v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
    return v;
}

TEST(Attractor, EmbedAndItsRefusals) {
    Attractor a;
    EXPECT_EQ(numericError([&] { a.embed(ramp(10), 5); }),
              "Attractor delay larger than half signal length");
    EXPECT_EQ(numericError([&] { a.embed(ramp(10), 0); }),
              "Attractor with zero time delay impossible");
    // Both refusals would fit an empty signal with delay 0; the expected text pins that the length
    // is checked before the zero delay.
    EXPECT_EQ(numericError([&] { a.embed({}, 0); }),
              "Attractor delay larger than half signal length");
    // A point is (v[i], v[i + 4], v[i + 8]), so ten samples leave 10 - 2 * 4 = 2 points. On a ramp
    // the second one is (1, 5, 9).
    a.embed(ramp(10), 4);
    ASSERT_EQ(a.points().size(), 2u);
    EXPECT_EQ(a.points()[1].x, 1);
    EXPECT_EQ(a.points()[1].y, 5);
    EXPECT_EQ(a.points()[1].z, 9);
    a.bounding_box();
    EXPECT_TRUE(a.box_valid());
    EXPECT_EQ(a.min_z, 8);
    EXPECT_EQ(a.max_z, 9);
    // Changing the number of points must drop the computed box, which would otherwise describe the
    // old points.
    a.resize(3);
    EXPECT_FALSE(a.box_valid());
    a.resize(0);
    EXPECT_EQ(numericError([&] { a.bounding_box(); }),
              "Cannot compute bounding box on empty attractor");
}

TEST(Attractor, CountLoops) {
    Attractor a;
    // Three values with delay 1 give one point and so no segment; the five values below give three
    // points, two segments, still under four.
    a.embed({1, 2, 3}, 1);
    EXPECT_EQ(numericError([&] { a.count_loops(); }),
              "Cannot compute loops in an attractor with no segments");
    a.embed({1, 2, 3, 4, 5}, 1);
    EXPECT_EQ(numericError([&] { a.count_loops(); }),
              "Cannot compute loops in an attractor with less than four segments");

    // One circle traced once: one run of each sign in both histograms.
    vector circle;
    // 100 samples make a turn, so delay 25 is a quarter turn and the 400 - 2 * 25 = 350 points go
    // round three and a half times; the count stays 2.
    for (int i = 0; i < 400; ++i) circle.push_back(std::sin(2 * std::numbers::pi * i / 100.0));
    a.embed(circle, 25);
    EXPECT_EQ(a.count_loops(), 2u);

    // A flat signal: every bin is NaN and none counts; no crash.
    a.embed(vector(100, 3.0), 10);
    EXPECT_EQ(a.count_loops(), 0u);
}

TEST(Attractor, SignedRunWeight) {
    struct Case {
        std::vector<int32_t> h;
        uint32_t runs;
        int64_t weight;
    };
    // Zeros do not end a run, and the weight adds the products of neighbouring run sums without
    // their sign. The first case has sums 5, -5 and 2, so 5 * 5 + 5 * 2 = 35; a single run has no
    // neighbour and weighs 0.
    const Case cases[] = {
        {{2, 0, 3, -1, -4, 2}, 3, 35},
        {{}, 0, 0},
        {{0, 0}, 0, 0},
        {{5, 1}, 1, 0},
        {{-2, 3}, 2, 6},
        // Large curves: the products leave the 32-bit range.
        {{100000, -100000}, 2, 10000000000},
    };
    for (const Case& c : cases) {
        // Starting at 99 shows that the count is written even for an empty histogram.
        uint32_t runs = 99;
        EXPECT_EQ(signed_run_weight(c.h, runs), c.weight);
        EXPECT_EQ(runs, c.runs);
    }
}

TEST(Poincare, CircleCrossesTheDiagonalOncePerTurnEachWay) {
    vector circle;
    for (int i = 0; i < 1000; ++i) circle.push_back(std::sin(2 * std::numbers::pi * i / 100.0));
    Attractor a;
    a.embed(circle, 25);
    std::vector<PoincarePoint> crossings;
    poincare_mapping(crossings, a, 0, 60);
    // Before the cut the curve crossed twice per turn; the cut keeps the
    // crossings up to the largest imbalance in position order, which lie on
    // one side of the circle.
    ASSERT_FALSE(crossings.empty());
    for (const PoincarePoint& p : crossings) EXPECT_EQ(p.direction, crossings[0].direction);
    EXPECT_GE(crossings.size(), 9u);
    EXPECT_LE(crossings.size(), 10u);

    std::vector<ReturnMapPoint> map;
    next_return_map(map, crossings);
    // One turn is 100 samples at a step of 60, hence 6000 between crossings of the same direction.
    for (const ReturnMapPoint& p : map) EXPECT_NEAR(p.dt, 6000, 1e-6);

    Attractor empty;
    EXPECT_EQ(numericError([&] { poincare_mapping(crossings, empty, 0, 1); }),
              "Cannot generate poincare mapping from empty attractor");
}

TEST(Poincare, NextReturnMapAndBounds) {
    // The times 70, 10, 40 are sorted to 10, 40, 70, giving two steps of 30. A map point takes x
    // from the earlier crossing and y from the later one: 1 and 20.
    std::vector<PoincarePoint> crossings = {
        {3, 30, 70, DT_Positive}, {1, 10, 10, DT_Positive}, {2, 20, 40, DT_Negative}};
    std::vector<ReturnMapPoint> map;
    next_return_map(map, crossings);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].dt, 30);
    EXPECT_EQ(map[0].t, 10);
    EXPECT_EQ(map[0].x, 1);
    EXPECT_EQ(map[0].y, 20);
    EXPECT_EQ(map[1].t, 40);
    EXPECT_EQ(crossings[0].time, 10);  // sorted in place

    double lo = 0, hi = 0;
    map.push_back({0, 0, 5, 80});
    dt_bounds(map, lo, hi);
    EXPECT_EQ(lo, 5);
    EXPECT_EQ(hi, 30);

    std::vector<PoincarePoint> one = {{1, 1, 1, DT_Positive}};
    EXPECT_EQ(numericError([&] { next_return_map(map, one); }),
              "Must have at least two points for next-return map");
    // Leaves exactly one point, whatever the refused call above did to the map.
    map.resize(1);
    EXPECT_EQ(numericError([&] { dt_bounds(map, lo, hi); }),
              "Cannot compute dt bounds of NR map with less than two points");
}

TEST(VertexClusters, BucketsAndCentres) {
    std::vector<ReturnMapPoint> map = {{0, 0, 10, 1}, {0, 0, 11, 2}, {0, 0, 100, 3}};
    std::vector<Vertex> out;
    cluster_vertices(out, map, 10, 100, 2);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].period, 10);
    EXPECT_EQ(out[1].period, 11);
    EXPECT_EQ(out[2].period, 100);
    EXPECT_EQ(out[2].times, (std::vector<double>{3}));

    map = {{2, 4, 50, 7}, {4, 8, 52, 9}, {0, 0, 10, 1}, {0, 0, 100, 2}};
    cluster_vertices(out, map, 10, 100, 2);
    ASSERT_EQ(out.size(), 3u);
    // The steps 50 and 52 share a bucket, so the period is their mean, 51, and both times are
    // kept.
    EXPECT_EQ(out[1].period, 51);
    EXPECT_EQ(out[1].times, (std::vector<double>{7, 9}));

    VertexCluster a(ReturnMapPoint{0, 0, 10, 1}), b(ReturnMapPoint{3, 3, 40, 2});
    a.merge(b);
    VertexCluster c(ReturnMapPoint{0, 0, 100, 3});
    a.merge(c);
    // Merging weighs by count: 10 and 40 give 25 for two points, then (2 * 25 + 100) / 3 = 50. An
    // unweighted mean would give 62.5.
    EXPECT_DOUBLE_EQ(a.dt, 50);
    EXPECT_EQ(a.count, 3u);
}

TEST(VertexClusters, Refusals) {
    std::vector<ReturnMapPoint> map = {{0, 0, 10, 1}};
    std::vector<Vertex> out = {Vertex{1, {}}};
    EXPECT_EQ(numericError([&] { cluster_vertices(out, map, 10, 100, 1); }),
              "bucket logarithm must be greater than 1");
    EXPECT_EQ(numericError([&] { cluster_vertices(out, map, 10, 10, 2); }),
              "delta period is zero or negative");
    // The bucket count grows as ln(range) / ln(base): 13.8155 / 0.00001 is about 1.38 million.
    EXPECT_EQ(numericError([&] { cluster_vertices(out, map, 0, 1e6, 1.00001); }),
              "Wanted to allocate 1381559 buckets for vertex clustering");
    // Here the count is about 1.2e16, beyond 32 bits. Only its leading digit is compared, as the
    // rest hangs on rounding.
    EXPECT_EQ(numericError([&] {
                  cluster_vertices(out, map, 0, 1e6, 1 + 1e-15);
              }).rfind("Wanted to allocate 1", 0),
              0u);
    EXPECT_EQ(out.size(), 1u);  // untouched
}

}  // namespace
}  // namespace forecast
