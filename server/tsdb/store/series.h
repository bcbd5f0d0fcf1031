// Series as a whole: turning a layout into levels in the file and back,
// single levels and empty copies of level lists, releasing a series, the
// checks every operation on a check ID makes first, and its newest and
// oldest records.
//
// Level sizes: a layout level of `entries` records takes
// ceil(record size x entries / B) dblocks (record size 28, 20, 28 or 1 by
// datatype: incident levels are sized in bytes); a blevel takes
// ceil(bytes / B) dblocks, at least 1. A level's ring (dblocks x B) stays
// below 4 GiB: ring offsets are 32-bit. The levels of a series are allocated
// last first, so that each names its next; lblock 0 is never handed out.
#pragma once

#include <cstdint>
#include <vector>

#include "queues/tsdb_payloads.h"
#include "server/tsdb/store/records.h"
#include "server/tsdb/store/store.h"

namespace tsdb {

// What the series operations use of the write buffers, which keep the
// records of each series that are not in its first level yet.
class SeriesBuffers {
  public:
    // The newest record of series id (of datatype T, checked by the caller);
    // error_empty when it has none.
    virtual void buffer_newest(uint32_t datatype, uint32_t checkId, continuous_record_t& out) = 0;
    virtual void buffer_newest(uint32_t datatype, uint32_t checkId, enum_record_t& out) = 0;
    virtual void buffer_newest(uint32_t datatype, uint32_t checkId, incident_record_t& out) = 0;
    // error_internal when the series' buffer holds records.
    virtual void require_empty_buffer(uint32_t datatype, uint32_t checkId) = 0;
    // Drops the series' buffer with its unwritten records.
    virtual void buffer_forget(uint32_t checkId) = 0;

  protected:
    ~SeriesBuffers() = default;
};

// A level given in bytes.
struct blevel_t {
    uint32_t resolution = 0;  // seconds
    uint32_t size = 0;        // bytes
};
using blevel_list = std::vector<blevel_t>;

// n dblocks and a free LBlock entry {start, n, next, resolution} with head
// and tail 0; never lblock 0. Grows the store when no run is free.
uint32_t allocate_level(Store& store, uint32_t dblocks, uint32_t resolution, uint32_t next);
// All levels of a layout and a check ID for them (committed, unless the
// caller leaves that to its next commit). A failure releases the levels
// built so far and allocates no check ID.
uint32_t allocate_described_ts(Store& store, const time_series_layout_t& layout,
                               Store::Durability durability = Store::Durability::committed);
// The same for a list of levels in bytes, for a series of datatype T; the
// new series' write buffer must be empty.
template <uint32_t T>
uint32_t allocate_blevel_list(Store& store, SeriesBuffers& buffers, const blevel_list& list);
// The bytes of the file that allocate_described_ts takes for the layout's
// levels; 0 when a level holds no record, which no file can take.
uint64_t described_ts_bytes(const Store& store, const time_series_layout_t& layout);
// The layout as stored: records per level = (B x dblocks) div record size.
void fetch_ts_description(Store& store, uint32_t checkId, time_series_layout_t& layout);
// A new, empty level list of the same dblock counts and resolutions.
uint32_t copy_level_list(Store& store, uint32_t firstLblock);
// Releases the levels and the check ID and drops the write buffer; the
// caller commits.
void deallocate_ts(Store& store, SeriesBuffers& buffers, uint32_t checkId);

bool check_id_allocated(Store& store, uint32_t checkId);
// Every allocated check ID, lowest first: one pass over the Check chain.
std::vector<uint32_t> allocated_check_ids(Store& store);
// error_internal "Referenced unallocated check_id (N)" when not allocated.
void require_allocated(Store& store, uint32_t checkId);
// The datatype of the series, with the test of require_allocated: one
// reading of its entry for a caller that needs both.
uint32_t allocated_datatype(Store& store, uint32_t checkId);
// error_dbtype when the series is not of datatype T.
template <uint32_t T>
void require_datatype(Store& store, uint32_t checkId);
// The same for a datatype the caller has read (allocated_datatype).
void require_datatype(uint32_t checkId, uint32_t datatype, uint32_t expected);
// The newest record, from the write buffers.
template <uint32_t T>
void fetch_newest_record(Store& store, SeriesBuffers& buffers, record_of<T>& result,
                         uint32_t checkId);
// The timestart of the oldest record of the run of non-empty levels from the
// first level on; 0 when the first level is empty.
uint32_t read_oldest_time(Store& store, uint32_t checkId);

// Calls f(lblock, entry) for every level of a list, first first. A list is
// never longer than the LBlock chain: a damaged file's cycle ends there.
template <class F>
void for_each_level(Store& store, uint32_t firstLblock, F&& f) {
    uint64_t steps = store.lblocks().capacity();
    for (uint32_t l = firstLblock; l != 0 && steps > 0; --steps) {
        LBlockEntry e = store.lblocks().entry(l);
        f(l, e);
        l = e.nextLblock;
    }
}

}  // namespace tsdb
