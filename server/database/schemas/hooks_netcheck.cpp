// The special bodies of network checks: their labels and sibling names
// from host, service type and port, the names of their templates, one
// template per service type and per custom check type the remote checker
// announced, the rule that a network check is active, its series and its
// subtype, the service type.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/service_texts.h"
#include "common/units.h"
#include "server/database/dbcache/check_summaries.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_enum.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

using dbcache::pflag::computed;
using dbcache::pflag::const_;

constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kTreeLabelPattern = 61;
constexpr uint32_t kSiblingNamePattern = 69;
constexpr uint32_t kIsContinuous = 68;
constexpr uint32_t kSupportsMultiCheck = 560;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kActive = 502;
constexpr uint32_t kRemoteType = 507;
constexpr uint32_t kPort = 508;
constexpr uint32_t kRemoteName = 509;
constexpr uint32_t kCustomType = 532;
constexpr uint32_t kUseSsl = 559;
constexpr uint32_t kForecastEnabled = 400;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbForecast = 2602;
constexpr uint32_t kServiceTypeCode = 0x10004;
constexpr uint32_t kIcmp = 2;
constexpr uint32_t kTcp = 6;
constexpr uint32_t kCustom = 15;
// The service types that have a name ("(Uninitialized)" for 0 and 16).
constexpr uint32_t kLastServiceType = 16;
// The data type of a network check's measurements.
constexpr int32_t kNetCheckData = 5;
// The unit's prefix m and type s.
constexpr uint8_t kMilli = 4;
constexpr uint8_t kSecond = 1;

using StoredType = mdb::PropertyEnum<services::servicetype>;

// The service type's name; a number outside the named ones fails this
// request only.
std::string typeName(uint32_t type) {
    if (type > kLastServiceType) throw errors::tql(14, "Invalid value for property remoteType");
    return serviceName(type);
}

tql::property_ptr unitBlob() {
    const std::string blob = units::Unit(kMilli, units::Unit(kSecond)).toBlob();
    return tql::property_blob_t::create(kUnit, tql::blob_t(blob.begin(), blob.end()), computed);
}

void addText(tql::property_map& result, uint32_t id, std::string text) {
    result[id] = tql::property_string_t::create(id, clipToProtocolText(std::move(text)), computed);
}

const tql::property_t* preset(const tql::property_vector& values, uint32_t id) {
    for (const tql::property_ptr& p : values)
        if (p && p->name == id && !p->is_null) return p.get();
    return nullptr;
}

const dbcache::ValueSlot* slotOf(dbcache::NodetypeSchema& schema,
                                 const dbcache::ValueVector& values, uint32_t id, int32_t subtype) {
    size_t at = 0;
    try {
        at = schema.findProperty(id, subtype);
    } catch (const errors::tql&) {
        return nullptr;
    }
    return at < values.size() ? &values[at] : nullptr;
}

tql::property_ptr presetType(uint32_t type) {
    return tql::property_ptr(new tql::property_enum_t(kRemoteType, type, kServiceTypeCode));
}

}  // namespace

void encodeNetCheckNames(dbcache::NodetypeSchema&, dbcache::ObjectHandler&,
                         dbcache::InheritanceChain& chain, const tql::select_node_t& selection,
                         tql::property_map& result) {
    const bool sibling = wants(selection, kSiblingName);
    const bool labels = wants(selection, kTreeLabel) || wants(selection, kLongLabel);
    if (sibling || labels) {
        const std::string host =
            ownEntry<mdb::PropertyString>(kRemoteName, chain).value_or(mdb::PropertyString()).value;
        std::optional<StoredType> stored = ownEntry<StoredType>(kRemoteType, chain);
        const uint32_t type = stored ? uint32_t(stored->value) : 0;
        const uint32_t port = ownEntry<dbcache::StoredUnsigned>(kPort, chain)
                                  .value_or(dbcache::StoredUnsigned())
                                  .value;
        const bool ssl =
            ownEntry<mdb::PropertyBool>(kUseSsl, chain).value_or(mdb::PropertyBool()).value;
        const std::string name = typeName(type);
        std::string custom = "(missing)";
        if (type == kCustom)
            if (auto c = ownEntry<mdb::PropertyString>(kCustomType, chain)) custom = c->value;
        std::string label;
        if (port != 0)
            label = "[" + name + (ssl ? "S" : "") + "/" + std::to_string(port) + "]";
        else if (type == kCustom)
            label = "[" + name + "/" + custom + "]";
        else
            label = "[" + name + "]";
        if (!host.empty()) label = host + " " + label;
        if (sibling)
            addText(result, kSiblingName,
                    name + "." + host + "." + (type == kCustom ? custom : std::to_string(port)));
        if (wants(selection, kTreeLabel)) addText(result, kTreeLabel, label);
        if (wants(selection, kLongLabel)) addText(result, kLongLabel, label);
    }
    if (wants(selection, kUnit)) result[kUnit] = unitBlob();
    if (wants(selection, kSupportsMultiCheck))
        result[kSupportsMultiCheck] =
            tql::property_boolean_t::create(kSupportsMultiCheck, true, computed | const_);
    if (wants(selection, kIsContinuous))
        result[kIsContinuous] =
            tql::property_boolean_t::create(kIsContinuous, true, computed | const_);
}

void encodeNetCheckTemplateNames(dbcache::NodetypeSchema& schema,
                                 const tql::property_vector& templateValues,
                                 const tql::select_node_t& selection, tql::property_map& result) {
    const tql::property_t* given = preset(templateValues, kRemoteType);
    if (given == nullptr) throw errors::tql(10, "Null given for property remoteType");
    uint32_t type = 0;
    given->getEnum(type, kServiceTypeCode);
    bool ssl = false;
    try {
        schema.findProperty(kUseSsl, int32_t(type));
        if (auto* b = dynamic_cast<const tql::property_boolean_t*>(preset(templateValues, kUseSsl)))
            ssl = b->value;
    } catch (const errors::tql&) {
    }
    const std::string name = typeName(type);
    const std::string s = ssl ? "S" : "";
    std::string pattern = name + ".$remoteName";
    std::string sibling = name + s;
    std::string add;
    std::string label;
    if (type == kIcmp) {
        pattern += ".0";
        add = "Add " + name + " Check";
        label = "[" + name + "]";
    } else if (type == kTcp) {
        pattern += ".$port";
        add = "Add generic TCP Check";
        label = "[" + name + "/$port]";
    } else if (type == kCustom) {
        auto* custom =
            dynamic_cast<const tql::property_string_t*>(preset(templateValues, kCustomType));
        if (custom == nullptr) error::assertFail("Custom type is null");
        pattern += "." + custom->value;
        sibling += "." + custom->value;
        add = "Add custom NetCheck: " + custom->value;
        label = "[" + name + "/" + custom->value + "]";
    } else {
        pattern += ".$port";
        add = "Add " + name + s + " Check";
        label = "[" + name + s + "/$port]";
    }
    addText(result, kTreeLabelPattern, "$remoteName " + label);
    addText(result, kSiblingNamePattern, pattern);
    addText(result, kSiblingName, sibling);
    addText(result, kTreeLabel, add);
    addText(result, kLongLabel, add);
    if (wants(selection, kUnit)) result[kUnit] = unitBlob();
}

void netCheckTemplates(dbcache::TemplateEntries& out) {
    struct Fixed {
        uint32_t type;
        int ssl;        // -1: not preset
        uint32_t port;  // 0: not preset
    };
    constexpr Fixed kFixed[] = {{1, 0, 0},  {1, 1, 443}, {2, -1, 0},  {3, -1, 0},
                                {4, -1, 0}, {5, 0, 0},   {5, 1, 995}, {6, -1, 0},
                                {7, -1, 0}, {8, 0, 0},   {8, 1, 993}};
    for (const Fixed& f : kFixed) {
        dbcache::TemplateEntry entry;
        entry.push_back(tql::property_boolean_t::create(kActive, true, 0));
        entry.push_back(presetType(f.type));
        if (f.ssl >= 0) entry.push_back(tql::property_boolean_t::create(kUseSsl, f.ssl == 1, 0));
        if (f.port != 0) entry.push_back(tql::property_uint_t::create(kPort, f.port, 0));
        out.push_back(std::move(entry));
    }
    std::vector<std::string> custom = dbcache::serverPort().customNetcheckTypeNames();
    std::sort(custom.begin(), custom.end());
    for (const std::string& name : custom) {
        dbcache::TemplateEntry entry;
        entry.push_back(tql::property_boolean_t::create(kActive, true, 0));
        entry.push_back(presetType(kCustom));
        entry.push_back(tql::property_string_t::create(kCustomType, name, 0));
        out.push_back(std::move(entry));
    }
}

bool netCheckChildren(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                      const tql::select_node_t& step) {
    return dbcache::checkSummaryChildren(dbcache::SummaryKind::net, handler, out, step);
}

void checkNetCheckRules(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                        dbcache::ValueVector& values) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    if (uint32_t(subtype) > kLastServiceType)
        throw errors::tql(10, "Invalid value for property remoteType");
    const dbcache::ValueSlot* active = slotOf(schema, values, kActive, subtype);
    if (active == nullptr || !active->value ||
        !static_cast<const mdb::PropertyBool&>(*active->value).value)
        throw errors::tql(10, "Invalid value for property active");
}

void allocateNetCheckSeries(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                            dbcache::ValueVector& values) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    const auto& layout = dbcache::standardLayouts().continuous;
    const tsdb::time_series_layout_t* measurements = layout ? &*layout : nullptr;
    dbcache::allocateIf(true, values[schema.findProperty(kTsdbIndex, subtype)], kTsdbIndex,
                        measurements);
    const dbcache::ValueSlot* enabled = slotOf(schema, values, kForecastEnabled, subtype);
    const bool forecast = enabled != nullptr && enabled->value &&
                          static_cast<const mdb::PropertyBool&>(*enabled->value).value;
    dbcache::allocateIf(forecast, values[schema.findProperty(kTsdbForecast, subtype)],
                        kTsdbForecast, measurements);
}

int32_t netCheckDataType() { return kNetCheckData; }

int32_t storedNetCheckSubtype(dbcache::InheritanceChain& chain) {
    std::optional<StoredType> type = ownEntry<StoredType>(kRemoteType, chain);
    return type ? int32_t(type->value) : 0;
}

int32_t netCheckSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values) {
    const dbcache::ValueSlot* type = slotOf(schema, values, kRemoteType, dbcache::kAllSubtypes);
    if (type == nullptr || !type->value)
        throw errors::tql(10, "Null given for property remoteType");
    return int32_t(static_cast<const StoredType&>(*type->value).value);
}

}  // namespace schemas
