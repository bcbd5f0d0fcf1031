// The MIB grammar on module texts written for it: what each kept
// production leaves in the tree, what is read and dropped, the messages of
// a failed parse and the bound of the parse stack.
#include "kvtools/mibparser/mib_grammar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/protocol/fuzz_mutate.h"

namespace {

using namespace mibparser;

// The outcome of one run. The result starts at -1, which the parser is not expected to return: the
// tests see 0 for a whole parse, 1 for a syntax error and 2 when the stack bound is hit.
struct Parsed {
    int32_t result = -1;
    std::vector<ModuleTree> modules;
    std::string errors;
};

// Runs scanner and grammar over text in memory, under the name "t.mib" that the expected messages
// carry. Modules arrive through the callback as each one is completed, so those before an error
// are kept in the result. The error text is copied out after the parse, when both scanner and
// grammar have written to the stream.
Parsed parseText(const std::string& text, std::size_t stackLimit = Parser::kStackLimit) {
    Parsed out;
    std::ostringstream errors;
    Lexer lexer = Lexer::overText(text, "t.mib", errors);
    Parser parser(lexer, [&](ModuleTree&& m) { out.modules.push_back(std::move(m)); });
    parser.stackLimit = stackLimit;
    out.result = parser.parse();
    out.errors = errors.str();
    return out;
}

// One module around body.
Parsed parseBody(const std::string& body) {
    return parseText("M DEFINITIONS ::= BEGIN\n" + body + "\nEND\n");
}

// A file that cannot be opened gives an empty string, not an error. An empty text parses with
// result 0 and no modules, so a caller has to check the module count or contents as well.
std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(MIB_FIXTURES) + "/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes an identifier as name(number) pairs, with "-" for a missing name and -1 for a missing
// number. For example { iso org(3) 1 } becomes "iso(-1) org(3) -(1)".
std::string components(const OidValue& oid) {
    std::string out;
    for (const OidComponent& c : oid) {
        if (!out.empty()) out += ' ';
        out += c.name.value_or("-") + "(" + std::to_string(c.number) + ")";
    }
    return out;
}

TEST(MibGrammar, FixtureModuleTree) {
    Parsed p = parseText(readFixture("TEST-BASE-MIB.mib"));
    ASSERT_EQ(p.result, 0) << p.errors;
    EXPECT_EQ(p.errors, "");
    // Must stop the test on a mismatch, because the next line takes a reference to the first
    // module. The other ASSERT lines here guard later dereferences and indexing in the same way.
    ASSERT_EQ(p.modules.size(), 1u);
    const ModuleTree& m = p.modules[0];
    EXPECT_EQ(m.name, "TEST-BASE-MIB");
    ASSERT_TRUE(m.moduleIdentity);
    EXPECT_EQ(m.moduleIdentity->name, "testBase");
    EXPECT_EQ(components(m.moduleIdentity->oid), "enterprises(-1) -(99999)");
    ASSERT_TRUE(m.imports);
    ASSERT_EQ(m.imports->size(), 2u);
    EXPECT_EQ((*m.imports)[0].fromModule, "SNMPv2-SMI");
    // Macro names such as OBJECT-TYPE are kept among the imported symbols, in the order of the
    // text, next to types and identifiers.
    EXPECT_EQ((*m.imports)[0].symbols,
              (std::vector<std::string>{"MODULE-IDENTITY", "OBJECT-TYPE", "Integer32", "Counter32",
                                        "enterprises"}));
    EXPECT_EQ((*m.imports)[1].symbols,
              (std::vector<std::string>{"TEXTUAL-CONVENTION", "DisplayString"}));
    ASSERT_EQ(m.oidAssignments.size(), 1u);
    EXPECT_EQ(m.oidAssignments[0].name, "testObjects");
    ASSERT_EQ(m.typeAssignments.size(), 2u);
    EXPECT_EQ(m.typeAssignments[0].name, "TestState");
    EXPECT_EQ(m.typeAssignments[0].displayHint, "d");
    EXPECT_EQ(m.typeAssignments[0].syntax.kind, kInteger);
    ASSERT_TRUE(m.typeAssignments[0].syntax.namedNumbers);
    EXPECT_EQ((*m.typeAssignments[0].syntax.namedNumbers)[2].name, "unknown");
    // The value is kept as the digits of the text with their sign, not as a converted number.
    EXPECT_EQ((*m.typeAssignments[0].syntax.namedNumbers)[2].value.digits, "-3");
    EXPECT_EQ(m.typeAssignments[1].syntax.kind, kSequence);
    ASSERT_EQ(m.objectTypes.size(), 8u);
    const ObjectTypeNode& uptime = m.objectTypes[1];
    EXPECT_EQ(uptime.name, "testUptime");
    EXPECT_EQ(uptime.units, "seconds");
    EXPECT_EQ(uptime.syntax.typeName, "Integer32");
    EXPECT_EQ(uptime.description, "Seconds since the start.");
    // For SEQUENCE OF, typeName holds the name of the element type.
    EXPECT_EQ(m.objectTypes[2].syntax.kind, kSequenceOf);
    EXPECT_EQ(m.objectTypes[2].syntax.typeName, "TestEntry");
    ASSERT_TRUE(m.objectTypes[3].index);
    EXPECT_EQ((*m.objectTypes[3].index)[0].name, "testPortIndex");
}

// Input without tokens is a success with nothing handed over, so a caller cannot tell an empty
// file from a parsed one by the result alone.
TEST(MibGrammar, EmptyAndCommentOnlyFilesHoldNoModule) {
    for (const char* text : {"", "-- nothing\n  \r\n-- more", "\x1a"}) {
        Parsed p = parseText(text);
        EXPECT_EQ(p.result, 0) << text;
        EXPECT_TRUE(p.modules.empty());
        EXPECT_EQ(p.errors, "");
    }
}

TEST(MibGrammar, ModulesHandedOverInOrderUntilAnError) {
    Parsed p = parseText(
        "A DEFINITIONS ::= BEGIN END\n"
        "B { iso 3 } DEFINITIONS ::= BEGIN END\n"
        "C DEFINITIONS ::= BEGIN\n x OBJECT IDENTIFIER ::= { iso 3 }\n y SYNTAX\nEND\n");
    EXPECT_EQ(p.result, 1);
    ASSERT_EQ(p.modules.size(), 2u);
    EXPECT_EQ(p.modules[0].name, "A");
    EXPECT_EQ(p.modules[1].name, "B");
    EXPECT_EQ(p.errors, "t.mib:5: syntax error at \"SYNTAX\"\n");
}

TEST(MibGrammar, DuplicateClausesReportedAndTheLaterWins) {
    Parsed p = parseBody(
        "IMPORTS a FROM X;\n"
        "m1 MODULE-IDENTITY LAST-UPDATED \"\" ORGANIZATION \"\" CONTACT-INFO \"\" ::= { iso 1 }\n"
        "IMPORTS b, c, FROM Y d FROM Z;\n"
        "m2 MODULE-IDENTITY LAST-UPDATED \"\" ORGANIZATION \"\" CONTACT-INFO \"\"\n"
        "  DESCRIPTION \"d\" REVISION \"r\" LAST-UPDATED \"l\" ::= { iso 2 }\n");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.errors,
              "t.mib:4: Multiple instances of IMPORTS at \";\"\n"
              "t.mib:6: Multiple instances of MODULE-IDENTITY at \"}\"\n");
    ASSERT_EQ(p.modules.size(), 1u);
    const ModuleTree& m = p.modules[0];
    // The two entries are Y and Z, both from the second IMPORTS. The import from X is replaced,
    // not merged. The comma before FROM adds no empty symbol.
    ASSERT_EQ(m.imports->size(), 2u);
    EXPECT_EQ((*m.imports)[0].symbols, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ((*m.imports)[1].fromModule, "Z");
    EXPECT_EQ(m.moduleIdentity->name, "m2");
}

// Bodies that parse or fail; the line of the failure's message.
struct BodyCase {
    const char* body;
    const char* error;  // empty: parses
};

const BodyCase kBodies[] = {
    {"o OBJECT-TYPE SYNTAX INTEGER STATUS current ::= { iso 1 }", ""},
    {"o OBJECT-TYPE SYNTAX INTEGER ACCESS read-only ::= { iso 1 }",
     "t.mib:2: syntax error at \"::=\""},
    {"o OBJECT-TYPE SYNTAX INTEGER STATUS current REFERENCE \"r\" DESCRIPTION \"d\" ::= { 1 }",
     "t.mib:2: syntax error at \"DESCRIPTION\""},
    {"g OBJECT-GROUP OBJECTS { a, b, } STATUS current DESCRIPTION \"d\" ::= { iso 5 }", ""},
    {"g OBJECT-GROUP OBJECTS { a } DESCRIPTION \"d\" ::= { iso 5 }", ""},
    {"IMPORTS OBJECT-TYPE, Counter32, FROM SNMPv2-SMI;", ""},
    {"IMPORTS ;", ""},
    {"IMPORTS , a FROM B;", "t.mib:2: syntax error at \",\""},
    // Identifier components up to 2^32 - 1; one more is refused, never
    // turned into 4294967295.
    {"x OBJECT IDENTIFIER ::= { iso 4294967295 }", ""},
    {"x OBJECT IDENTIFIER ::= { iso 0004294967295 }", ""},
    {"x OBJECT IDENTIFIER ::= { iso 4294967296 }",
     "t.mib:2: identifier component out of range at \"4294967296\""},
    {"x OBJECT IDENTIFIER ::= { iso org(18446744073709551621) }",
     "t.mib:2: identifier component out of range at \"18446744073709551621\""},
    {"EXPORTS a, b; EXPORTS ;", ""},
    {"T ::= CHOICE { a INTEGER }", "t.mib:2: syntax error at \"CHOICE\""},
    {"T ::= [APPLICATION 0] IMPLICIT INTEGER", "t.mib:2: syntax error at \"[\""},
    {"OBJECT-TYPE MACRO ::= BEGIN TYPE NOTATION ::= \"SYNTAX\" type(TYPE ObjectSyntax) | x\n"
     " VALUE NOTATION ::= value(VALUE ObjectName) OBJECT IDENTIFIER END",
     ""},
    {"X MACRO ::= BEGIN TYPE NOTATION ::= \"x\" , END", "t.mib:2: syntax error at \",\""},
    {"c MODULE-COMPLIANCE STATUS current DESCRIPTION \"d\"\n"
     " MODULE -- this module\n MANDATORY-GROUPS { g1, g2 }\n"
     " GROUP g3 DESCRIPTION \"x\"\n OBJECT o SYNTAX INTEGER (1..2) WRITE-SYNTAX INTEGER\n"
     " MIN-ACCESS read-only DESCRIPTION \"y\"\n MODULE OTHER-MIB GROUP g4\n ::= { iso 9 }",
     ""},
    {"n NOTIFICATION-TYPE OBJECTS { a, b } STATUS current DESCRIPTION \"d\" ::= { iso 6 }\n"
     "n2 NOTIFICATION-TYPE STATUS current ::= { iso 7 }\n"
     "ng NOTIFICATION-GROUP NOTIFICATIONS { n, n2 } STATUS current ::= { iso 8 }",
     ""},
    {"t TRAP-TYPE ENTERPRISE foo VARIABLES { a } DESCRIPTION \"d\" ::= 3\n"
     "t2 TRAP-TYPE ENTERPRISE { iso 3 } ::= '0F'H",
     ""},
    {"a AGENT-CAPABILITIES PRODUCT-RELEASE \"1\" STATUS current DESCRIPTION \"d\"\n"
     " SUPPORTS IF-MIB INCLUDES { g }\n VARIATION v SYNTAX INTEGER ACCESS read-only\n"
     " CREATION-REQUIRES a, b DEFVAL { 5 } DESCRIPTION \"v\"\n ::= { iso 10 }",
     ""},
    {"o OBJECT-TYPE SYNTAX INTEGER STATUS current DEFVAL { { a, b } } ::= { 1 }\n"
     "p OBJECT-TYPE SYNTAX INTEGER STATUS current DEFVAL { {} } ::= { 1 }\n"
     "q OBJECT-TYPE SYNTAX OCTET STRING STATUS current DEFVAL { ''H } ::= { 1 }\n"
     "r OBJECT-TYPE SYNTAX OCTET STRING STATUS current DEFVAL { \"x\" } ::= { 1 }\n"
     "s OBJECT-TYPE SYNTAX INTEGER STATUS current DEFVAL x ::= { 1 }",
     ""},
    {"o OBJECT-TYPE SYNTAX INTEGER { a(1) b(2) } STATUS current ::= { 1 }",
     "t.mib:2: syntax error at \"b\""},
    {"o OBJECT-TYPE SYNTAX INTEGER { a(1),, b(2), } STATUS current ::= { 1 }", ""},
    {"T ::= SEQUENCE { a INTEGER, }", "t.mib:2: syntax error at \"}\""},
    {"o OBJECT-TYPE SYNTAX INTEGER STATUS current INDEX { a, } ::= { 1 }",
     "t.mib:2: syntax error at \"}\""},
    {"x ::= 5", "t.mib:2: syntax error at \"5\""},
    {"x OBJECT IDENTIFIER ::= { iso 3 } : ", "t.mib:2: syntax error at \":\""},
    {"x OBJECT IDENTIFIER ::= { iso 3", "t.mib:3: syntax error at \"END\""},
};

TEST(MibGrammar, AcceptedAndRejectedBodies) {
    for (const BodyCase& c : kBodies) {
        Parsed p = parseBody(c.body);
        // An empty string in the table stands for no error. The newline that ends each message is
        // added here so that the table need not repeat it.
        const std::string want = *c.error ? std::string(c.error) + "\n" : "";
        EXPECT_EQ(p.errors, want) << c.body;
        EXPECT_EQ(p.result, *c.error ? 1 : 0) << c.body;
        // Each body is the only module of its text, so an error anywhere in it leaves nothing
        // handed over.
        EXPECT_EQ(p.modules.size(), *c.error ? 0u : 1u) << c.body;
    }
}

TEST(MibGrammar, TruncatedModuleIsASyntaxErrorAtTheEnd) {
    const std::string text = readFixture("TEST-BASE-MIB.mib");
    // The cuts fall inside the module at different depths. The last loses just five bytes, so
    // nearly the whole module has been read before the input ends.
    for (std::size_t cut : {text.size() / 3, text.size() / 2, text.size() - 5}) {
        Parsed p = parseText(text.substr(0, cut));
        EXPECT_EQ(p.result, 1) << cut;
        EXPECT_TRUE(p.modules.empty());
        // Checks the fixed part of the message alone, because the line and the token depend on
        // where the cut falls.
        EXPECT_NE(p.errors.find(": syntax error at \""), std::string::npos) << p.errors;
    }
    // An unterminated string or a comment running to the end.
    EXPECT_EQ(parseBody("o OBJECT-TYPE SYNTAX INTEGER STATUS current DESCRIPTION \"open").errors,
              "t.mib:2: syntax error at \"\"\"\n");
    // The comment swallows END, so the parser meets the end of the input and the message quotes an
    // empty token.
    EXPECT_EQ(parseText("M DEFINITIONS ::= BEGIN -- END").errors,
              "t.mib:1: syntax error at \"\"\n");
}

// One syntax text with what it must leave in the node. An empty named list means that namedNumbers
// must be absent, and base is then not looked at; otherwise base holds for all the numbers of the
// case.
struct SyntaxCase {
    const char* syntax;
    int32_t kind;
    const char* typeName;  // null: none
    std::vector<std::pair<std::string, std::string>> named;
    int32_t base;
};

// Ranges and SIZE limits are read without changing the expected kind or name. BITS comes out as a
// named type called "BITS", while INTEGER and BIT STRING have kinds of their own. Quoted values
// lose their quotes and suffix but keep leading zeros: '0A'H gives the digits "0A" in base 16.
const SyntaxCase kSyntaxes[] = {
    {"INTEGER (0..255)", kInteger, nullptr, {}, 0},
    {"INTEGER { up(1), down(2) }", kInteger, nullptr, {{"up", "1"}, {"down", "2"}}, 10},
    {"BITS { a(0), b(1) }", kNamedType, "BITS", {{"a", "0"}, {"b", "1"}}, 10},
    {"SEQUENCE OF IfEntry", kSequenceOf, "IfEntry", {}, 0},
    {"OCTET STRING (SIZE (0..255))", kOctetString, nullptr, {}, 0},
    {"OCTET STRING (SIZE (4 | 16 | 'FF'h..x))", kOctetString, nullptr, {}, 0},
    {"OBJECT IDENTIFIER", kObjectIdentifier, nullptr, {}, 0},
    {"BIT STRING { x('01'B) }", kBitString, nullptr, {{"x", "01"}}, 2},
    {"Foo (1..2) { y('0A'H) }", kNamedType, "Foo", {{"y", "0A"}}, 16},
    {"my_type", kNamedType, "my_type", {}, 0},
};

TEST(MibGrammar, SyntaxKinds) {
    for (const SyntaxCase& c : kSyntaxes) {
        Parsed p = parseBody(std::string("o OBJECT-TYPE SYNTAX ") + c.syntax +
                             " STATUS current ::= { 1 }");
        // Ends the whole test at the first syntax that does not parse, because the lines below
        // need a module with an object type in it.
        ASSERT_EQ(p.result, 0) << c.syntax << p.errors;
        const SyntaxNode& s = p.modules.at(0).objectTypes.at(0).syntax;
        EXPECT_EQ(s.kind, c.kind) << c.syntax;
        EXPECT_EQ(s.typeName.has_value(), c.typeName != nullptr) << c.syntax;
        // A null typeName was compared through has_value above; only a present one can be read and
        // compared as text.
        if (c.typeName) {
            EXPECT_EQ(*s.typeName, c.typeName);
        }
        EXPECT_EQ(s.namedNumbers.has_value(), !c.named.empty()) << c.syntax;
        if (s.namedNumbers) {
            std::vector<std::pair<std::string, std::string>> got;
            for (const NamedNumber& n : *s.namedNumbers) {
                got.emplace_back(n.name, n.value.digits);
                EXPECT_EQ(n.value.base, c.base) << c.syntax;
            }
            // Compares names and digits in the order of the text, so swapped or lost entries show
            // up.
            EXPECT_EQ(got, c.named);
        }
    }
}

TEST(MibGrammar, TypeAssignmentsAndValues) {
    // One body holds every form so that the counts below also check the sorting into lists. The
    // SEQUENCE has no comma between DisplayString and ifType and still parses, unlike the named
    // numbers of an INTEGER, where a missing comma is an error.
    Parsed p = parseBody(
        "IfEntry ::= SEQUENCE { ifIndex INTEGER, ifDescr DisplayString ifType INTEGER (1..3) }\n"
        "Tc ::= TEXTUAL-CONVENTION DISPLAY-HINT \"1x:\" STATUS current DESCRIPTION \"d\"\n"
        "  SYNTAX OCTET STRING (SIZE (6))\n"
        "Plain ::= Integer32 (0..10)\n"
        "v ::= { iso org(3) dod(6) 1 }\n"
        "w OBJECT IDENTIFIER ::= { }\n"
        "top OBJECT IDENTIFIER ::= { 4294967295 x(4294967295) }\n"
        "i OBJECT-IDENTITY STATUS current DESCRIPTION \"d\" REFERENCE \"r\" ::= { v 2 }\n"
        "o OBJECT-TYPE SYNTAX Tc STATUS current DESCRIPTION \"dd\" REFERENCE \"rr\"\n"
        "  AUGMENTS { ifEntry } ::= { v 3 }\n"
        "r OBJECT-TYPE SYNTAX Tc STATUS current INDEX { IMPLIED a, INTEGER, OCTET STRING, b }\n"
        "  ::= { v 4 }\n");
    ASSERT_EQ(p.result, 0) << p.errors;
    const ModuleTree& m = p.modules[0];
    ASSERT_EQ(m.typeAssignments.size(), 3u);
    EXPECT_EQ(m.typeAssignments[0].syntax.kind, kSequence);
    // An assignment without DISPLAY-HINT leaves the optional unset, which is different from an
    // empty hint.
    EXPECT_FALSE(m.typeAssignments[0].displayHint);
    EXPECT_EQ(m.typeAssignments[1].displayHint, "1x:");
    EXPECT_EQ(m.typeAssignments[1].syntax.kind, kOctetString);
    EXPECT_EQ(m.typeAssignments[2].syntax.typeName, "Integer32");
    // Holds v, w and top: the short form "v ::= { ... }" lands in the same list as the ones
    // written with OBJECT IDENTIFIER.
    ASSERT_EQ(m.oidAssignments.size(), 3u);
    EXPECT_EQ(components(m.oidAssignments[0].oid), "iso(-1) org(3) dod(6) -(1)");
    // Empty braces are accepted and give an identifier without components, so code that reads the
    // first component has to check for this.
    EXPECT_TRUE(m.oidAssignments[1].oid.empty());
    // The largest sub-identifier is a number, not the mark of none.
    EXPECT_EQ(components(m.oidAssignments[2].oid), "-(4294967295) x(4294967295)");
    ASSERT_EQ(m.objectIdentities.size(), 1u);
    EXPECT_EQ(m.objectIdentities[0].name, "i");
    const ObjectTypeNode& o = m.objectTypes.at(0);
    EXPECT_EQ(o.description, "dd");
    EXPECT_EQ(o.reference, "rr");
    EXPECT_EQ(o.augments, "ifEntry");
    // This object has AUGMENTS and no INDEX, so the index list is absent, not empty.
    EXPECT_FALSE(o.index);
    const auto& index = *m.objectTypes.at(1).index;
    ASSERT_EQ(index.size(), 4u);
    // An IMPLIED entry has its own kind and still carries the column name. INTEGER and OCTET
    // STRING entries are bare types, told apart by kind from a plain column such as b.
    EXPECT_EQ(index[0].kind, IndexItem::kImplied);
    EXPECT_EQ(index[0].name, "a");
    EXPECT_EQ(index[1].kind, IndexItem::kInteger);
    EXPECT_EQ(index[2].kind, IndexItem::kOctetString);
    EXPECT_EQ(index[3].kind, IndexItem::kColumn);
}

// The match is exact and case-sensitive: "BITS" counts and "bits" does not, nor does the fragment
// "OBJECT". The list also covers the type words BITS and INTEGER, which are not macros with
// clauses of their own.
TEST(MibGrammar, MacroNames) {
    for (const char* n :
         {"MODULE-IDENTITY", "OBJECT-IDENTITY", "OBJECT-TYPE", "MODULE-COMPLIANCE", "OBJECT-GROUP",
          "TEXTUAL-CONVENTION", "NOTIFICATION-TYPE", "NOTIFICATION-GROUP", "AGENT-CAPABILITIES",
          "TRAP-TYPE", "BITS", "INTEGER"})
        EXPECT_TRUE(isMacroName(n)) << n;
    for (const char* n : {"Integer32", "bits", "OBJECT", "DisplayString", ""})
        EXPECT_FALSE(isMacroName(n)) << n;
}

// The stack bound ends the parse with its message; the grammar nests only a
// few rules deep, so a lowered bound shows the road.
TEST(MibGrammar, StackBoundEndsTheParse) {
    const std::string text = readFixture("TEST-BASE-MIB.mib");
    // Three entries are too few for the fixture. The result 2 keeps this failure apart from a
    // syntax error, which gives 1.
    Parsed p = parseText(text, 3);
    EXPECT_EQ(p.result, 2);
    EXPECT_NE(p.errors.find(": memory exhausted at \""), std::string::npos) << p.errors;
    // Long lists and many modules stay within the real bound.
    std::string many;
    // If finished modules or list elements stayed on the parse stack, its depth would grow with
    // their count. 20000 modules and 50000 components that parse under the default limit guard
    // against a grammar change that lets them pile up.
    for (int i = 0; i < 20000; ++i)
        many += "M" + std::to_string(i) + " DEFINITIONS ::= BEGIN END\n";
    std::string longList = "M DEFINITIONS ::= BEGIN x ::= {";
    for (int i = 0; i < 50000; ++i) longList += " " + std::to_string(i);
    longList += " }\nEND\n";
    EXPECT_EQ(parseText(many).result, 0);
    EXPECT_EQ(parseText(longList).result, 0);
}

// Fixed-seed mutations of the fixture through scanner and grammar: every
// input ends in one of the three results, never in a crash or a hang.
TEST(MibGrammar, MutatedModulesNeverCrash) {
    const std::string text = readFixture("TEST-BASE-MIB.mib");
    const std::vector<uint8_t> seed(text.begin(), text.end());
    // The fixed seed gives the same sequence on every run, so a failure at index i can be repeated
    // by running the loop again from the start.
    std::mt19937 rng(142);
    int failed = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::vector<uint8_t> bytes = protocol::test::mutate(seed, rng);
        Parsed p = parseText(std::string(bytes.begin(), bytes.end()));
        // The result 2 is not accepted here: a mutated module that reaches the stack bound would
        // fail the test, as would the -1 of a parse that set no result.
        ASSERT_TRUE(p.result == 0 || p.result == 1) << i;
        if (p.result != 0) ++failed;
    }
    // Shows that the mutations do reach the error paths. If each input still parsed, the loop
    // would be testing little more than the intact fixture.
    EXPECT_GT(failed, 0);
}

// The MIB modules that the system's SNMP packages install, where they are:
// real input in both SMI styles, each file read whole into its modules.
TEST(MibGrammar, InstalledModulesParse) {
    const char* const dir = "/usr/share/snmp/mibs";
    std::error_code error;
    // The overload with an error code returns false for a missing directory instead of throwing,
    // so a machine without these files skips the test.
    if (!std::filesystem::is_directory(dir, error)) GTEST_SKIP() << dir << " is not installed";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::ostringstream text;
        text << in.rdbuf();
        Parsed p = parseText(text.str());
        // The messages carry the fixed name "t.mib", so the path is added to the output to tell
        // which file failed.
        EXPECT_EQ(p.result, 0) << entry.path() << p.errors;
        // A file that came out empty would also give the result 0, so the module count is checked
        // as well.
        EXPECT_GE(p.modules.size(), 1u) << entry.path();
        ++files;
    }
    // Without a file nothing was compared, so the test is marked as skipped instead of counting as
    // passed.
    if (files == 0) GTEST_SKIP() << "no modules in " << dir;
}

}  // namespace
