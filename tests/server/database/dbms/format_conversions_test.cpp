// Older databases written record by record in their stored forms, brought
// up to the current format by the real kelvun-dbms: the mark lists threaded,
// the views below domains given incident series, the format number moved
// on only after each conversion, a failing or killed conversion run again
// at the next start, and a reset mark list rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "server/database/mdb/errors.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/property.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace dbmstest {
namespace {

using mdb::NodeId;

constexpr uint32_t kActiveMark = 65;
constexpr uint32_t kInheritsMark = 66;
constexpr uint32_t kIncidentSeries = 2601;

const NodeId kRoot{0, 1};
const NodeId kDomain{1, 10}, kFirstView{1, 11}, kConvertedView{1, 12}, kNode{1, 13},
    kDeepView{1, 14}, kBasePlan{1, 15}, kPlan{1, 16}, kBroken{1, 17}, kTagMatch{1, 18},
    kNoActive{1, 19};

// The stored forms of an older server: versions as plain numbers, series
// handles as block numbers.
class OldWriter {
  public:
    explicit OldWriter(OpenedDatabase& db) : db_(db) {
        db_.engine().transactions.beginTransaction();
    }
    ~OldWriter() { db_.engine().transactions.endTransaction(true); }

    OldWriter& object(NodeId id, NodeId parent, int32_t nodeType, const std::string& name) {
        mdb::SerializationCache& c = begin(id, parent);
        mdb::PropertyEnum<int32_t>(3, nodeType).serialize(c);
        mdb::PropertyString(51, name).serialize(c);
        return end();
    }
    OldWriter& view(NodeId id, NodeId parent, const std::string& name,
                    std::optional<uint32_t> series = std::nullopt) {
        mdb::SerializationCache& c = begin(id, parent);
        mdb::PropertyEnum<int32_t>(3, 3).serialize(c);
        mdb::PropertyString(51, name).serialize(c);
        if (series)
            mdb::PropertySomething32<unsigned int, 9>(kIncidentSeries, *series).serialize(c);
        return end();
    }
    OldWriter& plan(NodeId id, NodeId parent, const std::string& name, NodeId inherits = {}) {
        mdb::SerializationCache& c = begin(id, parent);
        mdb::PropertyEnum<int32_t>(3, 22).serialize(c);
        mdb::PropertyString(51, name).serialize(c);
        if (inherits != NodeId{}) mdb::PropertyNodeId(59, inherits).serialize(c);
        return end();
    }
    // A record whose node type is missing.
    OldWriter& broken(NodeId id, NodeId parent) {
        begin(id, parent);
        return end();
    }

  private:
    mdb::SerializationCache& begin(NodeId id, NodeId parent) {
        mdb::SerializationCache& c = db_.engine().serializationCache;
        c.reset();
        mdb::PropertyNodeId(0, id).serialize(c);
        mdb::PropertySomething32<unsigned int, 1>(1, 5).serialize(c);
        mdb::PropertyNodeId(2, parent).serialize(c);
        return c;
    }
    OldWriter& end() {
        mdb::storeSerialized(mdb::ObjectRef{}, db_.engine());
        return *this;
    }
    OpenedDatabase& db_;
};

mdb::ObjectBuffer recordOf(OpenedDatabase& db, NodeId id) {
    return mdb::ObjectBuffer::load(db.indexes().uniqueLookup(0, id), db.engine());
}

std::optional<uint32_t> seriesOf(OpenedDatabase& db, NodeId id) {
    mdb::PropertySomething32<unsigned int, 9> series(kIncidentSeries);
    try {
        series.load(recordOf(db, id));
    } catch (const mdb::error_nullprop&) {
        return std::nullopt;
    }
    return series.value;
}

std::optional<mdb::PropertyMarkIndex> markOf(OpenedDatabase& db, NodeId id, uint32_t m) {
    mdb::PropertyMarkIndex mark(m);
    try {
        mark.load(recordOf(db, id));
    } catch (const mdb::error_nullprop&) {
        return std::nullopt;
    }
    return mark;
}

uint32_t formatOf(const std::string& path) {
    OpenedDatabase db(path);
    return db.databaseInfo()->formatLevel;
}

size_t seriesCreated(FakeDaemon& d) {
    size_t n = 0;
    for (const Recorded& r : d.recorded)
        if (r.from == kTsdb && r.what == "CREATE_TIMESERIES") ++n;
    return n;
}

// A database of the given format: a domain with two views (one converted
// already), a node with a view and an agent check below it, a plan
// inheriting from another, a tag rule match, and, when asked, a record
// without node type.
void prepareOld(FakeDaemon& d, uint32_t format, bool broken = false) {
    createEmptyDatabase(d.dbPath());
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    ASSERT_EQ(d.stop(), 0);
    {
        OpenedDatabase db(d.dbPath());
        db.setDatabaseInfo(20, format);
        OldWriter w(db);
        w.object(kDomain, kRoot, 1, "old domain")
            .view(kFirstView, kDomain, "first")
            .view(kConvertedView, kDomain, "second", 77)
            .object(kNode, kDomain, 7, "node")
            .view(kDeepView, kNode, "deep")
            .plan(kBasePlan, kRoot, "base")
            .plan(kPlan, kDomain, "derived", kBasePlan)
            // A tag rule match is always active.
            .object(kTagMatch, kDomain, 85, "match")
            // An agent check whose `active` is missing.
            .object(kNoActive, kNode, 11, "no active");
        if (broken) w.broken(kBroken, kDomain);
    }
    d.recorded.clear();
}

void printOnFailure(FakeDaemon& d) {
    if (!::testing::Test::HasFailure()) return;
    for (const std::string& l : d.lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    std::fprintf(stderr, "stderr: %s\n", d.stderrText().c_str());
}

// A whole run of the server on the database of an ended run. A pool does
// not take a sibling back after a failed start or a crash: the second run
// has a daemon of its own on the same file.
void restartOn(const std::string& path, FakeDaemon& again) {
    again.config.dbms_odb_file_path = path;
    again.start();
    ASSERT_TRUE(again.waitInitialized()) << again.stderrText();
    EXPECT_EQ(again.stop(), 0);
    printOnFailure(again);
}

struct ConversionCase {
    const char* label;
    uint32_t format;
    bool threads;   // the 3.2.1 conversion runs
    bool converts;  // the 3.4 conversion runs
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, BringsTheDatabaseToTheCurrentFormat) {
    const ConversionCase& c = GetParam();
    FakeDaemon d;
    prepareOld(d, c.format);
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    EXPECT_EQ(d.stop(), 0);
    printOnFailure(d);
    EXPECT_EQ(d.hasLog("Converting database format to 3.2.1, this may take a while.."), c.threads);
    EXPECT_EQ(d.hasLog("Converting database format to 3.4"), c.converts);
    EXPECT_EQ(d.hasLog("Converting view first"), c.converts);
    EXPECT_EQ(d.hasLog("Converting view second"), c.converts);
    // Views are looked for below domains only.
    EXPECT_FALSE(d.hasLog("Converting view deep"));
    EXPECT_EQ(seriesCreated(d), c.converts ? 1u : 0u);

    OpenedDatabase db(d.dbPath());
    EXPECT_EQ(db.databaseInfo()->formatLevel, 12u);
    EXPECT_EQ(seriesOf(db, kFirstView), c.converts ? std::optional<uint32_t>(1000) : std::nullopt);
    EXPECT_EQ(seriesOf(db, kConvertedView), std::optional<uint32_t>(77));
    EXPECT_EQ(seriesOf(db, kDeepView), std::nullopt);
    if (c.threads) {
        // The plan that inherits is marked; the domain and the root lead
        // to it; the plan it inherits from is no member.
        auto root = markOf(db, kRoot, kInheritsMark);
        auto domain = markOf(db, kDomain, kInheritsMark);
        auto plan = markOf(db, kPlan, kInheritsMark);
        ASSERT_TRUE(root && domain && plan);
        EXPECT_EQ(root->prev, NodeId{});
        EXPECT_EQ(root->next, kDomain);
        EXPECT_EQ(root->last, kPlan);
        EXPECT_FALSE(root->flag);
        EXPECT_EQ(domain->prev, kRoot);
        EXPECT_EQ(domain->next, kPlan);
        EXPECT_EQ(domain->last, kPlan);
        EXPECT_EQ(plan->prev, kDomain);
        EXPECT_EQ(plan->next, NodeId{});
        EXPECT_EQ(plan->last, kPlan);
        EXPECT_TRUE(plan->flag);
        EXPECT_FALSE(markOf(db, kBasePlan, kInheritsMark));
        // The active list leads to the tag rule match alone.
        auto activeRoot = markOf(db, kRoot, kActiveMark);
        auto activeDomain = markOf(db, kDomain, kActiveMark);
        auto match = markOf(db, kTagMatch, kActiveMark);
        ASSERT_TRUE(activeRoot && activeDomain && match);
        EXPECT_EQ(activeRoot->next, kDomain);
        EXPECT_EQ(activeRoot->last, kTagMatch);
        EXPECT_EQ(activeDomain->next, kTagMatch);
        EXPECT_FALSE(activeDomain->flag);
        EXPECT_EQ(match->prev, kDomain);
        EXPECT_EQ(match->next, NodeId{});
        EXPECT_TRUE(match->flag);
        for (NodeId id : {kPlan, kFirstView, kBasePlan})
            EXPECT_FALSE(markOf(db, id, kActiveMark)) << mdb::toString(id);
        EXPECT_TRUE(d.hasLog("kelvun-dbms: activeMark 3+0, inheritsMark 3+0"));
        EXPECT_TRUE(d.hasLog("Object 1.19 of type 11"));
        EXPECT_FALSE(markOf(db, kNoActive, kActiveMark));
    } else {
        EXPECT_FALSE(markOf(db, kRoot, kInheritsMark));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Conversion,
                         ::testing::Values(ConversionCase{"Oldest", 6, true, true},
                                           ConversionCase{"Seven", 7, true, true},
                                           ConversionCase{"Ten", 10, true, true},
                                           ConversionCase{"Eleven", 11, false, true},
                                           ConversionCase{"Current", 12, false, false}),
                         [](const ::testing::TestParamInfo<ConversionCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(ConversionFailure, LeavesTheFormatNumberAndRunsAgainAtTheNextStart) {
    FakeDaemon d;
    prepareOld(d, 10);
    d.tsdbMode("fail no room");
    d.start();
    EXPECT_EQ(d.exitCode(), 1);
    EXPECT_EQ(d.stderrText().rfind("Caught: ", 0), 0u) << d.stderrText();
    // 3.2.1 was through and is recorded; 3.4 is not.
    EXPECT_EQ(formatOf(d.dbPath()), 11u);
    {
        OpenedDatabase db(d.dbPath());
        EXPECT_EQ(seriesOf(db, kFirstView), std::nullopt);
    }
    FakeDaemon again;
    restartOn(d.dbPath(), again);
    EXPECT_FALSE(again.hasLog("Converting database format to 3.2.1, this may take a while.."));
    EXPECT_EQ(formatOf(d.dbPath()), 12u);
    OpenedDatabase db(d.dbPath());
    EXPECT_TRUE(seriesOf(db, kFirstView).has_value());
}

TEST(ConversionFailure, ADamagedRecordEndsTheStartWithTheFormatUnchanged) {
    FakeDaemon d;
    prepareOld(d, 6, true);
    d.start();
    EXPECT_EQ(d.exitCode(), 1);
    EXPECT_EQ(d.stderrText().rfind("Caught: ", 0), 0u) << d.stderrText();
    // 6 becomes 7 at once; the conversion to 3.2.1 did not get through.
    EXPECT_EQ(formatOf(d.dbPath()), 7u);
}

TEST(ConversionFailure, AServerKilledDuringAConversionConvertsAtTheNextStart) {
    FakeDaemon d;
    prepareOld(d, 11);
    d.tsdbMode("hold");
    d.start();
    ASSERT_TRUE(d.runUntil([&] { return seriesCreated(d) == 1; })) << d.stderrText();
    d.children[kDbms].proc.kill();
    ASSERT_TRUE(d.ended(kDbms));
    EXPECT_EQ(formatOf(d.dbPath()), 11u);
    FakeDaemon again;
    restartOn(d.dbPath(), again);
    EXPECT_TRUE(again.hasLog("Converting view first"));
    EXPECT_EQ(formatOf(d.dbPath()), 12u);
    OpenedDatabase db(d.dbPath());
    EXPECT_EQ(seriesOf(db, kFirstView), std::optional<uint32_t>(1000));
    EXPECT_EQ(seriesOf(db, kConvertedView), std::optional<uint32_t>(77));
}

TEST(MarkListReset, IsRebuiltAtTheNextStart) {
    FakeDaemon d;
    prepareOld(d, 12);
    {
        OpenedDatabase db(d.dbPath());
        db.engine().transactions.beginTransaction();
        mdb::ObjectBuffer root =
            mdb::Object::beginUpdate(db.indexes().uniqueLookup(0, kRoot), db.engine());
        root.setProperty(mdb::PropertyMarkIndex(kInheritsMark), true, true);
        mdb::storeObject(root);
        db.engine().transactions.endTransaction(true);
    }
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    EXPECT_EQ(d.stop(), 0);
    printOnFailure(d);
    const std::vector<std::string> lines = d.lines();
    auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    const auto begin = at("Recreating index inheritsMark, this may take a while...");
    const auto end = at("Finished recreating index inheritsMark");
    EXPECT_LT(begin, end);
    EXPECT_LT(end, long(lines.size()));
    EXPECT_FALSE(d.hasLog("Recreating index activeMark, this may take a while..."));
    OpenedDatabase db(d.dbPath());
    auto root = markOf(db, kRoot, kInheritsMark);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->last, kPlan);
    EXPECT_TRUE(markOf(db, kPlan, kInheritsMark)->flag);
}

}  // namespace
}  // namespace dbmstest
