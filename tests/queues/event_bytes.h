// The bytes of one event as a queue writes them, for tests that feed a
// program's queue by hand.
#pragma once

#include <string>

#include "queues/event_stream.h"
#include "tests/queues/memory_streams.h"

namespace testing_streams {

inline std::string encodeEvent(const queues::event& e) {
    MemoryOStream out;
    fdio w(nullptr, &out);
    w << e;
    w.flush();
    return out.bytes;
}

}  // namespace testing_streams
