// The large-image kind: the request values it takes and refuses, one
// table; a replaced image freed only by the commit; and an update that
// fails after its new bytes were written, whose abort leaves the old image
// in place and readable.
#include "server/database/dbcache/large_png.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/transaction_lists.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/property_fixture.h"

namespace dbtest {
namespace {

using namespace dbcache::pflag;
using dbcache::InheritanceChain;
using dbcache::ValueSlot;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLargeImage = 4306;
// The mark expected on the block of a live large object. After the object is freed its block must
// show some other value.
constexpr uint8_t kLobMark = 7;

// Gives bytes that begin with the eight-byte PNG signature and go on with fill. Nothing after the
// signature is a real image: png(8, 0) is the signature alone, and png(10, 5) adds two bytes of 5.
Bytes png(size_t size, uint8_t fill) {
    Bytes b = {137, 80, 78, 71, 13, 10, 26, 10};
    b.resize(size, fill);
    return b;
}

std::unique_ptr<tql::property_t> lob(Bytes bytes) {
    return tql::property_lob_t::create(kLargeImage, std::move(bytes));
}

struct RequestCase {
    const char* label;
    // A function and not a property, because googletest copies its parameters and a unique_ptr
    // cannot be copied. Each test makes its own request.
    std::function<std::unique_ptr<tql::property_t>()> request;
    // Empty when the request must be accepted.
    std::string refusal;
};

class LargeImageRequests : public ::testing::TestWithParam<RequestCase> {
  protected:
    void SetUp() override { openHandlerWorld(); }
};

TEST_P(LargeImageRequests, TakeOnlyPngImages) {
    const RequestCase& c = GetParam();
    dbcache::PropertyLargePNGDataSchema schema(kLargeImage, 0);
    FixtureHandler h(classid::View, freshId());
    // The object has no record, so there is no earlier image that an accepted request would
    // replace.
    InheritanceChain chain(mdb::ObjectRef{});
    auto q = c.request();
    // The request runs inside a transaction because an accepted image is written while it is
    // handled. The abort discards those bytes in every case.
    mdb::beginTransaction();
    EXPECT_EQ(refusal(schema, q.get(), h, chain), c.refusal);
    mdb::abortTransaction();
}

const char kNoPng[] = "Property largeImage: Not a valid png image";

INSTANTIATE_TEST_SUITE_P(
    Values, LargeImageRequests,
    ::testing::Values(
        RequestCase{"png", [] { return lob(png(8, 0)); }, ""},
        RequestCase{"png over several blocks", [] { return lob(png(20000, 0x5a)); }, ""},
        RequestCase{"seven bytes",
                    [] {
                        // The signature without its last byte: a value shorter than eight bytes is
                        // refused, even if all it has is right.
                        return lob({137, 80, 78, 71, 13, 10, 26});
                    },
                    kNoPng},
        RequestCase{"empty", [] { return lob({}); }, kNoPng},
        RequestCase{"text bytes",
                    [] {
                        // Eight bytes, so it is the content that is refused here and not the
                        // length.
                        return lob({'G', 'I', 'F', '8', '9', 'a', 0, 0});
                    },
                    kNoPng},
        RequestCase{"a blob is no large object",
                    [] { return tql::property_blob_t::create(kLargeImage, png(8, 0)); },
                    "Type mismatch for property largeImage struct tql::property_blob_t is not "
                    "struct tql::property_lob_t"},
        RequestCase{"null",
                    [] {
                        // The bytes are empty as well, but the refusal speaks of the null and not
                        // of a bad image: the null is noticed first.
                        auto q = lob({});
                        q->is_null = true;
                        return q;
                    },
                    "Null given for property largeImage"}),
    testnames::ByLabel());

class LargeImage : public ::testing::Test {
  protected:
    void SetUp() override { openHandlerWorld(); }

    // A record whose image is a new large object of bytes.
    mdb::ObjectRef storeImage(const Bytes& bytes) {
        mdb::beginTransaction();
        // writeLob gives the number under which the bytes are stored, and the record holds only
        // that number, as a signed value. It is turned back to unsigned wherever a block is
        // addressed.
        dbcache::StoredSigned number(kLargeImage, int32_t(mdb::writeLob(bytes)));
        mdb::ObjectRef ref = storeRecord(freshId(), std::nullopt, &number, false, false);
        mdb::endTransaction(false);
        return ref;
    }
    // Reads the number in the record, not the image. Comparing numbers shows whether a record
    // still refers to the same large object.
    static int32_t numberIn(mdb::ObjectRef ref) {
        InheritanceChain chain(ref);
        dbcache::StoredSigned n(kLargeImage);
        n.load(chain.level(0));
        return n.value;
    }
    // Reads the image through the schema, as an encoded property. The cast relies on the schema
    // having put a large object there; at() throws if it put nothing.
    static Bytes shown(mdb::ObjectRef ref, const dbcache::PropertySchema& schema) {
        InheritanceChain chain(ref);
        tql::property_map map;
        schema.encodeInto(chain, map, 0);
        return static_cast<const tql::property_lob_t&>(*map.at(kLargeImage)).value;
    }

    // Replaces the image of the record at ref inside a transaction that
    // commits when the request passes and aborts when it is refused; the
    // refusal. The record keeps its place.
    std::string replace(mdb::ObjectRef ref, const Bytes& bytes) {
        FixtureHandler h(classid::View, freshId());
        InheritanceChain chain(ref);
        auto q = lob(bytes);
        mdb::beginTransaction();
        // The slot carries the accepted value from the request to serialize, so both calls must
        // get the same one.
        ValueSlot slot;
        std::string refused = refusal(schema, q.get(), h, chain, &slot);
        if (!refused.empty()) {
            // The transaction has to be closed before this early return, or it would still be open
            // when the next one begins.
            mdb::abortTransaction();
            return refused;
        }
        // The rewritten record is begun with a fresh id. The tests follow it by its ref and look
        // at its image only.
        mdb::SerializationCache& c = beginRecord(freshId(), std::nullopt);
        schema.serialize(c, chain, slot);
        mdb::storeSerialized(ref);
        // The one entry is the old image, waiting to be freed. It has to survive until the commit,
        // since an abort would still need it.
        EXPECT_EQ(dbcache::pendingAfterCommit(), 1u);
        mdb::endTransaction(false);
        return "";
    }

    dbcache::PropertyLargePNGDataSchema schema{kLargeImage, 0};
};

TEST_F(LargeImage, AReplacedImageIsFreedByTheCommit) {
    // Different sizes and fill bytes, so that the old image cannot pass for the new one.
    const Bytes first = png(5000, 1), second = png(300, 2);
    mdb::ObjectRef ref = storeImage(first);
    int32_t old = numberIn(ref);
    EXPECT_EQ(shown(ref, schema), first);
    ASSERT_EQ(replace(ref, second), "");
    // The commit has worked off the list.
    EXPECT_EQ(dbcache::pendingAfterCommit(), 0u);
    int32_t now = numberIn(ref);
    // The old image still held its blocks while the new one was written, so the new one had to get
    // another number.
    EXPECT_NE(now, old);
    EXPECT_EQ(mdb::blockMark(uint32_t(now)), kLobMark);
    EXPECT_NE(mdb::blockMark(uint32_t(old)), kLobMark);
    EXPECT_EQ(shown(ref, schema), second);
}

TEST_F(LargeImage, AnUpdateRefusedAfterItsBytesWereWrittenKeepsTheOldImage) {
    const Bytes first = png(5000, 3);
    mdb::ObjectRef ref = storeImage(first);
    int32_t old = numberIn(ref);
    // 5000 bytes of 9 lack the signature. replace aborts the transaction on the refusal.
    EXPECT_EQ(replace(ref, Bytes(5000, 9)), "Property largeImage: Not a valid png image");
    // The old image must not stay on the list, or the next commit would free it while the record
    // still refers to it.
    EXPECT_EQ(dbcache::pendingAfterCommit(), 0u);
    // Read again from the block file, as after a reopen.
    dropCachedHandlers();
    EXPECT_EQ(numberIn(ref), old);
    EXPECT_EQ(mdb::blockMark(uint32_t(old)), kLobMark);
    Bytes back;
    // Reads the bytes by their number, past the schema, so that an error there could not hide
    // damage to the image.
    mdb::read_lob(uint32_t(old), back);
    EXPECT_EQ(back, first);
    EXPECT_EQ(shown(ref, schema), first);
}

TEST_F(LargeImage, AnInheritedImageIsNeverFreedByTheChild) {
    const Bytes parentImage = png(100, 4);
    mdb::ObjectRef parentRef = storeImage(parentImage);
    NodeId parent;
    {
        // storeImage returns only the ref, but a child names its parent by id, so the id is read
        // back from the record.
        InheritanceChain chain(parentRef);
        mdb::PropertyNodeId id(0);
        id.load(chain.level(0));
        parent = id.value;
    }
    dbcache::PropertyLobSchema inheritable(kLargeImage, nullable);
    // The child is stored without an image of its own; what it shows comes from the parent.
    mdb::ObjectRef child = storeRecord(freshId(), parent, nullptr, false, false);
    InheritanceChain chain(child);
    FixtureHandler h(classid::View, freshId());
    mdb::beginTransaction();
    auto q = lob(png(10, 5));
    ASSERT_EQ(refusal(inheritable, q.get(), h, chain), "");
    // Nothing is queued: the image being covered belongs to the parent's record. For an image of
    // the object's own, the count in replace is 1.
    EXPECT_EQ(dbcache::pendingAfterCommit(), 0u);
    mdb::abortTransaction();
    EXPECT_EQ(shown(parentRef, schema), parentImage);
}

// Googletest runs suites whose names end in DeathTest before the others.
TEST(LargeImageDeathTest, StoringNoImageIsAnAssertion) {
    openFixtureDatabase();
    dbcache::PropertyLargePNGDataSchema schema(kLargeImage, 0);
    InheritanceChain chain(mdb::ObjectRef{});
    ValueSlot empty;
    // The statement runs in a child process, so the assertion does not end the test program.
    EXPECT_DEATH(schema.serialize(mdb::engine().serializationCache, chain, empty),
                 "NULL value not supported");
}

}  // namespace
}  // namespace dbtest
