// Recovery of a series: its whole stored content as a patch, the digest of
// that patch, and the replacement of the content by the merge of patches.
// Another process compares two copies of a series by their digests, fetches
// the patch of the good copy and merges it into the other.
//
// PATCH FORMAT (every word big-endian)
//
//   +0  datatype of the series (1 continuous, 2 enum, 3 sawtooth, 4 incident)
//   +4  the records, each in its stored encoding (records.h), back to back:
//       the levels from the last (coarsest, oldest) to the first, each from
//       its head to its tail. No count and no terminator: the length of the
//       byte string ends the patch.
//
// The series' write buffer is written into its first level first, so that
// buffered records are part of the patch. The digest is taken over the
// same bytes (the datatype word, then each record as one update), without
// building the patch.
//
// MERGE
//
// Every patch is checked before the series is touched: fewer than 4 bytes
// or another datatype word refuses the whole request. The records of all
// patches are then merged into one list without overlaps:
// - a patch's current record is its next record that is valid (an incident
//   is read with duration 0, so it always is); invalid ones are skipped
//   with a trace line (bit 4); a record cut short by the patch's end ends
//   that patch, nothing beyond the end is read;
// - each pass first drops, in every patch, the current records that start
//   before the end of the record selected last, or at its start in another
//   patch (so that a record of timestart 0 never survives);
// - then it chooses among the current records: of two, the one that ends
//   at or before the other's start wins; of two that overlap, the one of
//   the higher score, the earlier patch on a tie and always for incidents.
//   The score is (ngood / (ngood + nbad) + 1), divided by the average
//   (at least 0.0001) for continuous and sawtooth records; 0 without any
//   sample.
// The selected records, newest first, fill a fresh copy of the series'
// level list (rebuild.h: flush_entry_series); the series is pointed at it,
// the store commits, and the old list is released. The result is the
// patches' records alone: what the series held before is gone. Until the
// series is pointed at the new list it keeps its old content; a failure
// before that releases the new list again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/hash.h"
#include "server/tsdb/store/records.h"
#include "server/tsdb/store/store.h"
#include "server/tsdb/store/write_buffers.h"

namespace tsdb {

// Feeds the hash with the patch of series id (datatype T).
template <uint32_t T>
void recovery_checksum_ts(Store& store, WriteBuffers& buffers, uint32_t checkId,
                          security::Hash& hash);
// Appends the patch of series id (datatype T) to patch.
template <uint32_t T>
void recovery_extract_ts(Store& store, WriteBuffers& buffers, uint32_t checkId, std::string& patch);
// Replaces the content of series id (datatype T) by the merge of the
// patches. A refused patch raises errors::db_anomaly ("Invalid patch (too
// short)", "Patch of wrong type") with nothing changed but the flush of the
// write buffer.
template <uint32_t T>
void recovery_merge_ts(Store& store, WriteBuffers& buffers, const std::vector<std::string>& patches,
                       uint32_t checkId);

}  // namespace tsdb
