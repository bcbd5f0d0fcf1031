/*
 * Checks how rule text turns into items and errors, and how items turn back into text. Each text
 * to be parsed goes through a local helper that hands the parser a list already holding an item,
 * so what the parser leaves in that list is tested along with its return value. Two tables state
 * the accepted and the refused texts with their exact results. Further tests take the limits on
 * expressions and nesting, the place of comments, the treatment of single bytes, and the writing
 * of rules.
 */
#include "cgi/logrules/log_rule_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
    bool ok = false;
    std::vector<LogRuleItem> rules;
    std::vector<LogRuleError> errors;
};

// The list starts with a stale item: a parser that only appended would return it in front of the
// real rules, and one that failed without emptying the list would leave it there. Tests that check
// the size or the whole list notice both.
Parsed parse(const std::string& text) {
    Parsed out;
    out.rules.push_back(LogRuleItem{"stale", 0, 0, "", false});
    out.ok = LogRuleParser::parse(text, out.rules, out.errors);
    return out;
}

// Status is 0 for ok, 1 for warn and 2 for alert; decision is 0 for log, 1 for quiet, 2 for moveto
// and 3 for copyto. The text is the condition as the parser respells it, quotes included, while
// dest is the bare name.
LogRuleItem rule(std::string text, uint32_t status, uint32_t decision, std::string dest = "") {
    return LogRuleItem{std::move(text), status, decision, std::move(dest), false};
}

LogRuleItem comment(std::string text) {
    LogRuleItem item;
    item.text = std::move(text);
    item.isComment = true;
    return item;
}

struct Accepted {
    const char* text;
    LogRuleItem item;
};

// With no log decision given, ok yields 1 (quiet) but warn and alert yield 0 (log). A condition
// keeps its doubled quotes and gets single blanks around its operators, so 'a'or'b'and'c' becomes
// 'a' or 'b' and 'c'. A destination loses the doubling: 'it''s' becomes it's.
TEST(LogRuleParser, AcceptedRulesGiveTheirItem) {
    const Accepted cases[] = {
        {"'^Error': alert;", rule("'^Error'", 2, 0)},
        {"'^Information': ok;", rule("'^Information'", 0, 1)},
        {"'^Warning': warn quiet;", rule("'^Warning'", 1, 1)},
        {"'w': warn;", rule("'w'", 1, 0)},
        {"'o': ok log;", rule("'o'", 0, 0)},
        {"'^[^:]*:Application Popup': moveto 'Popup';",
         rule("'^[^:]*:Application Popup'", 0, 2, "Popup")},
        {"'^[^:]*:Application Popup': copyto 'Popup';",
         rule("'^[^:]*:Application Popup'", 0, 3, "Popup")},
        {"'x': moveto 'it''s';", rule("'x'", 0, 2, "it's")},
        {"'x': ok ;", rule("'x'", 0, 1)},
        {"'it''s': ok;", rule("'it''s'", 0, 1)},
        {"'a' and not ('b' or 'c'): warn;", rule("'a' and not ('b' or 'c')", 1, 0)},
        {"'a'or'b'and'c': ok;", rule("'a' or 'b' and 'c'", 0, 1)},
        {"not( '^a'and 'b''c' ): ok;", rule("not ('^a' and 'b''c')", 0, 1)},
        {"not ('^a' and 'b''c'): ok;", rule("not ('^a' and 'b''c')", 0, 1)},
        {"notnot'x': ok;", rule("not not 'x'", 0, 1)},
        {"\x01\x20'x'\x1f:\x00ok;", rule("'x'", 0, 1)},
        {"'':ok;", rule("''", 0, 1)},
        {"'a\\b#c\nd': ok;", rule("'a\\b#c\nd'", 0, 1)},
    };
    // The bytes 0x01, 0x20, 0x1f and NUL all count as blanks between tokens. That case has 2 + 3 +
    // 1 + 1 + 1 + 3 = 11 bytes; taken as a plain C string it would end after the colon and have no
    // action.
    for (const Accepted& c : cases) {
        // The one literal with a NUL byte in it needs its length.
        const std::string text =
            c.text[0] == '\x01' ? std::string("\x01\x20'x'\x1f:\x00ok;", 11) : std::string(c.text);
        const Parsed p = parse(text);
        ASSERT_TRUE(p.ok) << text << ": " << (p.errors.empty() ? "" : p.errors[0].message);
        ASSERT_EQ(p.rules.size(), 1u) << text;
        EXPECT_EQ(p.rules[0], c.item) << text;
    }
}

struct Refused {
    std::string text;
    std::string message;
    int position;
    int line;
    int column;
    std::string lineText;
};

// A misspelt operator is reported at the first character that does not fit: 'x' ox fails at 5, on
// the x. A wrong action or log word is reported behind the word: OK at 5 and 6 gives 7. Blanks may
// stand before the semicolon after ok, but not after a destination, hence position 19 for the
// Popup case.
TEST(LogRuleParser, EveryErrorAtItsPlace) {
    const std::string popup = "'x': moveto 'Popup' ;";
    const Refused cases[] = {
        {"'x': moveto Popup;", "' expected", 12, 0, 12, "'x': moveto Popup;"},
        {popup, "';' expected", 19, 0, 19, popup},
        {"'x': ok;\n'abc", "Unterminated character string", 13, 1, 4, "'abc"},
        {"no 'x': ok;", "not expected", 2, 0, 2, "no 'x': ok;"},
        {"nox", "not expected", 2, 0, 2, "nox"},
        {"('x' 'y'): ok;", "')' expected", 5, 0, 5, "('x' 'y'): ok;"},
        {"x: ok;", "Expected condition", 0, 0, 0, "x: ok;"},
        {"'a' or", "Expected condition", 6, 0, 6, "'a' or"},
        {"'x' an 'y': ok;", "and expected", 6, 0, 6, "'x' an 'y': ok;"},
        {"'x' ox", "or expected", 5, 0, 5, "'x' ox"},
        {"'x' AND 'y': ok;", "':' expected", 4, 0, 4, "'x' AND 'y': ok;"},
        {"'x': OK;", "Action must be 'ok', 'warn', 'alert', 'moveto' or 'copyto'", 7, 0, 7,
         "'x': OK;"},
        {"'x': ;", "Action must be 'ok', 'warn', 'alert', 'moveto' or 'copyto'", 5, 0, 5, "'x': ;"},
        {"'x': ok Log;", "Log decision must be either 'log' or 'quiet'", 11, 0, 11, "'x': ok Log;"},
        {"'x': ok log", "';' expected", 11, 0, 11, "'x': ok log"},
        {"'x': ok\n", "';' expected", 8, 1, 0, ""},
        {"'x': moveto '<deleted forward LogCheck>", "Unterminated character string", 39, 0, 39,
         "'x': moveto '<deleted forward LogCheck>"},
        {"'x': moveto <deleted forward LogCheck>;", "' expected", 12, 0, 12,
         "'x': moveto <deleted forward LogCheck>;"},
    };
    for (const Refused& c : cases) {
        const Parsed p = parse(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_TRUE(p.rules.empty()) << c.text;
        // The parser stops at its first error, so the list never holds a second one; the fields
        // below are read from that single entry.
        ASSERT_EQ(p.errors.size(), 1u) << c.text;
        const LogRuleError& e = p.errors[0];
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_EQ(e.position, c.position) << c.text;
        EXPECT_EQ(e.line, c.line) << c.text;
        EXPECT_EQ(e.column, c.column) << c.text;
        EXPECT_EQ(e.lineText, c.lineText) << c.text;
    }
}

// The first line takes 9 bytes with its line end, and '(' in quotes fills 11 to 13, so the error
// stands at 14, column 5, just behind the closing quote. The wording belongs to the expression
// library, so only its length is checked.
TEST(LogRuleParser, BadExpressionGivesTheLibraryTextAfterTheString) {
    const Parsed p = parse("'x': ok;\n  '(': ok;");
    ASSERT_FALSE(p.ok);
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_FALSE(p.errors[0].message.empty());
    EXPECT_LE(p.errors[0].message.size(), 79u);
    EXPECT_EQ(p.errors[0].line, 1);
    EXPECT_EQ(p.errors[0].column, 5);
    EXPECT_EQ(p.errors[0].position, 14);
    EXPECT_EQ(p.errors[0].lineText, "  '(': ok;");
}

// The limits are 4096 bytes for the expression and 255 for a repeat count. Stacked repeats are
// refused as well, even ((a{2}){2}){2}, which stands for just eight characters.
TEST(LogRuleParser, CostlyExpressionsAreRefusedBeforeCompiling) {
    const std::string cases[] = {
        "'" + std::string(4097, 'a') + "': ok;",
        "'a{256}': ok;",
        "'((a{2}){2}){2}': ok;",
        "'(a{1,255}){1,255}': ok;",
        "'^[^:]*++++++++: Application': ok;",
    };
    for (const std::string& text : cases) {
        const Parsed p = parse(text);
        ASSERT_FALSE(p.ok) << text.substr(0, 40);
        EXPECT_EQ(p.errors[0].message, "Regular expression too complex") << text.substr(0, 40);
        // The five bytes ": ok;" follow the closing quote, so this is the position right behind
        // the string.
        EXPECT_EQ(p.errors[0].position, static_cast<int>(text.size()) - 5);
    }
    // The largest values still allowed, one below the refused 256 and 4097 above.
    EXPECT_TRUE(parse("'a{255}': ok;").ok);
    EXPECT_TRUE(parse("'" + std::string(4096, 'a') + "': ok;").ok);
}

TEST(LogRuleParser, NestingIsBounded) {
    // A prefix operator such as not has nothing to close, so it is passed with an empty close.
    const auto nested = [](int depth, const char* open, const char* close) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += "'x'";
        for (int i = 0; i < depth; ++i) text += close;
        return text + ": ok;";
    };
    // Parentheses and not share one count of 64 levels: 32 times "not (" uses it up exactly. The
    // error stands where level 65 opens, at byte 64 for parentheses and at 64 * 3 = 192 for not
    // without blanks.
    EXPECT_TRUE(parse(nested(64, "(", ")")).ok);
    EXPECT_TRUE(parse(nested(64, "not ", "")).ok);
    EXPECT_TRUE(parse(nested(32, "not (", ")")).ok);
    const Parsed parens = parse(nested(65, "(", ")"));
    ASSERT_FALSE(parens.ok);
    EXPECT_EQ(parens.errors[0].message, "Condition nested too deeply");
    EXPECT_EQ(parens.errors[0].position, 64);
    const Parsed nots = parse(nested(100000, "not", ""));
    ASSERT_FALSE(nots.ok);
    EXPECT_EQ(nots.errors[0].message, "Condition nested too deeply");
    EXPECT_EQ(nots.errors[0].position, 64 * 3);
    // Long chains are no nesting.
    std::string chain = "'a'";
    for (int i = 0; i < 100000; ++i) chain += i % 2 ? " or 'a'" : " and 'a'";
    EXPECT_TRUE(parse(chain + ": ok;").ok);
}

TEST(LogRuleParser, CommentsStandWhereTheyAreMet) {
    Parsed p = parse("# one\n'x': ok; # two\n\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.rules,
              (std::vector<LogRuleItem>{comment(" one"), rule("'x'", 0, 1), comment(" two")}));
    // A comment met in the middle of a rule comes after that rule in the list, not before it.
    p = parse("'x' # c\n: ok;");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.rules, (std::vector<LogRuleItem>{rule("'x'", 0, 1), comment(" c")}));
    p = parse("#a\n#\n#  b");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.rules, (std::vector<LogRuleItem>{comment("a"), comment(""), comment("  b")}));
    // A text of nothing but blanks is a success with no items.
    for (const char* empty : {"", " \n\t  \n"}) {
        p = parse(empty);
        EXPECT_TRUE(p.ok);
        EXPECT_TRUE(p.rules.empty());
    }
}

TEST(LogRuleParser, CarriageReturnsAreNeverSeen) {
    const Parsed lf = parse("# one\n'x': ok;\n'y'\n: warn;\n");
    const Parsed crlf = parse("# one\r\n'x': ok;\r\n'y'\r\n: warn;\r\n");
    ASSERT_TRUE(crlf.ok);
    EXPECT_EQ(crlf.rules, lf.rules);
    EXPECT_EQ(crlf.rules[0].text, " one");
    const Parsed inString = parse("'a\r\nb': ok;");
    ASSERT_TRUE(inString.ok);
    EXPECT_EQ(inString.rules[0].text, "'a\nb'");
    const Parsed bad = parse("'x': ok;\r\n'y':\r ok\r\n");
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.errors[0].message, "';' expected");
    EXPECT_EQ(bad.errors[0].position, 17);
    EXPECT_EQ(bad.errors[0].line, 2);
    EXPECT_EQ(bad.errors[0].column, 0);
    const Parsed mid = parse("'x':\r\r ok\r;\r'");
    ASSERT_FALSE(mid.ok);
    EXPECT_EQ(mid.errors[0].position, 9);
    EXPECT_EQ(mid.errors[0].column, 9);
    EXPECT_EQ(mid.errors[0].lineText, "'x': ok;'");
}

// Where plain char is signed these bytes are negative, so a test for blanks that compared them as
// they are with 0x20 would swallow them.
TEST(LogRuleParser, HighBytesAreOrdinary) {
    std::string high;
    for (int c = 128; c <= 255; ++c) high += static_cast<char>(c);
    const Parsed p = parse("#" + high + "\n'" + high + "': moveto '" + high + "';");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.rules.size(), 2u);
    EXPECT_EQ(p.rules[0].text, high);
    EXPECT_EQ(p.rules[1].text, "'" + high + "'");
    EXPECT_EQ(p.rules[1].destination, high);
    const Parsed unterminated = parse("'\xff\xff");
    ASSERT_FALSE(unterminated.ok);
    EXPECT_EQ(unterminated.errors[0].message, "Unterminated character string");
    EXPECT_EQ(unterminated.errors[0].position, 3);
}

// A comment and a whole rule are read before the bad action; neither may be left in the list.
TEST(LogRuleParser, FailureEmptiesWhatWasRead) {
    Parsed p = parse("# c\n'x': ok;\n'y': nope;");
    EXPECT_FALSE(p.ok);
    EXPECT_TRUE(p.rules.empty());
    EXPECT_EQ(p.errors.size(), 1u);
    p = parse("'x': ok;");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.rules.size(), 1u) << "the list is emptied before parsing";
}

// The text spells out each log decision because the writer does so too; a bare ok would come back
// as ok quiet and differ.
TEST(LogRuleText, RuleLinesReadBackTheSame) {
    const std::string text =
        "# note\n'^Error': alert log;\n'^I': ok quiet;\n'a' and not ('b' or 'c'): warn log;\n"
        "'x': moveto 'it''s';\n'y': copyto '';\n";
    const Parsed p = parse(text);
    ASSERT_TRUE(p.ok);
    std::string written;
    for (const LogRuleItem& item : p.rules) {
        written += logrules::ruleLine(item, logrules::quoted(item.destination));
    }
    EXPECT_EQ(written, text);
    // The destination is written as it is handed over, so the caller does the quoting. The
    // unquoted marker for a deleted check is therefore text that the parser refuses.
    EXPECT_EQ(logrules::ruleLine(rule("'x'", 0, 2), "<deleted forward LogCheck>"),
              "'x': moveto <deleted forward LogCheck>;\n");
    // An unknown status leaves its word empty, hence the two blanks; an unknown decision leaves
    // out the whole action.
    EXPECT_EQ(logrules::ruleLine(rule("'x'", 7, 0), ""), "'x':  log;\n");
    EXPECT_EQ(logrules::ruleLine(rule("'x'", 0, 9), ""), "'x': ;\n");
}

}  // namespace
