// Payload records of the time-series messages (types 25 to 45): creating,
// describing and deleting a series, reading, writing and truncating its
// data, and merging recovered data. Records own their intervals; copies
// clone them and keep absent entries absent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "queues/data_interval.h"
#include "queues/record.h"
#include "queues/tql_codec.h"

namespace queues {

// One interval or none. Its dump prints nothing at all (not even a line
// end), so that a vector of them shows only the elements' indentation.
template <>
struct codec<tsdb::interval_ptr> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const tsdb::interval_ptr& v);
    static void read(fdio& r, tsdb::interval_ptr& v);
    static void dump(std::ostream&, const tsdb::interval_ptr&, unsigned) {}
    // A missing interval becomes an incident, so that samples carry one.
    template <typename V>
    static void visit(tsdb::interval_ptr& v, V&& f) {
        if (!v) v = tsdb::interval_ptr(std::make_unique<tsdb::data_interval_incident_t>());
        if (auto* i = dynamic_cast<tsdb::data_interval_incident_t*>(v.get())) {
            f(i->sev);
            f(i->msg);
            f(i->itime);
        }
    }
};

template <>
struct codec<tsdb::interval_vector> : vector_codec<tsdb::interval_ptr> {};

}  // namespace queues

namespace tsdb {
using text_vector = queues::vector_of<std::string>;

// The operation of a PUT_DATA that carries the series of one agent
// check-in between the front end and the time-series server: the fields
// handle, data_type and data are not stored (the sender leaves them at 0
// and empty), and the series that follow them are appended one after the
// other. One message in place of one per series: the front end sends the
// values of thousands of agents a minute.
//
//   orig_requester, handle, operation = 5, data_type, data   as every PUT_DATA
//   uint32 count, then per series:
//     handle     uint32
//     data_type  int32
//     data       vector of intervals
//
// To every other program it is an operation above 4, which stores nothing.
inline constexpr int32_t PUT_AppendSeries = 5;
}  // namespace tsdb

#include "queues/tsdb_payloads.def"

// The series are on the stream (and in the dump) only under the operation
// that has them; a record of another operation that holds some is our own
// fault.
template <>
struct queues::codec<tsdb::Put_Data_Data> {
    using series_codec = codec<std::vector<tsdb::put_series_t>>;
    static constexpr std::size_t minWire = 0 KV_FIELDS_Put_Data_Data(KV_RECORD_WIRE);
    static bool hasSeries(const tsdb::Put_Data_Data& r) {
        return r.operation == tsdb::PUT_AppendSeries;
    }
    static void write(fdio& w, const tsdb::Put_Data_Data& r) {
        KV_FIELDS_Put_Data_Data(KV_RECORD_WRITE) if (hasSeries(r)) series_codec::write(w, r.series);
        else if (!r.series.empty()) error::assertFail(
            "PUT_DATA of operation " + std::to_string(r.operation) + " holds series");
    }
    static void read(fdio& rd, tsdb::Put_Data_Data& r) {
        KV_FIELDS_Put_Data_Data(KV_RECORD_READ) if (hasSeries(r)) series_codec::read(rd, r.series);
        else r.series.clear();
    }
    static void dump(std::ostream& os, const tsdb::Put_Data_Data& r, unsigned depth) {
        constexpr std::string_view kvRecordName = "tsdb::Put_Data_Data";
        KV_FIELDS_Put_Data_Data(KV_RECORD_DUMP) if (hasSeries(r))
            detail::dumpField(os, r.series, depth, "series: ", detail::print::plain);
    }
    template <typename V>
    static void visit(tsdb::Put_Data_Data& r, V&& visitor) {
        KV_FIELDS_Put_Data_Data(KV_RECORD_VISIT) if (hasSeries(r)) visitor(r.series);
    }
};

namespace tsdb {
using level_vector = std::vector<time_series_level_t>;
}  // namespace tsdb
