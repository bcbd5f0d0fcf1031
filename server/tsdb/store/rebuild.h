// Writing a whole series into a fresh, empty level list (a copy of the
// series' list, copy_level_list) instead of appending to the live one. The
// caller then points the series at the new list, commits and releases the
// old one; until then the stored series is unchanged.
//
// - flush_entry_series fills the levels from records given newest first.
//   Each level is filled from its end downwards: its tail goes to S - 1 (S
//   the ring size), each group is written just below the previous one, and
//   the head ends at the lowest record, so the level holds its records
//   oldest at the head, newest just before the tail, and the byte at S - 1
//   stays free. A group merges consecutive records while the merged span
//   stays below the level's resolution. A group that does not fit starts
//   the next level, regrouped to that level's resolution; records no level
//   has room for are discarded with a warning (trace bit 4).
// - merge_into_level_list writes the union of the stored series (coarsest
//   level first, each from head to tail) and records given oldest first,
//   through the ordinary insert with aggregation. A given record that
//   overlaps a stored one is merged into it. The new list is private to the
//   merge, so a refused insert is retried after syncing the list's heads,
//   without a commit. Invalid records, stored or given, are passed over:
//   they are never written.
#pragma once

#include <cstdint>
#include <vector>

#include "server/tsdb/store/records.h"
#include "server/tsdb/store/store.h"

namespace tsdb {

// R is the record kind (continuous for datatypes 1 and 3). Records not
// newest first are an assertion failure; an invalid record raises
// error_range with the levels partly written.
template <class R>
void flush_entry_series(Store& store, uint32_t firstLblock, const std::vector<R>& newestFirst);

template <uint32_t T>
void merge_into_level_list(Store& store, uint32_t firstLblock,
                           const std::vector<record_of<T>>& oldestFirst, uint32_t storedFirst);

}  // namespace tsdb
