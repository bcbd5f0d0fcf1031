/*
 * Drops the oldest records of a series by moving the heads of its levels past them. The series'
 * ring goes into the file first, then the level numbers are gathered from the first level on and
 * walked backwards, up to the first level that keeps a record.
 */
#include "server/tsdb/store/truncation.h"

#include <vector>

#include "common/numbers.h"
#include "server/tsdb/store/level_cursor.h"
#include "server/tsdb/store/series.h"

namespace tsdb {

template <uint32_t T>
void truncate_old_data(Store& store, WriteBuffers& buffers, uint32_t checkId, int64_t time) {
    using R = record_of<T>;
    require_allocated(store, checkId);
    buffers.buffer_flush_series(checkId);
    const CheckEntry c = store.checks().entry(checkId);
    std::vector<uint32_t> levels;
    for_each_level(store, c.firstLblock,
                   [&](uint32_t l, const LBlockEntry&) { levels.push_back(l); });
    if (c.datatype != T)
        throw error_dbtype("Type mismatch - trying to truncate type " + uint2str(T) +
                           " in a type " + uint2str(c.datatype) + " level");
    for (auto l = levels.rbegin(); l != levels.rend(); ++l) {
        LevelCursor<R> level(store, *l, LevelCursor<R>::Form::direct);
        if (level.entry().startDblock == 0) return;
        // The head is written at most once per level, after the scan. With records starting at
        // 100, 160 and 220 and time 160, it ends on the record of 220 and the walk stops.
        const uint32_t h0 = level.position();
        while (!level.atEnd() && int64_t(level.current().timestart) <= time) level.advance();
        if (level.position() != h0) store.heads().setEntry(*l, level.position());
        if (!level.atEnd()) return;
    }
}

#define KELVUN_TSDB_TRUNCATION(T) \
    template void truncate_old_data<T>(Store&, WriteBuffers&, uint32_t, int64_t);
KELVUN_TSDB_TRUNCATION(kContinuous)
KELVUN_TSDB_TRUNCATION(kEnum)
KELVUN_TSDB_TRUNCATION(kSawtooth)
KELVUN_TSDB_TRUNCATION(kIncident)
#undef KELVUN_TSDB_TRUNCATION

}  // namespace tsdb
