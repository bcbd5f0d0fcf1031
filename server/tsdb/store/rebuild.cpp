/*
 * Fills the level list of a series from records in memory, in one of two ways. flush_entry_series
 * writes the rings directly from the newest record back and passes what does not fit to the next
 * level. merge_into_level_list replays stored and given records in time order through the normal
 * insert. Both expect the target list's lblocks to exist.
 */
#include "server/tsdb/store/rebuild.h"

#include "common/errors.h"
#include "common/numbers.h"
#include "server/tsdb/store/level_cursor.h"
#include "server/tsdb/store/levels.h"
#include "server/tsdb/store/series.h"

namespace tsdb {

template <class R>
void flush_entry_series(Store& store, uint32_t firstLblock, const std::vector<R>& newestFirst) {
    const size_t n = newestFirst.size();
    size_t i = 0;  // the first record not written
    for_each_level(store, firstLblock, [&](uint32_t l, const LBlockEntry& e) {
        const uint32_t size = store.ringSize(e);
        // The ring fills from its end towards 0, leaving out the last byte: at size 100 a first
        // record of 10 bytes takes 89 to 98, with head 89 and tail 99. A level that gets no record
        // ends with head equal to tail.
        uint32_t pos = size - 1;
        store.tails().setEntry(l, pos);
        uint32_t prevEnd = 0;
        while (i < n) {
            R acc = newestFirst[i];
            size_t j = i + 1;
            for (; j < n; ++j) {
                R c = acc;
                merge_record(c, newestFirst[j]);
                // Older records join while the merged duration stays below the level's resolution.
                // At 60 s, with merged durations of 20, 40 and 60, the record of 40 is written and
                // the third begins the next one.
                if (c.duration >= e.resolution) break;
                acc = std::move(c);
            }
            if (prevEnd != 0 && prevEnd < acc.timestart)
                error::assertFail("Time not descending in flush data");
            // The level is full. i has not moved, so the records gathered in acc are merged afresh
            // at the next level's resolution.
            if (pos < encoded_length(acc)) break;
            std::vector<uint8_t> bytes = encode_record(acc);
            pos -= uint32_t(bytes.size());
            store.backingStore().writeAt(e.startDblock, pos, bytes.data(), uint32_t(bytes.size()));
            prevEnd = acc.timestart + acc.duration;
            i = j;
        }
        store.heads().setEntry(l, pos);
    });
    if (i < n && store.tracing(kTraceRepair))
        store.trace("Discarding " + size2str(n - i) + " entries during entry series flush");
}

namespace {

// One record into the new list: refused inserts are retried once the
// list's heads are synced; invalid records are never written.
template <uint32_t T>
void insertInto(Store& store, uint32_t firstLblock, const record_of<T>& r) {
    if (!record_valid(r)) return;
    while (!aggregate_level_insert<T>(store, firstLblock, r)) store.syncCommittedHeads(firstLblock);
}

}  // namespace

template <uint32_t T>
void merge_into_level_list(Store& store, uint32_t firstLblock,
                           const std::vector<record_of<T>>& oldestFirst, uint32_t storedFirst) {
    using R = record_of<T>;
    // The list can only be walked from its head, but the replay needs the oldest level first, so
    // the numbers are collected and then taken in reverse.
    std::vector<uint32_t> levels;
    for_each_level(store, storedFirst,
                   [&](uint32_t l, const LBlockEntry&) { levels.push_back(l); });
    size_t k = 0;
    for (auto l = levels.rbegin(); l != levels.rend(); ++l) {
        LevelCursor<R> level(store, *l, LevelCursor<R>::Form::direct);
        while (!level.atEnd()) {
            R& p = level.current();
            if (k < oldestFirst.size()) {
                const R& cur = oldestFirst[k];
                const uint32_t pEnd = p.timestart + p.duration;
                const uint32_t curEnd = cur.timestart + cur.duration;
                // Ends are exclusive: p from 100 to 160 and cur from 150 to 200 are merged, while
                // cur from 40 to 100 only touches p and is inserted before it. If p ends first, it
                // goes in alone and cur waits.
                if (p.timestart < curEnd && cur.timestart < pEnd) {
                    merge_record(p, cur);
                    ++k;
                } else if (!(p.timestart < curEnd)) {
                    insertInto<T>(store, firstLblock, cur);
                    ++k;
                    continue;  // p again, against the next given record
                }
            }
            insertInto<T>(store, firstLblock, p);
            level.advance();
        }
    }
    // These follow the last stored record, or are all the given ones when nothing was stored.
    for (; k < oldestFirst.size(); ++k) insertInto<T>(store, firstLblock, oldestFirst[k]);
}

#define KELVUN_TSDB_MERGE(T)                                                                   \
    template void merge_into_level_list<T>(Store&, uint32_t, const std::vector<record_of<T>>&, \
                                           uint32_t);
KELVUN_TSDB_MERGE(kContinuous)
KELVUN_TSDB_MERGE(kEnum)
KELVUN_TSDB_MERGE(kSawtooth)
KELVUN_TSDB_MERGE(kIncident)
#undef KELVUN_TSDB_MERGE

template void flush_entry_series<continuous_record_t>(Store&, uint32_t,
                                                      const std::vector<continuous_record_t>&);
template void flush_entry_series<enum_record_t>(Store&, uint32_t,
                                                const std::vector<enum_record_t>&);
template void flush_entry_series<incident_record_t>(Store&, uint32_t,
                                                    const std::vector<incident_record_t>&);

}  // namespace tsdb
