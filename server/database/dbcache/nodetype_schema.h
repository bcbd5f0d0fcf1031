// Class schemas and their registry. Every stored object has a node type (0
// to 88, its record's `nodeType`), and every node type one class schema:
// the class's TQL class number, its property table, its key, children,
// groups and mutual restrictions, and the class hooks that the object
// handlers call while they load, encode, create, update, delete and account
// objects. The concrete classes derive from NodetypeSchema; the start-up
// (schema_init.h) builds and registers them, and afterwards nothing changes.
//
// The property table is sorted by (number, subtype), the subtype compared
// unsigned, so that an entry for every subtype (-1) follows the specific
// ones of its number. An entry's position is the property's index: value
// vectors are indexed by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "server/database/dbcache/property_schema.h"
#include "server/database/tqlengine/object_handler.h"

namespace dbcache {

class InheritanceChain;
class ObjectHandler;

using node_type_t = int32_t;
inline constexpr node_type_t kNodetypeCount = 89;

// An entry for every subtype.
inline constexpr int32_t kAllSubtypes = -1;

struct PropertyEntry {
    uint32_t number;
    int32_t subtype;
    bool determinesSubtype;
    PropertySchema* schema;
};

// A class's numbered group of children, shown below each object as a group
// object of its own class.
struct GroupRecord {
    uint32_t tqlClass = 0;
    std::map<uint32_t, node_type_t> childMap;
    std::set<node_type_t> listed;
};

// Two properties whose new values must agree: check answers whether the
// pair (either may be null) is acceptable, message is the refusal.
struct MutualRestriction {
    uint32_t first = 0;
    uint32_t second = 0;
    int32_t subtype = kAllSubtypes;
    std::function<bool(const mdb::Property* first, const mdb::Property* second,
                       const PropertySchema& schema)>
        check;
    std::string message;

    friend bool operator<(const MutualRestriction& a, const MutualRestriction& b);
};

// The preset values of one template a class offers for a new object.
using TemplateEntry = tql::property_vector;
using TemplateEntries = std::vector<TemplateEntry>;
// Accounting: property -> count an object contributes to its ancestors,
// and property -> signed change of such a count.
using ContributionMap = std::map<uint32_t, uint32_t>;
using DeltaMap = std::map<uint32_t, int32_t>;

class NodetypeSchema {
  public:
    // The origin code that keeps the code the parent gives.
    static constexpr int32_t kKeepOrigin = 37;

    // Every class starts with the five grid properties: masterId (3800),
    // masterVersion (3802), copyVersion (3801), masterBuild (3804) and
    // slaveBuild (3805), nullable and never inherited, for every subtype.
    NodetypeSchema(node_type_t nodeType, uint32_t tqlClass, int32_t originCode = kKeepOrigin);
    NodetypeSchema(const NodetypeSchema&) = delete;
    NodetypeSchema& operator=(const NodetypeSchema&) = delete;

    // The class hooks, in their fixed order. The base leaves most of them
    // empty; the class schemas override what their class needs.
    virtual ~NodetypeSchema();
    // Computed values (siblingName ...) of an object's encoding.
    virtual void encodeComputed(ObjectHandler& handler, InheritanceChain& chain,
                                const tql::select_node_t& selection, tql::property_map& result);
    // A group object below owner.
    virtual void encodeGroup(ObjectHandler& owner, int32_t group, InheritanceChain& ownerChain,
                             const tql::select_node_t& selection, tql::property_map& result);
    // Computed and default values of a template's encoding.
    virtual void encodeTemplateComputed(tqlengine::TqlObjectHandler& templateHandler,
                                        const tql::property_vector& templateValues,
                                        const tql::select_node_t& selection,
                                        tql::property_map& result);
    // Computed children; true ends the listing (base: none, false).
    virtual bool childrenHandlers(ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                                  const tql::select_node_t& step);
    // The templates of the class below a stored object, and below a
    // template.
    virtual void templatesOf(TemplateEntries& out, ObjectHandler& parent);
    virtual void templatesOfTemplate(TemplateEntries& out,
                                     tqlengine::TqlObjectHandler& templateHandler);
    // The new values as a whole: the primary key among the siblings (when
    // every part of it has a value), then the mutual restrictions.
    virtual void checkConstraints(ObjectHandler& handler, ValueVector& values);
    // Just before the record is written; after it was written.
    virtual void beforeStore(ObjectHandler& handler, const tql::version_t& version,
                             ValueVector& values);
    virtual void afterStore(ObjectHandler& handler);
    // A class refuses a deletion by raising errors::tql_dont_delete.
    virtual void checkDelete(ObjectHandler& handler, const tql::version_t& version, int32_t flags);
    // The parent's origin, its code replaced by the class's unless that is
    // kKeepOrigin; an object without parent is an assertion.
    virtual tql::origin_t tqlOrigin(tql::origin_t origin, ObjectHandler& handler);
    // The data type of a series of the object; the base refuses (EFatal).
    virtual int32_t tsdbGetDataType(ObjectHandler& handler, uint32_t propertyId);
    // The subtype of a stored object, of new values, of an object under
    // new values and of a template. Base: 0, and the last two ask
    // getSubtype.
    virtual int32_t storedSubtypeOf(InheritanceChain& chain);
    virtual int32_t getSubtype(const ValueVector& values);
    virtual int32_t subtypeOf(const ValueVector& values, ObjectHandler& handler);
    virtual int32_t templateSubtypeOf(const ValueVector& values,
                                      tqlengine::TqlObjectHandler& templateHandler);
    // What an object contributes to its ancestors' counts (base: nothing),
    // and whether a parent accepts count changes (base: only none).
    virtual void accountingContributions(ContributionMap& contributions, ObjectHandler& handler,
                                         const ValueVector& values);
    virtual bool checkAccounting(ObjectHandler& parent, ValueVector& values, DeltaMap& deltas,
                                 std::string& message);

    // --- registration, from the class's constructor -----------------------
    // Inserts {number, subtype} in order; a second entry of one pair is an
    // assertion. Count schemas join the count list; number 2 (`parentId`)
    // makes the class reparentable.
    void addProperty(std::unique_ptr<PropertySchema> schema, int32_t subtype = kAllSubtypes,
                     bool determinesSubtype = false);
    // The index of the entry of number for subtype: its own or the one for
    // every subtype. None is errors::tql code 7 "Unknown property \"name\"".
    size_t findProperty(uint32_t number, int32_t subtype) const;
    // The entry for every subtype of number becomes one entry per subtype
    // first to last, sharing its schema.
    void specializeProperty(uint32_t number, int32_t first, int32_t last);
    // The same, then subtype's entry goes, for the caller's own schema.
    void addPropertySchemaSpecialization(uint32_t number, int32_t subtype, int32_t first,
                                         int32_t last);
    // A child class created below the class's objects as node type.
    void addChildClass(uint32_t tqlClass, node_type_t nodeType);
    void addGroup(int32_t group, uint32_t tqlClass);
    // A child class that belongs to a group; the group must exist.
    void addGroupChildClass(uint32_t tqlClass, int32_t group, node_type_t nodeType);
    // Siblings of this class share the class's primary-key space.
    void addSiblingClass(uint32_t tqlClass);
    void addPairwiseRule(MutualRestriction rule);

    // --- what the handlers read -------------------------------------------
    node_type_t nodeType() const { return nodeType_; }
    uint32_t tqlClass() const { return tqlClass_; }
    int32_t originCode() const { return originCode_; }
    const std::vector<PropertyEntry>& properties() const { return properties_; }
    const std::vector<uint32_t>& countProperties() const { return countProperties_; }
    const std::map<uint32_t, node_type_t>& childMap() const { return childMap_; }
    const std::set<node_type_t>& listedChildren() const { return listedChildren_; }
    const std::set<node_type_t>& allowedChildren() const { return allowedChildren_; }
    const std::map<int32_t, GroupRecord>& groups() const { return groups_; }
    const std::map<node_type_t, int32_t>& groupOfNodetype() const { return groupOfNodetype_; }
    const std::set<uint32_t>& primaryKeyClasses() const { return primaryKeyClasses_; }
    const std::set<MutualRestriction>& mutualRestrictions() const { return restrictions_; }

  private:
    friend void registerNodetype(std::unique_ptr<NodetypeSchema> schema);

    void checkPrimaryKey(ObjectHandler& handler, tqlengine::TqlObjectHandler& parent,
                         const ValueVector& values, const std::vector<size_t>& keys);
    // Whether the record holds the values of every key property.
    bool holdsKey(const mdb::ObjectBuffer& record, const ValueVector& values,
                  const std::vector<size_t>& keys) const;
    // Whether no stored record below the parent's object (other than the
    // handler's own) can hold the key: read from the records alone, with no
    // handler made for each; false also when that cannot be told.
    bool noStoredChildHolds(const ObjectHandler& handler, tqlengine::TqlObjectHandler& parent,
                            const ValueVector& values, const std::vector<size_t>& keys) const;
    void checkMutualRestrictions(ObjectHandler& handler, const ValueVector& values);
    // The entries' keys again, after the table changed.
    void rebuildKeys();
    // Kept out of findProperty, so that its found path stays small.
    [[noreturn, gnu::noinline, gnu::cold]] static void unknownProperty(uint32_t number);

    node_type_t nodeType_;
    uint32_t tqlClass_;
    int32_t originCode_;
    std::vector<PropertyEntry> properties_;
    // (number << 32) | subtype of each entry, the table's order: what a
    // lookup searches.
    std::vector<uint64_t> keys_;
    std::vector<uint32_t> countProperties_;
    std::map<uint32_t, node_type_t> childMap_;
    std::set<node_type_t> listedChildren_;
    std::set<node_type_t> allowedChildren_;
    std::map<int32_t, GroupRecord> groups_;
    std::map<node_type_t, int32_t> groupOfNodetype_;
    std::set<uint32_t> primaryKeyClasses_;
    std::set<MutualRestriction> restrictions_;
    std::vector<std::unique_ptr<PropertySchema>> owned_;
};

// The base of the classes that need no primary key.
class SingletonSchema : public NodetypeSchema {
  public:
    using NodetypeSchema::NodetypeSchema;
};

// Enters a complete class schema in the process's table, which keeps it for
// the life of the process. A non-singleton class without a primary-key
// property, a node type outside 0 to 88 and an occupied slot are
// assertions.
void registerNodetype(std::unique_ptr<NodetypeSchema> schema);
// The class schema of a node type; null above 88 or for an empty slot.
NodetypeSchema* nodetypeSchema(node_type_t nodeType);
// The classes whose objects an update may move to another parent, for
// GET_TQL_REPARENTABLE_CLASSES.
const std::set<uint32_t>& reparentableClasses();
// Empties the table (destroying its schemas) and the reparentable set, for
// a fresh start of the process's tables.
void clearClassSchemas();

// Every lookup of a property by a handler comes here: a binary search over
// the keys in the table's order, halving without branches on the
// comparisons, since the lookups of a request come in no order a branch
// predictor could learn.
inline size_t NodetypeSchema::findProperty(uint32_t number, int32_t subtype) const {
    uint64_t key = (uint64_t(number) << 32) | uint32_t(subtype);
    size_t n = keys_.size();
    if (n != 0) {
        const uint64_t* base = keys_.data();
        while (n > 1) {
            size_t half = n / 2;
            base = base[half] < key ? base + half : base;
            n -= half;
        }
        base += *base < key;
        size_t at = size_t(base - keys_.data());
        if (at < keys_.size() && uint32_t(*base >> 32) == number) {
            int32_t found = int32_t(uint32_t(*base));
            if (found == kAllSubtypes || found == subtype) return at;
        }
    }
    unknownProperty(number);
}

}  // namespace dbcache
