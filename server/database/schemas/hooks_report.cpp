// The special bodies of reports and their results: the report's type as
// its subtype with one template per type, the rule between its public
// switches, the origins that decide who may see a report and its
// instances, and the data type of a report graph's series.
#include <array>
#include <optional>
#include <string>

#include "common/errors.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_enum.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

// Works out a report's subtype from its type, and who may see it from its owner and its public
// switches. The kTypes table feeds the templates, their names and the test of stored types, so a
// new type has to be entered there. reportOrigin starts from a public origin and refines it;
// instanceOrigin starts from the parent's origin and can only turn it into a hidden one.
// graphDataType stands apart and prefers a stored data type to that of the series.
constexpr uint32_t kType = 500;
constexpr uint32_t kOwner = 317;
constexpr uint32_t kPublic = 1000;
constexpr uint32_t kPublicEdit = 1003;
constexpr uint32_t kDataType = 313;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kReportTypeEnum = 0x1001E;

// The origin kinds of reports and their instances.
constexpr int32_t kPrivateReport = 19;
constexpr int32_t kPublicReport = 20;
constexpr int32_t kHiddenInstance = 21;
constexpr int32_t kEditableReport = 22;

// The owner that stands for another user in the origins.
constexpr mdb::NodeId kStandInOwner{0, 2};
constexpr mdb::NodeId kStandInFor{0, 6};

// The type is also the report's subtype. encodeReportTemplateNames shows the name as property 52
// and the title as both 53 and 54.
struct ReportType {
    uint32_t type;
    const char* name;
    const char* title;
};

// The templates in the order the clients list them.
constexpr std::array<ReportType, 4> kTypes = {{
    {1, "availability", "System availability"},
    {2, "incidents", "Incidents"},
    {3, "responsetime", "Response time"},
    {5, "configuration", "Current configuration"},
}};

// Gives nullptr for a number outside the table, such as 0 or 4. The pointer refers to the constant
// table and stays valid.
const ReportType* typeOf(uint32_t type) {
    for (const ReportType& t : kTypes)
        if (t.type == type) return &t;
    return nullptr;
}

using StoredType = mdb::PropertyEnum<reporter::report_type_t>;

void addText(tql::property_map& result, uint32_t id, std::string text) {
    result[id] = tql::property_string_t::create(id, clipToProtocolText(std::move(text)),
                                                dbcache::pflag::computed);
}

// A boolean of the object's own record; none when it is null or the object
// has no record.
std::optional<bool> storedFlag(dbcache::InheritanceChain& chain, uint32_t id) {
    // Null and false stay distinct, because reportOrigin and instanceOrigin treat a switch that
    // was not set differently from one that is off.
    mdb::PropertyBool flag(id);
    try {
        flag.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return std::nullopt;
    } catch (const mdb::error_nullobj&) {
        return std::nullopt;
    }
    return flag.value;
}

// The value is written only when the result is true, so the caller must set it beforehand.
bool given(const dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values, uint32_t id,
           int32_t subtype, bool& value) {
    const size_t at = schema.findProperty(id, subtype);
    if (at >= values.size() || !values[at].value) return false;
    value = static_cast<const mdb::PropertyBool&>(*values[at].value).value;
    return true;
}

}  // namespace

void reportTemplates(dbcache::TemplateEntries& out) {
    for (const ReportType& t : kTypes) {
        dbcache::TemplateEntry entry;
        // The type is the entry's only property, and it is what encodeReportTemplateNames looks
        // for to find the row again.
        entry.push_back(
            tql::property_ptr(new tql::property_enum_t(kType, t.type, kReportTypeEnum)));
        out.push_back(std::move(entry));
    }
}

void encodeReportTemplateNames(const tql::property_vector& templateValues,
                               tql::property_map& result) {
    // Stays 0 if no type is given; 0 is not in the table, so all three texts are then empty. For
    // type 3 they are "responsetime" and twice "Response time".
    uint32_t type = 0;
    for (const tql::property_ptr& v : templateValues)
        if (v && v->name == kType && !v->is_null) v->getEnum(type, kReportTypeEnum);
    const ReportType* t = typeOf(type);
    addText(result, 52, t != nullptr ? t->name : "");
    addText(result, 53, t != nullptr ? t->title : "");
    addText(result, 54, t != nullptr ? t->title : "");
}

int32_t storedReportSubtype(dbcache::InheritanceChain& chain) {
    StoredType type(kType);
    try {
        type.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        // A report without a type has subtype 0, as in reportSubtypeOf, whereas an unknown type is
        // an error.
        return 0;
    }
    if (typeOf(uint32_t(type.value)) == nullptr)
        throw errors::tql(
            14, "Stored report has the unknown type " + std::to_string(uint32_t(type.value)));
    return int32_t(type.value);
}

int32_t reportSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values) {
    const size_t at = schema.findProperty(kType, dbcache::kAllSubtypes);
    if (at >= values.size() || !values[at].value) return 0;
    return int32_t(static_cast<const StoredType&>(*values[at].value).value);
}

void checkPublicEdit(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                     dbcache::ValueVector& values, const char* refusal) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    bool editable = false;
    bool viewable = false;
    // Only editing that is switched on needs a further look; a missing switch counts as off.
    if (!given(schema, values, kPublicEdit, subtype, editable) || !editable) return;
    // A missing public switch does not count as viewable, so editable without it is refused with
    // the caller's text.
    if (given(schema, values, kPublic, subtype, viewable) && viewable) return;
    throw errors::tql(10, refusal);
}

tql::origin_t reportOrigin(dbcache::ObjectHandler& handler) {
    tql::origin_t origin;
    if (handler.parentId() != mdb::kNullNodeId) origin.domain_id = mdb::toId(handler.parentId());
    // The result of each early return below: public, with no user. The user is filled in only at
    // the very end.
    origin.type = kPublicReport;
    dbcache::InheritanceChain chain(handler.storageRef());
    mdb::PropertyNodeId owner(kOwner);
    try {
        owner.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return origin;
    } catch (const mdb::error_nullobj&) {
        return origin;
    }
    mdb::NodeId user = owner.value == kStandInOwner ? kStandInFor : owner.value;
    if (!dbcache::DbcacheIdResolver::instance()->getHandler(user)) return origin;
    const std::optional<bool> viewable = storedFlag(chain, kPublic);
    // Editing is tested first, and when it is on the public switch no longer matters. With editing
    // off, public on gives kPublicReport and public off gives kPrivateReport, while a null public
    // switch keeps the default without a user.
    if (storedFlag(chain, kPublicEdit).value_or(false)) {
        origin.type = kEditableReport;
    } else if (!viewable) {
        return origin;
    } else {
        origin.type = *viewable ? kPublicReport : kPrivateReport;
    }
    origin.user_id = mdb::toId(user);
    return origin;
}

tql::origin_t instanceOrigin(dbcache::ObjectHandler& handler) {
    tqlengine::TqlObjectHandlerRef report = handler.tqlParentHandler();
    if (!report) error::assertFail("Can't find parent origin?");
    tql::origin_t origin = report->tqlOrigin();
    // An instance of a private report stays private, whatever its own switch says.
    if (origin.type == kPrivateReport) return origin;
    dbcache::InheritanceChain chain(handler.storageRef());
    const std::optional<bool> viewable = storedFlag(chain, kPublic);
    // Only a switch stored as false hides the instance; a null one keeps the report's kind. The
    // domain and user of the report are kept either way.
    if (viewable && !*viewable && (origin.type == kPublicReport || origin.type == kEditableReport))
        origin.type = kHiddenInstance;
    return origin;
}

int32_t graphDataType(dbcache::ObjectHandler& handler, uint32_t propertyId) {
    // Only this property can have a data type stored with the object. If that is null or there is
    // no record, the empty handlers let control run on to the layout of the series.
    if (propertyId == kTsdbIndex) {
        dbcache::InheritanceChain chain(handler.storageRef());
        dbcache::StoredSigned own(kDataType);
        try {
            own.load(chain.level(0));
            return own.value;
        } catch (const mdb::error_nullprop&) {
        } catch (const mdb::error_nullobj&) {
        }
    }
    const uint32_t series = handler.tsdbProperty(propertyId);
    const tsdb::time_series_layout_t layout = dbcache::serverPort().describeTimeseries(series);
    // The layout's numbers are not those returned: 1 becomes 5, 2 becomes 3 and 3 becomes 2. An
    // incident series has no data type here and is refused like an unknown one.
    switch (layout.data_type) {
        case 1:
            return 5;
        case 2:
            return 3;
        case 3:
            return 2;
        case 4:
            throw errors::db_anomaly("Incident in ReportResultGraphSchema");
        default:
            throw errors::db_anomaly("Unknown data type (" + std::to_string(layout.data_type) +
                                     ") in ReportResultGraphSchema " +
                                     tql::id_t::toString(handler.id()));
    }
}

}  // namespace schemas
