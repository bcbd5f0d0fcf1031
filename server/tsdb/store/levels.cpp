/*
 * Reads records out of lblock rings and moves old ones down a series' chain of levels. Reads end
 * in gather, which wraps at the ring's end and takes its bytes from a source, either the file
 * itself or a reader's block cache. A refused append makes aggregate_level merge that level's
 * oldest records and append the result to the next level by the same path, so the two functions
 * recurse down the chain. The working heads are their shared state, moved only once a merged
 * record has been accepted or dropped.
 */
#include "server/tsdb/store/levels.h"

#include <algorithm>
#include <array>

#include "common/errors.h"
#include "common/numbers.h"
#include "server/tsdb/store/level_cursor.h"
#include "server/tsdb/store/series.h"

namespace tsdb {

namespace {

// Bytes straight from the file, their count checked.
struct DirectSource {
    BackingStore& io;
    const LBlockEntry& level;
    const char* what;  // "reading" for fixed heads, "dynamic-reading" for texts
    uint32_t ringSize() const { return level.dblockCount * io.blockSize(); }
    void get(uint8_t* out, uint32_t p, uint32_t k) {
        uint32_t got = io.readUpTo(out, level.startDblock, p, k);
        if (got != k)
            throw error_read(std::string("When ") + what + " lblock, got " + uint2str(got) +
                             " bytes but requested " + uint2str(k));
    }
};

// Bytes through the block cache of a reader.
struct ReaderSource {
    LblockReader& reader;
    // Not used by get here; the member exists because the incident form of readRecord assigns
    // src.what for either kind of source.
    const char* what;
    uint32_t ringSize() const { return reader.entry().dblockCount * blockSize; }
    void get(uint8_t* out, uint32_t p, uint32_t k) { reader.read(out, p, k); }
    uint32_t blockSize;
};

// Splits the range at the ring's end, so a source is never asked to wrap. In a ring of 8192 bytes,
// 28 bytes from 8180 come as 12 bytes at 8180 and 16 at 0, and 16 is returned. A start at 8192
// takes a round of zero bytes that only resets p to 0.
template <class Source>
uint32_t gather(Source& src, uint32_t p, uint8_t* out, uint32_t n) {
    const uint32_t s = src.ringSize();
    for (uint32_t got = 0; got < n;) {
        // An empty ring has no position to read at, and would never advance.
        if (p > s || s == 0) throw error_internal("Read beyond end of lblock");
        uint32_t k = std::min(n - got, s - p);
        if (k > 0) src.get(out + got, p, k);
        got += k;
        p += k;
        if (p == s) p = 0;
    }
    return p;
}

// A record of fixed size N and its decoder.
template <size_t N, class Source, class R>
uint32_t readFixed(Source& src, uint32_t p, R& out, R (*decode)(const uint8_t*)) {
    std::array<uint8_t, N> b;
    p = gather(src, p, b.data(), N);
    out = decode(b.data());
    return p;
}

template <class Source>
uint32_t readRecord(Source& src, uint32_t p, continuous_record_t& out) {
    return readFixed<kContinuousSize>(src, p, out, decode_continuous);
}

template <class Source>
uint32_t readRecord(Source& src, uint32_t p, enum_record_t& out) {
    return readFixed<kEnumSize>(src, p, out, decode_enum);
}

// The text's length is known only from the decoded head, hence two reads. The padding is read as
// well, so that p lands on the next record, and is then cut off the text.
template <class Source>
uint32_t readRecord(Source& src, uint32_t p, incident_record_t& out) {
    std::array<uint8_t, kIncidentHeadSize> b;
    p = gather(src, p, b.data(), kIncidentHeadSize);
    uint32_t length = 0;
    out = decode_incident_head(b.data(), length);
    uint32_t padded = padded_text(length);
    if (padded > 0) {
        std::string text(padded, '\0');
        src.what = "dynamic-reading";
        p = gather(src, p, reinterpret_cast<uint8_t*>(text.data()), padded);
        text.resize(length);
        out.text = std::move(text);
    }
    return p;
}

template <class R>
uint32_t readDirect(BackingStore& io, const LBlockEntry& level, uint32_t p, R& out) {
    DirectSource src{io, level, "reading"};
    return readRecord(src, p, out);
}

template <class R>
uint32_t readThrough(LblockReader& reader, uint32_t p, R& out) {
    ReaderSource src{reader, "reading", reader.blockSize()};
    return readRecord(src, p, out);
}

// Free bytes of a ring with these offsets.
uint32_t freeSpace(uint32_t size, uint32_t head, uint32_t tail) {
    // One byte always counts as used, because equal offsets mean an empty ring. With size 1000,
    // head 0 and tail 0 give 999 free, while head 0 and tail 999 give 0. The caller must rule out
    // size 0 before the division.
    int64_t free = (int64_t(size) - tail + head - 1) % int64_t(size);
    return uint32_t(free < 0 ? free + size : free);
}

}  // namespace

uint32_t read_ring(BackingStore& io, const LBlockEntry& level, uint32_t p, uint8_t* out,
                   uint32_t n) {
    DirectSource src{io, level, "reading"};
    return gather(src, p, out, n);
}

// These overloads let LevelCursor pick the decoder by its record type while the sources stay
// private to this file.
uint32_t read_lblock_record(BackingStore& io, const LBlockEntry& level, uint32_t p,
                            continuous_record_t& out) {
    return readDirect(io, level, p, out);
}
uint32_t read_lblock_record(BackingStore& io, const LBlockEntry& level, uint32_t p,
                            enum_record_t& out) {
    return readDirect(io, level, p, out);
}
uint32_t read_lblock_record(BackingStore& io, const LBlockEntry& level, uint32_t p,
                            incident_record_t& out) {
    return readDirect(io, level, p, out);
}
uint32_t read_lblock_record(LblockReader& reader, uint32_t p, continuous_record_t& out) {
    return readThrough(reader, p, out);
}
uint32_t read_lblock_record(LblockReader& reader, uint32_t p, enum_record_t& out) {
    return readThrough(reader, p, out);
}
uint32_t read_lblock_record(LblockReader& reader, uint32_t p, incident_record_t& out) {
    return readThrough(reader, p, out);
}

template <uint32_t T>
aggregation_t aggregate_from_lblock(Store& store, uint32_t lblock, record_of<T>& acc,
                                    uint32_t goal) {
    using Cursor = LevelCursor<record_of<T>>;
    Cursor level(store, lblock, Cursor::Form::reader);
    uint32_t taken = 0;
    for (; !level.atEnd(); level.advance()) {
        const record_of<T>& r = level.current();
        // For incidents the merge keeps acc when it holds one: the combined
        // record is the oldest valid incident taken.
        record_of<T> c = acc;
        // Merging into a copy keeps acc intact when the goal, the drop rule or an invalid result
        // turns r away.
        merge_record(c, r);
        // The record that would reach the goal stays in the ring and starts the next coarse
        // record: with goal 300 and merged durations of 60, 120, 180, 240 and 300, four are taken.
        // The test on taken lets a single long record through, without which the head would never
        // move. Goal 0 closes after every record.
        if (c.duration >= goal && taken > 0) return {level.position(), true};
        if constexpr (datatype_traits<T>::dropRule) {
            // A minimum below the maximum so far ends the coarse record, so values from before and
            // after a drop are not merged. The negated comparison also ends it when either value
            // is NaN.
            if (!is_empty(acc) && !is_empty(r) && acc.ngood > 0 && r.ngood > 0 &&
                !(r.min >= acc.max))
                return {level.position(), false};
        }
        if (record_valid(c)) {
            acc = std::move(c);
        } else if (store.tracing(kTraceRemoval)) {
            store.trace("Aggregation caused invalid record - ignoring last record. lblock=" +
                        uint2str(lblock) + " time_goal=" + uint2str(goal));
        }
        // Skipped records count too, so the position moves past them; acc can therefore come back
        // empty, which aggregate_level has to test for.
        ++taken;
    }
    return {level.position(), false};
}

template <uint32_t T>
bool aggregate_level(Store& store, uint32_t lblock) {
    const LBlockEntry e = store.lblocks().entry(lblock);
    const uint32_t goal = e.nextLblock != 0 ? store.lblocks().entry(e.nextLblock).resolution : 0;
    const uint32_t tail = store.tails().entry(lblock);
    const uint32_t size = store.ringSize(e);
    // In 64 bits: 5 % of a ring above 858 MB would wrap in 32.
    const uint32_t threshold = uint32_t(uint64_t(size) * 5 / 100);
    uint32_t n = 0;
    for (;;) {
        record_of<T> acc;
        aggregation_t a = aggregate_from_lblock<T>(store, lblock, acc, goal);
        if (e.nextLblock != 0) {
            if (is_empty(acc)) {
                if (store.tracing(kTraceRemoval))
                    store.trace("Aggregation found nothing but invalid records, skipping");
            } else if (!aggregate_level_insert<T>(store, e.nextLblock, acc)) {
                return false;
            }
        }
        // The head moves only after the next level took the record. On a refusal it still points
        // at the records just merged, so a retry reads them again and nothing is lost. The last
        // level gets here without an insert, which is how its records are discarded.
        store.heads().setEntry(lblock, a.position);
        ++n;
        // The size test comes before freeSpace, which divides by it. The tail read at the start
        // stays good, as a pass appends only to the next level.
        if (n >= kMaxCoarsePerPass || !a.reached || size == 0 ||
            freeSpace(size, a.position, tail) >= threshold)
            break;
    }
    if (store.tracing(kTraceStore))
        store.trace("Wrote " + uint2str(n) + " target records to lblock " + uint2str(lblock) +
                    " in aggregation");
    return true;
}

template <uint32_t T>
bool aggregate_level_insert(Store& store, uint32_t lblock, const record_of<T>& r) {
    if (!record_valid(r))
        error::assertFail("aggregate_level_insert got invalid data for lblock " + uint2str(lblock));
    std::vector<uint8_t> bytes = encode_record(r);
    if (store.writeToLblock(lblock, bytes.data(), uint32_t(bytes.size()))) return true;
    // The result is ignored because the caller must retry either way: even a full pass frees room
    // that this append cannot use yet.
    aggregate_level<T>(store, lblock);
    return false;
}

template <uint32_t T>
bool insert_record(Store& store, uint32_t checkId, const record_of<T>& r) {
    require_allocated(store, checkId);
    CheckEntry c = store.checks().entry(checkId);
    // Encoding as T into a ring of another datatype would leave records that its readers split at
    // the wrong offsets.
    if (c.datatype != T)
        throw error_dbtype("Type mismatch - trying to insert type " + uint2str(T) + " in a type " +
                           uint2str(c.datatype) + " level (id: " + uint2str(checkId) + ")");
    return aggregate_level_insert<T>(store, c.firstLblock, r);
}

void drain_first_level(Store& store, uint32_t checkId) {
    const CheckEntry c = store.checks().entry(checkId);
    with_datatype(c.datatype, [&](auto t) {
        constexpr uint32_t T = decltype(t)::value;
        // A successful pass may stop at the free-space threshold or the record limit with records
        // left, hence the loop. After a refusal, the commit makes usable the room the next level
        // has just freed; without it the same append would be refused again.
        while (store.tails().entry(c.firstLblock) != store.heads().entry(c.firstLblock))
            if (!aggregate_level<T>(store, c.firstLblock)) store.commit();
    });
}

// The template bodies are visible only in this file, so each datatype used elsewhere has to be
// instantiated here; a new one without its line below would fail at link time.
#define KELVUN_TSDB_LEVELS(T)                                                                   \
    template aggregation_t aggregate_from_lblock<T>(Store&, uint32_t, record_of<T>&, uint32_t); \
    template bool aggregate_level<T>(Store&, uint32_t);                                         \
    template bool aggregate_level_insert<T>(Store&, uint32_t, const record_of<T>&);             \
    template bool insert_record<T>(Store&, uint32_t, const record_of<T>&);
KELVUN_TSDB_LEVELS(kContinuous)
KELVUN_TSDB_LEVELS(kEnum)
KELVUN_TSDB_LEVELS(kSawtooth)
KELVUN_TSDB_LEVELS(kIncident)
#undef KELVUN_TSDB_LEVELS

}  // namespace tsdb
