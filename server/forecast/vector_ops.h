// The small vector operations of the forecaster (norms, mean, maximum,
// normalisation and its inverse, first differences and running sums) and
// the linear least-squares solver by Householder QR on which the
// autoregressive fit rests. Free functions without state; numeric failures
// raise error::ENumeric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace forecast {

using vector = std::vector<double>;

// rows x cols reals stored row by row: element (r, c) at r * cols + c.
struct matrix {
    matrix() = default;
    matrix(std::size_t rows_, std::size_t cols_) : rows(rows_), cols(cols_), data(rows_ * cols_) {}
    double& at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
    double at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }

    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> data;
};

// One point of a resampled series.
struct timed_value_t {
    int64_t time = 0;
    double value = 0;
};

// sqrt(sum (a_i - b_i)^2); vectors of different lengths raise ENumeric.
double two_norm_of_difference(const vector& a, const vector& b);
// sqrt(sum v_i^2); 0 for an empty vector.
double two_norm(const vector& v);
// The arithmetic mean; NaN for an empty vector.
double mean(const vector& v);
// The largest element; an empty vector raises ENumeric "empty vector".
double maximum(const vector& v);
// Centres v on its mean and divides it by the largest centred element (1
// when that is below 1 in magnitude); scale and offset undo it through
// scale_and_shift.
void normalize(vector& v, double& scale, double& offset);
// v_i = v_i * a + b.
void scale_and_shift(double a, double b, vector& v);
// out becomes the values of the series, in order.
void values_of(const std::vector<timed_value_t>& series, vector& out);
// Replaces v by its first differences (one element fewer) and returns the
// first element as it was; an empty vector raises ENumeric "empty vector".
double differentiate(vector& v);
// Replaces v by the running sums starting from x, one element longer: the
// appended element repeats the full sum, so that integrate(differentiate)
// from the returned first value gives the original from index 1 on followed
// by its last element again.
void integrate(vector& v, double x);
// x (length A.cols) minimising |A x - b|; A and b are overwritten. No rank
// check: a zero on the diagonal gives infinite or NaN components.
void solve_least_squares_hqr(matrix& A, vector& b, vector& x);

}  // namespace forecast
