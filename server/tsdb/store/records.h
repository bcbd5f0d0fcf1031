// The records of a series and their bytes in a level's ring. A series has
// one of four datatypes; three record kinds serve them:
//
//   datatype        record kind            bytes
//   1 continuous    continuous_record_t    28
//   2 enum          enum_record_t          20
//   3 sawtooth      continuous_record_t    28   (aggregates with the drop rule)
//   4 incident      incident_record_t      16 + L, padded to a multiple of 4
//
// ENCODINGS (every word big-endian; floats as the word of their bit pattern)
//
//   continuous:  +0 timestart | +4 duration | +8 ngood | +12 nbad |
//                +16 min | +20 max | +24 avg
//   enum:        +0 timestart | +4 duration | +8 ngood | +12 nbad | +16 mask
//   incident:    +0 timestart | +4 duration | +8 severity | +12 text length L |
//                +16 L text bytes, no terminator | 0 to 3 zero bytes
//
// Records lie back to back in the ring and may wrap from its last byte to
// its first, also inside a field; their boundaries are not stored.
//
// An interval is valid when its duration is not 0xFFFFFFFF and its end
// (timestart + duration) does not pass 0xFFFFFFFF. A record of duration
// 0xFFFFFFFF is empty: accumulators start as the empty record, which is what
// the record types construct by default. A continuous record is valid when
// its interval is, and its values are finite with min <= avg <= max whenever
// ngood > 0.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "server/tsdb/store/errors.h"

namespace tsdb {

constexpr uint32_t kEmptyDuration = 0xFFFFFFFFu;
// The longest text an incident may carry.
constexpr uint32_t kMaxIncidentText = 10485760;

constexpr uint32_t kContinuousSize = 28;
constexpr uint32_t kEnumSize = 20;
constexpr uint32_t kIncidentHeadSize = 16;

struct continuous_record_t {
    uint32_t timestart = 0;
    uint32_t duration = kEmptyDuration;
    uint32_t ngood = 0;  // measurements with a value, which min, max and avg summarise
    uint32_t nbad = 0;   // measurements without a usable value
    float min = 0;
    float max = 0;
    float avg = 0;
};

struct enum_record_t {
    uint32_t timestart = 0;
    uint32_t duration = kEmptyDuration;
    uint32_t ngood = 0;
    uint32_t nbad = 0;
    uint32_t mask = 0;
};

struct incident_record_t {
    uint32_t timestart = 0;
    uint32_t duration = kEmptyDuration;
    uint32_t severity = 0;
    std::string text;
};

// The datatypes of a series.
constexpr uint32_t kContinuous = 1;
constexpr uint32_t kEnum = 2;
constexpr uint32_t kSawtooth = 3;
constexpr uint32_t kIncident = 4;

template <uint32_t T>
struct datatype_traits;
template <>
struct datatype_traits<kContinuous> {
    using record = continuous_record_t;
    static constexpr bool dropRule = false;
};
template <>
struct datatype_traits<kEnum> {
    using record = enum_record_t;
    static constexpr bool dropRule = false;
};
template <>
struct datatype_traits<kSawtooth> {
    using record = continuous_record_t;
    // A coarse record never spans a drop of the values.
    static constexpr bool dropRule = true;
};
template <>
struct datatype_traits<kIncident> {
    using record = incident_record_t;
    static constexpr bool dropRule = false;
};

template <uint32_t T>
using record_of = typename datatype_traits<T>::record;

// f(std::integral_constant<uint32_t, T>{}) for the datatype T given at run
// time; a datatype outside 1 to 4 raises error_dbtype "Datatype out of range".
template <class F>
decltype(auto) with_datatype(uint32_t datatype, F&& f) {
    switch (datatype) {
        case kContinuous:
            return f(std::integral_constant<uint32_t, kContinuous>{});
        case kEnum:
            return f(std::integral_constant<uint32_t, kEnum>{});
        case kSawtooth:
            return f(std::integral_constant<uint32_t, kSawtooth>{});
        case kIncident:
            return f(std::integral_constant<uint32_t, kIncident>{});
    }
    throw error_dbtype("Datatype out of range");
}

template <class R>
bool is_empty(const R& r) {
    return r.duration == kEmptyDuration;
}

bool interval_valid(uint32_t timestart, uint32_t duration);
bool record_valid(const continuous_record_t& r);
bool record_valid(const enum_record_t& r);
bool record_valid(const incident_record_t& r);

// The bytes of a continuous or enumerated record written at out, which
// holds kContinuousSize or kEnumSize bytes; the record is taken as it is.
void put_record(uint8_t* out, const continuous_record_t& r);
void put_record(uint8_t* out, const enum_record_t& r);

// The bytes of a record; an invalid record or an over-long incident text
// raises error_range and nothing is produced.
std::vector<uint8_t> encode_record(const continuous_record_t& r);
std::vector<uint8_t> encode_record(const enum_record_t& r);
std::vector<uint8_t> encode_record(const incident_record_t& r);

// The number of bytes encode_record makes of a record.
constexpr uint64_t encoded_length(const continuous_record_t&) { return kContinuousSize; }
constexpr uint64_t encoded_length(const enum_record_t&) { return kEnumSize; }
inline uint64_t encoded_length(const incident_record_t& r) {
    return kIncidentHeadSize + ((uint64_t(r.text.size()) + 3) & ~uint64_t(3));
}

// A continuous record read back whole. One that fails the validity test is
// repaired: its measurements count as bad and its values become 0.
continuous_record_t decode_continuous(const uint8_t* bytes);
enum_record_t decode_enum(const uint8_t* bytes);
// The 16-byte head of an incident; a length above the limit raises
// error_need_repair. The text is read after it by the caller.
incident_record_t decode_incident_head(const uint8_t* bytes, uint32_t& textLength);
// Text bytes padded up to a multiple of 4.
constexpr uint32_t padded_text(uint32_t length) { return (length + 3) & ~3u; }

// Folds r into acc. No validity test: callers test.
void merge_record(continuous_record_t& acc, const continuous_record_t& r);
void merge_record(enum_record_t& acc, const enum_record_t& r);
// Incidents are never combined: the first one stays.
void merge_record(incident_record_t& acc, const incident_record_t& r);

// "(timestart 100)(duration 60)..." for messages and logs.
std::string record_text(const continuous_record_t& r);
std::string record_text(const enum_record_t& r);
std::string record_text(const incident_record_t& r);

}  // namespace tsdb
