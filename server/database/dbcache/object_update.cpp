// The update path of stored objects: every change of a stored object's
// properties, its first values at creation and its moves to another
// parent. Nothing is written before the accounting: a conversion, a check
// or a constraint that refuses leaves the object and its ancestors as
// they were.
#include <optional>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/unknown_property.h"
#include "server/database/dbcache/abort_hook.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/moved_nodes.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/prop_update.h"
#include "server/database/dbcache/record_entries.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/transaction_lists.h"
#include "server/database/dbcache/tree_depth.h"
#include "server/database/dbcache/update_recovery.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/storage.h"

namespace dbcache {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kInherits = 59;
constexpr uint32_t kCheckName = 514;
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kSlaveBuild = 3805;
constexpr node_type_t kAgentCheckNodetype = 11;
// Skip given properties the class does not know.
constexpr int32_t kSkipUnknown = 0x8;
constexpr uint32_t kNotInheritable = pflag::const_ | pflag::noInherit;

bool copyModeOn = false;

// The slots of an update, released however it ends.
class Slots {
  public:
    explicit Slots(const std::vector<PropertyEntry>& entries) : entries_(entries) {
        values.resize(entries.size());
    }
    ~Slots() {
        for (size_t i = 0; i < entries_.size(); ++i) entries_[i].schema->releaseValue(values[i]);
    }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    ValueVector values;

  private:
    const std::vector<PropertyEntry>& entries_;
};

// The entry a given value updates: its number, for every subtype or the
// object's; none is npos.
constexpr size_t kNone = size_t(-1);
size_t matchEntry(const NodetypeSchema& schema, uint32_t number, int32_t subtype) {
    const std::vector<PropertyEntry>& entries = schema.properties();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].number == number &&
            (entries[i].subtype == kAllSubtypes || entries[i].subtype == subtype))
            return i;
    return kNone;
}

[[noreturn]] void unknownProperty(const std::string& name) {
    throw errors::tql_unknown_property(name);
}

DeltaMap negated(const ContributionMap& counts) {
    DeltaMap deltas;
    get_use_diff(deltas, counts, {});
    return deltas;
}

DeltaMap asDeltas(const ContributionMap& counts) {
    DeltaMap deltas;
    get_use_diff(deltas, {}, counts);
    return deltas;
}

size_t depth() { return mdb::engine().transactions.depth(); }

void abortTo(size_t level) {
    while (depth() > level) mdb::abortTransaction();
}

// Whether candidate is the object itself or lies below it.
bool inSubtree(mdb::NodeId object, mdb::NodeId candidate) {
    for (int hops = 0; candidate != mdb::kNullNodeId && hops < 4096; ++hops) {
        if (candidate == object) return true;
        tqlengine::TqlObjectHandlerRef h = idResolver().getHandler(candidate);
        ObjectHandler* o = asObjectHandler(h.get());
        if (o == nullptr) return false;
        candidate = o->parentId();
    }
    return false;
}

}  // namespace

void ObjectHandler::checkDepth(const std::optional<mdb::NodeId>& newParent) const {
    if (!stored()) {
        const mdb::NodeId parent = newParent ? *newParent : parent_;
        if (levelBelow(parent, nodeType_) > kMaxObjectLevel)
            throw errors::tql(10, tooDeepMessage());
        return;
    }
    if (!newParent || *newParent == parent_) return;
    // A move that does not lower the object is let through even in a tree
    // already too deep, so that such a branch can always be moved up.
    const int level = levelBelow(*newParent, nodeType_);
    if (level <= levelBelow(parent_, nodeType_)) return;
    if (level > kMaxObjectLevel ||
        level + subtreeHeight(id_, kMaxObjectLevel - level) > kMaxObjectLevel)
        throw errors::tql(10, tooDeepMessage());
}

bool copyMode() { return copyModeOn; }
void setCopyMode(bool on) { copyModeOn = on; }

int32_t ObjectHandler::tqlUpdate(const tql::version_t& expected, const tql::version_t& version,
                                 const tql::property_vector& updates, int32_t flags) {
    assertNotRecoveryOnly("tqlUpdate");
    if (!tql::versionEqual(reported_, expected)) throw errors::tql(3, "");
    const std::vector<PropertyEntry>& entries = schema_->properties();
    InheritanceChain chain(ref_, recoveryOnly_);
    Slots slots(entries);
    ValueVector& values = slots.values;
    const bool isStored = stored();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (isStored && appliesToSubtype(entries[i]))
            entries[i].schema->loadValue(chain, values[i]);
        else
            entries[i].schema->initialValue(values[i]);
    }
    ContributionMap oldCounts;
    if (isStored) addContributions(oldCounts, values, subtype_);

    // The inheritance source first: it decides what the values inherit.
    for (const tql::property_ptr& v : updates) {
        if (!v || v->name != kInherits) continue;
        size_t first = kNone;
        for (size_t i = 0; i < entries.size() && first == kNone; ++i)
            if (entries[i].number == kInherits) first = i;
        if (first == kNone) continue;
        auto* reference = dynamic_cast<const tql::property_object_t*>(v.get());
        if (reference == nullptr) throw errors::tql(9, "Type mismatch for property inherits");
        const bool hadSource = chain.hasInheritanceParent();
        mdb::NodeId source = mdb::kNullNodeId;
        if (v->is_null) {
            if (hadSource)
                for (ValueSlot& s : values) s.state &= ~pflag::inherited;
        } else {
            source = mdb::toNodeId(reference->value.id);
            if (!hadSource)
                for (size_t i = 0; i < entries.size(); ++i)
                    if (!entries[i].schema->has(kNotInheritable))
                        values[i].state |= pflag::inherited;
        }
        setInherits([&] { chain.setInheritsOverride(source); });
    }

    // The values that decide the subtype, then the subtype they give.
    int32_t subtype = subtype_;
    for (const tql::property_ptr& v : updates) {
        if (!v) continue;
        size_t i = matchEntry(*schema_, v->name, subtype);
        if (i == kNone || !entries[i].determinesSubtype) continue;
        entries[i].schema->fromTql(*v, *this, chain, values[i]);
        entries[i].schema->afterUpdate(*this, chain, values[i]);
    }
    subtype = schema_->subtypeOf(values, *this);

    bool skipped = false;
    bool copyGiven = false;
    tql::version_t copyVersion{};
    const tql::property_t* slaveBuild = nullptr;
    std::optional<mdb::NodeId> newParent;
    bool agentIdGiven = false;
    for (const tql::property_ptr& v : updates)
        if (v && v->name == kAgentId) agentIdGiven = true;
    for (const tql::property_ptr& v : updates) {
        if (!v) continue;
        if (v->name == kCheckName && nodeType_ == kAgentCheckNodetype) {
            // An agent check's name names the agent too, unless it is given.
            for (auto [number, text] : {std::pair{kAgentId, "agentId"}, std::pair{kName, "name"}}) {
                if (number == kAgentId && agentIdGiven) continue;
                size_t i = matchEntry(*schema_, number, subtype);
                if (i == kNone) {
                    if ((flags & kSkipUnknown) != 0) continue;
                    unknownProperty(text);
                }
                entries[i].schema->fromTql(*v, *this, chain, values[i]);
            }
            continue;
        }
        size_t i = matchEntry(*schema_, v->name, subtype);
        if (i == kNone) {
            if ((flags & kSkipUnknown) != 0) {
                skipped = true;
                continue;
            }
            unknownProperty(tql::propertyName(v->name));
        }
        if (v->name == kCopyVersionProperty && !v->is_null) {
            auto* given = dynamic_cast<const tql::property_version_t*>(v.get());
            if (given != nullptr) {
                copyGiven = true;
                copyVersion = given->value;
                if (copyVersion.first == 0 && copyVersion.second == 0) copyVersion = version;
                tql::property_version_t stamped(*given);
                stamped.value = copyVersion;
                entries[i].schema->fromTql(stamped, *this, chain, values[i]);
                continue;
            }
        }
        if (v->name == kSlaveBuild) {
            slaveBuild = v.get();
            continue;
        }
        entries[i].schema->fromTql(*v, *this, chain, values[i]);
        if (v->name == kParentIdProperty) {
            auto* parentValue = dynamic_cast<const mdb::PropertyNodeId*>(values[i].value.get());
            if (parentValue == nullptr || parentValue->value == mdb::kNullNodeId)
                throw errors::tql(10, "Null given for parentId property");
            const mdb::NodeId target = parentValue->value;
            tqlengine::TqlObjectHandlerRef h = idResolver().getHandler(target);
            ObjectHandler* p = asObjectHandler(h.get());
            // A parent inside the object's own subtree would cut the
            // subtree off the tree.
            if (p == nullptr || !p->stored() || p->schema() == nullptr ||
                idResolver().awaitingDeletion(*p) ||
                p->schema()->allowedChildren().count(nodeType_) == 0 ||
                (isStored && inSubtree(id_, target)))
                throw errors::tql(10, "Illegal value given for parentId property");
            newParent = target;
        }
    }
    if (slaveBuild != nullptr) {
        size_t i = matchEntry(*schema_, kSlaveBuild, subtype);
        if (i != kNone) {
            // A kept value records that the sender knew properties this
            // server does not.
            std::unique_ptr<tql::property_t> value = slaveBuild->clone();
            if (!skipped) value->is_null = true;
            entries[i].schema->fromTql(*value, *this, chain, values[i]);
        }
    }
    if (!copyGiven && !copyMode()) {
        size_t i = matchEntry(*schema_, kCopyVersionProperty, subtype);
        if (i == kNone) throw errors::tql(7, "Did not find property copyVersion");
        tql::property_version_t cleared(kCopyVersionProperty, {});
        cleared.is_null = true;
        entries[i].schema->fromTql(cleared, *this, chain, values[i]);
    }
    // The checks run with the subtype the values give.
    const int32_t oldSubtype = subtype_;
    subtype_ = subtype;
    try {
        for (size_t i = 0; i < entries.size(); ++i)
            if (appliesToSubtype(entries[i]) && entries[i].number != kParentIdProperty)
                entries[i].schema->afterUpdate(*this, chain, values[i]);
        schema_->checkConstraints(*this, values);
    } catch (...) {
        subtype_ = oldSubtype;
        throw;
    }
    subtype_ = oldSubtype;
    const int32_t newSubtype = schema_->subtypeOf(values, *this);
    {
        DeltaMap none;
        std::string message;
        if (!schema_->checkAccounting(*this, values, none, message))
            throw errors::tql(10, "Trying to set limits below the current usage");
    }
    // Last of the checks: it walks the ancestors (and, for a move, the
    // subtree), which the refusals above need not wait for.
    checkDepth(newParent);

    // From here on the update writes, inside one transaction level of its
    // own; a failure takes every level it began back and the handler's
    // fields with them.
    ContributionMap newCounts;
    addContributions(newCounts, values, newSubtype);
    const size_t level = depth();
    const mdb::NodeId oldParent = parent_;
    const tql::version_t oldStored = storedVersion_;
    const tql::version_t oldReported = reported_;
    const mdb::ObjectRef oldRef = ref_;
    if (!isStored && id_ == mdb::kNullNodeId) id_ = idResolver().allocateId();
    try {
        if (!newParent || *newParent == parent_) {
            DeltaMap deltas;
            get_use_diff(deltas, oldCounts, newCounts);
            if (deltas.empty())
                mdb::beginTransaction();
            else
                accountParent(deltas);
        } else {
            accountParent(negated(oldCounts));
            parent_ = *newParent;
            accountParent(asDeltas(newCounts));
            mdb::endTransaction(true);
            tqlengine::InheritanceContext context;
            subtype_ = newSubtype;
            revalidate(context, chain, values);
            subtype_ = oldSubtype;
            if (!context.failures.empty()) {
                std::string text = "MOVE_ERR{";
                bool first = true;
                for (const auto& [object, property] : context.failures) {
                    if (!first) text += ",";
                    first = false;
                    text += tql::id_t::toString(object) + ":" + tql::propertyName(property);
                }
                throw errors::tql(15, text + "}");
            }
            if (classNumber() == classid::Node) noteMovedNode(id_);
        }
        // The mark lists follow the object to its new values and parent,
        // also for a mark entry the record carries without a slot.
        for (size_t i = 0; i < entries.size(); ++i) {
            const PropertyEntry& e = entries[i];
            if (e.subtype != kAllSubtypes && e.subtype != newSubtype) continue;
            auto* marks = dynamic_cast<const PropertyMarkIndexSchema*>(e.schema);
            if (marks == nullptr) continue;
            std::optional<mdb::PropertyMarkIndex> mark;
            if (auto* held = dynamic_cast<const mdb::PropertyMarkIndex*>(values[i].value.get()))
                mark = *held;
            updateMark(e.number, marks->markPredicate(), parent_, oldParent, *this, mark, values);
            if (mark)
                values[i].value = std::make_unique<mdb::PropertyMarkIndex>(*mark);
            else
                values[i].value.reset();
            values[i].state = 0;
        }
        if (isStored) {
            for (uint32_t m : {kActiveMarkProperty, kInheritsMarkProperty}) {
                if (matchEntry(*schema_, m, newSubtype) != kNone) continue;
                // Nothing but the relink of that list changes the entry.
                if (valueEntry(chain.level(0), m) == nullptr) continue;
                std::optional<mdb::PropertyMarkIndex> mark = storedMark(*this, m);
                if (!mark) continue;
                updateMark(m, nullptr, parent_, oldParent, *this, mark, values);
                // The lists may have rewritten the entry meanwhile: what
                // the relink leaves is written over it.
                if (mark)
                    PropUpdate::put(std::make_unique<mdb::PropertyMarkIndex>(*mark)).commit(*this);
                else
                    PropUpdate::remove(m).commit(*this);
            }
        }
        storedVersion_ = version;
        if (copyGiven)
            reported_ = copyVersion;
        else if (!copyMode())
            reported_ = version;
        schema_->beforeStore(*this, version, values);
        subtype_ = newSubtype;
        mdb::ObjectRef ref = rewriteRecord(values, chain);
        cacheInsert(id_, ref, this);
        if (isStored) ::noteChanged(changedObjectId(id_));
        schema_->afterStore(*this);
        const bool outermost = depth() == 1;
        mdb::endTransaction(!(outermost && pendingAfterCommit() != 0));
    } catch (...) {
        parent_ = oldParent;
        storedVersion_ = oldStored;
        reported_ = oldReported;
        subtype_ = oldSubtype;
        if (!isStored && stored()) {
            // The new record goes with the transaction: so does its handle.
            cacheRemove(ref_, false);
            ref_ = oldRef;
        }
        abortTo(level);
        throw;
    }
    ::noteChanged(changedObjectId(id_));
    // Committed into an enclosing transaction, a new record is only as
    // certain as that one.
    if (!isStored && mdb::inTransaction()) forgetOnAbort(id_);
    assertWatched();
    forgetTsdbIndex();

    // The sibling-name index, from the new record.
    InheritanceChain stored(ref_, recoveryOnly_);
    enterSiblingIndex(siblingName(stored));
    return skipped ? 16 : 0;
}

}  // namespace dbcache
