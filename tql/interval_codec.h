// Time-series intervals between the time-series server's records and the
// client protocol's interval messages, steered by the series' data type:
// 2 "sawtooth" and 6 "accumulation" are continuous records carried as
// DataIntervalSawtooth, 3 "enum" enum records as DataIntervalEnum, 4
// "incidents" incident records as DataIntervalIncident, 5 "continuous"
// continuous records as DataIntervalContinuous. Times are narrowed to their
// low 32 bits on the way out and sign-extended on the way in.
//
// A record of another class than the data type names is the caller's fault
// (an assertion); an interval message from a peer that holds another
// alternative than the data type names is protocol::EBer.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "common/deep_ptr.h"
#include "protocol/messages_data.h"
#include "queues/data_interval.h"

namespace tql {

std::unique_ptr<protocol::DataInterval> convert_out_data_interval(
    const tsdb::data_interval_t& record, int32_t dataType);
std::unique_ptr<tsdb::data_interval_t> convert_in_data_interval(
    const protocol::DataInterval& interval, int32_t dataType);

// Whole lists, element by element in order; a failure stops at the failing
// element.
void convert_out_data_intervals(decltype(protocol::GetDataResp::intervals)& out,
                                const std::vector<deep_ptr<tsdb::data_interval_t>>& records,
                                int32_t dataType);
void convert_in_data_intervals(std::vector<deep_ptr<tsdb::data_interval_t>>& out,
                               const decltype(protocol::GetDataResp::intervals)& intervals,
                               int32_t dataType);

}  // namespace tql
