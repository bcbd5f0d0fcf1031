#include "server/tsdb/store/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common/crc32.h"
#include "common/logging.h"
#include "platform/thread.h"
#include "server/database/mdb/errors.h"
#include "server/tsdb/store/records.h"
#include "server/tsdb/store/write_buffers.h"

// A journaled record is the store's own encoding of it.
static_assert(tsdb::journal_format::kContinuousLength == tsdb::kContinuousSize);
static_assert(tsdb::journal_format::kEnumLength == tsdb::kEnumSize);

namespace tsdb {

using namespace journal_format;
using format::get32;
using format::get64;
using format::put32;
using format::put64;
using security::crc32;
using security::Crc32;

namespace {

void putHeader(uint8_t* h, uint64_t mark, uint32_t flags) {
    std::memset(h, 0, kHeaderSize);
    put32(h + kMagicAt, kMagic);
    put32(h + kVersionAt, kVersion);
    put64(h + kMarkAt, mark);
    put32(h + kFlagsAt, flags);
    put32(h + kHeaderCrcAt, crc32(h, kHeaderCrcAt));
}

std::string systemText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Reads n bytes or fewer at the end of the file; false on a read failure.
bool readAll(int fd, uint8_t* p, size_t n, size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void closeElsewhere(int fd) {
    if (platform::startDetachedThread([fd] { ::close(fd); }) != 0) ::close(fd);
}

void syncDirectory(const std::string& path) {
    const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

// The entries of one checked payload; false at the first that does not fit
// or names nothing this store has.
bool parsePayload(const uint8_t* p, size_t n, std::vector<JournalEntry>& out) {
    size_t at = 0;
    while (at < n) {
        if (n - at < kEntryHead) return false;
        const uint8_t* e = p + at;
        JournalEntry entry;
        const uint8_t kind = e[kEntryKindAt];
        if (kind < kRing || kind > kCommitMark) return false;
        entry.kind = EntryKind(kind);
        entry.datatype = e[kEntryDatatypeAt];
        entry.checkId = get32(e + kEntryCheckAt);
        const uint32_t length = get32(e + kEntryLengthAt);
        if (length > n - at - kEntryHead) return false;
        const uint8_t* r = e + kEntryHead;
        if (kind == kReset || kind == kCommitMark) {
            if (entry.datatype != 0 || length != (kind == kReset ? 0 : kMarkLength)) return false;
            if (kind == kCommitMark) entry.mark = get64(r);
            out.push_back(std::move(entry));
            at += kEntryHead + length;
            continue;
        }
        switch (entry.datatype) {
            case kContinuous:
            case kSawtooth: {
                if (length != kContinuousLength) return false;
                entry.record = decode_continuous(r);
                break;
            }
            case kEnum: {
                if (length != kEnumLength) return false;
                entry.record = decode_enum(r);
                break;
            }
            case kIncident: {
                if (length < kIncidentHead || length - kIncidentHead > kMaxIncidentText)
                    return false;
                incident_record_t i;
                i.timestart = get32(r);
                i.duration = get32(r + 4);
                i.severity = get32(r + 8);
                i.text.assign(reinterpret_cast<const char*>(r + kIncidentHead),
                              length - kIncidentHead);
                entry.record = std::move(i);
                break;
            }
            default:
                return false;
        }
        out.push_back(std::move(entry));
        at += kEntryHead + length;
    }
    return true;
}

// What the buffers held beside the file at its mark: `cut` is the index of
// the last commit's entry that carries the file's mark, or -1 for the
// header's. A series' reset before the cut drops what came before for it;
// one after it starts a snapshot of a commit the file does not carry, which
// is not taken; every arrival is. The entries taken keep the journal's
// order.
std::vector<JournalEntry> resolve(std::vector<JournalEntry>& all, std::ptrdiff_t cut) {
    std::unordered_map<uint32_t, std::ptrdiff_t> lastReset;
    for (std::ptrdiff_t i = 0; i < cut; ++i)
        if (all[size_t(i)].kind == kReset) lastReset[all[size_t(i)].checkId] = i;
    std::unordered_set<uint32_t> uncarried;
    std::vector<JournalEntry> out;
    for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(all.size()); ++i) {
        JournalEntry& e = all[size_t(i)];
        if (e.kind == kCommitMark) continue;
        if (e.kind == kReset) {
            if (i > cut) uncarried.insert(e.checkId);
            continue;
        }
        if (const auto r = lastReset.find(e.checkId); r != lastReset.end() && i < r->second)
            continue;
        if (e.kind != kArrived && uncarried.count(e.checkId) != 0) continue;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

Journal::Journal(std::string path, uint64_t rewriteFloor)
    : path_(std::move(path)), rewriteFloor_(rewriteFloor), releaseReplaced_(closeElsewhere) {
    pending_.assign(kFrameHead, 0);
}

Journal::~Journal() { closeFd(); }

void Journal::closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

JournalContents Journal::read(const std::string& path, uint64_t expectedMark) {
    JournalContents out;
    // A FIFO planted there must not hold the start up, nor a link lead
    // elsewhere.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        out.found = true;
        out.refusal = errno == ELOOP ? "it is a symbolic link" : systemText("cannot open it");
        return out;
    }
    out.found = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.refusal = "it is not a regular file";
        ::close(fd);
        return out;
    }
    uint8_t h[kHeaderSize];
    size_t got = 0;
    if (!readAll(fd, h, kHeaderSize, got) || got != kHeaderSize || get32(h + kMagicAt) != kMagic ||
        get32(h + kHeaderCrcAt) != crc32(h, kHeaderCrcAt)) {
        out.refusal = "it is not a journal of the time-series store";
        ::close(fd);
        return out;
    }
    out.mark = get64(h + kMarkAt);
    out.closedCleanly = (get32(h + kFlagsAt) & kClosedCleanly) != 0;
    // The store's own header of a version this release cannot read: left
    // by a later release (or, going back, by one that wrote another). Every
    // version keeps the header's layout, so its flags still tell whether
    // it was closed cleanly.
    if (const uint32_t version = get32(h + kVersionAt);
        version != kVersion && version != kVersionWhole) {
        out.otherVersion = version;
        out.refusal = "it was written by another version (" + std::to_string(version) + ")";
        ::close(fd);
        return out;
    }
    // A journal of the file's commit carries its mark in the header or in
    // a commit's entry; a start reads a whole journal at most once.
    std::vector<JournalEntry> all;
    uint64_t at = kHeaderSize;
    const auto finish = [&](bool whole, bool cutShort) {
        ::close(fd);
        if (!whole) {
            out.tornAt = at;
            out.cutShort = cutShort;
            out.bytesNotRead = uint64_t(st.st_size) > at ? uint64_t(st.st_size) - at : 0;
        }
        std::ptrdiff_t cut = out.mark == expectedMark ? -1 : -2;
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].kind == kCommitMark && all[i].mark == expectedMark) cut = std::ptrdiff_t(i);
        if (cut == -2) {
            // Read whole, every mark in it is older than the file's. Read up
            // to a damage, the file's mark may lie in what was not read: the
            // frames before it are of older commits, which the file has gone
            // past, and none of them is put back.
            out.refusal = whole ? "it was written before the file's last commit"
                                : "it is " + out.damage() +
                                      "; whatever it held after the file's last commit is lost "
                                      "with them";
            return out;
        }
        out.mark = expectedMark;
        out.entries = resolve(all, cut);
        return out;
    };
    std::vector<uint8_t> payload;
    for (;;) {
        uint8_t head[kFrameHead];
        if (!readAll(fd, head, kFrameHead, got)) break;
        if (got == 0) return finish(true, false);
        if (got != kFrameHead) return finish(false, true);
        const uint32_t length = get32(head + kFrameLengthAt);
        if (length == 0 || length > kMaxPayload) break;
        payload.resize(length);
        if (!readAll(fd, payload.data(), length, got)) break;
        if (got != length) return finish(false, true);
        Crc32 crc;
        crc.update(4, head);
        crc.update(length, payload.data());
        if (crc.value() != get32(head + kFrameCrcAt)) break;
        std::vector<JournalEntry> entries;
        if (!parsePayload(payload.data(), length, entries)) break;
        for (JournalEntry& e : entries) all.push_back(std::move(e));
        at += kFrameHead + length;
        ++out.framesRead;
    }
    return finish(false, false);
}

std::string JournalContents::damage() const {
    using mdb::grouped;
    return std::string(cutShort ? "cut short" : "damaged") + " at byte " + grouped(tornAt) +
           " after " + grouped(framesRead) + (framesRead == 1 ? " whole frame" : " whole frames") +
           ": the " + grouped(bytesNotRead) +
           (bytesNotRead == 1 ? " byte from there was not read"
                              : " bytes from there were not read");
}

uint8_t* Journal::entrySpace(EntryKind kind, uint32_t datatype, uint32_t checkId, uint32_t length) {
    if (pending_.size() - frameAt_ - kFrameHead >= kFrameTarget) {
        closeFrame();
        writePending();
    }
    const size_t at = pending_.size();
    pending_.resize(at + kEntryHead + length);
    uint8_t* e = pending_.data() + at;
    e[kEntryKindAt] = kind;
    e[kEntryDatatypeAt] = uint8_t(datatype);
    e[2] = e[3] = 0;
    put32(e + kEntryCheckAt, checkId);
    put32(e + kEntryLengthAt, length);
    return e + kEntryHead;
}

void Journal::addReset(uint32_t checkId) { entrySpace(kReset, 0, checkId, 0); }

void Journal::addEntry(EntryKind kind, uint32_t datatype, uint32_t checkId,
                       const continuous_record_t& c) {
    put_record(entrySpace(kind, datatype, checkId, kContinuousLength), c);
}

void Journal::addEntry(EntryKind kind, uint32_t datatype, uint32_t checkId,
                       const enum_record_t& m) {
    put_record(entrySpace(kind, datatype, checkId, kEnumLength), m);
}

void Journal::addEntry(EntryKind kind, uint32_t datatype, uint32_t checkId,
                       const incident_record_t& i) {
    // A text past the store's bound is refused by the store anyway.
    const size_t text = std::min<size_t>(i.text.size(), kMaxIncidentText);
    uint8_t* r = entrySpace(kind, datatype, checkId, uint32_t(kIncidentHead + text));
    put32(r, i.timestart);
    put32(r + 4, i.duration);
    put32(r + 8, i.severity);
    std::memcpy(r + kIncidentHead, i.text.data(), text);
}

void Journal::closeFrame() {
    const size_t length = pending_.size() - frameAt_ - kFrameHead;
    if (length == 0) return;
    uint8_t* head = pending_.data() + frameAt_;
    put32(head + kFrameLengthAt, uint32_t(length));
    Crc32 crc;
    crc.update(4, head);
    crc.update(length, head + kFrameHead);
    put32(head + kFrameCrcAt, crc.value());
    frameAt_ = pending_.size();
    pending_.resize(frameAt_ + kFrameHead, 0);
}

bool Journal::writePending() {
    if (fd_ < 0) return false;
    if (frameAt_ == 0) return true;
    if (!writeAll(fd_, pending_.data(), frameAt_)) {
        fail(systemText("cannot write it"));
        return false;
    }
    appendedBytes_ += frameAt_;
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(frameAt_));
    frameAt_ = 0;
    return true;
}

void Journal::flush() {
    if (fd_ < 0) return;
    closeFrame();
    writePending();
}

void Journal::fail(const std::string& what) {
    closeFd();
    pending_.assign(kFrameHead, 0);
    frameAt_ = 0;
    if (failed_) return;
    failed_ = true;
    log_message("The time-series journal \"" + path_ + "\" " + what +
                "; it is tried again after the next commit");
}

bool Journal::createNext(uint64_t mark, uint32_t flags) {
    const std::string next = path_ + ".next";
    closeFd();
    prepared_ = false;
    if (nextHoldsMark_) {
        // Until it is in the journal's place the commit goes on without a
        // journal (the buffers written into the file before it).
        if (::rename(next.c_str(), path_.c_str()) != 0) {
            fail(systemText("cannot be renamed"));
            return false;
        }
        syncDirectory(path_);
        nextHoldsMark_ = false;
    }
    // Whatever lies at the new name (a link, a FIFO, a stale copy) goes:
    // the journal is made anew and never written through another's path.
    if (::unlink(next.c_str()) != 0 && errno != ENOENT) {
        fail(systemText("cannot be replaced"));
        return false;
    }
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(systemText("cannot be created"));
        return false;
    }
    fd_ = fd;
    pending_.assign(kHeaderSize + kFrameHead, 0);
    putHeader(pending_.data(), mark, flags);
    frameAt_ = kHeaderSize;
    headerMark_ = mark;
    appendedBytes_ = 0;
    return true;
}

bool Journal::finishNext(uint64_t mark) {
    const std::string next = path_ + ".next";
    closeFrame();
    if (!writePending()) {
        ::unlink(next.c_str());
        return false;
    }
    if (::fdatasync(fd_) != 0) {
        fail(systemText("cannot be flushed"));
        ::unlink(next.c_str());
        return false;
    }
    prepared_ = true;
    preparedMark_ = mark;
    wholeBytes_ = appendedBytes_;
    appendedBytes_ = 0;
    return true;
}

bool Journal::atPath() const {
    struct stat open {
    }, named{};
    return ::fstat(fd_, &open) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool Journal::rewritesWhole() const {
    return fd_ < 0 || prepared_ || appendedBytes_ >= std::max(rewriteFloor_, wholeBytes_);
}

void Journal::prepare(WriteBuffers& buffers, uint64_t mark) {
    appended_ = false;
    // The appends gathered for the old journal go to it first: it is the
    // one a start takes until block 0 is durable.
    flush();
    // A journal taken away under us (removed, or a directory or a link put
    // in its place) would take the appends into a file no start finds: it
    // is written whole again instead.
    if (!rewritesWhole() && !atPath()) {
        if (!nextHoldsMark_)
            log_message("The time-series journal \"" + path_ +
                        "\" is no longer the file the server writes (removed or replaced): it is "
                        "written whole again");
        closeFd();
    }
    if (!rewritesWhole()) {
        buffers.snapshotChanged(*this);
        uint8_t* r = entrySpace(kCommitMark, 0, 0, kMarkLength);
        put64(r, mark);
        flush();
        if (fd_ < 0) return;
        if (::fdatasync(fd_) != 0) {
            fail(systemText("cannot be flushed"));
            return;
        }
        appended_ = true;
        preparedMark_ = mark;
        return;
    }
    if (!createNext(mark, 0)) return;
    buffers.snapshot(*this);
    finishNext(mark);
}

void Journal::carry(uint64_t fromMark, uint64_t toMark) {
    prepared_ = false;
    appended_ = false;
    if (fromMark == toMark) return;
    const JournalContents found = load(path_, fromMark);
    if (!found.found || !found.refusal.empty()) return;
    if (!createNext(toMark, found.closedCleanly ? kClosedCleanly : 0)) return;
    for (const JournalEntry& e : found.entries)
        std::visit([&](const auto& r) { addEntry(e.kind, e.datatype, e.checkId, r); }, e.record);
    finishNext(toMark);
}

void Journal::commit() {
    if (appended_ && fd_ >= 0) {
        appended_ = false;
        mark_ = preparedMark_;
        return;
    }
    if (!prepared_ || fd_ < 0) return;
    prepared_ = false;
    const std::string next = path_ + ".next";
    // Held across the rename, the journal replaced is freed at its last
    // close rather than in the rename. Whatever lies there is opened without
    // following a link or waiting for a FIFO's writer.
    const int replaced = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // On a failure ".next" stays: block 0 is durable, so it may be the only
    // journal that matches the file.
    if (::rename(next.c_str(), path_.c_str()) != 0) {
        if (replaced >= 0) ::close(replaced);
        nextHoldsMark_ = true;
        fail(systemText("cannot be renamed"));
        return;
    }
    syncDirectory(path_);
    if (replaced >= 0) releaseReplaced_(replaced);
    mark_ = preparedMark_;
    if (failed_) {
        failed_ = false;
        log_message("The time-series journal \"" + path_ + "\" is written again");
    }
}

JournalContents Journal::load(const std::string& path, uint64_t fileMark) {
    const std::string next = path + ".next";
    JournalContents found = read(path, fileMark);
    if (found.found && found.refusal.empty()) {
        // Written before a commit that never reached block 0.
        ::unlink(next.c_str());
        return found;
    }
    JournalContents later = read(next, fileMark);
    if (!later.found || !later.refusal.empty()) return found;
    // The commit reached block 0, not the rename.
    if (::rename(next.c_str(), path.c_str()) == 0) syncDirectory(path);
    return later;
}

std::string Journal::startRefusal(const std::string& path, uint64_t fileMark) {
    const auto refusal = [](const std::string& at, const JournalContents& c) {
        return "The time-series journal \"" + at + "\" cannot be replayed: " + c.refusal +
               "; start the release that wrote it, or move it aside to drop its values";
    };
    const JournalContents found = read(path, fileMark);
    if (found.otherVersion != 0 && !found.closedCleanly) return refusal(path, found);
    if (found.found && found.refusal.empty()) return "";
    // The one load takes instead: a commit of that release reached block 0
    // and not the rename.
    const std::string next = path + ".next";
    const JournalContents later = read(next, fileMark);
    if (later.otherVersion != 0 && !later.closedCleanly) return refusal(next, later);
    return "";
}

void Journal::markClean() {
    // A ".next" the commit did not reach keeps its own mark.
    if (fd_ < 0 || prepared_) return;
    flush();
    if (fd_ < 0) return;
    uint8_t h[kHeaderSize];
    // The header keeps the mark of the whole snapshot it begins; the later
    // commits' marks are in their entries.
    putHeader(h, headerMark_, kClosedCleanly);
    if (::pwrite(fd_, h, kHeaderSize, 0) != ssize_t(kHeaderSize) || ::fdatasync(fd_) != 0)
        fail(systemText("cannot be marked closed"));
}

}  // namespace tsdb
