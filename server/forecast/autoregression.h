// Autoregressive models with an intercept: a value is predicted as
// w0 + w1 x(t-1) + ... + wk x(t-k). fit_ar estimates the k + 1 weights of an
// equally spaced signal (oldest first) by least squares and says how well
// they fit; predict_ar extends a signal with such weights. Choosing the
// order and judging the fit belong to the model fitting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/forecast/vector_ops.h"

namespace forecast {

// coefficients gets w0 (intercept) ... wk; the result is |A w - y| / |y|
// over the design's targets x[k] ... x[n-2] (the last value takes no part).
// A signal of fewer than 2k + 2 values raises ENumeric.
double fit_ar(vector& coefficients, const vector& signal, uint32_t order);
// out gets count values, each predicted from the signal's last values and
// the earlier predictions. Empty coefficients, or a signal shorter than the
// order, raise ENumeric.
void predict_ar(vector& out, std::size_t count, const vector& signal, const vector& coefficients);

}  // namespace forecast
