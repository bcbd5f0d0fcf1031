// Writing, reading and dumping single events over memory streams, for the
// payload tests of the query-language and database messages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "memory_streams.h"
#include "queues/event_stream.h"
#include "queues/messages.h"

namespace payload_helpers {

using namespace testing_streams;

inline std::string encode(const queues::event& e) {
    MemoryOStream out(64);
    fdio w(nullptr, &out);
    w << e;
    w.flush();
    return out.bytes;
}

// The payload bytes alone (after the 16-byte header).
inline std::string payloadOf(const queues::event& e) { return encode(e).substr(16); }

// Reads one event from bytes lent in areas of 3 bytes, so that every
// primitive straddles areas; all bytes must be consumed.
inline std::unique_ptr<queues::event> decode(const std::string& data) {
    MemoryIStream in(data, 3);
    fdio r(&in, nullptr);
    std::unique_ptr<queues::event> e;
    r >> e;
    EXPECT_EQ(in.position(), data.size());
    return e;
}

// The event of type N read from a header and the given payload bytes.
template <queues::event_t N>
std::unique_ptr<queues::event_of<N>> decodePayload(const std::string& payload) {
    auto e = decode(le32(static_cast<uint32_t>(N)) + le32(2) + le32(9) + le32(0) + payload);
    auto* typed = dynamic_cast<queues::event_of<N>*>(e.get());
    EXPECT_NE(typed, nullptr);
    e.release();
    return std::unique_ptr<queues::event_of<N>>(typed);
}

inline std::string dumpOf(const queues::event& e) {
    std::ostringstream os;
    queues::dump(os, e, 0);
    return os.str();
}

inline std::string printed(const queues::event& e) {
    std::ostringstream os;
    e.printPayload(os, 0);
    return os.str();
}

inline std::string str(const std::string& s) { return le64(s.size()) + s; }
inline std::string id(std::initializer_list<uint32_t> components) {
    std::string s = le32(static_cast<uint32_t>(components.size()));
    for (uint32_t c : components) s += le32(c);
    return s;
}

}  // namespace payload_helpers
