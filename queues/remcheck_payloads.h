// Payload records of the scheduler's requests (types 128, 129), of the
// remote checks and their child programs (130 to 135) and of the TCP probe
// of the network scanner (185, 186).
#pragma once

#include <cstdint>
#include <string>

#include "common/deep_ptr.h"
#include "queues/check_payloads.h"
#include "queues/dbms_payloads.h"
#include "queues/event.h"
#include "queues/record.h"
#include "queues/tql_codec.h"
#include "queues/tql_payloads.h"

namespace queues {

// An IPv4 address as it lies in memory: network byte order. On the stream
// it is those four bytes; dumps show it in dotted decimal.
struct ipv4_addr {
    uint32_t addr = 0;
    friend bool operator==(const ipv4_addr&, const ipv4_addr&) = default;
};

template <>
struct codec<ipv4_addr> {
    static constexpr std::size_t minWire = 4;
    static void write(fdio& w, const ipv4_addr& v) { w.writePrimitive(4, &v.addr); }
    static void read(fdio& r, ipv4_addr& v) { r.readBytes(4, &v.addr); }
    static void dump(std::ostream& os, const ipv4_addr& v, unsigned depth);
    template <typename V>
    static void visit(ipv4_addr& v, V&& f) {
        f(v.addr);
    }
};

// A whole event inside a payload, owned by it: written and read with the
// event stream's own writer and reader, dumped as an event one level
// deeper. A payload always holds one when written.
template <>
struct codec<deep_ptr<event>> {
    static constexpr std::size_t minWire = 16;
    static void write(fdio& w, const deep_ptr<event>& v);
    static void read(fdio& r, deep_ptr<event>& v);
    static void dump(std::ostream& os, const deep_ptr<event>& v, unsigned depth);
    // A missing event becomes the cache tidying of the front end.
    template <typename V>
    static void visit(deep_ptr<event>& v, V&& f) {
        if (!v) v = deep_ptr<event>(std::make_unique<devent<136, int32_t>>(4, 0));
        f(v->dest);
        f(v->inresponse);
    }
};

}  // namespace queues

#include "queues/remcheck_payloads.def"

namespace remcheck {
using Remote_Check_Data = dbms::Get_Next_ID_Data;
}  // namespace remcheck
