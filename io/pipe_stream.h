// Streams over a pipe (or file) descriptor. A read or write is started in
// prepareWait, just before the loop sleeps; it completes inside a wait of
// any selector of the thread (platform::Completions), which only records
// the outcome in the stream; the loop then sees the stream ready.
//
// One read and one write at a time; a read asks for the whole buffer and is
// started only when the buffer is empty. End of input and failure are
// final; the end is reported only after every buffered byte.
#pragma once

#include <string>

#include "io/stream.h"
#include "platform/completions.h"

namespace io {

class PipeIStream : public IStream, private platform::Transfer {
  public:
    static constexpr std::size_t kBufferSize = 4096;

    // Takes ownership of the descriptor.
    PipeIStream(std::string name, int handle);
    ~PipeIStream() override;

    std::string name() const override { return "PipeIStream(" + name_ + ")"; }
    bool isReady() override { return last_error_ != 0 || eof_ || begin_ != end_; }
    void prepareWait() override;

    std::size_t readBegin(const char*& data) override;
    void readCommit(std::size_t n) override;
    // Raises as readBegin does on an empty buffer (at the end of the stream
    // EEndOfStream, leaving the descriptor open); else closes it.
    void close() override;
    // Closes the current descriptor, drops what is buffered from it (and
    // its end or failure) and reads from the given one from now on.
    void setHandle(int handle);

    bool pending() const { return pending_; }
    int fd() const { return handle_; }

    // One blocking read of fd, another descriptor of the same pipe, into
    // the buffer while it is empty: a wait of the owner's own, whose bytes
    // are then read as a finished transfer's would be. 0, or the errno of
    // the read (EINTR among them), which leaves the stream as it was; an end
    // of input ends the stream. Nothing is read while the stream is ready.
    int fillFrom(int fd);

  private:
    bool perform() override;
    void reportFailure();
    void cancel();

    std::string name_;
    int handle_;
    bool eof_ = false;
    int last_error_ = 0;
    bool pending_ = false;
    std::size_t begin_ = 0, end_ = 0;
    char buffer_[kBufferSize];
};

class PipeOStream : public OStream, private platform::Transfer {
  public:
    static constexpr std::size_t kBufferSize = 4096;

    // Takes ownership of the descriptor.
    PipeOStream(std::string name, int handle);
    ~PipeOStream() override;

    std::string name() const override { return "PipeOStream(" + name_ + ")"; }
    bool isReady() override { return !pending_ && (last_error_ != 0 || begin_ == end_); }
    void prepareWait() override;

    std::size_t writeBegin(char*& data) override;
    void writeCommit(std::size_t n) override;
    // Attempts the write now; returns isReady (true when everything was
    // written or the stream failed; the failure is raised by the next
    // writeBegin, flush or close).
    bool flush() override;
    // Bytes still buffered are not written.
    void close() override;
    // Replaces the descriptor; buffered bytes go to the new one.
    void setHandle(int handle);

    bool pending() const { return pending_; }
    int fd() const { return handle_; }

  private:
    bool perform() override;
    void checkError();
    void record(std::size_t count, int error);
    void cancel();

    char buffer_[kBufferSize];
    std::size_t begin_ = 0, end_ = 0;
    std::string name_;
    int handle_;
    int last_error_ = 0;
    bool pending_ = false;
};

}  // namespace io
