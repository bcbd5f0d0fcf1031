/*
 * The vector operations are plain loops, mostly working in place on the caller's vector. normalize
 * takes its offset from mean and its scale from maximum, while differentiate and integrate form a
 * pair joined by the first value. The least-squares solver turns A into an upper triangle one
 * column at a time, applies each reflection to b straight away, and then finds x by substitution
 * from the last row up.
 */
#include "server/forecast/vector_ops.h"

#include <cmath>

#include "common/syserror.h"

namespace forecast {

double two_norm_of_difference(const vector& a, const vector& b) {
    if (a.size() != b.size())
        throw error::ENumeric(
            "Cannot compute two-norm of difference between differently sized vectors");
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        double d = a[i] - b[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

double two_norm(const vector& v) {
    double sum = 0;
    for (double x : v) sum += x * x;
    return std::sqrt(sum);
}

double mean(const vector& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

double maximum(const vector& v) {
    if (v.empty()) throw error::ENumeric("empty vector");
    double m = v[0];
    for (double x : v)
        if (x > m) m = x;
    return m;
}

void normalize(vector& v, double& scale, double& offset) {
    offset = mean(v);
    // Centring comes first, so the maximum is the largest excess over the mean, not the largest
    // magnitude: {0, 9, 9} has offset 6, becomes {-6, 3, 3} and ends as {-2, 1, 1} with scale 3.
    for (double& x : v) x -= offset;
    double m = maximum(v);
    // A constant series centres to zeros; the scale of 1 keeps the next line from dividing by
    // zero.
    scale = std::fabs(m) < 1 ? 1 : m;
    for (double& x : v) x /= scale;
}

void scale_and_shift(double a, double b, vector& v) {
    for (double& x : v) x = x * a + b;
}

void values_of(const std::vector<timed_value_t>& series, vector& out) {
    out.clear();
    out.reserve(series.size());
    for (const timed_value_t& s : series) out.push_back(s.value);
}

double differentiate(vector& v) {
    if (v.empty()) throw error::ENumeric("empty vector");
    double first = v[0];
    // Ascending order matters, as v[i + 1] must still be unchanged when v[i] is replaced: {3, 5,
    // 4} becomes {2, -1} and 3 is returned.
    for (std::size_t i = 0; i + 1 < v.size(); ++i) v[i] = v[i + 1] - v[i];
    v.pop_back();
    return first;
}

void integrate(vector& v, double x) {
    v.push_back(0);
    for (double& e : v) {
        x += e;
        e = x;
    }
}

void solve_least_squares_hqr(matrix& A, vector& b, vector& x) {
    const std::size_t m = A.rows;
    const std::size_t n = A.cols;
    if (m != b.size()) throw error::ENumeric("H-QR LS solver given mismatched A and b");
    if (m < n) throw error::ENumeric("Cannot H-QR factorize under-determined system");
    x.assign(n, 0.0);
    vector v(m), w(n);
    double* a = A.data.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = m - i;
        double sigma = 0;
        for (std::size_t k = i + 1; k < m; ++k) sigma += a[k * n + i] * a[k * n + i];
        v[0] = 1;
        for (std::size_t j = 1; j < len; ++j) v[j] = a[(i + j) * n + i];
        double beta = 0;
        // A NaN sigma takes this branch too, so that NaN spreads instead of
        // being mistaken for an already triangular column.
        if (sigma != 0) {
            double alpha = a[i * n + i];
            double mu = std::sqrt(alpha * alpha + sigma);
            // Both forms equal alpha - mu; the second avoids cancellation when alpha is positive.
            // For a column (3, 4), sigma is 16, mu is 5, v[0] is -16 / 8 = -2 and beta is 0.4, and
            // the reflection leaves (5, 0).
            v[0] = alpha <= 0 ? alpha - mu : -sigma / (alpha + mu);
            beta = 2 * v[0] * v[0] / (sigma + v[0] * v[0]);
            // Copied because the first pass of the loop sets v[0] itself to 1.
            double v0 = v[0];
            for (std::size_t j = 0; j < len; ++j) v[j] /= v0;
        }
        // w = beta * v' A[i.., i..], accumulated row by row so that the
        // matrix is read in storage order; each w_j still sums over k in
        // ascending order.
        const std::size_t width = n - i;
        for (std::size_t j = 0; j < width; ++j) w[j] = 0;
        for (std::size_t k = 0; k < len; ++k) {
            const double vk = v[k];
            const double* row = a + (i + k) * n + i;
            for (std::size_t j = 0; j < width; ++j) w[j] += vk * row[j];
        }
        for (std::size_t j = 0; j < width; ++j) w[j] *= beta;
        for (std::size_t k = 0; k < len; ++k) {
            const double vk = v[k];
            double* row = a + (i + k) * n + i;
            for (std::size_t j = 0; j < width; ++j) row[j] -= vk * w[j];
        }
        double tau = 0;
        for (std::size_t k = 0; k < len; ++k) tau += v[k] * b[i + k];
        for (std::size_t k = 0; k < len; ++k) b[i + k] -= tau * beta * v[k];
        // The reflection has made these entries zero in exact arithmetic, so their place can hold
        // v; the substitution below reads only the diagonal and what lies right of it.
        for (std::size_t k = 1; k < len; ++k) a[(i + k) * n + i] = v[k];
    }
    for (std::size_t c = n; c-- > 0;) {
        double sum = 0;
        for (std::size_t j = c + 1; j < n; ++j) sum += x[j] * a[c * n + j];
        x[c] = (b[c] - sum) / a[c * n + c];
    }
}

}  // namespace forecast
