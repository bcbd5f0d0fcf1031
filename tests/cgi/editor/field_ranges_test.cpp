// The bounds the forms leave to the server, and name when it refuses a
// value, against the server's class tables: a bound changed on one side
// only fails here rather than as a box that names a range the server does
// not hold. The tables are the rows the server builds its classes from.
#include "cgi/editor/field_ranges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/database/schemas/classes.h"
#include "tql/property_helpers.h"

namespace {

// One property row of the tables with the range it lets a value have.
struct ServerRange {
    std::string where;
    double lowest;
    double highest;
};

// A row's own bounds; a side it leaves open is what its kind stores: a
// date and a bounded integer are held in 32 bits, any other kind's own
// range is its type's, which the forms check themselves (infinite here, so
// that a form bound on that side shows as a difference).
ServerRange rangeOf(const schemas::Row& row, const std::string& where) {
    const bool date = row.kind == schemas::Kind::BoundedDate;
    ServerRange range{where, date ? 0.0 : -HUGE_VAL, date ? 4294967295.0 : HUGE_VAL};
    if (row.kind == schemas::Kind::BoundedInt) range.lowest = -2147483648.0;
    if (row.lo != schemas::kNoBound) range.lowest = double(row.lo);
    if (row.hi != schemas::kNoBound) range.highest = double(row.hi);
    return range;
}

// Every row of the property in the tables, with its class's name.
std::vector<ServerRange> serverRanges(const std::string& property) {
    std::vector<ServerRange> out;
    std::string className;
    auto take = [&](std::span<const schemas::Row> rows, const std::string& where) {
        for (const schemas::Row& row : rows) {
            if (row.type == schemas::RowType::prop &&
                objectio::propertyNameOf(row.id) == property) {
                out.push_back(rangeOf(row, where));
            }
        }
    };
    for (const schemas::Row& row : schemas::classRows()) {
        if (row.type == schemas::RowType::klass) className = objectio::classNameOf(row.id);
        take(std::span<const schemas::Row>(&row, 1), className);
    }
    take(schemas::checkBaseRows(), "every check");
    take(schemas::checkPropertyRows(), "a check's forecast");
    return out;
}

TEST(FieldRanges, EveryBoundLeftToTheServerIsTheServersOwn) {
    bool any = false;
    for (const auto& [property, range] : fieldRanges()) {
        if (!range.heldByServer) continue;
        any = true;
        SCOPED_TRACE(property);
        const std::vector<ServerRange> rows = serverRanges(property);
        EXPECT_FALSE(rows.empty()) << "no class of the server has " << property;
        for (const ServerRange& row : rows) {
            if (range.unboundedIn != nullptr && row.where == range.unboundedIn) {
                EXPECT_TRUE(row.lowest == -HUGE_VAL && row.highest == HUGE_VAL) << row.where;
                continue;
            }
            EXPECT_EQ(range.lowest, row.lowest) << row.where;
            EXPECT_EQ(range.highest, row.highest) << row.where;
        }
    }
    EXPECT_TRUE(any);
}

}  // namespace
