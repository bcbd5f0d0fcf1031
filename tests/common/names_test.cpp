/*
 * Pins down constant tables that other code can look up by position, id or name: class names,
 * netcheck types, and day and month names. The checks cover size, order and chosen entries, so an
 * inserted, dropped or swapped row shows up here.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "common/calendar_names.h"
#include "common/class_names.h"
#include "common/netcheck_types.h"

namespace {

TEST(ClassNames, TableInIdOrder) {
    ASSERT_EQ(std::size(classNameTable), 94u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < std::size(classNameTable); ++i) {
        // Ids rise strictly but skip 78, so from there on the index is one less than the id: entry
        // 93 has id 94.
        if (i > 0) {
            EXPECT_LT(classNameTable[i - 1].id, classNameTable[i].id);
        }
        EXPECT_NE(classNameTable[i].id, 78u);
        names.insert(classNameTable[i].name);
    }
    // A set drops duplicates, so 94 names here means no name occurs twice.
    EXPECT_EQ(names.size(), 94u);
    EXPECT_EQ(classNameTable[0].id, 0u);
    EXPECT_STREQ(classNameTable[0].name, "NodeInfoGroup");
    EXPECT_EQ(classNameTable[93].id, 94u);
    EXPECT_STREQ(classNameTable[93].name, "GraphicalViewNode");
}

TEST(ClassNames, Constants) {
    EXPECT_EQ(classname::Node, "Node");
    EXPECT_EQ(classid::Node, 4u);
    EXPECT_EQ(classname::Dot, ".");
    EXPECT_EQ(classid::Dot, 13u);
    EXPECT_EQ(classname::NodeClassCheckAccumulationConfig, "NodeClassCheckAccumulationConfig");
    EXPECT_EQ(classid::NodeClassCheckAccumulationConfig, 71u);
    EXPECT_EQ(classid::CandidateNode, 77u);
    EXPECT_EQ(classid::MultiCheck, 79u);
}

TEST(NetcheckTypes, CodesAndNames) {
    ASSERT_EQ(std::size(netcheckTypes), 16u);
    // Code and index agree, so the array can be indexed by code.
    for (int32_t code = 0; code < 16; ++code) EXPECT_EQ(netcheckTypes[code].code, code);
    EXPECT_STREQ(netcheckTypes[0].name, "(Uninitialized)");
    EXPECT_STREQ(netcheckTypes[15].name, "Custom");
    EXPECT_EQ(netcheckTypeByName.size(), 16u);
    EXPECT_EQ(netcheckTypeByName.at("PORTMAP").code, 13);
    EXPECT_EQ(netcheckTypeByName.at("HTTP").code, 1);
    // Lookup by name is case-sensitive: "PORTMAP" is found, "portmap" is not.
    EXPECT_EQ(netcheckTypeByName.count("portmap"), 0u);
    EXPECT_EQ(netcheckTypeByName.count("SNMP"), 0u);
}

TEST(CalendarNames, DaysAndMonths) {
    // Days and months count from 0, with Sunday first, so index 8 is September.
    EXPECT_EQ(dayAbbreviations[0], "Sun");
    EXPECT_EQ(dayAbbreviations[6], "Sat");
    EXPECT_EQ(monthAbbreviations[0], "Jan");
    EXPECT_EQ(monthAbbreviations[11], "Dec");
    EXPECT_EQ(monthNames[8], "September");
    EXPECT_EQ(monthNames[11], "December");
    EXPECT_EQ(CRLF, "\r\n");
    EXPECT_EQ(UNKNOWN_TEXT, "(unknown)");
}

}  // namespace
