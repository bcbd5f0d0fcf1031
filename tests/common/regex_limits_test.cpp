// The bounds on stored regular expressions: length, repetition bounds, the
// nesting of bounded repetitions and the atoms they write out, over the
// forms of the extended syntax that hide or imitate a bound.
#include "common/regex_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/param_names.h"

namespace {

// Builds long patterns out of a short part; a count of zero gives an empty string. Seventeen
// copies of "a{255}" are only 102 bytes, far below the length bound, so the refusal of that case
// must come from the atoms: 17 * 255 = 4335.
std::string repeated(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// One row of the table. The label feeds the generated test name, and googletest demands distinct
// names within a suite, so a new row needs a label of its own.
struct LimitCase {
    const char* label;
    std::string pattern;
    // True means the pattern must be refused, false that it must still be accepted.
    bool tooComplex;
};

class RegexLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RegexLimits, RefusesWhatExceedsABound) {
    // The pattern is printed on failure because the two booleans alone would not show which bound
    // was misjudged.
    EXPECT_EQ(regexTooComplex(GetParam().pattern), GetParam().tooComplex) << GetParam().pattern;
}

// Rows mostly come in pairs around a bound, so a limit that moves fails on one side. Depth: two
// nested bounds pass and a third is refused, whether nested in groups or written in a row; a +
// stacked on another repetition counts as a level too. Atoms: counts multiply through nesting and
// add up side by side, so 64 * 64 = 4096 passes and 64 * 65 = 4160 does not, while
// (a{255}|b{255}){9} gives 510 * 9 = 4590. A {63,} counts as 64. A + doubles its operand: 64 * 33
// = 2112 becomes 4224.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexLimits,
    ::testing::Values(LimitCase{"empty", "", false}, LimitCase{"plain", "^[a-z]+\\.log$", false},
                      LimitCase{"at the length limit", std::string(4096, 'a'), false},
                      LimitCase{"one byte longer", std::string(4097, 'a'), true},
                      LimitCase{"bound of 255", "a{255}", false},
                      LimitCase{"bound of 256", "a{256}", true},
                      LimitCase{"upper bound of 256", "a{2,256}", true},
                      LimitCase{"open upper bound", "a{255,}", false},
                      LimitCase{"missing lower bound", "a{,256}", true},
                      LimitCase{"huge bound", "a{99999999999999999999}", true},
                      LimitCase{"two levels", "(a{2}){3}", false},
                      LimitCase{"three levels", "((a{2}){3}){4}", true},
                      LimitCase{"bound on a bound", "a{2}{3}", false},
                      LimitCase{"three bounds in a row", "a{2}{3}{4}", true},
                      LimitCase{"alternatives at one level", "(a{2}|b{3}){4}", false},
                      LimitCase{"deep alternative", "(x|(a{2}){3}){4}", true},
                      LimitCase{"unbounded repetitions do not count", "((a*)+){2}", false},
                      LimitCase{"groups without bounds", "((((a))))", false},
                      LimitCase{"plus on a star", "^a*++", false},
                      LimitCase{"plus stacked three deep", "^a*+++", true},
                      LimitCase{"plus on grouped plus, three deep", "(((a*)+)+)+", true},
                      LimitCase{"plus on a bound", "a{2}+", false},
                      LimitCase{"plus doubles its atom", "(a{1,64}){1,33}+", true},
                      LimitCase{"depth kept through a plain group", "(((a{2}){3})){4}", true},
                      LimitCase{"depth of a group ends with it", "(a{2}){3}b{4}", false},
                      LimitCase{"escaped brace is a character", "(a\\{2}){3}{4}", false},
                      LimitCase{"brace in brackets is a character", "([{]2}){3}{4}", false},
                      LimitCase{"bracket closed by class", "([[:digit:]]{2}){3}{4}", true},
                      LimitCase{"bracket starting with ]", "([]{]{2}){3}", false},
                      LimitCase{"brace without number", "a{}{2}{3}", false},
                      LimitCase{"brace without close", "a{2", false},
                      LimitCase{"unbalanced close", "a){2}{3}", false},
                      LimitCase{"unclosed group", "((a{2}){3}", false},
                      LimitCase{"nested bounds multiply", "(a{1,255}){1,255}", true},
                      LimitCase{"product at the expansion limit", "(a{1,64}){1,64}", false},
                      LimitCase{"product past the expansion limit", "(a{1,64}){1,65}", true},
                      LimitCase{"open bound counts one more", "(a{63,}){64}", false},
                      LimitCase{"open bound past the limit", "(a{64,}){64}", true},
                      LimitCase{"every alternative counts", "(a{255}|b{255}){9}", true},
                      LimitCase{"bounds in a row add up", repeated("a{255}", 17), true},
                      LimitCase{"sixteen of them fit", repeated("a{255}", 16), false},
                      LimitCase{"an unclosed group counts", "((a{1,64}){1,65}", true}),
    testnames::ByLabel());

}  // namespace
