/*
 * Checks the table of sibling programs and the functions that read it, without spawning anything.
 * Rows are found by name or by queue id, and a StartSettings value decides which of them start
 * with the server; others are fetched on demand by id. The last tests build the row of the one
 * extra program and divide a memory pool first into units and then into slices per queue id.
 */
#include "server/main/process_table.h"

#include <gtest/gtest.h>

#include <set>

#include "common/errors.h"

namespace kelvund {
namespace {

// The pointer leads into the table itself and is null for an unknown name. The tests dereference
// it unchecked, so each name passed here has to exist in the table.
const ProcessRow* rowOf(const std::string& name) {
    for (const ProcessRow& row : processTable())
        if (row.name == name) return &row;
    return nullptr;
}

TEST(ProcessTable, RowsAreUniqueAndInStartOrder) {
    const auto& table = processTable();
    ASSERT_EQ(table.size(), 18u);
    EXPECT_EQ(table.front().program, "kelvun-dbms");
    EXPECT_EQ(table.front().queue, 2);
    EXPECT_EQ(table.back().name, "kngt");
    std::set<int> queues;
    std::set<std::string> names;
    for (const ProcessRow& row : table) {
        EXPECT_TRUE(queues.insert(row.queue).second) << row.queue;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_EQ(row.name.size(), 4u);
        EXPECT_EQ(row.process, nullptr);
    }
    // 22 is the id that extraProcessRow gives the extra program, so a fixed row must not take it.
    EXPECT_EQ(queues.count(9), 0u);
    EXPECT_EQ(queues.count(10), 0u);
    EXPECT_EQ(queues.count(22), 0u);
    EXPECT_EQ(rowOf("brdc")->priority, 0);
    EXPECT_EQ(rowOf("rept")->priority, 2);
}

TEST(ProcessTable, PassiveServerLeavesTheActiveProgramsOut) {
    StartSettings passive{true, ""};
    std::set<std::string> started;
    for (const ProcessRow& row : processTable())
        if (startsWithServer(row, passive)) started.insert(row.name);
    EXPECT_EQ(started, (std::set<std::string>{"dbms", "tsdb", "schd", "skio", "brdc", "grid"}));
}

TEST(ProcessTable, GridRoleDecidesMasterOrSatellite) {
    struct Case {
        std::string gridmode;
        bool gmas, gsat;
    };
    for (const Case& c :
         {Case{"", false, false}, Case{"master", true, false}, Case{"satellite", false, true}}) {
        StartSettings s{false, c.gridmode};
        EXPECT_EQ(startsWithServer(*rowOf("gmas"), s), c.gmas) << c.gridmode;
        EXPECT_EQ(startsWithServer(*rowOf("gsat"), s), c.gsat) << c.gridmode;
        EXPECT_FALSE(startsWithServer(*rowOf("keyg"), s));
        EXPECT_FALSE(startsWithServer(*rowOf("kngt"), s));
        EXPECT_TRUE(startsWithServer(*rowOf("rmch"), s));
    }
}

TEST(ProcessTable, OnDemandRows) {
    EXPECT_TRUE(isAutoStart(11));
    EXPECT_TRUE(isAutoStart(14));
    EXPECT_FALSE(isAutoStart(2));
    auto row = autoStartRow(14);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->program, "kelvun-keynegot");
    EXPECT_FALSE(autoStartRow(2).has_value());
    EXPECT_FALSE(autoStartRow(9).has_value());
    // An id without a row ends the process here, whereas autoStartRow just returns an empty
    // optional for it.
    EXPECT_DEATH(isAutoStart(9),
                 "Assertion failed: Asked for autostart status on unknown quueue id");
}

TEST(ProcessTable, ExtraProgram) {
    ProcessRow row = extraProcessRow(",kelvun-probe,");
    EXPECT_EQ(row.program, "kelvun-probe");
    EXPECT_EQ(row.queue, 22);
    EXPECT_EQ(row.name, "extr");
    EXPECT_EQ(row.flags, ProcessActive);
    EXPECT_EQ(row.weight, 4u);
    for (const char* bad : {"", ",", "a,b", ",a,,b,"}) {
        try {
            extraProcessRow(bad);
            ADD_FAILURE() << bad;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.text(), "Cannot spawn more than one extra process") << bad;
        }
    }
}

TEST(ProcessTable, PoolUnitsAndSlices) {
    struct Case {
        uint64_t mib, unit;
    };
    // The expected units equal a 300th of the pool rounded down to a multiple of 4096: 128 MiB /
    // 300 = 447392, which gives 109 * 4096 = 446464.
    for (const Case& c : {Case{128, 446464}, Case{16, 53248}, Case{1024, 3575808}})
        EXPECT_EQ(poolUnit(c.mib << 20), c.unit) << c.mib;
    uint64_t unit = poolUnit(128u << 20);
    // In units of 446464 the slices are 32 for id 2, 8 for id 20, and 4 for ids 0 and 22.
    EXPECT_EQ(sliceSize(2, unit), 14286848u);
    EXPECT_EQ(sliceSize(20, unit), 3571712u);
    EXPECT_EQ(sliceSize(0, unit), 1785856u);
    EXPECT_EQ(sliceSize(22, unit), 1785856u);
    EXPECT_DEATH(sliceSize(9, unit),
                 "Assertion failed: argh: someone asked for smem slice size for id 9 which we "
                 "don't know...");
}

}  // namespace
}  // namespace kelvund
