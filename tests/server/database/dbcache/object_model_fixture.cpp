/*
 * Builds the small object model the tests run against: five node classes over dbcache property
 * kinds, some of which are extended to record their calls or to refuse a value. The update code
 * calls the classes' hooks, and those of the check class append a line to steps(), which a test
 * compares with the order it expects. forbiddenParent() works the other way round: a test sets it
 * and the node's guard property reads it. Both are shared by the whole process, so a test calls
 * openObjectWorld() first, which resets them and stores the domain the test builds under.
 */
#include "tests/server/database/dbcache/object_model_fixture.h"

#include <memory>
#include <utility>

#include "common/class_names.h"
#include "common/errors.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/record_entries.h"
#include "server/database/dbcache/reference_kinds.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/string_kinds.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/dbcache/fixture.h"

namespace objtest {

namespace {

using dbcache::InheritanceChain;
using dbcache::ObjectHandler;
using dbcache::ValueSlot;
using dbcache::ValueVector;
using namespace dbcache::pflag;

// The suffix lets one string comparison check both the order of the hooks and which of them run
// inside a transaction.
std::string tx() { return mdb::inTransaction() ? "+" : ""; }

// A count of the object's own, rolled up to its ancestors.
class CountOf : public dbcache::PropertyCountSchema {
  public:
    // The base and inner_ must get the same id and flags, since the base describes the property
    // while inner_ handles its values. Both start from a count of 0.
    CountOf(uint32_t id, uint32_t flags)
        : PropertyCountSchema(id, flags, std::make_shared<const dbcache::StoredCount>(id, 0)),
          inner_(id, flags, 0) {}
    // From here on each override hands its arguments unchanged to inner_. An operation that is not
    // forwarded would not get the plain count's behaviour.
    void initialValue(ValueSlot& out) const override { inner_.initialValue(out); }
    void loadValue(InheritanceChain& chain, ValueSlot& out) const override {
        inner_.loadValue(chain, out);
    }
    void fromTql(const tql::property_t& value, ObjectHandler& handler, InheritanceChain& chain,
                 ValueSlot& slot) const override {
        inner_.fromTql(value, handler, chain, slot);
    }
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override {
        inner_.afterUpdate(handler, chain, slot);
    }
    void serialize(mdb::SerializationCache& target, InheritanceChain& chain,
                   ValueSlot& slot) const override {
        inner_.serialize(target, chain, slot);
    }
    void releaseValue(ValueSlot& slot) const override { inner_.releaseValue(slot); }
    int compare(const mdb::Property& a, const mdb::Property& b) const override {
        return inner_.compare(a, b);
    }
    std::unique_ptr<tql::property_t> encode(const ValueSlot& slot, InheritanceChain& chain,
                                            uint32_t context) const override {
        return inner_.encode(slot, chain, context);
    }
    void encodeInto(InheritanceChain& chain, tql::property_map& map,
                    uint32_t context) const override {
        inner_.encodeInto(chain, map, context);
    }
    void loadStored(mdb::Property& out, InheritanceChain& chain) const override {
        inner_.loadStored(out, chain);
    }

  private:
    // Holds behaviour, not a count: the values live in the slots passed in.
    dbcache::CountKind inner_;
};

// A text whose conversions and checks the steps record.
class RecordingText : public dbcache::StringKind {
  public:
    using dbcache::StringKind::StringKind;
    // The step is recorded before the base converts, so a conversion that throws still leaves its
    // line. The id tells the properties apart: the comment gives "fromTql 524", the selector
    // "fromTql 1004".
    void fromTql(const tql::property_t& value, ObjectHandler& handler, InheritanceChain& chain,
                 ValueSlot& slot) const override {
        steps().push_back("fromTql " + std::to_string(id()) + tx());
        dbcache::StringKind::fromTql(value, handler, chain, slot);
    }
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override {
        steps().push_back("afterUpdate " + std::to_string(id()) + tx());
        dbcache::StringKind::afterUpdate(handler, chain, slot);
    }
};

// Refuses a node below forbiddenParent().
class GuardText : public dbcache::StringKind {
  public:
    using dbcache::StringKind::StringKind;
    // The base check runs first, so its errors come before the guard's. The guard's own text is
    // not looked at: the parent alone decides. The test for null keeps an unset forbiddenParent()
    // from matching an object whose parent id is null too.
    void afterUpdate(ObjectHandler& handler, InheritanceChain& chain,
                     ValueSlot& slot) const override {
        dbcache::StringKind::afterUpdate(handler, chain, slot);
        if (handler.parentId() == forbiddenParent() && forbiddenParent() != mdb::kNullNodeId)
            throw errors::tql(10, "guard refuses the parent");
    }
};

// Every class the target may have must be listed: {Domain, kMountPointClass} lets a node lie below
// either.
std::unique_ptr<dbcache::PropertyNodeIdSchema> reference(uint32_t id, uint32_t flags,
                                                         std::set<uint32_t> classes) {
    auto s = std::make_unique<dbcache::PropertyNodeIdSchema>(id, flags);
    for (uint32_t c : classes) s->allowClass(c);
    return s;
}

// The sibling name of every class: the comment, when there is one.
class ObjectClass : public dbcache::NodetypeSchema {
  public:
    using NodetypeSchema::NodetypeSchema;
    // Leaves the result untouched when the name is not selected or there is no comment, so the
    // caller finds no entry rather than an empty text. Only level 0 of the chain is read: a
    // comment found further along it gives no sibling name.
    void encodeComputed(ObjectHandler&, InheritanceChain& chain,
                        const tql::select_node_t& selection, tql::property_map& result) override {
        if (selection.wanted_properties.count(kSiblingName) == 0) return;
        mdb::PropertyString comment(kComment);
        if (!dbcache::loadOptional(comment, chain.level(0))) return;
        result[kSiblingName] = tql::property_string_t::create(kSiblingName, comment.value);
    }
};

class DomainClass : public ObjectClass {
  public:
    // A domain may lie below a domain, so counts and moves can run through several levels. The
    // limit is nullable, and a domain without one is not capped.
    DomainClass() : ObjectClass(kDomainType, classid::Domain) {
        addProperty(reference(kParentId, noInherit | nullable, {classid::Domain}));
        addProperty(std::make_unique<dbcache::StringKind>(kName, primaryKey));
        addProperty(std::make_unique<CountOf>(kNodes, noInherit));
        addProperty(std::make_unique<dbcache::UnsignedKind>(kNodeLimit, noInherit | nullable));
        addProperty(std::make_unique<dbcache::StringKind>(kComment, nullable | noInherit));
        addChildClass(classid::Domain, kDomainType);
        addChildClass(classid::Node, kNodeType);
        addChildClass(kMountPointClass, kMountPointType);
    }
    // A domain is the origin of what lies below it.
    tql::origin_t tqlOrigin(tql::origin_t, ObjectHandler& handler) override {
        // Starts from a fresh origin instead of the one passed in, so nothing of that one survives
        // past a domain.
        tql::origin_t origin;
        origin.domain_id = handler.id();
        return origin;
    }
    // A domain with a cap takes no more nodes than it allows.
    bool checkAccounting(ObjectHandler& handler, ValueVector& values, dbcache::DeltaMap& deltas,
                         std::string& message) override {
        size_t limit = findProperty(kNodeLimit, handler.subtype());
        size_t count = findProperty(kNodes, handler.subtype());
        // An empty slot ends here as well, because dynamic_cast turns a null pointer into null: no
        // stored limit means no cap.
        auto* cap = dynamic_cast<const dbcache::StoredUnsigned*>(values[limit].value.get());
        if (cap == nullptr) return true;
        auto* held = dynamic_cast<const dbcache::StoredCount*>(values[count].value.get());
        // Signed 64 bits, so a negative delta can be added and the sum compared without wrapping.
        // With a cap of 0, nothing held and one node moving in, now is 0 + 1 = 1 and is refused.
        // With a cap of 1 the same move passes, since reaching the cap is allowed.
        int64_t now = held != nullptr ? held->value : 0;
        auto d = deltas.find(kNodes);
        if (d != deltas.end()) now += d->second;
        if (now <= int64_t(cap->value)) return true;
        message = "Node limit reached";
        return false;
    }
};

class NodeClass : public ObjectClass {
  public:
    // There is no kNodes entry: a node is counted by the domains above it and keeps no count
    // itself.
    NodeClass() : ObjectClass(kNodeType, classid::Node) {
        addProperty(reference(kParentId, noInherit, {classid::Domain, kMountPointClass}));
        addProperty(std::make_unique<dbcache::StringKind>(kName, primaryKey | noInherit));
        addProperty(std::make_unique<dbcache::StringKind>(kComment, nullable | noInherit));
        addProperty(std::make_unique<GuardText>(kGuard, nullable | noInherit));
        addChildClass(classid::Check, kCheckType);
        addChildClass(classid::MultiCheck, kAgentCheckType);
    }
    void accountingContributions(dbcache::ContributionMap& contributions, ObjectHandler&,
                                 const ValueVector&) override {
        // Each node adds one whatever its values are, and += keeps what the map already holds
        // under this key.
        contributions[kNodes] += 1;
    }
};

// The mark index below uses this to decide whether an object is marked. A position past the end of
// the values, an empty slot or a value that is not text counts as unmarked.
bool marked(const dbcache::NodetypeSchema& schema, int32_t subtype, const ValueVector& values) {
    const size_t at = schema.findProperty(kComment, subtype);
    auto* text = at < values.size()
                     ? dynamic_cast<const mdb::PropertyString*>(values[at].value.get())
                     : nullptr;
    return text != nullptr && text->value == "marked";
}

class CheckClass : public ObjectClass {
  public:
    // The order of the entries shows in the tests: the comment stands before the selector, so its
    // afterUpdate is recorded first. kComment is the one property here without noInherit, so it is
    // the one that the inheritance tests can take from a kInherits source.
    CheckClass() : ObjectClass(kCheckType, classid::Check) {
        addProperty(reference(kParentId, noInherit, {classid::Node}));
        addProperty(std::make_unique<dbcache::StringKind>(kName, primaryKey | noInherit));
        addProperty(reference(kInherits, noInherit | nullable, {classid::Check}));
        addProperty(std::make_unique<dbcache::PropertyMarkIndexSchema>(
            kActiveMark, noInherit | nullable, &marked));
        addProperty(std::make_unique<RecordingText>(kComment, nullable));
        addProperty(std::make_unique<dbcache::PropertyTSDBBlockSchema>(kTsdbIndex, noInherit));
        addProperty(std::make_unique<dbcache::PropertyTSDBBlockSchema>(kSecondSeries, noInherit));
        addProperty(std::make_unique<dbcache::StringKind>(kPreset, const_ | nullable | noInherit));
        addProperty(std::make_unique<dbcache::StringKind>(kUnset, const_ | nullable | noInherit));
        // The last argument makes this entry the subtype selector. An update that gives it
        // converts it twice, once to find the subtype and once in the main pass.
        addProperty(std::make_unique<RecordingText>(kSelector, nullable | noInherit),
                    dbcache::kAllSubtypes, true);
    }
    int32_t subtypeOf(const ValueVector& values, ObjectHandler& handler) override {
        // One update shows this line three times, because the base's constraint check also asks
        // for the subtype.
        steps().push_back("subtypeOf" + tx());
        return NodetypeSchema::subtypeOf(values, handler);
    }
    void checkConstraints(ObjectHandler& handler, ValueVector& values) override {
        steps().push_back("checkConstraints" + tx());
        NodetypeSchema::checkConstraints(handler, values);
    }
    // Accepts any deltas, so a check never refuses an update for its limits.
    bool checkAccounting(ObjectHandler&, ValueVector&, dbcache::DeltaMap&, std::string&) override {
        steps().push_back("checkAccounting" + tx());
        return true;
    }
    void accountingContributions(dbcache::ContributionMap&, ObjectHandler&,
                                 const ValueVector&) override {
        // Adds nothing to the map, so checks are not counted. An update calls it twice, for the
        // old counts and for the new.
        steps().push_back("contributions" + tx());
    }
    void beforeStore(ObjectHandler&, const tql::version_t&, ValueVector&) override {
        steps().push_back("beforeStore" + tx());
    }
    void afterStore(ObjectHandler&) override { steps().push_back("afterStore" + tx()); }
    void encodeComputed(ObjectHandler& handler, InheritanceChain& chain,
                        const tql::select_node_t& selection, tql::property_map& result) override {
        // Recorded only when the name is selected, so encoding other properties leaves steps()
        // unchanged.
        if (selection.wanted_properties.count(kSiblingName) != 0)
            steps().push_back("siblingName" + tx());
        ObjectClass::encodeComputed(handler, chain, selection, result);
    }
    // The single template sets kPreset and leaves out kUnset, although both are const in the
    // class.
    void templatesOf(dbcache::TemplateEntries& out, ObjectHandler&) override {
        out.emplace_back();
        tql::appendStringProperty(out.back(), kPreset, "preset");
    }
};

class AgentCheckClass : public ObjectClass {
  public:
    // There is no kCheckName entry: a check name given to an agent check ends up in kName and,
    // when no agent id comes with it, in kAgentId too.
    AgentCheckClass() : ObjectClass(kAgentCheckType, classid::MultiCheck) {
        addProperty(reference(kParentId, noInherit, {classid::Node}));
        addProperty(std::make_unique<dbcache::StringKind>(kName, primaryKey | noInherit));
        addProperty(std::make_unique<dbcache::StringKind>(kAgentId, nullable | noInherit));
    }
};

class MountPointClass : public ObjectClass {
  public:
    // Without a kNodes entry the mount point keeps no count, and nodes below it are not added to
    // the domain above.
    MountPointClass() : ObjectClass(kMountPointType, kMountPointClass) {
        addProperty(reference(kParentId, noInherit, {classid::Domain}));
        addProperty(std::make_unique<dbcache::StringKind>(kName, primaryKey | noInherit));
        addChildClass(classid::Node, kNodeType);
    }
};

template <class C>
std::unique_ptr<dbcache::NodetypeSchema> make() {
    // Each call builds a new schema that the caller owns.
    return std::make_unique<C>();
}

}  // namespace

std::vector<std::string>& steps() {
    // Lines pile up across calls until somebody clears the list, so a test that compares it clears
    // it just before the update it looks at.
    static std::vector<std::string> list;
    return list;
}

NodeId& forbiddenParent() {
    // Stays set until it is assigned again, which openObjectWorld() does for the next test.
    static NodeId id = mdb::kNullNodeId;
    return id;
}

const std::vector<dbcache::ClassFactory>& objectFactories() {
    static const std::vector<dbcache::ClassFactory> table = {
        &make<DomainClass>, &make<NodeClass>, &make<CheckClass>, &make<AgentCheckClass>,
        &make<MountPointClass>};
    return table;
}

NodeId openObjectWorld() {
    // The world is opened first and the shared state reset after it, so nothing recorded up to
    // then reaches the test.
    dbtest::openHandlerWorld(objectFactories());
    steps().clear();
    forbiddenParent() = mdb::kNullNodeId;
    NodeId domain = dbtest::freshId();
    // The name contains the id, so domains of several worlds opened in one process do not share a
    // primary key below the root.
    dbtest::Record(domain, dbcache::kRootId, kDomainType)
        .text(kName, "objects " + mdb::toString(domain))
        .store();
    return domain;
}

}  // namespace objtest
