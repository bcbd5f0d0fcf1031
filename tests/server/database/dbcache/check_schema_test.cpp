// The check base: the common properties it is given are registered for
// every subtype, the forecast properties once per subtype key the class
// names, and an ActionConnection may hang below every check.
#include "server/database/dbcache/check_schema.h"

#include <gtest/gtest.h>

#include "server/database/dbcache/property_kinds.h"

namespace dbcache {
namespace {

CheckBaseProperties fixtureBase() {
    CheckBaseProperties base;
    base.common.push_back(std::make_unique<BoolKind>(536, 0));
    base.common.push_back(std::make_unique<BoundedSignedKind>(504, 0));
    base.forecast = [] {
        PropertySchemas forecast;
        forecast.push_back(std::make_unique<BoolKind>(400, 0));
        forecast.push_back(std::make_unique<BoolKind>(401, 0));
        return forecast;
    };
    return base;
}

TEST(CheckSchema, RegistersItsCommonAndPerSubtypeForecastProperties) {
    CheckSchema schema(13, CheckSchema::kCheckClass, 3, fixtureBase());
    EXPECT_EQ(schema.properties().size(), 5u + 2u);  // five grid properties, two common
    EXPECT_EQ(schema.childMap().at(CheckSchema::kActionConnectionClass),
              CheckSchema::kActionConnectionNodetype);
    schema.addCheckProperties(1);
    schema.addCheckProperties(2);
    EXPECT_EQ(schema.properties()[schema.findProperty(400, 2)].subtype, 2);
    EXPECT_EQ(schema.properties()[schema.findProperty(401, 1)].subtype, 1);
    EXPECT_EQ(schema.properties()[schema.findProperty(536, 7)].subtype, kAllSubtypes);
    EXPECT_THROW(schema.findProperty(400, 3), errors::tql);
}

}  // namespace
}  // namespace dbcache
