// What a syntax becomes as a stored type, and which UNITS texts name which
// unit.
#include "kvtools/mibparser/smi_types.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kvtools/mibparser/mib_grammar.h"

namespace {

using namespace mibparser;

// The type of the syntax of the first OBJECT-TYPE in body; named types
// other than base types resolve to a marker type.
TypeRecord typeOf(const std::string& syntax) {
    std::ostringstream errors;
    // The smallest module that carries a syntax: one OBJECT-TYPE, so the tree looked up below at
    // index 0 of both lists is the one built from the argument.
    const std::string text =
        "M DEFINITIONS ::= BEGIN o OBJECT-TYPE SYNTAX " + syntax + " STATUS current ::= { 1 } END";
    Lexer lexer = Lexer::overText(text, "t.mib", errors);
    std::vector<ModuleTree> modules;
    Parser parser(lexer, [&](ModuleTree&& m) { modules.push_back(std::move(m)); });
    // An ASSERT macro can't be used in a function that returns a value. Should the parse deliver
    // no module, at(0) below throws instead of reading past the end.
    EXPECT_EQ(parser.parse(), 0) << errors.str();
    return typeOfSyntax(modules.at(0).objectTypes.at(0).syntax, [](const std::string& name) {
        // Base types are tried first, so the marker shows up only for names baseType doesn't know.
        // No base type in the table expects 99.
        if (auto base = baseType(name)) return *base;
        return TypeRecord{99, {{7, "seven"}}, "hint"};
    });
}

struct TypeCase {
    const char* syntax;
    // Braced values go in the order snmpType, enumeration, displayHint.
    TypeRecord type;
};

// Named numbers give type 12 whatever the syntax before them: "MyType { x(3) }" keeps nothing of
// the marker's labels or hint. A number named twice keeps its later name, so a(0) gives way to
// a2(0). Values are signed 32-bit: 'FFFFFFFF'H is 4294967295 unsigned and is stored as -1.
const TypeCase kTypes[] = {
    {"INTEGER { up(1), down(2) }", {12, {{1, "up"}, {2, "down"}}, ""}},
    {"INTEGER", {2, {}, ""}},
    {"INTEGER (0..10)", {2, {}, ""}},
    {"IpAddress", {5, {}, "1d."}},
    {"NetworkAddress", {5, {}, "1d."}},
    {"Counter", {0, {}, ""}},
    {"GAUGE", {1, {}, ""}},
    {"Unsigned32", {3, {}, ""}},
    {"TimeTicks", {14, {}, ""}},
    {"TimeStamp", {15, {}, ""}},
    {"Opaque", {7, {}, ""}},
    {"PhysAddress", {10, {}, ""}},
    {"Counter64", {11, {}, ""}},
    {"DisplayString (SIZE (0..255))", {5, {}, ""}},
    {"BITS", {4, {}, ""}},
    {"BITS { a(0), b(1), a2(0) }", {12, {{0, "a2"}, {1, "b"}}, ""}},
    {"BIT STRING", {4, {}, ""}},
    {"OCTET STRING", {5, {}, ""}},
    {"OBJECT IDENTIFIER", {6, {}, ""}},
    {"SEQUENCE OF Entry", {8, {}, ""}},
    {"MyType", {99, {{7, "seven"}}, "hint"}},
    {"MyType { x(3) }", {12, {{3, "x"}}, ""}},
    {"INTEGER { neg(-5), hex('0A'H), bin('101'B), big('FFFFFFFF'H) }",
     {12, {{-5, "neg"}, {10, "hex"}, {5, "bin"}, {-1, "big"}}, ""}},
    // Case matters: not a base type.
    {"counter32", {99, {{7, "seven"}}, "hint"}},
};

TEST(SmiTypes, SyntaxGivesType) {
    for (const TypeCase& c : kTypes) {
        const TypeRecord t = typeOf(c.syntax);
        EXPECT_EQ(t.snmpType, c.type.snmpType) << c.syntax;
        EXPECT_EQ(t.enumeration, c.type.enumeration) << c.syntax;
        EXPECT_EQ(t.displayHint, c.type.displayHint) << c.syntax;
    }
}

TEST(SmiTypes, ByteCountNames) {
    // "Octets" counts only at the end of a name, "ByteCount" also in the middle, both in exactly
    // this case.
    for (const char* yes : {"ifInOctets", "hcByteCountIn", "Octets", "xByteCount"})
        EXPECT_TRUE(namesByteCount(yes)) << yes;
    for (const char* no : {"OctetsIn", "ifInOctetsOctetsX", "octets", "Octet", "bytecount"})
        EXPECT_FALSE(namesByteCount(no)) << no;
}

TEST(SmiTypes, UnitSpellings) {
    const UnitSpellings table;
    // Pins the table's size: adding or dropping a spelling has to change this number too.
    EXPECT_EQ(table.size(), 71u);
    struct Row {
        const char* text;
        const char* label;
    };
    for (const Row& r : std::initializer_list<Row>{{"seconds", "s"},
                                                   {"milli-seconds.", "ms"},
                                                   {"bits/sec", "b/s"},
                                                   {"octets", "B"},
                                                   {"kilobits per second", "kb/s"},
                                                   {"KHz", "kHz"},
                                                   {"Inches", "\""},
                                                   {"volts", "V"}}) {
        const units::Unit* unit = table.find(r.text);
        // Stops the test here, because the next check dereferences the result.
        ASSERT_NE(unit, nullptr) << r.text;
        EXPECT_TRUE(unit->sameAs(units::Unit(std::string(r.label))))
            << r.text << " " << unit->label();
    }
    EXPECT_TRUE(table.find("Degrees Centigrade")->sameAs(units::Unit(units::TYPE_CELSIUS)));
    // A count of hundredths becomes a centi prefix on the unit: 2150 stands for 21.5 degrees.
    EXPECT_TRUE(table.find("100ths Degrees Centigrade")
                    ->sameAs(units::Unit(units::PREFIX_CENTI, units::Unit(units::TYPE_CELSIUS))));
    // The text is neither trimmed nor folded to one case: "seconds" is found above, "SECONDS" is
    // not.
    EXPECT_EQ(table.find("Seconds "), nullptr);
    EXPECT_EQ(table.find("SECONDS"), nullptr);
}

}  // namespace
