/*
 * Exercises how property objects become records in 8192-byte blocks and come back. Properties
 * serialize into the engine's one serialization cache, storeSerialized turns the cache into a
 * record and returns its reference, and a loaded buffer gives a property its value back by number.
 * Updates go through beginUpdate, edits on the buffer and storeObject, which may return a
 * different reference. A record is a four-byte length word followed by entries with a 12-byte
 * header (number, entry length, type word); a set low bit in the length word marks a free chunk.
 * RawRecord goes around the cache to plant entries that the property classes would not produce.
 */
#include "server/database/mdb/object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/text.h"
#include "tests/server/database/mdb/sim_db.h"

namespace mdbtest {
namespace {

using mdb::format::get32;
using mdb::format::put32;

using U32 = mdb::PropertySomething32<unsigned int, 1>;
using I32 = mdb::PropertySomething32<int, 2>;
using Widened = mdb::PropertySomething32<int64_t, 7>;
using Count = mdb::PropertySomething32<common::count_t, 8>;
using Series = mdb::PropertySomething32<unsigned int, 9>;
using U64 = mdb::PropertySomething64<uint64_t, 11>;
using IdList = mdb::PropertyList<mdb::PropertyNodeId>;
using U32List = mdb::PropertyList<U32>;
// The values have a gap, so the round trip has to keep the number itself; an ordinal would not
// bring blue back as 7.
enum class Colour : uint32_t { red = 1, blue = 7 };

// Returns the message of the E that f throws. Another exception type passes through and fails the
// test, and a call that throws nothing yields a text that matches no expected message.
template <class E>
std::string textOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& x) {
        return x.message();
    }
    return "(no exception)";
}

// Fixture with a database of its own for each test, so block offsets, journal positions and block
// marks start from the same state.
struct ObjectTest : ::testing::Test {
    void SetUp() override { e = &db.open(); }
    mdb::SerializationCache& cache() { return e->serializationCache; }
    // Stores the properties as one record. With a null reference a new record is made; otherwise
    // the one at that reference is rewritten, and the returned reference is the one to use from
    // then on.
    mdb::ObjectRef store(std::initializer_list<const mdb::Property*> props,
                         mdb::ObjectRef at = {}) {
        // The cache ignores a number it already holds, so entries left from an earlier store would
        // win over the new ones without this reset.
        cache().reset();
        for (auto* p : props) p->serialize(cache());
        return mdb::storeSerialized(at, *e);
    }
    mdb::ObjectBuffer load(mdb::ObjectRef r) { return mdb::ObjectBuffer::load(r, *e); }
    uint8_t mark(uint32_t n) { return e->allocator.blockMark(n); }
    SimDb db;
    // Points into db, which owns the engine; valid from SetUp while db stays open.
    mdb::Engine* e = nullptr;
};

// Every class: its entry size, its bytes and a round trip through a record.
TEST_F(ObjectTest, EveryTypeCodeStoresAndLoads) {
    security::BigNum big;
    // Nine bytes, one more than a 64-bit integer holds, so the value cannot survive a detour
    // through uint64_t.
    const uint8_t magnitude[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    big.setBytes(magnitude, sizeof magnitude);
    U32 u(10, 0xDEADBEEF);
    I32 i(11, -5);
    mdb::PropertyString s(12, "hello");
    mdb::PropertyNodeId id(13, {7, 42});
    mdb::PropertyEnum<Colour> en(14, Colour::blue);
    mdb::PropertyBool b(15, true);
    mdb::PropertyDouble d(16, -2.5);
    // Has the top bit of its 32 stored bits set; it must load as 4294967280, not sign-extended to
    // -16.
    Widened w(17, 0xFFFFFFF0);
    mdb::PropertyBigNum bn(18, big);
    Count c(19, 77);
    Series se(20, 9);
    mdb::PropertyVersion v(21, {0x0102030405060708, 9});
    U64 q(22, 0x1122334455667788ull);
    mdb::PropertyBlob blob(23, {1, 2, 3, 4, 5});
    IdList ids(24, {{1, 2}, {3, 4}});
    mdb::PropertySnmpOid oid(25, {1, 3, 6, 1});
    U32List empty(26, {});
    // Expected type code and entry size. Sizes are rounded up to a multiple of 8: "hello" needs 12
    // + 5 = 17 bytes and takes 24. A code alone does not identify a class: bool and double share 6
    // but differ in size, and lists use 256 plus the element's code, so node ids give 260.
    struct Row {
        const mdb::Property* p;
        uint32_t code;
        uint32_t size;
    } rows[] = {
        {&u, 1, 16},     {&i, 2, 16},       {&s, 3, 24},  {&id, 4, 24},    {&en, 5, 16},
        {&b, 6, 16},     {&d, 6, 24},       {&w, 7, 16},  {&bn, 7, 32},    {&c, 8, 16},
        {&se, 9, 16},    {&v, 10, 32},      {&q, 11, 24}, {&blob, 13, 24}, {&ids, 260, 40},
        {&oid, 257, 56}, {&empty, 257, 24},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.p->typeCode(), r.code) << r.p->number;
        EXPECT_EQ(r.p->entrySize(), r.size) << r.p->number;
    }
    mdb::ObjectRef ref =
        store({&u, &i, &s, &id, &en, &b, &d, &w, &bn, &c, &se, &v, &q, &blob, &ids, &oid, &empty});
    EXPECT_EQ(mark(ref.block), mdb::mark::kUsed);
    mdb::ObjectBuffer o = load(ref);
    // Starts with the record's own length word; the entries add 416 bytes, so the record is 420
    // long.
    uint32_t total = 4;
    for (const Row& r : rows) total += r.size;
    EXPECT_EQ(o.recordLength(), total);

    // From here on each property is built anew with its number alone, which is all that load needs
    // to find the entry.
    U32 u2(10);
    u2.load(o);
    EXPECT_EQ(u2.value, 0xDEADBEEF);
    I32 i2(11);
    i2.load(o);
    EXPECT_EQ(i2.value, -5);
    mdb::PropertyString s2(12);
    s2.load(o);
    EXPECT_EQ(s2.value, "hello");
    mdb::PropertyNodeId id2(13);
    id2.load(o);
    EXPECT_EQ(id2.value, (mdb::NodeId{7, 42}));
    mdb::PropertyEnum<Colour> en2(14);
    en2.load(o);
    EXPECT_EQ(en2.value, Colour::blue);
    mdb::PropertyBool b2(15);
    b2.load(o);
    EXPECT_TRUE(b2.value);
    mdb::PropertyDouble d2(16);
    d2.load(o);
    EXPECT_EQ(d2.value, -2.5);
    Widened w2(17);
    w2.load(o);
    EXPECT_EQ(w2.value, int64_t(0xFFFFFFF0));
    mdb::PropertyBigNum bn2(18);
    bn2.load(o);
    EXPECT_TRUE(bn2.value == big);
    Count c2(19);
    c2.load(o);
    EXPECT_EQ(c2.value, 77u);
    Series se2(20);
    se2.load(o);
    EXPECT_EQ(se2.value, 9u);
    mdb::PropertyVersion v2(21);
    v2.load(o);
    EXPECT_EQ(v2.value.first, 0x0102030405060708);
    EXPECT_EQ(v2.value.second, 9);
    U64 q2(22);
    q2.load(o);
    EXPECT_EQ(q2.value, 0x1122334455667788ull);
    mdb::PropertyBlob blob2(23);
    blob2.load(o);
    EXPECT_TRUE(blob2 == blob);
    IdList ids2(24);
    ids2.load(o);
    EXPECT_TRUE(ids2 == ids);
    mdb::PropertySnmpOid oid2(25);
    oid2.load(o);
    EXPECT_TRUE(oid2 == oid);
    // Starts with an element in it, so that loading the empty list has to clear old contents and
    // not just append nothing.
    U32List empty2(26, {5});
    empty2.load(o);
    EXPECT_TRUE(empty2.elements.empty());
}

// Pins the stored bytes, big-endian and including padding. A list takes 24 + 8n bytes: the count
// at offset 12, eight bytes per element from offset 16, and eight zero bytes at the end, so three
// elements make 48. Changing any of these bytes would change what existing records mean.
TEST(StoredValues, EntryLayouts) {
    struct Case {
        std::function<std::unique_ptr<mdb::Property>()> make;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {[] { return std::make_unique<U32List>(5, std::vector<unsigned>{}); },
         {0, 0, 0, 5, 0, 0, 0, 24, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {[] {
             return std::make_unique<U32List>(5, std::vector<unsigned>{1, 2, 3});
         },
         {0, 0, 0, 5, 0, 0, 0, 48, 0, 0, 1, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1,
          0, 0, 0, 0, 0, 0, 0, 2,  0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {[] { return std::make_unique<mdb::PropertyBlob>(6); },
         {0, 0, 0, 6, 0, 0, 0, 16, 0, 0, 0, 13, 0, 0, 0, 0}},
        {[] {
             return std::make_unique<mdb::PropertyBlob>(6, std::vector<uint8_t>{9, 8, 7, 6, 5});
         },
         {0, 0, 0, 6, 0, 0, 0, 24, 0, 0, 0, 13, 0, 0, 0, 5, 9, 8, 7, 6, 5, 0, 0, 0}},
        {[] {
             auto p = std::make_unique<mdb::PropertyString>(7, "abcde");
             // Inheritance is kept in the top bit of the type word, which turns type 3 into
             // 0x80000003.
             p->inherited = true;
             return p;
         },
         {0, 0, 0, 7, 0, 0, 0, 24, 0x80, 0, 0, 3, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0, 0, 0, 0}},
        {[] {
             return std::make_unique<mdb::PropertyVersion>(8, tql::version_t{1, 2});
         },
         {0, 0, 0, 8, 0, 0, 0, 32, 0, 0, 0, 10, 0, 0, 0, 1,
          0, 0, 0, 0, 0, 0, 0, 1,  0, 0, 0, 0,  0, 0, 0, 2}},
    };
    for (const Case& c : cases) {
        auto p = c.make();
        // Filled with a non-zero pattern, so padding that the encoder leaves unwritten shows up as
        // 0xAA in the comparison.
        std::vector<uint8_t> got(p->entrySize(), 0xAA);
        p->encodeValue(got.data());
        EXPECT_EQ(got, c.bytes) << p->number;
    }
    mdb::PropertyString n(9, "x");
    n.inherited = true;
    uint8_t h[12];
    // A null entry is a bare header of 12 bytes without a value. Its type word combines the
    // inherited bit 0x80000000, the null bit 0x40000000 and the type 3.
    n.writeNullHeader(h);
    EXPECT_EQ(get32(h + 4), 12u);
    EXPECT_EQ(get32(h + 8), 0xC0000003u);
}

// The largest 32-bit component must print unsigned, and dots at either end of a text add no
// components.
TEST(StoredValues, OidTexts) {
    EXPECT_EQ(oidToString({1, 3, 6, 1, 4294967295u}), "1.3.6.1.4294967295");
    EXPECT_EQ(oidToString({}), "");
    EXPECT_EQ(mdb::stringToOid("1.3.6.1"), (std::vector<uint32_t>{1, 3, 6, 1}));
    EXPECT_EQ(mdb::stringToOid(".1.3."), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(mdb::stringToOid("").empty());
}

// A record built by hand, entry by entry, stored as it is.
struct RawRecord {
    // The first four bytes are room for the length word, which storeIn fills in once the entries
    // are complete.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4);
    // Appends one entry with a length of 12 plus the value, without rounding. Type is the raw type
    // word, flag bits included, so a test can plant duplicates, nulls and wrong types.
    RawRecord& entry(uint32_t number, uint32_t type, std::vector<uint8_t> value) {
        size_t at = bytes.size();
        uint32_t len = 12 + uint32_t(value.size());
        bytes.resize(at + len);
        put32(bytes.data() + at, number);
        put32(bytes.data() + at + 4, len);
        put32(bytes.data() + at + 8, type);
        std::copy(value.begin(), value.end(), bytes.begin() + long(at) + 12);
        return *this;
    }
    // Allocates a chunk of exactly the record's size, then journals the bytes over it at the
    // block's file position plus the offset. The record's length word thereby takes the place of
    // the chunk's.
    mdb::ObjectRef storeIn(mdb::Engine& e) {
        put32(bytes.data(), uint32_t(bytes.size()));
        mdb::ObjectRef r = mdb::allocateChunk(uint32_t(bytes.size()), e);
        e.transactions.beginTransaction();
        e.transactions.journalWrite(bytes.data(), bytes.size(),
                                    uint64_t(r.block) * e.file.blockSize() + r.offset);
        e.transactions.endTransaction(true);
        return r;
    }
};

TEST_F(ObjectTest, LoadErrors) {
    mdb::ObjectRef r = RawRecord()
                           .entry(5, 1, {0, 0, 0, 1})
                           .entry(5, 1, {0, 0, 0, 2})
                           .entry(6, 0x80000002, {0, 0, 0, 3})
                           .entry(7, 0xC0000001, {})
                           .storeIn(*e);
    mdb::ObjectBuffer o = load(r);
    // Two entries carry number 5; the first one in the record is the one that loads.
    U32 five(5);
    five.load(o);
    EXPECT_EQ(five.value, 1u);
    // The stored type word is 0x80000002, and the message names type 2, without the flag bit. A
    // failed type check leaves both the value and the inherited flag of the property as they were.
    U32 six(6, 99);
    EXPECT_EQ(textOf<mdb::error_wrongtype>([&] { six.load(o); }),
              "Attempt to read badly typed property id 6 in object " + mdb::toString(r) +
                  " had type ID 2, wanted 1");
    EXPECT_EQ(six.value, 99u);
    EXPECT_FALSE(six.inherited);
    // An explicit null throws as well, but the inherited flag has been taken from the entry by
    // then.
    U32 seven(7);
    EXPECT_EQ(textOf<mdb::error_explicit_nullprop>([&] { seven.load(o); }),
              "Attempt to read (E)null property \"7\"");
    EXPECT_TRUE(seven.inherited);
    // No entry exists for 8, which is the implicit null; the flag set beforehand is cleared
    // although load throws.
    U32 eight(8);
    eight.inherited = true;
    EXPECT_EQ(textOf<mdb::error_implicit_nullprop>([&] { eight.load(o); }),
              "Attempt to read (I)null property \"8\"");
    EXPECT_FALSE(eight.inherited);

    // The duplicate goes at the next rewrite, with a warning.
    TraceCapture t(mdb::kTraceWarnings);
    mdb::ObjectBuffer u = mdb::Object::beginUpdate(r, *e);
    u.setProperty(U32(5, 3), false);
    EXPECT_TRUE(t.has("MDB: Object at block " + std::to_string(r.block) + " offset " +
                      std::to_string(r.offset) + " had duplicate instances of property id 5"));
    // The second argument says whether a missing property may be added: with false the call
    // throws, with true it creates the entry.
    EXPECT_EQ(textOf<mdb::error_implicit_nullprop>([&] { u.setProperty(U32(9, 1), false); }),
              "Attempt to read (I)null property \"9\"");
    u.setProperty(U32(9, 1), true);
    // Replaces a value of type 2 by an explicit null of type 3, which shrinks the entry from 16 to
    // 12 bytes.
    u.setProperty(mdb::PropertyString(6), false, true);
    u.removeProperty(7, false);
    EXPECT_EQ(textOf<mdb::error_implicit_nullprop>([&] { u.removeProperty(7, false); }),
              "Attempt to read (I)null property \"7\"");
    // With true, removing a property that is already gone is accepted.
    u.removeProperty(7, true);
    mdb::ObjectRef r2 = mdb::storeObject(u);
    EXPECT_FALSE(u.loaded());
    mdb::ObjectBuffer o2 = load(r2);
    // The length word, 5 with its new value, the bare null header of 6, and 9: 48 bytes, with the
    // second 5 and the 7 gone.
    EXPECT_EQ(o2.recordLength(), 4u + 16 + 12 + 16);
    five.load(o2);
    EXPECT_EQ(five.value, 3u);
    mdb::PropertyString six2(6);
    EXPECT_THROW(six2.load(o2), mdb::error_explicit_nullprop);

    // Damaged entries.
    mdb::ObjectRef z = RawRecord().entry(1, 1, {0, 0, 0, 1}).storeIn(*e);
    mdb::ObjectBuffer zb = mdb::Object::beginUpdate(z, *e);
    // Skips the record's length word and the entry's number to reach the entry's length. A walk
    // adds that length to get to the next entry, so zero would keep it in place forever; looking
    // for number 2 forces the walk past entry 1.
    put32(zb.recordForUpdate() + 4 + 4, 0);
    EXPECT_EQ(textOf<mdb::error_need_repair>([&] { U32(2).load(zb); }),
              "Property of zero size in " + mdb::toString(z));
    EXPECT_THROW(zb.setProperty(U32(2, 1), true), mdb::error_need_repair);
    // The blob's count claims 4096 bytes, but its entry ends right after the count.
    mdb::ObjectRef big = RawRecord().entry(1, 13, {0, 0, 0x10, 0}).storeIn(*e);
    EXPECT_THROW(mdb::PropertyBlob(1).load(load(big)), mdb::error_need_repair);
    EXPECT_EQ(textOf<mdb::error_nullobj>([&] { load(mdb::ObjectRef{}); }),
              "Attempt to read null object");
    EXPECT_EQ(textOf<mdb::error_internal>([&] { mdb::Object::beginUpdate(mdb::ObjectRef{}, *e); }),
              "Object update begun on null object");
}

// A record's length word read from the file must keep the record inside its
// block and hold at least itself; every reader refuses it otherwise, before
// anything walks its entries.
TEST(ObjectRecords, ARecordWhoseLengthLeavesItsBlockIsDamaged) {
    struct Case {
        const char* label;
        // Replaces the record's length word. The values are even, so the refusal comes from the
        // length and not from the free bit.
        uint32_t word;
        bool damaged;
    };
    // The record starts at 8172, so a length of 20 ends exactly at 8192 and is accepted, while 22
    // would end at 8194.
    const Case cases[] = {
        {"far past the block", 0x7FFFFFF0, true},  {"two bytes past the block", 22, true},
        {"shorter than its length word", 2, true}, {"zero", 0, true},
        {"up to the last byte", 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new database for each case, because the accepted case ends with its record deleted.
        SimDb db;
        mdb::Engine& e = db.open();
        mdb::ObjectRef r = RawRecord().entry(1, 1, {0, 0, 0, 1}).storeIn(e);
        ASSERT_EQ(r.offset, 8192u - 20);  // the last 20 bytes of its block
        uint8_t word[4];
        put32(word, c.word);
        e.transactions.beginTransaction();
        e.transactions.journalWrite(word, 4, uint64_t(r.block) * 8192 + r.offset);
        e.transactions.endTransaction(true);
        const std::string text = "Object at " + mdb::toString(r) + " is damaged";
        // The delete has to come last: in the undamaged case it frees the chunk that the other
        // readers need.
        const std::pair<const char*, std::function<void()>> readers[] = {
            {"load", [&] { mdb::ObjectBuffer::load(r, e); }},
            {"fetch", [&] { mdb::ObjectBuffer::fetch(r, e); }},
            {"beginUpdate", [&] { mdb::Object::beginUpdate(r, e); }},
            {"deleteObject", [&] { mdb::deleteObject(r, true, e); }},
        };
        for (const auto& [name, read] : readers) {
            if (c.damaged) {
                EXPECT_EQ(textOf<mdb::error_need_repair>(read), text) << name;
            } else {
                EXPECT_NO_THROW(read()) << name;
            }
        }
        // A delete that throws must not leave its transaction open either.
        EXPECT_FALSE(e.transactions.inTransaction());
        // A refused delete freed nothing: the chunk keeps its word.
        if (c.damaged) {
            EXPECT_EQ(get32(e.cache.get(r.block) + r.offset), c.word);
        }
    }
}

TEST_F(ObjectTest, AnUnchangedRecordWritesNothingAndAChangedOneItsWholeChunk) {
    mdb::PropertyString s(1, "some text here");
    U32 u(2, 5);
    mdb::ObjectRef r = store({&s, &u});
    uint32_t before = e->journal.position();
    uint64_t commits = e->journal.metrics().commits;
    mdb::ObjectBuffer o = mdb::Object::beginUpdate(r, *e);
    // Storing an unmodified buffer keeps the reference and leaves the journal where it was; the
    // same holds below for serializing equal properties over the record.
    EXPECT_EQ(mdb::storeObject(o), r);
    EXPECT_EQ(e->journal.position(), before);
    EXPECT_EQ(store({&s, &u}, r), r);
    EXPECT_EQ(e->journal.position(), before);
    EXPECT_EQ(e->journal.metrics().commits, commits);
    o = mdb::Object::beginUpdate(r, *e);
    o.setProperty(U32(2, 6), false);
    EXPECT_EQ(mdb::storeObject(o), r);
    uint32_t s0 = load(r).recordLength();
    EXPECT_EQ(s0, 4u + 32 + 16);
    // Only a four-byte value changed, yet the journal grows by one update entry sized for the
    // whole 52-byte record, plus 24 bytes around it.
    EXPECT_EQ(e->journal.position(), before + 16 + mdb::format::updateEntrySize(s0) + 8);
    // A bigger record moves within its block when it fits there.
    o = mdb::Object::beginUpdate(r, *e);
    // The string entry grows from 32 to 112 bytes and the record from 52 to 132, too much for its
    // chunk.
    o.setProperty(mdb::PropertyString(1, std::string(100, 'x')), false);
    mdb::ObjectRef moved = mdb::storeObject(o);
    EXPECT_EQ(moved.block, r.block);
    EXPECT_NE(moved.offset, r.offset);
    mdb::PropertyString back(1);
    back.load(load(moved));
    EXPECT_EQ(back.value, std::string(100, 'x'));
}

// Allocation cuts from the end of the free chunk, so the three chunks start at 8092, 8032 and 7992
// and the free remainder stays at offset 0.
TEST_F(ObjectTest, ChunksSplitFromTheEndAndMergeWithBothNeighbours) {
    uint32_t b = 8192;
    mdb::ObjectRef a = mdb::allocateChunk(100, *e);
    EXPECT_EQ(a.offset, b - 100);
    mdb::ObjectRef m = mdb::allocateChunk(60, *e);
    EXPECT_EQ(m.offset, b - 160);
    mdb::ObjectRef c = mdb::allocateChunk(40, *e);
    EXPECT_EQ(c.offset, b - 200);
    // Reads a chunk's length word from the cached block; 7992 | 1 at offset 0 means 7992 free
    // bytes.
    auto word = [&](uint32_t off) { return get32(e->cache.get(a.block) + off); };
    EXPECT_EQ(word(0), (b - 200) | 1);
    EXPECT_EQ(word(c.offset), 40u);
    // Frees one chunk in a transaction of its own. The returned offset is the handle's after
    // merging, so 0 shows that the chunk was absorbed by the free one at the start of the block.
    auto freeAt = [&](mdb::ObjectRef r) {
        e->transactions.beginTransaction();
        mdb::ChunkHandle h(*e, r.block, r.offset, e->readBlockCopy(r.block));
        h.free();
        e->transactions.endTransaction(true);
        return h.offset;
    };
    // Free the outer ones first, then the middle: one free chunk of all.
    EXPECT_EQ(freeAt(a), a.offset);
    EXPECT_EQ(word(a.offset), 100u | 1);
    EXPECT_EQ(freeAt(c), 0u);  // merged with the free start of the block
    EXPECT_EQ(word(0), (b - 160) | 1);
    EXPECT_EQ(mark(a.block), mdb::mark::kUsed);
    // Joins 8032 free bytes before it, its own 60 and the 100 after it into the full 8192, and
    // with that the block's mark turns to empty.
    EXPECT_EQ(freeAt(m), 0u);
    EXPECT_EQ(word(0), b | 1);
    EXPECT_EQ(mark(a.block), mdb::mark::kEmpty);

    TraceCapture t(mdb::kTraceNotes);
    mdb::ChunkHandle h(*e, a.block, 0, e->readBlockCopy(a.block));
    e->transactions.beginTransaction();
    EXPECT_EQ(textOf<mdb::error_internal>([&] { h.split(b + 8); }),
              "Attempted to split undersized object");
    EXPECT_EQ(textOf<mdb::error_internal>([&] { h.split(33); }),
              "Attempted to allocate an odd-sized object");
    // A request for the whole chunk leaves nothing to split off, so the handle stays at offset 0.
    h.split(b);
    EXPECT_TRUE(t.has("MDB:  - size matches request, returning untouched"));
    EXPECT_EQ(h.offset, 0u);
    e->transactions.abortTransaction();
}

TEST_F(ObjectTest, DeleteFreesTheChunkAndTheHookAndIndexesSeeEveryChange) {
    std::vector<std::string> calls;
    e->objectHook = [&](mdb::ObjectRef r, bool async) {
        calls.push_back("hook " + mdb::toString(r) + (async ? " async" : ""));
    };
    // Logs the record before and after a change; an empty image stands for no record on that side.
    e->indexUpdater = [&](const mdb::ObjectImage& before, const mdb::ObjectImage& after) {
        auto text = [](const mdb::ObjectImage& i) {
            if (i.empty()) return std::string("none");
            // Drops the free bit so that the text shows the plain length.
            uint32_t len = get32(i.record()) & ~1u;
            return mdb::toString(i.ref) + "/" + std::to_string(len);
        };
        calls.push_back("index " + text(before) + " -> " + text(after));
    };
    U32 u(1, 1);
    mdb::ObjectRef r = store({&u});
    std::string rt = mdb::toString(r);
    mdb::ObjectBuffer o = mdb::Object::beginUpdate(r, *e);
    mdb::storeObject(o);
    store({&u}, r);
    TraceCapture t(mdb::kTraceDetail);
    mdb::deleteObject(r, true, *e);
    EXPECT_TRUE(t.has("MDB: ALLOC-CHANGE: free'd " + rt));
    // Rewrites that change nothing still reach the index updater and the hook. Stores call the
    // index updater first, whereas the delete calls the hook first, with async set.
    std::vector<std::string> want = {
        "index none -> " + rt + "/20",          "hook " + rt,
        "index " + rt + "/20 -> " + rt + "/20", "hook " + rt,
        "index " + rt + "/20 -> " + rt + "/20", "hook " + rt + " async",
        "index " + rt + "/20 -> none",
    };
    EXPECT_EQ(calls, want);
    // The chunk went into the free one before it.
    mdb::ObjectRef start{r.block, 0};
    EXPECT_EQ(textOf<mdb::error_need_repair>([&] { load(start); }), "Attempt to load placeholder");
    EXPECT_EQ(textOf<mdb::error_need_repair>([&] { mdb::ObjectBuffer::fetch(start, *e); }),
              "Attempt to fetch placeholder reference");
    EXPECT_EQ(mark(r.block), mdb::mark::kEmpty);
}

TEST_F(ObjectTest, AnAbortedStoreLeavesTheCommittedState) {
    U32 u(1, 1);
    mdb::ObjectRef keep = store({&u});
    e->transactions.beginTransaction();
    mdb::ObjectRef gone = store({&u});
    // Both calls run inside the transaction opened above, so its abort has to undo the new record
    // and bring back the deleted one.
    mdb::deleteObject(keep, true, *e);
    EXPECT_EQ(mark(keep.block), mdb::mark::kUsed);  // gone still lives there
    e->transactions.abortTransaction();
    U32 back(1);
    back.load(load(keep));
    EXPECT_EQ(back.value, 1u);
    EXPECT_EQ(mark(keep.block), mdb::mark::kUsed);
    (void)gone;
}

TEST_F(ObjectTest, TheSerializationCacheTakesEachNumberOnceAndRefusesOverflow) {
    cache().reset();
    U32(7, 1).serialize(cache());
    U32(7, 2).serialize(cache());
    EXPECT_EQ(cache().length(), 16u);
    EXPECT_EQ(get32(cache().data() + 12), 1u);
    // The entry takes 16 + 8152 = 8168 bytes; with the 16 already there the cache holds 8184, and
    // the next 16-byte entry no longer fits in the remaining 8.
    mdb::PropertyBlob filler(8, std::vector<uint8_t>(8192 - 40));
    filler.serialize(cache());
    EXPECT_EQ(cache().length(), 8192u - 8);
    EXPECT_EQ(textOf<mdb::error_bigobj>([&] { U32(9, 1).serialize(cache()); }),
              "No space in serialization cache for property 9");
    EXPECT_EQ(cache().length(), 8192u - 8);
    // Full but for the length word: such a record fits its block exactly.
    mdb::ObjectRef r = mdb::storeSerialized(mdb::ObjectRef{}, *e);
    EXPECT_EQ(r.offset, 4u);
    EXPECT_EQ(load(r).recordLength(), 8192u - 4);
    cache().reset();
    // This entry fills the cache to its last byte, which serialize accepts, but with the length
    // word the record would need 8196 bytes, so it is the store that refuses it.
    mdb::PropertyBlob all(8, std::vector<uint8_t>(8192 - 16));
    all.serialize(cache());
    EXPECT_EQ(cache().length(), 8192u);
    EXPECT_THROW(mdb::storeSerialized(mdb::ObjectRef{}, *e), mdb::error_bigobj);
}

}  // namespace
}  // namespace mdbtest
