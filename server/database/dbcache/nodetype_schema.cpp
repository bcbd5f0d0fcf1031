#include "server/database/dbcache/nodetype_schema.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <typeinfo>
#include <utility>

#include "common/errors.h"
#include "common/utime.h"
#include "server/database/dbcache/errors.h"
#include "server/database/dbcache/group_handler.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/metrics.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/mdb/index.h"

namespace dbcache {

namespace {

constexpr uint32_t kParentId = 2;
constexpr uint32_t kMasterId = 3800;
constexpr uint32_t kCopyVersion = 3801;
constexpr uint32_t kMasterVersion = 3802;
constexpr uint32_t kMasterBuild = 3804;
constexpr uint32_t kSlaveBuild = 3805;

// The table's order: number, then the subtype as an unsigned number, so
// that -1 comes last.
uint64_t keyOf(uint32_t number, int32_t subtype) {
    return (uint64_t(number) << 32) | uint32_t(subtype);
}
uint64_t keyOf(const PropertyEntry& e) { return keyOf(e.number, e.subtype); }

struct Registry {
    std::array<std::unique_ptr<NodetypeSchema>, kNodetypeCount> schemas;
    std::set<uint32_t> reparentable;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Records the time of a primary-key check however it ends.
class PrimaryKeyTimer {
  public:
    PrimaryKeyTimer() : start_(utime_now()) {}
    ~PrimaryKeyTimer() { primaryKeyTime().sample(utime_diff(utime_now(), start_)); }
    PrimaryKeyTimer(const PrimaryKeyTimer&) = delete;
    PrimaryKeyTimer& operator=(const PrimaryKeyTimer&) = delete;

  private:
    utime start_;
};

}  // namespace

bool operator<(const MutualRestriction& a, const MutualRestriction& b) {
    return std::tie(a.first, a.second, a.subtype, a.message) <
           std::tie(b.first, b.second, b.subtype, b.message);
}

NodetypeSchema::NodetypeSchema(node_type_t nodeType, uint32_t tqlClass, int32_t originCode)
    : nodeType_(nodeType), tqlClass_(tqlClass), originCode_(originCode) {
    // What grid synchronisation keeps of every object: where the master
    // copy lives, its versions and the builds that wrote them.
    constexpr uint32_t kGridFlags = pflag::nullable | pflag::noInherit;
    addProperty(std::make_unique<ObjectRefKind>(kMasterId, kGridFlags));
    addProperty(std::make_unique<VersionKind>(kMasterVersion, kGridFlags));
    addProperty(std::make_unique<VersionKind>(kCopyVersion, kGridFlags));
    addProperty(std::make_unique<BoundedUnsignedKind>(kMasterBuild, kGridFlags));
    addProperty(std::make_unique<BoundedUnsignedKind>(kSlaveBuild, kGridFlags));
}

NodetypeSchema::~NodetypeSchema() = default;

void NodetypeSchema::encodeComputed(ObjectHandler&, InheritanceChain&, const tql::select_node_t&,
                                    tql::property_map&) {}

void NodetypeSchema::encodeGroup(ObjectHandler&, int32_t, InheritanceChain&,
                                 const tql::select_node_t&, tql::property_map&) {}

void NodetypeSchema::encodeTemplateComputed(tqlengine::TqlObjectHandler&,
                                            const tql::property_vector&, const tql::select_node_t&,
                                            tql::property_map&) {}

bool NodetypeSchema::childrenHandlers(ObjectHandler&, tqlengine::TqlObjectHandlerList&,
                                      const tql::select_node_t&) {
    return false;
}

void NodetypeSchema::templatesOf(TemplateEntries&, ObjectHandler&) {}

void NodetypeSchema::templatesOfTemplate(TemplateEntries&, tqlengine::TqlObjectHandler&) {}

void NodetypeSchema::checkConstraints(ObjectHandler& handler, ValueVector& values) {
    if (values.size() != properties_.size())
        error::assertFail("Value vector of " + std::to_string(values.size()) +
                          " slots for a property table of " + std::to_string(properties_.size()));
    int32_t subtype = subtypeOf(values, handler);
    std::vector<size_t> keys;
    for (size_t i = 0; i < properties_.size(); ++i) {
        const PropertyEntry& e = properties_[i];
        if ((e.subtype == kAllSubtypes || e.subtype == subtype) && e.schema->has(pflag::primaryKey))
            keys.push_back(i);
    }
    if (keys.empty()) return;
    tqlengine::TqlObjectHandlerRef parent = handler.tqlParentHandler();
    if (!parent) return;
    // A key left without a value (a nullable key part) cannot be compared
    // with the siblings' keys, but the pair rules hold all the same.
    const bool wholeKey =
        std::all_of(keys.begin(), keys.end(), [&](size_t k) { return bool(values[k].value); });
    if (wholeKey) checkPrimaryKey(handler, *parent, values, keys);
    checkMutualRestrictions(handler, values);
}

bool NodetypeSchema::holdsKey(const mdb::ObjectBuffer& record, const ValueVector& values,
                              const std::vector<size_t>& keys) const {
    InheritanceChain chain(record);
    for (size_t k : keys) {
        const PropertySchema& schema = *properties_[k].schema;
        ValueSlot theirs;
        schema.loadValue(chain, theirs);
        const bool equal = theirs.value && schema.compare(*values[k].value, *theirs.value) == 0;
        schema.releaseValue(theirs);
        if (!equal) return false;
    }
    return true;
}

bool NodetypeSchema::noStoredChildHolds(const ObjectHandler& handler,
                                        tqlengine::TqlObjectHandler& parent,
                                        const ValueVector& values,
                                        const std::vector<size_t>& keys) const {
    // The siblings of the full check are the stored children of the
    // parent's object (a group's are its owner's) that the parent lists:
    // these records are all of them and perhaps more. A parent of another
    // kind lists its children its own way.
    mdb::NodeId owner;
    if (typeid(parent) == typeid(ObjectHandler))
        owner = static_cast<ObjectHandler&>(parent).nodeId();
    else if (typeid(parent) == typeid(GroupHandler))
        owner = static_cast<GroupHandler&>(parent).owner().nodeId();
    else
        return false;
    std::vector<mdb::ObjectRef> refs;
    for (mdb::IndexIterator it = mdb::findNonUnique(kParentIndex, owner); it.onEntry(); ++it)
        refs.push_back(it.value());
    const mdb::NodeId own = handler.nodeId();
    try {
        for (mdb::ObjectRef ref : refs) {
            mdb::ObjectBuffer record = mdb::ObjectBuffer::load(ref);
            if (own != mdb::kNullNodeId) {
                mdb::PropertyNodeId id(kIdProperty);
                try {
                    id.load(record);
                    if (id.value == own) continue;
                } catch (const mdb::error_nullprop&) {
                }
            }
            if (holdsKey(record, values, keys)) return false;
        }
    } catch (const error::Exception&) {
        // The full check meets the same record and decides.
        return false;
    }
    return true;
}

void NodetypeSchema::checkPrimaryKey(ObjectHandler& handler, tqlengine::TqlObjectHandler& parent,
                                     const ValueVector& values, const std::vector<size_t>& keys) {
    PrimaryKeyTimer timer;
    // A new key is the common case, and listing the siblings makes a
    // handler of each: the records alone show first whether any holds the
    // key. Only then are the siblings listed, in their order, which decides
    // the one the refusal names.
    if (noStoredChildHolds(handler, parent, values, keys)) return;
    tql::select_node_t step;
    step.class_ = handler.classNumber();
    tqlengine::TqlObjectHandlerList children;
    parent.tqlChildrenHandlres(children, step);
    const tql::id_t own = handler.id();
    for (const tqlengine::TqlObjectHandlerRef& child : children) {
        auto* sibling = dynamic_cast<ObjectHandler*>(child.get());
        if (sibling == nullptr || sibling == &handler) continue;
        if (!own.empty() && sibling->id() == own) continue;
        if (primaryKeyClasses_.count(sibling->classNumber()) == 0) continue;
        mdb::ObjectBuffer record;
        if (sibling->stored()) record = mdb::ObjectBuffer::load(sibling->storageRef());
        if (holdsKey(record, values, keys))
            throw errors::tql_exists("EXISTS{" + tql::id_t::toString(sibling->id()) +
                                         "} Duplicate value given for primary key",
                                     sibling->id());
    }
}

void NodetypeSchema::checkMutualRestrictions(ObjectHandler& handler, const ValueVector& values) {
    for (const MutualRestriction& r : restrictions_) {
        // The entries of the two properties, the most recent match of each
        // until both have one.
        long first = -1;
        long second = -1;
        size_t last = 0;
        for (size_t i = 0; i < properties_.size() && (first < 0 || second < 0); ++i) {
            const PropertyEntry& e = properties_[i];
            if (r.subtype != kAllSubtypes && r.subtype != e.subtype) continue;
            if (e.number == r.first) {
                first = long(i);
                last = i;
            }
            if (e.number == r.second) {
                second = long(i);
                last = i;
            }
        }
        if (first < 0 || second < 0)
            throw errors::tql(
                10, "Object " + tql::id_t::toString(handler.id()) +
                        " couldn't lookup mutual restrictions on properties: " +
                        tql::propertyName(r.first) + " and " + tql::propertyName(r.second) +
                        " where restriction subtype is " + std::to_string(r.subtype) + " idx1 " +
                        std::to_string(first) + " idx2 " + std::to_string(second));
        if (!r.check(values[first].value.get(), values[second].value.get(),
                     *properties_[last].schema))
            throw errors::tql(10, r.message);
    }
}

void NodetypeSchema::beforeStore(ObjectHandler&, const tql::version_t&, ValueVector&) {}

void NodetypeSchema::afterStore(ObjectHandler&) {}

void NodetypeSchema::checkDelete(ObjectHandler&, const tql::version_t&, int32_t) {}

tql::origin_t NodetypeSchema::tqlOrigin(tql::origin_t origin, ObjectHandler& handler) {
    tqlengine::TqlObjectHandlerRef parent = handler.tqlParentHandler();
    if (!parent)
        error::assertFail("Object " + tql::id_t::toString(handler.id()) +
                          " has no parent in NodetypeSchema::tqlOrigin");
    origin = parent->tqlOrigin();
    if (originCode_ != kKeepOrigin) origin.type = originCode_;
    return origin;
}

// A peer that asks for the series of an object of the wrong class fails its
// own request; nothing here is wrong with the server.
int32_t NodetypeSchema::tsdbGetDataType(ObjectHandler& handler, uint32_t) {
    throw errors::tql(
        14, "tsdbGetDataType called on object which does not implement tsdbGetDataType (" +
                tql::className(handler.classNumber()) + ")");
}

int32_t NodetypeSchema::storedSubtypeOf(InheritanceChain&) { return 0; }

int32_t NodetypeSchema::getSubtype(const ValueVector&) { return 0; }

int32_t NodetypeSchema::subtypeOf(const ValueVector& values, ObjectHandler&) {
    return getSubtype(values);
}

int32_t NodetypeSchema::templateSubtypeOf(const ValueVector& values, tqlengine::TqlObjectHandler&) {
    return getSubtype(values);
}

void NodetypeSchema::accountingContributions(ContributionMap& contributions, ObjectHandler&,
                                             const ValueVector&) {
    contributions.clear();
}

bool NodetypeSchema::checkAccounting(ObjectHandler&, ValueVector&, DeltaMap& deltas, std::string&) {
    if (deltas.empty()) return true;
    error::assertFail("Accounting not implemented for nodetype " + std::to_string(nodeType_));
}

void NodetypeSchema::addProperty(std::unique_ptr<PropertySchema> schema, int32_t subtype,
                                 bool determinesSubtype) {
    uint32_t number = schema->id();
    uint64_t key = keyOf(number, subtype);
    auto at = std::lower_bound(properties_.begin(), properties_.end(), key,
                               [](const PropertyEntry& e, uint64_t k) { return keyOf(e) < k; });
    if (at != properties_.end() && keyOf(*at) == key)
        error::assertFail("Property schema registered twice");
    keys_.insert(keys_.begin() + (at - properties_.begin()), key);
    properties_.insert(at, PropertyEntry{number, subtype, determinesSubtype, schema.get()});
    if (dynamic_cast<PropertyCountSchema*>(schema.get()) != nullptr)
        countProperties_.push_back(number);
    if (number == kParentId) registry().reparentable.insert(tqlClass_);
    owned_.push_back(std::move(schema));
}

void NodetypeSchema::unknownProperty(uint32_t number) {
    throw errors::tql(7, "Unknown property \"" + tql::propertyName(number) + "\"");
}

void NodetypeSchema::rebuildKeys() {
    keys_.clear();
    for (const PropertyEntry& e : properties_) keys_.push_back(keyOf(e));
}

void NodetypeSchema::specializeProperty(uint32_t number, int32_t first, int32_t last) {
    uint64_t key = keyOf(number, kAllSubtypes);
    auto at = std::lower_bound(properties_.begin(), properties_.end(), key,
                               [](const PropertyEntry& e, uint64_t k) { return keyOf(e) < k; });
    if (at == properties_.end() || keyOf(*at) != key) return;
    if (at->determinesSubtype)
        error::assertFail("Cannot specialize properties used to determine subtype");
    std::vector<PropertyEntry> specific;
    for (int32_t s = first; s <= last; ++s) specific.push_back({number, s, false, at->schema});
    at = properties_.insert(at + 1, specific.begin(), specific.end());
    properties_.erase(at - 1);
    rebuildKeys();
    bool sorted = std::adjacent_find(properties_.begin(), properties_.end(),
                                     [](const PropertyEntry& a, const PropertyEntry& b) {
                                         return keyOf(a) >= keyOf(b);
                                     }) == properties_.end();
    if (!sorted) error::assertFail("Properties not sorted after specialization");
}

void NodetypeSchema::addPropertySchemaSpecialization(uint32_t number, int32_t subtype,
                                                     int32_t first, int32_t last) {
    specializeProperty(number, first, last);
    uint64_t key = keyOf(number, subtype);
    auto at = std::lower_bound(properties_.begin(), properties_.end(), key,
                               [](const PropertyEntry& e, uint64_t k) { return keyOf(e) < k; });
    if (at == properties_.end() || keyOf(*at) != key)
        error::assertFail("Internal error in addPropertySchemaSpecialization");
    properties_.erase(at);
    rebuildKeys();
}

void NodetypeSchema::addChildClass(uint32_t tqlClass, node_type_t nodeType) {
    childMap_[tqlClass] = nodeType;
    listedChildren_.insert(nodeType);
    allowedChildren_.insert(nodeType);
}

void NodetypeSchema::addGroup(int32_t group, uint32_t tqlClass) {
    groups_[group].tqlClass = tqlClass;
}

void NodetypeSchema::addGroupChildClass(uint32_t tqlClass, int32_t group, node_type_t nodeType) {
    auto g = groups_.find(group);
    if (g == groups_.end()) error::assertFail("No group with ID " + std::to_string(group));
    g->second.childMap[tqlClass] = nodeType;
    g->second.listed.insert(nodeType);
    allowedChildren_.insert(nodeType);
    groupOfNodetype_[nodeType] = group;
}

void NodetypeSchema::addSiblingClass(uint32_t tqlClass) { primaryKeyClasses_.insert(tqlClass); }

void NodetypeSchema::addPairwiseRule(MutualRestriction rule) {
    restrictions_.insert(std::move(rule));
}

void registerNodetype(std::unique_ptr<NodetypeSchema> schema) {
    if (dynamic_cast<SingletonSchema*>(schema.get()) == nullptr) {
        bool hasKey =
            std::any_of(schema->properties_.begin(), schema->properties_.end(),
                        [](const PropertyEntry& e) { return e.schema->has(pflag::primaryKey); });
        if (!hasKey)
            error::assertFail("No primary key declared for class " +
                              tql::className(schema->tqlClass_));
    }
    schema->primaryKeyClasses_.insert(schema->tqlClass_);
    node_type_t nodeType = schema->nodeType_;
    if (nodeType < 0 || nodeType >= kNodetypeCount) error::assertFail("Nodetype out of range");
    std::unique_ptr<NodetypeSchema>& slot = registry().schemas[size_t(nodeType)];
    if (slot) error::assertFail("Duplicate nodetype registration for " + std::to_string(nodeType));
    slot = std::move(schema);
}

NodetypeSchema* nodetypeSchema(node_type_t nodeType) {
    if (nodeType < 0 || nodeType >= kNodetypeCount) return nullptr;
    return registry().schemas[size_t(nodeType)].get();
}

const std::set<uint32_t>& reparentableClasses() { return registry().reparentable; }

void clearClassSchemas() {
    Registry& r = registry();
    for (auto& s : r.schemas) s.reset();
    r.reparentable.clear();
}

}  // namespace dbcache
