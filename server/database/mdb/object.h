// Object records: every stored object is one chunk of a data block (see
// allocator.h) holding its length word (bit 0 clear) and its property
// entries (see property.h) from byte 4 to its length.
//
// Every operation that changes the block file runs inside a transaction of
// its own, nested into the caller's when one is open, and ends it
// asynchronously. The object layer's hook is called first by beginUpdate,
// storeSerialized (for a reference that is not null) and deleteObject.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"
#include "server/database/mdb/storage.h"

namespace mdb {

// A record in a buffer: after load, a private copy of the record alone (as
// the journal holds it, at offset 0); after fetch, a view of the
// cached block (valid until the next call into the cache); after
// Object::beginUpdate, a private buffer with the record at offset 0 and
// zeros behind it.
class ObjectBuffer {
  public:
    ObjectBuffer() = default;
    ObjectBuffer(ObjectBuffer&&) = default;
    ObjectBuffer& operator=(ObjectBuffer&&) = default;

    static ObjectBuffer load(ObjectRef r, Engine& e = engine());
    static ObjectBuffer fetch(ObjectRef r, Engine& e = engine());

    // Replaces (or, with add, appends) the entry of p's number; as null
    // when null is set. Update buffers only.
    void setProperty(const Property& p, bool add, bool null = false);
    // Removes every entry of the number.
    void removeProperty(uint32_t number, bool ignoreMissing);

    ObjectRef ref;
    const uint8_t* record() const { return bytes_ + at_; }
    uint8_t* recordForUpdate() { return owned_.get(); }
    uint32_t recordLength() const { return format::get32(record()) & ~uint32_t(1); }
    uint32_t recordOffset() const { return at_; }
    const uint8_t* buffer() const { return bytes_; }
    bool loaded() const { return bytes_ != nullptr; }
    ObjectImage image() const { return ObjectImage{ref, bytes_, at_}; }
    void release();

  private:
    friend struct Object;
    friend class SerializationCache;
    void rebuild(uint32_t number, const Property* p, bool add, bool null, bool ignoreMissing);

    friend ObjectRef storeObject(ObjectBuffer& o);
    Engine* eng_ = nullptr;
    std::unique_ptr<uint8_t[]> owned_;
    const uint8_t* bytes_ = nullptr;
    uint32_t at_ = 0;
};

struct Object {
    static ObjectBuffer beginUpdate(ObjectRef r, Engine& e = engine());
};

// Calls f(entry, entry length) for each entry of a record until f returns
// false; a zero-length entry or one running past the record is
// error_need_repair.
template <class F>
void forEachEntry(const uint8_t* record, ObjectRef ref, F f);

// Stores an update buffer; returns the (possibly new) reference and
// releases the buffer.
ObjectRef storeObject(ObjectBuffer& o);
// Stores the entries of the serialization cache at r (null: a new record).
ObjectRef storeSerialized(ObjectRef r, Engine& e = engine());
void deleteObject(ObjectRef r, bool asynchronous, Engine& e = engine());
// A new chunk of s bytes (bit 0 clear) in a transaction of its own.
ObjectRef allocateChunk(uint32_t s, Engine& e = engine());

// Large objects: a header block ("LOBh", 1, length, first data block, the
// first B-16 bytes) and a chain of data blocks ("LOBd", next block, the next
// B-8 bytes), all marked 7, written straight to the block file.
// The caller holds a transaction: only the marks go through the journal.
uint32_t writeLob(const std::vector<uint8_t>& bytes, Engine& e = engine());
void writeLobHeader(Engine& e, uint32_t block, const std::vector<uint8_t>& bytes,
                    uint32_t firstDataBlock);
void free_lob(uint32_t header, Engine& e = engine());
void read_lob(uint32_t header, std::vector<uint8_t>& out, Engine& e = engine());

template <class F>
void forEachEntry(const uint8_t* record, ObjectRef ref, F f) {
    uint32_t length = format::get32(record) & ~uint32_t(1);
    for (uint32_t at = 4; at < length;) {
        if (uint64_t(at) + entry::kHeaderSize > length)
            throw error_need_repair("Property beyond the end of " + toString(ref));
        uint32_t n = format::get32(record + at + entry::kLengthAt);
        if (n == 0) throw error_need_repair("Property of zero size in " + toString(ref));
        if (n < entry::kHeaderSize || uint64_t(at) + n > length)
            throw error_need_repair("Property beyond the end of " + toString(ref));
        if (!f(record + at, n)) return;
        at += n;
    }
}

}  // namespace mdb
