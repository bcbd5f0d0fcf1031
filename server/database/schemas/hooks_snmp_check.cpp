// SNMP checks: the check class of their table with what it takes from the
// MIB object it reads (subtype, names, identifier, unit, state labels and
// colours), its series, its summary and score children, and deletes that
// only the SNMP checker and the grid synchronisation may make.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "common/units.h"
#include "queues/queue_names.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/check_summaries.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/mib_objects.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/request_state.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/dbcache/state_action.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"
#include "server/database/tqlengine/dont_delete.h"

namespace schemas {

namespace {

using dbcache::pflag::computed;
using dbcache::pflag::const_;

constexpr uint32_t kName = 51;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kIsContinuous = 68;
constexpr uint32_t kForecastEnabled = 400;
constexpr uint32_t kActive = 502;
constexpr uint32_t kStateColors = 554;
constexpr uint32_t kSupportsMultiCheck = 560;
constexpr uint32_t kSnmpId = 600;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kSnmpType = 2500;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbForecast = 2602;
constexpr uint32_t kStateLabelBase = 2800;
constexpr uint32_t kSnmpTypeEnumeration = 65544;

// The SNMP types the check tells apart: counters (a rate per second), an
// enumerated value, and two kinds of time value.
constexpr int32_t kCounter = 0;
constexpr int32_t kCounter64 = 11;
constexpr int32_t kEnumerated = 12;
constexpr int32_t kTimeTicks = 14;
constexpr int32_t kTimeValue = 15;

// Subtypes.
constexpr int32_t kNumber = 0;
constexpr int32_t kStates = 1;
constexpr int32_t kTime = 2;

// The programs whose deletes are carried out: the SNMP checker, the grid
// master and the grid satellite.
constexpr queues::queue_t kSnmpChecker = 7;
constexpr queues::queue_t kGridMaster = 18;
constexpr queues::queue_t kGridSatellite = 19;

// Series data types by subtype.
constexpr int32_t kMeasurementData = 5;
constexpr int32_t kStateData = 3;
constexpr int32_t kUptimeData = 2;

int32_t subtypeOfType(int32_t snmpType) {
    switch (snmpType) {
        case kEnumerated:
            return kStates;
        case kTimeTicks:
        case kTimeValue:
            return kTime;
        default:
            return kNumber;
    }
}

// The colour of enumeration value v: the check's own state action, else
// the older masks (alert before warn), else good.
char stateColor(dbcache::InheritanceChain& chain, uint32_t v) {
    if (auto action = ownEntry<dbcache::StoredStateAction>(dbcache::kStateActionBase + v, chain)) {
        switch (uint32_t(action->value)) {
            case dbcache::kActionGood:
                return 'g';
            case dbcache::kActionWarn:
                return 'y';
            case dbcache::kActionAlert:
                return 'r';
            default:
                return '.';
        }
    }
    const uint32_t bit = 1u << v;
    auto alert = ownEntry<dbcache::StoredUnsigned>(dbcache::kAlertBitmapProperty, chain);
    if (alert && (alert->value & bit) != 0) return 'r';
    auto warn = ownEntry<dbcache::StoredUnsigned>(dbcache::kWarnBitmapProperty, chain);
    if (warn && (warn->value & bit) != 0) return 'y';
    return 'g';
}

// Which states a check has: the values its MIB object names.
class SnmpCheckStateEnumeration : public dbcache::PropertyStateActionSchema::StateEnumeration {
  public:
    bool stateExists(dbcache::InheritanceChain& chain, uint32_t index) const override {
        if (!chain.stored()) return false;
        return dbcache::mibObjectInfoOf(chain).enumTexts.count(int32_t(index)) != 0;
    }
};

// What the checker asks for: the object's identifier followed by the
// instance. Below the group of a table entry that is the group's row
// (none for the entry as a whole, whose columns are walked); elsewhere a
// scalar, an object outside any table, has the one instance 0. An
// identifier that already ends in 0 names the instance itself (object
// types are never numbered 0), as a MIB object filed by hand with its
// instance does.
std::vector<uint32_t> checkedInstance(const dbcache::MibObjectInfo& mib,
                                      const SnmpGroupPart& group) {
    std::vector<uint32_t> oid = mib.oid;
    oid.insert(oid.end(), group.instance.begin(), group.instance.end());
    const bool inEntry = !group.instance.empty() || !group.tag.empty();
    if (!inEntry && mib.containingTable.empty() && !mib.oid.empty() && mib.oid.back() != 0)
        oid.push_back(0);
    return oid;
}

bool flagIn(const dbcache::ValueSlot& slot) {
    return slot.value && static_cast<const mdb::PropertyBool&>(*slot.value).value;
}

class SnmpCheckSchema : public CheckTableSchema {
  public:
    using CheckTableSchema::CheckTableSchema;

    void encodeComputed(dbcache::ObjectHandler& handler, dbcache::InheritanceChain& chain,
                        const tql::select_node_t& selection, tql::property_map& result) override {
        CheckTableSchema::encodeComputed(handler, chain, selection, result);
        const dbcache::MibObjectInfo& mib = dbcache::mibObjectInfoOf(chain);
        const auto addText = [&](uint32_t id, std::string text) {
            if (wants(selection, id))
                result[id] = tql::property_string_t::create(id, clipToProtocolText(std::move(text)),
                                                            computed);
        };
        const auto addFlag = [&](uint32_t id, bool value, uint32_t flags) {
            if (wants(selection, id))
                result[id] = tql::property_boolean_t::create(id, value, flags);
        };
        std::string label;
        if (auto own = ownEntry<mdb::PropertyString>(kLabel, chain)) label = own->value;
        SnmpGroupPart group;
        if (wants(selection, kLongLabel) || wants(selection, kSnmpId))
            group = snmpGroupPartOf(handler);

        addText(kSiblingName, oidToString(mib.oid));
        const std::string tagged = group.tag.empty() ? mib.name : mib.name + "[" + group.tag + "]";
        addText(kLongLabel, label.empty() ? tagged : label + " (" + tagged + ")");
        addText(kTreeLabel, label.empty() ? mib.name : label + " (" + mib.name + ")");
        if (wants(selection, kSnmpId))
            result[kSnmpId] =
                tql::property_oid_t::create(kSnmpId, checkedInstance(mib, group), computed);
        addText(kName, mib.name);
        if (wants(selection, kSnmpType))
            result[kSnmpType] = std::make_unique<tql::property_enum_t>(
                kSnmpType, uint32_t(mib.snmpType), kSnmpTypeEnumeration, int32_t(computed));
        addFlag(kSupportsMultiCheck, true, computed | const_);

        if (mib.snmpType == kEnumerated) {
            std::string colors;
            for (const auto& [value, text] : mib.enumTexts) {
                if (value < 0 || uint32_t(value) >= dbcache::kStateActionCount) continue;
                addText(kStateLabelBase + uint32_t(value), text);
                colors.resize(size_t(value), '.');
                colors += stateColor(chain, uint32_t(value));
            }
            addText(kStateColors, std::move(colors));
            addFlag(kIsContinuous, false, computed);
            return;
        }
        const bool time = mib.snmpType == kTimeTicks || mib.snmpType == kTimeValue;
        if (wants(selection, kUnit)) {
            units::Unit unit = time ? units::Unit(units::TYPE_SECOND) : dbcache::mibObjectUnit(mib);
            if (mib.snmpType == kCounter || mib.snmpType == kCounter64)
                unit.divideByType(units::TYPE_SECOND);
            const std::string blob = unit.toBlob();
            result[kUnit] = tql::property_blob_t::create(
                kUnit, tql::blob_t(blob.begin(), blob.end()), computed);
        }
        addFlag(kIsContinuous, !time, computed);
    }

    bool childrenHandlers(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                          const tql::select_node_t& step) override {
        return dbcache::checkSummaryChildren(dbcache::SummaryKind::snmp, handler, out, step);
    }

    // The series of the subtype's layout while active, the forecast series
    // of a number while it also forecasts; an inactive check's latest
    // results go.
    void beforeStore(dbcache::ObjectHandler& handler, const tql::version_t& version,
                     dbcache::ValueVector& values) override {
        CheckTableSchema::beforeStore(handler, version, values);
        const int32_t subtype = subtypeOf(values, handler);
        dbcache::StandardLayouts& layouts = dbcache::standardLayouts();
        const std::optional<tsdb::time_series_layout_t>* layout = nullptr;
        switch (subtype) {
            case kNumber:
                layout = &layouts.continuous;
                break;
            case kStates:
                layout = &layouts.state;
                break;
            case kTime:
                layout = &layouts.uptime;
                break;
            default:
                error::assertFail("Unhandled SNMP type");
        }
        const tsdb::time_series_layout_t* series = layout->has_value() ? &**layout : nullptr;
        const bool active = flagIn(values[findProperty(kActive, subtype)]);
        dbcache::allocateIf(active, values[findProperty(kTsdbIndex, subtype)], kTsdbIndex, series);
        if (subtype == kNumber) {
            const bool forecasting = flagIn(values[findProperty(kForecastEnabled, subtype)]);
            dbcache::allocateIf(active && forecasting, values[findProperty(kTsdbForecast, subtype)],
                                kTsdbForecast, series);
        }
        if (!active) dbcache::forget_check_results(handler.id());
    }

    // Anyone but the SNMP checker and the grid synchronisation only
    // switches the check off: the engine answers that as a delete done.
    void checkDelete(dbcache::ObjectHandler& handler, const tql::version_t& version,
                     int32_t flags) override {
        CheckTableSchema::checkDelete(handler, version, flags);
        dbcache::forget_check_results(handler.id());
        const queues::queue_t sender = dbcache::requestSender();
        if (sender == kSnmpChecker || sender == kGridMaster || sender == kGridSatellite) return;
        tql::property_vector deactivate;
        tql::addBooleanProperty(deactivate, kActive, false, 0);
        handler.tqlUpdate(handler.tqlVersion(), version, deactivate, 0);
        throw errors::tql_dont_delete();
    }

    int32_t tsdbGetDataType(dbcache::ObjectHandler& handler, uint32_t) override {
        dbcache::InheritanceChain chain(handler.storageRef(), handler.recoveryOnly());
        switch (storedSubtypeOf(chain)) {
            case kNumber:
                return kMeasurementData;
            case kStates:
                return kStateData;
            case kTime:
                return kUptimeData;
            default:
                return -1;
        }
    }

    int32_t storedSubtypeOf(dbcache::InheritanceChain& chain) override {
        return subtypeOfType(dbcache::mibObjectInfoOf(chain).snmpType);
    }

    int32_t getSubtype(const dbcache::ValueVector& values) override {
        const size_t at = findProperty(kMibObject, dbcache::kAllSubtypes);
        if (at >= values.size() || !values[at].value)
            throw errors::tql(10, "Null given for property " + tql::propertyName(kMibObject));
        const auto& mibObject = static_cast<const mdb::PropertyNodeId&>(*values[at].value);
        return subtypeOfType(dbcache::mibObjectInfo(mibObject.value).snmpType);
    }

  private:
    static constexpr uint32_t kMibObject = 530;
};

}  // namespace

const dbcache::PropertyStateActionSchema::StateEnumeration& snmpCheckStates() {
    static const SnmpCheckStateEnumeration states;
    return states;
}

bool mibUnitMeasuresData(dbcache::InheritanceChain& chain) {
    if (!chain.stored()) return false;
    try {
        return dbcache::mibObjectUnit(dbcache::mibObjectInfoOf(chain)).isData();
    } catch (const errors::tql&) {
        return false;
    }
}

std::unique_ptr<dbcache::NodetypeSchema> buildSnmpCheck(std::span<const Row> rows) {
    return std::make_unique<SnmpCheckSchema>(rows);
}

}  // namespace schemas
