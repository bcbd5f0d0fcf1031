#include "tql/text_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ByteSizeCase {
    double value;
    const char* text;
};

TEST(TextHelpers, FormatByteSize) {
    const ByteSizeCase cases[] = {
        {0, "  0.00"},
        {1000, "1000.00"},  // wider than the field
        {1023, "1023.00"},
        {1024, "  1.00k"},
        {1536, "  1.50k"},
        {1048575, "1024.00k"},  // rounded, still below a mebibyte
        {1048576, "  1.00M"},
        {1073741824.0 - 1024, "1024.00M"},
        {1073741824.0, "  1.00G"},
        {5.0 * 1073741824.0, "  5.00G"},
        {2048.0 * 1073741824.0, "2048.00G"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatByteSize(c.value), c.text) << c.value;
    // The caller's text goes behind.
    EXPECT_EQ(formatByteSize(1536) + "B free space", "  1.50kB free space");
}

TEST(TextHelpers, NameLookup) {
    tql::NameTable empty;
    EXPECT_EQ(tql::idByName(empty, "name"), 0xFFFFFFFFu);
    EXPECT_TRUE(empty.empty());

    tql::NameTable table{{"name", 3}, {"Name", 4}, {"", 5}};
    EXPECT_EQ(tql::idByName(table, "name"), 3u);
    EXPECT_EQ(tql::idByName(table, "Name"), 4u);  // case-sensitive
    EXPECT_EQ(tql::idByName(table, "NAME"), tql::kNoSuchName);
    EXPECT_EQ(tql::idByName(table, ""), 5u);
    EXPECT_EQ(table.size(), 3u);  // nothing inserted

    EXPECT_EQ(propertyIdByName("lastCheckin"), tql::kNoSuchName);
    propertyTable()["lastCheckin"] = 1042;
    EXPECT_EQ(propertyIdByName("lastCheckin"), 1042u);
    EXPECT_EQ(propertyIdByName("lastcheckin"), tql::kNoSuchName);
    propertyTable().clear();
}

}  // namespace
