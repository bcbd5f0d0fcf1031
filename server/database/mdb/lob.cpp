#include <cstring>

#include "common/errors.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/object.h"

namespace mdb {

using format::get32;
using format::put32;

namespace {

constexpr uint32_t kHeaderMagic = format::fourcc("LOBh");
constexpr uint32_t kDataMagic = format::fourcc("LOBd");
constexpr uint32_t kHeaderVersion = 1;
constexpr uint32_t kHeaderPayloadAt = 16;
constexpr uint32_t kDataPayloadAt = 8;

// A block written straight to the file: the cached copy, if any, follows
// (no journal entry of the current half names the block, so the file is its
// committed state).
void writeDirect(Engine& e, const uint8_t* buf, uint32_t n) {
    e.file.writeBlocks(buf, n, 1);
    if (uint8_t* cached = e.cache.peek(n)) std::memcpy(cached, buf, e.file.blockSize());
}

uint32_t takeBlock(Engine& e, uint32_t start) {
    uint32_t n = e.allocator.allocateDirectBlock(start);
    e.allocator.setBlockMark(n, mark::kLob);
    return n;
}

}  // namespace

void writeLobHeader(Engine& e, uint32_t block, const std::vector<uint8_t>& s, uint32_t first) {
    uint32_t b = e.file.blockSize();
    std::vector<uint8_t> buf(b);
    put32(buf.data(), kHeaderMagic);
    put32(buf.data() + 4, kHeaderVersion);
    put32(buf.data() + 8, uint32_t(s.size()));
    put32(buf.data() + 12, first);
    size_t n = std::min<size_t>(s.size(), b - kHeaderPayloadAt);
    if (n != 0) std::memcpy(buf.data() + kHeaderPayloadAt, s.data(), n);
    writeDirect(e, buf.data(), block);
}

uint32_t writeLob(const std::vector<uint8_t>& s, Engine& e) {
    uint32_t b = e.file.blockSize();
    if (s.size() > UINT32_MAX) throw error_bigobj("Large object too long");
    uint64_t length = s.size();
    uint32_t a = takeBlock(e, 0);
    if (length > b - kHeaderPayloadAt) {
        uint32_t current = takeBlock(e, 0);
        writeLobHeader(e, a, s, current);
        std::vector<uint8_t> buf(b);
        for (uint64_t at = b - kHeaderPayloadAt; at < length;) {
            uint64_t c = std::min<uint64_t>(b - kDataPayloadAt, length - at);
            uint32_t next = at + c < length ? takeBlock(e, current) : 0;
            std::memset(buf.data(), 0, b);
            put32(buf.data(), kDataMagic);
            put32(buf.data() + 4, next);
            std::memcpy(buf.data() + kDataPayloadAt, s.data() + at, c);
            writeDirect(e, buf.data(), current);
            at += c;
            current = next;
        }
    } else {
        writeLobHeader(e, a, s, 0);
    }
    e.file.syncBlockFile();
    return a;
}

void free_lob(uint32_t header, Engine& e) {
    uint32_t b = e.file.blockSize();
    std::vector<uint8_t> buf(b);
    e.file.readBlocks(buf.data(), header, 1);
    if (get32(buf.data()) != kHeaderMagic)
        error::assertFail("free_lob: Bad magic cookie in header");
    uint32_t next = get32(buf.data() + 12);
    if (next == 0 && get32(buf.data() + 8) > b)
        error::assertFail("free_lob: bad length for single block lob");
    e.allocator.setBlockMark(header, mark::kEmpty);
    while (next != 0) {
        uint32_t c = next;
        e.file.readBlocks(buf.data(), c, 1);
        if (get32(buf.data()) != kDataMagic)
            error::assertFail("free_lob: Bad magic cookie in data block");
        e.allocator.setBlockMark(c, mark::kEmpty);
        next = get32(buf.data() + 4);
        if (next == c) error::assertFail("getNext points to self!");
    }
}

void read_lob(uint32_t header, std::vector<uint8_t>& out, Engine& e) {
    uint32_t b = e.file.blockSize();
    std::vector<uint8_t> buf(b);
    e.file.readBlocks(buf.data(), header, 1);
    if (get32(buf.data()) != kHeaderMagic)
        error::assertFail("read_lob: Bad magic cookie in header");
    uint32_t length = get32(buf.data() + 8);
    uint32_t next = get32(buf.data() + 12);
    if (next == 0 && length > b) error::assertFail("read_lob: bad length for single block lob");
    out.resize(length);
    uint64_t k = std::min<uint64_t>(length, b - kHeaderPayloadAt);
    if (k != 0) std::memcpy(out.data(), buf.data() + kHeaderPayloadAt, k);
    while (next != 0) {
        // A valid chain ends with the last byte.
        if (k >= length) error::assertFail("read_lob: offset exceeds length");
        e.file.readBlocks(buf.data(), next, 1);
        if (get32(buf.data()) != kDataMagic)
            error::assertFail("read_lob: Bad magic cookie in data block");
        uint64_t c = std::min<uint64_t>(b - kDataPayloadAt, length - k);
        std::memcpy(out.data() + k, buf.data() + kDataPayloadAt, c);
        k += c;
        uint32_t after = get32(buf.data() + 4);
        // A chain that returns to its block would never end.
        if (after == next) error::assertFail("getNext points to self!");
        next = after;
    }
    if (k != length) error::assertFail("read_lob: read count is wrong");
}

}  // namespace mdb
