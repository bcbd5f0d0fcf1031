// Relational operators between two property values of the query results,
// with which the pages sort result objects, and the reading of an object-set
// property into a sorted set of ids.
//
// The property's type code carries the query-language type in its low 17
// bits (bit 16: an enumeration); the higher bits are flags and ignored.
// Every refusal is an errors::tql_incomparable (code 11).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "protocol/messages_object.h"

namespace tql {

// The relational operator codes of query texts: "=", ">", "<", ">=", "<=",
// "<>" (6 and above are the text operators, which compare nothing here).
enum RelOp : int32_t {
    kEqual = 0,
    kGreater = 1,
    kLess = 2,
    kGreaterEqual = 3,
    kLessEqual = 4,
    kNotEqual = 5
};

// Whether left stands in the operator's relation to right. A null is less
// than every value and equal to another null; kinds that only know
// equality count a difference as "greater"; reals that are unordered (NaN)
// are equal. Texts compare case-blind with digit runs by their value, then
// by their codes as a tie-break.
bool compare(const protocol::Property& left, int32_t relOp, const protocol::Property& right);

// The object ids of an object-set property (as tql::decode reads it, whose
// errors pass and leave ids alone), sorted and unique.
void decodeIdSet(const protocol::Property& property, uint32_t expected, std::set<std::string>& ids);

}  // namespace tql
