#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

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

namespace {

// The chain of a large object comes from the file, and a damaged one (a
// length its blocks cannot hold, a block that comes back) raises the
// damaged-object error instead of ending the process. Only a wrong magic
// word (a block that is no part of a large object at all) stays a failed
// assertion.
//
// Every block of a chain is visited once: one that comes back (to itself,
// to an earlier data block or to the header) would make the walk go round
// for ever, and free_lob journal marks until the log is full.
void followChain(std::unordered_set<uint32_t>& seen, const char* who, uint32_t from,
                 uint32_t next) {
    if (next == 0) return;
    if (next == from) throw error_need_repair("getNext points to self!");
    if (!seen.insert(next).second)
        throw error_need_repair(std::string(who) + ": chain returns to block " +
                                std::to_string(next));
}

}  // namespace

void free_lob(uint32_t header, Engine& e) {
    uint32_t b = e.file.blockSize();
    std::vector<uint8_t> buf(b);
    e.file.readBlocks(buf.data(), header, 1);
    if (get32(buf.data()) != kHeaderMagic)
        error::assertFail("free_lob: Bad magic cookie in header");
    uint32_t next = get32(buf.data() + 12);
    if (next == 0 && get32(buf.data() + 8) > b)
        throw error_need_repair("free_lob: bad length for single block lob");
    // The whole chain is checked before the first mark changes: a damaged
    // one leaves the caller's transaction as it was.
    std::unordered_set<uint32_t> seen{header};
    std::vector<uint32_t> chain;
    followChain(seen, "free_lob", header, next);
    while (next != 0) {
        uint32_t c = next;
        e.file.readBlocks(buf.data(), c, 1);
        if (get32(buf.data()) != kDataMagic)
            error::assertFail("free_lob: Bad magic cookie in data block");
        chain.push_back(c);
        next = get32(buf.data() + 4);
        followChain(seen, "free_lob", c, next);
    }
    e.allocator.setBlockMark(header, mark::kEmpty);
    for (uint32_t c : chain) e.allocator.setBlockMark(c, mark::kEmpty);
}

void read_lob(uint32_t header, std::vector<uint8_t>& out, Engine& e) {
    uint32_t b = e.file.blockSize();
    std::vector<uint8_t> buf(b);
    e.file.readBlocks(buf.data(), header, 1);
    if (get32(buf.data()) != kHeaderMagic)
        error::assertFail("read_lob: Bad magic cookie in header");
    uint32_t length = get32(buf.data() + 8);
    uint32_t next = get32(buf.data() + 12);
    if (next == 0 && length > b)
        throw error_need_repair("read_lob: bad length for single block lob");
    // The output grows with the blocks actually read: a length word that
    // the chain cannot back costs no more than the chain.
    uint64_t k = std::min<uint64_t>(length, b - kHeaderPayloadAt);
    out.assign(buf.data() + kHeaderPayloadAt, buf.data() + kHeaderPayloadAt + k);
    std::unordered_set<uint32_t> seen{header};
    followChain(seen, "read_lob", header, next);
    while (next != 0) {
        // A chain may go on behind its last byte: such blocks add nothing.
        // The walk ends all the same, since no block is visited twice.
        if (k > length) throw error_need_repair("read_lob: offset exceeds length");
        uint32_t c = next;
        e.file.readBlocks(buf.data(), c, 1);
        if (get32(buf.data()) != kDataMagic)
            error::assertFail("read_lob: Bad magic cookie in data block");
        uint64_t n = std::min<uint64_t>(b - kDataPayloadAt, length - k);
        out.insert(out.end(), buf.data() + kDataPayloadAt, buf.data() + kDataPayloadAt + n);
        k += n;
        next = get32(buf.data() + 4);
        followChain(seen, "read_lob", c, next);
    }
    if (k != length) throw error_need_repair("read_lob: read count is wrong");
}

}  // namespace mdb
