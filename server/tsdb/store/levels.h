// The levels of a series: reading a record at a ring position, appending
// with aggregation, and the cascade that moves old records into coarser
// levels.
//
// A series' levels form a list of lblocks, finest first; new records enter
// only the first. When an append is refused for lack of room, the level's
// oldest records are merged into coarse records, each spanning less than the
// next level's resolution (the goal; 0 at the last level), and appended to
// the next level, which may refuse and aggregate in turn; the last level
// discards them. Aggregation moves only working heads: the room it frees is
// usable after the next commit or Store::syncCommittedHeads, so a refused
// append returns false and the caller retries after one of those.
//
// Every operation whose records depend on the datatype is one template over
// the datatype T (record_of<T> is its record kind).
#pragma once

#include <cstdint>

#include "server/tsdb/store/lblock_reader.h"
#include "server/tsdb/store/records.h"
#include "server/tsdb/store/store.h"

namespace tsdb {

// n bytes of the ring from position p on, wrapping at its end (position S
// reads as 0); returns the position after them. A position beyond the ring
// raises error_internal "Read beyond end of lblock"; a short read of the file
// raises error_read.
uint32_t read_ring(BackingStore& io, const LBlockEntry& level, uint32_t p, uint8_t* out,
                   uint32_t n);

// The record that starts at position p and the position after it (0 when it
// ends exactly at the ring's end). The direct form reads each piece from the
// file; the reader form goes through the reader's block cache.
uint32_t read_lblock_record(BackingStore& io, const LBlockEntry& level, uint32_t p,
                            continuous_record_t& out);
uint32_t read_lblock_record(BackingStore& io, const LBlockEntry& level, uint32_t p,
                            enum_record_t& out);
uint32_t read_lblock_record(BackingStore& io, const LBlockEntry& level, uint32_t p,
                            incident_record_t& out);
uint32_t read_lblock_record(LblockReader& reader, uint32_t p, continuous_record_t& out);
uint32_t read_lblock_record(LblockReader& reader, uint32_t p, enum_record_t& out);
uint32_t read_lblock_record(LblockReader& reader, uint32_t p, incident_record_t& out);

struct aggregation_t {
    uint32_t position;  // the first record not taken
    bool reached;       // the coarse record closed at the goal, records remain
};

// Passes stop after this many coarse records.
constexpr uint32_t kMaxCoarsePerPass = 501;

// One coarse record in acc (empty on entry) from the oldest records of
// lblock L: taken while the span stays below the goal (at least one record),
// invalid combinations skipped with a trace line. A record running past the
// tail (a damaged level) raises error_need_repair.
template <uint32_t T>
aggregation_t aggregate_from_lblock(Store& store, uint32_t lblock, record_of<T>& acc,
                                    uint32_t goal);

// One pass over lblock L: coarse records into the next level until 5 % of
// the ring is free, the level has no more records to close at the goal, or
// 501 coarse records were made. False when the next level refused one.
template <uint32_t T>
bool aggregate_level(Store& store, uint32_t lblock);

// Appends a valid record to lblock L; when L has no room, aggregates L and
// returns false without writing the record. An invalid record is an
// assertion failure: callers filter.
template <uint32_t T>
bool aggregate_level_insert(Store& store, uint32_t lblock, const record_of<T>& r);

// A record into the first level of series id, after checking that id is
// allocated and of datatype T. False: refused for now, retry after a commit.
template <uint32_t T>
bool insert_record(Store& store, uint32_t checkId, const record_of<T>& r);

// Aggregates the first level of series id until it is empty, committing
// whenever a pass is refused.
void drain_first_level(Store& store, uint32_t checkId);

}  // namespace tsdb
