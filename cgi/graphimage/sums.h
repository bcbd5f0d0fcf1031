// Sums of checks: the evaluation of a sum expression tree of a multi-check
// series into one measured series, and the accumulation that adds series
// on their merged time grid. Where a series has no point at a grid time it
// is interpolated between its neighbours inside a run; the sum exists only
// while every term has data, so a gap in one term splits the sum.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cgi/graphimage/check_data.h"
#include "cgi/result_object.h"
#include "common/errors.h"
#include "render/grapher/graph.h"

namespace errors {

// The terms of a sum cannot be added; the graph shows it as an error line.
KELVUN_MESSAGE_EXCEPTION(EDataseries, error::MessageException);

}  // namespace errors

namespace graphimage {

// The children of a series by object id.
using ExpressionIndex = std::map<std::string, const tqlquery::Object*>;

// A "CheckExpression" gives its check's series (none when "check" is null),
// a "MultiCheckExpression" one per check of its set, a "SumExpression" one
// series in its first term's unit (none without terms); other classes give
// nothing. Incompatible units, and a term that is not among the series'
// children, raise errors::EDataseries.
std::vector<grapher::DataSeries> evaluateSumExpression(const tqlquery::Object& expression,
                                                       const ExpressionIndex& index,
                                                       CheckDataBatch& batch);

// Fills out, created empty in the unit that every input already has, with
// the sum of the inputs; its average is the sum of their averages.
void accumulateSeries(grapher::DataSeries& out, const std::vector<grapher::DataSeries>& inputs);

// The point of a series at time x between its points before and after.
grapher::DataPoint interpolatePoint(int64_t x, const grapher::DataPoint& previous,
                                    const grapher::DataPoint& next);

}  // namespace graphimage
