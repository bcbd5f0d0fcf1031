/*
 * Streams and prints metric groups and tables by expanding one field list per record with a write,
 * read or dump macro, so that all three forms follow the same list. Groups and tables contain each
 * other, so these functions recurse through the codecs of their fields.
 */
#include "queues/control_payloads.h"

#include "common/errors.h"

namespace queues {

void codec<control::Metric_Group>::write(fdio& w, const control::Metric_Group& r) {
    KV_FIELDS_Metric_Group(KV_RECORD_WRITE)
}

namespace {
// Groups nest as deep as a peer writes them, up to the common bound.
thread_local int groupDepth = 0;
}  // namespace

void codec<control::Metric_Group>::read(fdio& rd, control::Metric_Group& r) {
    // Held until the fields are read, and released on an exception too, so a failed read leaves
    // the thread's count balanced for the next one.
    detail::NestingLevel level(groupDepth, "Metric groups");
    KV_FIELDS_Metric_Group(KV_RECORD_READ)
}

void codec<control::Metric_Group>::dump(std::ostream& os, const control::Metric_Group& r,
                                        unsigned depth) {
    constexpr std::string_view kvRecordName = "control::Metric_Group";
    KV_FIELDS_Metric_Group(KV_RECORD_DUMP)
}

void codec<control::Metric_Table>::write(fdio& w, const control::Metric_Table& r) {
    KV_FIELDS_Metric_Table(KV_RECORD_WRITE)
}

void codec<control::Metric_Table>::read(fdio& rd, control::Metric_Table& r) {
    // Takes no level of its own: a table's group counts itself, so group, table, group makes two
    // levels and recursion through tables stays bounded.
    KV_FIELDS_Metric_Table(KV_RECORD_READ)
}

void codec<control::Metric_Table>::dump(std::ostream& os, const control::Metric_Table& r,
                                        unsigned depth) {
    constexpr std::string_view kvRecordName = "control::Metric_Table";
    KV_FIELDS_Metric_Table(KV_RECORD_DUMP)
}

}  // namespace queues
