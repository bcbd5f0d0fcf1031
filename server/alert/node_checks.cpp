/*
 * Mirrors domains, nodes, checks and their relatives from a subscription and works out which alert
 * group applies to each. A record either names a group or inherits the group of a record above it;
 * the group's member paths then come from the alert configuration. When a record's paths change,
 * the sync callback gets its id and the new set. Inheriting records are registered with their
 * source, so a change runs down the chain from source to dependants. Each source must have its own
 * group resolved before its dependants read it.
 */
#include "server/alert/node_checks.h"

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "server/alert/job_store.h"
#include "server/alert/subscriptions.h"

namespace alert {

namespace {

constexpr uint32_t kActive = 502;
constexpr uint32_t kCheckinFrequency = 200;
constexpr int32_t kRepeated = 1;
// The "$" mark of the checks' pattern node.
constexpr int32_t kCheckFlags = 4;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

// The text is composed only when the trace is on: a full select result
// passes here once per object.
template <class Text>
void trace(Text&& text) {
    if (logEnabled(kTrace)) log_message(text(), kTrace);
}

std::unique_ptr<tql::select_node_t> wantingGroup(uint32_t class_id, int32_t flags) {
    return tql::select_node_t::createWithProperties(class_id, {prop::alertGroup}, flags);
}

}  // namespace

// A reserved id stored in place of a real group. On a check it refers to the node above, but on a
// check accumulation to the check above.
const tql::id_t& inheritFromNode() {
    static const tql::id_t id{0, 2};
    return id;
}

// The reserved id for taking the group from the nearest domain above; recompute honours it on
// checks, nodes, domains and domain exports.
const tql::id_t& inheritFromDomain() {
    static const tql::id_t id{0, 3};
    return id;
}

// The tree is built from the leaves up, because addNext takes ownership of each finished child.
// Nodes appear twice: once on the way to their active checks, and once on their own account when
// they have a check-in frequency.
std::unique_ptr<tql::select_node_t> nodeCheckPattern() {
    auto domain = tql::select_node_t::create(classid::Domain, kRepeated);

    auto accumulation = wantingGroup(classid::CheckAccumulation, 0);
    tql::condition_list active;
    active.push_back(tql::condition_t{tql::property_boolean_t::create(kActive, true), tql::REL_EQ});
    auto check = wantingGroup(classid::Check, kCheckFlags);
    check->where = std::move(active);
    check->addNext(std::move(accumulation));
    auto group = tql::select_node_t::create(classid::CheckGroup, kRepeated);
    group->addNext(std::move(check));
    auto node = wantingGroup(classid::Node, 0);
    node->addNext(std::move(group));
    domain->addNext(std::move(node));

    auto checkingIn = wantingGroup(classid::Node, 0);
    auto noFrequency = std::make_unique<tql::property_uint_t>();
    noFrequency->name = kCheckinFrequency;
    // Not equal to null: this selects the nodes where the property has a value.
    noFrequency->is_null = true;
    checkingIn->where.push_back(tql::condition_t{std::move(noFrequency), tql::REL_NE});
    domain->addNext(std::move(checkingIn));

    domain->addNext(wantingGroup(classid::DomainExport, 0));
    domain->addNext(wantingGroup(classid::Domain, 0));
    return domain;
}

// ---- Records ----

NodeCheckSubscriber::NCObject::NCObject(NodeCheckSubscriber& subscriber, Object* parent,
                                        std::unique_ptr<tql::select_result_t> node_)
    : Object(parent, std::move(node_)),
      subscriber_(subscriber),
      paths_(subscriber.conf_.membersOf({})) {
    // paths_ already holds the empty group's members here, so a new record whose group has the
    // same members causes no sync call. The base class must have stored node and parent first, as
    // recompute reads both.
    recompute();
}

// Unlinks both ways, so source and dependants may be destroyed in either order without leaving a
// dangling pointer. The set is erased directly because removeDependingChild can throw, which a
// destructor must not do. Dependants keep their last group until they are recomputed.
NodeCheckSubscriber::NCObject::~NCObject() {
    if (source_ != nullptr) source_->dependants_.erase(this);
    for (NCObject* d : dependants_) d->source_ = nullptr;
}

std::unique_ptr<tql::IncrementalSubscriber::Object> NodeCheckSubscriber::NCObject::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    return std::make_unique<NCObject>(subscriber_, this, std::move(node));
}

void NodeCheckSubscriber::NCObject::onUpdate(bool direct) {
    trace([&] { return "onUpdate called on " + idText(node->id); });
    // Changes in a source do not rely on this call; they arrive through the source's own
    // recompute.
    if (direct) recompute();
}

// The search starts at the parent, so a domain that inherits finds the domain above and not
// itself. Intermediate records such as check groups are skipped.
NodeCheckSubscriber::NCObject* NodeCheckSubscriber::NCObject::above(uint32_t class_id) const {
    for (Object* p = parent; p != nullptr; p = p->parent)
        if (p->node->class_ == class_id) return static_cast<NCObject*>(p);
    return nullptr;
}

void NodeCheckSubscriber::NCObject::addDependingChild(NCObject* child) {
    if (!dependants_.insert(child).second)
        throw error::EFatal("Double insert in addDependingChild");
}

void NodeCheckSubscriber::NCObject::removeDependingChild(NCObject* child) {
    if (dependants_.erase(child) == 0) throw error::EFatal("Did not delete depending child");
}

// Keeps source_ and the source's dependants_ in step; null detaches the record. The early return
// matters, as recompute calls this each time, mostly with the source unchanged.
void NodeCheckSubscriber::NCObject::inheritFrom(NCObject* source) {
    if (source == source_) return;
    if (source_ != nullptr) source_->removeDependingChild(this);
    source_ = source;
    if (source_ != nullptr) source_->addDependingChild(this);
}

void NodeCheckSubscriber::NCObject::recompute() {
    trace([&] { return "In update of " + idText(node->id); });
    // Guards the static_cast in above, which relies on the ancestors being records of this type.
    if (parent != nullptr && dynamic_cast<NCObject*>(parent) == nullptr)
        error::assertFail("cast failed in NCObject::onUpdate");
    const tql::property_t* value = node->findProperty(prop::alertGroup);
    // Records selected without the property, such as check groups, stop here and keep an empty
    // group. A property that is present but null goes on and resolves to no group.
    if (value == nullptr) return;
    tql::id_t own;
    if (!value->is_null) {
        tql::object_ref_t ref;
        value->getObject(ref);
        own = ref.id;
    }

    // Which record this one inherits from, if it asks to; an object that
    // asks with nothing above it has no group at all.
    bool inherits = false;
    uint32_t from = 0;
    switch (node->class_) {
        case classid::Check:
            if (own == inheritFromNode())
                inherits = true, from = classid::Node;
            else if (own == inheritFromDomain())
                inherits = true, from = classid::Domain;
            break;
        case classid::Domain:
        case classid::Node:
        case classid::DomainExport:
            if (own == inheritFromDomain()) inherits = true, from = classid::Domain;
            break;
        case classid::CheckAccumulation:
            if (own == inheritFromNode()) inherits = true, from = classid::Check;
            break;
        default:
            own = {};
            break;
    }
    const tql::id_t before = group_;
    if (inherits) {
        NCObject* source = above(from);
        inheritFrom(source);
        // The source's group is already resolved, so one step is enough. If a domain has group
        // 1.7, its node holds 0.3, a check there 0.2 and the check's accumulation 0.2, all four
        // end up with 1.7.
        group_ = source != nullptr ? source->group_ : tql::id_t{};
    } else {
        inheritFrom(nullptr);
        group_ = own;
    }

    AlertConfSubscriber::Members paths = subscriber_.conf_.membersOf(group_);
    // The pointers are compared first, which spares comparing the sets when both are the same
    // object.
    if (paths == paths_ || *paths == *paths_) {
        // The same paths under another group: the jobs stay, but whoever
        // inherits from here must follow the new group, or a later change
        // of its members would pass them by.
        if (group_ == before) return;
    } else {
        trace([&] { return "Calling sync for " + idText(node->id); });
        // Stored before the callback and before the dependants run, so that both see this record's
        // new state.
        paths_ = std::move(paths);
        if (subscriber_.sync_) subscriber_.sync_(node->id, *paths_);
    }
    // A copy: a dependant's recompute may change this set.
    const std::set<NCObject*> dependants = dependants_;
    for (NCObject* d : dependants) {
        // Each dependant must still point back here; recomputing it reads group_ through that
        // link.
        if (d->source_ != this) error::assertFail("parent/notify mismatch");
        d->recompute();
    }
}

// ---- The subscriber ----

NodeCheckSubscriber::NodeCheckSubscriber(const AlertConfSubscriber& conf, SyncJobs sync)
    : conf_(conf), sync_(std::move(sync)) {}

std::unique_ptr<tql::IncrementalSubscriber::Object> NodeCheckSubscriber::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    return std::make_unique<NCObject>(*this, nullptr, std::move(node));
}

void NodeCheckSubscriber::start(queues::childqueue& q) { subscribe(*this, q, nodeCheckPattern()); }

void NodeCheckSubscriber::stop(queues::childqueue& q) { cancelLater(*this, q); }

// An empty id means either that the object is unknown here or that no group applies to it.
tql::id_t NodeCheckSubscriber::effectiveGroup(const tql::id_t& id) const {
    const auto* record = dynamic_cast<const NCObject*>(find(id));
    return record == nullptr ? tql::id_t{} : record->group_;
}

// Matches the resolved group, so objects that merely inherit it are found too. Ids are added to
// users without clearing it first.
void NodeCheckSubscriber::usersOfGroup(std::set<tql::id_t>& users, const tql::id_t& group) const {
    for (const auto& [key, object] : objects()) {
        const auto* record = static_cast<const NCObject*>(object);
        // Without the property test, a search for the empty group would also return check groups,
        // whose group_ is never set.
        if (record->group_ == group && record->node->findProperty(prop::alertGroup) != nullptr)
            users.insert(record->node->id);
    }
}

}  // namespace alert
