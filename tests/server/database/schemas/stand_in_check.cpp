/*
 * Replaces the check class with a small one built from a table of rows, and stores checks of it.
 * openStandInCheck hands the class to the world while opening it, sets two shared series layouts
 * and stores one check. storeStandInCheck writes a record property by property and can add more
 * checks, but only in a world opened with this class.
 */
#include "tests/server/database/schemas/stand_in_check.h"

#include <memory>

#include "common/class_names.h"
#include "common/units.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/schemas/table_schema.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {

namespace {

using schemas::Row;
using schemas::RowType;

constexpr dbcache::node_type_t kCheckType = 3;

// Each property that storeStandInCheck writes has a row here under the same id, so a new field
// needs both. The child rows list what may hang below the check, and 54 repeats the label held in
// 2100. The end row closes the table.
constexpr Row kRows[] = {
    {.type = RowType::klass,
     .id = 1,
     .nodeType = kCheckType,
     .base = schemas::Base::Singleton,
     .name = "StandInCheckSchema"},
    {.type = RowType::prop, .id = 2100, .kind = schemas::Kind::String, .def = schemas::Def("")},
    {.type = RowType::prop, .id = 501, .kind = schemas::Kind::BoundedUnsigned, .flags = 0x40000},
    {.type = RowType::prop, .id = 2300, .kind = schemas::Kind::Unit, .flags = 0x40000},
    {.type = RowType::prop, .id = 530, .kind = schemas::Kind::NodeId, .flags = 0x40000},
    {.type = RowType::prop, .id = 526, .kind = schemas::Kind::BoundedUnsigned, .flags = 0x40000},
    {.type = RowType::prop, .id = 527, .kind = schemas::Kind::BoundedUnsigned, .flags = 0x40000},
    {.type = RowType::prop, .id = 3010, .kind = schemas::Kind::Unit, .flags = 0x40000},
    {.type = RowType::child, .id = 57, .nodeType = 46},
    {.type = RowType::child, .id = 64, .nodeType = 52},
    {.type = RowType::child, .id = 65, .nodeType = 53},
    {.type = RowType::child, .id = 22, .nodeType = 15},
    {.type = RowType::computed, .id = 54, .compute = schemas::SameAs(2100)},
    {.type = RowType::end},
};

std::unique_ptr<dbcache::NodetypeSchema> standIn() { return schemas::buildClass(kRows); }

}  // namespace

mdb::NodeId openStandInCheck(const StandInCheck& check) {
    const dbcache::ClassFactory factories[] = {&standIn};
    NodeId domain = openSchemaWorld(factories);
    // Set on shared state, so they outlast this call. The state layout is left as it was.
    dbcache::standardLayouts().continuous = seriesLayout(1);
    dbcache::standardLayouts().uptime = seriesLayout(3);
    return storeStandInCheck(domain, check);
}

mdb::NodeId storeStandInCheck(mdb::NodeId parent, const StandInCheck& check) {
    NodeId id = dbtest::freshId();
    dbtest::Record record(id, parent, kCheckType);
    record.text(2100, check.label);
    // These conditions ask whether a value is given, not whether it is zero: a frequency or mask
    // of 0 is stored, and an empty optional leaves the property out.
    if (check.frequency) record.unsignedValue(501, *check.frequency);
    if (check.unit) {
        // The unit text is parsed and stored as serialised bytes, the form storeMib uses for MIB
        // objects too.
        auto blob = std::make_unique<mdb::PropertyBlob>(2300);
        const std::string bytes = units::Unit(*check.unit).toBlob();
        blob->value.assign(bytes.begin(), bytes.end());
        record.value(std::move(blob));
    }
    if (check.mibObject) record.reference(530, *check.mibObject);
    // The ids run against the order of the fields: 527 holds the values that warn and 526 those
    // that alert. Swapping them would turn warnings into alerts.
    if (check.warnBitmap) record.unsignedValue(527, *check.warnBitmap);
    if (check.alertBitmap) record.unsignedValue(526, *check.alertBitmap);
    record.store();
    return id;
}

}  // namespace schematest
