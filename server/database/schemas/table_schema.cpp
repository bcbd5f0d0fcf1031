#include "server/database/schemas/table_schema.h"

#include <string>
#include <type_traits>

#include "common/errors.h"
#include "server/database/dbcache/check_summaries.h"
#include "server/database/dbcache/node_helpers.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/schemas/classes.h"
#include "server/database/schemas/hooks.h"
#include "server/database/schemas/kinds.h"

namespace schemas {

namespace {

// Hooks a class may name, by slot.
enum class Slot {
    group,
    templatesBelowTemplate,
    afterStore,
    templates,
    beforeStore,
    dataType,
    origin,
    children,
    subtype,
    computed,
    templateComputed,
    constraints,
    forgets
};

Slot slotOf(Hook hook) {
    switch (hook) {
        case Hook::OneEmptyTemplate:
        case Hook::AlertPathTemplates:
        case Hook::NetCheckTemplates:
        case Hook::ReportTemplates:
        case Hook::TagTemplates:
            return Slot::templates;
        case Hook::IncidentBlock:
        case Hook::ExportSeries:
        case Hook::TestPathNotify:
        case Hook::ReconfigureAgent:
            return Slot::beforeStore;
        case Hook::IncidentLogData:
        case Hook::NetCheckData:
        case Hook::ExportDataType:
        case Hook::GraphDataType:
            return Slot::dataType;
        case Hook::DomainOrigin:
        case Hook::QuickLinkOrigin:
        case Hook::UserOrigin:
        case Hook::UsageOrigin:
        case Hook::ReportOrigin:
        case Hook::InstanceOrigin:
        case Hook::ViewOrigin:
        case Hook::GraphicalOrigin:
            return Slot::origin;
        case Hook::AlertPathSubtype:
        case Hook::NetCheckSubtype:
        case Hook::StationSubtype:
        case Hook::LinkSubtype:
        case Hook::ReportSubtype:
        case Hook::LogDecisionSubtype:
        case Hook::ForecastModelSubtype:
        case Hook::ViewEntrySubtype:
        case Hook::NotificationJobSubtype:
        case Hook::SnmpGroupSubtype:
            return Slot::subtype;
        case Hook::SnmpGroupNames:
            return Slot::computed;
        case Hook::AccumulationValues:
            return Slot::computed;
        case Hook::AccumulationTemplateNames:
            return Slot::templateComputed;
        case Hook::AccumulationTemplates:
            return Slot::templates;
        case Hook::AccumulationRules:
            return Slot::constraints;
        case Hook::AccumulationSeries:
            return Slot::beforeStore;
        case Hook::AccumulationDataType:
            return Slot::dataType;
        case Hook::AccumulationChildren:
        case Hook::NetCheckChildren:
            return Slot::children;
        case Hook::ReleaseKey:
        case Hook::ScanRules:
        case Hook::ReportPublicEdit:
        case Hook::ViewPublicEdit:
        case Hook::GraphicalPublicEdit:
        case Hook::AutoPromoteNeedsParent:
        case Hook::NodeReleaseKey:
        case Hook::NetCheckRules:
        case Hook::ConfigThresholds:
        case Hook::AlertPathDestination:
            return Slot::constraints;
        case Hook::NodeGroups:
            return Slot::group;
        case Hook::OneEmptyTemplateBelowTemplate:
            return Slot::templatesBelowTemplate;
        case Hook::AgentReconfig:
            return Slot::afterStore;
        case Hook::NodeBeforeStore:
        case Hook::NetCheckSeries:
            return Slot::beforeStore;
        case Hook::NodeSubtype:
            return Slot::subtype;
        case Hook::NodeChildren:
            return Slot::children;
        case Hook::AlertPathNames:
        case Hook::NetCheckNames:
        case Hook::MibObjectNames:
        case Hook::AgentGroupNames:
            return Slot::computed;
        case Hook::ForgetOwnMibEntry:
        case Hook::ForgetParentMibEntry:
        case Hook::ForgetCheckResults:
            return Slot::forgets;
        case Hook::AlertPathTemplateNames:
        case Hook::NetCheckTemplateNames:
        case Hook::ReportTemplateNames:
            return Slot::templateComputed;
        case Hook::DomainStatusChild:
        case Hook::ScoreInfoChild:
        case Hook::AgentGroupTemplates:
            return Slot::children;
        case Hook::none:
            break;
    }
    error::assertFail("Hook row without a strategy");
}

// The alertStrategy default of a check class's CHECK_BASE row (the class
// table refuses a check class without one).
uint32_t alertStrategyDefault(std::span<const Row> rows) {
    for (const Row& row : rows)
        if (row.type == RowType::checkBase) return uint32_t(row.def.number);
    return 0;
}

// Whether the class is built on the check base from its table rows.
bool onCheckBase(Base base) { return base == Base::Check || base == Base::SnmpCheck; }

// The data type of an incident log's series.
constexpr int32_t kIncidentLogData = 4;

// A rule between two values holds unless both are given and the first is
// not greater than the second.
bool firstIsGreater(const mdb::Property* first, const mdb::Property* second,
                    const dbcache::PropertySchema& schema) {
    return first == nullptr || second == nullptr || schema.compare(*first, *second) > 0;
}

}  // namespace

ClassTable::ClassTable(std::span<const Row> rows) : rows_(rows) {
    if (rows.empty() || rows.front().type != RowType::klass || rows.back().type != RowType::end)
        error::assertFail("A class's rows run from its class row to its end row");
    for (const Row& row : rows) {
        switch (row.type) {
            case RowType::prop:
                properties_.push_back(row);
                break;
            case RowType::checkBase:
                if (!onCheckBase(classRow().base) || checkBase_ != nullptr)
                    error::assertFail(std::string("A check base row outside a check class: ") +
                                      classRow().name);
                checkBase_ = &row;
                for (Row base : checkBaseRows()) {
                    if (base.def.type == Value::Type::argument) base.def = row.def;
                    properties_.push_back(base);
                }
                break;
            case RowType::checkProperties:
                if (checkBase_ == nullptr)
                    error::assertFail(std::string("Check properties without the check base: ") +
                                      classRow().name);
                for (Row forecast : checkPropertyRows()) {
                    forecast.subtype = row.subtype;
                    properties_.push_back(forecast);
                }
                break;
            case RowType::computed:
                computed_.push_back({row.id, row.compute});
                break;
            case RowType::templateComputed:
                templateComputed_.push_back({row.id, row.compute});
                break;
            case RowType::hook: {
                Hook* slot = nullptr;
                switch (slotOf(row.hook)) {
                    case Slot::templates:
                        slot = &templates_;
                        break;
                    case Slot::beforeStore:
                        slot = &beforeStore_;
                        break;
                    case Slot::dataType:
                        slot = &dataType_;
                        break;
                    case Slot::origin:
                        slot = &origin_;
                        break;
                    case Slot::children:
                        slot = &children_;
                        break;
                    case Slot::subtype:
                        slot = &subtype_;
                        break;
                    case Slot::computed:
                        slot = &computedBody_;
                        break;
                    case Slot::templateComputed:
                        slot = &templateBody_;
                        break;
                    case Slot::constraints:
                        slot = &constraints_;
                        break;
                    case Slot::forgets:
                        slot = &forgets_;
                        break;
                    case Slot::group:
                        slot = &group_;
                        break;
                    case Slot::templatesBelowTemplate:
                        slot = &templatesBelowTemplate_;
                        break;
                    case Slot::afterStore:
                        slot = &afterStore_;
                        break;
                }
                if (*slot != Hook::none)
                    error::assertFail(std::string("Two strategies for one hook of ") +
                                      classRow().name);
                *slot = row.hook;
                break;
            }
            default:
                break;
        }
    }
    if (onCheckBase(classRow().base) && checkBase_ == nullptr)
        error::assertFail(std::string("A check class without its check base: ") + classRow().name);
}

const Row* ClassTable::propertyRow(uint32_t id, int32_t subtype) const {
    const Row* any = nullptr;
    for (const Row& row : properties_) {
        if (row.id != id) continue;
        if (row.subtype == subtype) return &row;
        if (row.subtype == dbcache::kAllSubtypes) any = &row;
    }
    return any;
}

TableBacked::~TableBacked() = default;

dbcache::CheckBaseProperties checkBaseProperties(uint32_t alertStrategyDefault) {
    dbcache::CheckBaseProperties out;
    for (Row row : checkBaseRows()) {
        if (row.def.type == Value::Type::argument) row.def = Def(int(alertStrategyDefault));
        out.common.push_back(makeProperty(row));
    }
    out.forecast = [] {
        dbcache::PropertySchemas forecast;
        for (const Row& row : checkPropertyRows()) forecast.push_back(makeProperty(row));
        return forecast;
    };
    return out;
}

template <class Base>
TableSchemaOf<Base>::TableSchemaOf(std::span<const Row> rows)
    : Base(rows.front().nodeType, rows.front().id, rows.front().origin), table_(rows) {
    registerRows();
}

template <>
TableSchemaOf<dbcache::CheckSchema>::TableSchemaOf(std::span<const Row> rows)
    : dbcache::CheckSchema(rows.front().nodeType, rows.front().id, rows.front().origin,
                           checkBaseProperties(alertStrategyDefault(rows))),
      table_(rows) {
    registerRows();
}

template <class Base>
void TableSchemaOf<Base>::registerRows() {
    for (const Row& row : table_.rows()) {
        switch (row.type) {
            case RowType::prop:
                this->addProperty(makeProperty(row), row.subtype, row.marker == 1);
                break;
            case RowType::child:
                this->addChildClass(row.id, row.nodeType);
                break;
            case RowType::sibling:
                this->addSiblingClass(row.id);
                break;
            case RowType::rule:
                this->addPairwiseRule({row.id, row.from, row.subtype, &firstIsGreater, row.name});
                break;
            case RowType::group:
                this->addGroup(row.subtype, row.id);
                break;
            case RowType::groupChild:
                this->addGroupChildClass(row.id, row.subtype, row.nodeType);
                break;
            case RowType::checkProperties:
                if constexpr (std::is_base_of_v<dbcache::CheckSchema, Base>)
                    this->addCheckProperties(row.subtype);
                break;
            default:
                break;
        }
    }
}

template <class Base>
void TableSchemaOf<Base>::encodeComputed(dbcache::ObjectHandler& handler,
                                         dbcache::InheritanceChain& chain,
                                         const tql::select_node_t& selection,
                                         tql::property_map& result) {
    if constexpr (std::is_base_of_v<dbcache::CheckSchema, Base>)
        Base::encodeComputed(handler, chain, selection, result);
    if (table_.computedBody() == Hook::NetCheckNames) {
        encodeNetCheckNames(*this, handler, chain, selection, result);
        return;
    }
    if (table_.computedBody() == Hook::AlertPathNames) {
        encodeAlertPathNames(*this, handler, chain, selection, result);
        return;
    }
    if (table_.computedBody() == Hook::MibObjectNames) {
        encodeMibObjectNames(chain, selection, result);
        return;
    }
    if (table_.computedBody() == Hook::AgentGroupNames) {
        encodeAgentGroupNames(handler, chain, selection, result);
        return;
    }
    if (table_.computedBody() == Hook::SnmpGroupNames) {
        encodeSnmpGroupNames(chain, selection, result);
        return;
    }
    if (table_.computedBody() == Hook::AccumulationValues) {
        encodeAccumulationValues(handler, chain, selection, result);
        return;
    }
    encodeComputedValues(table_, *this, handler, chain, selection, result);
}

template <class Base>
void TableSchemaOf<Base>::encodeGroup(dbcache::ObjectHandler& owner, int32_t group,
                                      dbcache::InheritanceChain& ownerChain,
                                      const tql::select_node_t& selection,
                                      tql::property_map& result) {
    if (table_.group() == Hook::NodeGroups) {
        encodeNodeGroup(*this, owner, group, ownerChain, selection, result);
        return;
    }
    Base::encodeGroup(owner, group, ownerChain, selection, result);
}

template <class Base>
void TableSchemaOf<Base>::encodeTemplateComputed(tqlengine::TqlObjectHandler& templateHandler,
                                                 const tql::property_vector& templateValues,
                                                 const tql::select_node_t& selection,
                                                 tql::property_map& result) {
    if (table_.templateBody() == Hook::NetCheckTemplateNames) {
        encodeNetCheckTemplateNames(*this, templateValues, selection, result);
        return;
    }
    if (table_.templateBody() == Hook::AlertPathTemplateNames) {
        encodeAlertPathTemplateNames(*this, templateValues, result);
        return;
    }
    if (table_.templateBody() == Hook::ReportTemplateNames) {
        encodeReportTemplateNames(templateValues, result);
        return;
    }
    if (table_.templateBody() == Hook::AccumulationTemplateNames) {
        encodeAccumulationTemplateValues(templateHandler, selection, result);
        return;
    }
    encodeTemplateValues(table_, selection, result);
}

template <class Base>
bool TableSchemaOf<Base>::childrenHandlers(dbcache::ObjectHandler& handler,
                                           tqlengine::TqlObjectHandlerList& out,
                                           const tql::select_node_t& step) {
    if (table_.children() == Hook::DomainStatusChild) return domainStatusChild(handler, out, step);
    if (table_.children() == Hook::AgentGroupTemplates)
        return agentGroupTemplates(handler, out, step);
    if (table_.children() == Hook::ScoreInfoChild)
        return dbcache::scoreInfoChild(handler, out, step);
    if (table_.children() == Hook::AccumulationChildren)
        return accumulationChildren(handler, out, step);
    if (table_.children() == Hook::NetCheckChildren) return netCheckChildren(handler, out, step);
    if (table_.children() == Hook::NodeChildren) return nodeChildren(handler, out, step);
    return Base::childrenHandlers(handler, out, step);
}

template <class Base>
void TableSchemaOf<Base>::templatesOf(dbcache::TemplateEntries& out,
                                      dbcache::ObjectHandler& parent) {
    if (table_.templates() == Hook::OneEmptyTemplate) {
        out.emplace_back();
        return;
    }
    if (table_.templates() == Hook::AlertPathTemplates) {
        alertPathTemplates(out);
        return;
    }
    if (table_.templates() == Hook::NetCheckTemplates) {
        netCheckTemplates(out);
        return;
    }
    if (table_.templates() == Hook::ReportTemplates) {
        reportTemplates(out);
        return;
    }
    if (table_.templates() == Hook::AccumulationTemplates) {
        accumulationTemplates(out, parent);
        return;
    }
    if (table_.templates() == Hook::TagTemplates) {
        tagTemplates(out, parent);
        return;
    }
    Base::templatesOf(out, parent);
}

template <class Base>
void TableSchemaOf<Base>::templatesOfTemplate(dbcache::TemplateEntries& out,
                                              tqlengine::TqlObjectHandler& templateHandler) {
    if (table_.templatesBelowTemplate() == Hook::OneEmptyTemplateBelowTemplate) {
        out.emplace_back();
        return;
    }
    Base::templatesOfTemplate(out, templateHandler);
}

template <class Base>
void TableSchemaOf<Base>::checkConstraints(dbcache::ObjectHandler& handler,
                                           dbcache::ValueVector& values) {
    Base::checkConstraints(handler, values);
    switch (table_.classRow().base) {
        case schemas::Base::Plain:
        case schemas::Base::Check:
        case schemas::Base::AgentCheck:
        case schemas::Base::SnmpCheck:
            break;
        case schemas::Base::Singleton:
            refuseSecondOfClass(handler);
            break;
        case schemas::Base::SingletonIfChildOfMountPoint:
            refuseSecondBelowMountPoint(handler);
            break;
    }
    if (table_.constraints() == Hook::ReleaseKey) releaseStationKey(*this, handler, values);
    if (table_.constraints() == Hook::ScanRules) checkScanRules(*this, handler, values);
    switch (table_.constraints()) {
        case Hook::ReportPublicEdit:
            checkPublicEdit(*this, handler, values,
                            "Only public viewable reports, can be public editable. Enable Public "
                            "viewable if you wish for this report to be public editable.");
            break;
        case Hook::ViewPublicEdit:
            checkPublicEdit(*this, handler, values,
                            "Only public viewable views, can be public editable. Enable Public "
                            "viewable if you wish for this view to be public editable.");
            break;
        case Hook::GraphicalPublicEdit:
            checkPublicEdit(*this, handler, values,
                            "Only public viewable graphical views, can be public editable. Enable "
                            "Public viewable if you wish for this graphical  view to be public "
                            "editable.");
            break;
        case Hook::AutoPromoteNeedsParent:
            checkAutoPromote(*this, handler, values);
            break;
        case Hook::ConfigThresholds:
            checkConfigThresholds(*this, handler, values);
            break;
        case Hook::AccumulationRules:
            checkAccumulationRules(*this, handler, values);
            break;
        case Hook::NodeReleaseKey:
            checkNodeRules(*this, handler, values);
            break;
        case Hook::NetCheckRules:
            checkNetCheckRules(*this, handler, values);
            break;
        case Hook::AlertPathDestination:
            checkAlertPathDestination(*this, handler, values);
            break;
        default:
            break;
    }
    if (table_.forgets() == Hook::ForgetOwnMibEntry ||
        table_.forgets() == Hook::ForgetParentMibEntry)
        forgetMibEntry(handler, table_.forgets() == Hook::ForgetParentMibEntry);
}

template <class Base>
void TableSchemaOf<Base>::checkDelete(dbcache::ObjectHandler& handler,
                                      const tql::version_t& version, int32_t flags) {
    switch (table_.forgets()) {
        case Hook::ForgetOwnMibEntry:
        case Hook::ForgetParentMibEntry:
            forgetMibEntry(handler, table_.forgets() == Hook::ForgetParentMibEntry);
            break;
        case Hook::ForgetCheckResults:
            forgetCheckResults(handler);
            break;
        default:
            break;
    }
    Base::checkDelete(handler, version, flags);
}

template <class Base>
void TableSchemaOf<Base>::beforeStore(dbcache::ObjectHandler& handler,
                                      const tql::version_t& version, dbcache::ValueVector& values) {
    switch (table_.beforeStore()) {
        case Hook::IncidentBlock:
            allocateIncidentBlock(*this, handler, values);
            return;
        case Hook::ExportSeries:
            allocateExportSeries(*this, handler, values);
            return;
        case Hook::TestPathNotify:
            notifyTestPath(*this, handler, values);
            return;
        case Hook::AccumulationSeries:
            allocateAccumulationSeries(*this, handler, values);
            return;
        case Hook::ReconfigureAgent:
            dbcache::touchNodeConfig(handler);
            return;
        case Hook::NodeBeforeStore:
            nodeBeforeStore(*this, handler, values);
            return;
        case Hook::NetCheckSeries:
            allocateNetCheckSeries(*this, handler, values);
            return;
        default:
            break;
    }
    Base::beforeStore(handler, version, values);
}

template <class Base>
void TableSchemaOf<Base>::afterStore(dbcache::ObjectHandler& handler) {
    if (table_.afterStore() == Hook::AgentReconfig) {
        dbcache::touchNodeConfig(handler);
        return;
    }
    Base::afterStore(handler);
}

template <class Base>
tql::origin_t TableSchemaOf<Base>::tqlOrigin(tql::origin_t origin,
                                             dbcache::ObjectHandler& handler) {
    switch (table_.origin()) {
        case Hook::DomainOrigin:
            return domainOrigin(handler);
        case Hook::QuickLinkOrigin:
            return quickLinkOrigin(handler);
        case Hook::UserOrigin:
            return userOrigin(handler);
        case Hook::UsageOrigin:
            requireUsageParent(handler);
            return usageOrigin(Base::tqlOrigin(std::move(origin), handler));
        case Hook::ReportOrigin:
            return reportOrigin(handler);
        case Hook::InstanceOrigin:
            return instanceOrigin(handler);
        case Hook::ViewOrigin:
            return viewOrigin(handler, false);
        case Hook::GraphicalOrigin:
            return viewOrigin(handler, true);
        default:
            return Base::tqlOrigin(std::move(origin), handler);
    }
}

template <class Base>
int32_t TableSchemaOf<Base>::tsdbGetDataType(dbcache::ObjectHandler& handler, uint32_t propertyId) {
    if (table_.dataType() == Hook::IncidentLogData) return kIncidentLogData;
    if (table_.dataType() == Hook::NetCheckData) return netCheckDataType();
    if (table_.dataType() == Hook::ExportDataType) return exportDataType(propertyId);
    if (table_.dataType() == Hook::GraphDataType) return graphDataType(handler, propertyId);
    if (table_.dataType() == Hook::AccumulationDataType) return accumulationDataType(handler);
    return Base::tsdbGetDataType(handler, propertyId);
}

template <class Base>
int32_t TableSchemaOf<Base>::storedSubtypeOf(dbcache::InheritanceChain& chain) {
    switch (table_.subtype()) {
        case Hook::AlertPathSubtype:
            return storedAlertPathSubtype(chain);
        case Hook::StationSubtype:
            return storedStationSubtype(chain);
        case Hook::LinkSubtype:
            return storedLinkSubtype(chain);
        case Hook::ReportSubtype:
            return storedReportSubtype(chain);
        case Hook::LogDecisionSubtype:
            return storedLogDecision(chain);
        case Hook::ForecastModelSubtype:
            return storedForecastModelSubtype(chain);
        case Hook::SnmpGroupSubtype:
            return storedSnmpGroupSubtype(chain);
        case Hook::ViewEntrySubtype:
            return storedViewEntrySubtype(chain);
        case Hook::NotificationJobSubtype:
            return storedNotificationJobSubtype(chain);
        case Hook::NodeSubtype:
            return storedNodeSubtype(chain);
        case Hook::NetCheckSubtype:
            return storedNetCheckSubtype(chain);
        default:
            return Base::storedSubtypeOf(chain);
    }
}

template <class Base>
int32_t TableSchemaOf<Base>::getSubtype(const dbcache::ValueVector& values) {
    switch (table_.subtype()) {
        case Hook::AlertPathSubtype:
            return alertPathSubtypeOf(*this, values);
        case Hook::StationSubtype:
            return stationSubtypeOf(*this, values);
        case Hook::LinkSubtype:
            return linkSubtypeOf(*this, values);
        case Hook::ReportSubtype:
            return reportSubtypeOf(*this, values);
        case Hook::LogDecisionSubtype:
            return logDecisionOf(*this, values);
        case Hook::ForecastModelSubtype:
            return forecastModelSubtypeOf(*this, values);
        case Hook::SnmpGroupSubtype:
            return snmpGroupSubtypeOf(*this, values);
        case Hook::ViewEntrySubtype:
            return viewEntrySubtypeOf(*this, values);
        case Hook::NotificationJobSubtype:
            return notificationJobSubtypeOf(*this, values);
        case Hook::NodeSubtype:
            return nodeSubtypeOf(*this, values);
        case Hook::NetCheckSubtype:
            return netCheckSubtypeOf(*this, values);
        default:
            return Base::getSubtype(values);
    }
}

template class TableSchemaOf<dbcache::NodetypeSchema>;
template class TableSchemaOf<dbcache::SingletonSchema>;
template class TableSchemaOf<dbcache::CheckSchema>;

std::unique_ptr<dbcache::NodetypeSchema> buildClass(std::span<const Row> rows) {
    if (rows.empty() || rows.front().type != RowType::klass)
        error::assertFail("A class's rows begin with its class row");
    if (rows.front().base == Base::Plain) return std::make_unique<TableSchema>(rows);
    if (rows.front().base == Base::Check) return std::make_unique<CheckTableSchema>(rows);
    if (rows.front().base == Base::AgentCheck) return buildAgentCheck(rows);
    if (rows.front().base == Base::SnmpCheck) return buildSnmpCheck(rows);
    return std::make_unique<SingletonTableSchema>(rows);
}

const ClassTable* classTableOf(const dbcache::NodetypeSchema* schema) {
    auto* backed = dynamic_cast<const TableBacked*>(schema);
    return backed != nullptr ? &backed->table() : nullptr;
}

}  // namespace schemas
