#include "websrv/file.h"

#include "common/errors.h"
#include "io/exceptions.h"
#include "platform/web_host.h"

namespace io {

using platform::Completions;
using platform::Direction;

void throwOpenFailure(const std::string& name, const platform::ServedFile& f) {
    const std::string context = "Unable to open file: " + name;
    if (!f.why.empty()) throw error::ESystemError(context + ": " + f.why);
    error::throwWindowsError(f.error, context);
}

File::File(std::string name, uint64_t offset) : name_(std::move(name)), stream_(this, offset) {}

File::File(std::string name, int fd, uint64_t offset)
    : name_(std::move(name)), stream_(this, fd, offset) {}

File::File_IStream::File_IStream(File* owner, int fd, uint64_t offset)
    : position_(offset), handle_(fd), owner_(owner) {}

File::File_IStream::File_IStream(File* owner, uint64_t offset) : position_(offset), owner_(owner) {
    platform::ServedFile f = platform::openServedFile(owner->name());
    if (f.fd < 0) throwOpenFailure(owner->name(), f);
    handle_ = f.fd;
    owner->modificationTime = static_cast<uint64_t>(f.modified);
    owner->size = f.size;
}

File::File_IStream::~File_IStream() {
    cancel();
    if (handle_ >= 0) platform::closeHandle(handle_);
}

bool File::File_IStream::isReady() {
    if (handle_ < 0) return !readPending_;
    return atEnd_ || readError_ != 0 || begin_ != end_;
}

void File::File_IStream::prepareWait() {
    if (handle_ < 0 || readPending_ || end_ != 0 || atEnd_ || readError_ != 0) return;
    if (int e = Completions::current().arm(handle_, Direction::In, this)) {
        readError_ = e;
        return;
    }
    readPending_ = true;
}

bool File::File_IStream::perform() {
    if (!readPending_) error::assertFail("Unsolicited callback in File_IStream");
    platform::IoResult r = platform::readAt(handle_, buffer_, kBufferSize, position_);
    if (r.error == EAGAIN) return false;
    readPending_ = false;
    if (r.error != 0) {
        readError_ = r.error;
    } else if (r.count == 0) {
        atEnd_ = true;
    } else {
        if (r.count > kBufferSize) error::assertFail("File_IStream overflow");
        end_ = r.count;
        position_ += r.count;
    }
    return true;
}

void File::File_IStream::cancel() {
    if (handle_ >= 0) Completions::current().disarm(handle_, Direction::In);
    readPending_ = false;
}

void File::File_IStream::reportFailure() {
    if (atEnd_) throw EEndOfStream(this, "");
    if (readError_ != 0) error::throwWindowsError(readError_, "Error reading from file " + name());
}

std::size_t File::File_IStream::readBegin(const char*& data) {
    if (begin_ == end_) reportFailure();
    data = buffer_ + begin_;
    return end_ - begin_;
}

void File::File_IStream::readCommit(std::size_t n) {
    if (begin_ + n > end_) error::assertFail("Overcommit in File_IStream");
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
}

void File::File_IStream::close() {
    if (handle_ < 0) error::assertFail("Double close on File::File_IStream");
    if (begin_ == end_) reportFailure();
    cancel();
    platform::closeHandle(handle_);
    handle_ = -1;
}

}  // namespace io
