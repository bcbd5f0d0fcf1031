/*
 * Loads, stores and deletes object records in block chunks, keeping free space, journal and
 * indexes in step. An update starts with Object::beginUpdate, edits a private buffer through
 * rebuild and ends in storeObject; storeSerialized instead writes the entries gathered in the
 * engine's serialization cache. Both go through storeRecord, which resizes the chunk, tells the
 * indexes and journals the record. Chunk words and record bytes are changed in a private block
 * copy first and then passed to journalWrite. A record may move when its size changes, so callers
 * must go on with the returned reference.
 */
#include "server/database/mdb/object.h"

#include <cstring>
#include <functional>
#include <type_traits>

#include "common/errors.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/trace.h"

namespace mdb {

using format::get32;
using format::put32;

namespace {

// Runs f inside a transaction of its own (nested into an open one) and ends
// it asynchronously; a failure takes the transaction back.
template <class F>
auto inTransaction(Engine& e, F f) {
    TransactionScope transaction(e.transactions);
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        transaction.end(true);
    } else {
        // The result is held so that the transaction ends before it is returned; when f throws,
        // end is not reached.
        auto result = f();
        transaction.end(true);
        return result;
    }
}

void callHook(Engine& e, ObjectRef r, bool asynchronous) {
    if (e.objectHook) e.objectHook(r, asynchronous);
}

void updateIndexes(Engine& e, const ObjectImage& before, const ObjectImage& after) {
    if (e.indexUpdater) e.indexUpdater(before, after);
}

}  // namespace

// Chunks

void ChunkHandle::journalWord() { engine_->transactions.journalWrite(at(), 4, position()); }

// Cuts s bytes off the end of the chunk and moves the handle to them; the front stays free. A
// chunk of 200 bytes at offset 40 split for 60 leaves 140 free bytes at 40 and puts the handle at
// 180. Only the front's word is journalled here: the word at 180 is just in the handle's buffer
// until the caller journals it.
void ChunkHandle::split(uint32_t s) {
    uint32_t len = length();
    if (len == s) {
        if (tracing(kTraceNotes)) trace(" - size matches request, returning untouched");
        return;
    }
    if (len < s) throw error_internal("Attempted to split undersized object");
    // Bit 0 of a length word is the free mark, so lengths must be even.
    if (s % 2 != 0) throw error_internal("Attempted to allocate an odd-sized object");
    put32(at(), (len - s) | chunk::kFreeBit);
    journalWord();
    offset += len - s;
    put32(at(), s);
}

// Merges the chunk with free neighbours on both sides. Freeing 60 bytes at offset 40, between 40
// free bytes at 0 and 60 free bytes at 100, gives one free chunk of 160 at offset 0. Only that one
// word is journalled, and the handle's offset moves down with it.
void ChunkHandle::free() {
    uint32_t b = blockSize();
    uint32_t len = length();
    uint32_t next = offset + len;
    if (next < b) {
        uint32_t w = get32(data.get() + next);
        if (chunk::isFree(w) && chunk::lengthOf(w) >= 2 && uint64_t(next) + chunk::lengthOf(w) <= b)
            len += chunk::lengthOf(w);
    }
    bool hasFree = false;
    uint32_t lastFree = 0;
    // Chunks carry no link to the one before, so the walk starts at the block's first chunk and
    // remembers the last free one. A zero length would keep it from moving on.
    for (uint32_t o = 0; o < offset;) {
        uint32_t w = get32(data.get() + o);
        if (chunk::lengthOf(w) < 2) {
            if (tracing(kTraceWarnings))
                trace("block " + std::to_string(block) + " offset " + std::to_string(o) +
                      " contained zero-length object which should not exist");
            break;
        }
        if (chunk::isFree(w)) {
            hasFree = true;
            lastFree = o;
        }
        o += chunk::lengthOf(w);
    }
    if (hasFree && lastFree + chunk::lengthOf(get32(data.get() + lastFree)) == offset) {
        len += chunk::lengthOf(get32(data.get() + lastFree));
        offset = lastFree;
    }
    put32(at(), len | chunk::kFreeBit);
    journalWord();
    uint8_t state = blockState();
    if (state != engine_->allocator.blockMark(block)) engine_->allocator.markBlock(block, state);
}

// Frees the chunk first and then asks the allocator for another, so the record's bytes are not
// carried over and the handle may end up in another block. The caller must fill the record again
// and take the reference from the handle afterwards.
void ChunkHandle::resize(uint32_t s) {
    if (length() == s) return;
    free();
    ChunkHandle found = engine_->allocator.allocateSpace(block, s);
    if (!found.data) error::assertFail("dobj.data is NULL!");
    if (found.length() > s) found.split(s);
    if (found.length() != s)
        throw error_internal("Located a block of " + std::to_string(found.length()) +
                             " bytes when we were looking for " + std::to_string(s) + " bytes");
    put32(found.at(), s);
    *this = std::move(found);
}

// Records

namespace {

// A record's length word comes from the file: one that runs past its block
// or is shorter than itself would let the entry walk read outside the
// block's buffer.
void checkRecordBounds(const uint8_t* block, ObjectRef r, uint32_t blockSize) {
    uint32_t len = chunk::lengthOf(get32(block + r.offset));
    if (len < 4 || uint64_t(r.offset) + len > blockSize)
        throw error_need_repair("Object at " + toString(r) + " is damaged");
}

}  // namespace

ObjectBuffer ObjectBuffer::load(ObjectRef r, Engine& e) {
    if (r.isNull()) throw error_nullobj("Attempt to read null object");
    const uint32_t b = e.file.blockSize();
    // The sum is taken in 64 bits: an offset of 0xFFFFFFFE plus 4 would otherwise wrap to 2 and
    // pass.
    if (uint64_t(r.offset) + 4 > b) throw error_need_repair("Attempt to load placeholder");
    // Only the record is copied, as the journal holds it: its length word
    // first, then the rest.
    const uint64_t at = uint64_t(r.block) * b + r.offset;
    uint8_t word[4];
    std::memcpy(word, e.cache.get(r.block) + r.offset, 4);
    e.journal.overlayPending(word, 4, at);
    if (chunk::isFree(get32(word))) throw error_need_repair("Attempt to load placeholder");
    const uint32_t len = chunk::lengthOf(get32(word));
    if (len < 4 || uint64_t(r.offset) + len > b)
        throw error_need_repair("Object at " + toString(r) + " is damaged");
    ObjectBuffer o;
    o.eng_ = &e;
    o.ref = r;
    o.owned_ = std::make_unique_for_overwrite<uint8_t[]>(len);
    std::memcpy(o.owned_.get(), e.cache.get(r.block) + r.offset, len);
    e.journal.overlayPending(o.owned_.get(), len, at);
    o.bytes_ = o.owned_.get();
    o.at_ = 0;
    return o;
}

ObjectBuffer ObjectBuffer::fetch(ObjectRef r, Engine& e) {
    if (r.isNull()) throw error_nullobj("Attempt to read null object");
    ObjectBuffer o;
    o.eng_ = &e;
    o.ref = r;
    o.bytes_ = e.cache.get(r.block);
    o.at_ = r.offset;
    // The offset is tested first, since reading the length word needs four bytes inside the block.
    if (uint64_t(r.offset) + 4 > e.file.blockSize() || chunk::isFree(get32(o.record())))
        throw error_need_repair("Attempt to fetch placeholder reference");
    checkRecordBounds(o.bytes_, r, e.file.blockSize());
    return o;
}

void ObjectBuffer::release() {
    owned_.reset();
    bytes_ = nullptr;
}

// Copies the whole block and slides the record to its start, which leaves the rest of the block's
// size as room to grow. The hook runs before the checks, even for a null reference.
ObjectBuffer Object::beginUpdate(ObjectRef r, Engine& e) {
    callHook(e, r, false);
    if (r.isNull()) throw error_internal("Object update begun on null object");
    ObjectBuffer o;
    o.eng_ = &e;
    o.ref = r;
    o.owned_ = e.readBlockCopy(r.block);
    uint32_t b = e.file.blockSize();
    uint8_t* p = o.owned_.get();
    if (uint64_t(r.offset) + 4 > b)
        throw error_need_repair("Object at " + toString(r) + " is damaged");
    checkRecordBounds(p, r, b);
    uint32_t len = chunk::lengthOf(get32(p + r.offset));
    // The ranges can overlap: a record of 100 bytes at offset 40 moves from 40..139 to 0..99.
    std::memmove(p, p + r.offset, len);
    std::memset(p + len, 0, b - len);
    o.bytes_ = p;
    o.at_ = 0;
    return o;
}

// Passes the entries in order through the serialization cache and writes the record back as the
// last step, so a missing number throws with the buffer unchanged. With entries 3, 5, 7, 5,
// setting 5 gives 3, new 5, 7, and removing it gives 3, 7. storeSerialized reads the same cache,
// so entries gathered for it must be stored before this runs.
void ObjectBuffer::rebuild(uint32_t number, const Property* p, bool add, bool null,
                           bool ignoreMissing) {
    SerializationCache& cache = eng_->serializationCache;
    cache.reset();
    bool seen = false;
    forEachEntry(record(), ref, [&](const uint8_t* e, uint32_t) {
        if (get32(e + entry::kNumberAt) != number) {
            cache.addRaw(e);
        } else if (!seen) {
            seen = true;
            if (p != nullptr) {
                if (null)
                    cache.addNull(*p);
                else
                    p->serialize(cache);
            }
        } else {
            if (tracing(kTraceWarnings))
                trace("Object at block " + std::to_string(ref.block) + " offset " +
                      std::to_string(ref.offset) + " had duplicate instances of property id " +
                      std::to_string(number));
        }
        return true;
    });
    if (!seen) {
        if (p != nullptr && add) {
            if (null)
                cache.addNull(*p);
            else
                p->serialize(cache);
        } else if (!ignoreMissing) {
            throw error_implicit_nullprop("Attempt to read (I)null property \"" +
                                          std::to_string(number) + "\"");
        }
    }
    cache.writeRecord(*this);
}

void ObjectBuffer::setProperty(const Property& p, bool add, bool null) {
    rebuild(p.number, &p, add, null, false);
}

void ObjectBuffer::removeProperty(uint32_t number, bool ignoreMissing) {
    rebuild(number, nullptr, false, false, ignoreMissing);
}

namespace {

// Writes a record of s bytes (the length word and the entries) at r, or in
// a new chunk when r is null.
ObjectRef storeRecord(Engine& e, ObjectRef r, uint32_t s,
                      const std::function<void(uint8_t* entries)>& fill) {
    uint32_t b = e.file.blockSize();
    if (s > b)
        throw error_bigobj("Object of " + std::to_string(s) + " bytes does not fit in a block");
    // The old bytes are copied before anything changes, because the indexes need them after the
    // chunk is freed or overwritten.
    ObjectBuffer old;
    if (!r.isNull()) old = ObjectBuffer::load(r, e);
    ObjectRef at = r.isNull() ? allocateChunk(s, e) : r;
    return inTransaction(e, [&] {
        ChunkHandle h(e, at.block, at.offset, e.readBlockCopy(at.block));
        // A new record's chunk already has s bytes, so this does nothing for it.
        h.resize(s);
        put32(h.at(), s);
        fill(h.at() + 4);
        ObjectRef now{h.block, h.offset};
        updateIndexes(e, old.loaded() ? old.image() : ObjectImage{},
                      ObjectImage{now, h.data.get(), h.offset});
        // Compared with the block as this transaction leaves it so far: an
        // unchanged record costs nothing, a moved or changed one is
        // journalled whole.
        std::unique_ptr<uint8_t[]> current = e.readBlockCopy(h.block);
        if (std::memcmp(current.get() + h.offset, h.at(), s) != 0)
            e.transactions.journalWrite(h.at(), s, h.position());
        return now;
    });
}

}  // namespace

ObjectRef storeObject(ObjectBuffer& o) {
    Engine& e = *o.eng_;
    uint32_t s = o.recordLength();
    const uint8_t* entries = o.record() + 4;
    ObjectRef r = storeRecord(e, o.ref, s, [&](uint8_t* to) { std::memcpy(to, entries, s - 4); });
    o.release();
    return r;
}

ObjectRef storeSerialized(ObjectRef r, Engine& e) {
    if (!r.isNull()) callHook(e, r, false);
    const SerializationCache& cache = e.serializationCache;
    return storeRecord(e, r, cache.length() + 4,
                       [&](uint8_t* to) { std::memcpy(to, cache.data(), cache.length()); });
}

void deleteObject(ObjectRef r, bool asynchronous, Engine& e) {
    callHook(e, r, asynchronous);
    // The copy serves the index update, and a null or damaged reference throws here, before the
    // transaction opens.
    ObjectBuffer old = ObjectBuffer::load(r, e);
    TransactionScope transaction(e.transactions);
    updateIndexes(e, old.image(), ObjectImage{});
    ChunkHandle h(e, r.block, r.offset, e.readBlockCopy(r.block));
    h.free();
    if (tracing(kTraceDetail)) trace("ALLOC-CHANGE: free'd " + toString(r));
    transaction.end(asynchronous);
}

ObjectRef allocateChunk(uint32_t s, Engine& e) {
    ChunkHandle h = e.allocator.allocateSpace(0, s);
    if (!h.isFree())
        throw error_internal("Allocation code returned object " + std::to_string(h.block) + ":" +
                             std::to_string(h.offset) + " which is NOT a placeholder");
    return inTransaction(e, [&] {
        h.split(s);
        // split does not journal the word of the part it hands out, so that is done here.
        e.transactions.journalWrite(h.at(), 4, h.position());
        return ObjectRef{h.block, h.offset};
    });
}

}  // namespace mdb
