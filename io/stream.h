// Byte streams that lend their own buffers. A reader asks readBegin for the
// unread bytes and says with readCommit how many it used; a writer asks
// writeBegin for free space and says with writeCommit how much it filled.
// Nothing is copied and nothing blocks: a caller that finds no data or no
// room waits for the stream in the event loop (or with io::waitReady).
#pragma once

#include <cstddef>

#include "io/selectable.h"

namespace io {

class IStream : public virtual Selectable {
  public:
    // Lends the unread bytes (0 when none have arrived and nothing is
    // wrong). Raises EEndOfStream at the end and the stream's error when it
    // failed. isReady is true when readBegin has something to report.
    virtual std::size_t readBegin(const char*& data) = 0;
    virtual void readCommit(std::size_t n) = 0;
    virtual void close() = 0;
    // Whether readBegin would raise EEndOfStream now: the end of every
    // conversation is then met without an exception. False when it cannot
    // be known without reading.
    virtual bool ended() const { return false; }
};

class OStream : public virtual Selectable {
  public:
    // Lends free buffer space (may be 0); raises the stream's error when it
    // failed. isReady is true when the stream can take a full buffer again
    // (everything was written) or has failed.
    virtual std::size_t writeBegin(char*& data) = 0;
    virtual void writeCommit(std::size_t n) = 0;
    // Starts sending what is buffered; true when nothing is left to send.
    virtual bool flush() { return false; }
    virtual void close() = 0;
};

}  // namespace io
