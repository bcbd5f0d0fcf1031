// The payload of a message type whose record does not exist yet: the event
// class exists, but its payload can be neither written nor read.
#pragma once

#include <ostream>
#include <string>

#include "common/errors.h"
#include "queues/codec.h"

namespace queues {

template <int N>
struct placeholder {
    friend bool operator==(const placeholder&, const placeholder&) = default;
};

template <int N>
struct codec<placeholder<N>> {
    static constexpr std::size_t minWire = 0;
    [[noreturn]] static void fail() {
        error::assertFail("payload of type " + std::to_string(N) + " not implemented");
    }
    static void write(fdio&, const placeholder<N>&) { fail(); }
    static void read(fdio&, placeholder<N>&) { fail(); }
    static void dump(std::ostream&, const placeholder<N>&, unsigned) {}
};

}  // namespace queues
