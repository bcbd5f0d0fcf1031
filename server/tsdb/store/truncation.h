// Forgetting the old records of a series: every record that starts at or
// before a time goes, whole, by moving head offsets forward. Nothing is
// rewritten and no level or block is released; the room becomes free for
// appends after the next commit, which also makes the new heads durable.
//
// The series' write buffer is written into the file first, so that buffered
// records are truncated like the others. Levels are visited oldest first;
// an emptied level passes the walk on to the next finer one, and the first
// record to keep ends it. An already empty level gets no write; a level
// whose start dblock is 0 ends the walk.
#pragma once

#include <cstdint>

#include "server/tsdb/store/store.h"
#include "server/tsdb/store/write_buffers.h"

namespace tsdb {

// Removes the records of series id (datatype T) whose timestart is at or
// before time. An unallocated ID raises error_internal; another datatype
// raises error_dbtype after the buffer was written out.
template <uint32_t T>
void truncate_old_data(Store& store, WriteBuffers& buffers, uint32_t checkId, int64_t time);

}  // namespace tsdb
