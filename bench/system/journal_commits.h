// The commits of kelvun-tsdb's time-series file as its journal shows them,
// read from outside while the server runs. Every commit, whether or not it
// finds a chain of the file to shift, first appends a commit entry (kind 5)
// to the journal and syncs it, or writes the journal whole beside it and
// renames that over it once block 0 is durable: the entries and the
// renames count every commit, where the "phase_shifts" metric counts only
// those that found something dirty (a commit that only syncs the journal
// makes the buffers' values durable all the same). The journal is read
// only, without following a link or waiting on a FIFO; a frame that is cut
// short or fails its check is read again at the next look, when its writer
// may have finished it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "server/tsdb/store/journal_format.h"

namespace sysload {

class JournalCommits {
  public:
    explicit JournalCommits(std::string path) : path_(std::move(path)) {}

    // The commits seen so far, counted from the first look: a journal
    // that took the place of the one read before is one, and so is each
    // commit entry appended to the one at the path since the last look.
    uint64_t look() {
        namespace jf = tsdb::journal_format;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return seen_;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return seen_;
        }
        if (!known_ || st.st_dev != dev_ || st.st_ino != ino_) {
            if (known_) ++seen_;
            known_ = true;
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            at_ = jf::kHeaderSize;
        }
        std::vector<uint8_t> frame;
        for (;;) {
            uint8_t head[jf::kFrameHead];
            if (::pread(fd, head, sizeof head, off_t(at_)) != ssize_t(sizeof head)) break;
            const uint32_t length = big32(head + jf::kFrameLengthAt);
            if (length == 0 || length > jf::kMaxPayload) break;
            frame.resize(length);
            if (::pread(fd, frame.data(), length, off_t(at_ + jf::kFrameHead)) != ssize_t(length))
                break;
            security::Crc32 crc;
            crc.update(4, head);
            crc.update(length, frame.data());
            if (crc.value() != big32(head + jf::kFrameCrcAt)) break;
            for (size_t p = 0; p + jf::kEntryHead <= length;) {
                if (frame[p + jf::kEntryKindAt] == jf::kCommitMark) ++seen_;
                p += jf::kEntryHead + big32(frame.data() + p + jf::kEntryLengthAt);
            }
            at_ += jf::kFrameHead + length;
        }
        ::close(fd);
        return seen_;
    }

  private:
    static uint32_t big32(const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }

    std::string path_;
    bool known_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint64_t at_ = 0;
    uint64_t seen_ = 0;
};

}  // namespace sysload
