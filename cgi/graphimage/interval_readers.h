// The readers that turn the intervals of a time-series answer into the
// compact records the graph series are built from: one call per interval,
// the reader chosen by the answer's data type. Start and end stay 32-bit in
// a continuous record and are sign-extended to 64 bits in the others.
//
// The intervals come from the server, so an interval of another class than
// the reader expects is bad input, not a broken program: it raises
// protocol::EBer "Error in data format" (the continuous and enum readers)
// or "checked_cast failed, <class> should have been DataIntervalSawtooth".
#pragma once

#include "protocol/messages_data.h"
#include "render/grapher/series_records.h"

namespace dataquery {

void decode_interval_continuous(const protocol::DataInterval& interval,
                                grapher::ContinuousRecord& record);
void decode_interval_enum(const protocol::DataInterval& interval, grapher::EnumRecord& record);
void decode_interval_sawtooth(const protocol::DataInterval& interval,
                              grapher::ContinuousRecord64& record);

}  // namespace dataquery
