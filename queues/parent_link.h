// A child program's link to its parent over its standard streams: events
// are read from standard input and written to standard output. The child
// builds it once at the start of its main, and its child queue over it
// (queues::childqueue in pipe mode).
#pragma once

#include "io/std_streams.h"
#include "queues/ioprim.h"

namespace protocol {

class Parent {
  public:
    Parent() : stream_(&in_, &out_) {}
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;

    ioprim& stream() { return stream_; }
    operator ioprim&() { return stream_; }

  private:
    io::StdInStream in_;
    io::StdOutStream out_;
    ioprim stream_;
};

}  // namespace protocol
