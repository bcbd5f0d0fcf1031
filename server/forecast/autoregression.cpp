/*
 * Fits a linear prediction from the k preceding values and runs it forward, feeding predictions
 * back in as inputs. Both functions share the coefficient order: the intercept first, then the
 * weight of the newest value.
 */
#include "server/forecast/autoregression.h"

#include "common/numbers.h"
#include "common/syserror.h"

namespace forecast {

namespace {

// The design of an AR(k) fit: row c is (1, x[c+k-1], ..., x[c]), its target
// x[c+k].
void build_design(const vector& x, std::size_t k, matrix& A, vector& y) {
    // The subtraction is unsigned, so x must hold more than k values. Six values and k = 2 give 3
    // rows with targets x[2] to x[4].
    const std::size_t rows = x.size() - k - 1;
    A = matrix(rows, k + 1);
    y.resize(rows);
    for (std::size_t c = 0; c < rows; ++c) {
        A.at(c, 0) = 1;
        for (std::size_t j = 1; j <= k; ++j) A.at(c, j) = x[c + k - j];
        y[c] = x[c + k];
    }
}

}  // namespace

double fit_ar(vector& coefficients, const vector& signal, uint32_t order) {
    const std::size_t k = order;
    if (signal.size() < 2 * k + 2)
        throw error::ENumeric("Cannot do k-order AR on k-length data (or less)");
    matrix A;
    vector y;
    build_design(signal, k, A, y);
    solve_least_squares_hqr(A, y, coefficients);
    // The fit is judged on a rebuilt design, so the result does not depend on what the solver
    // leaves in A and y.
    build_design(signal, k, A, y);
    vector p(A.rows);
    for (std::size_t c = 0; c < A.rows; ++c) {
        double sum = 0;
        for (std::size_t j = 0; j <= k; ++j) sum += coefficients[j] * A.at(c, j);
        p[c] = sum;
    }
    return two_norm_of_difference(p, y) / two_norm(y);
}

void predict_ar(vector& out, std::size_t count, const vector& signal, const vector& coefficients) {
    if (coefficients.empty()) throw error::ENumeric("Cannot predict with no AR coefficients");
    const std::size_t k = coefficients.size() - 1;
    const std::size_t n = signal.size();
    if (n < k)
        throw error::ENumeric("Cannot predict AR(" + size2str(k) + ") from " + size2str(n) +
                              " values");
    out.assign(count, 0.0);
    for (std::size_t i = 0; i < count; ++i) {
        double sum = coefficients[0];
        // With k = 2, step 0 reads two signal values, step 1 reads out[0] and the last signal
        // value, later steps only predictions.
        for (std::size_t j = 1; j <= k; ++j)
            sum += coefficients[j] * (i < j ? signal[n + i - j] : out[i - j]);
        out[i] = sum;
    }
}

}  // namespace forecast
