// kelvun-tool's parts that need no server: the select texts of paths and
// ids, the printed paths read back through them, and the text forms of
// property values and types.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/query_parser.h"
#include "common/errors.h"
#include "kvtools/tool/listings.h"
#include "kvtools/tool/object_path.h"
#include "tql/value_codec.h"

namespace {

using kvtool::buildPathQuery;

// Each case checks the exact text for a target, the by-id flag and the extra attributes. The
// extras join the last step's list, and "*" turns that step into the "!" form. In ".,n" with "x"
// they appear on the Domain step as well as on the Node.
TEST(PathQuery, TextsOfPathsAndIds) {
    struct Case {
        std::string target;
        bool byId;
        std::string extra;
        std::string query;
    };
    // A path has up to three parts split by commas: domains split by dots, one node, then checks
    // split by "^". "B,n,g^c" therefore gives a Domain, a Node and two "." steps, below a first
    // Domain step that has no name condition.
    for (const Case& c : std::vector<Case>{
             {".", false, "", "Domain[siblingName]"},
             {".", false, "*", "Domain!"},
             {"Backbone.Routers,mainrouter", false, "",
              "Domain[siblingName] > Domain[siblingName] { siblingName = \"Backbone\" } > "
              "Domain[siblingName] { siblingName = \"Routers\" } > Node[siblingName] "
              "{ siblingName = \"mainrouter\" }"},
             {"Backbone", false, "a, b",
              "Domain[siblingName] > Domain[siblingName, a, b] { siblingName = \"Backbone\" }"},
             {"B,n,g^c", false, "*",
              "Domain[siblingName] > Domain[siblingName] { siblingName = \"B\" } > "
              "Node[siblingName] { siblingName = \"n\" } > .[siblingName] "
              "{ siblingName = \"g\" } > .! { siblingName = \"c\" }"},
             {".,n", false, "x",
              "Domain[siblingName, x] > Node[siblingName, x] "
              "{ siblingName = \"n\" }"},
             {"1.23", true, "", ".*[siblingName] > .[siblingName] { id = \"1.23\" }"},
             {"1\"2", true, "*", ".*[siblingName] > .! { id = \"1\\\"2\" }"},
             // Quotes and backslashes stay inside the literal; the escapes of
             // the path are gone.
             {"a\\\\\\.b\\,c", false, "",
              "Domain[siblingName] > Domain[siblingName] { siblingName = \"a.b,c\" }"},
             {"x\" } > User[password", false, "",
              "Domain[siblingName] > Domain[siblingName] { siblingName = \"x\\\" } > "
              "User[password\" }"},
         }) {
        const std::string query = buildPathQuery(c.target, c.byId, c.extra);
        EXPECT_EQ(query, c.query) << c.target;
        // Equal text alone would not show that the query is valid, so the parser must accept it
        // too.
        EXPECT_NO_THROW((void)tqlquery::parseQuery(query)) << query;
    }
}

// "a,b,c,d" has one part more than domains, node and checks. An empty domain part is refused as
// well, so a node directly under the base needs ".,node", not ",node".
TEST(PathQuery, MalformedPathsFailBeforeAnyRequest) {
    for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
             {"a,b,c,d", "Too many ,'s in path specification"},
             {"", "path invalid or not specified"},
             {",node", "path invalid or not specified"},
         }) {
        try {
            (void)buildPathQuery(path, false, "");
            // Reached only when nothing was thrown; without it a path wrongly accepted would pass
            // the test unnoticed.
            ADD_FAILURE() << path;
        } catch (const error::EFatal& e) {
            EXPECT_EQ(e.message(), message) << path;
        }
    }
}

// What the list commands print as a path reads back as the same names.
TEST(PathQuery, PrintedPathsReadBack) {
    // These names hold the path's own separators, the escape character, and the quote and braces
    // that mean something in the query text.
    const std::vector<std::string> domains{"Back.bone", "a,b", "q\"uote", "{brace}", "back\\slash"};
    const std::vector<std::string> checks{"grp^1", "c,d.e", "\\"};
    const std::string path = kvtool::pathText(domains, "no,de^x.y", checks, "Check");
    // The expected query is built from the raw names, without going through the path, so a mistake
    // in either the escaping or the reading back shows up as a difference.
    std::string expected = "Domain[siblingName]";
    for (const std::string& name : domains)
        expected += " > Domain[siblingName] { siblingName = " + tql_quote_literal(name) + " }";
    expected += " > Node[siblingName] { siblingName = " + tql_quote_literal("no,de^x.y") + " }";
    // Steps for checks carry "." in place of a class, since the path gives only names and does not
    // tell a group from a check.
    expected += " > .[siblingName] { siblingName = " + tql_quote_literal("grp^1") + " }";
    expected += " > .[siblingName] { siblingName = " + tql_quote_literal("c,d.e") + " }";
    expected += " > .[siblingName] { siblingName = " + tql_quote_literal("\\") + " }";
    EXPECT_EQ(buildPathQuery(path, false, ""), expected) << path;
    EXPECT_NO_THROW((void)tqlquery::parseQuery(expected));

    // With no domains the text starts with ".", because a path that starts with a comma is refused
    // when read back. For the class Domain no comma follows the domain names.
    EXPECT_EQ(kvtool::pathText({}, "n", {}, "Node"), ".,n");
    EXPECT_EQ(kvtool::pathText({"A", "B"}, "", {}, "Domain"), "A.B");
    EXPECT_EQ(kvtool::domainPartText({}), ".");
}

// A result object with text properties and children.
std::unique_ptr<protocol::Object> node(
    const std::string& className, const std::string& id,
    std::vector<std::pair<std::string, std::string>> texts,
    std::vector<std::unique_ptr<protocol::Object>> children = {}) {
    auto m = std::make_unique<protocol::Object>();
    m->className = className;
    m->id = id;
    m->version = "1.1.1";
    for (const auto& [name, value] : texts) {
        auto p = std::make_unique<protocol::Property>();
        // Type 6 is String, as the rows of EveryTypeRow show. Properties keep the order given
        // here, so any sorting seen in the output comes from the printing.
        tql::encode(*p, name, 6, value);
        m->properties.emplace_back(std::move(p));
    }
    for (auto& child : children) m->children.emplace_back(std::move(child));
    return m;
}

// Builds the vector by moving, because a braced list would have to copy its unique_ptr elements,
// which cannot be copied. A null second object is left out.
std::vector<std::unique_ptr<protocol::Object>> list(std::unique_ptr<protocol::Object> a,
                                                    std::unique_ptr<protocol::Object> b = {}) {
    std::vector<std::unique_ptr<protocol::Object>> out;
    out.push_back(std::move(a));
    if (b) out.push_back(std::move(b));
    return out;
}

// A check in a group below a node of a subdomain, and a check
// accumulation; the group's line is not printed, its name is in the path.
TEST(PrintTree, LinesOfThePrintedClassesDepthFirst) {
    // The top Domain 1.1 has no siblingName and needs none: its name is already in the base path
    // the caller passes, here "Base".
    auto tree = node(
        "Domain", "1.1", {},
        list(node("Domain", "1.2", {{"siblingName", "Sub"}},
                  list(node("Node", "1.3", {{"siblingName", "n,1"}, {"longLabel", "N one"}},
                            list(node("CheckGroup", "1.4", {{"siblingName", "g^x"}},
                                      list(node("Check", "1.5",
                                                {{"siblingName", "c.1"}, {"longLabel", "C"}}))),
                                 node("CheckAccumulation", "1.6",
                                      {{"siblingName", "acc"}, {"longLabel", "A"}}))))),
             node("Node", "1.7", {{"siblingName", "top"}, {"longLabel", "T"}})));
    const tqlquery::Object object(*tree);
    std::vector<std::string> domains{"Base"}, checks;
    std::ostringstream out;
    // The letters choose the columns and their order, separated by tabs: N is longLabel, i the id,
    // p the whole path, d the domains, n the node and c the checks. Only objects of the listed
    // classes get a line.
    kvtool::printTree(out, "Nipdnc", {"Check", "CheckAccumulation"}, object, domains, "", checks);
    // Escaping differs by column. The node "n,1" is "n\,1" inside the path but plain in its own
    // column. The group "g^x" is "g\\^x" in the path, where its escape is itself escaped, and
    // "g\^x" in the checks column. The dot of "c.1" stays bare, as dots separate nothing among
    // checks.
    EXPECT_EQ(out.str(),
              "C\t1.5\tBase.Sub,n\\,1,g\\\\^x^c.1\tBase.Sub\tn,1\t^g\\^x^c.1\n"
              "A\t1.6\tBase.Sub,n\\,1,acc\tBase.Sub\tn,1\t^acc\n");
    // The names are those of the base again.
    EXPECT_EQ(domains, std::vector<std::string>{"Base"});
    EXPECT_TRUE(checks.empty());

    std::ostringstream nodes;
    std::vector<std::string> none;
    // With an empty base, the node right under the top object gets "." as its domain text. "Sub"
    // comes first because its subtree is walked before the next child.
    kvtool::printTree(nodes, "pd", {"Node"}, object, none, "", checks);
    EXPECT_EQ(nodes.str(), "Sub,n\\,1\tSub\n.,top\t.\n");
}

TEST(PrintTree, AnObjectWithoutItsLabelFails) {
    // Neither domain has a longLabel, yet the error names 1.9: the top object itself is not
    // printed, only what lies below it.
    auto tree = node("Domain", "1.1", {}, list(node("Domain", "1.9", {{"siblingName", "x"}})));
    const tqlquery::Object object(*tree);
    std::vector<std::string> domains, checks;
    std::ostringstream out;
    try {
        kvtool::printTree(out, "iN", {"Domain"}, object, domains, "", checks);
        ADD_FAILURE() << "printed without a label";
    } catch (const errors::objecterror& e) {
        EXPECT_EQ(e.message(), "Property \"longLabel\" not found in 1.9");
    }
}

TEST(PrintProperties, SelectedFieldsInNameOrder) {
    auto message = node("Node", "1.3", {{"siblingName", "n"}, {"name", "n"}, {"comment", "c"}});
    const tqlquery::Object object(*message);
    std::ostringstream some, all, none;
    // The first flag adds the type texts and the second prints every field, whatever the list
    // says. The version comes before the properties, which are sorted by name: "comment" precedes
    // "name" although both the list and the object have them the other way round.
    kvtool::printProperties(some, object, false, false, {"version", "name", "comment"});
    EXPECT_EQ(some.str(), "version=1.1.1\ncomment=\"c\"\nname=\"n\"\n");
    kvtool::printProperties(all, object, true, true, {});
    EXPECT_EQ(all.str(),
              "id=1.3 (Const Id)\nclass=Node (Const Class Type)\n"
              "version=1.1.1 (Version String, Read Only)\ncomment=\"c\" (String)\n"
              "name=\"n\" (String)\nsiblingName=\"n\" (String)\n");
    // An empty list without the second flag selects nothing, rather than everything.
    kvtool::printProperties(none, object, true, false, {});
    EXPECT_EQ(none.str(), "");
}

// Encodes a type without a value, which prints as (NULL).
protocol::Property typed(uint32_t type) {
    protocol::Property p;
    tql::encode(p, "p", type);
    return p;
}

template <class T>
protocol::Property typed(uint32_t type, const T& value) {
    protocol::Property p;
    tql::encode(p, "p", type, value);
    return p;
}

TEST(PropertyText, EveryTypeRow) {
    struct Case {
        protocol::Property property;
        std::string value;
        std::string type;
    };
    // The bit 0x10000 marks an enumeration, and its 0xFFFFFFFF prints signed as -1, while type 2
    // prints unsigned. An id set starts with a comma unless it is empty. BLOBs print as base64
    // without line breaks: 60 bytes give 60 / 3 * 4 = 80 characters. GIDs print the highest byte
    // first. For an unknown type the stored value, 5 here, is not shown, only the type number.
    const std::vector<Case> cases{
        {typed(6), "(NULL)", "String"},
        {typed(0x10004, uint32_t{0xFFFFFFFF}), "-1", "Enumeration"},
        {typed(1, true), "true", "Boolean"},
        {typed(1, false), "false", "Boolean"},
        {typed(2, uint32_t{4000000000u}), "4000000000", "Unsigned Integer"},
        {typed(3, int32_t{-7}), "-7", "Signed Integer"},
        {typed(4, 2.5), "2.500000", "Floating Point Number"},
        {typed(5, int64_t{-86400}), "-86400", "Date"},
        {typed(6, std::string("a\"b\\c\td\x01")), "\"a\\\"b\\\\c\\td\\001\"", "String"},
        {typed(7, std::string("1.22")), "1.22", "Id"},
        {typed(8, std::list<std::string>{"1.2", "1.3"}), ",1.2,1.3", "Id Set"},
        {typed(8, std::list<std::string>{}), "", "Id Set"},
        {typed(9), "(NULL)", "Action"},
        {typed(10, uint32_t{12}), "12", "Index"},
        {typed(11, std::list<std::string>{"x", "y\"z"}), "\"x\", \"y\\\"z\"", "String List"},
        {typed(12, std::vector<uint8_t>{'M', 'a'}), "TWE=", "BLOB"},
        {typed(12, std::vector<uint8_t>(60, 0xFF)), std::string(80, '/'), "BLOB"},
        {typed(13, uint32_t{0x0a0b0c0d}), "0a:0b:0c:0d", "GID"},
        {typed(14, std::vector<uint32_t>{1, 0xff000000}), "00:00:00:01,ff:00:00:00", "GID List"},
        {typed(15, std::string("1.3.6.1")), "1.3.6.1", "SNMP OID"},
        {typed(16, uint64_t{5}), "(Unknown type)16", "(Unknown type: 16)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvtool::valueText(c.property), c.value) << c.type;
        EXPECT_EQ(kvtool::typeText(c.property.type), c.type) << c.value;
    }
}

// The order of precedence is Const (0x20000), NULL allowed (0x40000), Computed (0x80000), Read
// Only (0x100000), Primary Key (0x400000).
TEST(PropertyText, OnlyTheFirstAttributeThatApplies) {
    struct Case {
        uint32_t type;
        std::string text;
    };
    // From 0x7E0006 down to 0x400006 the leading attribute is cleared row by row, so the next one
    // appears: 0x5C0006 without 0x40000 is 0x580006, and "NULL allowed" gives way to "Computed".
    // An unknown type prints the whole number as signed, flags included: 0x80000010 is -2147483648
    // + 16 = -2147483632.
    for (const Case& c : std::vector<Case>{
             {0x20006, "Const String"},
             {0x7E0006, "Const String"},
             {0x5C0006, "String, NULL allowed"},
             {0x580006, "String, Computed"},
             {0x500006, "String, Read Only"},
             {0x400006, "String, Primary Key"},
             {0x30005, "Const Enumeration"},
             {0, "(Unknown type: 0)"},
             {0x80000010u, "(Unknown type: -2147483632)"},
         })
        EXPECT_EQ(kvtool::typeText(c.type), c.text) << std::hex << c.type;
}

}  // namespace
