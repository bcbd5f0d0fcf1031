#include "websrv/file_cache.h"

#include "platform/completions.h"
#include "platform/transfer_io.h"
#include "platform/web_host.h"
#include "websrv/file.h"
#include "websrv/response.h"

namespace websrv {

OpenFile::OpenFile(int fd, uint64_t device, uint64_t inode, int64_t changedNs)
    : fd(fd), device(device), inode(inode), changedNs(changedNs) {}

OpenFile::~OpenFile() { platform::closeHandle(fd); }

namespace {

uint64_t finishedTransfers() { return platform::Completions::current().finishedCount(); }

}  // namespace

FileCache::FileCache(int64_t (*now)(), uint64_t (*inputs)())
    : now_(now != nullptr ? now : platform::realTimeNs),
      inputs_(inputs != nullptr ? inputs : finishedTransfers) {}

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
        entries_.emplace_back();
        entries_.back().path = path;
        return entries_.back();
    }
    // Round robin: the names a site serves fit; names beyond that take
    // turns, and a descriptor that a request still sends from stays open
    // with it.
    Entry& e = entries_[nextVictim_];
    nextVictim_ = (nextVictim_ + 1) % kCapacity;
    unwatch(e);
    e = Entry{};
    e.path = path;
    return e;
}

void FileCache::unwatch(Entry& e) {
    notices_.unwatch(e.fileWatch);
    notices_.unwatch(e.directoryWatch);
    e.fileWatch = e.directoryWatch = -1;
}

void FileCache::drop(Entry& e) {
    unwatch(e);
    if (&e != &entries_.back()) e = std::move(entries_.back());
    entries_.pop_back();
    if (nextVictim_ >= entries_.size()) nextVictim_ = 0;
}

namespace {

// Whether the path's status names the open file, unchanged.
bool namesFile(const platform::PathStatus& status, uint64_t device, uint64_t inode,
               int64_t changedNs) {
    return status.error == 0 && status.regular && status.device == device &&
           status.inode == inode && status.changedNs == changedNs;
}

}  // namespace

void FileCache::takeNotices() {
    std::vector<platform::ChangeNotices::Notice> notices;
    bool lost = false;
    if (!notices_.read(notices, lost)) return;
    // What the next open would have learnt from them.
    for (Entry& k : entries_) k.checkedAt = kUnchecked;
    for (std::size_t i = 0; i < entries_.size();) {
        Entry& e = entries_[i];
        bool named = lost;
        const std::size_t slash = e.path.rfind('/');
        const std::string base = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
        for (const auto& n : notices) {
            if (named) break;
            named = (n.watch == e.fileWatch && e.fileWatch >= 0) ||
                    (n.watch == e.directoryWatch && e.directoryWatch >= 0 &&
                     (n.name.empty() || n.name == base));
        }
        if (named && !namesFile(platform::pathStatus(e.path), e.file->device, e.file->inode,
                                e.file->changedNs)) {
            // Drop moves the last entry here: look at this place again.
            drop(e);
            continue;
        }
        ++i;
    }
}

ServedFile FileCache::open(const std::string& path) {
    Entry* e = find(path);
    const int64_t now = now_();
    const uint64_t inputs = inputs_();
    if (!noticesRead_ || inputs != noticesReadAt_ || !notices_.working()) {
        if (notices_.changed())
            for (Entry& k : entries_) k.checkedAt = kUnchecked;
        noticesRead_ = true;
        noticesReadAt_ = inputs;
    }
    // Nothing noticed and looked at lately: the path names the file still.
    const bool trusted = e != nullptr && notices_.working() && e->checkedAt != kUnchecked &&
                         now >= e->checkedAt && now - e->checkedAt < kTrustedNs;
    if (!trusted) {
        const platform::PathStatus status = platform::pathStatus(path);
        if (e != nullptr &&
            namesFile(status, e->file->device, e->file->inode, e->file->changedNs)) {
            e->size = status.size;
            e->checkedAt = now;
            if (e->lastModifiedOf != status.modified) {
                e->lastModified = http::gmtDate(status.modified);
                e->lastModifiedOf = status.modified;
            }
        } else {
            // The entry's file is no longer what the path names: it goes
            // now, not when its slot comes round, so that a removed file's
            // space is given back.
            if (e != nullptr) drop(*e);
            e = nullptr;
            const platform::ServedFile f = platform::openServedFile(path);
            if (f.fd < 0) io::throwOpenFailure(path, f);
            e = &slotFor(path);
            e->file = std::make_shared<const OpenFile>(f.fd, f.device, f.inode, f.changedNs);
            e->size = f.size;
            e->lastModified = http::gmtDate(f.modified);
            e->lastModifiedOf = f.modified;
            // Watched before it is looked at: a change from now on is
            // noticed, and the look below sees one made before.
            e->fileWatch = notices_.watchOpenFile(f.fd);
            e->directoryWatch = notices_.watchDirectoryOf(path);
            const bool same = namesFile(platform::pathStatus(path), f.device, f.inode, f.changedNs);
            e->checkedAt = same && e->fileWatch >= 0 && e->directoryWatch >= 0 ? now : kUnchecked;
        }
    }
    keepContents(*e, e->size);
    ServedFile out;
    out.file = e->file;
    out.size = e->size;
    out.modificationTime = static_cast<uint64_t>(e->lastModifiedOf);
    out.lastModified = e->lastModified;
    if (e->contents != nullptr && e->contents->size() == e->size) out.contents = e->contents;
    return out;
}

}  // namespace websrv
