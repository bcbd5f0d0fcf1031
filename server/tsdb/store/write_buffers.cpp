/*
 * Collects the records of each series in a ring in memory and moves them, oldest first, into the
 * series' first level in the file. Inserts, the sweep and the flushes all end in buffer_try_write,
 * which stops at a refusal, or buffer_force_write_one, which commits until its record is accepted.
 * Changes to a ring or newest record mark the series in one shared list, which snapshotChanged
 * empties into the journal; replay turns journal entries back into buffers. The maps own the
 * entries and the index vectors point into them, so both have to change together.
 */
#include "server/tsdb/store/write_buffers.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include "common/errors.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/utime.h"
#include "server/tsdb/store/level_cursor.h"
#include "server/tsdb/store/levels.h"

namespace tsdb {

namespace {

// The datatypes in the order in which the buffers visit them.
template <class F>
void eachDatatype(F&& f) {
    // The datatype travels as the type of the argument, so that a callback can read it back with
    // decltype(t)::value and use it as a template argument.
    f(std::integral_constant<uint32_t, kContinuous>{});
    f(std::integral_constant<uint32_t, kSawtooth>{});
    f(std::integral_constant<uint32_t, kEnum>{});
    f(std::integral_constant<uint32_t, kIncident>{});
}

}  // namespace

BufferSettings bufferSettings(const control::Server_Configuration_Fields& record) {
    // The braces fill BufferSettings by position. Its four members share one type, so a new order
    // there without the same change here would swap settings without an error.
    return {record.tsdb_buffer_entries, record.tsdb_buffer_write_min, record.tsdb_buffer_age_max,
            record.tsdb_buffer_flush_batch};
}

int64_t WriteBuffers::systemSeconds() { return utime_now().sec; }

WriteBuffers::WriteBuffers(Store& store, BufferSettings settings, BufferMetrics metrics, Clock now)
    : store_(store), settings_(settings), metrics_(metrics), now_(std::move(now)) {}

template <uint32_t T>
const series_buffer<record_of<T>>* WriteBuffers::find(uint32_t checkId) const {
    return indexed<T>(checkId);
}

template <uint32_t T>
series_buffer<record_of<T>>& WriteBuffers::buffer_entry(uint32_t checkId) {
    // Every caller changes the buffer it asks for.
    changed(checkId);
    if (series_buffer<record_of<T>>* b = indexed<T>(checkId)) return *b;
    const uint32_t first = store_.checks().entry(checkId).firstLblock;
    const uint32_t resolution = store_.lblocks().entry(first).resolution;
    series_buffer<record_of<T>>& b =
        map<T>().try_emplace(checkId, checkId, resolution, settings_.entries).first->second;
    // The check ID names an entry of the file's table of series, so the
    // index is never longer than that table.
    Index<record_of<T>>& at = index<T>();
    // Growing fills the gap with nulls, which indexed reads as no entry: with an index of 4 slots,
    // check ID 9 makes it 10 long, and slots 4 to 8 stay null.
    if (checkId >= at.size()) at.resize(std::size_t{checkId} + 1, nullptr);
    at[checkId] = &b;
    return b;
}

template <uint32_t T>
bool WriteBuffers::eraseEntry(uint32_t checkId) {
    if (map<T>().erase(checkId) == 0) return false;
    // The map node is gone by now, so the pointer to it must go too, or indexed would hand out
    // freed memory. The slot exists because buffer_entry made it together with the entry.
    index<T>()[checkId] = nullptr;
    changed(checkId);
    return true;
}

// Returns false only when the level refuses the record for now and a commit may help. A record
// that raises error_range is logged and reported as written: the callers then pop it, where a
// false would keep it at the front of the ring and make buffer_force_write_one commit without end.
template <uint32_t T>
bool WriteBuffers::write_buffered_record(uint32_t checkId, const record_of<T>& r) {
    try {
        // The level insert takes valid records only; an invalid one is
        // refused by its encoding, with the text of that refusal.
        if (!record_valid(r)) (void)encode_record(r);
        return insert_record<T>(store_, checkId, r);
    } catch (const error_range& e) {
        log_message("Insert to id " + uint2str(checkId) + " failed with: \"" + e.message() + "\"");
        return true;
    }
}

template <uint32_t T>
bool WriteBuffers::buffer_try_write(series_buffer<record_of<T>>& b) {
    bool wrote = false;
    while (!b.ring.empty()) {
        // The last element of an accumulating ring stays behind, because later records may still
        // be merged into it. Once in the file it could no longer take them.
        if (b.accumulating() && b.ring.size() == 1) break;
        if (!write_buffered_record<T>(b.checkId, b.ring.peek())) break;
        b.ring.pop();
        changed(b.checkId);
        wrote = true;
    }
    return wrote;
}

template <uint32_t T>
void WriteBuffers::buffer_force_write_one(series_buffer<record_of<T>>& b) {
    // The record stays in the ring until the level has taken it, so a journal snapshot written
    // during one of these commits still contains it.
    const record_of<T> r = b.ring.peek();
    while (!write_buffered_record<T>(b.checkId, r)) store_.commit();
    b.ring.pop();
    // Marked after the pop, since a commit in the loop may have written a snapshot and cleared the
    // earlier mark. The shorter ring has to reach the next snapshot.
    changed(b.checkId);
}

template <uint32_t T>
void WriteBuffers::buffer_insert(uint32_t checkId, const record_of<T>& r) {
    insert_unjournaled<T>(checkId, r);
    // Only once the record is in its ring: a commit on the way has cut the
    // journal without it.
    if (journal_ != nullptr) journal_->arrived(T, checkId, r);
}

template <uint32_t T>
void WriteBuffers::buffer_insert_records(uint32_t checkId, uint32_t datatype,
                                         const std::vector<record_of<T>>& records,
                                         const std::function<void(const record_of<T>&)>& invalid) {
    for (const record_of<T>& r : records) {
        if (!record_valid(r)) {
            invalid(r);
            continue;
        }
        // This check comes after the one for validity, so a list of nothing but invalid records
        // passes whatever the datatype is.
        require_datatype(checkId, datatype, T);
        insert_checked<T>(checkId, r);
        // Each record is journaled right after its own insert and not after the loop, so that the
        // ones already taken are in the journal if a later one raises.
        if (journal_ != nullptr) journal_->arrived(T, checkId, r);
    }
}

template <uint32_t T>
void WriteBuffers::insert_unjournaled(uint32_t checkId, const record_of<T>& r) {
    // This has to precede buffer_entry, which marks the series as changed and may make an entry
    // for it.
    require_datatype<T>(store_, checkId);
    insert_checked<T>(checkId, r);
}

template <uint32_t T>
void WriteBuffers::insert_checked(uint32_t checkId, const record_of<T>& r) {
    series_buffer<record_of<T>>& b = buffer_entry<T>(checkId);
    // Merging is tried before the test for a full ring, as a merge needs no free slot.
    if (b.accumulating() && !b.ring.empty()) {
        record_of<T>& newest = b.ring.peek_head();
        if constexpr (T == kIncident) {
            // Merging keeps the buffered incident: the test is on it alone.
            if (newest.duration < b.resolution) {
                b.newest = r;
                count(metrics_.buffer_write_aggr);
                return;
            }
        } else {
            // The merge is tried on a copy, because its result decides whether it counts. At
            // resolution 300 a merged duration of 240 replaces the ring's newest element; one of
            // 300 is thrown away, the element stays as it was and r gets a slot of its own.
            record_of<T> m = newest;
            merge_record(m, r);
            if (m.duration < b.resolution) {
                newest = m;
                b.newest = r;
                count(metrics_.buffer_write_aggr);
                return;
            }
        }
    }
    if (b.ring.full()) {
        count(metrics_.buffer_filled);
        // One free slot is enough for the push below. If nothing can be written without a commit,
        // only the oldest record is forced out and the others keep waiting.
        if (!buffer_try_write<T>(b)) {
            log_message("Insert into check " + uint2str(checkId) +
                        " write buffer blocked on phase shift!");
            count(metrics_.buffer_filled_block);
            buffer_force_write_one<T>(b);
        }
    }
    b.ring.push(r);
    b.newest = r;
    count(metrics_.buffer_write_ins);
    // The size includes the record just pushed. With write_min 4, the fourth record of an
    // accumulating buffer sends up to three into the file and leaves one for merging.
    if (b.ring.size() >= settings_.write_min && buffer_try_write<T>(b))
        count(metrics_.buffer_size_flush);
}

// Tries to write a ring that is long enough or whose oldest record is old enough. The counter
// tells which of the two it was, and it moves only if a record really went out. A now of 0 turns
// the test by age off.
template <uint32_t T>
void WriteBuffers::buffer_check_flush(series_buffer<record_of<T>>& b, int64_t now) {
    const uint64_t n = b.ring.size();
    meter::IntegerCounter* counter = metrics_.buffer_size_flush;
    if (n < settings_.write_min) {
        if (now == 0 || n == 0) return;
        // The sum wraps in 32 bits, as the stored times do.
        const uint32_t e = b.ring.element(b.ring.tail()).timestart + settings_.age_max;
        // With an oldest record of 1000 and age_max 600 the ring still waits at 1600 and is tried
        // at 1601.
        if (int64_t(e) >= now) return;
        counter = metrics_.buffer_age_flush;
    }
    if (buffer_try_write<T>(b)) count(counter);
}

template <uint32_t T>
void WriteBuffers::sweep(int64_t now) {
    Map<record_of<T>>& m = map<T>();
    // The cursor is a check ID and not an iterator, so it stays usable when entries come and go
    // between sweeps.
    uint32_t& k = cursor_[T];
    for (uint32_t i = 0; i < settings_.flush_batch; ++i) {
        auto it = m.lower_bound(k);
        if (it == m.end()) {
            // Going back to the start uses up one step of the batch, which also bounds the loop on
            // an empty map. With IDs 3 and 7, a cursor of 0 and a batch of 4, the sweep visits 3,
            // 7, wraps and visits 3 again.
            k = 0;
            continue;
        }
        buffer_check_flush<T>(it->second, now);
        k = it->first + 1;
    }
}

void WriteBuffers::buffer_sweep() {
    const int64_t now = now_();
    eachDatatype([&](auto t) { sweep<decltype(t)::value>(now); });
}

template <uint32_t T>
void WriteBuffers::buffer_flush_series(uint32_t checkId) {
    series_buffer<record_of<T>>* b = indexed<T>(checkId);
    // An absent or empty buffer returns before the counter, which so counts just the flushes that
    // had something to write.
    if (b == nullptr || b->ring.empty()) return;
    count(metrics_.external_buffer_flush);
    while (!b->ring.empty()) buffer_force_write_one<T>(*b);
}

void WriteBuffers::buffer_flush_series(uint32_t checkId) {
    // The datatype is read from the series' entry in the file, which means something only for an
    // allocated ID.
    require_allocated(store_, checkId);
    with_datatype(store_.checks().entry(checkId).datatype,
                  [&](auto t) { buffer_flush_series<decltype(t)::value>(checkId); });
}

// Each round first writes what goes without a commit, then forces one record out of each ring that
// still has some and erases the entries found empty. One record per ring and round lets a commit
// made for one series serve the others in the next round. A ring emptied by force is erased one
// round later.
template <uint32_t T>
void WriteBuffers::flushAll() {
    Map<record_of<T>>& m = map<T>();
    while (!m.empty()) {
        for (auto& entry : m) buffer_try_write<T>(entry.second);
        for (auto it = m.begin(); it != m.end();) {
            if (!it->second.ring.empty()) {
                buffer_force_write_one<T>(it->second);
                ++it;
            } else {
                index<T>()[it->first] = nullptr;
                // The mark outlives the entry: the next snapshotChanged finds no buffer for this
                // ID and writes its reset alone.
                changed(it->first);
                it = m.erase(it);
            }
        }
    }
}

void WriteBuffers::buffer_flush_all() {
    log_message("Flushing all in-memory buffers to disk");
    eachDatatype([&](auto t) { flushAll<decltype(t)::value>(); });
    log_message("In-memory buffer flush complete");
}

void WriteBuffers::buffer_write_rings() {
    // What goes into the file without a commit goes first: a commit that a
    // full first level needs then finds every other ring in the file, so
    // that only the rest of the rings that wait for it is still in memory
    // when its block 0 is written (which matters while the journal cannot
    // be written: it is then what keeps them).
    eachDatatype([&](auto t) {
        constexpr uint32_t T = decltype(t)::value;
        for (auto& entry : map<T>()) buffer_try_write<T>(entry.second);
    });
    eachDatatype([&](auto t) {
        constexpr uint32_t T = decltype(t)::value;
        // A commit on the way changes no entry: the walk stays valid.
        for (auto& entry : map<T>())
            while (!entry.second.ring.empty()) buffer_force_write_one<T>(entry.second);
    });
}

template <uint32_t T>
record_of<T> WriteBuffers::buffer_newest(uint32_t checkId) {
    if (const series_buffer<record_of<T>>* b = indexed<T>(checkId);
        b != nullptr && !is_empty(b->newest)) {
        count(metrics_.newest_entry_hits);
        return b->newest;
    }
    count(metrics_.newest_entry_misses);
    // The first level can answer only while the ring is empty, as buffered records are newer than
    // those in the file.
    require_empty_buffer<T>(checkId);
    const uint32_t first = store_.checks().entry(checkId).firstLblock;
    LevelCursor<record_of<T>> level(store_, first, LevelCursor<record_of<T>>::Form::direct);
    if (level.atEnd()) throw error_empty("No records in given series, cannot extract newest");
    record_of<T> result;
    // The cursor moves forward only, so the whole level is read and the last record seen is kept.
    // An empty level has raised before this, without an entry being made for the series.
    for (; !level.atEnd(); level.advance()) result = std::move(level.current());
    buffer_entry<T>(checkId).newest = result;
    return result;
}

template <uint32_t T>
void WriteBuffers::buffer_append_range(uint32_t checkId, int64_t from, int64_t to,
                                       std::vector<record_of<T>>& sink) const {
    const series_buffer<record_of<T>>* b = find<T>(checkId);
    if (b == nullptr) return;
    const cyclic_vector<record_of<T>>& ring = b->ring;
    // The walk wraps at the end of the slots, and head is the slot after the newest record: with 5
    // slots, tail 3 and head 1 it visits 3, 4 and 0.
    for (uint64_t i = ring.tail(); i != ring.head(); i = (i + 1) % ring.slots()) {
        const record_of<T>& r = ring.element(i);
        if (int64_t(r.timestart) >= to) break;
        if (int64_t(r.timestart) >= from) sink.push_back(r);
    }
}

template <uint32_t T>
void WriteBuffers::require_empty_buffer(uint32_t checkId) const {
    const series_buffer<record_of<T>>* b = find<T>(checkId);
    if (b != nullptr && !b->ring.empty())
        throw error_internal("Non-empty write buffer when empty write buffer expected");
}

void WriteBuffers::buffer_forget(uint32_t checkId) {
    bool removed = false;
    eachDatatype([&](auto t) {
        // The caller gives no datatype, so the maps are asked in turn until one of them held the
        // series. Finding none is no error.
        if (!removed) removed = eraseEntry<decltype(t)::value>(checkId);
    });
}

template <uint32_t T>
void WriteBuffers::snapshotOne(Journal& journal, const series_buffer<record_of<T>>& b) const {
    const cyclic_vector<record_of<T>>& ring = b.ring;
    for (uint64_t i = ring.tail(); i != ring.head(); i = (i + 1) % ring.slots())
        journal.addEntry(journal_format::kRing, T, b.checkId, ring.element(i));
    // The newest record needs an entry of its own, since the ring may hold it only in merged form,
    // or not at all for an incident that was not buffered.
    if (!is_empty(b.newest)) journal.addEntry(journal_format::kNewest, T, b.checkId, b.newest);
}

template <uint32_t T>
void WriteBuffers::snapshotOf(Journal& journal) const {
    for (const auto& entry : map<T>()) snapshotOne<T>(journal, entry.second);
}

void WriteBuffers::clearChanged() {
    // Only the flags that were set are visited, so the cost follows the number of changed buffers
    // and not the highest check ID.
    for (uint32_t id : changed_) isChanged_[id] = false;
    changed_.clear();
}

void WriteBuffers::snapshot(Journal& journal) {
    eachDatatype([&](auto t) { snapshotOf<decltype(t)::value>(journal); });
    clearChanged();
}

namespace {

uint64_t journaledBytes(const continuous_record_t&) { return journal_format::kContinuousLength; }
uint64_t journaledBytes(const enum_record_t&) { return journal_format::kEnumLength; }
uint64_t journaledBytes(const incident_record_t& i) {
    // Text beyond kMaxIncidentText adds nothing to the size.
    return journal_format::kIncidentHead + std::min<uint64_t>(i.text.size(), kMaxIncidentText);
}

}  // namespace

uint64_t WriteBuffers::snapshotBytes() const {
    using namespace journal_format;
    uint64_t entries = 0;
    eachDatatype([&](auto t) {
        constexpr uint32_t T = decltype(t)::value;
        for (const auto& [id, b] : map<T>()) {
            const cyclic_vector<record_of<T>>& ring = b.ring;
            if constexpr (T == kIncident) {
                for (uint64_t i = ring.tail(); i != ring.head(); i = (i + 1) % ring.slots())
                    entries += kEntryHead + journaledBytes(ring.element(i));
            } else {
                // Records of one size: no walk through the ring.
                entries += ring.size() * (kEntryHead + journaledBytes(record_of<T>{}));
            }
            if (!is_empty(b.newest)) entries += kEntryHead + journaledBytes(b.newest);
        }
    });
    // A frame closes once it holds its target (an entry may pass it); an
    // empty one is not written.
    const uint64_t frames = entries == 0 ? 0 : entries / kFrameTarget + 1;
    return kHeaderSize + entries + frames * kFrameHead;
}

void WriteBuffers::snapshotChanged(Journal& journal) {
    for (uint32_t id : changed_) {
        journal.addReset(id);
        // The list holds check IDs without a datatype, so all four maps are asked. An ID found in
        // none leaves only its reset.
        eachDatatype([&](auto t) {
            constexpr uint32_t T = decltype(t)::value;
            if (const series_buffer<record_of<T>>* b = indexed<T>(id)) snapshotOne<T>(journal, *b);
        });
    }
    clearChanged();
}

template <uint32_t T>
void WriteBuffers::restore(const JournalEntry& e) {
    const auto* r = std::get_if<record_of<T>>(&e.record);
    if (r == nullptr || !record_valid(*r)) throw error_range("Journaled record is not valid");
    // An arrival takes the normal way in, with merging and writing by size, but is not journaled
    // again.
    if (e.kind == journal_format::kArrived) {
        insert_unjournaled<T>(e.checkId, *r);
        return;
    }
    require_datatype<T>(store_, e.checkId);
    series_buffer<record_of<T>>& b = buffer_entry<T>(e.checkId);
    if (e.kind == journal_format::kNewest) {
        b.newest = *r;
        return;
    }
    // A ring made smaller since writes its oldest out first.
    if (b.ring.full()) buffer_force_write_one<T>(b);
    // Ring entries are pushed as they are, without merging and without touching newest, because
    // the snapshot holds the finished elements and has the newest record as a separate entry.
    b.ring.push(*r);
}

WriteBuffers::Replayed WriteBuffers::replay(const std::vector<JournalEntry>& entries) {
    Journal* journal = journal_;
    journal_ = nullptr;
    Replayed done;
    for (const JournalEntry& e : entries) {
        try {
            with_datatype(e.datatype, [&](auto t) { restore<decltype(t)::value>(e); });
            ++done.records;
        } catch (const error_generic&) {
            // A failed backing store is no fault of the single entry. Going on would count the
            // remaining entries as skipped, although their series may still exist.
            if (store_.backingStore().failed()) throw;
            // Deleted or made anew with another datatype since: its records
            // are nobody's now, and the next snapshot says its buffer is
            // empty, so that no later start takes them again.
            ++done.skipped;
            changed(e.checkId);
        }
    }
    journal_ = journal;
    return done;
}

template <class R>
void WriteBuffers::newestOf(uint32_t datatype, uint32_t checkId, R& out) {
    with_datatype(datatype, [&](auto t) {
        constexpr uint32_t T = decltype(t)::value;
        // with_datatype compiles this callback for each datatype, and the assignment compiles only
        // where the record kinds match. Continuous and sawtooth share one kind, so a
        // continuous_record_t serves both.
        if constexpr (std::is_same_v<record_of<T>, R>) {
            out = buffer_newest<T>(checkId);
        } else {
            error::assertFail("buffer_newest of datatype " + uint2str(T) +
                              " asked for another record kind");
        }
    });
}

void WriteBuffers::buffer_newest(uint32_t datatype, uint32_t checkId, continuous_record_t& out) {
    newestOf(datatype, checkId, out);
}
void WriteBuffers::buffer_newest(uint32_t datatype, uint32_t checkId, enum_record_t& out) {
    newestOf(datatype, checkId, out);
}
void WriteBuffers::buffer_newest(uint32_t datatype, uint32_t checkId, incident_record_t& out) {
    newestOf(datatype, checkId, out);
}

void WriteBuffers::require_empty_buffer(uint32_t datatype, uint32_t checkId) {
    with_datatype(datatype, [&](auto t) { require_empty_buffer<decltype(t)::value>(checkId); });
}

// The template bodies are in this source file, so other sources can link only to the instances
// made here. A new public template defined here needs a line in this list.
#define KELVUN_TSDB_BUFFERS(T)                                                            \
    template void WriteBuffers::buffer_insert<T>(uint32_t, const record_of<T>&);          \
    template void WriteBuffers::buffer_insert_records<T>(                                 \
        uint32_t, uint32_t, const std::vector<record_of<T>>&,                             \
        const std::function<void(const record_of<T>&)>&);                                 \
    template record_of<T> WriteBuffers::buffer_newest<T>(uint32_t);                       \
    template void WriteBuffers::buffer_append_range<T>(uint32_t, int64_t, int64_t,        \
                                                       std::vector<record_of<T>>&) const; \
    template void WriteBuffers::buffer_flush_series<T>(uint32_t);                         \
    template void WriteBuffers::require_empty_buffer<T>(uint32_t) const;                  \
    template const series_buffer<record_of<T>>* WriteBuffers::find<T>(uint32_t) const;
KELVUN_TSDB_BUFFERS(kContinuous)
KELVUN_TSDB_BUFFERS(kEnum)
KELVUN_TSDB_BUFFERS(kSawtooth)
KELVUN_TSDB_BUFFERS(kIncident)
#undef KELVUN_TSDB_BUFFERS

}  // namespace tsdb
