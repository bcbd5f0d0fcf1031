// What a check measured and where its limits lie: the newest value of its
// time series, its thresholds as numbers and texts, the unit its values
// are shown in, and the time-series intervals as the plain records that
// the check images are drawn from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/select_tree.h"
#include "common/units.h"
#include "queues/data_interval.h"
#include "render/grapher/series_records.h"

namespace alert {

struct Composer;

struct LatestValue {
    bool found = false;
    double value = 0;  // NaN when not found
};
// The average of the newest interval of the check's series when it holds
// good samples of a continuous series; errors of the request itself pass.
LatestValue latest_value(const tql::select_result_t& check, Composer& composer);

// The threshold as a number: the absolute property, else the percentage of
// the range, else NaN.
double threshold_value(const tql::select_result_t& check, uint32_t absoluteProperty,
                       uint32_t percentageProperty, double rangeMin, double rangeMax);

struct ThresholdText {
    std::string text;  // empty when the check has no such threshold
    bool crossed = false;
};
// The threshold in the display unit ("90 %" + " = " + the value for a
// percentage) and whether currentValue lies beyond it (strictly; never for
// NaN). unit is the check's unit, display the unit values are shown in.
ThresholdText threshold_text(const tql::select_result_t& check, uint32_t absoluteProperty,
                             uint32_t percentageProperty, double rangeMin, double rangeMax,
                             const units::Unit& unit, const units::Unit& display, bool above,
                             double currentValue);

// The number of rangeMin or rangeMax; NaN when it cannot be read.
double rangeOf(const tql::select_result_t& check, uint32_t property);

// A log check ("Log Check" 6, "Advanced Log Check" 9) has no values.
bool isLogCheck(const tql::select_result_t& check);
// The check's unit: none when it has no unit, the empty unit when the
// value is no blob; a blob that does not decode is error::EParseError.
std::optional<units::Unit> checkUnit(const tql::select_result_t& check);
// The unit values are shown in: the preferred unit when one decodes (an
// undecodable one is logged and the check's unit kept), with the preferred
// binary prefixes.
units::Unit displayUnit(const units::Unit& unit, const tql::select_result_t& check);

// The intervals as the records of the check images: 32-bit times (A), 64-bit
// times (B) and states.
using ContinuousRecordA = grapher::ContinuousRecord;
using ContinuousRecordB = grapher::ContinuousRecord64;
using EnumRecord = grapher::EnumRecord;
using IntervalList = std::vector<const tsdb::data_interval_t*>;
// Every interval must be of the kind the records take (std::bad_cast
// otherwise); the records are appended in the intervals' order.
void toContinuousRecords(IntervalList intervals, std::vector<ContinuousRecordA>& records);
void toContinuousSeries(IntervalList intervals, std::vector<ContinuousRecordB>& records);
void toEnumRecords(IntervalList intervals, std::vector<EnumRecord>& records);

}  // namespace alert
