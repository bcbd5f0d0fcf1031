// The autoregressive fit and prediction: the small cases, the refusal,
// exact recovery of noise-free series, and statsmodels' AutoReg on noisy
// AR(1), AR(2) and AR(5) series.
#include "server/forecast/autoregression.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/syserror.h"
#include "oracle.inc"

namespace forecast {
namespace {

TEST(FitAr, RefusesTooShortSignals) {
    vector c;
    const vector five = {1, 2, 3, 4, 5};
    try {
        fit_ar(c, five, 2);
        FAIL() << "five values for AR(2)";
    } catch (const error::ENumeric& e) {
        EXPECT_EQ(e.text(), "Cannot do k-order AR on k-length data (or less)");
    }
    const vector six = {1, 3, 2, 5, 4, 6};
    EXPECT_NO_THROW(fit_ar(c, six, 2));
    EXPECT_EQ(c.size(), 3u);
}

TEST(FitAr, OrderZeroIsTheMeanWithoutTheLastValue) {
    vector c;
    fit_ar(c, {1, 2, 3, 100}, 0);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NEAR(c[0], 2, 1e-14);
}

TEST(FitAr, RecoversNoiseFreeSeries) {
    struct Case {
        vector weights;  // w0 ... wk
        vector start;    // the first k values
    };
    const Case cases[] = {
        {{2, 0.5}, {1}},
        {{1, 0.5, -0.3}, {0.5, 2}},
        {{-1, 0.4, 0.3, -0.2}, {3, -1, 2}},
    };
    for (const Case& c : cases) {
        const std::size_t k = c.weights.size() - 1;
        // Short enough that the damped recursions have not settled into a
        // constant, which would make the design singular.
        vector x = c.start;
        for (std::size_t i = k; i < 16; ++i) {
            double v = c.weights[0];
            for (std::size_t j = 1; j <= k; ++j) v += c.weights[j] * x[i - j];
            x.push_back(v);
        }
        vector w;
        double residual = fit_ar(w, x, static_cast<uint32_t>(k));
        ASSERT_EQ(w.size(), c.weights.size());
        for (std::size_t j = 0; j <= k; ++j) EXPECT_NEAR(w[j], c.weights[j], 1e-8) << j;
        EXPECT_LT(residual, 1e-12);
    }
}

TEST(FitAr, AgreesWithStatsmodelsAutoReg) {
    for (const ArOracle& c : arOracles()) {
        vector w;
        double residual = fit_ar(w, c.signal, c.order);
        ASSERT_EQ(w.size(), c.coefficients.size()) << c.name;
        for (std::size_t j = 0; j < w.size(); ++j)
            EXPECT_NEAR(w[j], c.coefficients[j], 1e-9 * std::fabs(c.coefficients[j]))
                << c.name << " coefficient " << j;
        EXPECT_GT(residual, 0) << c.name;
        EXPECT_LT(residual, 1) << c.name;
    }
}

TEST(PredictAr, FeedsItsOwnPredictionsBack) {
    vector out;
    predict_ar(out, 3, {3}, {1, 1});
    EXPECT_EQ(out, (vector{4, 5, 6}));
    // The first prediction takes x[n-1] as lag 1, x[n-2] as lag 2.
    predict_ar(out, 2, {1, 10, 100}, {0, 1, 0.5});
    EXPECT_EQ(out, (vector{105, 155}));
    predict_ar(out, 0, {1}, {1, 1});
    EXPECT_TRUE(out.empty());
}

TEST(PredictAr, RefusesWhatWouldReadOutsideTheSignal) {
    vector out;
    EXPECT_THROW(predict_ar(out, 2, {1}, {}), error::ENumeric);
    EXPECT_THROW(predict_ar(out, 2, {1}, {0, 1, 1}), error::ENumeric);
}

}  // namespace
}  // namespace forecast
