// Mount points and domain exports: the mount point's names and fixed
// station, an export's defaults and bounds, its labels from the grid
// configuration, its six synchronisation states, its two series and its
// score information.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/prop_update.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kGid = 3400;
constexpr uint32_t kExportPath = 3401;
constexpr uint32_t kSyncStatus = 3806;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbIncident = 2601;
constexpr uint32_t kAcknowledgeAlerts = 536;
constexpr uint32_t kStateColors = 554;

// The label is passed on even when it is empty. An export made without one is labelled by its gid
// alone, as in "Export to 0a:00:00:01".
NodeId makeExport(NodeId domain, uint32_t satellite, const std::string& label = "") {
    return create(domain, classid::DomainExport,
                  values({gid(kGid, satellite), text(kLabel, label)}));
}

TEST(MountPoint, IsNamedByItsNameAndKeepsItsStation) {
    NodeId top = openSchemaWorld();
    NodeId mount = create(top, classid::MountPoint,
                          values({text(kName, "branch"), gid(kGid, 0x0a000001),
                                  text(kExportPath, "exports/branch")}));
    tql::property_map all = encodeAll(mount);
    // Sibling name, tree label and long label are three separate properties that must all show the
    // one name given at creation.
    for (uint32_t id : {kSiblingName, kTreeLabel, kLongLabel}) {
        EXPECT_EQ(shown(all, id), "branch");
        EXPECT_EQ(flagsOf(all, id), 0x80000u);
    }
    // No synchronisation status was given at creation, yet the property is encoded, with value 0.
    EXPECT_EQ(shown(all, kSyncStatus), "enum(65541, 0)");
    EXPECT_EQ(refusalOfUpdate(mount, values({gid(kGid, 0x0a000002)})),
              "8 Cannot update const property gid: 0 vs. 0");
    // Giving the station the mount point already has is accepted. The rule refuses a change of the
    // value, not an update that mentions the property.
    EXPECT_EQ(refusalOfUpdate(mount, values({gid(kGid, 0x0a000001)})), "none");
}

TEST(DomainExport, StartsWithItsScoreSettingsAndBothSeries) {
    NodeId top = openSchemaWorld();
    // The list of created layouts belongs to the test server port and may already hold entries, so
    // the test counts from here.
    const size_t before = dbtest::serverPort().createdLayouts.size();
    // Only the gid is given, so the values in the table below are defaults filled in by the
    // creation.
    NodeId exp = create(top, classid::DomainExport, values({gid(kGid, 7)}));
    tql::property_map all = encodeAll(exp);
    // The first entry spells out the pair type and the others take theirs from it. At least one
    // entry has to keep the type written out, or the list no longer compiles.
    for (auto [id, value] : {std::pair<uint32_t, const char*>{504, "-10000"},
                             {505, "2"},
                             {506, "20"},
                             {209, "5000"},
                             {210, "6000"},
                             {211, "10000"},
                             {212, "11000"},
                             {503, "enum(65548, 0)"},
                             {kLabel, ""}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(shown(all, id), value);
    }
    ASSERT_EQ(dbtest::serverPort().createdLayouts.size(), before + 2);
    EXPECT_NE(shown(all, kTsdbIndex), "-1");
    EXPECT_NE(shown(all, kTsdbIncident), "-1");
    // Two layouts were created, and this checks that each slot got its own and not the same one
    // twice.
    EXPECT_NE(shown(all, kTsdbIndex), shown(all, kTsdbIncident));
    tqlengine::TqlObjectHandlerRef h = handlerOf(exp);
    // The data types differ, 3 for the index series and 4 for the incident series, so swapping the
    // two slots would be noticed.
    EXPECT_EQ(h->tsdbGetDataType(kTsdbIndex), 3u);
    EXPECT_EQ(h->tsdbGetDataType(kTsdbIncident), 4u);
    // A later write keeps both series.
    update(exp, values({text(kLabel, "later")}));
    EXPECT_EQ(dbtest::serverPort().createdLayouts.size(), before + 2);
}

TEST(DomainExport, RefusesScoresBeyondTheirBoundsAndASecondExportToOneSatellite) {
    NodeId top = openSchemaWorld();
    NodeId exp = makeExport(top, 7);
    struct Case {
        uint32_t id;
        int32_t value;
        const char* refusal;
    };
    // The cases run one after another on the same export, so an accepted value stays in place for
    // the cases after it. For 504 the pair 1 and 0 puts the upper bound at 0, and for 506 the pair
    // -1 and 0 puts the lower bound at 0.
    for (const Case& c : {Case{504, 1, "10 Value for goodScore too high"}, Case{504, 0, "none"},
                          Case{505, -1, "10 Value for warnScore too low"},
                          Case{506, -1, "10 Value for alertScore too low"}, Case{506, 0, "none"}}) {
        SCOPED_TRACE(std::to_string(c.id) + " " + std::to_string(c.value));
        EXPECT_EQ(refusalOfUpdate(exp, values({integer(c.id, c.value)})), c.refusal);
    }
    // The gid is the key of an export within its domain, so a second export to gid 7 is refused
    // and the error names the first one.
    EXPECT_EQ(refusalOfCreate(top, classid::DomainExport, values({gid(kGid, 7)})),
              "4 EXISTS{" + idText(exp) + "} Duplicate value given for primary key");
}

TEST(DomainExport, NamesTheSatelliteAndItsSynchronisationStates) {
    NodeId top = openSchemaWorld();
    NodeId plain = makeExport(top, 0x0a000001);
    NodeId labelled = makeExport(top, 0x0a000002, "Main");
    tql::property_map all = encodeAll(plain);
    // The gid is written as four hexadecimal bytes, highest first: 0x0a000001 becomes 0a:00:00:01.
    // The two labels put "Export to" before the same text.
    EXPECT_EQ(shown(all, kSiblingName), "0a:00:00:01");
    EXPECT_EQ(shown(all, kTreeLabel), "Export to 0a:00:00:01");
    EXPECT_EQ(shown(all, kLongLabel), "Export to 0a:00:00:01");
    EXPECT_EQ(shown(all, kAcknowledgeAlerts), "false");
    EXPECT_EQ(shown(all, kStateColors), "rryyyg");
    const char* const states[] = {"Master not synchronizing", "Satellite not synchronizing",
                                  "Satellite beginning sync", "Full sync started",
                                  "Full sync in stage 2",     "In Sync"};
    // The six states are separate properties numbered 2800 to 2805, in the order of the array. For
    // example, 2803 shows states[3], "Full sync started".
    for (uint32_t s = 0; s < 6; ++s) EXPECT_EQ(shown(all, 2800 + s), states[s]);
    // A label from the configuration comes first and the text made of the gid follows in
    // parentheses; compare the plain export above, whose label is empty.
    EXPECT_EQ(shown(encode(labelled, {kTreeLabel}), kTreeLabel), "Main (Export to 0a:00:00:02)");

    tql::property_map one = encode(plain, {2803});
    // Asking for one state must return that one alone, without its five neighbours.
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(shown(one, 2803), "Full sync started");
}

// A stored export that lost its gid still loads, without a sibling name;
// a request for a label made of the gid fails alone, as a database error.
TEST(DomainExport, WithoutItsStoredGidFailsOnlyTheRequestForItsLabels) {
    NodeId top = openSchemaWorld();
    NodeId exp = makeExport(top, 0x0a000005, "Lost");
    {
        // The inner block ends the life of this handler reference before the cached handlers are
        // dropped, so the test doesn't hold on to the old handler itself.
        tqlengine::TqlObjectHandlerRef h = handlerOf(exp);
        mdb::beginTransaction();
        dbcache::PropUpdate::remove(kGid).commit(objectOf(h));
        mdb::endTransaction(true);
    }
    // From here on the export has to be loaded from storage, where the gid is gone. A handler
    // still in the cache could answer from what it read earlier.
    dbtest::dropCachedHandlers();
    ASSERT_TRUE(handlerOf(exp));
    EXPECT_EQ(shown(encode(exp, {kSiblingName}), kSiblingName), "(null)");
    // Each label is requested on its own, so that one failure can't hide whether the other request
    // fails as well.
    for (uint32_t id : {kTreeLabel, kLongLabel}) {
        SCOPED_TRACE(id);
        try {
            (void)encode(exp, {id});
            ADD_FAILURE() << "encoded";
        } catch (const errors::tql& x) {
            EXPECT_EQ(x.code(), 14);
            EXPECT_EQ(x.message(), "Attempt to read (I)null property \"3400\"");
        }
    }
    // The configured label doesn't need the gid, so it can still be read after the two failed
    // requests.
    EXPECT_EQ(shown(encode(exp, {kLabel}), kLabel), "Lost");
}

TEST(DomainExport, ListsItsScoreInfoBeforeItsStoredChildren) {
    NodeId top = openSchemaWorld();
    NodeId exp = makeExport(top, 0x0a000003);
    // Check states are kept outside the schema world, so they are cleared before the test and
    // again at its end to keep states from passing between tests.
    dbcache::clearCheckStates();
    // The status 13 and the value 700 reported here are what the score information must show
    // further down, as properties 800 and 807.
    dbcache::new_status(mdb::toId(exp), 13, 0, 700);
    tqlengine::TqlObjectHandlerRef h = handlerOf(exp);
    struct Step {
        uint32_t tqlClass;
        size_t children;
    };
    // The class in the select works as a filter: the score information is listed when its own
    // class or any class is asked for, and left out when another class is.
    for (const Step& s : {Step{classid::ScoreInfo, 1}, Step{tqlengine::kAnyClass, 1},
                          Step{classid::AlertPathUsage, 0}}) {
        SCOPED_TRACE(s.tqlClass);
        tql::select_node_t step;
        step.class_ = s.tqlClass;
        tqlengine::TqlObjectHandlerList out;
        h->tqlChildrenHandlres(out, step);
        ASSERT_EQ(out.size(), s.children);
        if (s.children == 0) continue;
        EXPECT_EQ(out[0]->classNumber(), classid::ScoreInfo);
        // Compared by address: the parent of the score information must be this very handler, not
        // another one for the same export.
        EXPECT_EQ(out[0]->tqlParentHandler().get(), h.get());
        EXPECT_EQ(out[0]->tqlOrigin().domain_id, mdb::toId(top));
        // The select was last used to list children with the class of the step, which may be the
        // wildcard. It is narrowed to the score information before the properties are encoded.
        step.class_ = classid::ScoreInfo;
        step.wanted_properties = {800, 807};
        tql::property_map score;
        out[0]->tqlEncode(step, score);
        EXPECT_EQ(shown(score, 800), "enum(65541, 13)");
        EXPECT_EQ(shown(score, 807), "700");
    }
    dbcache::clearCheckStates();
}

}  // namespace
}  // namespace schematest
