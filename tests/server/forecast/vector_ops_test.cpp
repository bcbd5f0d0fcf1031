// The vector operations and the Householder least-squares solver: exact
// values of small cases, the refusals, properties of the inverse pairs, and
// numpy's lstsq on random over-determined systems.
#include "server/forecast/vector_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/numbers.h"
#include "common/syserror.h"
#include "common/utime.h"
#include "oracle.inc"

namespace forecast {
namespace {

template <typename F>
std::string numericError(F f) {
    try {
        f();
    } catch (const error::ENumeric& e) {
        return e.text();
    }
    return "";
}

TEST(VectorOps, NormsMeanMaximum) {
    EXPECT_DOUBLE_EQ(two_norm_of_difference({1, 2}, {4, 6}), 5);
    EXPECT_EQ(numericError([] {
                  two_norm_of_difference({1, 2}, {1, 2, 3});
              }),
              "Cannot compute two-norm of difference between differently sized vectors");
    EXPECT_DOUBLE_EQ(two_norm({3, 4}), 5);
    EXPECT_EQ(two_norm({}), 0);
    EXPECT_DOUBLE_EQ(mean({1, 2, 6}), 3);
    EXPECT_TRUE(std::isnan(mean({})));
    EXPECT_EQ(maximum({-3, 7, 2}), 7);
    EXPECT_EQ(numericError([] { maximum({}); }), "empty vector");
}

TEST(VectorOps, NormalizeTable) {
    struct Case {
        vector in;
        double scale, offset;
        vector out;
    };
    const Case cases[] = {
        {{1, 2, 3}, 1, 2, {-1, 0, 1}},
        {{0, 10, 20}, 10, 10, {-1, 0, 1}},
        {{4, 4, 4}, 1, 4, {0, 0, 0}},
        // The largest centred element, not the largest magnitude: -7.2 / 4.8.
        {{0, 3, 3, 6, -6}, 4.8, 1.2, {-0.25, 0.375, 0.375, 1, -1.5}},
        // A largest centred element below 1 keeps the scale 1.
        {{0, 0.5, 1}, 1, 0.5, {-0.5, 0, 0.5}},
    };
    for (const Case& c : cases) {
        vector v = c.in;
        double scale = 0, offset = 0;
        normalize(v, scale, offset);
        EXPECT_DOUBLE_EQ(offset, c.offset);
        EXPECT_DOUBLE_EQ(scale, c.scale);
        ASSERT_EQ(v.size(), c.out.size());
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_DOUBLE_EQ(v[i], c.out[i]);
        scale_and_shift(scale, offset, v);
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.in[i], 1e-12);
    }
}

TEST(VectorOps, DifferentiateAndIntegrate) {
    vector v = {5, 7, 4};
    EXPECT_EQ(differentiate(v), 5);
    EXPECT_EQ(v, (vector{2, -3}));
    integrate(v, 5);
    EXPECT_EQ(v, (vector{7, 4, 4}));

    vector one = {9};
    EXPECT_EQ(differentiate(one), 9);
    EXPECT_TRUE(one.empty());
    vector none;
    EXPECT_EQ(numericError([&] { differentiate(none); }), "empty vector");

    // integrate(differentiate) from the first value: the original from index
    // 1 on and its last element again.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> d(-100, 100);
    vector x(50);
    for (double& e : x) e = d(gen);
    vector y = x;
    double first = differentiate(y);
    integrate(y, first);
    ASSERT_EQ(y.size(), x.size());
    for (std::size_t i = 1; i < x.size(); ++i) EXPECT_NEAR(y[i - 1], x[i], 1e-9);
    EXPECT_EQ(y.back(), y[y.size() - 2]);
}

TEST(VectorOps, ValuesOf) {
    vector out = {1};
    values_of({{10, 1.5}, {20, -2}}, out);
    EXPECT_EQ(out, (vector{1.5, -2}));
}

TEST(HouseholderSolver, SmallExactCases) {
    // 2 x + y = 5, x - y = 1.
    matrix A(2, 2);
    A.data = {2, 1, 1, -1};
    vector b = {5, 1}, x;
    solve_least_squares_hqr(A, b, x);
    EXPECT_NEAR(x[0], 2, 1e-14);
    EXPECT_NEAR(x[1], 1, 1e-14);

    // Three points on y = 3 + 2t.
    matrix L(3, 2);
    L.data = {1, 0, 1, 1, 1, 2};
    vector y = {3, 5, 7};
    solve_least_squares_hqr(L, y, x);
    EXPECT_NEAR(x[0], 3, 1e-13);
    EXPECT_NEAR(x[1], 2, 1e-13);

    // A column already triangular (sigma 0) is left alone.
    matrix T(2, 2);
    T.data = {2, 0, 0, 4};
    vector t = {6, 8};
    solve_least_squares_hqr(T, t, x);
    EXPECT_EQ(x, (vector{3, 2}));
}

TEST(HouseholderSolver, Refusals) {
    matrix wide(2, 3);
    vector b2 = {1, 2}, x;
    EXPECT_EQ(numericError([&] { solve_least_squares_hqr(wide, b2, x); }),
              "Cannot H-QR factorize under-determined system");
    matrix tall(3, 2);
    EXPECT_EQ(numericError([&] { solve_least_squares_hqr(tall, b2, x); }),
              "H-QR LS solver given mismatched A and b");
    // A singular system is no error: the zero pivot gives non-finite values.
    matrix s(2, 2);
    s.data = {1, 1, 1, 1};
    vector b = {1, 2};
    solve_least_squares_hqr(s, b, x);
    EXPECT_FALSE(std::isfinite(x[1]) && std::isfinite(x[0]));
}

TEST(HouseholderSolver, AgreesWithNumpyLstsq) {
    for (const LstsqOracle& c : lstsqOracles()) {
        matrix A(c.rows, c.cols);
        A.data = c.a;
        vector b = c.b, x;
        solve_least_squares_hqr(A, b, x);
        ASSERT_EQ(x.size(), c.x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(x[i], c.x[i], 1e-9 * std::max(1.0, std::fabs(c.x[i])))
                << c.rows << "x" << c.cols << " component " << i;
    }
}

// The two small helpers that the accumulation and the frame use.
TEST(SmallHelpers, TimeDifferenceAndBooleanText) {
    struct Case {
        utime a, b, diff;
    };
    const Case cases[] = {
        {{10, 200000}, {3, 500000}, {6, 700000}},
        {{5, 0}, {7, 250000}, {-3, 750000}},
        {{42, 123456}, {42, 123456}, {0, 0}},
        {{42, 123456}, {40, 0}, {2, 123456}},
    };
    for (const Case& c : cases) {
        utime d = utime_diff(c.a, c.b);
        EXPECT_EQ(d.sec, c.diff.sec);
        EXPECT_EQ(d.usec, c.diff.usec);
    }
    EXPECT_EQ(bool2str(true), "true");
    EXPECT_EQ(bool2str(false), "false");
}

}  // namespace
}  // namespace forecast
