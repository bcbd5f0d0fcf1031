/*
 * Renders one property as text by testing for null first, then for the enumeration bit, then
 * switching on the type code, with the value codec's decoders fetching the value in the form that
 * each case prints.
 */
#include "tql/value_text.h"

#include <cstdint>
#include <list>
#include <vector>

#include "common/bignum.h"
#include "common/identifiers.h"
#include "common/numbers.h"
#include "common/units.h"
#include "tql/value_codec.h"

namespace tql {

namespace {

template <typename T>
T decoded(const protocol::Property& p) {
    T value{};
    // With the property's own type as the expected one the two codes cannot differ, so the check
    // that still matters is the one on the alternative.
    decode(p, p.type, value);
    return value;
}

std::string quotedList(const std::list<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        // This works as a test for the first item because each item adds at least its two quotes,
        // even an empty one.
        if (!text.empty()) text += ", ";
        text += "\"" + item + "\"";
    }
    return text;
}

}  // namespace

std::string valueToString(const protocol::Property& p) {
    if (holdsNull(p)) return "Null";
    // Tested before the switch because the bit is part of the code: enumeration 7 has code 0x10007
    // and would fall to the default.
    if (p.type & TYPE_ENUM_BIT)
        return "Enumeration(" + int2str(static_cast<int32_t>(decoded<uint32_t>(p))) + ")";
    switch (typeCode(p.type)) {
        case 1:
            return decoded<bool>(p) ? "true" : "false";
        case 2:
            return uint2str(decoded<uint32_t>(p));
        case 3:
            return int2str(decoded<int32_t>(p));
        case 4:
            return double2str(decoded<double>(p), -1, -1);
        case 5:
            return "Date(" + std::to_string(decoded<int64_t>(p)) + ")";
        case 6:
        case 15:
            return "\"" + decoded<std::string>(p) + "\"";
        case 7:
            return "Object(\"" + decoded<std::string>(p) + "\")";
        case 8:
            return "Objects(" + quotedList(decoded<std::list<std::string>>(p)) + ")";
        case 9:
            return "(Action)";
        case 10:
            return "Index(" + uint2str(decoded<uint32_t>(p)) + ")";
        case 11:
            return quotedList(decoded<std::list<std::string>>(p));
        case 12: {
            if (p.name != "unit" && p.name != "preferredUnit") return "(Blob)";
            const std::vector<uint8_t> bytes = decoded<std::vector<uint8_t>>(p);
            const units::Unit unit = units::Unit::fromBlob(std::string(bytes.begin(), bytes.end()));
            return "Unit(\"" + unit.shortLabel() + "\")";
        }
        case 13:
            return gidToString(decoded<uint32_t>(p));
        case 18:
            return decoded<security::BigNum>(p).toString();
        case 19:
            return "(Lob)";
        default:
            // Prints the whole type word, flags included, not just the code.
            return "(Unknown type)" + int2str(static_cast<int32_t>(p.type));
    }
}

}  // namespace tql
