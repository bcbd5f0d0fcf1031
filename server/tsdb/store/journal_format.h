// The byte layout of the journal of the write buffers, the file
// "<time-series file>.journal" beside the time-series file. It holds what
// the buffers hold that the file's last commit does not: the time-series
// file itself keeps its own layout.
//
// Byte order: every number is big-endian, as in the time-series file.
//
// HEADER (32 bytes), of this layout in every version, so that a release
// can tell whether a journal of another version was closed cleanly
//
//   offset  size  field
//   0       4     magic "TSJL"
//   4       4     version, 2 (1 is read too: it holds no kinds 4 and 5)
//   8       8     commit mark: the sum of the update counters of the four
//                 committed slots of the time-series file that the
//                 whole snapshot at the start was taken after
//   16      4     flags: bit 0 set when the store was closed cleanly
//                 (every buffer written and committed)
//   20      8     reserved, written as 0, never read
//   28      4     CRC-32 (ISO-HDLC) of bytes 0 .. 27
//
// FRAMES follow the header up to the end of the file:
//
//   +0 u32 length L of the payload, 1 <= L <= kMaxPayload
//   +4 u32 CRC-32 of bytes +0 .. +3 and the payload
//   +8 L   payload: whole entries, packed
//
// ENTRY
//
//   +0 u8 kind | +1 u8 datatype (1 to 4) | +2 u16 0 | +4 u32 check ID |
//   +8 u32 length R of the record | +12 R record
//
//   kind 1  a record of the series' ring, oldest first (the snapshot)
//   kind 2  the series' newest record (the snapshot)
//   kind 3  a record as it arrived, after the snapshot
//   kind 4  the series' buffer as a later commit found it begins here: what
//           came before for the series is replaced by the kinds 1 and 2
//           that follow (R = 0, datatype 0)
//   kind 5  a commit: the entries before it are the buffers the file holds
//           beside, once its block 0 carries the mark (R = 8, datatype 0,
//           check ID 0; the record is the mark, u64)
//
//   record of datatype 1 and 3 (R = 28): timestart | duration | ngood |
//          nbad | min | max | avg (the floats' IEEE-754 bits)
//   record of datatype 2 (R = 20): timestart | duration | ngood | nbad | mask
//   record of datatype 4 (R >= 12): timestart | duration | severity | the
//          text's R - 12 bytes
//
// A commit of the file appends to the journal the buffers that changed since
// the last commit (for each, kind 4 and its kinds 1 and 2) and a kind 5 with
// the mark the commit gives the file, and flushes it, before the commit's
// block 0 is written. Once what was appended since the journal was last
// written whole outgrows that whole snapshot (and a floor), the commit
// writes it whole instead: beside it as "<journal>.next" under the mark the
// commit gives the file, flushed before the commit's block 0 is written,
// renamed over it after. Its frames begin with the snapshot of every buffer
// and go on with the records that arrive and the commits' changes.
//
// A reader trusts a journal only when its header is whole and checked and
// its header's mark or one of its kind 5 entries is the file's mark; then
// it takes the frames in order up to the first that is cut short or fails
// its check, and nothing after it. The last such point (the header counts
// as before every entry) divides the journal: a series' kind 4 before it
// drops what came before for the series; one after it, and the kinds 1 and
// 2 that follow it, are of a commit the file does not carry and are not
// taken; every kind 3 is. A start takes the journal when it matches the
// file's mark, else "<journal>.next" when it does. One whose first frame
// that fails lies before the file's mark holds nothing the start can take
// (only older commits' entries were read). A journal of another version
// that was not closed cleanly refuses the start: only the release that
// wrote it can put its values back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/tsdb/store/format.h"

namespace tsdb::journal_format {

constexpr uint32_t kMagic = format::fourcc("TSJL");
constexpr uint32_t kVersion = 2;
// The version that held one whole snapshot only, still read.
constexpr uint32_t kVersionWhole = 1;

constexpr size_t kMagicAt = 0;
constexpr size_t kVersionAt = 4;
constexpr size_t kMarkAt = 8;
constexpr size_t kFlagsAt = 16;
constexpr size_t kHeaderCrcAt = 28;
constexpr size_t kHeaderSize = 32;
constexpr uint32_t kClosedCleanly = 1;

constexpr size_t kFrameLengthAt = 0;
constexpr size_t kFrameCrcAt = 4;
constexpr size_t kFrameHead = 8;
// The payload a writer gathers before it writes a frame, and the most a
// reader accepts (an entry's incident text may be up to 10 MiB).
constexpr size_t kFrameTarget = 64 * 1024;
constexpr uint32_t kMaxPayload = 16u << 20;

constexpr size_t kEntryKindAt = 0;
constexpr size_t kEntryDatatypeAt = 1;
constexpr size_t kEntryCheckAt = 4;
constexpr size_t kEntryLengthAt = 8;
constexpr size_t kEntryHead = 12;

enum EntryKind : uint8_t { kRing = 1, kNewest = 2, kArrived = 3, kReset = 4, kCommitMark = 5 };

constexpr uint32_t kContinuousLength = 28;
constexpr uint32_t kEnumLength = 20;
constexpr uint32_t kIncidentHead = 12;
constexpr uint32_t kMarkLength = 8;

// What the journal may grow to by appends before a commit writes it whole:
// the whole snapshot's size, and never less than this.
constexpr uint64_t kRewriteFloor = 16u << 20;

}  // namespace tsdb::journal_format
