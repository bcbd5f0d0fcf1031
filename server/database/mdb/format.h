// The on-disk format of the object database: the block file's header and the
// journal. Everything that reads or writes these bytes takes its offsets and
// constants from here, and every read checks what this comment promises.
//
// Byte order: every number is big-endian; a 64-bit number is its high 32-bit
// word followed by its low one (which is plain big-endian order).
//
// BLOCK FILE (main.odb)
//
// An array of blocks of B bytes (B a power of two, normally 8192); block n
// is bytes [n*B, (n+1)*B). Block 0 starts with the 1024-byte header:
//
//   offset  size  field
//   0       4     magic "KMDB"
//   4       4     version, 1
//   8       4     block size B
//   12      4     journal type: 1 inside the block file, 2 a file of its own
//   type 1:
//   16      4     first journal block
//   20      4     journal block count         (the descriptor is D = 4 bytes
//                                              past offset 20)
//   type 2:
//   16      4     D, length of the path field (a multiple of 8)
//   20      D     journal path, NUL-padded to D (no NUL when the path length
//                 is already a multiple of 8)
//   then, with D as above:
//   20+D    4     N, number of index roots (at most 6)
//   24+D+4i 4     root block of index i, i = 0 .. N-1
//   24+D+4N 4     not used
//   28+D+4N 4     map start: first block of the allocation map
//   32+D+4N 4     data start: first block after the map
//
// The journal of type 1 is the byte range [first*B, (first+count)*B).
//
// JOURNAL (mapped into memory; offsets from the start of the journal, J its
// length)
//
//   offset  size  field
//   0       4     magic "JHDR"
//   4       4     version, 1
//   8       4     0
//   12      4     not used (written as 0)
//   16      16    index record 0 (first half)
//   32      16    index record 1 (second half)
//
//   index record: u64 serial | u32 start offset of the half's entries |
//                 u32 CRC-32 of the record's first 12 bytes
//
// The first half's entries run from 48 to J/2, the second half's from
// max(J/2, 48) rounded up to 8 to J. A half's usable end is its end rounded
// down to 8; the last 8 bytes before it stay free for a redirection. Every
// entry starts at a multiple of 8 and is a multiple of 8 long:
//
//   TBEG  +0 "TBEG" | +4 0 (4 bytes) | +8 u64 serial of the half in use
//   TUPD  +0 "TUPD" | +4 u32 n | +8 u64 block-file position | +16 u32 0 |
//         +20 n data bytes | zero padding up to a multiple of 8
//   TEND  +0 "TEND" | +4 u32 CRC-32 of the transaction
//   TRED  +0 "TRED" | +4 u32 offset where the entries continue
//
// The transaction CRC (CRC-32, ISO-HDLC) runs over the 16 bytes of the TBEG
// and then over each TUPD in full, header, data and padding, in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mdb::format {

inline uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint64_t get64(const uint8_t* p) { return (uint64_t(get32(p)) << 32) | get32(p + 4); }
inline void put64(uint8_t* p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}

constexpr uint32_t fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Block file header.
constexpr size_t kHeaderSize = 1024;
constexpr uint32_t kMagic = fourcc("KMDB");
constexpr uint32_t kVersion = 1;
constexpr size_t kMagicAt = 0;
constexpr size_t kVersionAt = 4;
constexpr size_t kBlockSizeAt = 8;
constexpr size_t kJournalTypeAt = 12;
constexpr size_t kJournalFirstBlockAt = 16;  // type 1
constexpr size_t kJournalBlockCountAt = 20;  // type 1
constexpr size_t kJournalPathLengthAt = 16;  // type 2: D
constexpr size_t kJournalPathAt = 20;        // type 2
constexpr uint32_t kJournalInternal = 1;
constexpr uint32_t kJournalExternal = 2;
// D of an internal journal: the block count's four bytes.
constexpr uint32_t kInternalDescriptorLength = 4;
constexpr uint32_t kMaxIndexes = 6;
// Indexes 0 and 1 (node ID and parent ID) every database has.
constexpr uint32_t kRequiredIndexes = 2;

constexpr size_t indexCountAt(uint32_t d) { return 20 + size_t(d); }
constexpr size_t indexRootAt(uint32_t d, uint32_t i) { return 24 + size_t(d) + 4 * size_t(i); }
constexpr size_t mapStartAt(uint32_t d, uint32_t n) { return 28 + size_t(d) + 4 * size_t(n); }
constexpr size_t dataStartAt(uint32_t d, uint32_t n) { return 32 + size_t(d) + 4 * size_t(n); }
// The largest D whose index table of kMaxIndexes roots and the two words
// behind it still fit in the header.
constexpr uint32_t kMaxDescriptorLength = uint32_t(kHeaderSize - dataStartAt(0, kMaxIndexes) - 4);

// Journal header.
constexpr uint32_t kJournalMagic = fourcc("JHDR");
constexpr uint32_t kJournalVersion = 1;
constexpr size_t kJournalHeaderSize = 48;
constexpr size_t kIndexRecordAt[2] = {16, 32};
constexpr size_t kIndexRecordSize = 16;
constexpr size_t kIndexSerialAt = 0;
constexpr size_t kIndexStartAt = 8;
constexpr size_t kIndexCrcAt = 12;
constexpr size_t kIndexCrcCovers = 12;

// Journal entries.
constexpr uint32_t kBeginMagic = fourcc("TBEG");
constexpr uint32_t kUpdateMagic = fourcc("TUPD");
constexpr uint32_t kEndMagic = fourcc("TEND");
constexpr uint32_t kRedirectMagic = fourcc("TRED");
constexpr uint32_t kBeginSize = 16;
constexpr uint32_t kBeginSerialAt = 8;
constexpr uint32_t kUpdateHeaderSize = 20;
constexpr uint32_t kUpdateLengthAt = 4;
constexpr uint32_t kUpdatePositionAt = 8;
constexpr uint32_t kEndSize = 8;
constexpr uint32_t kEndCrcAt = 4;
constexpr uint32_t kRedirectSize = 8;
constexpr uint32_t kRedirectTargetAt = 4;
constexpr uint32_t kEntryAlign = 8;
// A journal file of its own is made a whole number of these long.
constexpr uint32_t kJournalFileUnit = 8192;

constexpr uint64_t roundUp8(uint64_t v) { return (v + 7) & ~uint64_t(7); }
constexpr uint64_t roundDown8(uint64_t v) { return v & ~uint64_t(7); }
// Length of an update entry with n data bytes.
constexpr uint64_t updateEntrySize(uint64_t n) { return roundUp8(kUpdateHeaderSize + n); }

// Where each half's entries start and where its usable space ends.
constexpr uint64_t halfStart(int half, uint64_t journalLength) {
    if (half == 0) return kJournalHeaderSize;
    uint64_t s = journalLength / 2;
    return roundUp8(s < kJournalHeaderSize ? kJournalHeaderSize : s);
}
constexpr uint64_t halfEnd(int half, uint64_t journalLength) {
    return roundDown8(half == 0 ? journalLength / 2 : journalLength);
}

// Index records.
uint32_t indexRecordCrc(const uint8_t* record);
void putIndexRecord(uint8_t* record, uint64_t serial, uint32_t start);
bool indexRecordValid(const uint8_t* record);

// A fresh journal: header with both index records valid, serial 0, start 0.
void initJournalHeader(uint8_t* journal);

// A fresh header of 1024 bytes with no index roots (what the creation tool
// writes before it adds the two required indexes).
struct HeaderLayout {
    uint32_t blockSize = 8192;
    uint32_t journalType = kJournalInternal;
    uint32_t journalFirstBlock = 1;  // type 1
    uint32_t journalBlockCount = 0;  // type 1
    const char* journalPath = "";    // type 2
    uint32_t mapStart = 0;
    uint32_t dataStart = 0;
};
// The header's own bytes on disk: 1024, or the whole of block 0 when blocks
// are smaller (what lies behind block 0 is the journal or the map).
constexpr uint32_t headerExtent(uint32_t blockSize) {
    return blockSize != 0 && blockSize < kHeaderSize ? blockSize : uint32_t(kHeaderSize);
}
// Writes the header's own bytes (headerExtent of the block size). False when
// the journal path and a table of kMaxIndexes roots do not fit in them.
[[nodiscard]] bool initHeader(uint8_t* header, const HeaderLayout& layout);

}  // namespace mdb::format
