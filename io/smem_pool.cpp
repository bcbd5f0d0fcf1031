/*
 * Lays out the memory that sibling processes share. SharedMemory creates the pool or maps an
 * existing one, AreaTable assigns stretches of it by sibling id, and PoolBlocks divides one
 * stretch into a chain of blocks. A block's header holds two words: the previous block's offset
 * mixed with flags, and the length. After initBlocks, commit turns the free block at search_off_
 * into a used one and moves search_off_ on, while release gives a block back and merges it with
 * free neighbours. The wait records lie outside that chain and are read across processes without a
 * lock.
 */
#include "io/smem_pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/text.h"

namespace io {

namespace {

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string dec(uint64_t v) { return std::to_string(v); }

// Descriptors meant for children live at 10 or above, so that no source of a
// spawn's file actions is also one of its targets.
constexpr int kFirstChildDescriptor = 10;

// A word of a wait record, stored and loaded whole: the record's reader
// runs in another process at the same time.
static_assert(std::endian::native == std::endian::little,
              "the words of a wait record are little-endian as stored");
// std::atomic_ref needs the word aligned to 8 bytes, so base and the record layout must keep it
// so. The id is not checked here; both callers ask hasWaitRecord first.
std::atomic_ref<uint64_t> waitWord(uint8_t* base, int id, uint64_t at) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(
        base + smem::kWaitRecordsAt + static_cast<uint64_t>(id) * smem::kWaitRecordSize + at));
}

bool hasWaitRecord(int id) { return id >= 0 && id < smem::kWaitRecordIds; }

}  // namespace

// An id without a record is passed over silently, and readSiblingWait reports no wait for it.
void writeSiblingWait(uint8_t* base, int id, const SiblingWait& wait) {
    if (!hasWaitRecord(id)) return;
    // Both numbers share one word so that a reader gets them as a pair: peer 3 and request 7 make
    // 0x0000000700000003. The casts to uint32_t keep the sign bits of a negative peer out of the
    // request half. With sinceMs 0 the old pair stays, as readers stop at the zero.
    if (wait.sinceMs != 0)
        waitWord(base, id, 8)
            .store(uint64_t{static_cast<uint32_t>(wait.peer)} |
                       uint64_t{static_cast<uint32_t>(wait.request)} << 32,
                   std::memory_order_relaxed);
    // Stored last, with release order: a reader whose acquire load sees this time also sees the
    // pair stored before it, or a later one.
    waitWord(base, id, 0).store(static_cast<uint64_t>(wait.sinceMs), std::memory_order_release);
}

std::optional<SiblingWait> readSiblingWait(uint8_t* base, int id) {
    if (!hasWaitRecord(id)) return std::nullopt;
    const uint64_t since = waitWord(base, id, 0).load(std::memory_order_acquire);
    if (since == 0) return std::nullopt;
    const uint64_t who = waitWord(base, id, 8).load(std::memory_order_relaxed);
    SiblingWait w;
    w.sinceMs = static_cast<int64_t>(since);
    w.peer = static_cast<int32_t>(static_cast<uint32_t>(who));
    w.request = static_cast<int32_t>(static_cast<uint32_t>(who >> 32));
    return w;
}

// For the name X the variables are X::mapfile, X::fifoprefix and X::mapsize. None has a default;
// the first one missing throws.
siblingmessenger_conf_t::siblingmessenger_conf_t(const std::string& name) {
    const char* mapfile_text = std::getenv((name + "::mapfile").c_str());
    if (mapfile_text == nullptr) error::throwSystemError("No mapfile passed in environment");
    mapfile = parseUnsigned(mapfile_text);
    const char* prefix_text = std::getenv((name + "::fifoprefix").c_str());
    if (prefix_text == nullptr) error::throwSystemError("No FIFO prefix passed in environment");
    fifoprefix = prefix_text;
    const char* size_text = std::getenv((name + "::mapsize").c_str());
    if (size_text == nullptr) error::throwSystemError("No mapsize passed in environment");
    mapsize = parseUnsigned(size_text);
}

SharedMemory::SharedMemory(uint32_t size) : size_(size) {
    int fd = memfd_create("kelvun-smem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) error::throwErrno("Cannot create map for sibling messenger");
    int high = fcntl(fd, F_DUPFD_CLOEXEC, kFirstChildDescriptor);
    // close() may overwrite errno, so the result of fcntl is kept first.
    int saved = errno;
    close(fd);
    if (high < 0) error::throwWindowsError(saved, "Cannot create map for sibling messenger");
    // The memory is reserved now: without it the kernel would end some
    // process at its first touch of a page that cannot be had.
    if (ftruncate(high, size) != 0 || (size > 0 && fallocate(high, 0, 0, size) != 0)) {
        // No destructor runs for a constructor that throws, so each failure from here on closes
        // high itself. A size of 0 skips fallocate, which would refuse it, and fails at mmap.
        saved = errno;
        close(high);
        error::throwWindowsError(saved, "Cannot create map for sibling messenger");
    }
    // No child can shrink the pool under the others.
    fcntl(high, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    // The seals had to wait until the size was set, since F_SEAL_GROW would have made ftruncate
    // fail.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, high, 0);
    if (p == MAP_FAILED) {
        saved = errno;
        close(high);
        error::throwWindowsError(saved, "Cannot map view for sibling messenger");
    }
    base_ = static_cast<uint8_t*>(p);
    handle_ = high;
}

SharedMemory::SharedMemory(int fd, uint32_t size) : size_(size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) error::throwErrno("Cannot map view for sibling messenger");
    // Mapping more than the file holds would succeed, and the first touch of a page past its end
    // would raise SIGBUS. A short file is refused here instead.
    if (static_cast<uint64_t>(st.st_size) < size)
        error::throwWindowsError(EINVAL, "Cannot map view for sibling messenger");
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) error::throwErrno("Cannot map view for sibling messenger");
    base_ = static_cast<uint8_t*>(p);
    // The process's own children (checks, scripts) must not inherit the pool.
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

SharedMemory::~SharedMemory() = default;

// The bound is the pool, not the own area, because messageArrived also passes offsets of other
// siblings' blocks. Area bounds are checked separately.
void PoolBlocks::checkOffset(uint64_t off) const {
    if (off >= pool_size_)
        error::assertFail("Offset out of range: " + dec(off) + " !< " + dec(pool_size_));
}

// The end of the payload is rounded up to 8, plus 8 more for a padded block. With a 16-byte
// header, a block at 64 of length 25 ends at 105, so the next one starts at 112, or at 120 when
// padded.
uint64_t PoolBlocks::nextOffset(uint64_t off) const {
    uint64_t next = (off + smem::kBlockHeaderSize + length(off) + 7) & ~uint64_t{7};
    if (padded(off)) next += 8;
    return next;
}

// Writes the header of a used block. The chain must stay unbroken, so next may be only the rounded
// end of the payload or 8 bytes beyond it; the padded flag records the second case, as len keeps
// the exact message size and cannot show it.
void PoolBlocks::initUsed(uint64_t off, uint64_t prev, uint64_t next, uint64_t len) {
    if (prev % 4 != 0) error::assertFail("Misaligned prev_offset: " + hex(prev));
    if (len == 0) error::assertFail("Creating empty block");
    uint64_t word = prev | smem::kUsedFlag;
    uint64_t e = smem::roundUp8(off + smem::kBlockHeaderSize + len);
    if (next != e) {
        if (next != e + 8)
            error::assertFail("Invalid next_offset: " + dec(next) + ", align: " + dec(e) +
                              ", my: " + dec(off) + ", len: " + dec(len));
        word |= smem::kPaddedFlag;
    }
    smem::store64(base_ + off, word);
    smem::store64(base_ + off + 8, len);
    // Read back from the stored header, so both words must be written before this.
    uint64_t computed = nextOffset(off);
    if (computed != next)
        error::assertFail("initUsed next_offset is " + dec(computed) + " but should be " +
                          dec(next));
}

// Writing prev without flags also clears a used or padded mark left at this offset. The length
// covers everything up to next, so next must be 8-aligned or the check below fails.
void PoolBlocks::initFree(uint64_t off, uint64_t prev, uint64_t next) {
    if (prev % 4 != 0) error::assertFail("Misaligned prev_offset: " + hex(prev));
    smem::store64(base_ + off, prev);
    smem::store64(base_ + off + 8, next - off - smem::kBlockHeaderSize);
    uint64_t computed = nextOffset(off);
    if (computed != next)
        error::assertFail("initFree next_offset is " + dec(computed) + " but should be " +
                          dec(next));
}

// Flags live in the low bits of the same word, hence the alignment check, and are carried over:
// the block may be in use while its neighbour is split or merged.
void PoolBlocks::setPrevOffset(uint64_t off, uint64_t prev) {
    if (prev % 4 != 0) error::assertFail("prev_offset misaligned");
    smem::store64(base_ + off, prev | (prevWord(off) & smem::kFlagBits));
}

// Makes the whole area one free block whose prev of 0 means that nothing precedes it. The area
// must end on a multiple of 8: from offset 0, a size of 100 would give a next offset of 104 and
// fail in initFree.
void PoolBlocks::initBlocks(uint64_t mastart, uint64_t masize) {
    mastart_ = mastart;
    masize_ = masize;
    initFree(mastart_, 0, areaEnd());
    if (nextOffset(mastart_) != areaEnd()) error::assertFail("block_header init error");
    search_off_ = mastart_;
    if (onWritable) onWritable(true);
}

// Walks the chain from search_off_, wrapping at the end of the area, to the first free block with
// room for payload. commit has set search_off_ just behind the block it wrote, so the start lies
// past mastart_ and may be the area's end itself.
void PoolBlocks::findFreeBlock() {
    const uint64_t a = search_off_;
    const uint64_t end = areaEnd();
    uint64_t d = a;
    for (;;) {
        if (d > end - smem::kBlockHeaderSize) {
            if (d != end)
                error::assertFail("search_off at " + dec(d) + " with end of area at " + dec(end));
            d = mastart_;
        }
        checkOffset(d);
        uint64_t n = nextOffset(d);
        if (n > end) error::assertFail("next_off (" + dec(n) + " is beyond our area");
        // A free block of length 0 is only a header left over by a split. It cannot hold a
        // message, so it is skipped until release merges it with a neighbour.
        if (used(d) || length(d) == 0) {
            // The next block is where the walk began, so the full circle held nothing usable. This
            // also works when the walk began at the area's end, which the last block's next offset
            // equals.
            if (n == a) {
                search_off_ = smem::kAreaFull;
                if (onWritable) onWritable(false);
                return;
            }
            d = n;
            continue;
        }
        search_off_ = d;
        return;
    }
}

// Turns the block at search_off_ into a used one of len bytes and returns its header's offset,
// which flushWrite sends to the reader. The block stays taken until release. A len of 0 fails in
// initUsed, and one beyond the free block's capacity fails here.
uint64_t PoolBlocks::commit(uint64_t len) {
    const uint64_t a = search_off_;
    const uint64_t end = areaEnd();
    checkOffset(a);
    uint64_t b = nextOffset(a);
    if (b <= mastart_ || b > end)
        error::assertFail("writeCommit(): next_offset out of bounds " + hex(b));
    if (len > b - a - smem::kBlockHeaderSize) error::assertFail("Overcommit in SiblingOStream");
    uint64_t prev = prevOffset(a);
    // Splits only if a whole header fits behind the payload. With 16-byte headers and a free block
    // from 64 to 120, a len of 24 leaves a free block of length 0 at 104; a len of 25 leaves 8
    // bytes at 112, too few for a header, so the used block is padded to 120.
    if (b - a < len + 2 * smem::kBlockHeaderSize) {
        initUsed(a, prev, b, len);
        search_off_ = b;
        uint64_t n = nextOffset(a);
        if (n != end && n + smem::kBlockHeaderSize > end)
            error::assertFail("(nosplit) Next Offset of block is at " + dec(n) +
                              " and the end of our area is at " + dec(end));
    } else {
        uint64_t o = smem::roundUp8(a + smem::kBlockHeaderSize + len);
        if (o < mastart_ || o + smem::kBlockHeaderSize > end)
            error::assertFail("new_offset " + dec(o) + " out of bounds; " +
                              "mastart: " + dec(mastart_) + " masize: " + dec(masize_));
        initUsed(a, prev, o, len);
        initFree(o, a, b);
        uint64_t n = nextOffset(o);
        if (n != b)
            error::assertFail("Bad next_offset - block header has " + dec(n) + " and we expected " +
                              dec(b));
        if (n != end && n + smem::kBlockHeaderSize > end)
            error::assertFail("(split) Next Offset of new block is at " + dec(n) +
                              " and the end of our area is at " + dec(end));
        // The block behind must point back to the new free block, or a later release would merge
        // from the wrong start. At the area's end there is no such block.
        if (b < end) setPrevOffset(b, o);
        search_off_ = o;
    }
    findFreeBlock();
    return a;
}

// Frees a block and joins it with a free block on either side, so that free neighbours do not stay
// split. If 64 to 104 is free, 104 to 144 is released and 144 to 200 is free, one free block from
// 64 to 200 results, its length 120 with a 16-byte header.
void PoolBlocks::release(uint64_t off) {
    const uint64_t end = areaEnd();
    checkOffset(off);
    uint64_t start = off;
    uint64_t prev = prevOffset(off);
    if (prev != 0) {
        checkOffset(prev);
        if (!used(prev)) {
            start = prev;
            if (search_off_ == off) search_off_ = start;
        }
    }
    uint64_t n = nextOffset(off);
    if (n != end && n + smem::kBlockHeaderSize > end)
        error::assertFail("Bad new_free_next_offset: " + dec(n) + " area end is " + dec(end));
    if (n != end) {
        checkOffset(n);
        if (!used(n)) {
            uint64_t f = nextOffset(n);
            if (f != end && f + smem::kBlockHeaderSize > end)
                error::assertFail("Bad2 new_free_next_offset: " + dec(f) + " area end is " +
                                  dec(end));
            // The header at n vanishes inside the merged block, so the search offset must move to
            // the start of that block; the next write would otherwise begin in the middle of it.
            if (search_off_ == n) search_off_ = start;
            n = f;
        }
    }
    if (n <= mastart_ || (n != end && n + smem::kBlockHeaderSize > end))
        error::assertFail("new_free_next_offset out of bounds " + dec(n) + " end of area is " +
                          dec(end));
    checkOffset(start);
    initFree(start, prevOffset(start), n);
    if (n < end) setPrevOffset(n, start);
    if (search_off_ != smem::kAreaFull && start < search_off_ && search_off_ < n)
        error::assertFail("Search offset got coalesced... at: " + dec(search_off_) +
                          " with new free block from " + dec(start) + " - " + dec(n));
    // Only a full area needs a new search offset and the call to onWritable; otherwise the writer
    // already has a free block and keeps it.
    if (search_off_ == smem::kAreaFull) {
        search_off_ = start;
        if (onWritable) onWritable(true);
    }
}

// An id of 0 or more keeps its area for good: a sibling that comes back gets the same offset and
// size, and the size argument counts only for a new area. Negative ids get a new area each time.
uint64_t AreaTable::allocateArea(int id, uint64_t size) {
    if (id >= 0) {
        for (auto& [offset, area] : areas_) {
            if (area.sibling != id) continue;
            if (area.in_use)
                error::assertFail("Found shared memory area for sibling " + std::to_string(id) +
                                  " at offset " + dec(area.offset) + " of size " + dec(area.size) +
                                  " but it is already in use.");
            area.in_use = true;
            return area.offset;
        }
    }
    const std::string no_room = "No room for write area for ID " + std::to_string(id);
    uint64_t candidate = first_;
    uint64_t end = candidate + size;
    if (end > pool_size_) throw error::EFatal(no_room);
    for (;;) {
        // First fit by offset. With first_ at 4096, a size of 4096 and areas of that size at 4096
        // and 12288, the candidate moves to 8192, whose end of 12288 touches the next area without
        // overlapping it. Areas not in use still block their space.
        auto it = areas_.lower_bound(candidate);
        if (it == areas_.end() || it->first >= end) break;
        candidate = it->second.offset + it->second.size;
        end = candidate + size;
        if (end > pool_size_) throw error::EFatal(no_room);
    }
    if (!areas_.emplace(candidate, SmemArea{id, candidate, size, true}).second)
        error::assertFail("Failed insertion into SiblingMessengerParent::areas");
    return candidate;
}

void AreaTable::releaseArea(int id) {
    for (auto it = areas_.begin(); it != areas_.end(); ++it) {
        SmemArea& area = it->second;
        if (area.sibling != id) continue;
        // Areas of negative ids leave the table and their space can be given out again; the others
        // are only marked as not in use, which allocateArea requires before it hands one out
        // again.
        if (id < 0) {
            areas_.erase(it);
            return;
        }
        if (!area.in_use)
            error::assertFail("About to mark shared memory area for sibling " + std::to_string(id) +
                              " at offset " + dec(area.offset) + " of size " + dec(area.size) +
                              " as unused, but it was not marked as used in the first place.");
        area.in_use = false;
        return;
    }
    // The id is printed unsigned, so -1 appears as 4294967295.
    error::assertFail("Could not find area for sibling " +
                      std::to_string(static_cast<uint32_t>(id)));
}

}  // namespace io
