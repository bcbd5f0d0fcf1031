/*
 * Moves bytes between pipe descriptors and fixed buffers without blocking the event loop. Both
 * streams keep their unconsumed bytes between begin_ and end_ and rewind both to 0 once these
 * meet. prepareWait arms the descriptor with the thread's Completions, and perform then does the
 * transfer and stores its outcome. Errors met there are kept in last_error_ and thrown later, when
 * the owner next calls the stream. A registration is disarmed before its descriptor is closed.
 */
#include "io/pipe_stream.h"

#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "io/exceptions.h"
#include "platform/transfer_io.h"

namespace io {

using platform::Completions;
using platform::Direction;

// ---- PipeIStream ----

PipeIStream::PipeIStream(std::string name, int handle) : name_(std::move(name)), handle_(handle) {
    if (handle_ >= 0) platform::makeStreamNonBlocking(handle_);
}

PipeIStream::~PipeIStream() {
    cancel();
    platform::closeHandle(handle_);
}

void PipeIStream::prepareWait() {
    // A stream with bytes, an end or an error to report is already ready, so no further read is
    // armed until the owner has dealt with it.
    if (pending_ || begin_ != end_ || eof_ || last_error_ != 0) return;
    int err = Completions::current().arm(handle_, Direction::In, this);
    if (err != 0) {
        // A failed arm makes the stream ready, so the owner meets the error in readBegin instead
        // of waiting forever.
        last_error_ = err;
        return;
    }
    pending_ = true;
}

bool PipeIStream::perform() {
    platform::IoResult r = platform::readSome(handle_, buffer_ + end_, kBufferSize - end_);
    // pending_ stays set, because the registration remains armed for a later wake.
    if (r.error == EAGAIN) return false;
    pending_ = false;
    if (r.error != 0) {
        last_error_ = r.error;
    } else if (r.count == 0) {
        eof_ = true;
    } else {
        end_ += r.count;
        if (end_ > kBufferSize) error::assertFail("PipeIStream overflow");
    }
    return true;
}

int PipeIStream::fillFrom(int fd) {
    if (isReady()) return 0;
    const ssize_t n = ::read(fd, buffer_ + end_, kBufferSize - end_);
    if (n < 0) return errno;
    if (n == 0) {
        eof_ = true;
    } else {
        end_ += static_cast<std::size_t>(n);
    }
    return 0;
}

// Returns normally when there is neither an end nor an error; readBegin on a merely empty stream
// therefore yields 0 bytes.
void PipeIStream::reportFailure() {
    if (eof_) throw EEndOfStream(this, "");
    if (last_error_ != 0)
        error::throwWindowsError(last_error_, "Error in PipeIStream(" + name() + ")");
}

std::size_t PipeIStream::readBegin(const char*& data) {
    if (begin_ == end_) reportFailure();
    data = buffer_ + begin_;
    return end_ - begin_;
}

void PipeIStream::readCommit(std::size_t n) {
    // With begin_ 100 and end_ 300, committing 250 is reported as 50 bytes past the end.
    if (begin_ + n > end_) {
        error::assertFail("Overcommit in PipeIStream " + std::to_string(n) + " is " +
                          std::to_string(begin_ + n - end_) + " bytes past end of buffer");
    }
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
}

void PipeIStream::cancel() {
    if (handle_ >= 0) Completions::current().disarm(handle_, Direction::In);
    if (pending_) {
        // The read in flight ends as an aborted one would.
        pending_ = false;
        // An end or error already recorded is kept; otherwise the stream turns ready and readBegin
        // raises the cancellation once the buffer is empty.
        if (last_error_ == 0 && !eof_) last_error_ = ECANCELED;
    }
}

void PipeIStream::close() {
    if (handle_ < 0) error::assertFail("Double close on PipeIStream");
    if (begin_ == end_) reportFailure();
    cancel();
    platform::closeHandle(handle_);
    handle_ = -1;
}

void PipeIStream::setHandle(int handle) {
    // No read is in flight once the interest is gone: reads run only in
    // this thread's waits.
    if (handle_ >= 0) {
        Completions::current().disarm(handle_, Direction::In);
        platform::closeHandle(handle_);
    }
    pending_ = false;
    eof_ = false;
    last_error_ = 0;
    begin_ = end_ = 0;
    handle_ = handle;
    if (handle_ >= 0) platform::makeStreamNonBlocking(handle_);
}

// ---- PipeOStream ----

PipeOStream::PipeOStream(std::string name, int handle) : name_(std::move(name)), handle_(handle) {
    if (handle_ >= 0) platform::makeStreamNonBlocking(handle_);
}

PipeOStream::~PipeOStream() {
    cancel();
    platform::closeHandle(handle_);
}

void PipeOStream::prepareWait() {
    if (pending_ || begin_ == end_ || last_error_ != 0) return;
    int err = Completions::current().arm(handle_, Direction::Out, this);
    if (err != 0) {
        last_error_ = err;
        return;
    }
    pending_ = true;
}

// On failure the buffered bytes stay in place, so setHandle can carry them to another descriptor.
// After a partial write begin_ only moves forward, and the next prepareWait arms for the rest.
void PipeOStream::record(std::size_t count, int error) {
    pending_ = false;
    last_error_ = error;
    if (error != 0) return;
    begin_ += count;
    if (begin_ > end_) error::assertFail("PipeOStream excessive write");
    if (begin_ == end_) begin_ = end_ = 0;
}

bool PipeOStream::perform() {
    platform::IoResult r = platform::writeSome(handle_, buffer_ + begin_, end_ - begin_);
    if (r.error == EAGAIN) return false;
    record(r.count, r.error);
    return true;
}

void PipeOStream::checkError() {
    if (last_error_ != 0) error::throwWindowsError(last_error_, name() + " write");
}

std::size_t PipeOStream::writeBegin(char*& data) {
    checkError();
    data = buffer_ + end_;
    // Room is counted behind end_ only: with 1000 of 4096 bytes written it is still 0, until the
    // rest has gone and both offsets rewind.
    return kBufferSize - end_;
}

void PipeOStream::writeCommit(std::size_t n) {
    if (end_ + n > kBufferSize) {
        error::assertFail("Overcommit in PipeOStream " + std::to_string(n) + " is " +
                          std::to_string(end_ + n - kBufferSize) + " bytes past end of buffer");
    }
    end_ += n;
}

bool PipeOStream::flush() {
    checkError();
    if (begin_ != end_) {
        // The write is attempted now instead of waiting for the next wait.
        platform::IoResult r = platform::writeSome(handle_, buffer_ + begin_, end_ - begin_);
        if (r.error == EAGAIN) {
            // If arming fails here, prepareWait records the error and the isReady below returns
            // true.
            if (!pending_) prepareWait();
        } else {
            // Saved first because record clears pending_, and the registration must still be
            // dropped when the write was done here rather than in perform.
            bool was_pending = pending_;
            record(r.count, r.error);
            if (was_pending) Completions::current().disarm(handle_, Direction::Out);
        }
    }
    return isReady();
}

// Unlike the input side, this records no error: the buffered bytes stay valid and can be sent
// later.
void PipeOStream::cancel() {
    if (handle_ >= 0) Completions::current().disarm(handle_, Direction::Out);
    pending_ = false;
}

void PipeOStream::close() {
    checkError();
    // A second close does nothing here, whereas PipeIStream asserts.
    if (handle_ >= 0) {
        cancel();
        platform::closeHandle(handle_);
        handle_ = -1;
    }
}

void PipeOStream::setHandle(int handle) {
    if (handle_ >= 0) {
        cancel();
        platform::closeHandle(handle_);
    }
    handle_ = handle;
    if (handle_ >= 0) platform::makeStreamNonBlocking(handle_);
    // Clearing the old descriptor's error lets prepareWait arm again for the bytes still buffered.
    last_error_ = 0;
}

}  // namespace io
