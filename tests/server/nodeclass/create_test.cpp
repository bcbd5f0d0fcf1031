// Creating from class configurations: group configurations, an inactive
// choice, no template (mandatory or not), two templates with and without
// useSsl, a refused duplicate and another refusal.
#include "server/nodeclass/create.h"

#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using classid::Check;
using classid::NodeClassCheckConfig;

// The tests hand one configuration to create_check and read the outcome from the writes that
// follow. The engine first searches for a template, then sends the new check; when that fails in a
// way worth reporting, the recorder writes a NodeClassConflict instead of, or after, the Check.
// The fixture answers the template search from a list the test fills, and keeps each search so its
// conditions can be checked.
constexpr uint32_t kUseSsl = 559;
const id_t nodeId = ident(4, 1), classA = ident(49, 1), cfgA = ident(70, 1);

// hasConfiguration is set here because a check configuration without it ends the pass, as the last
// test shows. mustHave, active and useSsl are left to the caller.
Obj config(std::vector<tql::property_ptr> extra = {}) {
    Obj o{NodeClassCheckConfig,
          cfgA,
          {str(prop::tag, "web"), boolean(prop::hasConfiguration, true)},
          {}};
    for (auto& p : extra) o.properties.push_back(std::move(p));
    return o;
}

// Property 600 repeats the second number of the id, so a created check tells which template it was
// copied from: 1.91 gives "91".
Obj templ(const id_t& id, bool ssl) {
    return Obj{Check, id, {boolean(kUseSsl, ssl), uintValue(600, id[1])}, {}};
}

class CreateTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        setLogMask(kTrace);
        addClass(classA, {}, false, ident(0, 1), "A");
        // Built before onSelect is replaced below. It lives for the whole test, so a second
        // conflict on the same object in a later create() would be logged but not written.
        recorder = std::make_unique<ConflictRecorder>(engine, nodeId, ident(0, 1), nullptr);
        db.onSelect = [this](const dbms::Tql_Select_Data& r) {
            dbms::Return_Tql_Select_Data reply;
            if (r.pattern->class_ != 13) return reply;
            // Cloned because the request belongs to the caller and is looked at only after the
            // call has returned.
            searches.push_back(r.pattern->next.at(0)->clone());
            if (!templates.empty()) {
                reply.res.emplace_back(Obj{classid::Node, nodeId, {}, templates}.build());
            }
            return reply;
        };
    }
    // The built objects are kept in members, since create_check gets a plain pointer to the
    // configuration. Writes are cleared for each call; log, counters, configs and deferred carry
    // over.
    void create(Obj configured) {
        configObject = configured.build();
        parent = Obj{classid::Node, nodeId, {}, {}}.build();
        db.writes.clear();
        create_check(engine, *parent, {{classA, {{false, false}}, configObject.get()}},
                     recorder.get(), deferred, configs, counters);
    }
    // Lists the class of each write in order, whatever kind of write it was.
    std::vector<std::string> creates() const {
        std::vector<std::string> out;
        for (const Write& w : db.writes) out.push_back(tql::className(w.class_));
        return out;
    }

    std::unique_ptr<ConflictRecorder> recorder;
    std::unique_ptr<tql::select_result_t> configObject, parent;
    std::vector<Obj> templates;
    std::vector<std::unique_ptr<tql::select_node_t>> searches;
    deferred_vector deferred;
    config_object_map configs;
    change_counters_t counters;
};

TEST_F(CreateTest, GroupConfigurationsOnlyReportTheirMandatoryOnes) {
    Obj group{classid::NodeClassCheckGroupConfig,
              ident(69, 1),
              {str(prop::tag, "net")},
              {Obj{NodeClassCheckConfig, ident(70, 7), {boolean(prop::mustHave, true)}, {}}}};
    // The group leads to no search and no check of its own; the one write is the conflict for the
    // mandatory 70.7 inside it.
    create(group);
    EXPECT_EQ(creates(), (std::vector<std::string>{"NodeClassConflict"}));
    EXPECT_TRUE(searches.empty());
}

TEST_F(CreateTest, AnInactiveChoiceCreatesNothingEvenWhenMandatory) {
    // active false is decisive: mustHave would otherwise report the missing check, as the next
    // test does.
    create(config({boolean(prop::active, false), boolean(prop::mustHave, true)}));
    EXPECT_TRUE(db.writes.empty());
    EXPECT_TRUE(searches.empty());
}

TEST_F(CreateTest, NoTemplateIsAConflictOnlyWhenMandatory) {
    create(config());
    EXPECT_TRUE(db.writes.empty());
    EXPECT_TRUE(log.has("Could not find appropriate template"));
    create(config({boolean(prop::mustHave, true)}));
    ASSERT_EQ(creates(), (std::vector<std::string>{"NodeClassConflict"}));
    // With no check in existence, the conflict is about the configuration itself.
    EXPECT_EQ(referenceOf(*db.writes[0].find(prop::object)), cfgA);
}

TEST_F(CreateTest, OfTwoTemplatesTheOneWithoutSslUnlessTheConfigurationSetsIt) {
    templates = {templ(ident(1, 91), true), templ(ident(1, 92), false)};
    create(config());
    ASSERT_EQ(creates(), (std::vector<std::string>{"Check"}));
    EXPECT_EQ(db.writes[0].find(600)->toString(), "92");
    // No condition was sent, so 1.92 was picked from the two results after the search.
    EXPECT_TRUE(searches.back()->where.empty());

    // useSsl set: it narrows the search (the database gives the one match).
    templates = {templ(ident(1, 91), true)};
    // useSsl narrows the search although it does not carry kConst.
    create(config({boolean(kUseSsl, true)}));
    ASSERT_EQ(searches.back()->where.size(), 1u);
    EXPECT_EQ(searches.back()->where[0].prop->name, kUseSsl);
    EXPECT_EQ(db.writes.at(0).find(600)->toString(), "91");
}

TEST_F(CreateTest, ConstValuesNarrowTheSearchButLabelsNever) {
    templates = {templ(ident(1, 92), false)};
    create(
        config({uintValue(700, 3, kConst), str(prop::longLabel, "x", kConst), uintValue(701, 4)}));
    ASSERT_EQ(searches.back()->where.size(), 1u);
    EXPECT_EQ(searches.back()->where[0].prop->name, 700u);
    EXPECT_TRUE(log.has("Fixing " + tql::propertyName(700)));
}

TEST_F(CreateTest, TwoTemplatesLeftFailThisCreationAsAConflict) {
    // Neither uses SSL, so that preference cannot decide between them. The error is caught for
    // this one check and no Check is sent.
    templates = {templ(ident(1, 91), false), templ(ident(1, 92), false)};
    create(config());
    EXPECT_TRUE(log.has(
        "Error creating check based on nodeclass: Unexpected TQL result, 2 results to query: "));
    ASSERT_EQ(creates(), (std::vector<std::string>{"NodeClassConflict"}));
}

TEST_F(CreateTest, ADuplicateIsSilentAndOtherRefusalsAreConflicts) {
    templates = {templ(ident(1, 92), false)};
    // Code 4 refuses the create as a duplicate: no conflict follows, yet the counter already
    // stands at 1.
    db.statuses = {4};
    create(config());
    EXPECT_EQ(creates(), (std::vector<std::string>{"Check"}));
    EXPECT_EQ(counters.created, 1u) << "counted before it is sent";
    // The 5 is used up by the Check, so the conflict written after it goes through.
    db.statuses = {5};
    create(config());
    EXPECT_EQ(creates(), (std::vector<std::string>{"Check", "NodeClassConflict"}));
    EXPECT_TRUE(log.has("Error creating check based on nodeclass: refused"));
}

TEST_F(CreateTest, ACheckConfigurationWithoutHasConfigurationEndsThePass) {
    try {
        // Built by hand because config() would add the property. The error is not turned into a
        // conflict but leaves create_check.
        create(Obj{NodeClassCheckConfig, cfgA, {str(prop::tag, "web")}, {}});
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), kBadContent);
        EXPECT_EQ(e.message(), "Missing hasConfiguration property");
    }
}

}  // namespace
}  // namespace nodeclass::test
