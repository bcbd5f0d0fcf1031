#include "platform/cmdline.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    const char* line;
    std::vector<std::string> words;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.line; }

class SplitCommandLine : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, GivesTheRunTimeWords) {
    EXPECT_EQ(platform::splitCommandLine(GetParam().line), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLine,
    testing::Values(SplitCase{R"("prog")", {"prog"}},
                    SplitCase{R"("prog" a b)", {"prog", "a", "b"}},
                    SplitCase{"\"prog\"\ta\t\tb  ", {"prog", "a", "b"}},
                    SplitCase{R"("my prog" x)", {"my prog", "x"}},
                    // The program's quotes only group; its backslashes are plain.
                    SplitCase{R"("dir\\sub\"prog x)", {"dir\\\\sub\\prog", "x"}},
                    SplitCase{R"(pr"o g"ram a)", {"pro gram", "a"}},
                    SplitCase{R"("prog" "a b" c)", {"prog", "a b", "c"}},
                    SplitCase{R"("prog" a"b c"d)", {"prog", "ab cd"}},
                    SplitCase{R"("prog" "")", {"prog", ""}},
                    SplitCase{R"("prog" "" "")", {"prog", "", ""}},
                    SplitCase{R"("prog" a\b\\c)", {"prog", "a\\b\\\\c"}},
                    SplitCase{R"("prog" a\"b)", {"prog", "a\"b"}},
                    SplitCase{R"("prog" a\\"b c")", {"prog", "a\\b c"}},
                    SplitCase{R"("prog" a\\\"b)", {"prog", "a\\\"b"}},
                    SplitCase{R"("prog" a\\\\"b c")", {"prog", "a\\\\b c"}},
                    SplitCase{R"("prog" "a""b")", {"prog", "a\"b"}},
                    SplitCase{R"("prog" "a""b c" d)", {"prog", "a\"b c", "d"}},
                    SplitCase{R"("prog" a""b)", {"prog", "ab"}},
                    SplitCase{R"("prog" "unterminated x)", {"prog", "unterminated x"}},
                    SplitCase{R"("prog" trailing\)", {"prog", "trailing\\"}},
                    SplitCase{R"("prog" "C:\dir\\" x)", {"prog", "C:\\dir\\", "x"}},
                    SplitCase{R"("prog" -c "exit 3")", {"prog", "-c", "exit 3"}}));

TEST(CommandLine, QuotesTheProgramAndAppendsArgumentsAsTheyAre) {
    EXPECT_EQ(platform::buildCommandLine("prog", {}), "\"prog\"");
    EXPECT_EQ(platform::buildCommandLine("a b", {"x", "two words", "\"q\""}),
              "\"a b\" x two words \"q\"");
    // An argument of several words reaches the child as several words.
    EXPECT_EQ(platform::splitCommandLine(platform::buildCommandLine("p", {"-n 5", "\"a b\""})),
              (std::vector<std::string>{"p", "-n", "5", "a b"}));
}

}  // namespace
