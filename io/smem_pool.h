// The shared-memory pool of the sibling messenger: the memory through which
// the server processes of one server hand each other the bodies of their
// messages without copying them.
//
// Byte layout (all integers little-endian; every offset is a byte offset
// from the start of the pool, never a pointer):
//
//   0        4 bytes   magic 0x71178228, written by the parent right after
//                      it created the pool
//   4        60        unused
//   64       16 * 128  the wait records of sibling ids 0 to 127 (below)
//   2112     P - 2112  unused (P = the page size, at least 4096)
//   P ...              areas, one per sibling id, placed first fit by the
//                      parent; space between areas is unused
//
// A wait record says that its sibling waits for an answer, so that the
// parent, which watches the programs, can name a wait that lasts. Only that
// sibling writes it, each word whole (an 8-byte store at its 8-aligned
// place, the second word before the first), and it clears it when a new
// life of its id begins:
//
//   +0   8 bytes  since: milliseconds since 1970 at which the wait began; 0
//                 while it waits for nothing
//   +8   4 bytes  peer: the sibling id whose answer it waits for
//   +12  4 bytes  request: the message type it asked that peer (0 unknown)
//
// Offsets and sizes travel in 32-bit signal words whose low 3 bits carry the
// signal kind, so the pool is smaller than 4 GiB and every area offset, area
// size and block offset is a multiple of 8.
//
// Inside an area, blocks lie back to back from its start to its end. Each
// block starts with a 16-byte header at an 8-aligned offset:
//
//   +0   8 bytes  prev word: bit 0 used, bit 1 padded, the other bits the
//                 offset of the previous block of the area (0 for the first)
//   +8   8 bytes  length: payload bytes (of a free block: its span less 16)
//   +16  length   payload
//
// next_offset(block) = round_down8(off + 16 + length + 7), plus 8 when the
// padded flag is set. Only the owner of an area writes its headers; a
// receiver reads a block only between its MessageAt and its AckMessageAt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace io {

namespace smem {

inline constexpr uint32_t kPoolMagic = 0x71178228;
inline constexpr uint64_t kBlockHeaderSize = 16;
inline constexpr uint64_t kUsedFlag = 1;
inline constexpr uint64_t kPaddedFlag = 2;
inline constexpr uint64_t kFlagBits = kUsedFlag | kPaddedFlag;
// search_off of an area without a free block that has room.
inline constexpr uint64_t kAreaFull = ~uint64_t{0};

inline uint32_t load32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t load64(const uint8_t* p) {
    return uint64_t{load32(p)} | uint64_t{load32(p + 4)} << 32;
}
inline void store64(uint8_t* p, uint64_t v) {
    store32(p, static_cast<uint32_t>(v));
    store32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline constexpr uint64_t roundUp8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

inline constexpr uint64_t kWaitRecordsAt = 64;
inline constexpr uint64_t kWaitRecordSize = 16;
// The ids that have a wait record: 0 to kWaitRecordIds - 1.
inline constexpr int kWaitRecordIds = 128;

}  // namespace smem

// What a wait record holds.
struct SiblingWait {
    // 0: no wait.
    int64_t sinceMs = 0;
    int32_t peer = 0;
    int32_t request = 0;
};

// The wait record of sibling id in the pool at base: written by that
// sibling (sinceMs 0 clears it), read by anyone. An id without a record
// reads none and writes nothing.
void writeSiblingWait(uint8_t* base, int id, const SiblingWait& wait);
std::optional<SiblingWait> readSiblingWait(uint8_t* base, int id);

// The environment record a child's messenger is built on: the pool's
// descriptor, the FIFO prefix and the pool size.
struct siblingmessenger_conf_t {
    // Reads name + "::mapfile", name + "::fifoprefix", name + "::mapsize",
    // in that order.
    explicit siblingmessenger_conf_t(const std::string& name);
    // The parent's own record, made from its pool.
    siblingmessenger_conf_t(uint32_t file, std::string prefix, uint32_t size)
        : mapfile(file), fifoprefix(std::move(prefix)), mapsize(size) {}

    uint32_t mapfile = 0;
    std::string fifoprefix;
    uint32_t mapsize = 0;
};

// A view of the whole pool. The view stays mapped (and a created pool's
// descriptor open) until the process ends: nothing else can say when the
// last block lent out of it was given back.
class SharedMemory {
  public:
    // The creating form: a new pool of size bytes, reserved now.
    explicit SharedMemory(uint32_t size);
    // The inheriting form: maps the pool that the parent handed down as
    // descriptor fd, and keeps fd from the process's own children.
    SharedMemory(int fd, uint32_t size);
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    virtual ~SharedMemory();

    uint8_t* base() const { return base_; }
    // The creating form's descriptor; -1 in the inheriting form.
    int handle() const { return handle_; }
    uint32_t size() const { return size_; }

  private:
    uint8_t* base_ = nullptr;
    int handle_ = -1;
    uint32_t size_ = 0;
};

// The blocks of the process's own area: the allocator that runs inside it.
// The owner writes a message into the free block at search_off, commits it
// (a used block, the rest split off as a free block) and frees it when the
// receiver acknowledges it (merged with its free neighbours).
class PoolBlocks {
  public:
    PoolBlocks() = default;
    PoolBlocks(uint8_t* base, uint64_t pool_size) : base_(base), pool_size_(pool_size) {}

    void setPool(uint8_t* base, uint64_t pool_size) {
        base_ = base;
        pool_size_ = pool_size;
    }
    // Told whenever the area turns full (false) or gets room again (true),
    // and when it becomes known (true).
    std::function<void(bool)> onWritable;

    // Header access; every offset passes checkOffset first.
    void checkOffset(uint64_t off) const;
    uint64_t prevWord(uint64_t off) const { return smem::load64(base_ + off); }
    uint64_t prevOffset(uint64_t off) const { return prevWord(off) & ~smem::kFlagBits; }
    bool used(uint64_t off) const { return (prevWord(off) & smem::kUsedFlag) != 0; }
    bool padded(uint64_t off) const { return (prevWord(off) & smem::kPaddedFlag) != 0; }
    uint64_t length(uint64_t off) const { return smem::load64(base_ + off + 8); }
    uint64_t nextOffset(uint64_t off) const;

    void initUsed(uint64_t off, uint64_t prev, uint64_t next, uint64_t length);
    void initFree(uint64_t off, uint64_t prev, uint64_t next);
    void setPrevOffset(uint64_t off, uint64_t prev);

    // The own area has become known: one free block over all of it.
    void initBlocks(uint64_t mastart, uint64_t masize);
    // Moves search_off to the next free block with room, or to kAreaFull.
    void findFreeBlock();
    // Turns the free block at search_off into a used block of length bytes
    // (length > 0) and returns its offset.
    uint64_t commit(uint64_t length);
    // Frees the used block at off after its acknowledgement.
    void release(uint64_t off);

    uint8_t* base() const { return base_; }
    uint64_t poolSize() const { return pool_size_; }
    uint64_t mastart() const { return mastart_; }
    uint64_t masize() const { return masize_; }
    uint64_t areaEnd() const { return mastart_ + masize_; }
    uint64_t searchOff() const { return search_off_; }
    bool full() const { return search_off_ == smem::kAreaFull; }

  private:
    uint8_t* base_ = nullptr;
    uint64_t pool_size_ = 0;
    uint64_t mastart_ = 0;
    uint64_t masize_ = 0;
    uint64_t search_off_ = 0;
};

// What the parent keeps about one area of the pool.
struct SmemArea {
    int sibling = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool in_use = false;
};

// The areas of the pool, as the parent hands them out.
class AreaTable {
  public:
    AreaTable(uint64_t first, uint64_t pool_size) : first_(first), pool_size_(pool_size) {}

    // A non-negative id gets its old area back whatever the size; others
    // get a new one, first fit from the first usable offset.
    uint64_t allocateArea(int id, uint64_t size);
    // A negative id's area is erased; a non-negative id keeps it reserved.
    void releaseArea(int id);

    const std::map<uint64_t, SmemArea>& areas() const { return areas_; }

  private:
    uint64_t first_;
    uint64_t pool_size_;
    std::map<uint64_t, SmemArea> areas_;
};

}  // namespace io
