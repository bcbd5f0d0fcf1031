/*
 * Turns a stored series into a patch and patches back into a stored series. Digest and patch come
 * from one shared walk over the levels that differs only in where the bytes go, so equal content
 * gives equal digests. The merge runs the other way: a reader per patch decodes records, a
 * selection loop picks them oldest first without overlaps, and the result is reversed and written
 * to a fresh level list that replaces the old one.
 */
#include "server/tsdb/store/recovery.h"

#include <algorithm>
#include <optional>

#include "common/numbers.h"
#include "server/tsdb/store/format.h"
#include "server/tsdb/store/level_cursor.h"
#include "server/tsdb/store/rebuild.h"
#include "server/tsdb/store/series.h"

namespace tsdb {

namespace {

// Calls emit(bytes, length) with the patch of the series, piece by piece.
template <uint32_t T, class Emit>
void walkSeries(Store& store, WriteBuffers& buffers, uint32_t checkId, Emit&& emit) {
    using R = record_of<T>;
    require_allocated(store, checkId);
    buffers.buffer_flush_series(checkId);
    const CheckEntry c = store.checks().entry(checkId);
    std::vector<uint32_t> levels;
    // An entry links only to the level after it, so the numbers are collected first and then
    // walked backwards.
    for_each_level(store, c.firstLblock,
                   [&](uint32_t l, const LBlockEntry&) { levels.push_back(l); });
    // Tested before the first emit, so a mismatch leaves the hash or the string untouched.
    if (c.datatype != T)
        throw error_dbtype("Type mismatch - trying to extract type " + uint2str(T) + " in a type " +
                           uint2str(c.datatype) + " level");
    uint8_t word[4];
    format::put32(word, T);
    emit(word, 4);
    for (auto l = levels.rbegin(); l != levels.rend(); ++l) {
        LevelCursor<R> level(store, *l, LevelCursor<R>::Form::reader);
        // A level without blocks ends the whole walk, not just this level; what was emitted before
        // it stays.
        if (level.entry().startDblock == 0) return;
        for (; !level.atEnd(); level.advance()) {
            // Encoding tests the record again. One that fails raises error_range here, after the
            // earlier pieces have already been emitted.
            const std::vector<uint8_t> bytes = encode_record(level.current());
            emit(bytes.data(), bytes.size());
        }
    }
}

// The records of one patch, read one at a time.
template <uint32_t T>
class PatchReader {
  public:
    using R = record_of<T>;

    // The reader keeps a pointer into the patch, so the string must outlive it unchanged. The
    // first record is read at once, which lets current() be used right after construction; an
    // incident with an excessive text length therefore raises error_need_repair already here.
    PatchReader(const std::string& patch, Store& store, uint32_t checkId)
        : bytes_(reinterpret_cast<const uint8_t*>(patch.data())),
          length_(patch.size()),
          store_(store),
          checkId_(checkId) {
        advance();
    }

    const std::optional<R>& current() const { return current_; }

    // The next record that takes part, or none at the patch's end.
    void advance() {
        current_.reset();
        // Each round either moves the offset past one whole record or sets it to the end, so the
        // loop terminates. With the offset at the end, later calls find nothing and current()
        // stays empty.
        while (offset_ < length_) {
            R r;
            if (!decode(r)) {
                offset_ = length_;
                return;
            }
            // For continuous records only a bad interval gets refused here, since
            // decode_continuous has already turned bad values into bad measurements.
            if (record_valid(r)) {
                current_ = std::move(r);
                return;
            }
            if (store_.tracing(kTraceRepair))
                store_.trace("Encountered invalid record in TSDB check id " + uint2str(checkId_) +
                             " during recovery - ignoring...");
        }
    }

  private:
    // One record at the offset, which moves past it; false when the bytes
    // left are fewer than the record needs.
    bool decode(R& r) {
        const uint8_t* p = bytes_ + offset_;
        // Cannot go below zero: advance() calls this only while offset_ is less than length_.
        const size_t left = length_ - offset_;
        if constexpr (T == kIncident) {
            if (left < kIncidentHeadSize) return false;
            uint32_t textLength = 0;
            r = decode_incident_head(p, textLength);
            // The head must be read before the full size is known. A text length of 5 needs 16 + 8
            // = 24 bytes, and this is checked before any text is copied.
            const uint64_t size = kIncidentHeadSize + uint64_t(padded_text(textLength));
            if (left < size) return false;
            r.text.assign(reinterpret_cast<const char*>(p + kIncidentHeadSize), textLength);
            r.duration = 0;
            offset_ += size_t(size);
        } else if constexpr (T == kEnum) {
            if (left < kEnumSize) return false;
            r = decode_enum(p);
            offset_ += kEnumSize;
        } else {
            if (left < kContinuousSize) return false;
            r = decode_continuous(p);
            offset_ += kContinuousSize;
        }
        return true;
    }

    const uint8_t* bytes_;
    size_t length_;
    // Starts behind the datatype word, which recovery_merge_ts has checked before it builds the
    // readers.
    size_t offset_ = 4;
    Store& store_;
    uint32_t checkId_;
    std::optional<R> current_;
};

double score(const continuous_record_t& r) {
    const uint32_t n = r.ngood + r.nbad;
    if (n == 0) return 0;
    // The floor keeps the division away from zero and negative averages. With 3 good, 1 bad and
    // average 2 the score is (0.75 + 1) / 2 = 0.875; with average 1 it is 1.75, so the lower
    // average wins.
    const double d = r.avg < 0.0001f ? 0.0001 : double(r.avg);
    return (double(r.ngood) / double(n) + 1) / d;
}

double score(const enum_record_t& r) {
    const uint32_t n = r.ngood + r.nbad;
    if (n == 0) return 0;
    return double(r.ngood) / double(n) + 1;
}

template <class R>
uint32_t endOf(const R& r) {
    // The end is exclusive: a record 100 + 60 ends at 160 and does not overlap one that starts at
    // 160. The readers deliver only valid intervals, so the sum does not wrap.
    return r.timestart + r.duration;
}

// The patches' records without overlaps, oldest first.
template <uint32_t T>
std::vector<record_of<T>> mergePatches(Store& store, const std::vector<std::string>& patches,
                                       uint32_t checkId) {
    using R = record_of<T>;
    std::vector<PatchReader<T>> readers;
    readers.reserve(patches.size());
    for (const std::string& p : patches) readers.emplace_back(p, store, checkId);
    std::vector<R> merged;
    uint32_t selStart = 0;
    uint32_t selEnd = 0;
    size_t selected = readers.size();  // none
    for (;;) {
        for (size_t i = 0; i < readers.size(); ++i) {
            PatchReader<T>& p = readers[i];
            // After 100 to 160 was taken from patch 0, a record at 130 is dropped in every patch
            // and one at 160 stays. The second condition serves records of duration 0, whose end
            // equals their start: patch 1's record at 100 goes, while patch 0 may still deliver
            // another at 100.
            while (p.current() && (p.current()->timestart < selEnd ||
                                   (p.current()->timestart == selStart && i != selected)))
                p.advance();
        }
        // The value readers.size() stands for no choice yet, and after the loop for no records
        // left.
        size_t best = readers.size();
        for (size_t i = 0; i < readers.size(); ++i) {
            if (!readers[i].current()) continue;
            if (best == readers.size()) {
                best = i;
                continue;
            }
            const R& b = *readers[best].current();
            const R& c = *readers[i].current();
            if (endOf(c) <= b.timestart) {
                best = i;
            } else if (endOf(b) <= c.timestart) {
            } else if constexpr (T != kIncident) {
                // The loser is dropped whole, not trimmed. Of 100 to 160 and 130 to 190, choosing
                // the second sets selEnd to 190, and the next pass discards the first.
                if (score(c) > score(b)) best = i;
            }
        }
        if (best == readers.size()) break;
        merged.push_back(*readers[best].current());
        selStart = merged.back().timestart;
        selEnd = endOf(merged.back());
        selected = best;
        // Without this step a record of duration 0 would be chosen again and again, because the
        // dropping pass spares the selected patch at selStart.
        readers[best].advance();
    }
    return merged;
}

}  // namespace

template <uint32_t T>
void recovery_checksum_ts(Store& store, WriteBuffers& buffers, uint32_t checkId,
                          security::Hash& hash) {
    walkSeries<T>(store, buffers, checkId,
                  [&](const uint8_t* bytes, size_t length) { hash.update(length, bytes); });
}

template <uint32_t T>
void recovery_extract_ts(Store& store, WriteBuffers& buffers, uint32_t checkId,
                         std::string& patch) {
    walkSeries<T>(store, buffers, checkId, [&](const uint8_t* bytes, size_t length) {
        patch.append(reinterpret_cast<const char*>(bytes), length);
    });
}

template <uint32_t T>
void recovery_merge_ts(Store& store, WriteBuffers& buffers, const std::vector<std::string>& patches,
                       uint32_t checkId) {
    // Flushing first puts buffered records into the old list, so they disappear with it and do not
    // turn up in the new content later.
    buffers.buffer_flush_series(checkId);
    for (const std::string& p : patches) {
        // The length must be tested first, as get32 reads 4 bytes.
        if (p.size() < 4) throw errors::db_anomaly("Invalid patch (too short)");
        if (format::get32(reinterpret_cast<const uint8_t*>(p.data())) != T)
            throw errors::db_anomaly("Patch of wrong type");
    }
    require_datatype<T>(store, checkId);
    const CheckEntry c = store.checks().entry(checkId);
    const uint32_t fresh = copy_level_list(store, c.firstLblock);
    try {
        std::vector<record_of<T>> merged = mergePatches<T>(store, patches, checkId);
        // mergePatches gives oldest first, but flush_entry_series asserts newest first.
        std::reverse(merged.begin(), merged.end());
        flush_entry_series(store, fresh, merged);
    } catch (...) {
        store.releaseLevelList(fresh);
        throw;
    }
    // The order matters: until the commit the stored entry still names the old list, so releasing
    // that list earlier would free blocks the stored series depends on.
    store.checks().setEntry(checkId, CheckEntry{c.datatype, fresh});
    store.commit();
    store.releaseLevelList(c.firstLblock);
}

// The templates are defined in this source file, so other units can link only to the datatypes
// instantiated here.
#define KELVUN_TSDB_RECOVERY(T)                                                                \
    template void recovery_checksum_ts<T>(Store&, WriteBuffers&, uint32_t, security::Hash&);   \
    template void recovery_extract_ts<T>(Store&, WriteBuffers&, uint32_t, std::string&);       \
    template void recovery_merge_ts<T>(Store&, WriteBuffers&, const std::vector<std::string>&, \
                                       uint32_t);
KELVUN_TSDB_RECOVERY(kContinuous)
KELVUN_TSDB_RECOVERY(kEnum)
KELVUN_TSDB_RECOVERY(kSawtooth)
KELVUN_TSDB_RECOVERY(kIncident)
#undef KELVUN_TSDB_RECOVERY

}  // namespace tsdb
