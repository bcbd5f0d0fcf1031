// The real kelvun-dbms answering the vocabulary requests and the lookups of
// deleted-object records, and refusing a bad layout description file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/property.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/property.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/database/tqlengine/fake_tree.h"

namespace dbmstest {
namespace {

// Opening with "w" empties an existing file, so the text becomes the whole layout. The tests call
// this before start(), so that the server process finds the file in place when it comes up.
void writeLayout(FakeDaemon& d, const std::string& text) {
    std::FILE* f = std::fopen(d.config.layout_conf_path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Takes the next reply of the given type from the server and parks it in e, which owns it. The
// returned reference points into that event, so it lives only until e is filled again; a caller
// must finish with one reply before asking for the next. The cast relies on take() having been
// asked for this very type. A missing reply throws, because gtest's ASSERT macros cannot be used
// in a function that returns a value.
template <queues::event_t Type>
const typename queues::event_of<Type>::payload_type& replyOf(FakeDaemon& d,
                                                             std::unique_ptr<queues::event>& e) {
    e = d.take(kDbms, Type);
    if (!e) throw std::runtime_error("no reply");
    return static_cast<queues::event_of<Type>&>(*e).payload;
}

TEST(DbmsVocabulary, ClassPropertyAndReparentableNames) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    std::unique_ptr<queues::event> e;

    // The second argument is the number the reply must carry back in inresponse; each request in
    // this test has its own, 31 to 33, so a reply to another request would show.
    d.send(queues::event_of<queues::GET_TQL_CLASS_NAMES>(kDbms, 31, 0));
    const auto& classes = replyOf<queues::RETURN_TQL_CLASS_NAMES>(d, e).names;
    EXPECT_EQ(e->inresponse, 31);
    ASSERT_EQ(classes.size(), 95u);
    // The position in the list is the class number: 95 entries stand for classes 0 to 94, and
    // "MetaInfo" at 16 is the class the select test further down asks for as Step(16). An entry
    // with an empty name, as at 78, still keeps its place, or the numbers after it would shift.
    EXPECT_EQ(classes[13], ".");
    EXPECT_EQ(classes[16], "MetaInfo");
    EXPECT_EQ(classes[78], "");

    d.send(queues::event_of<queues::GET_TQL_PROPERTY_NAMES>(kDbms, 32, 0));
    const auto& properties = replyOf<queues::RETURN_TQL_PROPERTY_NAMES>(d, e).names;
    EXPECT_EQ(e->inresponse, 32);
    // Five entries are read by position below, so the size has to be settled first.
    ASSERT_GT(properties.size(), 5u);
    // Unlike the classes, properties carry their own id, and position and id part ways early: the
    // entry at position 4 has id 50.
    const std::vector<std::pair<uint32_t, std::string>> first = {
        {0, "id"}, {1, "version"}, {2, "parentId"}, {3, "nodeType"}, {50, "parentName"}};
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(properties[i].id, first[i].first);
        EXPECT_EQ(properties[i].name, first[i].second);
    }
    EXPECT_EQ(properties.back().id, 4402u);

    d.send(queues::event_of<queues::GET_TQL_REPARENTABLE_CLASSES>(kDbms, 33, 0));
    const auto& reparentable = replyOf<queues::RETURN_TQL_REPARENTABLE_CLASSES>(d, e);
    EXPECT_EQ(e->inresponse, 33);
    // Every class in the set is one of the table's.
    for (uint32_t c : reparentable) EXPECT_LT(c, 95u);
    // MetaInfo itself must not be in the set.
    EXPECT_EQ(reparentable.count(16), 0u);
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
}

// Each case needs a daemon of its own, since the server process is expected to end with code 1
// instead of reaching service.
TEST(DbmsVocabulary, ABadLayoutFileEndsTheStart) {
    struct Case {
        const char* label;
        const char* layout;  // null: no file
        const char* error;
    };
    const Case cases[] = {
        {"syntax error", "class Node \"x\" {}\n\nclass N \"y\" {}", "Caught: In: 3 syntax error\n"},
        {"missing file", nullptr, "Caught: Error opening "},
    };
    for (const Case& c : cases) {
        FakeDaemon d;
        createEmptyDatabase(d.dbPath());
        // The result of remove() is ignored on purpose: it does not matter whether a file was
        // there, only that none is left when the server starts.
        if (c.layout != nullptr)
            writeLayout(d, c.layout);
        else
            std::remove(d.config.layout_conf_path.c_str());
        d.start();
        EXPECT_EQ(d.exitCode(), 1) << c.label;
        // The expected text is searched for, not compared whole, because the missing-file case
        // gives just the beginning of its message.
        EXPECT_NE(d.stderrText().find(c.error), std::string::npos) << c.label << d.stderrText();
    }
}

TEST(DbmsVocabulary, TheClassLayoutCountIsLoggedUnderDebug) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    // The trailing # line must not add to the count, so one definition is expected.
    writeLayout(d, "class Node \"Node\" {}\n# end\n");
    d.config.log_mask = 2;
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    EXPECT_TRUE(d.waitLog("Found 1 class layout definitions"));
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
}

// class{property=value,...}[children] of a select result.
std::string resultText(const tql::select_result_t& r) {
    std::string out = std::to_string(r.class_) + "{";
    bool first = true;
    // Properties print in the order the container holds them, not in the order they were asked
    // for: the pattern below wants 2000 and then 1700, and the expected text has 1700 first.
    for (const auto& [id, value] : r.properties) {
        out += (first ? "" : ",") + std::to_string(id) + "=" + tql::propertyValueText(value.get());
        first = false;
    }
    out += "}";
    // A result without children ends at the brace, so a leaf prints as 73{52="Linux"} with no
    // empty brackets.
    if (r.children.empty()) return out;
    out += "[";
    first = true;
    for (const auto& c : r.children) {
        out += (first ? "" : " ") + resultText(*c);
        first = false;
    }
    return out + "]";
}

TEST(DbmsVocabulary, ASelectBelowMetaInfoGivesTheEnumerationsAndTheLayouts) {
    using tqltest::Step;
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    writeLayout(d,
                "class Node \"Node\" { template \"Linux\" { on_create \"t\"; }\n"
                "  group \"General\" { \"name\" \"Name\" special { \"9\" \"nine\" }"
                " special { \"10\" \"ten\" }; } }\n");
    // This value has to come back as property 1906 of the cluster result at the end of the test.
    d.config.report_generator = "Reports 2";
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    int32_t serial = 60;
    // Sends one select below 0.1 and hands back its result. The serial is raised before use, so
    // the first request goes out as 61 and its reply must name 61. The result is moved out because
    // the event that owns it dies when the lambda returns.
    auto select = [&](std::unique_ptr<tql::select_node_t> pattern) {
        dbms::Tql_Select_Data r;
        r.root_ids = {tql::id_t{0, 1}};
        r.pattern = std::move(pattern);
        d.send(queues::event_of<queues::TQL_SELECT>(kDbms, ++serial, std::move(r)));
        std::unique_ptr<queues::event> e = d.take(kDbms, queues::RETURN_TQL_SELECT);
        if (!e) throw std::runtime_error("no reply");
        EXPECT_EQ(e->inresponse, serial);
        auto& reply = static_cast<queues::event_of<queues::RETURN_TQL_SELECT>&>(*e).payload;
        EXPECT_EQ(reply.status, 0);
        return std::move(reply.res);
    };

    // Every enumeration with the number of its values, then the layouts.
    const tql::select_result_list meta =
        select(Step(16)
                   .next(Step(12).want(51).next(Step(18)))
                   .next(Step(23).want(51).next(Step(13, 4).want(2100).want(52).next(
                       Step(25).want(51).next(Step(26).want(2000).want(1700)))))
                   .take());
    ASSERT_EQ(meta.size(), 1u);
    ASSERT_EQ(meta[0]->class_, 16u);
    const tql::select_result_list& children = meta[0]->children;
    // Nineteen enumerations of class 12 come first and the single layout class, 23, comes last;
    // the loop and the index 19 below depend on that order.
    ASSERT_EQ(children.size(), 20u);
    std::string enumerations;
    for (size_t i = 0; i < 19; ++i) {
        EXPECT_EQ(children[i]->class_, 12u);
        // Adds one entry such as "AlertMethod":6 and a space, the number being the count of
        // children, so that one comparison covers names, sizes and order together.
        enumerations += tql::propertyValueText(children[i]->findProperty(51)) + ":" +
                        std::to_string(children[i]->children.size()) + " ";
    }
    EXPECT_EQ(enumerations,
              "\"AlertMethod\":6 \"StateAction\":3 \"RemcheckType\":15 \"Status\":14 "
              "\"ReportPeriod\":6 \"AlertStrategy\":2 \"DownNotify\":3 \"ForecastAlerttime\":6 "
              "\"ForecastEsterror\":5 \"RecurrenceDay\":6 \"AgnetCheckType\":13 "
              "\"SnmpVersion\":3 \"LogCheckSeparatorInclusion\":3 \"Period\":7 \"RuleType\":13 "
              "\"MinDelayScope\":2 \"YesNoDefault\":3 \"ReportType\":4 \"HttpVerion\":2 ");
    // The one Step(13, 4) brings both the group, class 24, and the template, class 73, each with
    // just the wanted property it holds. The two specials come back with 10 before 9, the reverse
    // of the layout text.
    EXPECT_EQ(resultText(*children[19]),
              "23{51=\"Node\"}[24{2100=\"General\"}[25{51=\"name\"}[26{1700=\"ten\",2000=\"10\"} "
              "26{1700=\"nine\",2000=\"9\"}]] 73{52=\"Linux\"}]");

    // This step names no wanted properties, and three are expected all the same, one of them null.
    const tql::select_result_list cluster = select(Step(15, 2).take());
    ASSERT_EQ(cluster.size(), 1u);
    EXPECT_EQ(resultText(*cluster[0]), "15{1901=null,1902=true,1906=\"Reports 2\"}");
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
}

// A stored record with the properties a deleted-object lookup reads.
void storeRecord(OpenedDatabase& db, mdb::NodeId id, int32_t nodeType, mdb::NodeId mountPoint,
                 mdb::NodeId masterId, bool withMasterVersion = true) {
    // The cache is shared by successive records, so it is reset before the first property;
    // otherwise the bytes of the last record would still be in it. The caller must have a
    // transaction open around the call.
    mdb::SerializationCache& c = db.engine().serializationCache;
    c.reset();
    mdb::PropertyNodeId(0, id).serialize(c);
    mdb::PropertyVersion(1, {5, 6}).serialize(c);
    // Kept in the deleted area, away from the objects below the root.
    mdb::PropertyNodeId(2, mdb::NodeId{0, 3}).serialize(c);
    mdb::PropertyEnum<int32_t>(3, nodeType).serialize(c);
    mdb::PropertyNodeId(63, mountPoint).serialize(c);
    mdb::PropertyNodeId(3800, masterId).serialize(c);
    // Leaving this one out makes the record that the "missing property" case below looks up.
    if (withMasterVersion) mdb::PropertyVersion(3802, {7, 8}).serialize(c);
    mdb::storeSerialized(mdb::ObjectRef{}, db.engine());
}

// The server runs once to give the database its root and indexes, and is stopped so that the
// test's own engine can add records while no server has the file open. The second run then answers
// from them.
TEST(DbmsDeleted, LookupsByIdAndByMasterId) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    ASSERT_EQ(d.stop(), 0);
    const mdb::NodeId mount{3, 1}, other{3, 2}, master{9, 9};
    {
        OpenedDatabase db(d.dbPath());
        db.engine().transactions.beginTransaction();
        // Three records share master 9.9, so a lookup by master has to choose by node type and
        // mount point: 1.100 has type 7 instead of 0, 1.101 lies at 3.2, and 1.102 alone fits
        // both.
        storeRecord(db, {1, 100}, 7, mount, master);  // a live copy
        // A record whose node type no class schema makes an object of.
        storeRecord(db, {1, 105}, 200, mount, {9, 12});
        storeRecord(db, {1, 101}, 0, other, master);  // below another mount point
        storeRecord(db, {1, 102}, 0, mount, master);  // the answer
        storeRecord(db, {1, 103}, 0, mount, {9, 10}, false);
        storeRecord(db, {1, 104}, 0, other, {9, 11});
        db.engine().transactions.endTransaction(true);
    }
    d.recorded.clear();
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    std::unique_ptr<queues::event> e;

    dbms::Get_Deleted_Data byId;
    byId.id = {1, 102};
    byId.mountpoint = {3, 1};
    d.send(queues::event_of<queues::GET_DELETED>(kDbms, 41, byId));
    const auto& found = replyOf<queues::RETURN_DELETED>(d, e);
    EXPECT_EQ(e->inresponse, 41);
    EXPECT_EQ(found.id, (tql::id_t{1, 102}));
    // The record was stored with version {5, 6} and master version {7, 8}; checking one half of
    // each shows that the two are not mixed up.
    EXPECT_EQ(found.version.first, 5);
    EXPECT_EQ(found.master_id, (tql::id_t{9, 9}));
    EXPECT_EQ(found.master_version.second, 8);

    dbms::Get_Deleted_MasterId_Data byMaster;
    byMaster.master_id = {9, 9};
    byMaster.mountpoint = {3, 1};
    d.send(queues::event_of<queues::GET_DELETED_MASTERID>(kDbms, 42, byMaster));
    // Refilling e ends the life of the reply behind found, so the checks on it all come before
    // this line.
    const auto& viaMaster = replyOf<queues::RETURN_DELETED>(d, e);
    EXPECT_EQ(viaMaster.id, (tql::id_t{1, 102}));
    EXPECT_EQ(viaMaster.master_id, (tql::id_t{9, 9}));

    // One lookup that must fail. An empty text means that just the exception is required, not its
    // wording.
    struct Refusal {
        const char* label;
        tql::id_t id;
        tql::id_t mountpoint;
        bool byMaster;
        std::string text;
    };
    std::vector<Refusal> refusals = {
        {"other mount point",
         {1, 101},
         {3, 1},
         false,
         "Deleted object 1.101 belongs to other MountPoint than 3.1"},
        {"missing property",
         {1, 103},
         {3, 1},
         false,
         "Deleted object not containing needed properties"},
        {"unknown id", {1, 999}, {3, 1}, false, "Given ID not found"},
        {"master of other mount point only",
         {9, 11},
         {3, 1},
         true,
         "Given masterId 9.11 does not refer to a deleted object"},
        {"unknown master",
         {9, 99},
         {3, 1},
         true,
         "Given masterId 9.99 does not refer to a deleted object"},
        // No schema of the server makes an object of it: still being
        // deleted, as far as the lookup can tell.
        {"record the cache cannot resolve",
         {1, 105},
         {3, 1},
         false,
         "Given ID 1.105 not found (cascading delete)"},
        {"id of the wrong length", {1, 2, 3}, {3, 1}, false, ""},
    };
    // A live object made through the server, looked up as if deleted.
    dbms::Tql_Create_Data create;
    create.parent_id = {0, 1};
    create.class_ = 3;
    create.properties.push_back(tql::property_string_t::create(51, "live"));
    d.send(queues::event_of<queues::TQL_CREATE>(kDbms, 49, std::move(create)));
    // The server picks the new id, so this row can be added only after its reply. The id is
    // copied, as e may be refilled later.
    const tql::id_t live = replyOf<queues::RETURN_TQL_CREATE>(d, e).new_id;
    ASSERT_EQ(live.size(), 2u);
    const std::string liveText = tql::id_t::toString(live);
    refusals.push_back({"live domain",
                        live,
                        {3, 1},
                        false,
                        "Given ID " + liveText + " does not refer to a deleted object, but 1"});
    // The eight rows use serials 50 to 57, clear of the numbers used above, so each exception can
    // be matched to its own request.
    int32_t serial = 50;
    for (const Refusal& r : refusals) {
        if (r.byMaster) {
            dbms::Get_Deleted_MasterId_Data m;
            m.master_id = r.id;
            m.mountpoint = r.mountpoint;
            d.send(queues::event_of<queues::GET_DELETED_MASTERID>(kDbms, serial, m));
        } else {
            dbms::Get_Deleted_Data g;
            g.id = r.id;
            g.mountpoint = r.mountpoint;
            d.send(queues::event_of<queues::GET_DELETED>(kDbms, serial, g));
        }
        std::unique_ptr<queues::event> x = d.take(kDbms, queues::MESSAGE_EXCEPTION);
        ASSERT_TRUE(x) << r.label;
        EXPECT_EQ(x->inresponse, serial) << r.label;
        if (!r.text.empty()) {
            EXPECT_EQ(static_cast<queues::exevent&>(*x).text, r.text) << r.label;
        }
        ++serial;
    }
    // A regular end shows that none of the refusals brought the server down.
    EXPECT_EQ(d.stop(), 0) << d.stderrText();
}

}  // namespace
}  // namespace dbmstest
