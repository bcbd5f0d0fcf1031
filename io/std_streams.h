// A child program's standard input and output as streams of its event loop,
// for a child that talks to its parent over its standard streams. Each
// works on its own duplicate of the descriptor, so that descriptors 0 and 1
// stay open (for anything that still writes to them) after the stream is
// gone.
#pragma once

#include "io/pipe_stream.h"

namespace io {

class StdInStream : public PipeIStream {
  public:
    StdInStream();
};

class StdOutStream : public PipeOStream {
  public:
    StdOutStream();
};

}  // namespace io
