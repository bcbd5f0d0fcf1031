// Small texts and look-ups that the front end and the query-language client
// share: a compact byte-size text and the id of a name in a name table.
// (Splitting texts into fields is in common/text_parse.h.)
#pragma once

#include <cstdint>
#include <map>
#include <string>

// A number of bytes in binary multiples with two decimals in a field of six:
// "  1.50k" for 1536, "  1.00M", "  5.00G"; below 1024 the number itself
// ("1023.00"), with no suffix. Wider numbers widen the field.
std::string formatByteSize(double value);

namespace tql {

// Names (compared byte-wise) to 32-bit ids.
using NameTable = std::map<std::string, uint32_t>;

// The id a name table gives a name that it does not hold.
constexpr uint32_t kNoSuchName = 0xFFFFFFFF;

// The id of name, or kNoSuchName; nothing is inserted.
uint32_t idByName(const NameTable& table, const std::string& name);

}  // namespace tql

// The front end's property names and ids, as received from the database
// server at start-up; empty until then.
tql::NameTable& propertyTable();

// The id of a property name in propertyTable(), or tql::kNoSuchName.
uint32_t propertyIdByName(const std::string& name);
