// The special bodies of domain exports: the station an export goes to, as
// the grid configuration names it, and the export's two series.
#include "common/class_names.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/schemas/hooks.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/property_map.h"

namespace schemas {

namespace {

constexpr uint32_t kGid = 3400;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbIncident = 2601;
constexpr int32_t kStateData = 3;
constexpr int32_t kIncidentData = 4;

// The tree label of the first station of the root domain's grid
// configuration with the gid; empty when none has it.
std::string stationLabel(uint32_t gid) {
    tqlengine::TqlObjectHandlerRef root =
        dbcache::DbcacheIdResolver::instance()->getHandler(dbcache::kRootId);
    if (!root) return {};
    for (const tqlengine::TqlObjectHandlerRef& grid :
         tqlengine::childrenOfClass(*root, classid::GridConfig)) {
        for (const tqlengine::TqlObjectHandlerRef& station :
             tqlengine::childrenOfClass(*grid, classid::GridStationConfig)) {
            const tql::property_map values = tqlengine::encodeProperties(*station, {kGid, 53});
            const auto* stationGid = tql::presentValue<tql::property_gid_t>(values, kGid);
            if (stationGid == nullptr || stationGid->value != gid) continue;
            const auto* label = tql::presentValue<tql::property_string_t>(values, 53);
            return label != nullptr ? label->value : std::string();
        }
    }
    return {};
}

}  // namespace

std::string exportLabel(uint32_t gid, const std::string& label) {
    std::string station = stationLabel(gid);
    if (station.empty()) station = tql::gidToString(gid);
    std::string text = "Export to " + station;
    return label.empty() ? text : label + " (" + text + ")";
}

void allocateExportSeries(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                          dbcache::ValueVector& values) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    const auto& incident = dbcache::standardLayouts().incident;
    dbcache::allocateIf(true, values[schema.findProperty(kTsdbIncident, subtype)], kTsdbIncident,
                        incident ? &*incident : nullptr);
    const auto& state = dbcache::standardLayouts().state;
    dbcache::allocateIf(true, values[schema.findProperty(kTsdbIndex, subtype)], kTsdbIndex,
                        state ? &*state : nullptr);
}

int32_t exportDataType(uint32_t propertyId) {
    if (propertyId == kTsdbIndex) return kStateData;
    if (propertyId == kTsdbIncident) return kIncidentData;
    return -1;
}

}  // namespace schemas
