/*
 * Carries out a small object workload on an engine and checks the engine's contents against a
 * recomputation. objectStep is the shared source of decisions: commit applies them, replay folds
 * them into the expected state, and the byte generators rebuild the payloads, so no log of past
 * writes is kept. commit reads the directory block, changes leaves, records and large objects,
 * then writes the directory back inside the same transaction. start has to run before the first
 * commit, because it marks and zeroes the directory block. Transactions then follow in order from
 * its result plus one, since replay assumes that steps 1 to k all took effect.
 */
#include "tests/server/database/mdb/object_workload.h"

#include <cstring>
#include <random>

#include "server/database/mdb/object.h"

namespace mdbtest {

using mdb::format::get32;
using mdb::format::get64;
using mdb::format::put32;
using mdb::format::put64;

namespace {

using U32 = mdb::PropertySomething32<unsigned int, 1>;
using Series = mdb::PropertySomething32<unsigned int, 9>;

// The directory holds 8 bytes for k, 6 slots of 16 bytes and 4 leaf numbers of 4 bytes. The leaves
// thus start at 104 and the whole takes 120 bytes at the front of its block.
constexpr uint32_t kSlotsAt = 8;
constexpr uint32_t kSlotSize = 16;
constexpr uint32_t kLeavesAt = kSlotsAt + kSlotSize * kObjectSlots;
constexpr uint32_t kDirectorySize = kLeavesAt + 4 * kLeafSlots;
// Sizes on both sides of the block limits that checkLob's layout gives for 8192-byte blocks: 8192
// - 16 = 8176 payload bytes in the header block and 8192 - 8 = 8184 in a data block. So 8176 just
// fills the header, 8177 needs one data block, 16360 fills that one, 16361 needs a second and
// 30000 a third. 0 means that no large object is written.
constexpr uint32_t kLobSizes[] = {0, 10, 8176, 8177, 8176 + 8184, 8176 + 8184 + 1, 30000};

// A SplitMix64 step. It spreads nearby inputs over all 64 bits, so that seeds 1 and 2, or
// transactions k and k + 1, start unrelated generators. The unsigned multiplications are meant to
// wrap.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Repeatable filler bytes. Tags stay below 8, so k * 8 + tag differs for each pair of k and tag: k
// = 5 with tag 2 gives 42, and no other pair does. Tag 1 is the blob, 2 the large object, 3 the
// leaf block. A smaller n yields a prefix of the longer result.
std::vector<uint8_t> bytesFor(uint64_t seed, uint64_t k, uint64_t tag, size_t n) {
    std::mt19937_64 rng(mix(seed) ^ mix(k * 8 + tag));
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

struct Slot {
    uint32_t block = 0;
    uint32_t offset = 0;
    uint32_t lob = 0;
    uint32_t creator = 0;  // 0: no object
};

// The directory block in memory. read and bytes have to agree on the offsets. A block of zeros, as
// start writes it, reads as k = 0 with no objects and no leaves.
struct Directory {
    uint64_t k = 0;
    Slot slots[kObjectSlots];
    uint32_t leaves[kLeafSlots] = {};

    void read(const uint8_t* p) {
        k = get64(p);
        for (uint32_t i = 0; i < kObjectSlots; ++i) {
            const uint8_t* s = p + kSlotsAt + kSlotSize * i;
            slots[i] = Slot{get32(s), get32(s + 4), get32(s + 8), get32(s + 12)};
        }
        for (uint32_t j = 0; j < kLeafSlots; ++j) leaves[j] = get32(p + kLeavesAt + 4 * j);
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> p(kDirectorySize);
        put64(p.data(), k);
        for (uint32_t i = 0; i < kObjectSlots; ++i) {
            uint8_t* s = p.data() + kSlotsAt + kSlotSize * i;
            put32(s, slots[i].block);
            put32(s + 4, slots[i].offset);
            put32(s + 8, slots[i].lob);
            put32(s + 12, slots[i].creator);
        }
        for (uint32_t j = 0; j < kLeafSlots; ++j) put32(p.data() + kLeavesAt + 4 * j, leaves[j]);
        return p;
    }
};

struct Expected {
    // creator and last are transaction numbers from which the payloads can be rebuilt. Two are
    // needed because an update in place rewrites the blob but keeps the large object: the blob
    // follows last, the large object follows creator.
    struct Object {
        uint32_t creator = 0;
        uint32_t last = 0;
        uint32_t lobSize = 0;
        uint32_t blobSize = 0;
    } slots[kObjectSlots];
    bool leaves[kLeafSlots] = {};
};

// Computes the state from empty through k steps. The branches have to mirror those of commit. An
// update of an empty slot creates an object: kind 1 at j = 4 gives creator 4 and last 4, and
// another kind 1 on that slot at j = 9 gives creator 4 and last 9.
Expected replay(const ObjectWorkloadConfig& cfg, uint64_t k) {
    Expected x;
    for (uint64_t j = 1; j <= k; ++j) {
        ObjectStep s = objectStep(cfg, j);
        // A step that names a leaf slot toggles it: taken if free, freed if taken.
        if (s.leafSlot >= 0) x.leaves[s.leafSlot] = !x.leaves[s.leafSlot];
        auto& o = x.slots[s.slot];
        bool exists = o.creator != 0;
        if (s.kind == 2) {
            o = {};
        } else if (s.kind == 1 && exists) {
            o.last = uint32_t(j);
            o.blobSize = s.blobSize;
        } else {
            o = {uint32_t(j), uint32_t(j), s.lobSize, s.blobSize};
        }
    }
    return x;
}

std::vector<uint8_t> lobBytes(const ObjectWorkloadConfig& cfg, uint32_t creator, uint32_t n) {
    return bytesFor(cfg.seed, creator, 2, n);
}
std::vector<uint8_t> blobBytes(const ObjectWorkloadConfig& cfg, uint32_t last, uint32_t n) {
    return bytesFor(cfg.seed, last, 1, n);
}

Directory readDirectory(mdb::Engine& e, const ObjectWorkloadConfig& cfg) {
    Directory d;
    // The block copy is a temporary that lasts until the end of this statement, so read has to
    // copy the values out.
    d.read(e.readBlockCopy(cfg.directoryBlock).get());
    return d;
}

// The large object's blocks as they are in the file, without the
// assertions of read_lob.
std::string checkLob(mdb::Engine& e, uint32_t header, const std::vector<uint8_t>& want) {
    uint32_t b = e.file.blockSize();
    std::vector<uint8_t> buf(b);
    e.file.readBlocks(buf.data(), header, 1);
    std::string at = "large object " + std::to_string(header) + ": ";
    if (e.allocator.blockMark(header) != mdb::mark::kLob) return at + "header not marked";
    if (get32(buf.data()) != mdb::format::fourcc("LOBh")) return at + "bad header magic";
    if (get32(buf.data() + 8) != want.size()) return at + "bad length";
    // k counts the payload bytes confirmed so far. The header block keeps 16 bytes for its own
    // fields, a data block 8, so 8177 bytes in 8192-byte blocks are checked as 8176 and then 1.
    size_t k = std::min<size_t>(want.size(), b - 16);
    if (std::memcmp(buf.data() + 16, want.data(), k) != 0) return at + "header payload differs";
    uint32_t next = get32(buf.data() + 12);
    // The guard stops a chain that loops after 100 blocks. next is then still non-zero, which ends
    // in "bad chain" below.
    for (int guard = 0; next != 0 && guard < 100; ++guard) {
        uint32_t n = next;
        e.file.readBlocks(buf.data(), n, 1);
        if (e.allocator.blockMark(n) != mdb::mark::kLob)
            return at + "data block " + std::to_string(n) + " not marked";
        if (get32(buf.data()) != mdb::format::fourcc("LOBd"))
            return at + "bad magic in data block " + std::to_string(n);
        size_t c = std::min<size_t>(b - 8, want.size() - k);
        if (std::memcmp(buf.data() + 8, want.data() + k, c) != 0)
            return at + "payload of data block " + std::to_string(n) + " differs";
        k += c;
        next = get32(buf.data() + 4);
    }
    if (k != want.size() || next != 0) return at + "bad chain";
    return "";
}

}  // namespace

// commit and replay call this separately and rely on equal answers, so the order of the draws is
// part of the workload: moving one changes the later ones. syncPercent affects sync alone, because
// its draw is made whatever the percentage.
ObjectStep objectStep(const ObjectWorkloadConfig& cfg, uint64_t k) {
    std::mt19937_64 rng(mix(cfg.seed) ^ mix(k));
    ObjectStep s;
    s.slot = uint32_t(rng() % kObjectSlots);
    uint64_t kind = rng() % 10;
    // Of ten equally likely values, 0 to 5 replace, 6 to 8 update and 9 deletes.
    s.kind = kind < 6 ? 0 : kind < 9 ? 1 : 2;
    s.lobSize = kLobSizes[rng() % (sizeof kLobSizes / sizeof kLobSizes[0])];
    s.blobSize = uint32_t(rng() % 1200);
    s.leafSlot = rng() % 3 == 0 ? int(rng() % kLeafSlots) : -1;
    s.sync = int(rng() % 100) < cfg.syncPercent;
    return s;
}

ObjectWorkload::ObjectWorkload(mdb::Engine& engine, const ObjectWorkloadConfig& cfg)
    : e_(engine), cfg_(cfg) {}

uint64_t ObjectWorkload::start() {
    // A marked block means that an earlier run took the directory, so its counter is returned and
    // nothing is written.
    if (e_.allocator.blockMark(cfg_.directoryBlock) != mdb::mark::kEmpty)
        return objectCounter(e_, cfg_);
    call();
    e_.transactions.beginTransaction();
    e_.allocator.setBlockMark(cfg_.directoryBlock, mdb::mark::kIndexRoot);
    std::vector<uint8_t> zeros(kDirectorySize);
    e_.transactions.journalWrite(zeros.data(), zeros.size(),
                                 uint64_t(cfg_.directoryBlock) * e_.file.blockSize());
    // false asks for a synchronous end, the opposite of the flag that commit derives from s.sync.
    e_.transactions.endTransaction(false);
    return 0;
}

// k has to follow the last committed transaction. Changes to the directory collect in the local
// copy d and reach the engine in one write near the end. The step hook may throw from any call(),
// which leaves this method before endTransaction.
bool ObjectWorkload::commit(uint64_t k) {
    ObjectStep s = objectStep(cfg_, k);
    uint32_t b = e_.file.blockSize();
    call();
    Directory d = readDirectory(e_, cfg_);
    call();
    e_.transactions.beginTransaction();
    if (s.leafSlot >= 0) {
        // A reference into d, so that taking or freeing the block also changes the directory that
        // is written later.
        uint32_t& leaf = d.leaves[s.leafSlot];
        if (leaf == 0) {
            call();
            leaf = e_.allocator.allocateFreshBlock(0);
            call();
            e_.allocator.setBlockMark(leaf, mdb::mark::kIndexLeaf);
            std::vector<uint8_t> bytes = bytesFor(cfg_.seed, k, 3, b);
            call();
            e_.transactions.journalWrite(bytes.data(), b, uint64_t(leaf) * b);
        } else {
            std::vector<uint8_t> zeros(b);
            call();
            e_.transactions.journalWrite(zeros.data(), b, uint64_t(leaf) * b);
            call();
            e_.allocator.setBlockMark(leaf, mdb::mark::kEmpty);
            leaf = 0;
        }
    }
    Slot& slot = d.slots[s.slot];
    bool exists = slot.creator != 0;
    if (s.kind == 1 && exists) {
        call();
        mdb::ObjectBuffer o = mdb::Object::beginUpdate(mdb::ObjectRef{slot.block, slot.offset}, e_);
        o.setProperty(U32(1, uint32_t(k)), false);
        o.setProperty(mdb::PropertyBlob(13, blobBytes(cfg_, uint32_t(k), s.blobSize)), false);
        call();
        // The record's reference is taken anew from storeObject and put in the slot. creator and
        // lob stay as they are, as replay expects.
        mdb::ObjectRef r = mdb::storeObject(o);
        slot.block = r.block;
        slot.offset = r.offset;
    } else {
        // Replacing and deleting share the removal of the old object. The large object goes first,
        // by the block number that the slot holds; clearing the slot before that would lose the
        // number.
        if (exists) {
            if (slot.lob != 0) {
                call();
                mdb::free_lob(slot.lob, e_);
            }
            call();
            mdb::deleteObject(mdb::ObjectRef{slot.block, slot.offset}, true, e_);
            slot = Slot{};
        }
        // Kind 2 stops here. On an empty slot it changes nothing but k in the directory.
        if (s.kind != 2) {
            uint32_t lob = 0;
            if (s.lobSize != 0) {
                call();
                lob = mdb::writeLob(lobBytes(cfg_, uint32_t(k), s.lobSize), e_);
            }
            // The record is assembled in the cache that belongs to the engine, hence the reset
            // first. storeSerialized is handed no data, just a reference and the engine.
            mdb::SerializationCache& c = e_.serializationCache;
            c.reset();
            mdb::PropertyNodeId(0, {s.slot, uint32_t(k)}).serialize(c);
            U32(1, uint32_t(k)).serialize(c);
            mdb::PropertyString(3, "object " + std::to_string(k)).serialize(c);
            mdb::PropertyBlob(13, blobBytes(cfg_, uint32_t(k), s.blobSize)).serialize(c);
            // Without a large object the entry is left out, and verifyObjects expects reading it
            // to fail as an implicit null.
            if (lob != 0) Series(9, lob).serialize(c);
            call();
            mdb::ObjectRef r = mdb::storeSerialized(mdb::ObjectRef{}, e_);
            slot = Slot{r.block, r.offset, lob, uint32_t(k)};
        }
    }
    // k travels in the same write as the references, so a directory that says k also describes the
    // objects of step k.
    d.k = k;
    std::vector<uint8_t> bytes = d.bytes();
    call();
    e_.transactions.journalWrite(bytes.data(), bytes.size(), uint64_t(cfg_.directoryBlock) * b);
    call();
    e_.transactions.endTransaction(!s.sync);
    return s.sync;
}

uint64_t objectCounter(mdb::Engine& engine, const ObjectWorkloadConfig& cfg) {
    // The mark is tested first: until start has marked the block, its contents are not read as a
    // directory.
    if (engine.allocator.blockMark(cfg.directoryBlock) == mdb::mark::kEmpty) return 0;
    return readDirectory(engine, cfg).k;
}

// Returns the first difference found, in slot order and then leaf order. k = 0 passes without a
// read, because the directory may not exist yet.
std::string verifyObjects(mdb::Engine& e, const ObjectWorkloadConfig& cfg, uint64_t k) {
    if (k == 0) return "";
    Directory d = readDirectory(e, cfg);
    if (d.k != k) return "directory holds " + std::to_string(d.k);
    Expected x = replay(cfg, k);
    for (uint32_t i = 0; i < kObjectSlots; ++i) {
        const auto& want = x.slots[i];
        const Slot& got = d.slots[i];
        std::string at = "slot " + std::to_string(i) + ": ";
        if (got.creator != want.creator) return at + "creator " + std::to_string(got.creator);
        if (want.creator == 0) continue;
        mdb::ObjectRef r{got.block, got.offset};
        at += mdb::toString(r) + ": ";
        try {
            mdb::ObjectBuffer o = mdb::ObjectBuffer::load(r, e);
            uint8_t m = e.allocator.blockMark(r.block);
            if (m != mdb::mark::kUsed && m != mdb::mark::kFull)
                return at + "record block marked " + std::to_string(m);
            mdb::PropertyNodeId id(0);
            id.load(o);
            if (id.value != mdb::NodeId{i, want.creator}) return at + "id differs";
            U32 last(1);
            last.load(o);
            if (last.value != want.last) return at + "last writer " + std::to_string(last.value);
            mdb::PropertyString name(3);
            name.load(o);
            if (name.value != "object " + std::to_string(want.creator)) return at + "name differs";
            mdb::PropertyBlob blob(13);
            blob.load(o);
            if (blob.value != blobBytes(cfg, want.last, want.blobSize)) return at + "blob differs";
            Series lob(9);
            if (want.lobSize == 0) {
                // Here the load is expected to throw. Reaching the return means that the record
                // names a large object where none was written.
                try {
                    lob.load(o);
                    return at + "has a large object";
                } catch (const mdb::error_implicit_nullprop&) {
                }
                continue;
            }
            lob.load(o);
            // The block number is stored twice, in the record and in the directory, and both have
            // to agree before the chain is followed.
            if (lob.value != got.lob) return at + "large object not the directory's";
            std::string l = checkLob(e, got.lob, lobBytes(cfg, want.creator, want.lobSize));
            if (!l.empty()) return at + l;
        } catch (const error::Exception& ex) {
            return at + ex.message();
        }
    }
    for (uint32_t j = 0; j < kLeafSlots; ++j) {
        // The allocator picks the block, so replay can't know its number. Whether the slot is
        // taken and how the block is marked are compared instead.
        if (x.leaves[j] != (d.leaves[j] != 0)) return "leaf " + std::to_string(j) + " differs";
        if (x.leaves[j] && e.allocator.blockMark(d.leaves[j]) != mdb::mark::kIndexLeaf)
            return "leaf " + std::to_string(j) + " not marked";
    }
    return "";
}

}  // namespace mdbtest
