// The write buffers of the series and their newest-record cache.
//
// Each series (check ID) that received a record since the process started
// has an entry in the map of its datatype: a ring of the records that wait
// for their insert into the series' first level, and the newest record
// received, exactly as it arrived. Wherever the maps are visited in turn the
// order of the datatypes is 1, 3, 2, 4.
//
// - A buffer accumulates when the resolution of its first level (read once,
//   when the entry is made) is above 1: an arriving record is merged into
//   the ring's newest element while the merged span stays below that
//   resolution. Incidents are never merged: while the newest buffered
//   incident is shorter than the resolution an arriving incident is not
//   buffered at all; it only becomes the newest record.
// - Records go to the file oldest first: when a ring holds write_min
//   records, when the periodic sweep finds its oldest record older than
//   age_max, when it is full, when an operation needs the whole series on
//   disk (buffer_flush_series) and at shutdown (buffer_flush_all). A lone
//   accumulated entry is written only by those last two.
// - A record the first level refuses waits for a commit; where a record must
//   go now, the buffer commits until it is accepted.
//
// DURABILITY: records are durable in the file only after the commit that
// follows their insert into it. With a journal (journal.h) every record a
// buffer takes is appended to it as well, and each commit adds the rings and
// newest records of the buffers that changed since the last one: a crash
// then loses only what arrived since the last commit, and replay puts the
// rest back at the next start. Without
// one, records still in a ring are lost on a crash. Truncation and recovery
// leave the newest cache as it was.
//
// Single-threaded, like the store it writes to.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "common/meter.h"
#include "queues/server_configuration.h"
#include "server/tsdb/store/cyclic_vector.h"
#include "server/tsdb/store/journal.h"
#include "server/tsdb/store/records.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/store.h"

namespace tsdb {

// The four settings of the server configuration record that the buffers
// read (their ranges and defaults are the record's).
struct BufferSettings {
    uint32_t entries = 0;      // tsdb_buffer_entries: ring capacity in records
    uint32_t write_min = 0;    // tsdb_buffer_write_min: size threshold
    uint32_t age_max = 0;      // tsdb_buffer_age_max: seconds
    uint32_t flush_batch = 0;  // tsdb_buffer_flush_batch: buffers per datatype per sweep
};

BufferSettings bufferSettings(const control::Server_Configuration_Fields& record);

// The nine counters of the group "entrycache"; the server process owns and
// registers them. A null counter is not counted.
struct BufferMetrics {
    meter::IntegerCounter* newest_entry_hits = nullptr;
    meter::IntegerCounter* newest_entry_misses = nullptr;
    meter::IntegerCounter* buffer_write_aggr = nullptr;
    meter::IntegerCounter* buffer_write_ins = nullptr;
    meter::IntegerCounter* buffer_size_flush = nullptr;
    meter::IntegerCounter* buffer_age_flush = nullptr;
    meter::IntegerCounter* buffer_filled = nullptr;
    meter::IntegerCounter* buffer_filled_block = nullptr;
    meter::IntegerCounter* external_buffer_flush = nullptr;
};

// The write buffer of one series.
template <class R>
struct series_buffer {
    series_buffer(uint32_t id, uint32_t firstResolution, uint32_t capacity)
        : checkId(id), resolution(firstResolution), ring(capacity, R{}) {}

    bool accumulating() const { return resolution > 1; }

    uint32_t checkId;
    uint32_t resolution;  // of the first level when the entry was made
    cyclic_vector<R> ring;
    R newest;  // empty (duration 0xFFFFFFFF): none cached
};

class WriteBuffers final : public SeriesBuffers {
  public:
    // Seconds since 1970.
    using Clock = std::function<int64_t()>;
    static int64_t systemSeconds();

    WriteBuffers(Store& store, BufferSettings settings, BufferMetrics metrics = {},
                 Clock now = systemSeconds);
    // The index points into the maps: a copy would point into another's.
    WriteBuffers(const WriteBuffers&) = delete;
    WriteBuffers& operator=(const WriteBuffers&) = delete;

    const BufferSettings& settings() const { return settings_; }

    // The journal that every record taken is appended to; null: none.
    void setJournal(Journal* journal) { journal_ = journal; }
    // Writes what the journal gathered since its last write (no sync): an
    // acknowledgement sent after it holds against a kill of the program,
    // which its once-a-second write alone does not. False while the journal
    // cannot be written, or is no longer the file a start reads (removed or
    // replaced): it then lacks records that the buffers hold.
    bool journal_write() {
        if (journal_ == nullptr) return true;
        journal_->flush();
        return !journal_->failed() && journal_->atPath();
    }
    // Every ring, oldest record first, and every newest record into the
    // journal's snapshot; no buffer counts as changed after it.
    void snapshot(Journal& journal);
    // The same of the buffers changed since the last snapshot of either
    // kind, each after a reset of its series (so that a buffer emptied or
    // gone is one too).
    void snapshotChanged(Journal& journal);
    // The bytes a journal written whole takes for the snapshot of every
    // buffer, its header and frames included: the most a commit's journal
    // writes (the changed buffers' snapshot is a part of it).
    uint64_t snapshotBytes() const;
    // What a replay put back.
    struct Replayed {
        uint64_t records = 0;  // entries taken
        uint64_t skipped = 0;  // entries of series that are gone or changed
    };
    // Puts the entries of a journal back, in order: the snapshot into the
    // rings and newest records as they were, the later arrivals through
    // buffer_insert. Nothing is appended to a journal meanwhile.
    Replayed replay(const std::vector<JournalEntry>& entries);

    // One valid record of series id (datatype T) into its buffer. An
    // unallocated ID or another datatype raises before anything changes.
    template <uint32_t T>
    void buffer_insert(uint32_t checkId, const record_of<T>& r);
    // The records of one series in order, as buffer_insert would take them
    // one by one, for the datatype the caller read for the series
    // (allocated_datatype): the valid ones into its buffer, each invalid one
    // to `invalid` instead. Another datatype raises at the first valid
    // record, those before it staying in the buffer. The series is looked
    // up once for all of them: a check-in's records are thousands a second.
    template <uint32_t T>
    void buffer_insert_records(uint32_t checkId, uint32_t datatype,
                               const std::vector<record_of<T>>& records,
                               const std::function<void(const record_of<T>&)>& invalid);
    // The newest record: cached, or else the last record of the first level,
    // which is cached then. error_empty when the first level is empty;
    // error_internal when the cache misses while records are buffered.
    template <uint32_t T>
    record_of<T> buffer_newest(uint32_t checkId);
    // Appends the buffered records, oldest first, whose timestart lies in
    // [from, to): those below from are passed over, the first at or above
    // to ends the walk.
    template <uint32_t T>
    void buffer_append_range(uint32_t checkId, int64_t from, int64_t to,
                             std::vector<record_of<T>>& sink) const;
    // Writes every buffered record of the series into its first level,
    // committing where the level refuses. The entry and its newest record
    // stay.
    template <uint32_t T>
    void buffer_flush_series(uint32_t checkId);
    // The same for the datatype the series has in the file.
    void buffer_flush_series(uint32_t checkId);
    template <uint32_t T>
    void require_empty_buffer(uint32_t checkId) const;
    // The write-out by age and size of at most flush_batch buffers per
    // datatype, continuing where the previous sweep stopped.
    void buffer_sweep();
    // Every buffered record into the file; the maps end empty. The caller
    // commits.
    void buffer_flush_all();
    // Every ring into the file, committing where a level refuses; the
    // entries and their newest records stay. The caller commits.
    void buffer_write_rings();
    // Drops the series' entry and its unwritten records.
    void buffer_forget(uint32_t checkId) override;

    // What the series operations use.
    void buffer_newest(uint32_t datatype, uint32_t checkId, continuous_record_t& out) override;
    void buffer_newest(uint32_t datatype, uint32_t checkId, enum_record_t& out) override;
    void buffer_newest(uint32_t datatype, uint32_t checkId, incident_record_t& out) override;
    void require_empty_buffer(uint32_t datatype, uint32_t checkId) override;

    // The entry of a series in the map of datatype T, or null.
    template <uint32_t T>
    const series_buffer<record_of<T>>* find(uint32_t checkId) const;
    template <uint32_t T>
    size_t entryCount() const {
        return map<T>().size();
    }
    // The check ID from which the next sweep of datatype T goes on.
    template <uint32_t T>
    uint32_t sweepCursor() const {
        return cursor_[T];
    }

  private:
    template <class R>
    using Map = std::map<uint32_t, series_buffer<R>>;

    template <uint32_t T>
    Map<record_of<T>>& map() {
        if constexpr (T == kContinuous) return continuous_;
        if constexpr (T == kSawtooth) return sawtooth_;
        if constexpr (T == kEnum) return enum_;
        if constexpr (T == kIncident) return incident_;
    }
    template <uint32_t T>
    const Map<record_of<T>>& map() const {
        return const_cast<WriteBuffers*>(this)->map<T>();
    }

    // The entries of a map again, by check ID: a check-in's records each
    // find their series with one look instead of a walk down a tree of tens
    // of thousands. Null where the map holds no entry; the map's nodes stay
    // where they are while others come and go.
    template <class R>
    using Index = std::vector<series_buffer<R>*>;
    template <uint32_t T>
    Index<record_of<T>>& index() {
        if constexpr (T == kContinuous) return continuousAt_;
        if constexpr (T == kSawtooth) return sawtoothAt_;
        if constexpr (T == kEnum) return enumAt_;
        if constexpr (T == kIncident) return incidentAt_;
    }
    template <uint32_t T>
    const Index<record_of<T>>& index() const {
        return const_cast<WriteBuffers*>(this)->index<T>();
    }
    // The entry of checkId in map T, or null.
    template <uint32_t T>
    series_buffer<record_of<T>>* indexed(uint32_t checkId) const {
        const Index<record_of<T>>& at = index<T>();
        return checkId < at.size() ? at[checkId] : nullptr;
    }
    // Takes the entry of checkId out of map T and its index.
    template <uint32_t T>
    bool eraseEntry(uint32_t checkId);

    template <uint32_t T>
    series_buffer<record_of<T>>& buffer_entry(uint32_t checkId);
    template <uint32_t T>
    void insert_unjournaled(uint32_t checkId, const record_of<T>& r);
    // insert_unjournaled of a series known to be of datatype T.
    template <uint32_t T>
    void insert_checked(uint32_t checkId, const record_of<T>& r);
    template <uint32_t T>
    void restore(const JournalEntry& e);
    template <uint32_t T>
    void snapshotOf(Journal& journal) const;
    template <uint32_t T>
    void snapshotOne(Journal& journal, const series_buffer<record_of<T>>& b) const;
    // Notes that the buffer of checkId changed (its ring, its newest record
    // or whether it is there at all).
    void changed(uint32_t checkId) {
        if (checkId >= isChanged_.size()) isChanged_.resize(std::size_t{checkId} + 1, false);
        if (isChanged_[checkId]) return;
        isChanged_[checkId] = true;
        changed_.push_back(checkId);
    }
    void clearChanged();
    template <uint32_t T>
    bool write_buffered_record(uint32_t checkId, const record_of<T>& r);
    template <uint32_t T>
    bool buffer_try_write(series_buffer<record_of<T>>& b);
    template <uint32_t T>
    void buffer_force_write_one(series_buffer<record_of<T>>& b);
    template <uint32_t T>
    void buffer_check_flush(series_buffer<record_of<T>>& b, int64_t now);
    template <uint32_t T>
    void sweep(int64_t now);
    template <uint32_t T>
    void flushAll();
    template <class R>
    void newestOf(uint32_t datatype, uint32_t checkId, R& out);

    static void count(meter::IntegerCounter* counter) {
        if (counter != nullptr) ++*counter;
    }

    Store& store_;
    BufferSettings settings_;
    BufferMetrics metrics_;
    Clock now_;
    Map<continuous_record_t> continuous_;
    Map<continuous_record_t> sawtooth_;
    Map<enum_record_t> enum_;
    Map<incident_record_t> incident_;
    Index<continuous_record_t> continuousAt_;
    Index<continuous_record_t> sawtoothAt_;
    Index<enum_record_t> enumAt_;
    Index<incident_record_t> incidentAt_;
    std::array<uint32_t, 5> cursor_{};  // by datatype
    Journal* journal_ = nullptr;
    // The buffers changed since the journal's last snapshot.
    std::vector<uint32_t> changed_;
    std::vector<bool> isChanged_;
};

}  // namespace tsdb
