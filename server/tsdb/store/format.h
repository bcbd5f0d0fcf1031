// The on-disk format of the time-series file. Everything that reads or
// writes these bytes takes its offsets and constants from here.
//
// Byte order: every number is big-endian; a 64-bit number is its high 32-bit
// word followed by its low one. Block numbers are 32 bits; 0 in a field that
// names a block or an lblock means none (block 0 is the header, lblock 0 is
// never handed out).
//
// The file is an array of blocks of B bytes (1024 <= B <= 16384, B a
// multiple of 1024); block k is bytes [k*B, (k+1)*B).
//
// HEADER (block 0)
//
//   offset      size  field
//   0           4     magic "TSDB"
//   4           4     format version, 1
//   8           4     block size B
//   12          4     reserved, written as 0, never read
//   16          4     creation time (seconds since 1970, low 32 bits), never read
//   20          4     replica count n, 2 <= n <= 5
//   24          64n   slot tables: kind k (Head 0, Tail 1, LBlock 2, Check 3),
//                     replica r at 24 + 16*(k*n + r)
//   24 + 64n    rest  unused, zeros, preserved as they are
//
//   slot:  +0 u64 update counter | +8 u32 first pointer block |
//          +12 u32 CRC-32 (ISO-HDLC) of bytes +0 .. +11
//
// With n = 5 the slot tables end at byte 344, inside the first 512-byte
// sector: one write of block 0 stores every slot at once.
//
// POINTER BLOCK (one block of a replica's chain)
//
//   +0 u32 magic of the kind | +4 u32 next pointer block (0 in the chain's
//   last block) | +8 u32 owner (the replica r) | +12 u32 index within the run
//   (0 for a run's first block) | +16 entries, packed; the space after the
//   last whole entry is zero
//
//   kind    magic   entry (u32 fields)                      width
//   Head    "HEAD"  head offset of lblock i                 4
//   Tail    "TAIL"  tail offset of lblock i                 4
//   LBlock  "LBAL"  start dblock | dblock count |           16
//                   next lblock | resolution
//   Check   "CHCK"  datatype | first lblock                 8
//
// A run is a maximal sequence of pointer blocks at consecutive block numbers
// linked in that order (next = own number + 1). The next field of a run's
// last block names the first block of the chain's following run. Entries are
// numbered from 0 across the chain's blocks in chain order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "server/database/mdb/format.h"

namespace tsdb::format {

using mdb::format::fourcc;
using mdb::format::get32;
using mdb::format::get64;
using mdb::format::put32;
using mdb::format::put64;

constexpr uint32_t kMagic = fourcc("TSDB");
constexpr uint32_t kVersion = 1;
constexpr size_t kMagicAt = 0;
constexpr size_t kVersionAt = 4;
constexpr size_t kBlockSizeAt = 8;
constexpr size_t kReservedAt = 12;
constexpr size_t kCreationTimeAt = 16;
constexpr size_t kReplicaCountAt = 20;
constexpr size_t kSlotsAt = 24;

// The header is read at this block size first, before B is known.
constexpr uint32_t kProbeBlockSize = 1024;
constexpr uint32_t kMinBlockSize = 1024;
constexpr uint32_t kMaxBlockSize = 16384;
constexpr uint32_t kMinReplicas = 2;
constexpr uint32_t kMaxReplicas = 5;

// Slot fields.
constexpr size_t kSlotSize = 16;
constexpr size_t kSlotCounterAt = 0;
constexpr size_t kSlotFirstBlockAt = 8;
constexpr size_t kSlotCrcAt = 12;
constexpr size_t kSlotCovered = 12;

// Pointer block head.
constexpr size_t kBlockMagicAt = 0;
constexpr size_t kBlockNextAt = 4;
constexpr size_t kBlockOwnerAt = 8;
constexpr size_t kBlockIndexAt = 12;
constexpr size_t kBlockEntriesAt = 16;

enum class ChainKind : uint32_t { Head = 0, Tail = 1, LBlock = 2, Check = 3 };
constexpr size_t kKinds = 4;
// The kinds in the order the commit writes and shifts them.
constexpr std::array<ChainKind, kKinds> kCommitOrder = {ChainKind::LBlock, ChainKind::Head,
                                                        ChainKind::Tail, ChainKind::Check};
// The kinds in the order they are loaded and shifted at open.
constexpr std::array<ChainKind, kKinds> kKindOrder = {ChainKind::Head, ChainKind::Tail,
                                                      ChainKind::LBlock, ChainKind::Check};

struct KindInfo {
    uint32_t magic;
    uint32_t width;         // bytes per entry, a multiple of 4
    const char* name;       // "Head": phase shifts and consistent chains
    const char* lowerName;  // "head": missing chains and growth at open
    const char* magicName;  // how the bad-magic message names the kind
};

constexpr std::array<KindInfo, kKinds> kKindInfo = {{
    {fourcc("HEAD"), 4, "Head", "head", "H/T"},
    {fourcc("TAIL"), 4, "Tail", "tail", "H/T"},
    {fourcc("LBAL"), 16, "LBlock", "lblock", "LBlock"},
    {fourcc("CHCK"), 8, "Check", "check", "CBlock"},
}};

constexpr const KindInfo& info(ChainKind kind) { return kKindInfo[size_t(kind)]; }

constexpr uint32_t entriesPerBlock(ChainKind kind, uint32_t blockSize) {
    return (blockSize - uint32_t(kBlockEntriesAt)) / info(kind).width;
}

constexpr size_t slotOffset(ChainKind kind, uint32_t replica, uint32_t replicas) {
    return kSlotsAt + kSlotSize * (size_t(kind) * replicas + replica);
}

// The header's own fields, checked in this order when the file is opened.
constexpr bool validBlockSize(uint32_t b) {
    return b >= kMinBlockSize && b <= kMaxBlockSize && b % 1024 == 0;
}
constexpr bool validReplicaCount(uint32_t n) { return n >= kMinReplicas && n <= kMaxReplicas; }

// A slot in a header image.
uint64_t slotCounter(const uint8_t* header, size_t slot);
uint32_t slotFirstBlock(const uint8_t* header, size_t slot);
bool slotIsValid(const uint8_t* header, size_t slot);
// Writes counter, first block and the matching checksum.
void putSlot(uint8_t* header, size_t slot, uint64_t counter, uint32_t firstBlock);
// Writes the counter alone: the checksum stays as it was.
void putSlotCounter(uint8_t* header, size_t slot, uint64_t counter);

}  // namespace tsdb::format
