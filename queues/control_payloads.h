// Payload records of the control traffic between the daemon and its
// children and of the metric queries that any process answers.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "queues/record.h"
// The tables need the record macros first.
#include "queues/control_payloads.def"

// The ordering that a set of queue numbers needs.
namespace queues {
inline bool operator<(const queue_value& a, const queue_value& b) { return a.value < b.value; }
}  // namespace queues

namespace control {
struct Metric_Table;
using Get_Metric_Type_Data = Get_Metric_Data;
}  // namespace control

// A group holds groups and tables, and a table holds a group: the two codecs
// are declared here and defined out of line.
KV_RECORD_STRUCT(control, Metric_Group, KV_FIELDS_Metric_Group)
KV_RECORD_STRUCT(control, Metric_Table, KV_FIELDS_Metric_Table)

template <>
struct queues::codec<control::Metric_Group> {
    static constexpr std::size_t minWire = 8 + 3 * 4;
    static void write(fdio& w, const control::Metric_Group& r);
    static void read(fdio& rd, control::Metric_Group& r);
    static void dump(std::ostream& os, const control::Metric_Group& r, unsigned depth);
    // Visits the group's name and metrics but not its sub-groups and
    // tables (which hold groups again), so that a visitor that fills every
    // container it meets comes to an end.
    template <typename V>
    static void visit(control::Metric_Group& r, V&& visitor) {
        visitor(r.name);
        visitor(r.metrics);
    }
};

template <>
struct queues::codec<control::Metric_Table> {
    static constexpr std::size_t minWire = codec<control::Metric_Group>::minWire + 4;
    static void write(fdio& w, const control::Metric_Table& r);
    static void read(fdio& rd, control::Metric_Table& r);
    static void dump(std::ostream& os, const control::Metric_Table& r, unsigned depth);
    template <typename V>
    static void visit(control::Metric_Table& r, V&& visitor) {
        visitor(r.group);
        visitor(r.rows);
    }
};
