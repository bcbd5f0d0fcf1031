/*
 * Keeps trees of MIB entries in step with a database subscription and answers lookups by OID. For
 * each node that arrives, a parent's createChild makes the matching object; a MIB object places
 * its entry in the tree it was given and removes it when it is updated or destroyed. Nested
 * domains share their parent's tree, while each mount point starts its own, so the same OID may be
 * defined once in each. Readers get the tree of a mount point from MibSubscriber and search it
 * there.
 */
#include "server/snmp/mib_tree.h"

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "common/text.h"

namespace snmp {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kSnmpId = 600;
constexpr uint32_t kDescription = 1800;
constexpr uint32_t kContainingTable = 1801;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kSnmpType = 2500;
constexpr uint32_t kDisplayHint = 2501;

// Treats a missing property and a null one alike, so callers need a single test.
const tql::property_t* present(const tql::select_result_t& node, uint32_t id) {
    const tql::property_t* p = node.findProperty(id);
    return p == nullptr || p->is_null ? nullptr : p;
}

std::string textOf(const tql::select_result_t& node, uint32_t id) {
    std::string out;
    if (const tql::property_t* p = present(node, id)) p->getString(out);
    return out;
}

[[noreturn]] void unexpectedChild(const tql::select_result_t& node) {
    throw error::EFatal("Got unexpected child of Domain: " + tql::className(node.class_));
}

using Object = tql::IncrementalSubscriber::Object;

// One MIB object of the database and its place in the tree. While placed_ is true, the slot under
// oid_ is this object's; the destructor and each update give it up through forget.
class MibMibObject : public Object {
  public:
    MibMibObject(Object* parent, std::unique_ptr<tql::select_result_t> node,
                 std::shared_ptr<MibTree> tree)
        : Object(parent, std::move(node)), tree_(std::move(tree)) {
        // Inside a constructor the call reaches this class's own onUpdate; tree_, oid_ and placed_
        // are already initialised by then.
        onUpdate(true);
    }
    ~MibMibObject() override { forget(); }

    void onUpdate(bool) override {
        // The old slot goes first, because the update may have changed the OID and the entry would
        // otherwise remain under the former one, or collide with itself under the same one.
        forget();
        const auto* oid = dynamic_cast<const tql::property_oid_t*>(present(*node, kSnmpId));
        if (oid == nullptr)
            error::assertFail("Missing snmpId in object " + tql::id_t::toString(node->id));
        // Each update builds a new entry instead of altering the old, so a reader still holding
        // the former reference sees no half-changed values.
        auto entry = std::make_shared<MibEntry>();
        entry->oid = oid->value;
        entry->objectId = node->id;
        entry->name = textOf(*node, kName);
        if (const tql::property_t* type = present(*node, kSnmpType)) {
            uint32_t value = 0;
            if (const auto* e = dynamic_cast<const tql::property_enum_t*>(type))
                value = e->value;
            else
                type->getUint(value);
            entry->type = static_cast<int32_t>(value);
        }
        entry->displayHint = textOf(*node, kDisplayHint);
        entry->description = textOf(*node, kDescription);
        if (const tql::property_t* unit = present(*node, kUnit)) {
            // A unit that cannot be parsed is logged and left unset; the entry itself is still
            // placed.
            try {
                tql::blob_t blob;
                unit->getBlob(blob);
                entry->unit = units::Unit::fromBlob(std::string(blob.begin(), blob.end()));
            } catch (const error::EParseError& e) {
                log_message("Error parsing unit from database object " +
                                tql::id_t::toString(node->id) + ": " + e.text(),
                            0);
            }
        }
        if (const auto* table =
                dynamic_cast<const tql::property_oid_t*>(present(*node, kContainingTable)))
            entry->containingTable = table->value;
        // The first object to define an OID keeps it. The later one returns with placed_ still
        // false, so its removal does not erase the other's slot.
        auto [it, inserted] = tree_->entries().emplace(entry->oid, MibTree::Slot{node->id, entry});
        if (!inserted) {
            log_message("Warning: MibObjects " + tql::id_t::toString(it->second.objectId) +
                            " and " + tql::id_t::toString(node->id) + " both define OID:" +
                            oidToString(entry->oid),
                        0);
            return;
        }
        oid_ = entry->oid;
        placed_ = true;
    }

  private:
    void forget() {
        if (!placed_) return;
        tree_->entries().erase(oid_);
        placed_ = false;
    }

    // Shared with the domains above: whichever object goes last, the tree
    // it erases from is still there.
    std::shared_ptr<MibTree> tree_;
    ObjId oid_;
    bool placed_ = false;
};

// A domain hands its own tree on to nested domains and MIB objects, which puts all their entries
// on one level regardless of nesting. A mount point below it gets only the subscriber and brings a
// tree of its own.
class MibDomain : public Object {
  public:
    MibDomain(Object* parent, std::unique_ptr<tql::select_result_t> node,
              std::shared_ptr<MibTree> tree, MibSubscriber& subscriber)
        : Object(parent, std::move(node)), tree_(std::move(tree)), subscriber_(subscriber) {}

    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> child) override;

  private:
    std::shared_ptr<MibTree> tree_;
    MibSubscriber& subscriber_;
};

}  // namespace

// Registers itself with the subscriber by id for as long as it lives, which is how lookups by
// mount point find its tree and domain.
class MibSubscriber::MibMountPoint : public Object {
  public:
    // The id is read from the member through this->node, as the parameter of the same name has
    // already been moved from.
    MibMountPoint(Object* parent, std::unique_ptr<tql::select_result_t> node,
                  MibSubscriber& subscriber)
        : Object(parent, std::move(node)), subscriber_(subscriber), id_(this->node->id) {
        subscriber_.mountPoints()[id_] = this;
    }
    ~MibMountPoint() override {
        auto it = subscriber_.mountPoints().find(id_);
        // The entry is erased only if it still points here: another object with the same id may
        // have registered since, and its entry must stay.
        if (it != subscriber_.mountPoints().end() && it->second == this)
            subscriber_.mountPoints().erase(it);
    }

    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> child) override {
        if (child->class_ != classid::Domain) unexpectedChild(*child);
        return std::make_unique<MibDomain>(this, std::move(child), tree, subscriber_);
    }
    void childAdded(Object* child, bool) override {
        // Remembers the domain below the mount point for domainForMountPoint; until one is added
        // the id is empty.
        if (child->node->class_ == classid::Domain) domain = child->node->id;
    }

    std::shared_ptr<MibTree> tree = std::make_shared<MibTree>();
    tql::id_t domain;

  private:
    MibSubscriber& subscriber_;
    tql::id_t id_;
};

namespace {

// Defined down here because it creates MibMountPoint objects and needs that class complete.
std::unique_ptr<Object> MibDomain::createChild(std::unique_ptr<tql::select_result_t> child) {
    switch (child->class_) {
        case classid::Domain:
            return std::make_unique<MibDomain>(this, std::move(child), tree_, subscriber_);
        case classid::MibObject:
            return std::make_unique<MibMibObject>(this, std::move(child), tree_);
        case classid::MountPoint:
            return std::make_unique<MibSubscriber::MibMountPoint>(this, std::move(child),
                                                                  subscriber_);
        default:
            unexpectedChild(*child);
    }
}

}  // namespace

MibSubscriber::MibSubscriber()
    : root_(std::make_shared<MibTree>()), empty_(std::make_shared<const MibTree>()) {}
MibSubscriber::~MibSubscriber() {
    // The objects go with the base, before the trees they refer to: free
    // them here while the trees still stand.
    setInResponse(inResponse());
}

std::unique_ptr<tql::IncrementalSubscriber::Object> MibSubscriber::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    return std::make_unique<MibDomain>(nullptr, std::move(node), root_, *this);
}

// An empty id means the root tree. An unknown mount point yields a shared empty tree instead of
// null, so callers can search the result without a test, though each lookup in it throws
// db_anomaly.
std::shared_ptr<const MibTree> MibSubscriber::treeForMountPoint(const tql::id_t& mountPoint) const {
    if (mountPoint.empty()) return root_;
    auto it = mountPoints_.find(mountPoint);
    return it == mountPoints_.end() ? empty_ : it->second->tree;
}

tql::id_t MibSubscriber::domainForMountPoint(const tql::id_t& mountPoint) const {
    if (mountPoint.empty()) return tql::id_t{0, 1};
    auto it = mountPoints_.find(mountPoint);
    return it == mountPoints_.end() ? tql::id_t{} : it->second->domain;
}

MibEntryRef MibTree::findMibEntry(const ObjId& oid) const {
    auto it = map_.find(oid);
    if (it == map_.end()) throw errors::db_anomaly(oidToString(oid) + " not found");
    return it->second.entry;
}

MibEntryRef MibTree::nextMibEntry(const ObjId& oid) const {
    // Strictly greater: passing the OID last returned gives the one after it, so repeated calls
    // step through the tree until the exception marks its end.
    auto it = map_.upper_bound(oid);
    if (it == map_.end()) throw errors::db_anomaly("No objects follow " + oidToString(oid));
    return it->second.entry;
}

// Finds the longest entry that is a prefix of the OID, the OID itself included. With entries
// 1.3.6.1.2 and 1.3.6.1.2.1.1, a search for 1.3.6.1.2.5 first meets 1.3.6.1.2.1.1, which is no
// prefix; shortened to 1.3.6.1.2, it finds that entry. The shortening is needed because entries of
// a sibling branch can sort between an OID and its prefix. An empty OID goes straight to the
// exception.
MibEntryRef MibTree::findMibPrefix(const ObjId& oid) const {
    ObjId c = oid;
    while (!c.empty()) {
        auto it = map_.upper_bound(c);
        if (it != map_.begin()) {
            --it;
            if (isPrefixOf(it->first, c)) return it->second.entry;
        }
        c.pop_back();
    }
    throw errors::db_anomaly("Prefix of " + oidToString(oid) + " not found");
}

// Falls back to the numeric form when no entry is a prefix, so an unknown OID still gives a usable
// text.
std::string MibTree::oidToName(const ObjId& oid) const {
    try {
        const MibEntryRef e = findMibPrefix(oid);
        return suffixedName(e->name, e->oid, oid);
    } catch (const errors::db_anomaly&) {
        return oidToString(oid);
    }
}

}  // namespace snmp
