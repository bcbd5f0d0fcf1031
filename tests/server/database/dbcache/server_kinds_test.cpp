// The kinds the server keeps: what an action, a series number and a mark
// entry do with every request value and how they load and encode (one
// table per kind), the series allocation with its requests, its deadline
// and its deferral to the end of the transaction, and the assertions of
// compare.
#include "server/database/dbcache/server_kinds.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "queues/qdialog.h"
#include "server/database/dbcache/transaction_lists.h"
#include "server/database/mdb/storage.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/property_fixture.h"

namespace dbtest {
namespace {

using namespace dbcache::pflag;
using dbcache::InheritanceChain;
using dbcache::ValueSlot;

constexpr uint32_t kReleaseKey = 201;
constexpr uint32_t kActiveMark = 65;
const uint32_t kBlockFlags = noInherit | computed;

using Request = std::function<std::unique_ptr<tql::property_t>()>;

// Wraps one of the plain factory functions below. Every call of the returned request makes a new
// value and marks it null, so cases never share one.
Request nullOf(std::unique_ptr<tql::property_t> (*make)()) {
    return [make] {
        auto q = make();
        q->is_null = true;
        return q;
    };
}
std::unique_ptr<tql::property_t> index5() { return tql::property_index_t::create(kProp, 5); }
std::unique_ptr<tql::property_t> text() { return tql::property_string_t::create(kProp, "x"); }
// The same value as index5, but sent with the inherited flag, to show that an action takes it like
// any other press.
std::unique_ptr<tql::property_t> inheritRequest() {
    return tql::property_index_t::create(kProp, 5, int32_t(inherited));
}

// --- request values ------------------------------------------------------------

struct RequestCase {
    const char* label;
    std::function<std::unique_ptr<dbcache::PropertySchema>()> make;
    Request request;
    std::string refusal;  // empty: accepted
    // Compared only when the request is refused; accepted cases leave it at its default.
    int32_t code = 0;
    bool holdsValue = false;  // what the slot holds after an accepted one
};

class ServerKindRequests : public ::testing::TestWithParam<RequestCase> {
  protected:
    void SetUp() override { openFixtureDatabase(); }
};

TEST_P(ServerKindRequests, TakeOrRefuseEveryValue) {
    const RequestCase& c = GetParam();
    auto schema = c.make();
    FixtureHandler h(classid::Check, freshId());
    // Built on an empty reference, so no stored record stands behind the slot and its content
    // comes from initialValue and the request alone.
    InheritanceChain chain(mdb::ObjectRef{});
    ValueSlot slot;
    schema->initialValue(slot);
    auto q = c.request();
    try {
        schema->fromTql(*q, h, chain, slot);
        schema->afterUpdate(h, chain, slot);
        // Getting here means the request was accepted. A case that expected a refusal fails on
        // this line and prints the text it was waiting for.
        EXPECT_EQ(c.refusal, "");
        EXPECT_EQ(bool(slot.value), c.holdsValue);
        // Holds even for the request that carried the inherited flag: no state bit is left on the
        // slot.
        EXPECT_EQ(slot.state, 0u);
    } catch (const errors::tql& e) {
        // An unexpected refusal ends here too and fails, because its text is compared with the
        // empty string.
        EXPECT_EQ(e.text(), c.refusal);
        EXPECT_EQ(e.code(), c.code);
    }
}

auto action() {
    return [] { return std::make_unique<dbcache::PropertyActionSchema>(kProp, noInherit); };
}
auto block() {
    return [] { return std::make_unique<dbcache::PropertyTSDBBlockSchema>(kProp, kBlockFlags); };
}
// The predicate says yes for everything, so no result in these tests depends on its answer.
auto mark() {
    return [] {
        return std::make_unique<dbcache::PropertyMarkIndexSchema>(
            kProp, kBlockFlags,
            [](const dbcache::NodetypeSchema&, int32_t, const dbcache::ValueVector&) {
                return true;
            });
    };
}

// Both texts are compared whole with those of the thrown errors, so a change of wording there has
// to be repeated here.
const char kMarkRefusal[] = "Cannot updated property comment";
const char kBlockRefusal[] = "Attempted update of TSDB index";

// The three kinds differ most on null: an action counts it as a press and holds a value
// afterwards, a block accepts it and stays empty, and a mark refuses it like any other value.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ServerKindRequests,
    ::testing::Values(RequestCase{"action any value", action(), index5, "", 0, true},
                      RequestCase{"action null", action(), nullOf(text), "", 0, true},
                      RequestCase{"action inherit request", action(), inheritRequest, "", 0, true},
                      RequestCase{"block value", block(), index5, kBlockRefusal, 10},
                      RequestCase{"block text", block(), text, kBlockRefusal, 10},
                      RequestCase{"block null", block(), nullOf(index5), "", 0, false},
                      RequestCase{"mark value", mark(), index5, kMarkRefusal, 15},
                      RequestCase{"mark null", mark(), nullOf(index5), kMarkRefusal, 15}),
    testnames::ByLabel());

// --- stored objects --------------------------------------------------------------

class ServerKinds : public ::testing::Test {
  protected:
    void SetUp() override {
        openHandlerWorld();
        setLogMask(~0u);
    }
    // Some tests narrow the mask, which is not part of the fixture, so all bits are switched on
    // again for whatever runs next.
    void TearDown() override { setLogMask(~0u); }

    // Starts from an empty map, so the result holds exactly what the schema wrote; an empty result
    // means the property is not shown.
    tql::property_map encodeInto(const dbcache::PropertySchema& schema, InheritanceChain& chain) {
        tql::property_map map;
        schema.encodeInto(chain, map, 0);
        return map;
    }
};

TEST_F(ServerKinds, AnActionIsNeverStoredAndShowsAsANullValueWithItsFlags) {
    // Captured by reference in the predicate below, so changing it later in the test changes what
    // the same schema answers.
    bool available = true;
    dbcache::PropertyActionSchema release(kReleaseKey, noInherit | disabled,
                                          [&](InheritanceChain&) { return available; });
    // An entry placed in the record under the action's own key, to show that loading ignores it
    // and leaves the slot empty.
    mdb::PropertyBool stray(kReleaseKey, true);
    InheritanceChain chain(storeRecord(freshId(), std::nullopt, &stray, false, false));
    ValueSlot slot;
    release.loadValue(chain, slot);
    EXPECT_FALSE(slot.value);
    FixtureHandler h(classid::Node, freshId());
    release.fromTql(*index5(), h, chain, slot);
    EXPECT_TRUE(dbcache::PropertyActionSchema::pressed(slot));
    // The slot is pressed at this point, so an action that did get stored would appear in the new
    // record. Serialising must happen between beginRecord and storeSerialized, which turns the
    // collected entries into an object.
    mdb::SerializationCache& c = beginRecord(freshId(), std::nullopt);
    release.serialize(c, chain, slot);
    InheritanceChain written(mdb::storeSerialized(mdb::ObjectRef{}));
    mdb::PropertyBool entry(kReleaseKey);
    // This exception is how a missing entry shows itself, so it proves that the press was not
    // written.
    EXPECT_THROW(entry.load(written.level(0)), mdb::error_implicit_nullprop);

    tql::property_map map = encodeInto(release, written);
    ASSERT_EQ(map.count(kReleaseKey), 1u);
    const tql::property_t& shown = *map.at(kReleaseKey);
    EXPECT_TRUE(shown.is_null);
    EXPECT_EQ(shown.type(), tql::property_action_t::code_);
    EXPECT_EQ(uint32_t(shown.modifiers), noInherit | disabled);
    // With the predicate now answering no, the action disappears from the map altogether instead
    // of being shown as a null value.
    available = false;
    EXPECT_TRUE(encodeInto(release, written).empty());
    EXPECT_EQ(release.encode(slot, written, 0), nullptr);
}

struct BlockCase {
    const char* label;
    std::optional<uint32_t> stored;  // none: no entry
    bool storedNull;
    bool marked;
    uint32_t flags;
    bool debugLog;
    std::optional<uint32_t> shown;  // none: a null value
    // Counted per encoding; the test encodes twice and doubles it.
    size_t warnings;
};

class BlockEncoding : public ServerKinds, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockEncoding, ShowsTheNumberOrMinusOne) {
    const BlockCase& c = GetParam();
    // ~2u clears just the bit with value 2, the debug bit, and leaves the other messages on.
    setLogMask(c.debugLog ? ~0u : ~2u);
    dbcache::PropertyTSDBBlockSchema schema(kProp, c.flags);
    dbcache::StoredSeries entry(kProp, c.stored.value_or(0));
    // Without a stored number the entry pointer is null and the record gets no entry, so the 0
    // that fills the unused entry never reaches it.
    InheritanceChain chain(
        storeRecord(freshId(), std::nullopt, c.stored ? &entry : nullptr, c.storedNull, c.marked));
    // Starts after the record is stored, so the count below covers only loading and encoding.
    LogCapture log;
    ValueSlot slot;
    schema.loadValue(chain, slot);
    EXPECT_EQ(slot.state, 0u);
    // Collects the results of both ways to encode, the direct call and the map, so that one loop
    // holds them to the same expectations. The one from the map is cloned because the map keeps
    // its own.
    std::vector<std::unique_ptr<tql::property_t>> shown;
    shown.push_back(schema.encode(slot, chain, 0));
    tql::property_map map = encodeInto(schema, chain);
    ASSERT_EQ(map.count(kProp), 1u);
    shown.push_back(map.at(kProp)->clone());
    for (const auto& value : shown) {
        ASSERT_TRUE(value);
        EXPECT_EQ(uint32_t(value->modifiers), c.flags);
        // Tests whether a number is expected at all, not its value, so an expected 0 would still
        // count as a number.
        EXPECT_EQ(value->is_null, !c.shown);
        if (c.shown) {
            EXPECT_EQ(static_cast<const tql::property_index_t&>(*value).value, *c.shown);
        }
    }
    // For the case "none", one warning per encoding makes two lines; with the debug bit off there
    // are none.
    EXPECT_EQ(log.lines.size(), 2 * c.warnings);
    if (!log.lines.empty()) {
        // A search that may only match at position 0, in other words a prefix test, which leaves
        // the rest of the message open.
        EXPECT_EQ(log.lines[0].first.rfind("Warning: Unable to load non-null property comment", 0),
                  0u);
    }
}

// A missing number and an explicit null both show as 0xFFFFFFFF, which is -1 in 32 bits, with a
// warning under the debug bit. Only the nullable flag turns that into a null value, and then
// without a warning.
INSTANTIATE_TEST_SUITE_P(
    Records, BlockEncoding,
    ::testing::Values(
        BlockCase{"stored", 7u, false, false, kBlockFlags, true, 7u, 0},
        BlockCase{"stored inherited mark ignored", 7u, false, true, kBlockFlags, true, 7u, 0},
        BlockCase{"none", {}, false, false, kBlockFlags, true, 0xFFFFFFFFu, 1},
        BlockCase{"none quietly", {}, false, false, kBlockFlags, false, 0xFFFFFFFFu, 0},
        BlockCase{"explicit null", 7u, true, false, kBlockFlags, true, 0xFFFFFFFFu, 1},
        BlockCase{"none nullable", {}, false, false, kBlockFlags | nullable, true, {}, 0}),
    testnames::ByLabel());

// The same flags as the case "none" above, which shows -1. Here the chain has no record at all,
// and nothing is shown.
TEST_F(ServerKinds, TheTemplateObjectHasNoSeriesNumber) {
    dbcache::PropertyTSDBBlockSchema schema(kProp, kBlockFlags);
    InheritanceChain chain(mdb::ObjectRef{});
    ValueSlot slot;
    schema.initialValue(slot);
    EXPECT_EQ(schema.encode(slot, chain, 0), nullptr);
    EXPECT_TRUE(encodeInto(schema, chain).empty());
    EXPECT_TRUE(schema.isTsdbProperty());
}

TEST_F(ServerKinds, AMarkEntryIsKeptInTheRecordButNeverShown) {
    auto schema = mark()();
    mdb::PropertyMarkIndex entry(kProp);
    InheritanceChain chain(storeRecord(freshId(), std::nullopt, &entry, false, false));
    ValueSlot slot;
    schema->loadValue(chain, slot);
    ASSERT_TRUE(slot.value);
    EXPECT_EQ(schema->encode(slot, chain, 0), nullptr);
    EXPECT_TRUE(encodeInto(*schema, chain).empty());
    // Writes the loaded slot to a second record and reads it back into a fresh slot, so the entry
    // is known to survive a rewrite although clients never see it.
    mdb::SerializationCache& c = beginRecord(freshId(), std::nullopt);
    schema->serialize(c, chain, slot);
    InheritanceChain written(mdb::storeSerialized(mdb::ObjectRef{}));
    ValueSlot again;
    schema->loadValue(written, again);
    EXPECT_TRUE(again.value);
}

TEST(ServerKindsDeathTest, ComparingIsAnAssertion) {
    mdb::PropertyBool a(kProp), b(kProp);
    dbcache::PropertyActionSchema actionKind(kProp, 0);
    dbcache::PropertyTSDBBlockSchema blockKind(kProp, 0);
    auto markKind = mark()();
    // The expected text is a regular expression, so the parentheses are escaped; otherwise they
    // would be read as a group and not as characters.
    EXPECT_DEATH(actionKind.compare(a, b), "PropertyActionSchema::compare\\(\\) invoked");
    EXPECT_DEATH(blockKind.compare(a, b), "PropertyTSDBBlockSchema::compare\\(\\) invoked");
    EXPECT_DEATH(markKind->compare(a, b), "PropertyMarkIndex::compare\\(\\) invoked");
}

// --- series allocation -------------------------------------------------------------

tsdb::time_series_layout_t layout() {
    tsdb::time_series_layout_t l;
    l.data_type = 3;
    l.levels.push_back({1440, 0});
    return l;
}

class Allocation : public ServerKinds {
  protected:
    void SetUp() override {
        ServerKinds::SetUp();
        reset();
    }
    // The fake port is shared by all the tests, so its lists are emptied to let a test, or one row
    // of a table, compare exactly the calls it caused.
    static void reset() {
        port().createdSeries.clear();
        port().createdLayouts.clear();
        port().syncDeletedSeries.clear();
        port().silent = false;
    }
    void TearDown() override {
        port().silent = false;
        ServerKinds::TearDown();
    }
    static FakeServerPort& port() { return serverPort(); }

    // The slot must hold a value and that value must be a StoredSeries; neither is checked here.
    static uint32_t series(const ValueSlot& slot) {
        return static_cast<const dbcache::StoredSeries&>(*slot.value).value;
    }
    // Starts with the inherited bit set, so a state of 0 afterwards proves that allocateIf cleared
    // it. No number leaves the slot empty, which is a different start from holding kNoSeries.
    static ValueSlot holding(std::optional<uint32_t> number) {
        ValueSlot slot;
        slot.state = inherited;
        if (number) slot.value = std::make_unique<dbcache::StoredSeries>(kTsdbIndex, *number);
        return slot;
    }
};

TEST_F(Allocation, EachCombinationOfWantAndNumber) {
    const auto l = layout();
    struct Row {
        const char* label;
        bool wanted;
        std::optional<uint32_t> held;
        uint32_t after;
        std::vector<uint32_t> created;
        std::vector<uint32_t> deleted;
    } rows[] = {
        {"missing, not wanted", false, {}, dbcache::kNoSeries, {}, {}},
        {"none, not wanted", false, dbcache::kNoSeries, dbcache::kNoSeries, {}, {}},
        {"held, not wanted", false, 42u, dbcache::kNoSeries, {}, {42}},
        {"missing, wanted", true, {}, 500, {500}, {}},
        {"held, wanted", true, 42u, 42, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        reset();
        ValueSlot slot = holding(r.held);
        dbcache::allocateIf(r.wanted, slot, kTsdbIndex, &l);
        EXPECT_EQ(slot.state, 0u);
        EXPECT_EQ(series(slot), r.after);
        EXPECT_EQ(port().createdSeries, r.created);
        EXPECT_EQ(port().syncDeletedSeries, r.deleted);
    }
    // The reset at the start of the last row emptied the list, and "held, wanted" creates nothing.
    // A row that allocates must therefore not be put last.
    ASSERT_EQ(port().createdLayouts.size(), 0u);
    // The one combination the table leaves out: wanted while the slot holds kNoSeries. It must
    // lead to a creation, just like an empty slot.
    ValueSlot slot = holding(dbcache::kNoSeries);
    dbcache::allocateIf(true, slot, kTsdbIndex, &l);
    ASSERT_EQ(port().createdLayouts.size(), 1u);
    EXPECT_EQ(port().createdLayouts[0].levels.size(), 1u);
}

TEST_F(Allocation, ADeletionLogsUnderTheDebugBitAndWaitsForTheCommit) {
    LogCapture log;
    ValueSlot slot = holding(42);
    mdb::beginTransaction();
    // The layout may be null here because it is needed only when a series is wanted.
    dbcache::allocateIf(false, slot, kTsdbIndex, nullptr);
    // Inside a transaction the request is held back, unlike in the table above, where the same
    // call deletes at once.
    EXPECT_TRUE(port().syncDeletedSeries.empty());
    storeRecord(freshId(), std::nullopt, nullptr, false, false);
    mdb::endTransaction(false);
    EXPECT_EQ(port().syncDeletedSeries, std::vector<uint32_t>{42});
    // Checked before the second deletion below, which runs while the capture is still active.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], (std::pair<std::string, int32_t>{"De-allocating backend buffer", 2}));

    // An abort keeps the series the object still names.
    ValueSlot kept = holding(43);
    mdb::beginTransaction();
    dbcache::allocateIf(false, kept, kTsdbIndex, nullptr);
    mdb::abortTransaction();
    // Still the 42 of the first half, as nothing was reset in between: 43 was not deleted. The
    // empty pending list shows that a later commit will not delete it either.
    EXPECT_EQ(port().syncDeletedSeries, std::vector<uint32_t>{42});
    EXPECT_EQ(dbcache::pendingAfterCommit(), 0u);
}

TEST_F(Allocation, ASeriesMadeInAnAbortedTransactionIsDeletedAgain) {
    const auto l = layout();
    ValueSlot slot = holding({});
    mdb::beginTransaction();
    dbcache::allocateIf(true, slot, kTsdbIndex, &l);
    EXPECT_EQ(series(slot), 500u);
    // The creation is not held back like a deletion: the slot already has its number, so the abort
    // has to undo it at the port.
    mdb::abortTransaction();
    EXPECT_EQ(port().syncDeletedSeries, std::vector<uint32_t>{500});
    EXPECT_EQ(dbcache::pendingOnAbort(), 0u);

    ValueSlot committed = holding({});
    mdb::beginTransaction();
    dbcache::allocateIf(true, committed, kTsdbIndex, &l);
    storeRecord(freshId(), std::nullopt, nullptr, false, false);
    mdb::endTransaction(false);
    // Only the 500 of the aborted half is listed. The commit dropped the pending deletion of the
    // second series, so a later abort cannot remove a series in use.
    EXPECT_EQ(port().syncDeletedSeries, std::vector<uint32_t>{500});
    EXPECT_EQ(dbcache::pendingOnAbort(), 0u);
}

TEST_F(Allocation, AnUnansweredRequestTimesOutAndKeepsTheSlot) {
    const auto l = layout();
    // Keeps the port from answering, so the wait runs into its deadline. TearDown turns this off
    // again even when the test fails.
    port().silent = true;
    ValueSlot slot = holding(dbcache::kNoSeries);
    try {
        dbcache::allocateIf(true, slot, kTsdbIndex, &l);
        ADD_FAILURE() << "no timeout";
    } catch (const errors::remote_error& e) {
        EXPECT_EQ(e.message(), "Timeout waiting for RETURN_CREATE_TIMESERIES");
    }
    // The number is put into the slot only after an answer, so a timeout leaves the old value.
    EXPECT_EQ(series(slot), dbcache::kNoSeries);
}

TEST(AllocationDeathTest, WantedWithoutALayoutIsAnAssertion) {
    ValueSlot slot;
    EXPECT_DEATH(dbcache::allocateIf(true, slot, kTsdbIndex, nullptr),
                 "allocateIf got no layout but should_be_allocated is set");
}

}  // namespace
}  // namespace dbtest
