// Payload records of the query-language messages between every program and
// the object database (types 72 to 92 and 109 to 111): selects and their
// results and patches, creates, updates, deletes, subscriptions, class
// translation and audit entries. Every record owns what it holds (a select
// its pattern, a reply its result trees, a create or update its values);
// copies are deep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/utime.h"
#include "queues/record.h"
#include "queues/tql_codec.h"

namespace queues {

// A time printed as a UTC date ("%a %b %d %H:%M:%S %Y", or "invalid time").
struct utc_time {
    utime value;
    friend bool operator==(const utc_time& a, const utc_time& b) {
        return a.value.sec == b.value.sec && a.value.usec == b.value.usec;
    }
};

template <>
struct codec<utc_time> {
    static constexpr std::size_t minWire = 8;
    static void write(fdio& w, const utc_time& v) { codec<utime>::write(w, v.value); }
    static void read(fdio& r, utc_time& v) { codec<utime>::read(r, v.value); }
    static void dump(std::ostream& os, const utc_time& v, unsigned depth);
    template <typename V>
    static void visit(utc_time& v, V&& f) {
        f(v.value);
    }
};

}  // namespace queues

namespace dbms {
using id_lists = std::vector<queues::id_list>;
}  // namespace dbms

#include "queues/tql_payloads.def"
