// The rules and comment lines of a log check: their shared numbering, the
// subtype that a rule's decision gives, and the reconfiguration of the
// agent that every rule change asks for.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "server/database/dbcache/enumerations.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/check_parents.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// Exercises rules and comment lines created below the check that openCheckParents provides. Both
// kinds take their key from one order number, so either can block the other. A rule's decision
// sets its subtype, and the subtype decides whether the rule has a destination property at all.
// Changes to rules also leave a reconfiguration request behind, which takeReconfigRequest picks
// up.
constexpr uint32_t kDestination = 1201;
constexpr uint32_t kText = 1700;
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kRegex = 3101;
constexpr uint32_t kStatus = 3102;
constexpr uint32_t kDecision = 3103;
constexpr uint32_t kStatusType = 0x10016;
constexpr uint32_t kDecisionType = 0x10017;
constexpr int32_t kRuleType = 33;

// Builds a rule that is complete for decision 0. It never adds a destination, so a caller that
// passes a forwarding decision has to append one. The expression carries its own single quotes,
// which are part of the syntax that is checked.
tql::property_vector rule(uint32_t order, uint32_t decision, std::string regex = "'error'") {
    return values({number(kOrder, order), text(kRegex, std::move(regex)),
                   enumeration(kStatus, 1, kStatusType),
                   enumeration(kDecision, decision, kDecisionType)});
}

TEST(LogCheckRule, IsNamedByItsOrder) {
    CheckParents p = openCheckParents();
    NodeId r = create(p.check, classid::LogCheckRule, rule(5, 0));
    EXPECT_EQ(shown(encode(r, {kSiblingName}), kSiblingName), "5");
    // A rule has no tree or long label of its own, so the order number is the one name it shows.
    tql::property_map all = encodeAll(r);
    EXPECT_EQ(shown(all, kTreeLabel), "absent");
    EXPECT_EQ(shown(all, kLongLabel), "absent");
    EXPECT_EQ(shown(all, kHasInherits), "false");

    // Stored directly with a decision and no order, to reach the fallback text of the sibling
    // name.
    NodeId stored = dbtest::freshId();
    dbtest::Record(stored, p.check, kRuleType)
        .value(std::make_unique<mdb::PropertyEnum<logcheck::log_decision_t>>(
            kDecision, logcheck::log_decision_t(1)))
        .store();
    EXPECT_EQ(shown(encode(stored, {kSiblingName}), kSiblingName), "no order");
}

// The collision is tried in both directions, and then by an update that moves the rule from 4 to
// the comment's 3. An order number must be free among rules and comments together.
TEST(LogCheckRule, SharesItsNumberingWithTheComments) {
    CheckParents p = openCheckParents();
    NodeId comment = create(p.check, classid::LogCheckRuleComment,
                            values({number(kOrder, 3), text(kText, "#")}));
    EXPECT_EQ(shown(encode(comment, {kSiblingName}), kSiblingName), "3");
    EXPECT_EQ(refusalOfCreate(p.check, classid::LogCheckRule, rule(3, 0)),
              "4 EXISTS{" + idText(comment) + "} Duplicate value given for primary key");
    NodeId r = create(p.check, classid::LogCheckRule, rule(4, 0));
    EXPECT_EQ(refusalOfCreate(p.check, classid::LogCheckRuleComment,
                              values({number(kOrder, 4), text(kText, "#")})),
              "4 EXISTS{" + idText(r) + "} Duplicate value given for primary key");
    EXPECT_EQ(refusalOfUpdate(r, values({number(kOrder, 3)})),
              "4 EXISTS{" + idText(comment) + "} Duplicate value given for primary key");
}

TEST(LogCheckRule, ForwardingDecisionsNameADestination) {
    CheckParents p = openCheckParents();
    // Decision 2 yields subtype 2, which has a destination. The helper does not supply one, so it
    // is added here before the rule is created.
    tql::property_vector moving = rule(1, 2);
    moving.push_back(object(kDestination, p.check));
    NodeId r = create(p.check, classid::LogCheckRule, moving);
    EXPECT_EQ(objectOf(handlerOf(r)).subtype(), 2);
    EXPECT_EQ(shown(encodeAll(r), kDestination), "\"" + idText(p.check) + "\"");
    // Going back to decision 0 changes the subtype and takes the destination away with it.
    update(r, values({enumeration(kDecision, 0, kDecisionType)}));
    EXPECT_EQ(objectOf(handlerOf(r)).subtype(), 0);
    EXPECT_EQ(shown(encodeAll(r), kDestination), "absent");
    // The same object was a valid destination before. It is refused now because subtype 0 does not
    // know the property, not because of the value.
    EXPECT_EQ(refusalOfUpdate(r, values({object(kDestination, p.check)})),
              "7 Attempted update of unknown property \"destination\"");
}

TEST(LogCheckRule, RefusesWhatItCannotStore) {
    CheckParents p = openCheckParents();
    // The order numbers run from 1 to 5, so that no row can be refused as a duplicate of another.
    // The first row is put together by hand because the helper always supplies a decision.
    struct Case {
        const char* label;
        tql::property_vector given;
        const char* refusal;
    } cases[] = {
        {"no decision",
         values({number(kOrder, 1), text(kRegex, "'a'"), enumeration(kStatus, 0, kStatusType)}),
         "10 Null given for property logCheckLogDecision"},
        {"too complex", rule(2, 0, "'a{2}{3}{4}'"),
         "10 Property logCheckRegex: Regular expression too complex"},
        {"unbalanced", rule(3, 0, "'a"), "10 Property logCheckRegex: Unbalanced quotes"},
        // The condition reaches clients and agents in texts of at most 1024
        // bytes.
        {"past the bound", rule(4, 0, "'" + std::string(1023, 'a') + "'"),
         "10 Value of property logCheckRegex too long"},
        {"at the bound", rule(5, 0, "'" + std::string(1022, 'a') + "'"), "none"},
    };
    // The quotes count towards the bound of 1024: 1022 letters and two quotes just fit, while 1023
    // letters make 1025 and are refused.
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusalOfCreate(p.check, classid::LogCheckRule, c.given), c.refusal);
    }
}

TEST(LogCheckRule, EveryRuleChangeReconfiguresTheAgentAndNoCommentChangeDoes) {
    CheckParents p = openCheckParents();
    NodeId r = create(p.check, classid::LogCheckRule, rule(1, 0));
    // Each call has to consume the request it finds. Otherwise the one left by this create would
    // satisfy the next check, and the final check for comments could not be false.
    EXPECT_TRUE(takeReconfigRequest(p)) << "create";
    update(r, values({text(kRegex, "'warn'")}));
    EXPECT_TRUE(takeReconfigRequest(p)) << "expression alone";
    NodeId comment = create(p.check, classid::LogCheckRuleComment,
                            values({number(kOrder, 2), text(kText, "#")}));
    update(comment, values({text(kText, "# quiet")}));
    // One check covers both the creation and the update of the comment, since a request left by
    // either would still be waiting here.
    EXPECT_FALSE(takeReconfigRequest(p)) << "comments";
}

}  // namespace
}  // namespace schematest
