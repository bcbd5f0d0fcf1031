/*
 * Computes the query objects for enumerations, the meta-information object and the cluster
 * information, all from memory. Enumerations are put in a process-wide registry keyed by type
 * code; a select on the meta-information object hands out those and the class layouts, and each
 * enumeration in turn makes objects for its values. Children are produced only for classes the
 * select step asks for, and properties only where the step wants them. The meta-information and
 * cluster objects refuse create, update and delete by throwing.
 */
#include "server/database/tqlengine/meta_info.h"

#include <utility>

#include "common/errors.h"
#include "server/database/tqlengine/child_class_filter.h"
#include "server/database/tqlengine/layout.h"
#include "server/database/tqlengine/property_map.h"

namespace tqlengine {

namespace {

using Half = ChildClassFilter::Half;

constexpr uint32_t kName = 51;
constexpr uint32_t kType = 500;
constexpr uint32_t kText = 1700;
constexpr uint32_t kValue = 2000;
constexpr uint32_t kRecoveryProgress = 1901;
constexpr uint32_t kAllUp = 1902;
constexpr uint32_t kReportGenerator = 1906;
constexpr int32_t kNullValueFlag = 0x40000;

// Built on the first call, so an enumeration can be registered during static initialization of
// another source file. The map order makes enumerations come out by ascending type code.
std::map<uint32_t, TqlObjectHandlerRef>& registry() {
    static std::map<uint32_t, TqlObjectHandlerRef> r;
    return r;
}

// Declared noreturn, which lets the tqlParentHandler bodies below end without a return value. A
// lead tree climb asks every candidate except the root for its parent, so a resolver must not name
// these objects as candidates below another root.
[[noreturn]] void parentAsked() { error::assertFail("tqlParentHandler() invoked"); }

bool asks(const tql::select_node_t& step, uint32_t classNumber) {
    ChildClassFilter filter;
    filter.add(step);
    return filter.contains(Half::ordinary, classNumber);
}

}  // namespace

EnumerationHandler::EnumerationHandler(uint32_t typeCode, std::string name)
    : TqlComputedObjectHandler(kEnumerationClass), typeCode_(typeCode), name_(std::move(name)) {}

// The first text given for a value stays; a second call with the same value changes nothing.
void EnumerationHandler::addValue(uint32_t value, std::string text) {
    values_.try_emplace(value, std::move(text));
}

TqlInternalId EnumerationHandler::tqlInternalId() const {
    return TqlInternalId::indexed(kEnumerationClass, int32_t(typeCode_));
}

void EnumerationHandler::tqlChildrenHandlres(TqlObjectHandlerList& out,
                                             const tql::select_node_t& step) {
    if (!asks(step, kEnumerationValueClass)) return;
    // Value objects are made anew for each request and owned by the list, unlike the enumerations
    // themselves, which are shared.
    for (const auto& [value, text] : values_)
        out.emplace_back(new EnumerationValueHandler(value, text));
}

TqlObjectHandlerRef EnumerationHandler::tqlParentHandler() { parentAsked(); }

tql::origin_t EnumerationHandler::tqlOrigin() { return {{}, {}, kEnumerationOrigin}; }

void EnumerationHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    if (stepWants(step, kType))
        tql::insertIndexProperty<tql::property_uint_t>(map, kType, typeCode_);
    if (stepWants(step, kName)) tql::addStringProperty(map, kName, name_);
}

EnumerationValueHandler::EnumerationValueHandler(uint32_t value, std::string text)
    : TqlComputedObjectHandler(kEnumerationValueClass), value_(value), text_(std::move(text)) {}

// The index is the value alone, without the type code: value 3 gives index 3 whichever enumeration
// it belongs to.
TqlInternalId EnumerationValueHandler::tqlInternalId() const {
    return TqlInternalId::indexed(kEnumerationValueClass, int32_t(value_));
}

TqlObjectHandlerRef EnumerationValueHandler::tqlParentHandler() { parentAsked(); }

tql::origin_t EnumerationValueHandler::tqlOrigin() { return {{}, {}, kEnumerationOrigin}; }

void EnumerationValueHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    if (stepWants(step, kValue))
        tql::insertIndexProperty<tql::property_uint_t>(map, kValue, value_);
    if (stepWants(step, kText)) tql::addStringProperty(map, kText, text_);
}

// Takes over the caller's reference. If the type code is registered already, try_emplace leaves
// ref untouched, the earlier enumeration stays and the new handler is released on return, so the
// caller must not count on the pointer afterwards.
void registerEnumeration(EnumerationHandler* handler) {
    TqlObjectHandlerRef ref(handler);
    registry().try_emplace(handler->typeCode(), std::move(ref));
}

const std::map<uint32_t, TqlObjectHandlerRef>& enumerationRegistry() { return registry(); }

// Drops only the registry's own references; a result list that acquired a handler keeps its own.
// References from enumerationRegistry() see the emptied map.
void clearEnumerationRegistry() { registry().clear(); }

uint32_t MetaInfoHandler::tqlFlags() const { return 0; }

void MetaInfoHandler::tqlChildrenHandlres(TqlObjectHandlerList& out,
                                          const tql::select_node_t& step) {
    ChildClassFilter filter;
    filter.add(step);
    if (filter.contains(Half::ordinary, kEnumerationClass))
        for (const auto& entry : registry())
            out.push_back(TqlObjectHandlerRef::acquire(entry.second.get()));
    if (filter.contains(Half::ordinary, kClassLayoutClass))
        for (const TqlObjectHandlerRef& c : classLayouts())
            out.push_back(TqlObjectHandlerRef::acquire(c.get()));
}

TqlObjectHandlerRef MetaInfoHandler::tqlParentHandler() { parentAsked(); }

tql::origin_t MetaInfoHandler::tqlOrigin() { return {{}, {}, kLayoutOrigin}; }

void MetaInfoHandler::tqlEncode(const tql::select_node_t&, tql::property_map&) {}

int32_t MetaInfoHandler::tqlCreate(const tql::id_t&, uint32_t, const tql::version_t&,
                                   const tql::property_vector&, int32_t) {
    throw errors::db_anomaly("Cannot create children of MetaInfo");
}

int32_t MetaInfoHandler::tqlUpdate(const tql::version_t&, const tql::version_t&,
                                   const tql::property_vector&, int32_t) {
    throw errors::db_anomaly("Cannot update MetaInfo");
}

void MetaInfoHandler::tqlDelete(const tql::version_t&, const tql::version_t&, int32_t) {
    throw errors::db_anomaly("Cannot delete MetaInfo");
}

// Null instead of an assertion: a climb that arrives here without having met its root ends as a
// chain that leads nowhere.
TqlObjectHandlerRef ClusterInfoHandler::tqlParentHandler() { return nullptr; }

tql::origin_t ClusterInfoHandler::tqlOrigin() { return {{}, {}, kClusterInfoOrigin}; }

void ClusterInfoHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    // A wanted recovery progress is encoded as an explicit null real, not left out, so the
    // property still appears in the result.
    if (stepWants(step, kRecoveryProgress))
        tql::addNullRealProperty(map, kRecoveryProgress, kNullValueFlag);
    if (stepWants(step, kAllUp)) tql::insertBooleanProperty(map, kAllUp, true);
    if (stepWants(step, kReportGenerator))
        tql::addStringProperty(map, kReportGenerator, reportGenerator_);
}

int32_t ClusterInfoHandler::tqlCreate(const tql::id_t&, uint32_t, const tql::version_t&,
                                      const tql::property_vector&, int32_t) {
    throw errors::db_anomaly("Cannot create children of ClusterInfo");
}

int32_t ClusterInfoHandler::tqlUpdate(const tql::version_t&, const tql::version_t&,
                                      const tql::property_vector&, int32_t) {
    throw errors::db_anomaly("Cannot update ClusterInfo");
}

void ClusterInfoHandler::tqlDelete(const tql::version_t&, const tql::version_t&, int32_t) {
    throw errors::db_anomaly("Cannot delete ClusterInfo");
}

}  // namespace tqlengine
