// The syntax tree of one MIB module, as the grammar builds it: the module's
// name, its MODULE-IDENTITY, its IMPORTS clauses and the definitions the
// importer stores. Constructs that leave nothing in the database (compliance
// statements, notifications, traps, capabilities, macros, exports) are read
// for their form and never reach the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mibparser {

// A number as written: decimal (with its sign), or the digits of a
// hexadecimal ('..'H) or binary ('..'B) string without quotes and letter.
struct NumberToken {
    int32_t base = 10;
    std::string digits;
};

struct NamedNumber {
    std::string name;
    NumberToken value;
};

// One component of an object identifier value: iso is (iso, -1), org(3)
// is (org, 3) and 5 is (none, 5).
struct OidComponent {
    std::optional<std::string> name;
    int64_t number = -1;
};
using OidValue = std::vector<OidComponent>;

enum SyntaxKind : int32_t {
    kNamedType = 0,
    kOctetString = 1,
    kInteger = 2,
    kBitString = 3,
    kObjectIdentifier = 4,
    kSequence = 5,
    kSequenceOf = 6,
};

// Range and size constraints are read and dropped.
struct SyntaxNode {
    int32_t kind = kNamedType;
    std::optional<std::string> typeName;
    std::optional<std::vector<NamedNumber>> namedNumbers;
};

struct IndexItem {
    enum Kind : int32_t { kColumn = 0, kImplied = 1, kInteger = 2, kOctetString = 3 };
    int32_t kind = kColumn;
    std::optional<std::string> name;
};

struct ImportClause {
    std::vector<std::string> symbols;
    std::string fromModule;
};

// MODULE-IDENTITY, OBJECT-IDENTITY, object identifier value assignments and
// OBJECT-GROUP definitions.
struct OidNode {
    std::string name;
    OidValue oid;
};

struct ObjectTypeNode {
    std::string name;
    SyntaxNode syntax;
    std::optional<std::string> units;
    std::optional<std::string> description;
    std::optional<std::string> reference;
    std::optional<std::vector<IndexItem>> index;
    std::optional<std::string> augments;
    OidValue oid;
};

// Plain type assignments, SEQUENCE row types and TEXTUAL-CONVENTIONs.
struct TypeNode {
    std::string name;
    SyntaxNode syntax;
    std::optional<std::string> displayHint;
};

struct ModuleTree {
    std::string name;
    std::optional<OidNode> moduleIdentity;
    std::optional<std::vector<ImportClause>> imports;
    std::vector<ObjectTypeNode> objectTypes;
    std::vector<OidNode> oidAssignments;
    std::vector<OidNode> objectIdentities;
    std::vector<TypeNode> typeAssignments;
};

}  // namespace mibparser
