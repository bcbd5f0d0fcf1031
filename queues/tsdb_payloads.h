// Payload records of the time-series messages (types 25 to 45): creating,
// describing and deleting a series, reading, writing and truncating its
// data, and merging recovered data. Records own their intervals; copies
// clone them and keep absent entries absent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
}  // namespace tsdb

#include "queues/tsdb_payloads.def"

namespace tsdb {
using level_vector = std::vector<time_series_level_t>;
}  // namespace tsdb
