#include "server/database/mdb/block_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "server/database/mdb/errors.h"
#include "server/database/mdb/trace.h"

namespace mdb {

using namespace format;

namespace {

std::string lastErrorText(ssize_t n) {
    // A short transfer has no errno of its own: it is reported as EIO.
    return quoted(error::systemErrorText(n < 0 ? errno : EIO));
}

}  // namespace

void SyncTiming::add(uint64_t us) {
    ++count;
    total += us;
    sumOfSquares += double(us) * double(us);
    if (us < minimum) minimum = us;
    if (us > maximum) maximum = us;
}

BlockFile::BlockFile(FileOpener& opener) : opener_(opener) {}

BlockFile::~BlockFile() = default;

void BlockFile::openBlockFile(const std::string& path) {
    path_ = path;
    openBackingStore(path);
}

void BlockFile::openBackingStore(const std::string& path) {
    FileOpener::Result r = opener_.open(path);
    if (r.notRegular != 0)
        throw error_open(notRegularText(path, r.notRegular, "the object database"));
    if (!r.file) {
        std::string text = "Cannot open database for read/write in " + quoted(path);
        // A lock refused because another process holds the database: the
        // open error's text followed by the system's reason, so that the
        // refusal does not read like a missing file.
        if (r.lockRefused) text += ": " + error::systemErrorText(r.error);
        throw error_open(text);
    }
    file_ = std::move(r.file);
    length_ = probeFileSize(*file_) + 1;
}

uint64_t BlockFile::probeFileSize(File& file) {
    uint8_t byte;
    uint64_t good = 0;
    uint64_t at = 8192;
    while (file.pread(&byte, 1, at) == 1) {
        good = at;
        at *= 2;
    }
    uint64_t bad = at;
    while (bad - good > 1) {
        uint64_t mid = good + (bad - good) / 2;
        if (file.pread(&byte, 1, mid) == 1)
            good = mid;
        else
            bad = mid;
    }
    return good;
}

void BlockFile::refreshLength() {
    int64_t size = file_->size();
    if (size < 0) throw error_io("Could not byte-read: " + lastErrorText(-1));
    length_ = uint64_t(size);
}

uint32_t BlockFile::descriptorLength() const {
    if (get32(header_.get() + kJournalTypeAt) == kJournalExternal)
        return get32(header_.get() + kJournalPathLengthAt);
    return kInternalDescriptorLength;
}

uint32_t BlockFile::indexCount() const {
    return get32(header_.get() + indexCountAt(descriptorLength()));
}

uint32_t BlockFile::indexRoot(uint32_t i) const {
    checkIndexNumber(i, "Invalid index number");
    return get32(header_.get() + indexRootAt(descriptorLength(), i));
}

uint32_t BlockFile::mapStart() const {
    return get32(header_.get() + mapStartAt(descriptorLength(), indexCount()));
}

uint32_t BlockFile::dataStart() const {
    return get32(header_.get() + dataStartAt(descriptorLength(), indexCount()));
}

uint32_t BlockFile::headerExtent() const { return format::headerExtent(blockSize_); }

void BlockFile::clipHeader(uint8_t* header) const {
    std::memset(header + headerExtent(), 0, kHeaderSize - headerExtent());
}

void BlockFile::checkHeaderLayout() const {
    uint32_t d = descriptorLength();
    if (d > kMaxDescriptorLength || (d % 8 != 0 && d != kInternalDescriptorLength))
        throw error_fubar("MDB header is damaged");
    uint32_t n = get32(header_.get() + indexCountAt(d));
    if (n > kMaxIndexes || dataStartAt(d, n) + 4 > headerExtent())
        throw error_fubar("MDB header is damaged");
}

uint64_t BlockFile::fileSize() {
    // The probe finds no difference between an empty file and one of one
    // byte; the system's size does.
    const int64_t size = file_->size();
    return size >= 0 ? uint64_t(size) : length_;
}

void BlockFile::requireLength(uint64_t need, const char* needs) {
    const uint64_t size = fileSize();
    if (size < need) throw error_consistency(cutShortText(path_, size, need, needs));
}

void BlockFile::readHeader(const char* journalPathOverride) {
    requireLength(kHeaderSize, "its header needs");
    header_ = std::make_unique<uint8_t[]>(kHeaderSize);
    readBytes(header_.get(), 0, kHeaderSize);
    const uint8_t* h = header_.get();
    if (get32(h + kMagicAt) != kMagic)
        throw error_fubar("MDB file does not look like a Kelvun Meta Database");
    uint32_t version = get32(h + kVersionAt);
    if (version != kVersion)
        throw error_unsupported("This version of Kelvun does not support version " +
                                std::to_string(version) + " databases");
    blockSize_ = get32(h + kBlockSizeAt);
    if (tracing(kTraceWarnings)) trace("Using " + std::to_string(blockSize_) + " byte MDB blocks");
    if (blockSize_ == 0 || (blockSize_ & (blockSize_ - 1)) != 0)
        throw error_unsupported("Blocksize is " + std::to_string(blockSize_) +
                                " bytes - but it must be a power of two");
    clipHeader(header_.get());
    uint32_t type = get32(h + kJournalTypeAt);
    if (type == kJournalInternal) {
        checkHeaderLayout();
        requireLength(uint64_t(dataStart()) * blockSize_, "its header says");
        uint64_t offset = uint64_t(get32(h + kJournalFirstBlockAt)) * blockSize_;
        uint64_t length = uint64_t(get32(h + kJournalBlockCountAt)) * blockSize_;
        // The journal lies inside the file as it was found: the creation
        // tool writes the journal's blocks before the map blocks behind
        // them, and nothing ever shortens the file (one cut short is
        // refused above, by its map). A range that ends past the file comes
        // from a damaged header, and openJournal would allocate all of it
        // on disk.
        if (offset + length > length_) throw error_fubar("MDB header is damaged");
        openJournal(path_, offset, length, false);
    } else if (type == kJournalExternal) {
        checkHeaderLayout();
        requireLength(uint64_t(dataStart()) * blockSize_, "its header says");
        std::string path;
        if (journalPathOverride != nullptr) {
            path = journalPathOverride;
        } else {
            const char* p = reinterpret_cast<const char*>(h + kJournalPathAt);
            path.assign(p, strnlen(p, descriptorLength()));
        }
        openJournal(path, 0, 0, true);
    } else {
        throw error_unsupported("Unknown journal type");
    }
    firstDataBlock_ = dataStart();
}

void BlockFile::rereadHeader() {
    auto fresh = std::make_unique<uint8_t[]>(kHeaderSize);
    readBytes(fresh.get(), 0, kHeaderSize);
    if (get32(fresh.get() + kMagicAt) != kMagic || get32(fresh.get() + kVersionAt) != kVersion ||
        get32(fresh.get() + kBlockSizeAt) != blockSize_ ||
        get32(fresh.get() + kJournalTypeAt) != get32(header_.get() + kJournalTypeAt))
        throw error_fubar("MDB header is damaged");
    clipHeader(fresh.get());
    header_ = std::move(fresh);
    checkHeaderLayout();
    firstDataBlock_ = dataStart();
}

void BlockFile::seekTo(uint64_t pos) {
    // Every transfer carries its position; what is left to check is that the
    // system can address it.
    if (pos > uint64_t(INT64_MAX)) throw error_seek("Unable to seek to position in MDB");
}

void BlockFile::readBlocks(uint8_t* buf, uint32_t n, uint32_t count) {
    uint64_t pos = uint64_t(n) * blockSize_;
    uint64_t len = uint64_t(count) * blockSize_;
    seekTo(pos);
    ssize_t got = file_->pread(buf, len, pos);
    if (got < 0 || uint64_t(got) != len)
        throw error_io("Could not block-read: " + lastErrorText(got));
}

void BlockFile::writeBlocks(const uint8_t* buf, uint32_t n, uint32_t count) {
    uint64_t pos = uint64_t(n) * blockSize_;
    uint64_t len = uint64_t(count) * blockSize_;
    seekTo(pos);
    ssize_t put = file_->pwrite(buf, len, pos);
    if (put < 0 || uint64_t(put) != len)
        throw error_io("Could not block-write " + lastErrorText(put));
    length_ = std::max(length_, pos + len);
}

void BlockFile::readBytes(void* buf, uint64_t pos, uint64_t len) {
    if (length_ < pos + len) throw error_range("Read beyond end of object backing store attempted");
    seekTo(pos);
    ssize_t got = file_->pread(buf, len, pos);
    if (got < 0 || uint64_t(got) != len)
        throw error_io("Could not byte-read: " + lastErrorText(got));
}

void BlockFile::writeBytes(const void* buf, uint64_t pos, uint64_t len, bool unchecked) {
    if (!unchecked && length_ < pos + len)
        throw error_range("Write beyond end of object backing store attempted");
    seekTo(pos);
    ssize_t put = file_->pwrite(buf, len, pos);
    if (put < 0) throw error_io("Could not byte-write: " + lastErrorText(put));
    if (uint64_t(put) != len)
        throw error_io("Could not byte-write: written=" + std::to_string(put) +
                       " byte_len=" + std::to_string(len));
    // The length follows every write, so that growth never zero-fills over
    // bytes that a replay wrote behind the old end.
    length_ = std::max(length_, pos + len);
}

void BlockFile::syncBlockFile() {
    if (file_->fdatasync() != 0) fatalSyncError("sync error on backing store", errno);
}

void BlockFile::growBlockFile(uint32_t n) {
    if (cannotGrow_) return;
    uint64_t b = blockSize_;
    uint64_t add = (length_ / 100 * 20) & ~(b - 1);
    if (add == 0) add = b;
    uint64_t target = length_ + add;
    if (target < b * (uint64_t(n) + 1)) target = b * (uint64_t(n) + 1);
    if (tracing(kTraceNotes))
        trace("Attempting to grow MDB from " + std::to_string(length_) + " bytes to " +
              std::to_string(target) + " bytes");
    std::vector<uint8_t> zeros(b);
    while (length_ < target) writeBytes(zeros.data(), length_, b, true);
}

void BlockFile::ensureBlock(uint32_t n) {
    if (!blockExists(n)) growBlockFile(n);
    if (!blockExists(n))
        throw error_dbnospace("Cannot grow the MDB to accomodate block " + std::to_string(n));
}

void BlockFile::openJournal(const std::string& path, uint64_t offset, uint64_t length,
                            bool external) {
    if (external) {
        FileOpener::Result r = opener_.open(path);
        if (!r.file)
            throw error_open("Cannot open journal in " + quoted(path) + ": " +
                             error::systemErrorText(r.error));
        externalJournal_ = std::move(r.file);
        journalFile_ = externalJournal_.get();
    } else {
        // Through the block file's own descriptor: a second open would be
        // refused by our own lock.
        journalFile_ = file_.get();
    }
    if (length == 0) {
        length = probeFileSize(*journalFile_) + 1 - offset;
        // The probe finds no difference between an empty file and one of
        // one byte: the system's size does.
        const int64_t size = journalFile_->size();
        if (size >= 0 && uint64_t(size) < offset + length)
            length = uint64_t(size) > offset ? uint64_t(size) - offset : 0;
        if (tracing(kTraceNotes))
            trace("Will use " + std::to_string(length) + " as journal length");
    }
    // Refused before it is mapped: nothing of it can be read.
    if (length < kJournalHeaderSize) {
        if (!external) throw error_fubar("MDB header is damaged");
        throw error_consistency(
            cutShortText(path, length, kJournalHeaderSize, "its journal header needs"));
    }
    uint8_t* base = journalFile_->map(offset, length);
    if (base == nullptr)
        throw error_io("Cannot memory map journal: " + error::systemErrorText(errno));
    journal_ = base;
    journalPath_ = path;
    journalOffset_ = offset;
    journalLength_ = length;
    dirtyFrom_ = 0;
    dirtyTo_ = length;
    if (tracing(kTraceNotes))
        trace("Journal: [" + std::to_string(offset) + " : " + std::to_string(offset + length) +
              ")");
}

void BlockFile::prepareJournal() {
    if (journalPrepared_) return;
    // A store into a hole of a full file system would end the process with
    // SIGBUS: every page of the journal is allocated before anything is
    // written to it. Only then: a refused start leaves the file as it was.
    if (journalFile_->extend(journalOffset_, journalLength_) != 0)
        throw error_io("Cannot memory map journal: " + error::systemErrorText(errno));
    if (journalFile_ == file_.get()) length_ = std::max(length_, journalOffset_ + journalLength_);
    journalPrepared_ = true;
}

// Journal entries go in with pwrite through the file's descriptor, not by
// stores into the mapping, and are made durable by msync of their range
// (syncJournal). On Linux the mapping and pwrite share the one page cache,
// so msync writes back the pages pwrite dirtied just as it would writes
// through the mapping.
void BlockFile::writeJournal(uint64_t offset, const void* data, uint64_t length) {
    ssize_t put = journalFile_->pwrite(data, length, journalOffset_ + offset);
    if (put < 0 || uint64_t(put) != length)
        throw error_io("Could not write journal: " + lastErrorText(put));
    dirtyFrom_ = std::min(dirtyFrom_, offset);
    dirtyTo_ = std::max(dirtyTo_, offset + length);
}

void WriteBatch::fill(uint8_t* into, uint64_t from, uint64_t to) {
    // Bytes behind the end of the file read as zeros.
    std::memset(into, 0, to - from);
    ssize_t got = file_.file_->pread(into, to - from, from);
    if (got < 0) throw error_io("Could not byte-read: " + lastErrorText(got));
}

void WriteBatch::add(const uint8_t* data, uint64_t pos, uint64_t length) {
    uint64_t b = file_.blockSize();
    while (length > 0) {
        uint64_t block = pos / b;
        uint64_t end = std::min(pos + length, (block + 1) * b);
        Run& r = runs_[block];
        if (r.bytes.empty()) {
            r.lo = pos;
            r.hi = end;
            r.bytes.assign(data, data + (end - pos));
        } else {
            if (pos < r.lo) {
                std::vector<uint8_t> grown(r.hi - pos);
                fill(grown.data(), pos, r.lo);
                std::memcpy(grown.data() + (r.lo - pos), r.bytes.data(), r.bytes.size());
                r.bytes.swap(grown);
                r.lo = pos;
            }
            if (end > r.hi) {
                size_t old = r.bytes.size();
                r.bytes.resize(end - r.lo);
                fill(r.bytes.data() + old, r.hi, end);
                r.hi = end;
            }
            std::memcpy(r.bytes.data() + (pos - r.lo), data, end - pos);
        }
        data += end - pos;
        length -= end - pos;
        pos = end;
    }
    if (runs_.size() >= 4096) flush();
}

void WriteBatch::flush() {
    for (auto& [block, r] : runs_) file_.writeBytes(r.bytes.data(), r.lo, r.hi - r.lo, true);
    runs_.clear();
}

void BlockFile::syncJournal() {
    auto start = std::chrono::steady_clock::now();
    // Only pages written since the last flush can be dirty (at start-up the
    // whole journal counts as written).
    if (dirtyFrom_ < dirtyTo_ &&
        journalFile_->msync(journalOffset_ + dirtyFrom_, dirtyTo_ - dirtyFrom_) != 0) {
        const int code = errno;
        try {
            if (journalSyncFailure_) journalSyncFailure_();
        } catch (...) {
            // The process ends next whatever the hook left undone; nothing
            // it raised may keep the failed flush from ending it.
        }
        fatalSyncError("Error when syncing journal", code);
    }
    dirtyFrom_ = UINT64_MAX;
    dirtyTo_ = 0;
    if (journalFile_->touch() != 0) throw error_io("Cannot set modification time on journal");
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    syncTiming_.add(uint64_t(us.count()));
}

void BlockFile::syncJournalHeader() {
    if (journalFile_->msync(journalOffset_, kJournalHeaderSize) != 0)
        fatalSyncError("Error when syncing journal", errno);
}

void BlockFile::checkIndexNumber(uint32_t i, const std::string& message) const {
    if (i >= indexCount() || i > kMaxIndexes - 1) throw error_internal(message);
}

void BlockFile::setIndexCount(uint32_t n) {
    uint32_t d = descriptorLength();
    if (n > kMaxIndexes || dataStartAt(d, n) + 4 > headerExtent())
        throw error_internal("Invalid index count " + std::to_string(n));
    uint8_t* h = header_.get();
    std::memmove(h + mapStartAt(d, n), h + mapStartAt(d, indexCount()), 8);
    put32(h + indexCountAt(d), n);
}

void BlockFile::initRawAccess() {
    if (blockSize_ == 0)
        throw error_internal(
            "Attempt to initialize raw access layer before MDB I/O was initialized");
    raw_ = std::make_unique<uint8_t[]>(blockSize_);
}

}  // namespace mdb
