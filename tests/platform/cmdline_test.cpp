/*
 * Checks how one command line string is split into words and how such a string is built from a
 * program and its arguments. A table of lines with their expected words pins down the splitting
 * rules for blanks, quotes and backslashes. The later tests feed built lines back into the
 * splitter, so building and splitting have to agree on the same rules.
 */
#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include "tests/param_names.h"

namespace {

struct SplitCase {
    const char* label;
    const char* line;
    std::vector<std::string> words;
};

// GoogleTest finds this by argument type and shows the raw line when a case fails.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.line; }

class SplitCommandLine : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, GivesTheRunTimeWords) {
    EXPECT_EQ(platform::splitCommandLine(GetParam().line), GetParam().words);
}

// Backslashes count only before a quote: each pair gives one, and an odd one left over makes the
// quote literal. So a\\"b c" is the single word a\b c, its quote opening a group, while a\\\"b
// gives a\"b.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLine,
    testing::Values(
        SplitCase{"quoted_program", R"("prog")", {"prog"}},
        SplitCase{"two_words", R"("prog" a b)", {"prog", "a", "b"}},
        SplitCase{"tabs_and_trailing_blanks", "\"prog\"\ta\t\tb  ", {"prog", "a", "b"}},
        SplitCase{"program_with_a_blank", R"("my prog" x)", {"my prog", "x"}},
        // The program's quotes only group; its backslashes are plain.
        SplitCase{
            "program_backslashes_are_plain", R"("dir\\sub\"prog x)", {"dir\\\\sub\\prog", "x"}},
        SplitCase{"program_quotes_inside", R"(pr"o g"ram a)", {"pro gram", "a"}},
        SplitCase{"quoted_word", R"("prog" "a b" c)", {"prog", "a b", "c"}},
        SplitCase{"quotes_inside_a_word", R"("prog" a"b c"d)", {"prog", "ab cd"}},
        SplitCase{"empty_word", R"("prog" "")", {"prog", ""}},
        SplitCase{"two_empty_words", R"("prog" "" "")", {"prog", "", ""}},
        SplitCase{"backslashes_before_no_quote", R"("prog" a\b\\c)", {"prog", "a\\b\\\\c"}},
        SplitCase{"escaped_quote", R"("prog" a\"b)", {"prog", "a\"b"}},
        SplitCase{"even_backslashes_before_a_quote", R"("prog" a\\"b c")", {"prog", "a\\b c"}},
        SplitCase{"odd_backslashes_before_a_quote", R"("prog" a\\\"b)", {"prog", "a\\\"b"}},
        SplitCase{"four_backslashes_before_a_quote", R"("prog" a\\\\"b c")", {"prog", "a\\\\b c"}},
        SplitCase{"doubled_quote_in_quotes", R"("prog" "a""b")", {"prog", "a\"b"}},
        SplitCase{
            "doubled_quote_then_more_quoted", R"("prog" "a""b c" d)", {"prog", "a\"b c", "d"}},
        SplitCase{"empty_quotes_inside_a_word", R"("prog" a""b)", {"prog", "ab"}},
        SplitCase{"unterminated_quote", R"("prog" "unterminated x)", {"prog", "unterminated x"}},
        SplitCase{"trailing_backslash", R"("prog" trailing\)", {"prog", "trailing\\"}},
        SplitCase{"windows_path_ending_in_backslashes",
                  R"("prog" "C:\dir\\" x)",
                  {"prog", "C:\\dir\\", "x"}},
        SplitCase{"shell_command", R"("prog" -c "exit 3")", {"prog", "-c", "exit 3"}}),
    testnames::ByLabel());

// Only the program is quoted. Arguments go in untouched, so a caller who needs one to stay whole
// must quote it first.
TEST(CommandLine, QuotesTheProgramAndAppendsArgumentsAsTheyAre) {
    EXPECT_EQ(platform::buildCommandLine("prog", {}), "\"prog\"");
    EXPECT_EQ(platform::buildCommandLine("a b", {"x", "two words", "\"q\""}),
              "\"a b\" x two words \"q\"");
    // An argument of several words reaches the child as several words.
    EXPECT_EQ(platform::splitCommandLine(platform::buildCommandLine("p", {"-n 5", "\"a b\""})),
              (std::vector<std::string>{"p", "-n", "5", "a b"}));
}

// quoteArgument() must undo what the splitter does: an empty text still has to yield a word, and a
// backslash that ends up before a closing quote has to be doubled, or it would escape that quote.
TEST(CommandLine, AQuotedArgumentComesBackWhole) {
    for (const std::string& text :
         {std::string(), std::string("two  words"), std::string("a \"q\" b"),
          std::string("trailing\\"), std::string("\\\"x\\\\\""), std::string("$(touch f) `x` ;|&"),
          std::string("tab\there"), std::string("C:\\dir\\ x")}) {
        // The "-c" in front shows that quoting one argument leaves its neighbour alone.
        EXPECT_EQ(platform::splitCommandLine(
                      platform::buildCommandLine("p", {"-c", platform::quoteArgument(text)})),
                  (std::vector<std::string>{"p", "-c", text}))
            << text;
    }
}

}  // namespace
