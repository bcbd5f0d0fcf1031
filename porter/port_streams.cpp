/*
 * Reads delimited pieces of text from a plain stream or a gzip file, and writes text to standard
 * output, a descriptor or a gzip file. DocumentInput and DocumentOutput choose the stream from the
 * file name and the gzip flag, and callers then work through the stream alone. For a named output,
 * the descriptor of a temporary file passes to the stream, while file_ keeps charge of the name.
 * finish() must close the stream before the commit; without a finish that succeeds, the destructor
 * discards the file.
 */
#include "porter/port_streams.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>

#include "common/errors.h"

namespace porter {

namespace {

[[noreturn]] void tooLong() { throw error::EParseError("Attribute too long"); }

[[noreturn]] void openFailed(const std::string& fileName, int code) {
    throw error::EFatal("Error opening: " + fileName + ": " + error::systemErrorText(code));
}

constexpr std::size_t kFileBlock = 65536;

}  // namespace

InStream::~InStream() = default;
OutStream::~OutStream() = default;

InStream& CPPInStream::getline(std::string& line, char delimiter, std::size_t limit) {
    line.clear();
    // Taken as the end until a delimiter is met, so a stream already exhausted skips the loop and
    // gives an empty line with ended() true.
    ended_ = true;
    char chunk[16384];
    while (in_->good()) {
        // Stores up to a chunk less one; the delimiter, when met, is taken.
        in_->getline(chunk, sizeof chunk, delimiter);
        const auto got = static_cast<std::size_t>(in_->gcount());
        const bool ended = !in_->fail() && !in_->eof();
        // gcount() includes the delimiter, which is not stored: "ab," read up to ',' counts 3 and
        // stores 2.
        const std::size_t stored = ended && got > 0 ? got - 1 : got;
        if (line.size() + stored > limit) tooLong();
        line.append(chunk, stored);
        if (ended) ended_ = false;
        if (ended || in_->eof()) return *this;
        // A full chunk: the line goes on.
        in_->clear(in_->rdstate() & ~std::ios::failbit);
    }
    return *this;
}

GZInStream::GZInStream(const std::string& fileName) : file_(::gzopen(fileName.c_str(), "rb")) {
    if (file_ == nullptr) throw error::EFatal("Couldn't open for reading gz-stream: " + fileName);
    ::gzbuffer(file_, kBlockSize);
}

GZInStream::~GZInStream() { ::gzclose(file_); }

InStream& GZInStream::getline(std::string& line, char delimiter, std::size_t limit) {
    line.clear();
    ended_ = false;
    for (;;) {
        if (carryStart_ < carry_.size()) {
            // The delimiter is one character, so it cannot straddle two blocks and no text is
            // searched twice.
            const std::size_t found = carry_.find(delimiter, carryStart_);
            const std::size_t end = found == std::string::npos ? carry_.size() : found;
            if (line.size() + (end - carryStart_) > limit) tooLong();
            line.append(carry_, carryStart_, end - carryStart_);
            if (found != std::string::npos) {
                carryStart_ = found + 1;
                return *this;
            }
        }
        // Reached only when the rest of carry_ has been appended to line, so the buffer can be
        // overwritten.
        carry_.resize(kBlockSize);
        carryStart_ = 0;
        const int got = ::gzread(file_, carry_.data(), static_cast<unsigned>(kBlockSize));
        if (got <= 0) {
            // End of data or a zlib error: the line holds what was left.
            carry_.clear();
            ended_ = true;
            int code = Z_OK;
            const char* text = ::gzerror(file_, &code);
            // Z_OK means the data simply ended, and endNote_ stays empty.
            if (code != Z_OK && text != nullptr) endNote_ = text;
            return *this;
        }
        carry_.resize(static_cast<std::size_t>(got));
    }
}

void CPPOutStream::write(std::string_view text) {
    out_->write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out_->good()) throw error::EFatal("Error writing export");
}

void CPPOutStream::finish() {
    out_->flush();
    if (!out_->good()) throw error::EFatal("Error writing export");
}

FileOutStream::FileOutStream(int descriptor, std::string fileName)
    : descriptor_(descriptor), name_(std::move(fileName)) {
    buffer_.reserve(kFileBlock);
}

FileOutStream::~FileOutStream() {
    // Text still in buffer_ is dropped here: only finish() writes the last block.
    if (descriptor_ >= 0) ::close(descriptor_);
}

void FileOutStream::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(descriptor_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so it is reported as a full disk.
        if (n <= 0)
            throw error::EFatal("Error writing " + name_ + ": " +
                                error::systemErrorText(n < 0 ? errno : ENOSPC));
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
}

void FileOutStream::write(std::string_view text) {
    // What is buffered goes out first, which keeps the order and leaves the buffer empty for a
    // text of a block or more. With 60000 bytes held, a text of 6000 would pass 65536 and causes a
    // flush.
    if (buffer_.size() + text.size() > kFileBlock) flush();
    if (text.size() >= kFileBlock) {
        buffer_.assign(text);
        flush();
        return;
    }
    buffer_.append(text);
}

void FileOutStream::finish() {
    flush();
    const int descriptor = descriptor_;
    // Cleared before the close, so that the destructor does not close the number again, even when
    // close fails.
    descriptor_ = -1;
    if (::close(descriptor) != 0)
        throw error::EFatal("Error writing " + name_ + ": " + error::systemErrorText(errno));
}

GZOutStream::GZOutStream(int descriptor, const std::string& fileName)
    : file_(::gzdopen(descriptor, "wb")), name_(fileName) {
    // A failed gzdopen does not take the descriptor, so it is closed here.
    if (file_ == nullptr) {
        ::close(descriptor);
        throw error::EFatal("Couldn't open for writing gz-stream: " + fileName);
    }
}

GZOutStream::~GZOutStream() {
    if (file_ != nullptr) ::gzclose(file_);
}

void GZOutStream::write(std::string_view text) {
    if (text.empty()) return;
    const int written = ::gzwrite(file_, text.data(), static_cast<unsigned>(text.size()));
    // gzwrite answers 0 on an error, which the comparison with the size catches.
    if (written < 0 || static_cast<std::size_t>(written) < text.size()) {
        int code = 0;
        const char* reason = ::gzerror(file_, &code);
        throw error::EFatal(std::string("Error reading gz-stream: ") + (reason ? reason : ""));
    }
}

void GZOutStream::finish() {
    gzFile file = file_;
    // gzclose frees the state whatever it returns, so the destructor must find no file left to
    // close.
    file_ = nullptr;
    const int result = ::gzclose(file);
    if (result != Z_OK)
        throw error::EFatal(
            "Error reading gz-stream: " +
            std::string(result == Z_ERRNO ? error::systemErrorText(errno) : ::zError(result)));
}

DocumentInput::DocumentInput(const std::string& fileName, bool gzip, std::istream& standardInput) {
    if (gzip) {
        if (fileName.empty())
            throw error::EFatal("Error: when using -z flag you must also use the -f flag.");
        stream_ = std::make_unique<GZInStream>(fileName);
    } else if (!fileName.empty()) {
        auto file = std::make_unique<std::ifstream>(fileName, std::ios::in | std::ios::binary);
        if (!file->is_open()) openFailed(fileName, errno);
        stream_ = std::make_unique<CPPInStream>(*file);
        // Moving the pointer leaves the ifstream where it is, so the address stream_ borrowed
        // stays valid; stream_, declared later, is destroyed first.
        file_ = std::move(file);
    } else {
        stream_ = std::make_unique<CPPInStream>(standardInput);
    }
}

// Defined here because the header only forward-declares std::istream, and deleting file_ needs the
// complete type.
DocumentInput::~DocumentInput() = default;

void removeOutputInWriting() noexcept { platform::removeFileInWriting(); }

DocumentOutput::DocumentOutput(const std::string& fileName, bool gzip,
                               std::ostream& standardOutput) {
    if (gzip && fileName.empty())
        throw error::EFatal("Error: when using -z flag you must also use the -f flag.");
    if (fileName.empty()) {
        stream_ = std::make_unique<CPPOutStream>(standardOutput);
        return;
    }
    // A new file takes the name once the document is whole, so an existing
    // file of other modes is replaced, never written through; a name that
    // holds a link, a FIFO or another user's file is refused by what it is.
    std::string why;
    if (!file_.open(fileName, why, {}, true)) {
        if (!platform::outputRefusal(fileName).empty())
            throw error::EFatal("Error opening: " + why);
        if (gzip) throw error::EFatal("Couldn't open for writing gz-stream: " + fileName);
        throw error::EFatal("Error opening: " + why);
    }
    const int fd = file_.releaseFd();
    try {
        if (gzip)
            stream_ = std::make_unique<GZOutStream>(fd, fileName);
        else
            stream_ = std::make_unique<FileOutStream>(fd, fileName);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the temporary file is
        // discarded here.
        file_.discard();
        throw;
    }
}

DocumentOutput::~DocumentOutput() {
    // Closes the descriptor before the file is discarded; by member order alone, file_ would be
    // destroyed first.
    stream_.reset();
    if (file_.temporaryPath().empty()) return;
    file_.discard();
}

void DocumentOutput::finish() {
    // A failure here raises before the commit, so a file already under the name stays as it was.
    stream_->finish();
    if (file_.temporaryPath().empty()) return;
    std::string why;
    // A signal after the commit finds no file in writing: the document
    // stays.
    if (!file_.commit(why)) throw error::EFatal("Error writing " + file_.path() + ": " + why);
}

}  // namespace porter
