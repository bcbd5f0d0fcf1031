// The rule conditions of the log checks: what they match and where a bad
// one is reported.
#include "client/log_conditions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Parses conditions with agent::parse_condition, then either evaluates the resulting tree against
// sample entries or compares the error text. Parsing returns no value on success and fills the
// tree, which evaluate_condition needs, so success is asserted before a tree is used. Each
// condition gets a tree of its own, so nothing carries over from one case to the next.
struct Matching {
    const char* condition;
    std::vector<std::pair<const char*, bool>> entries;
};

TEST(LogConditions, MatchTheirEntries) {
    const Matching cases[] = {
        {"'error' and not 'ignore' # c",
         {{"an error here", true}, {"error, ignore it", false}, {"fine", false}}},
        // "and" binds more closely than "or"; both are right-associative.
        {"'a' or 'b' and 'c'", {{"a", true}, {"b", false}, {"bc", true}, {"c", false}}},
        {"('a' or 'b') and 'c'", {{"a", false}, {"bc", true}, {"ac", true}}},
        {"not not 'x'", {{"x", true}, {"y", false}}},
        {"'it''s'", {{"it's late", true}, {"its", false}}},
        {"'^start'", {{"start here", true}, {"a start", false}}},
        {"'fail(ed|ure)'", {{"failure", true}, {"fail", false}}},
        {"\t'a'\n  and\n'b' # both\n", {{"ab", true}, {"a", false}}},
    };
    for (const Matching& c : cases) {
        std::unique_ptr<agent::log_check_cond> tree;
        ASSERT_EQ(agent::parse_condition(c.condition, tree), std::nullopt) << c.condition;
        for (const auto& [entry, expected] : c.entries)
            EXPECT_EQ(agent::evaluate_condition(entry, tree.get()), expected)
                << c.condition << " on " << entry;
    }
    // Entries are bytes, not texts.
    std::unique_ptr<agent::log_check_cond> tree;
    ASSERT_EQ(agent::parse_condition("'b'", tree), std::nullopt);
    // The length counts, not the zero byte: with 3 bytes the "b" behind it is found, with 1 only
    // the "a" is seen.
    EXPECT_TRUE(agent::evaluate_condition(std::string_view("a\0b", 3), tree.get()));
    EXPECT_FALSE(agent::evaluate_condition(std::string_view("a\0b", 1), tree.get()));
    // A missing tree matches nothing.
    EXPECT_FALSE(agent::evaluate_condition("", nullptr));
}

// Lines count from 0 and columns from 1. In "'a' an 'b'" the bad word starts at column 5, and
// input that ends too early is reported one past its last character: column 8 for the seven of
// "'a' and".
TEST(LogConditions, ReportWhereTheyAreBad) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "line 0 column 1: Expected condition"},
        {"   # only a comment", "line 0 column 20: Expected condition"},
        {"'abc", "line 0 column 1: Unterminated character string"},
        {"'a' an 'b'", "line 0 column 5: and expected"},
        {"'a' o 'b'", "line 0 column 5: or expected"},
        {"nope 'a'", "line 0 column 1: not expected"},
        {"('a'", "line 0 column 5: ')' expected"},
        {"'a' 'b'", "line 0 column 5: Extra input"},
        {"x", "line 0 column 1: ' expected"},
        {"'a' and\n  'b' x", "line 1 column 7: Extra input"},
        {"'a' and", "line 0 column 8: Expected condition"},
    };
    for (const auto& [condition, error] : cases) {
        std::unique_ptr<agent::log_check_cond> tree;
        EXPECT_EQ(agent::parse_condition(condition, tree), error) << condition;
    }
    std::unique_ptr<agent::log_check_cond> tree;
    const agent::error_text bad = agent::parse_condition("'a('", tree);
    ASSERT_TRUE(bad);
    // The wording after the position comes from the regex library and may differ between systems.
    // So only the prefix of 17 characters is compared, and that some text follows it.
    EXPECT_EQ(bad->rfind("line 0 column 1: ", 0), 0u) << *bad;
    EXPECT_GT(bad->size(), 17u);
}

}  // namespace
