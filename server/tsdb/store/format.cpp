/*
 * Reads and writes one slot of a header image in memory, where slot is a byte offset as slotOffset
 * gives it, not an index.
 */
#include "server/tsdb/store/format.h"

#include "common/crc32.h"

namespace tsdb::format {

uint64_t slotCounter(const uint8_t* header, size_t slot) {
    return get64(header + slot + kSlotCounterAt);
}

uint32_t slotFirstBlock(const uint8_t* header, size_t slot) {
    return get32(header + slot + kSlotFirstBlockAt);
}

// A slot of zeros fails, since the CRC-32 of twelve zero bytes is not zero.
bool slotIsValid(const uint8_t* header, size_t slot) {
    return security::crc32(header + slot, kSlotCovered) == get32(header + slot + kSlotCrcAt);
}

// The checksum must come last: it is computed over the two fields just stored.
void putSlot(uint8_t* header, size_t slot, uint64_t counter, uint32_t firstBlock) {
    put64(header + slot + kSlotCounterAt, counter);
    put32(header + slot + kSlotFirstBlockAt, firstBlock);
    put32(header + slot + kSlotCrcAt, security::crc32(header + slot, kSlotCovered));
}

// A changed counter normally makes slotIsValid fail until putSlot rewrites the slot.
void putSlotCounter(uint8_t* header, size_t slot, uint64_t counter) {
    put64(header + slot + kSlotCounterAt, counter);
}

}  // namespace tsdb::format
