#include "websrv/file_cache.h"

#include "platform/transfer_io.h"
#include "platform/web_host.h"
#include "websrv/file.h"
#include "websrv/response.h"

namespace websrv {

OpenFile::OpenFile(int fd, uint64_t device, uint64_t inode, int64_t changedNs)
    : fd(fd), device(device), inode(inode), changedNs(changedNs) {}

OpenFile::~OpenFile() { platform::closeHandle(fd); }

FileCache::FileCache(int64_t (*now)()) : now_(now != nullptr ? now : platform::realTimeNs) {}

void FileCache::keepContents(Entry& e, uint64_t size) {
    if (e.contents != nullptr || size > kSmallFile) return;
    if (now_() - e.file->changedNs < kSettledNs) return;
    platform::FileContents c = platform::readWholeFile(e.file->fd, size);
    // Changed while it was read: read again at a later request.
    if (c.error != 0 || c.changedNs != e.file->changedNs) return;
    e.contents = std::make_shared<const std::string>(std::move(c.bytes));
}

FileCache::Entry* FileCache::find(const std::string& path) {
    for (Entry& e : entries_)
        if (e.path == path) return &e;
    return nullptr;
}

FileCache::Entry& FileCache::slotFor(const std::string& path) {
    if (entries_.size() < kCapacity) {
        entries_.push_back(Entry{path, nullptr, -1, "", nullptr});
        return entries_.back();
    }
    // Round robin: the names a site serves fit; names beyond that take
    // turns, and a descriptor that a request still sends from stays open
    // with it.
    Entry& e = entries_[nextVictim_];
    nextVictim_ = (nextVictim_ + 1) % kCapacity;
    e = Entry{path, nullptr, -1, "", nullptr};
    return e;
}

ServedFile FileCache::open(const std::string& path) {
    Entry* e = find(path);
    ServedFile out;
    const platform::PathStatus now = platform::pathStatus(path);
    if (e != nullptr && now.error == 0 && now.regular && now.device == e->file->device &&
        now.inode == e->file->inode && now.changedNs == e->file->changedNs) {
        out.size = now.size;
        out.modificationTime = static_cast<uint64_t>(now.modified);
    } else {
        // The entry's file is no longer what the path names: it goes now,
        // not when its slot comes round, so that a removed file's space is
        // given back.
        if (e != nullptr) {
            e->file.reset();
            e->contents.reset();
        }
        const platform::ServedFile f = platform::openServedFile(path);
        if (f.fd < 0) {
            if (e != nullptr) {
                if (e != &entries_.back()) *e = std::move(entries_.back());
                entries_.pop_back();
                if (nextVictim_ >= entries_.size()) nextVictim_ = 0;
            }
            io::throwOpenFailure(path, f);
        }
        if (e == nullptr) e = &slotFor(path);
        e->file = std::make_shared<const OpenFile>(f.fd, f.device, f.inode, f.changedNs);
        out.size = f.size;
        out.modificationTime = static_cast<uint64_t>(f.modified);
    }
    const int64_t modified = static_cast<int64_t>(out.modificationTime);
    if (e->modified != modified) {
        e->lastModified = http::gmtDate(modified);
        e->modified = modified;
    }
    keepContents(*e, out.size);
    out.file = e->file;
    out.lastModified = e->lastModified;
    if (e->contents != nullptr && e->contents->size() == out.size) out.contents = e->contents;
    return out;
}

}  // namespace websrv
