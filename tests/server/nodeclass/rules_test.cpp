// Log-check rules below a derived check, per action code, against the
// scripted database.
#include "server/nodeclass/rules.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::LogCheckRule;
using classid::LogCheckRuleComment;

// Pattern is compared by value between a rule and its configuration, whereas the target has to be
// translated to an object that belongs to the check, or deferred when there is none yet.
constexpr uint32_t kPattern = 1250;  // a plain value of the rules
constexpr uint32_t kTarget = 4101;   // a reference of the rules

const id_t checkId = ident(1, 1), configId = ident(70, 1);

Obj configuredRule(const id_t& id, std::string pattern, uint32_t cls = LogCheckRule) {
    return Obj{cls, id, {str(kPattern, std::move(pattern))}, {}};
}

// A rule as it stands below the check, with an inherited pattern. Passing false for hasInherits
// makes it a rule added by hand, which changes how its neighbours are treated.
Obj derivedRule(const id_t& id, const id_t& inherits, std::string pattern,
                bool hasInherits = true) {
    return Obj{LogCheckRule,
               id,
               {str(kPattern, std::move(pattern), kInherited), ref(prop::inherits, inherits),
                boolean(prop::hasInherits, hasInherits, kComputed)},
               {}};
}

// Unlike the other engine fixtures here, run() does not clear db.writes, and the deferred list
// also keeps growing from one run to the next. A test that compares writes after a second run has
// to clear them itself.
class RulesTest : public EngineTest {
  protected:
    bool run(int action, std::vector<Obj> checkChildren, std::vector<Obj> configChildren) {
        check = Obj{classid::Check, checkId, {}, std::move(checkChildren)}.build();
        config =
            Obj{classid::NodeClassCheckConfig, configId, {}, std::move(configChildren)}.build();
        // Taken after config is rebuilt, since the candidate only borrows the tree.
        candidate = class_candidate_t{ident(5, 1), {}, config.get()};
        return update_logcheck_rules(engine, action, *check, &candidate, deferred);
    }

    std::unique_ptr<tql::select_result_t> check, config;
    class_candidate_t candidate;
    deferred_vector deferred;
};

TEST_F(RulesTest, CreatedFromTheConfigurationWithTheirReferencesDeferred) {
    setLogMask(kTrace);
    Obj withRef = configuredRule(ident(45, 2), "b", LogCheckRuleComment);
    withRef.properties.push_back(ref(kTarget, ident(1, 50)));
    // The one identity returned is empty: the reference to 1.50 has no counterpart yet. The rule
    // is created all the same, and the reference ends up in the deferred list.
    db.onTranslate = [](const auto&) {
        dbms::Return_NodeClass_Translate_Data r;
        r.ids = {{}};
        return r;
    };
    // The first creation is answered as a duplicate, the second succeeds. The refused one still
    // uses up a number, so the new rule is 900.2 and not 900.1.
    db.statuses = {4, 0};
    // The ActionConnection between the two rules is passed over: two creations result from three
    // children.
    EXPECT_TRUE(run(kInheritAll, {},
                    {configuredRule(ident(45, 1), "a"),
                     Obj{classid::ActionConnection, ident(86, 1), {}, {}}, withRef}));
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"create 1.1", "create 1.1"}));
    const Write& second = db.writes[1];
    EXPECT_EQ(second.class_, LogCheckRuleComment);
    EXPECT_EQ(second.properties[0]->name, prop::inherits);
    EXPECT_EQ(referenceOf(*second.properties[0]), ident(45, 2));
    EXPECT_EQ(static_cast<uint32_t>(second.find(kPattern)->modifiers), kInherited);
    EXPECT_EQ(db.translations.at(0).parent, checkId);
    ASSERT_EQ(deferred.size(), 1u) << "the duplicate made nothing to defer";
    EXPECT_EQ(deferred[0].object, ident(900, 2));
    EXPECT_TRUE(deferred[0].config.empty());
    EXPECT_EQ(deferred[0].properties, (std::vector<deferred_property_t>{{kTarget, false}}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Creating LogCheck rules"}));
}

// Each existing rule is looked up by its reference: 45.1 has the same pattern and is left alone,
// 45.2 goes from "old" to "new", and 45.9 is not in the configuration, so its rule is deleted.
// Only after that is 45.3, which no rule refers to, created.
TEST_F(RulesTest, BroughtInStepWhileTheCheckStaysBased) {
    setLogMask(kTrace);
    EXPECT_TRUE(run(kStayBased,
                    {derivedRule(ident(1, 11), ident(45, 1), "a"),    // in step
                     derivedRule(ident(1, 12), ident(45, 2), "old"),  // changed
                     derivedRule(ident(1, 13), ident(45, 9), "x"),    // configuration gone
                     Obj{classid::ActionConnection, ident(86, 5), {}, {}}},
                    {configuredRule(ident(45, 1), "a"), configuredRule(ident(45, 2), "new"),
                     configuredRule(ident(45, 3), "added")}));
    EXPECT_EQ(db.writeKinds(),
              (std::vector<std::string>{"update 1.12", "delete 1.13", "create 1.1"}));
    // Only the property that differs is sent; the reference and the flag stay out of the update.
    ASSERT_EQ(db.writes[0].properties.size(), 1u);
    EXPECT_EQ(dynamic_cast<const tql::property_string_t&>(*db.writes[0].properties[0]).value,
              "new");
    // The first count covers all children of the check, the ActionConnection included, hence 4
    // although there are three rules. The two properties of the created rule are its reference and
    // its pattern.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"Updating LogCheck rules 4 vs. 3",
                                        "Updating one LogCheckRule", "Deleting one LogCheckRule",
                                        "Creating one LogCheckRule, props: 2"}));
}

// Without 1.12 the second run would update 1.11, delete 1.13 and create a rule for 45.3. One rule
// with hasInherits false among the children suppresses all three, whereas a hand-made plan object
// is merely skipped itself.
TEST_F(RulesTest, NothingToDoAndHandMadeRulesFreezeTheRest) {
    setLogMask(kTrace);
    EXPECT_FALSE(run(kStayBased, {}, {}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Updating LogCheck rules 0 vs. 0"}));
    EXPECT_FALSE(run(kStayBased,
                     {derivedRule(ident(1, 11), ident(45, 1), "stale"),
                      derivedRule(ident(1, 12), {}, "by hand", false),
                      derivedRule(ident(1, 13), ident(45, 9), "x")},
                     {configuredRule(ident(45, 1), "a"), configuredRule(ident(45, 3), "added")}));
    EXPECT_TRUE(db.writes.empty());
}

TEST_F(RulesTest, ConcurrentChangesAreSkippedAndTheRestGoesOn) {
    setLogMask(kTrace);
    engine.processing_subject = " alpha";
    // The update is refused with 3 and the deletion with 1. Both are logged and skipped; the
    // creation after them has no scripted status, goes through and makes the result true.
    db.statuses = {3, 1};
    EXPECT_TRUE(run(kStayBased,
                    {derivedRule(ident(1, 12), ident(45, 2), "old"),
                     derivedRule(ident(1, 13), ident(45, 9), "x")},
                    {configuredRule(ident(45, 2), "new"), configuredRule(ident(45, 3), "added")}));
    EXPECT_EQ(db.writeKinds(),
              (std::vector<std::string>{"update 1.12", "delete 1.13", "create 1.1"}));
    // The double blank is expected: the subject set above begins with a blank of its own.
    EXPECT_TRUE(log.has("Processing  alpha, skipping 1.12: refused"));
    EXPECT_TRUE(log.has("Processing  alpha, skipping 1.13: refused"));
    // Not every refusal is skipped. The only write of this run is the deletion of 1.13, and status
    // 5 on it leaves the function as an exception.
    db.statuses = {5};
    EXPECT_THROW(run(kStayBased, {derivedRule(ident(1, 13), ident(45, 9), "x")}, {}), errors::tql);
}

// Here a rule made by hand gives no protection: 1.12 is deleted along with 1.11. The
// ActionConnection stays, and the configured rule is not created anew.
TEST_F(RulesTest, DeactivationDeletesEveryRuleAndTheOthersDoNothing) {
    EXPECT_TRUE(run(kDeactivated,
                    {derivedRule(ident(1, 11), ident(45, 1), "a"),
                     derivedRule(ident(1, 12), {}, "by hand", false),
                     Obj{classid::ActionConnection, ident(86, 5), {}, {}}},
                    {configuredRule(ident(45, 1), "a")}));
    EXPECT_EQ(db.writeKinds(), (std::vector<std::string>{"delete 1.11", "delete 1.12"}));
    db.writes.clear();
    // The mask is raised only now because the exact comparison at the end covers the four runs of
    // the loop, which together leave a single line.
    setLogMask(kTrace);
    for (int action : {kNoClass, kInheritNothing, kNotProduced, kAbandoned}) {
        EXPECT_FALSE(run(action, {derivedRule(ident(1, 11), ident(45, 9), "a")},
                         {configuredRule(ident(45, 1), "a")}));
    }
    EXPECT_TRUE(db.writes.empty());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Abandoning LogCheck rules"}));
}

}  // namespace
}  // namespace nodeclass::test
