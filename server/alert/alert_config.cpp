/*
 * Mirrors the alert groups and alert paths of all domains through an incremental subscription and
 * answers lookups on them. The ACObject records form the tree; when a group changes or goes, its
 * record asks usersOf which objects use it and passes each to the resync or prune callback given
 * to connect. start opens the subscription and stop cancels it.
 */
#include "server/alert/alert_config.h"

#include "common/class_names.h"
#include "common/logging.h"
#include "server/alert/node_checks.h"
#include "server/alert/subscriptions.h"

namespace alert {

namespace {

constexpr uint32_t kMembers = 1300;
constexpr int32_t kRepeated = 1;
constexpr int32_t kAllProperties = 2;

}  // namespace

// Groups hang directly below a domain, paths one level deeper below a user. Both are fetched with
// all properties, which groupMembers and path depend on.
std::unique_ptr<tql::select_node_t> alertConfPattern() {
    auto domain = tql::select_node_t::create(classid::Domain, kRepeated);
    domain->addNext(tql::select_node_t::create(classid::AlertGroup, kAllProperties));
    auto user = tql::select_node_t::create(classid::User, 0);
    user->addNext(tql::select_node_t::create(classid::AlertPath, kAllProperties));
    domain->addNext(std::move(user));
    return domain;
}

// Each record keeps a reference to the subscriber and hands it on to its children, so the
// subscriber must outlive them.
AlertConfSubscriber::ACObject::ACObject(AlertConfSubscriber& conf, Object* parent,
                                        std::unique_ptr<tql::select_result_t> node)
    : Object(parent, std::move(node)), conf_(conf) {}

std::unique_ptr<tql::IncrementalSubscriber::Object> AlertConfSubscriber::ACObject::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    return std::make_unique<ACObject>(conf_, this, std::move(node));
}

void AlertConfSubscriber::ACObject::onUpdate(bool direct) {
    // A group refreshed only because an ancestor was replaced has not
    // changed itself.
    if (node->class_ != classid::AlertGroup || !direct) return;
    const std::set<tql::id_t> users = conf_.usersOf(node->id);
    if (users.empty() || !conf_.resync_) return;
    std::set<tql::id_t> members;
    // Read once and reused for every user, as the members are the same for all of them.
    conf_.groupMembers(members, node->id);
    for (const tql::id_t& object : users) conf_.resync_(object, members);
}

void AlertConfSubscriber::ACObject::childRemoved(Object* child, bool) {
    if (child->node->class_ != classid::AlertGroup || !conf_.prune_) return;
    // The empty set tells prune_ that no member of the removed group remains.
    for (const tql::id_t& object : conf_.usersOf(child->node->id)) conf_.prune_(object, {});
}

void AlertConfSubscriber::connect(const NodeCheckSubscriber* users, SyncJobs resync,
                                  SyncJobs prune) {
    // users is borrowed, not owned, and has to stay valid while updates can arrive. With a null
    // users no group has users, and an empty callback is skipped.
    users_ = users;
    resync_ = std::move(resync);
    prune_ = std::move(prune);
}

std::unique_ptr<tql::IncrementalSubscriber::Object> AlertConfSubscriber::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    return std::make_unique<ACObject>(*this, nullptr, std::move(node));
}

std::set<tql::id_t> AlertConfSubscriber::usersOf(const tql::id_t& group) const {
    std::set<tql::id_t> users;
    if (users_ != nullptr) users_->usersOfGroup(users, group);
    return users;
}

void AlertConfSubscriber::start(queues::childqueue& q) { subscribe(*this, q, alertConfPattern()); }

void AlertConfSubscriber::stop() { cancel(*this); }

// Adds to paths without clearing it, so several groups can be gathered in one set. An empty id is
// silently ignored, while an unknown one, or one of another class, is logged.
void AlertConfSubscriber::groupMembers(std::set<tql::id_t>& paths, const tql::id_t& group) const {
    if (group.empty()) return;
    const Object* record = find(group);
    if (record == nullptr || record->node->class_ != classid::AlertGroup) {
        log_message("AlertGroup " + tql::id_t::toString(group) + " no longer exists");
        return;
    }
    const tql::property_t* members = record->node->findProperty(kMembers);
    // A group without members is normal and leaves paths as it was, with no log entry.
    if (members == nullptr || members->is_null) return;
    if (const auto* set = dynamic_cast<const tql::property_object_set_t*>(members))
        for (const tql::object_ref_t& ref : set->value) paths.insert(ref.id);
}

AlertConfSubscriber::Members AlertConfSubscriber::membersOf(const tql::id_t& group) const {
    // One shared empty set answers every empty id without an allocation.
    static const Members none = std::make_shared<const std::set<tql::id_t>>();
    if (group.empty()) return none;
    if (auto it = members_.find(group); it != members_.end()) return it->second;
    auto members = std::make_shared<std::set<tql::id_t>>();
    groupMembers(*members, group);
    // A missing group is not kept: each asker logs it.
    if (find(group) == nullptr) return members;
    return members_[group] = std::move(members);
}

// The result points into the record and is valid only while that record keeps its node. An id of
// another class gives null, just like an unknown one.
const tql::select_result_t* AlertConfSubscriber::path(const tql::id_t& id) const {
    const Object* record = find(id);
    if (record == nullptr || record->node->class_ != classid::AlertPath) return nullptr;
    return record->node.get();
}

}  // namespace alert
