/*
 * Moves the three record kinds between their structs and the big-endian bytes of a ring, and folds
 * records together when a coarser one is built. The validity tests sit at the encoding side:
 * encode_record refuses what fails them, whereas put_record and merge_record take a record as it
 * is and rely on the caller having tested it. Decoding is more lenient, since stored bytes must
 * stay readable: a continuous record with unusable values is turned into one that counts only bad
 * measurements.
 */
#include "server/tsdb/store/records.h"

#include <bit>
#include <cmath>

#include "common/numbers.h"
#include "server/tsdb/store/format.h"

namespace tsdb {

namespace {

using format::get32;
using format::put32;

uint32_t floatBits(float f) { return std::bit_cast<uint32_t>(f); }
float bitsFloat(uint32_t w) { return std::bit_cast<float>(w); }

// With ngood 0 the three values summarise nothing, so they are not looked at. The isfinite tests
// are needed beside the order test, because infinities could satisfy min <= avg <= max.
bool valuesValid(const continuous_record_t& r) {
    if (r.ngood == 0) return true;
    return std::isfinite(r.min) && std::isfinite(r.max) && std::isfinite(r.avg) && r.min <= r.avg &&
           r.avg <= r.max;
}

// The span of both: the smaller start (acc's on a tie), the larger end.
template <class R>
void mergeSpan(R& acc, const R& r) {
    // A gap between the two records becomes part of the span: 100 + 60 merged with 220 + 60 gives
    // start 100, end 280 and duration 180.
    uint32_t start = r.timestart < acc.timestart ? r.timestart : acc.timestart;
    // Both ends are taken before acc is changed below. For valid intervals neither sum wraps.
    uint32_t accEnd = acc.timestart + acc.duration;
    uint32_t rEnd = r.timestart + r.duration;
    uint32_t end = rEnd > accEnd ? rEnd : accEnd;
    acc.timestart = start;
    acc.duration = end - start;
}

std::string spanText(uint32_t timestart, uint32_t duration) {
    return "(timestart " + uint2str(timestart) + ")(duration " + uint2str(duration) + ")";
}

std::string real(float f) { return double2str(double(f), -1, -1); }

}  // namespace

bool interval_valid(uint32_t timestart, uint32_t duration) {
    // The sum is made in 64 bits: 0xFFFFFFF0 + 0x20 is 0x100000010 and refused, while in 32 bits
    // it would wrap to 0x10 and pass.
    return duration != kEmptyDuration && uint64_t(timestart) + duration <= 0xFFFFFFFFu;
}

bool record_valid(const continuous_record_t& r) {
    return interval_valid(r.timestart, r.duration) && valuesValid(r);
}

bool record_valid(const enum_record_t& r) { return interval_valid(r.timestart, r.duration); }

bool record_valid(const incident_record_t& r) { return interval_valid(r.timestart, r.duration); }

void put_record(uint8_t* p, const continuous_record_t& r) {
    // These offsets must stay in step with decode_continuous, which reads the same seven words.
    put32(p, r.timestart);
    put32(p + 4, r.duration);
    put32(p + 8, r.ngood);
    put32(p + 12, r.nbad);
    put32(p + 16, floatBits(r.min));
    put32(p + 20, floatBits(r.max));
    put32(p + 24, floatBits(r.avg));
}

void put_record(uint8_t* p, const enum_record_t& r) {
    put32(p, r.timestart);
    put32(p + 4, r.duration);
    put32(p + 8, r.ngood);
    put32(p + 12, r.nbad);
    put32(p + 16, r.mask);
}

std::vector<uint8_t> encode_record(const continuous_record_t& r) {
    if (!record_valid(r)) throw error_range("Trying to insert invalid record: " + record_text(r));
    std::vector<uint8_t> out(kContinuousSize);
    put_record(out.data(), r);
    return out;
}

std::vector<uint8_t> encode_record(const enum_record_t& r) {
    if (!record_valid(r)) throw error_range("Trying to insert invalid record");
    std::vector<uint8_t> out(kEnumSize);
    put_record(out.data(), r);
    return out;
}

std::vector<uint8_t> encode_record(const incident_record_t& r) {
    if (!record_valid(r)) throw error_range("Trying to insert invalid record");
    if (r.text.size() > kMaxIncidentText)
        throw error_range("About to write incident record with excessive length (" +
                          size2str(r.text.size()) + " bytes)");
    uint32_t length = uint32_t(r.text.size());
    // The zero fill supplies the padding bytes. A text of 5 bytes makes 16 + 8 = 24 bytes, the
    // last 3 of them zero.
    std::vector<uint8_t> out(kIncidentHeadSize + padded_text(length), 0);
    uint8_t* p = out.data();
    put32(p, r.timestart);
    put32(p + 4, r.duration);
    put32(p + 8, r.severity);
    put32(p + 12, length);
    r.text.copy(reinterpret_cast<char*>(p + kIncidentHeadSize), length);
    return out;
}

continuous_record_t decode_continuous(const uint8_t* p) {
    continuous_record_t r{get32(p),
                          get32(p + 4),
                          get32(p + 8),
                          get32(p + 12),
                          bitsFloat(get32(p + 16)),
                          bitsFloat(get32(p + 20)),
                          bitsFloat(get32(p + 24))};
    if (!record_valid(r)) {
        // The bad count takes over ngood before that is cleared: 3 good and 1 bad become 0 good
        // and 4 bad. The span is kept as read, so a record whose interval is the invalid part
        // still fails record_valid afterwards.
        r.nbad += r.ngood;
        r.ngood = 0;
        r.min = r.max = r.avg = 0.0f;
    }
    return r;
}

enum_record_t decode_enum(const uint8_t* p) {
    return {get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16)};
}

incident_record_t decode_incident_head(const uint8_t* p, uint32_t& textLength) {
    textLength = get32(p + 12);
    if (textLength > kMaxIncidentText)
        throw error_need_repair("Incident record had excessive length (" + uint2str(textLength) +
                                " bytes)");
    return {get32(p), get32(p + 4), get32(p + 8), {}};
}

void merge_record(continuous_record_t& acc, const continuous_record_t& r) {
    // An empty accumulator must be replaced, not merged: its timestart 0 and duration 0xFFFFFFFF
    // would otherwise enter the span as if they were real.
    if (is_empty(acc)) {
        acc = r;
        return;
    }
    if (is_empty(r)) return;
    if (acc.ngood > 0 && r.ngood > 0) {
        if (r.min < acc.min) acc.min = r.min;
        if (r.max > acc.max) acc.max = r.max;
        uint32_t count = acc.ngood + r.ngood;
        // The average is weighted by good measurements: 3 at 10 and 1 at 20 give (20 + 30) / 4 =
        // 12.5. The clamps below keep min <= avg <= max, which record_valid demands, if rounding
        // moves the result past a bound.
        acc.avg = float((double(r.avg) * r.ngood + double(acc.avg) * acc.ngood) / double(count));
        if (acc.min > acc.avg) acc.avg = acc.min;
        if (acc.avg > acc.max) acc.avg = acc.max;
    } else if (r.ngood > 0) {
        // acc had no good measurement, so its values mean nothing and r's replace them. In the
        // opposite case acc's values simply stay.
        acc.min = r.min;
        acc.max = r.max;
        acc.avg = r.avg;
    }
    acc.ngood += r.ngood;
    acc.nbad += r.nbad;
    mergeSpan(acc, r);
}

void merge_record(enum_record_t& acc, const enum_record_t& r) {
    if (is_empty(acc)) {
        acc = r;
        return;
    }
    if (is_empty(r)) return;
    acc.ngood += r.ngood;
    acc.nbad += r.nbad;
    acc.mask |= r.mask;
    mergeSpan(acc, r);
}

void merge_record(incident_record_t& acc, const incident_record_t& r) {
    if (is_empty(acc)) acc = r;
}

std::string record_text(const continuous_record_t& r) {
    return spanText(r.timestart, r.duration) + "(ngood " + uint2str(r.ngood) + ")(nbad " +
           uint2str(r.nbad) + ")(min " + real(r.min) + ")(max " + real(r.max) + ")(avg " +
           real(r.avg) + ")";
}

std::string record_text(const enum_record_t& r) {
    return spanText(r.timestart, r.duration) + "(ngood " + uint2str(r.ngood) + ")(nbad " +
           uint2str(r.nbad) + ")(mask " + uintToHex(r.mask, 0) + ")";
}

std::string record_text(const incident_record_t& r) {
    return spanText(r.timestart, r.duration) + "(severity " + uint2str(r.severity) + ")(text \"" +
           r.text + "\")";
}

}  // namespace tsdb
