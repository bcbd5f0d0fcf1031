// The name-list formatter: labels from format texts and group names, and
// the exact refusal of each malformed format.
#include "server/database/dbcache/name_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds a table of formats to formatNameList and expects either the finished label or an
// errors::format with the given text. A second test checks the log line built for a refusal.
struct FormatCase {
    const char* format;
    std::vector<std::string> names;
    // The label, or the refusal's text when failure is set.
    const char* expected;
    bool failure = false;
};

// Has to stand above kCases, which copies it during initialization; objects of one source file are
// initialized in the order of their definitions.
const std::vector<std::string> kAbc = {"a", "b", "c"};

// Indexes count from 0, l from the left and r from the right: of a, b, c, %1l is b and %2r is a.
// After %c comes the separator character, then left end, joining text and right end, so
// "%c;0l;/;1r;" joins a to b as a/b.
const FormatCase kCases[] = {
    {dbcache::kDefaultNameFormat, kAbc, "a - b for c"},
    {"%c,0l, - ,0r,", kAbc, "a - b - c"},
    {"%c;0l;/;1r;", kAbc, "a/b"},
    {"%c,0l,,2l,", kAbc, "abc"},
    {"%c,1r,+,1r,", kAbc, "b"},
    {"%1l", kAbc, "b"},
    {"%2r", kAbc, "a"},
    {"%0r%x", kAbc, "cx"},
    {"plain text", kAbc, "plain text"},
    {"", kAbc, ""},
    {"%%0l", kAbc, "a"},
    {"%c,0l, - ,0r,", {"disk"}, "disk"},
    {"%0r%%", kAbc, "Format ends with %", true},
    {"%", kAbc, "Format ends with %", true},
    {dbcache::kDefaultNameFormat, {"only"}, "Index out of bounds", true},
    {"%c,1l,-,0l,", {"a", "b"}, "Left > right", true},
    {"%c,0l,-", kAbc, "Expected ,", true},
    {"%c,0l", kAbc, "Expected ,", true},
    {"%c", kAbc, "Format ends with %c", true},
    {"%c;", kAbc, "Format ends with %c;", true},
    {"%12", kAbc, "Format ends with number", true},
    {"%1x", kAbc, "Expected either l or r", true},
    {"%3l", kAbc, "Index out of bounds", true},
    {"%3r", kAbc, "Index out of bounds", true},
    {"%99999999999999999999999l", kAbc, "Index out of bounds", true},
    {"%c,,-,0r,", kAbc, "Format ends with number", true},
    {"%c,12,-,0r,", kAbc, "Format ends with number", true},
    {"%c,0x,-,0r,", kAbc, "Expected either l or r", true},
    {"%c,0lx,-,0r,", kAbc, "Extra input after l or r", true},
    {"%c,0l,-,0r,", {}, "Index out of bounds", true},
    {"%0l", {}, "Index out of bounds", true},
};

TEST(NameListFormat, GivesTheLabelOrTheRefusal) {
    for (const FormatCase& c : kCases) {
        SCOPED_TRACE(c.format);
        // Filled beforehand so that a formatter that only appended to out would fail.
        std::string out = "left over";
        try {
            dbcache::formatNameList(out, c.format, c.names);
            // Reached only without an exception; together with its counterpart in the handler it
            // catches a case that ends the wrong way.
            EXPECT_FALSE(c.failure) << "formatted as \"" << out << "\"";
            EXPECT_EQ(out, c.expected);
        } catch (const errors::format& e) {
            EXPECT_TRUE(c.failure) << e.text();
            EXPECT_EQ(e.text(), c.expected);
        }
    }
}

TEST(NameListFormat, LogLineQuotesEveryName) {
    // Quotes and line breaks inside names are escaped, which keeps the message on one line.
    EXPECT_EQ(dbcache::nameFormatFailure("%3l", {"a", "b\"c", "d\n"}, "Index out of bounds"),
              "AgentCheck format \"%3l\" with arguments \"a\", \"b\\\"c\", \"d\\n\": "
              "Index out of bounds");
}

}  // namespace
