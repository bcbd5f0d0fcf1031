// The special bodies of alert paths and their usage objects: the subtype
// each notification method selects, the templates and names of the paths,
// the test notification, and the origin kinds of the usage objects.
#include <array>
#include <string>

#include "common/errors.h"
#include "common/logging.h"
#include "common/notification_methods.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_enum.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/property_map.h"

namespace schemas {

namespace {

constexpr uint32_t kMethod = 1200;
constexpr uint32_t kDestination = 1201;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kCustomType = 532;
constexpr uint32_t kTestPath = 1206;
constexpr uint32_t kName = 51;
// Method 5 takes its displayed name from the object that property 532 refers to, not from the
// table of method names, and it may go without a destination.
constexpr uint32_t kCustomMethod = 5;
constexpr uint32_t kMethodEnum = 0x10001;

// The subtype of each method, by method number.
constexpr std::array<int32_t, 6> kSubtypes = {3, 4, 0, 5, 2, 1};
// The methods' templates in the order the clients list them.
constexpr std::array<uint32_t, 6> kTemplateOrder = {0, 4, 1, 3, 2, 5};

using StoredMethod = mdb::PropertyEnum<dbms::path_type>;

// The cast to unsigned turns a negative stored number into a very large one, so the single upper
// bound in alertPathSubtype refuses it too. A null method is not caught here.
uint32_t storedMethod(dbcache::InheritanceChain& chain) {
    StoredMethod method(kMethod);
    method.load(chain.level(0));
    return uint32_t(method.value);
}

// Treats a null text as empty, so callers need only one test. Any other storage error still passes
// through.
std::string storedText(dbcache::InheritanceChain& chain, uint32_t id) {
    mdb::PropertyString text(id);
    try {
        text.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return {};
    }
    return text.value;
}

[[noreturn]] void nullMethod() {
    throw errors::tql(10, "Null given for property " + tql::propertyName(kMethod));
}

// The stored name of the object a reference names; empty when the
// reference names no stored object.
std::string nameOf(tqlengine::TqlObjectHandler& target) {
    // Only the name is requested, which keeps the target's other properties out of the encoding.
    const tql::property_map values = tqlengine::encodeProperties(target, {kName});
    const auto* name = tql::presentValue<tql::property_string_t>(values, kName);
    return name != nullptr ? name->value : std::string();
}

void addText(tql::property_map& result, uint32_t id, std::string text) {
    result[id] = tql::property_string_t::create(id, clipToProtocolText(std::move(text)),
                                                dbcache::pflag::computed);
}

}  // namespace

// Method 0 gives subtype 3, method 4 gives 2 and method 2 gives 0; method 6 lies past the table
// and gives -1. As 0 is a valid subtype, callers must test for a negative result, not for zero.
int32_t alertPathSubtype(uint32_t method) {
    return method < kSubtypes.size() ? kSubtypes[method] : -1;
}

// Reads the method from the stored record, where an unknown number is reported with code 14. The
// same fault in values given by a request is refused as a bad enumeration value by
// alertPathSubtypeOf instead.
int32_t storedAlertPathSubtype(dbcache::InheritanceChain& chain) {
    const uint32_t method = storedMethod(chain);
    const int32_t subtype = alertPathSubtype(method);
    if (subtype < 0)
        throw errors::tql(14, "Stored alert path has the unknown method " + std::to_string(method));
    return subtype;
}

// Works out the subtype from the values at hand. The method has to be looked up across all
// subtypes, because the subtype is not known until the method has been read.
int32_t alertPathSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values) {
    const size_t at = schema.findProperty(kMethod, dbcache::kAllSubtypes);
    // An index past the values and an empty slot both count as a null method; the test must come
    // before the dereference below.
    if (at >= values.size() || !values[at].value) nullMethod();
    const uint32_t method = uint32_t(static_cast<const StoredMethod&>(*values[at].value).value);
    const int32_t subtype = alertPathSubtype(method);
    if (subtype < 0) dbcache::refuseEnumValue(*schema.properties()[at].schema);
    return subtype;
}

// Each entry holds nothing but its method, which is what encodeAlertPathTemplateNames later needs
// to name it. The entries come out in the order 0, 4, 1, 3, 2, 5.
void alertPathTemplates(dbcache::TemplateEntries& out) {
    for (uint32_t method : kTemplateOrder) {
        dbcache::TemplateEntry entry;
        entry.push_back(tql::property_ptr(new tql::property_enum_t(kMethod, method, kMethodEnum)));
        out.push_back(std::move(entry));
    }
}

// Builds three names from one description. For method 1 with destination "ops", label "Night" and
// a parent named "Team", the sibling name is "1.ops.Night", the tree label is "Night (M -> ops)",
// where M is the method's name, and the long label puts "Team: " before that.
void encodeAlertPathNames(dbcache::NodetypeSchema&, dbcache::ObjectHandler& handler,
                          dbcache::InheritanceChain& chain, const tql::select_node_t& selection,
                          tql::property_map& result) {
    const bool sibling = wants(selection, 52);
    const bool tree = wants(selection, 53);
    const bool longLabel = wants(selection, 54);
    if (!sibling && !tree && !longLabel) return;
    const uint32_t method = storedMethod(chain);
    const std::string destination = storedText(chain, kDestination);
    const std::string label = storedText(chain, kLabel);
    // This is the default description. It stays in force for method 5 as well when the custom type
    // is null, does not resolve, or resolves to something that is not an object handler of the
    // dbcache.
    std::string description = notificationMethodName(method) + " -> " + destination;
    if (method == kCustomMethod) {
        mdb::PropertyNodeId type(kCustomType);
        try {
            type.load(chain.level(0));
            tqlengine::TqlObjectHandlerRef target =
                dbcache::DbcacheIdResolver::instance()->getHandler(type.value);
            if (target && dbcache::asObjectHandler(target.get()) != nullptr)
                description = nameOf(*target) + " -> " + destination;
        } catch (const mdb::error_nullprop&) {
        }
    }
    if (sibling) {
        // The sibling name carries the method's number and not its text, so renaming a custom type
        // leaves it unchanged.
        std::string name = std::to_string(int32_t(method)) + "." + destination;
        if (!label.empty()) name += "." + label;
        addText(result, 52, std::move(name));
    }
    // The label has to be worked in before the tree and long labels are written, as both use the
    // finished description.
    if (!label.empty()) description = label + " (" + description + ")";
    if (tree) addText(result, 53, description);
    if (longLabel) {
        // Only the long label needs the parent, so the assertion cannot strike a request for the
        // other two names alone.
        tqlengine::TqlObjectHandlerRef parent = handler.tqlParentHandler();
        if (!parent) error::assertFail("Alertpathset with no parent");
        const tql::property_map values = tqlengine::encodeProperties(*parent, {kName});
        const auto* name = tql::presentValue<tql::property_string_t>(values, kName);
        // A parent without a name leaves the description to stand alone, with no leading colon.
        addText(result, 54, name != nullptr ? name->value + ": " + description : description);
    }
}

// A template has no stored record, so the method comes from the template's own values. The three
// names are written without consulting a selection: method 4 gives the sibling name "template:4"
// and one shared "Add ... path" text for both labels.
void encodeAlertPathTemplateNames(dbcache::NodetypeSchema&,
                                  const tql::property_vector& templateValues,
                                  tql::property_map& result) {
    const tql::property_t* given = nullptr;
    // Empty slots are skipped, and if the method occurs twice the last one counts.
    for (const tql::property_ptr& v : templateValues)
        if (v && v->name == kMethod) given = v.get();
    if (given == nullptr || given->is_null) nullMethod();
    uint32_t method = 0;
    given->getEnum(method, kMethodEnum);
    addText(result, 52, "template:" + std::to_string(int32_t(method)));
    const std::string label = "Add " + notificationMethodName(method) + " path";
    addText(result, 53, label);
    addText(result, 54, label);
}

// Refuses a missing, null or blank destination, with two exceptions: a custom path, and a stored
// path whose destination was already blank. The second lets other properties of such a path be
// changed, while blanking a filled destination or creating a path without one still fails.
void checkAlertPathDestination(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                               dbcache::ValueVector& values) {
    const size_t at = schema.findProperty(kDestination, dbcache::kAllSubtypes);
    // The tests run from left to right: the index is checked before the slot, and the slot before
    // its text is read.
    const bool empty =
        at >= values.size() || !values[at].value ||
        onlyWhiteSpace(static_cast<const mdb::PropertyString&>(*values[at].value).value);
    if (!empty) return;
    // A custom path's script is its own destination: what it is handed of
    // the destination may be nothing.
    if (schema.subtypeOf(values, handler) == alertPathSubtype(kCustomMethod)) return;
    // A path without a destination sends its mail, page or SMS to no one,
    // and its test says nothing of it.
    if (handler.stored()) {
        dbcache::InheritanceChain chain(handler.storageRef());
        if (onlyWhiteSpace(storedText(chain, kDestination))) return;
    }
    throw errors::tql(10, "You must supply the destination of the alert path.");
}

void notifyTestPath(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                    dbcache::ValueVector& values) {
    // The test property is looked up under the object's actual subtype, so a subtype without it
    // yields no usable index and nothing is sent.
    const int32_t subtype = schema.subtypeOf(values, handler);
    const size_t at = schema.findProperty(kTestPath, subtype);
    if (at < values.size() && dbcache::PropertyActionSchema::pressed(values[at]))
        dbcache::serverPort().sendNotifyTestPath(handler.id());
}

// Turns a missing parent into an assertion that names the object, before a caller goes on to use
// the parent.
void requireUsageParent(dbcache::ObjectHandler& handler) {
    if (!handler.tqlParentHandler())
        error::assertFail("Object " + tql::id_t::toString(handler.id()) +
                          " has no parent in AlertPathUsageSchema::tqlOrigin");
}

// Maps 1 and 30 to 7, and 3 to 8; any other type is logged and becomes 36. Only the type changes,
// so the origin's other fields reach the caller as they came.
tql::origin_t usageOrigin(tql::origin_t origin) {
    switch (origin.type) {
        case 1:
        case 30:
            origin.type = 7;
            break;
        case 3:
            origin.type = 8;
            break;
        default:
            log_message("Warning: Encountered origin " + std::to_string(origin.type) +
                        " in AlertPathUsageSchema::tqlOrigin");
            origin.type = 36;
            break;
    }
    return origin;
}

}  // namespace schemas
