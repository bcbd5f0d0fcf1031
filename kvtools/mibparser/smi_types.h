// What a MIB type becomes in the object database: the SNMP type code, the
// enumeration and the display hint of the SMI base types, of a syntax
// written in a module, and the measurement units that UNITS texts name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/units.h"
#include "kvtools/mibparser/mib_tree.h"

namespace mibparser {

// SNMP type codes as the importer assigns them.
enum SnmpType : int32_t {
    kCounter32 = 0,
    kGauge32 = 1,
    kInteger32 = 2,
    kUnsigned32 = 3,
    kBits = 4,
    kOctets = 5,
    kObjectId = 6,
    kOpaque = 7,
    kTable = 8,
    kRow = 9,
    kOther = 10,
    kCounter64 = 11,
    kEnumeration = 12,
    kNode = 13,
    kTimeTicks = 14,
    kTimeStamp = 15,
};

struct TypeRecord {
    int32_t snmpType = kOther;
    std::map<int32_t, std::string> enumeration;
    std::string displayHint;

    friend bool operator==(const TypeRecord&, const TypeRecord&) = default;
};

// The type of an SMI base type known without any module (exact,
// case-sensitive name), or none.
std::optional<TypeRecord> baseType(const std::string& name);

// The type a syntax gives; a named type is looked up with resolveName.
// Named numbers make an enumeration (a value named twice keeps the later
// name). A number that does not read in its base raises
// error::EParseError.
template <typename ResolveName>
TypeRecord typeOfSyntax(const SyntaxNode& syntax, ResolveName&& resolveName);

// The value of a named number, read as a signed integer in its base.
int32_t numberValue(const NumberToken& number);

// UNITS texts and the units they name.
class UnitSpellings {
  public:
    // The table of the texts the importer knows.
    UnitSpellings();

    // Inserts one row; an existing text keeps its row.
    void addUnitSpelling(const std::string& text, const std::string& unitText);
    void addUnitSpelling(const std::string& text, const units::Unit& unit);

    const units::Unit* find(const std::string& text) const;
    std::size_t size() const { return units_.size(); }

  private:
    std::map<std::string, units::Unit> units_;
};

// Whether an object of this name counts bytes when its module gives no
// unit: the name ends in "Octets" (its first occurrence at the very end),
// or contains "ByteCount".
bool namesByteCount(const std::string& name);

template <typename ResolveName>
TypeRecord typeOfSyntax(const SyntaxNode& syntax, ResolveName&& resolveName) {
    TypeRecord type;
    switch (syntax.kind) {
        case kNamedType:
            type = resolveName(*syntax.typeName);
            break;
        case kOctetString:
            type.snmpType = kOctets;
            break;
        case kInteger:
            type.snmpType = kInteger32;
            break;
        case kBitString:
            type.snmpType = kBits;
            break;
        case kObjectIdentifier:
            type.snmpType = kObjectId;
            break;
        case kSequence:
            type.snmpType = kRow;
            break;
        case kSequenceOf:
            type.snmpType = kTable;
            break;
        default:
            break;
    }
    if (syntax.kind != kNamedType) {
        type.enumeration.clear();
        type.displayHint.clear();
    }
    if (syntax.namedNumbers) {
        type.snmpType = kEnumeration;
        type.displayHint.clear();
        type.enumeration.clear();
        for (const NamedNumber& n : *syntax.namedNumbers)
            type.enumeration[numberValue(n.value)] = n.name;
    }
    return type;
}

}  // namespace mibparser
