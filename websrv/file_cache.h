// The static files the server has served lately, kept open between
// requests: a file asked for again costs no open, status query and close.
// An open file is used again only while its path names that very file,
// unchanged in status since it was opened; anything else (a file replaced,
// removed, made a directory or a link, its permissions changed) is opened
// as if for the first time, with every check of the first open.
//
// Whether the path still names the kept file is looked at again whenever
// the system's change notices on the file or its directory say anything
// changed, and at least every kTrustedNs; without notices, on every
// request. The notices are read again once anything has arrived since they
// were last read: a request sent after a change is read after it, and so
// is checked against it. The notices see every change to the file and to the names of
// its directory at once; only a change further up (a directory above
// renamed) waits for the next look.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/web_host.h"

namespace websrv {

// One open file and what a request for it needs to know.
struct OpenFile {
    OpenFile(int fd, uint64_t device, uint64_t inode, int64_t changedNs);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    const int fd;
    const uint64_t device;
    const uint64_t inode;
    const int64_t changedNs;
};

// What a request is served from: the open file (shared with the cache, so
// that an entry evicted while it is sent stays open) and its length and
// last write as found for this request.
struct ServedFile {
    std::shared_ptr<const OpenFile> file;
    uint64_t size = 0;
    uint64_t modificationTime = 0;  // seconds since 1970
    // modificationTime as an HTTP date.
    std::string lastModified;
    // The whole file, for a small one whose contents are known to be what
    // the open file holds now; null otherwise.
    std::shared_ptr<const std::string> contents;
};

// A small file's contents are kept too, so that its answer leaves in one
// write, once its status has not changed for kSettledNs: a change of the
// file after that gives it a change time of its own, which the look at the
// path sees, while two changes within the clock's granule of file times
// could share one.
class FileCache {
  public:
    // Open files kept: a few descriptors, whatever names the clients ask
    // for.
    static constexpr std::size_t kCapacity = 32;
    static constexpr uint64_t kSmallFile = 16384;
    static constexpr int64_t kSettledNs = 1000000000;
    static constexpr int64_t kTrustedNs = 1000000000;

    // now: the clock that file times are read against (nanoseconds since
    // 1970); inputs: a count that grows whenever input has arrived (the
    // thread's finished transfers).
    explicit FileCache(int64_t (*now)() = nullptr, uint64_t (*inputs)() = nullptr);

    // The file at path as an open of it would find it now. Raises what
    // io::File raises when the open fails.
    ServedFile open(const std::string& path);

    std::size_t size() const { return entries_.size(); }

    // The descriptor that is readable while change notices wait (-1
    // without notices), and the reading of them: a kept file whose path no
    // longer names it (removed, replaced) is let go of at once, not at the
    // next request for it, so that its space goes back to the disk.
    int noticeHandle() const { return notices_.handle(); }
    void takeNotices();

  private:
    struct Entry {
        std::string path;
        std::shared_ptr<const OpenFile> file;
        std::string lastModified;
        int64_t lastModifiedOf = -1;  // the last write lastModified tells
        std::shared_ptr<const std::string> contents;
        uint64_t size = 0;
        // When the path was last found to name the file; kUnchecked when
        // it must be looked at again.
        int64_t checkedAt = kUnchecked;
        int fileWatch = -1;
        int directoryWatch = -1;
    };
    static constexpr int64_t kUnchecked = INT64_MIN;
    void unwatch(Entry& e);
    // Drops the entry (its file and watches).
    void drop(Entry& e);
    // Keeps the contents of e's small file when it has settled.
    void keepContents(Entry& e, uint64_t size);
    Entry* find(const std::string& path);
    // A slot for a file just opened: a free one, or the next one in turn.
    Entry& slotFor(const std::string& path);

    int64_t (*now_)();
    uint64_t (*inputs_)();
    platform::ChangeNotices notices_;
    bool noticesRead_ = false;
    uint64_t noticesReadAt_ = 0;  // inputs_ when they were last read
    std::vector<Entry> entries_;
    std::size_t nextVictim_ = 0;
};

}  // namespace websrv
