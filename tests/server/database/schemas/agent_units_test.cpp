// The data-unit test of agent checks on stored records: a unit blob or an
// older unit text, bits or bytes in the numerator.
#include <gtest/gtest.h>

#include <string>

#include "common/units.h"
#include "server/database/dbcache/agent_check_states.h"
#include "server/database/dbcache/stored_form_kinds.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kUnit = 2300;

struct UnitCase {
    const char* unit;
    bool asText;
    bool data;
};

// Both b and B count as data, with or without a time in the denominator. 1/s does not, so being a
// rate is not enough.
const UnitCase kUnits[] = {
    {"kB/s", false, true}, {"MB", false, true}, {"b", false, true},
    {"kB/s", true, true},  {"MB", true, true},  {"ms", false, false},
    {"%", false, false},   {"ms", true, false}, {"1/s", false, false},
};

// Writes the record directly, with the unit under the same property id in either form. A reader
// can therefore tell the forms apart by the type of the stored property, not by its id.
mdb::ObjectRef storedWithUnit(NodeId parent, const UnitCase& c) {
    dbtest::Record record(dbtest::freshId(), parent, 1);
    if (c.asText) {
        record.text(kUnit, c.unit);
    } else {
        std::string blob = units::Unit(std::string(c.unit)).toBlob();
        auto value = std::make_unique<mdb::PropertyBlob>(kUnit);
        // The blob comes as a string and is copied byte by byte, so zero bytes in it are kept.
        value->value.assign(blob.begin(), blob.end());
        record.value(std::move(value));
    }
    return record.store();
}

TEST(AgentCheckUnits, DataUnitsAreBitsOrBytesStoredEitherWay) {
    NodeId top = openSchemaWorld();
    for (const UnitCase& c : kUnits) {
        SCOPED_TRACE(std::string(c.unit) + (c.asText ? " as text" : " as blob"));
        dbcache::InheritanceChain chain(storedWithUnit(top, c));
        EXPECT_EQ(dbcache::unitMeasuresData(chain), c.data);
    }
    // A record without a unit and a chain over a null reference both have to answer false instead
    // of throwing.
    dbcache::InheritanceChain bare(dbtest::Record(dbtest::freshId(), top, 1).store());
    EXPECT_FALSE(dbcache::unitMeasuresData(bare)) << "no unit";
    dbcache::InheritanceChain unstored(mdb::ObjectRef{});
    EXPECT_FALSE(dbcache::unitMeasuresData(unstored)) << "not stored";
}

TEST(AgentCheckUnits, UnitTextOfAnOlderRecordReadsAsTheUnit) {
    NodeId top = openSchemaWorld();
    dbcache::PropertyUnitConvSchema schema(kUnit, 0);
    // The record holds the text "kB/s", and loadStored has to fill a blob property from it. The
    // data field of the case plays no part here.
    dbcache::InheritanceChain chain(storedWithUnit(top, {"kB/s", true, true}));
    mdb::PropertyBlob value(kUnit);
    schema.loadStored(value, chain);
    // The expected bytes are built from the same text, so the test does not depend on how a unit
    // is laid out in its blob.
    EXPECT_EQ(std::string(value.value.begin(), value.value.end()),
              units::Unit(std::string("kB/s")).toBlob());
}

}  // namespace
}  // namespace schematest
