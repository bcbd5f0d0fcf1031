/*
 * Collects the records of one series that start in a time range, first from the levels on disk and
 * then from the write buffers. Each disk record is fitted against the last one kept, so overlaps
 * are trimmed as the result grows.
 */
#include "server/tsdb/store/extraction.h"

#include "common/numbers.h"
#include "server/tsdb/store/level_cursor.h"
#include "server/tsdb/store/series.h"

namespace tsdb {

namespace {

// The overlap rule; false: r is dropped.
template <class R>
bool fitAfter(R& last, R& r) {
    const uint32_t lastEnd = last.timestart + last.duration;
    const uint32_t rEnd = r.timestart + r.duration;
    // With last at 100 for 60, a record at 150 for 90 is moved to 160 for 80, and one at 90 for 40
    // is dropped.
    if (r.timestart < last.timestart || (r.timestart < lastEnd && r.duration > last.duration)) {
        if (r.timestart < last.timestart && rEnd < lastEnd) return false;
        r.timestart = lastEnd;
        r.duration = rEnd - lastEnd;
    } else if (r.timestart < lastEnd) {
        // A record no longer than last cuts it instead: at 150 for 30, last shrinks to 50.
        last.duration = r.timestart - last.timestart;
    }
    return true;
}

}  // namespace

template <uint32_t T>
void extract_range(Store& store, const WriteBuffers& buffers, std::vector<record_of<T>>& result,
                   uint32_t checkId, int64_t start, int64_t end) {
    using R = record_of<T>;
    require_allocated(store, checkId);
    const CheckEntry c = store.checks().entry(checkId);
    std::vector<uint32_t> levels;
    for_each_level(store, c.firstLblock,
                   [&](uint32_t l, const LBlockEntry&) { levels.push_back(l); });
    if (c.datatype != T)
        throw error_dbtype("Type mismatch - trying to extract type " + uint2str(T) + " in a type " +
                           uint2str(c.datatype) + " level");
    bool skipping = true;
    bool finished = false;
    // Walks the chain from its far end back to the first lblock.
    for (auto l = levels.rbegin(); l != levels.rend() && !finished; ++l) {
        LevelCursor<R> level(store, *l, LevelCursor<R>::Form::reader);
        if (level.entry().startDblock == 0) break;
        for (; !level.atEnd(); level.advance()) {
            R& r = level.current();
            if (skipping) {
                // Only leading records are skipped; after the first hit, an earlier start is left
                // to fitAfter.
                if (int64_t(r.timestart) < start) continue;
                skipping = false;
            }
            if (int64_t(r.timestart) >= end) {
                // Ends the outer loop too, but the buffers are still read.
                finished = true;
                break;
            }
            if (result.empty() || fitAfter(result.back(), r)) result.push_back(std::move(r));
        }
    }
    buffers.buffer_append_range<T>(checkId, start, end, result);
}

#define KELVUN_TSDB_EXTRACTION(T)                                                           \
    template void extract_range<T>(Store&, const WriteBuffers&, std::vector<record_of<T>>&, \
                                   uint32_t, int64_t, int64_t);
// The template's body is visible only here, so each record type needs its instantiation.
KELVUN_TSDB_EXTRACTION(kContinuous)
KELVUN_TSDB_EXTRACTION(kEnum)
KELVUN_TSDB_EXTRACTION(kSawtooth)
KELVUN_TSDB_EXTRACTION(kIncident)
#undef KELVUN_TSDB_EXTRACTION

}  // namespace tsdb
