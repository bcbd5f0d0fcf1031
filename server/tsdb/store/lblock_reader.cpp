/*
 * Copies a byte range of a ring out piece by piece, loading the block under each piece into the
 * one-block cache unless it is there already.
 */
#include "server/tsdb/store/lblock_reader.h"

#include <algorithm>
#include <cstring>

namespace tsdb {

LblockReader::LblockReader(BackingStore& io, const LBlockEntry& entry)
    : io_(io), entry_(entry), buffer_(io.blockSize()) {}

void LblockReader::read(uint8_t* destination, uint32_t offset, uint32_t length) {
    const uint32_t b = uint32_t(buffer_.size());
    while (length > 0) {
        int64_t index = offset / b;
        if (index != cached_) {
            cached_ = -1;  // a failed read leaves nothing cached
            io_.readBlocks(buffer_.data(), entry_.startDblock + uint32_t(index), 1);
            cached_ = index;
        }
        uint32_t at = offset % b;
        // A piece ends at its block's edge: with 4096-byte blocks, 100 bytes at offset 4050 come
        // as 46 and 54.
        uint32_t piece = std::min(length, b - at);
        std::memcpy(destination, buffer_.data() + at, piece);
        destination += piece;
        offset += piece;
        length -= piece;
    }
}

}  // namespace tsdb
