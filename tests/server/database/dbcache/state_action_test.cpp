// The state-action kind: what an object's record (its own action, the
// older bit masks, its inheritance parent) makes of state 3 when loaded and
// when encoded, one table; the request values it takes and refuses; and
// the states the class says an object lacks.
#include "server/database/dbcache/state_action.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/class_names.h"
#include "server/database/mdb/storage.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/property_fixture.h"

namespace dbtest {
namespace {

using namespace dbcache::pflag;
using dbcache::InheritanceChain;
using dbcache::PropertyStateActionSchema;
using dbcache::ValueSlot;

// Index 3 selects bit 3 in the masks and offsets the property number from kStateActionBase; the
// refusal texts below spell the same state as stateAction3.
constexpr uint32_t kIndex = 3;
constexpr uint32_t kNumber = dbcache::kStateActionBase + kIndex;
// 1 << 3 is 8, so a mask of 9 (kBit | 1) has states 0 and 3 set, and ~kBit has every state but 3.
constexpr uint32_t kBit = 1u << kIndex;

// States 0 to 3 exist.
class FourStates : public PropertyStateActionSchema::StateEnumeration {
  public:
    // The chain is ignored, so the answer is the same for any object: 3 exists and 7, used in the
    // last test, does not.
    bool stateExists(InheritanceChain&, uint32_t index) const override { return index < 4; }
};
// The schemas get the address of this object, so it has to outlive them; namespace scope sees to
// that.
const FourStates kFourStates;

enum class Entry { none, null, warn, alert, alertMarked };

// An absent mask and a mask of 0 are different records: absent writes no entry, 0 writes an entry
// with no bit set. The default arguments let {} stand for a record with neither action nor masks.
struct Stored {
    Stored(Entry a = Entry::none, std::optional<uint32_t> alert = {},
           std::optional<uint32_t> warn = {})
        : action(a), alertMask(alert), warnMask(warn) {}
    Entry action;
    std::optional<uint32_t> alertMask;
    std::optional<uint32_t> warnMask;
};

// A record of a node with the entries; its inherits names parent when set.
mdb::ObjectRef storeObject(const Stored& s, std::optional<NodeId> parent) {
    // The record is begun, filled and stored in that order. storeSerialized is not told which
    // record it stores, so a second record must not be begun before this one is stored.
    NodeId id = freshId();
    mdb::SerializationCache& c = beginRecord(id, parent);
    dbcache::StoredStateAction action(kNumber);
    switch (s.action) {
        case Entry::none:
            break;
        case Entry::null:
            c.addNull(action);
            break;
        case Entry::warn:
        case Entry::alert:
        case Entry::alertMarked:
            // Warn is stored as 1 and both alert entries as 2; alertMarked differs from alert only
            // in the inherited mark set on the next line.
            action.value = dbcache::state_action_t(s.action == Entry::warn ? 1 : 2);
            action.inherited = s.action == Entry::alertMarked;
            c.add(action);
            break;
    }
    // This asks whether the optional holds a mask, not whether the mask is nonzero. A mask of 0
    // must still be written, or the "warn mask" case would turn into a record with one mask only.
    if (s.alertMask)
        c.add(
            mdb::PropertySomething32<unsigned int, 1>(dbcache::kAlertBitmapProperty, *s.alertMask));
    if (s.warnMask)
        c.add(mdb::PropertySomething32<unsigned int, 1>(dbcache::kWarnBitmapProperty, *s.warnMask));
    return mdb::storeSerialized(mdb::ObjectRef{});
}

// Loading and encoding have separate expectations because they part ways when the object itself
// has no entry. In "parent action" loading gives the parent's 2, inherited, while encoding gives
// the default 1, not inherited.
struct LoadCase {
    const char* label;
    Stored own;
    std::optional<Stored> parent;  // none: the object inherits from nobody
    std::optional<uint32_t> defaultAction;
    std::optional<uint32_t> loaded;  // none: null
    bool loadedInherited;
    uint32_t encoded;
    bool encodedInherited;
};

class StateActionLoad : public ::testing::TestWithParam<LoadCase> {
  protected:
    void SetUp() override { openFixtureDatabase(); }
};

TEST_P(StateActionLoad, ReadsTheActionTheMasksOrTheParent) {
    const LoadCase& c = GetParam();
    PropertyStateActionSchema schema(kIndex, &kFourStates, c.defaultAction);
    std::optional<NodeId> parentId;
    // The parent's record is completed before storeObject begins the object's own. From the
    // parent's Stored just the action is used; masks given there would not reach the record.
    if (c.parent) {
        parentId = freshId();
        mdb::SerializationCache& p = beginRecord(*parentId, std::nullopt);
        dbcache::StoredStateAction a(kNumber);
        if (c.parent->action == Entry::null) {
            p.addNull(a);
        } else if (c.parent->action != Entry::none) {
            a.value = dbcache::state_action_t(c.parent->action == Entry::warn ? 1 : 2);
            p.add(a);
        }
        mdb::storeSerialized(mdb::ObjectRef{});
    }
    InheritanceChain chain(storeObject(c.own, parentId));
    ValueSlot slot;
    schema.loadValue(chain, slot);
    // Presence is compared first, so that a null on either side is reported here and the value
    // below is read only when both sides have one.
    EXPECT_EQ(bool(slot.value), bool(c.loaded));
    if (slot.value && c.loaded) {
        EXPECT_EQ(uint32_t(static_cast<const dbcache::StoredStateAction&>(*slot.value).value),
                  *c.loaded);
    }
    // The mark is checked for a null value too: "parent null" expects an empty slot that still
    // counts as inherited.
    EXPECT_EQ(slot.inherited(), c.loadedInherited);

    tql::property_map map;
    schema.encodeInto(chain, map, 0);
    // An assertion that ends the test is needed here, since map.at would throw for a missing key.
    ASSERT_EQ(map.count(kNumber), 1u);
    const auto& shown = static_cast<const tql::property_enum_t&>(*map.at(kNumber));
    EXPECT_EQ(shown.enum_type, dbcache::kStateActionType);
    EXPECT_EQ(shown.value, c.encoded);
    // The inherited flag sits in the sign bit of the signed modifiers, hence the test for a
    // negative number.
    EXPECT_EQ(shown.modifiers < 0, c.encodedInherited);
}

// The own action comes first, then the masks, then the parent, then the default. The masks count
// only as a pair: with the alert mask alone and a default of 1, the result is 1 although bit 3 is
// set. With both masks present and the bit in neither, the result is 0 and the default of 1 is not
// consulted. A null action does not end the search; with an alert mask of 8 beside it, the result
// is 2.
INSTANTIATE_TEST_SUITE_P(
    Records, StateActionLoad,
    ::testing::Values(
        LoadCase{"own action", {Entry::warn}, {}, {}, 1u, false, 1, false},
        LoadCase{"own action marked", {Entry::alertMarked}, {}, {}, 2u, true, 2, true},
        LoadCase{"alert mask wins over warn",
                 {Entry::none, kBit, kBit | 1},
                 {},
                 {},
                 2u,
                 false,
                 2,
                 false},
        LoadCase{"warn mask", {Entry::none, 0, kBit}, {}, {}, 1u, false, 1, false},
        LoadCase{"masks without the bit", {Entry::none, ~kBit, ~kBit}, {}, 1u, 0u, false, 0, false},
        LoadCase{
            "null action reads the masks", {Entry::null, kBit, 0}, {}, {}, 2u, false, 2, false},
        LoadCase{"no masks default", {}, {}, 1u, 1u, false, 1, false},
        LoadCase{"no masks no default", {}, {}, {}, 0u, false, 0, false},
        LoadCase{"one mask only", {Entry::none, kBit, {}}, {}, 1u, 1u, false, 1, false},
        LoadCase{"parent action", {}, Stored{Entry::alert}, 1u, 2u, true, 1, false},
        LoadCase{"parent null", {}, Stored{Entry::null}, 1u, {}, true, 1, false},
        LoadCase{"parent without action", {}, Stored{}, 1u, 1u, true, 1, false},
        LoadCase{"own masks before parent",
                 {Entry::none, 0, kBit},
                 Stored{Entry::alert},
                 {},
                 1u,
                 false,
                 1,
                 false}),
    testnames::ByLabel());

std::unique_ptr<tql::property_t> actionValue(uint32_t value, uint32_t type) {
    return std::make_unique<tql::property_enum_t>(kNumber, value, type);
}

class StateActionRequests : public ::testing::Test {
  protected:
    void SetUp() override { openFixtureDatabase(); }
    // Members are built before SetUp runs, so the schema, the handler and its fresh id all come
    // into being before the database is opened.
    PropertyStateActionSchema schema{kIndex, &kFourStates, 0u};
    FixtureHandler h{classid::Check, freshId()};
};

TEST_F(StateActionRequests, TakeTheirEnumerationAndRefuseEveryOther) {
    // No parent is given, which is what makes the "inherit without parent" row fail.
    InheritanceChain chain(storeObject({}, std::nullopt));
    // The rows own their requests through unique_ptr and cannot be copied, so they stand in a
    // local array and not in a parameter list.
    struct Row {
        const char* label;
        std::unique_ptr<tql::property_t> q;
        std::string refusal;
    } rows[] = {
        {"alert", actionValue(2, dbcache::kStateActionType), ""},
        {"another enumeration", actionValue(2, 65537),
         "Type mismatch for property_t: stateAction3 [exp:65538,actual:65537"},
        {"a number", tql::property_uint_t::create(kNumber, 2),
         "Type mismatch for property_t: stateAction3 [exp:65538,actual: non-enum"},
        {"null", tql::property_enum_t().clone(), "Null given for property stateAction3"},
        {"inherit without parent",
         std::make_unique<tql::property_enum_t>(kNumber, 1, dbcache::kStateActionType,
                                                int32_t(inherited)),
         "Update cannot set property stateAction3 to be inherited"},
    };
    // Index 3 is the "null" row. A row inserted before it would move the mark to another request
    // and break both.
    rows[3].q->is_null = true;
    for (Row& r : rows) {
        SCOPED_TRACE(r.label);
        // An empty string stands for an accepted request.
        EXPECT_EQ(refusal(schema, r.q.get(), h, chain), r.refusal);
    }
    ValueSlot out;
    // The accepted alert request is sent again, this time keeping the slot, so that the value can
    // be followed out through encode.
    ASSERT_EQ(refusal(schema, rows[0].q.get(), h, chain, &out), "");
    auto shown = schema.encode(out, chain, 0);
    EXPECT_EQ(static_cast<const tql::property_enum_t&>(*shown).value, 2u);
}

TEST_F(StateActionRequests, AnInheritRequestTakesTheParentsActionAtOnce) {
    NodeId parent = freshId();
    mdb::SerializationCache& p = beginRecord(parent, std::nullopt);
    // The parent holds 1 while the request below carries 2. A result of 1 therefore proves that
    // the request's own number is dropped in favour of the parent's.
    p.add(dbcache::StoredStateAction(kNumber, dbcache::state_action_t(1)));
    mdb::storeSerialized(mdb::ObjectRef{});
    InheritanceChain chain(storeObject({}, parent));
    ValueSlot slot;
    schema.fromTql(tql::property_enum_t(kNumber, 2, dbcache::kStateActionType, int32_t(inherited)),
                   h, chain, slot);
    ASSERT_TRUE(slot.value);
    EXPECT_EQ(uint32_t(static_cast<const dbcache::StoredStateAction&>(*slot.value).value), 1u);
    EXPECT_TRUE(slot.inherited());
    auto shown = schema.encode(slot, chain, 0);
    // The whole word is compared: inherited must be the one modifier bit set.
    EXPECT_EQ(uint32_t(shown->modifiers), inherited);
}

TEST_F(StateActionRequests, AStateTheObjectLacksIsLeftOutAndAnEmptySlotIsAFault) {
    PropertyStateActionSchema missing(7, &kFourStates, {});
    InheritanceChain chain(storeObject({}, std::nullopt));
    EXPECT_FALSE(missing.appliesTo(chain));
    EXPECT_TRUE(schema.appliesTo(chain));
    tql::property_map map;
    missing.encodeInto(chain, map, 0);
    // A state the object lacks leaves no key at all, not even one with a null value.
    EXPECT_TRUE(map.empty());
    ValueSlot empty;
    try {
        schema.encode(empty, chain, 0);
        // Reached only if encode returns. It records the failure without throwing, so the handler
        // below is not entered.
        ADD_FAILURE() << "an empty slot was encoded";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "PropertyStateActionSchema::encode met NULL");
    }
}

}  // namespace
}  // namespace dbtest
