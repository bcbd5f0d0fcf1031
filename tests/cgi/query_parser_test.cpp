/*
 * Checks the parser that turns query text into a tree of path patterns, along with its tokenizer
 * and the helpers that quote texts and ids for it. Most tests walk a table: accepted texts are
 * parsed and the tree is dumped to a short string, refused ones are matched on message and
 * context. The remaining tests cover number limits, nesting depth and the joining of characters
 * into tokens. The last two feed quoted literals back through the parser, so that writer and
 * reader are held to the same rules.
 */
#include "cgi/query_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "tests/cgi/pattern_dump.h"

namespace {

using tqlquery::kMaxQueryDepth;
using tqlquery::parseQuery;

// In the dumped tree the number after a slash is the sum of a step's flag characters: "*" adds 1,
// "!" adds 2 and "$" adds 4, so "$!" gives 6. Repeating a character changes nothing, as "Node**!!"
// still gives 3.
struct Parsed {
    const char* text;
    // A condition is dumped as name, operator number, then type and value. "a>=1" becomes "a 3
    // 2:1": operator 3 and an unsigned 1 of type 2. A sign makes the number type 3. A quoted text
    // is type 6, but type 7 under the property id or with the suffix I. Both "=" and "==" give
    // operator 0, and a condition that is just true leaves no trace.
    const char* tree;
};

// Each text with the tree it gives, in the form of dumpPattern.
const Parsed kParsed[] = {
    {"Plan > (WeekPlanner! > DayPlanner! > Event! | ExpectedEvent! | UnexpectedEvent!)",
     "Plan>(WeekPlanner/2>(DayPlanner/2>(Event/2))|ExpectedEvent/2|UnexpectedEvent/2)"},
    {".$[siblingName] > (CheckGroup | Check)", "./4[siblingName]>(CheckGroup|Check)"},
    {"CheckAccumulation$! =0", "CheckAccumulation/6=0"},
    {"Node**!!", "Node/3"},
    {"A*!$#-", "A/31"},
    {"Node=4294967297", "Node=1"},
    {"Node=007", "Node=7"},
    {"Node [a,b , c]", "Node[a,b,c]"},
    {"Node{true}", "Node"},
    {"Node{true & true and true}", "Node"},
    {"A > (B | C : D | E)", "A>(B|C:D|E)"},
    {"A > (B : C)", "A>(B:C)"},
    {"A > B > C", "A>(B>(C))"},
    {"A>(B>(C|D)|E)", "A>(B>(C|D)|E)"},
    {"   Node   ", "Node"},
    // Conditions: one relative expression per condition, in text order.
    {"N{a = 1}", "N{a 0 2:1}"},
    {"N{a == 1 & b > 2 and c < 3}", "N{a 0 2:1,b 1 2:2,c 2 2:3}"},
    {"N{a>=1&b<=2&c<>3&d!=4}", "N{a 3 2:1,b 4 2:2,c 5 2:3,d 5 2:4}"},
    {"N{a ~= \"x\" & b !~ \"y\"}", "N{a 6 6:x,b 7 6:y}"},
    {"N{a in {} & b intersects {\"1.2\"} & c subsetof {\"1\",\"2\"} & d supersetof {\"3\" , "
     "\"4\"}}",
     "N{a 8 8:(),b 9 8:(1.2),c 10 8:(1,2),d 11 8:(3,4)}"},
    {"N{name isubstr \"web\"}", "N{name 12 6:web}"},
    {"N{id = \"1.2\"}", "N{id 0 7:1.2}"},
    {"N{ident = \"1.2\"}", "N{ident 0 6:1.2}"},
    {"N{parent = \"1.2\"I}", "N{parent 0 7:1.2}"},
    {"N{parent = \"\"I}", "N{parent 0 7:null}"},
    {"N{id = \"\"}", "N{id 0 7:}"},
    {"N{oid = \"1.3.6\"S}", "N{oid 0 15:1.3.6}"},
    {"N{s = \"a\\\"b\\\\c\\d\"}", "N{s 0 6:a\"b\\cd}"},
    {"N{s = \"a b  {c}\"}", "N{s 0 6:a b  {c}}"},
    {"N{i = -5}", "N{i 0 3:-5}"},
    {"N{i = +5}", "N{i 0 3:5}"},
    {"N{i = -}", "N{i 0 3:0}"},
    {"N{i = +}", "N{i 0 3:0}"},
    {"N{i = -2147483648}", "N{i 0 3:-2147483648}"},
    {"N{i = +2147483648}", "N{i 0 3:-2147483648}"},
    {"N{i = +4294967297}", "N{i 0 3:1}"},
    {"N{u = 4294967295}", "N{u 0 2:4294967295}"},
    {"N{u = 4294967296}", "N{u 0 2:0}"},
    {"N{u = 18446744073709551615}", "N{u 0 2:4294967295}"},
    {"N{t = 12T}", "N{t 0 10:12}"},
    {"N{t = 4294967298T}", "N{t 0 10:2}"},
    {"N{b = 123456789012345678901234567890B}", "N{b 0 18:123456789012345678901234567890}"},
    {"N{b = true & c = false & d = bool_null}", "N{b 0 1:true,c 0 1:false,d 0 1:null}"},
    {"N{s = ES_NA & t = ES_ALERT & u = ES_DEPEND_UNKNOWN}",
     "N{s 0 65541:0,t 0 65541:13,u 0 65541:5}"},
    {"N{n = NOTIFY_AsAlert & r = RIF_Table & k = NRT_Grouping}",
     "N{n 0 65550:2,r 0 65545:8,k 0 65557:4}"},
    {"Node[name]{state >= ES_WARN and parent = \"1.2\"I} > Check=3",
     "Node[name]{state 3 65541:12,parent 0 7:1.2}>(Check=3)"},
    {"A=1[p]{q = 2} > B", "A=1[p]{q 0 2:2}>(B)"},
};

TEST(ParseQuery, BuildsTheTree) {
    // Numbers of up to 64 bits are accepted and cut to their low 32: 4294967297 is 2^32 + 1 and
    // gives 1, and +2147483648 comes out as -2147483648 because the result is signed. A lone sign
    // counts as 0.
    for (const Parsed& c : kParsed) {
        std::unique_ptr<protocol::PathPattern> root;
        try {
            root = parseQuery(c.text);
        } catch (const error::Exception& e) {
            // A text that is refused by mistake is reported with its error and skipped, so the
            // remaining rows still run and the empty root is never dereferenced.
            ADD_FAILURE() << c.text << ": " << e.toString();
            continue;
        }
        EXPECT_EQ(test::dumpPattern(*root), c.tree) << c.text;
    }
}

// A tag of 0 and no tag at all are different patterns, so nodeTag says something only when hasTag
// is set.
TEST(ParseQuery, AStepWithoutTagHasANullTag) {
    const auto root = parseQuery("Node > Check=0");
    EXPECT_FALSE(root->hasTag);
    EXPECT_TRUE(root->next.front()->hasTag);
    EXPECT_EQ(root->next.front()->nodeTag, 0u);
    EXPECT_EQ(root->flags, 0u);
}

// The message tells what was expected and which token stood there. Only a blank separates tokens,
// so a tab is a token of its own and is refused. "Node!=1" fails because "!=" is read as one
// operator, not as a flag followed by a tag. Alternatives need parentheses, and a group takes a
// single ":".
struct Refused {
    const char* text;
    const char* message;
};

// One case per error text, and the traps of the tokenizer.
const Refused kRefused[] = {
    {"", "Expected class name got: \"\""},
    {"node", "Expected class name got: \"node\""},
    {"\"Node\"", "Expected class name got: \"\"Node\"\""},
    {"Node > ", "Expected class name got: \"\""},
    {"Node=", "Expected constant got: \"\" after parsing '='(1)."},
    {"Node=x", "Expected constant got: \"x\" after parsing '='(1)."},
    {"Node=+1", "Expected constant got: \"+1\" after parsing '='(1)."},
    {"Node=5T", "Expected constant(2) got: \"5T\" after parsing '='(2)."},
    {"Node[]", "Expected property name got: \"]\" after parsing '['"},
    {"Node[a,]", "Expected property name got: \"]\" after parsing '['"},
    {"Node[Name]", "Expected property name got: \"Name\" after parsing '['"},
    {"Node[a b]", "Expected ] got: \"b\""},
    {"Node[a", "Expected ] got: \"\""},
    {"Node{}", "Expected property name got: \"}\" after parsing '{'"},
    {"Node{a = 1 &}", "Expected property name got: \"}\" after parsing '{'"},
    {"Node{a = 1 and 5}", "Expected property name got: \"5\" after parsing '{'"},
    {"Node{a ? 1}", "Expected relational operator got: \"?\""},
    {"Node{a ! 1}", "Expected relational operator got: \"!\""},
    {"Node{a =! 1}", "Expected constant but got: \"!\""},
    {"Node{a = ", "Expected constant got: \"\" (blank)"},
    {"Node{a = -x}", "Expected } got: \"x\""},
    {"Node{a = +5T}", "Expected constant got: \"+5T\" after parsing '+/-'"},
    {"Node{a = ES_GREAT}", "Expected constant got: \"ES_GREAT\" (ES_unknown)"},
    {"Node{a = NOTIFY_all}", "Expected constant got: \"NOTIFY_all\" (NOTIFY_unknown)"},
    {"Node{a = RIF_x}", "Expected constant got: \"RIF_x\" (RIF_unknown)"},
    {"Node{a = NRT_}", "Expected constant got: \"NRT_\" (NRT_unknown)"},
    {"Node{a in {1}}", "Expected id got: \"1\""},
    {"Node{a in {\"1\",}}", "Expected id got: \"}\""},
    {"Node{a in {\"1\" \"2\"}}", "Expected } but got: \"\"2\"\""},
    {"Node{a = x}", "Expected constant but got: \"x\""},
    {"Node{a = 1.5}", "Expected } got: \".\""},
    {"Node{a = 1", "Expected } got: \"\""},
    {"Node > (A | B", "Expected ) got: \"\""},
    {"Node > (A : B : C)", "Expected ) got: \":\""},
    {"Node{a = \"x}", "Unterminated string literal"},
    {"Node{a = \"x\\", "Unterminated string literal"},
    {"Node x", "Extra input at end of expression"},
    {"Node!=1", "Extra input at end of expression"},
    {"Node > A | B", "Extra input at end of expression"},
    {"Node\t", "Extra input at end of expression"},
    {"Node >\tA", "Expected class name got: \"\t\""},
    {"Node{a = \"x\"Q}", "Expected } got: \"Q\""},
};

TEST(ParseQuery, RefusesWithTheTextAndItsContext) {
    for (const Refused& c : kRefused) {
        try {
            (void)parseQuery(c.text);
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), c.message) << c.text;
            // The context carries the whole query text while the message holds only the fault, so
            // each is compared on its own.
            EXPECT_EQ(e.context(), std::string(": parsing ") + c.text) << c.text;
        }
    }
}

TEST(ParseQuery, ANumberBeyondSixtyFourBitsIsARangeError) {
    // The number is 2^64, one more than the largest value that the table above still accepts.
    // Plain and T numbers both pass through 64 bits and fail; the suffix B does not have that
    // limit.
    for (const char* suffix : {"", "T"}) {
        const std::string query = "N{u = 18446744073709551616" + std::string(suffix) + "}";
        try {
            (void)parseQuery(query);
            ADD_FAILURE() << query;
        } catch (const error::ERange& e) {
            EXPECT_EQ(e.context(), ": parsing " + query);
        }
    }
    // A big number is kept whole.
    EXPECT_NO_THROW((void)parseQuery("N{u = 18446744073709551616B}"));
}

// A chain of steps from a URL is bounded well before the stack: the deepest
// allowed one parses, one more step and a flood of them are refused.
TEST(ParseQuery, NestingIsBounded) {
    // Three steps give "A > A > A", or "A > (A > (A))" when grouped. Both forms nest one step
    // deeper each time, so both have to meet the same bound.
    auto chain = [](std::size_t steps, bool grouped) {
        std::string text = "A";
        for (std::size_t i = 1; i < steps; ++i) text += grouped ? " > (A" : " > A";
        if (grouped) text += std::string(steps - 1, ')');
        return text;
    };
    for (const bool grouped : {false, true}) {
        EXPECT_NO_THROW((void)parseQuery(chain(kMaxQueryDepth, grouped)));
        // One step over the bound pins its exact place. The flood of 200000 must end in the same
        // error, so the depth has to be checked on the way down and not once the tree is complete.
        for (const std::size_t steps : {kMaxQueryDepth + 1, std::size_t{200000}}) {
            try {
                (void)parseQuery(chain(steps, grouped));
                ADD_FAILURE() << steps;
            } catch (const error::EParseError& e) {
                EXPECT_EQ(e.message(), "Path pattern nested deeper than 100 steps");
            }
        }
    }
}

TEST(NextToken, JoinsTheOperatorPairs) {
    const struct {
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a==b", {"a", "==", "b"}},
        {"!=~", {"!=~"}},
        {"!~=", {"!~", "="}},
        {"!!=", {"!", "!="}},
        {"=!", {"=", "!"}},
        {"~=~", {"~=", "~"}},
        {"<><=<", {"<>", "<=", "<"}},
        {">=>>", {">=", ">", ">"}},
        {"=>", {"=", ">"}},
        {"-12T+3B-4x", {"-12T", "+3B", "-4", "x"}},
        {"-T", {"-", "T"}},
        {"a_1B9 Z", {"a_1B9", "Z"}},
        {"\"a\\\"b\"I\"c\"S\"d\"x", {"\"a\"b\"I", "\"c\"S", "\"d\"", "x"}},
        {"\xc3\xa9x", {"\xc3", "\xa9", "x"}},
    };
    for (const auto& c : cases) {
        tqlquery::QueryParser parser(c.text);
        // An empty token marks the end of the text, so the loop collects everything before it.
        std::vector<std::string> got;
        while (!parser.nextToken().empty()) got.push_back(parser.token());
        EXPECT_EQ(got, c.tokens) << c.text;
    }
}

TEST(QuoteLiteral, EscapesQuotesAndBackslashesAndReadsBack) {
    EXPECT_EQ(tql_quote_literal(""), "\"\"");
    EXPECT_EQ(tql_quote_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // Several of these texts would close the literal and go on as query syntax if a quote or
    // backslash were left bare. One begins with a quote and an I, which would otherwise read as an
    // empty id.
    for (const std::string text : {"", "plain", "\"", "\\", "\\\"", "a\\", "} | > (Node", "\"I",
                                   "tab\there", "x\"}{id = \"1\"}"}) {
        const auto root = parseQuery("N{s = " + tql_quote_literal(text) + "}");
        // The whole tree is compared, so a text that escaped its literal would show up as an extra
        // condition or step.
        EXPECT_EQ(test::dumpPattern(*root), "N{s 0 6:" + text + "}") << text;
    }
}

TEST(IdLiteral, TakesWellFormedIdsOnly) {
    EXPECT_EQ(tqlquery::idLiteral("1.2.30"), "\"1.2.30\"");
    EXPECT_EQ(tqlquery::idLiteral("7"), "\"7\"");
    // Each part may go up to 4294967295, the largest 32-bit value, and 4294967296 is refused
    // below. Ids of one to three parts are accepted here, and those of four or five are not.
    EXPECT_EQ(tqlquery::idLiteral("4294967295.0.1"), "\"4294967295.0.1\"");
    const auto root = parseQuery("N{id = " + tqlquery::idLiteral("1.2") +
                                 " & parent = " + tqlquery::idLiteral("1.3") + "I}");
    EXPECT_EQ(test::dumpPattern(*root), "N{id 0 7:1.2,parent 0 7:1.3}");
    // The refused id is shown quoted and escaped in the message: a quote appears as \" and a
    // newline as \n, so the error stays on one line whatever the input was.
    const struct {
        const char* id;
        const char* message;
    } refused[] = {
        {"", "Malformed object id: \"\""},
        {"1.2\"", "Malformed object id: \"1.2\\\"\""},
        {"1.2\"} | Node{id = \"3", "Malformed object id: \"1.2\\\"} | Node{id = \\\"3\""},
        {"1 .2", "Malformed object id: \"1 .2\""},
        {"1|2", "Malformed object id: \"1|2\""},
        {"1.2\n", "Malformed object id: \"1.2\\n\""},
        {"-1", "Malformed object id: \"-1\""},
        {"<script>", "Malformed object id: \"<script>\""},
        // Digits and dots that name no identifier: the server would fail
        // the whole request on them, or read another object.
        {"1.2.3.4", "Malformed object id: \"1.2.3.4\""},
        {"1.2.3.4.5", "Malformed object id: \"1.2.3.4.5\""},
        {"1.4294967296", "Malformed object id: \"1.4294967296\""},
        {"1..2", "Malformed object id: \"1..2\""},
        {".1.2", "Malformed object id: \".1.2\""},
        {"1.2.", "Malformed object id: \"1.2.\""},
        {".", "Malformed object id: \".\""},
    };
    for (const auto& c : refused) {
        try {
            (void)tqlquery::idLiteral(c.id);
            ADD_FAILURE() << c.id;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

}  // namespace
