/*
 * Exercises the access rules a master applies to a station that mounts an exported domain. The
 * fixture builds a small object tree, derives an export table and a hierarchy from it, and hands
 * both to a ReferenceMonitor for one mount and one station. The tests then ask that monitor about
 * reads, updates, creates and properties. Its answers are checked together with the lines it
 * writes into a shared vector, so a test that compares lines exactly must account for the verdict
 * written when the monitor is constructed.
 */
#include "server/grid/gridmaster/export_access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/property.h"

namespace {

using gridmaster::ExportTable;
using gridmaster::ReferenceMonitor;
using tql::id_t;

// Sets only the class and id; flags, properties and children keep their defaults, so a test that
// needs more adds it afterwards.
std::unique_ptr<tql::select_result_t> node(uint32_t classId, id_t id) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = classId;
    n->id = std::move(id);
    return n;
}

std::unique_ptr<tql::select_result_t> exportOf(uint32_t gid) {
    auto e = node(gridmaster::cls::DomainExport, {75, gid});
    e->properties[3400] = tql::property_gid_t::create(3400, gid);
    return e;
}

// Quiet fallback lines of the hierarchy for objects it does not know.
struct LogLines : logging::ParentLog {
    std::vector<std::string> lines;
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
};

// Root 0.1 ─ Top 3.10 ─ Site 3.11 (exported to 5 and 6) ─ Node 4.1 ─ Check 1.1
//                     │                                 └ Summary 2.2
//                     ├ Other 3.12 (exported to 9) ─ Check 1.2
//                     └ Summary 2.1
// Top's own export names station 7 only.
class ExportAccess : public ::testing::Test {
  protected:
    // Each parent takes ownership of its children by move, so a domain's own children must be
    // attached before it is moved into its parent; afterwards the local pointer is null. The table
    // and the hierarchy are derived last, from the finished tree.
    void SetUp() override {
        logging::setParentLog(&parentLog);
        auto root = node(3, {0, 1});
        auto top = node(3, {3, 10});
        top->children.emplace_back(exportOf(7));
        auto site = node(3, {3, 11});
        site->children.emplace_back(exportOf(5));
        site->children.emplace_back(exportOf(6));
        auto n = node(4, {4, 1});
        n->children.emplace_back(node(1, {1, 1}));
        n->children.emplace_back(node(2, {2, 2}));
        site->children.emplace_back(std::move(n));
        auto other = node(3, {3, 12});
        other->children.emplace_back(exportOf(9));
        other->children.emplace_back(node(1, {1, 2}));
        top->children.emplace_back(std::move(site));
        top->children.emplace_back(std::move(other));
        top->children.emplace_back(node(2, {2, 1}));
        root->children.emplace_back(std::move(top));
        tree = std::move(root);
        gridmaster::rebuildExportTable(table, *tree);
        hierarchy.rebuild(*tree);
    }
    // The logger was given a pointer to a member of this fixture, so it has to be cleared before
    // the fixture is destroyed.
    void TearDown() override { logging::setParentLog(nullptr); }

    // Constructing a monitor already appends its mount verdict to lines. The final true turns on a
    // trace for the individual decisions as well.
    ReferenceMonitor monitor(id_t mount, uint32_t gid) {
        return ReferenceMonitor(mount, gid, table, hierarchy,
                                [this](const std::string& l) { lines.push_back(l); }, true);
    }

    LogLines parentLog;
    std::unique_ptr<tql::select_result_t> tree;
    ExportTable table;
    tql::HierarchyManager hierarchy;
    // Receives what the monitors write. The hierarchy's fallback lines go to parentLog.lines
    // instead, so they cannot disturb the exact comparisons made here.
    std::vector<std::string> lines;
};

// The key is the domain holding the export and the value is the set of station gids. Root has no
// export of its own and gets no row, and Top's row is {7} without the 5, 6 and 9 named further
// down.
TEST_F(ExportAccess, TheTableHoldsEachDomainsOwnExportsOnly) {
    EXPECT_EQ(table, (ExportTable{{{3, 10}, {7}}, {{3, 11}, {5, 6}}, {{3, 12}, {9}}}));
    EXPECT_EQ(gridmaster::exportStationsOf(table, {3, 11}), (std::set<uint32_t>{5, 6}));
    EXPECT_TRUE(gridmaster::exportStationsOf(table, {4, 1}).empty());
    // A rebuild replaces what was there.
    table[{3, 99}] = {1};
    // The tree passed here is a lone root without exports, so the row just added for 3.99 must
    // vanish along with the original three.
    gridmaster::rebuildExportTable(table, *node(3, {0, 1}));
    EXPECT_TRUE(table.empty());
}

TEST_F(ExportAccess, AnUnexportedOrForeignMountIsRefusedEverything) {
    struct Case {
        id_t mount;
        uint32_t gid;
        std::string verdict;
    };
    // Three ways to fail: 4.1 has no row in the table at all, 3.11 lists 5 and 6 but not 9, and
    // 3.10 lists only 7. The last shows that station 5's export on Site does not open the domain
    // above it.
    for (const Case& c : {Case{{4, 1}, 5, "Mountpoint 4.1 not exported"},
                          Case{{3, 11}, 9, "Mountpoint 3.11 export: not allowed"},
                          Case{{3, 10}, 5, "Mountpoint 3.10 export: not allowed"}}) {
        lines.clear();
        ReferenceMonitor m = monitor(c.mount, c.gid);
        const std::string root = tql::id_t::toString(c.mount);
        EXPECT_FALSE(m.mayAccess({1, 1}, 1));
        EXPECT_FALSE(m.mayAccess({9, 9}, 33));  // not even a plan
        EXPECT_FALSE(m.mayUpdate({1, 1}, 1));
        EXPECT_FALSE(m.mayCreateIn(c.mount, 4));
        // Four lines for five calls: the refused create leaves no trace. The default denials also
        // omit the class number that ordinary read traces carry.
        EXPECT_EQ(lines, (std::vector<std::string>{
                             c.verdict, "Access to 1.1 for export " + root + " denied per default",
                             "Access to 9.9 for export " + root + " denied per default",
                             "Update of 1.1 for export " + root + " denied per default"}))
            << root;
    }
}

TEST_F(ExportAccess, ReadsByClassAndPlace) {
    ReferenceMonitor m = monitor({3, 11}, 5);
    EXPECT_EQ(lines.front(), "Mountpoint 3.11 export: allowed");
    struct Case {
        id_t id;
        uint32_t classId;
        bool granted;
    };
    // Place and class decide together. Id 3.10 above the mount is refused as class 3 but granted
    // as class 0, while 4.1 below it is refused as classes 8 and 52.
    const Case cases[] = {
        {{3, 11}, 3, true},   // the root itself
        {{4, 1}, 4, true},    // below
        {{1, 1}, 1, true},    // further below
        {{1, 2}, 1, false},   // a check in another domain
        {{3, 10}, 3, false},  // a domain above
        {{9, 9}, 33, true},   // a plan anywhere
        {{2, 1}, 2, false},   // a summary beside the mount, neither above nor below
        {{3, 10}, 0, true},   // a node info group above
        {{2, 2}, 2, true},    // a summary below
        {{0, 1}, 26, true},   // at the top
        {{4, 1}, 8, false},   // a class no station reads
        {{4, 1}, 52, false},
    };
    for (const Case& c : cases) {
        lines.clear();
        EXPECT_EQ(m.mayAccess(c.id, c.classId), c.granted) << tql::id_t::toString(c.id);
        // Exactly one line per read, with the class after the id: the check in the other domain
        // gives "Access to 1.2:1 for export 3.11 denied".
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "Access to " + tql::id_t::toString(c.id) + ":" +
                             std::to_string(c.classId) + " for export 3.11 " +
                             (c.granted ? "granted" : "denied")}));
    }
}

TEST_F(ExportAccess, UpdatesByClassAndPlace) {
    // Uses station 6, the second export on Site, so a table that kept only one station per domain
    // would fail here.
    ReferenceMonitor m = monitor({3, 11}, 6);
    struct Case {
        id_t id;
        uint32_t classId;
        bool granted;
        std::string trace;
    };
    // Refusals come in two wordings. Classes 7, 8, 33 and 37 are named as an origin type, whereas
    // class 38 gets the ordinary denial although 4.1 lies below the mount.
    const Case cases[] = {
        {{3, 11}, 3, true, "Update of 3.11 for export 3.11 granted"},
        {{1, 1}, 1, true, "Update of 1.1 for export 3.11 granted"},
        {{4, 1}, 26, true, "Update of 4.1 for export 3.11 granted"},
        {{1, 2}, 1, false, "Update of 1.2 for export 3.11 denied"},
        {{3, 10}, 3, false, "Update of 3.10 for export 3.11 denied"},
        {{4, 1}, 8, false, "Trying to update origin type 8"},
        {{4, 1}, 7, false, "Trying to update origin type 7"},
        {{9, 9}, 33, false, "Trying to update origin type 33"},  // a readable plan
        {{4, 1}, 37, false, "Trying to update origin type 37"},
        {{4, 1}, 38, false, "Update of 4.1 for export 3.11 denied"},
    };
    for (const Case& c : cases) {
        lines.clear();
        EXPECT_EQ(m.mayUpdate(c.id, c.classId), c.granted) << c.trace;
        EXPECT_EQ(lines, std::vector<std::string>{c.trace});
    }
}

TEST_F(ExportAccess, CreatesByClassAndParent) {
    ReferenceMonitor m = monitor({3, 11}, 5);
    lines.clear();
    struct Case {
        id_t parent;
        uint32_t classId;
        bool granted;
    };
    // The rows with parent 3.12 or 3.10 fail by place. The other refusals use the mount root
    // itself as parent, so there the class alone decides.
    const Case cases[] = {
        {{3, 11}, 4, true},   {{4, 1}, 1, true},    {{3, 11}, 27, true}, {{3, 11}, 50, true},
        {{3, 11}, 56, true},  {{3, 11}, 92, true},  {{3, 12}, 4, false}, {{3, 10}, 3, false},
        {{3, 11}, 51, false}, {{3, 11}, 52, false}, {{3, 11}, 53, false}, {{3, 11}, 58, false},
        {{3, 11}, 74, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m.mayCreateIn(c.parent, c.classId), c.granted) << c.classId;
    // Refusing a class the monitor knows is silent; only an unhandled class writes a line. The
    // message prints the number as signed, so 0xFFFFFFFF appears as -1.
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(m.mayCreateIn({3, 11}, 0xFFFFFFFFu));
    EXPECT_FALSE(m.mayCreateIn({3, 11}, 75));
    EXPECT_EQ(lines, (std::vector<std::string>{"Create got unhandled class <unknown class: -1>",
                                               "Create got unhandled class DomainExport"}));
}

TEST_F(ExportAccess, PropertiesTheStationMayCarryAndWrite) {
    ReferenceMonitor m = monitor({3, 11}, 5);
    for (uint32_t p : {3800u, 3801u, 3802u, 3804u, 3805u}) EXPECT_FALSE(m.mayReadProperty(p, nullptr));
    EXPECT_TRUE(m.mayReadProperty(3803, nullptr));
    EXPECT_TRUE(m.mayReadProperty(51, nullptr));

    auto rootDomain = node(3, {3, 11});
    auto otherDomain = node(3, {3, 12});
    // Same id as otherDomain, so the flag value 4 is the only difference between the refused and
    // the granted write below.
    auto flaggedDomain = node(3, {3, 12});
    flaggedDomain->flags = 4;
    auto check = node(1, {1, 1});
    // These keys are refused both on a create, where only the third argument is set, and on an
    // existing object passed as the second, even for the mount root.
    for (uint32_t key : {3410u, 3411u, 3412u, 3415u, 3416u, 3417u}) {
        EXPECT_FALSE(m.mayWriteProperty(key, nullptr, rootDomain.get()));
        EXPECT_FALSE(m.mayWriteProperty(key, check.get(), nullptr));
    }
    EXPECT_TRUE(m.mayWriteProperty(51, nullptr, rootDomain.get()));  // a create
    EXPECT_TRUE(m.mayWriteProperty(51, check.get(), nullptr));
    EXPECT_TRUE(m.mayWriteProperty(51, rootDomain.get(), nullptr));
    EXPECT_FALSE(m.mayWriteProperty(51, otherDomain.get(), nullptr));
    EXPECT_TRUE(m.mayWriteProperty(51, flaggedDomain.get(), nullptr));
    EXPECT_TRUE(m.mayHandlePasswords(check.get(), nullptr));
}

TEST_F(ExportAccess, TracesAreWrittenOnlyUnderTheSyncBit) {
    // Built directly because the fixture's helper always passes true. With false, neither the
    // granted read nor the refused update leaves a line, yet the mount verdict is still written.
    ReferenceMonitor m(id_t{3, 11}, 5, table, hierarchy,
                       [this](const std::string& l) { lines.push_back(l); }, false);
    EXPECT_TRUE(m.mayAccess({1, 1}, 1));
    EXPECT_FALSE(m.mayUpdate({4, 1}, 8));
    EXPECT_EQ(lines, std::vector<std::string>{"Mountpoint 3.11 export: allowed"});
}

}  // namespace
