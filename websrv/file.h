// A file whose contents the event loop reads without blocking: the web
// server's static files. Its input stream reads 4096 bytes at a time in the
// waits of the loop, like the pipe streams; only one read is outstanding and
// a read starts only when the reader has taken everything of the last one.
#pragma once

#include <cstdint>
#include <string>

#include "io/stream.h"
#include "platform/completions.h"
#include "platform/web_host.h"

namespace io {

class File {
  public:
    class File_IStream : public IStream, private platform::Transfer {
      public:
        static constexpr std::size_t kBufferSize = 4096;

        ~File_IStream() override;

        std::string name() const override { return "File::File_IStream(" + owner_->name() + ")"; }
        bool isReady() override;
        void prepareWait() override;

        // At the end of the file EEndOfStream; after a failed read the
        // error with "Error reading from file " + the stream's name.
        std::size_t readBegin(const char*& data) override;
        void readCommit(std::size_t n) override;
        void close() override;

      private:
        friend class File;
        File_IStream(File* owner, uint64_t offset);
        File_IStream(File* owner, int fd, uint64_t offset);
        bool perform() override;
        void reportFailure();
        void cancel();

        char buffer_[kBufferSize];
        std::size_t begin_ = 0, end_ = 0;
        bool atEnd_ = false;
        bool readPending_ = false;
        int readError_ = 0;
        uint64_t position_ = 0;
        int handle_ = -1;
        File* owner_;
    };

    // Opens the file for reading from offset. Failures: "Unable to open
    // file: " + name with the system's text (error::EFileNotFoundError when
    // it does not exist), or with the reason a file is refused.
    File(std::string name, uint64_t offset);
    // Reads from offset of a file opened already: the stream owns fd; size
    // and modificationTime stay 0.
    File(std::string name, int fd, uint64_t offset);
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const std::string& name() const { return name_; }
    File_IStream& stream() { return stream_; }

    // Last write, seconds since 1970.
    uint64_t modificationTime = 0;
    // The file's length when it was opened.
    uint64_t size = 0;
    // The open descriptor, for a reader that sends the file to a socket
    // itself; -1 once the stream closed it.
    int descriptor() const { return stream_.handle_; }

  private:
    std::string name_;
    File_IStream stream_;
};

// Raises the failure of an open of name that openServedFile refused.
[[noreturn]] void throwOpenFailure(const std::string& name, const platform::ServedFile& f);

}  // namespace io
