#include "queues/remcheck_payloads.h"

#include <arpa/inet.h>

#include "common/errors.h"
#include "queues/event_stream.h"

namespace queues {

void codec<ipv4_addr>::dump(std::ostream& os, const ipv4_addr& v, unsigned) {
    char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = v.addr;
    os << inet_ntop(AF_INET, &a, text, sizeof text) << '\n';
}

void codec<deep_ptr<event>>::write(fdio& w, const deep_ptr<event>& v) {
    if (!v) error::assertFail("Scheduled event missing");
    w << *v;
}

namespace {
// The events open inside payloads on this thread: types 128 and 129 carry an
// event of any type, theirs included.
thread_local int eventDepth = 0;
}  // namespace

void codec<deep_ptr<event>>::read(fdio& r, deep_ptr<event>& v) {
    detail::NestingLevel level(eventDepth, "Events");
    std::unique_ptr<event> e;
    r >> e;
    v = deep_ptr<event>(std::move(e));
}

void codec<deep_ptr<event>>::dump(std::ostream& os, const deep_ptr<event>& v, unsigned depth) {
    if (!v) {
        os << "(null)\n";
        return;
    }
    queues::dump(os, *v, depth);
}

}  // namespace queues
