// The pattern conditions: the grammar's texts that pass, every refusal in
// the order a left-to-right reader meets it, the expressions inside quotes,
// and nesting far deeper than any recursion could take.
#include "server/database/dbcache/pattern_condition.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <string>

#include "tests/param_names.h"

namespace {

// The C library's own message for an expression it refuses.
std::string libraryMessage(const char* expression) {
    // The expression passed in must be one that the library refuses. For one that compiles, rc is
    // 0 and the text would describe success, so the expectation flags the caller's mistake. Asking
    // the library keeps the expected texts right whatever wording its regerror uses.
    regex_t compiled;
    int rc = ::regcomp(&compiled, expression, REG_EXTENDED);
    EXPECT_NE(rc, 0) << expression;
    // regerror cuts a longer message to fit and still ends it with a null byte, so the conversion
    // to a string is sound.
    char message[80];
    ::regerror(rc, &compiled, message, sizeof message);
    return message;
}

struct PatternCase {
    // Labels become the test names through ByLabel and must stay distinct, since GoogleTest
    // rejects two parameters with the same name.
    const char* label;
    std::string text;
    // A refusal is written with its leading ": ", because patternConditionError returns it that
    // way; regexError returns the bare message.
    std::string refusal;  // empty: accepted
};

class PatternConditions : public ::testing::TestWithParam<PatternCase> {};

// An accepted text yields no value, so value_or("accepted") turns a wrongly accepted text into a
// readable mismatch instead of an access to an empty optional.
TEST_P(PatternConditions, AcceptOrRefuseWithTheFirstFailure) {
    const PatternCase& c = GetParam();
    std::optional<std::string> error = dbcache::patternConditionError(c.text);
    if (c.refusal.empty())
        EXPECT_FALSE(error) << c.text << ": " << error.value_or("");
    else
        EXPECT_EQ(error.value_or("accepted"), c.refusal) << c.text;
}

// The first letter of a stray word picks the refusal: "nope" gives "Expected 'not'" and "abc"
// gives "Expected 'and'", while "xor" is extra input. Place matters too: after an operand, "nand"
// is extra input because no 'not' can follow there. Length is limited per quoted expression: two
// of 3000 characters pass together, one of 4097 does not.
INSTANTIATE_TEST_SUITE_P(
    Grammar, PatternConditions,
    ::testing::Values(
        PatternCase{"any", "'.*'", ""}, PatternCase{"not without space", "not'a'", ""},
        PatternCase{"and without spaces", "'a'and'b'", ""},
        PatternCase{"grouped", "( 'a' or 'b' ) and not 'c'", ""},
        PatternCase{"empty group", "()", ""}, PatternCase{"not of empty group", "(not())", ""},
        PatternCase{"control bytes are space", "\t'a'\r\nor\x01'b'\x7f", ": Extra input"},
        PatternCase{"every byte to 32 is space", "\t'a'\r\nor\x01\x20'b' ", ""},
        PatternCase{"doubled quote", "'it''s'", ""},
        PatternCase{"quote pair then close", "''''", ""},
        PatternCase{"or chains", "'a' or 'b' or 'c' and 'd' or not 'e'", ""},
        PatternCase{"empty", "", ": Empty pattern"},
        PatternCase{"spaces only", "   ", ": Expected condition"},
        PatternCase{"ends after and", "'a' and", ": Expected condition"},
        PatternCase{"ends after or", "'a' or ", ": Expected condition"},
        PatternCase{"ends after not", "not", ": Expected condition"},
        PatternCase{"ends after open", "(", ": Expected condition"},
        PatternCase{"xor", "'a' xor 'b'", ": Extra input"},
        PatternCase{"nand", "'a' nand 'b'", ": Extra input"},
        PatternCase{"capital NOT", "NOT 'a'", ": Extra input"},
        PatternCase{"bare word", "abc", ": Expected 'and'"},
        PatternCase{"close without open", "'a')", ": Extra input"},
        PatternCase{"unclosed quote", "'abc", ": Unbalanced quotes"},
        PatternCase{"doubled quote at the end", "'abc''", ": Unbalanced quotes"},
        PatternCase{"nope", "nope", ": Expected 'not'"},
        PatternCase{"n alone", "n", ": Expected 'not'"},
        PatternCase{"an", "'a' an 'b'", ": Expected 'and'"},
        PatternCase{"a at the end", "'a' a", ": Expected 'and'"},
        PatternCase{"ox", "'a' ox 'b'", ": Expected 'or'"},
        PatternCase{"o at the end", "'a' o", ": Expected 'or'"},
        PatternCase{"unclosed group", "('a'", ": Unbalanced parentheses"},
        PatternCase{"group closed by a word", "('a' 'b')", ": Unbalanced parentheses"},
        PatternCase{"inner group unclosed", "(('a') or 'b'", ": Unbalanced parentheses"},
        PatternCase{"bracket", "'['", ": " + libraryMessage("[")},
        PatternCase{"second expression", "'a' or '('", ": " + libraryMessage("(")},
        PatternCase{"quote fails before the rest", "'(' xor", ": " + libraryMessage("(")},
        PatternCase{"too complex", "'((a{2}){3}){4}'", ": Regular expression too complex"},
        PatternCase{"bound too large", "'a' and 'b{256}'", ": Regular expression too complex"},
        PatternCase{"limits per expression",
                    "'" + std::string(3000, 'a') + "' or '" + std::string(3000, 'b') + "'", ""},
        PatternCase{"too long expression", "'" + std::string(4097, 'a') + "'",
                    ": Regular expression too complex"},
        PatternCase{"deep groups", std::string(200000, '(') + std::string(200000, ')'), ""},
        PatternCase{"deep unclosed groups", std::string(200000, '('), ": Expected condition"},
        PatternCase{"long not chain",
                    [] {
                        std::string s;
                        // A parser that recursed once per "not" would go 100000 calls deep here
                        // before it reached the operand.
                        for (int i = 0; i < 100000; ++i) s += "not ";
                        return s + "'a'";
                    }(),
                    ""},
        PatternCase{"long and chain",
                    [] {
                        std::string s = "'a'";
                        // This gives 100001 operands, each a small expression of its own, so the
                        // limits on a single expression don't apply to the chain as a whole.
                        for (int i = 0; i < 100000; ++i) s += " and 'a'";
                        return s;
                    }(),
                    ""}),
    testnames::ByLabel());

TEST(PatternExpressions, ADoubledQuoteIsOneQuoteOfTheExpression) {
    // "[']" is the set of one quote; a single quote would end the
    // expression after "[", which does not compile.
    EXPECT_FALSE(dbcache::patternConditionError("'['']'"));
    // The second quote closes the expression after "[", and its failure to compile is reported at
    // once; the leftover "]'" is never mentioned.
    EXPECT_EQ(dbcache::patternConditionError("'[']'"), ": " + libraryMessage("["));
}

// regexError takes an expression without quotes and knows nothing of the condition grammar. Its
// texts are those that patternConditionError puts after ": ", both for the library's refusals and
// for the complexity limit.
TEST(RegexErrors, CompileOrTellWhy) {
    EXPECT_FALSE(dbcache::regexError("^a+(b|c)$"));
    EXPECT_EQ(dbcache::regexError("("), libraryMessage("("));
    EXPECT_EQ(dbcache::regexError("a{256}"), "Regular expression too complex");
}

}  // namespace
