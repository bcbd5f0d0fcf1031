// The records of one series whose timestart lies in a time window, in time
// order: what a request for a window of a graph reads.
//
// Every level takes part, the last (coarsest, oldest) first, each from its
// head to its tail. Records before the window's start are passed over until
// the first that is not; from there on records are taken until one starts
// at or after the window's end. Records are selected by their timestart
// alone and never clipped to the window. Where a finer level's record
// overlaps the last one taken, the overlap rule below shortens one of them
// (arithmetic in 32 bits, end = timestart + duration; L the last record
// taken, R the new one):
//
//   R starts before L, ends before L's end        R is dropped
//   R starts before L, ends at or after L's end   R becomes [L.end, R.end)
//   R starts inside L and is longer               R becomes [L.end, R.end)
//   R starts inside L and is not longer           L becomes [L.start, R.start)
//   R starts at or after L's end                  R as it is
//
// A level whose start dblock is 0 ends the part read from the file. Then the
// records still in the series' write buffer that fall into the window follow,
// as they are. Nothing in the store changes.
#pragma once

#include <cstdint>
#include <vector>

#include "server/tsdb/store/records.h"
#include "server/tsdb/store/store.h"
#include "server/tsdb/store/write_buffers.h"

namespace tsdb {

// Appends to result the records of series id (datatype T) with timestart in
// [start, end). An unallocated ID raises error_internal, another datatype
// error_dbtype; errors of reading leave what was appended so far.
template <uint32_t T>
void extract_range(Store& store, const WriteBuffers& buffers, std::vector<record_of<T>>& result,
                   uint32_t checkId, int64_t start, int64_t end);

}  // namespace tsdb
