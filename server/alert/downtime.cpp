/*
 * Holds a live tree of downtime plans and turns changes in it into notification jobs. The
 * subscriber mirrors the selected tree as Owner, Plan and Event objects, and an Event enters
 * itself in its plan's list sorted by start and end, which get_downtimes reads. Between beginPatch
 * and endPatch the owners of changed plans are collected in changed_, and their ids then go to the
 * createJobs_ callback. createDowntimeJobs takes an object id, walks from the root to that object
 * to settle the alert group and node, and creates a job for each member path that asks for
 * downtimes.
 */
#include "server/alert/downtime.h"

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/utime.h"
#include "server/alert/alert_config.h"
#include "server/alert/job_store.h"
#include "server/alert/node_checks.h"
#include "server/alert/status_jobs.h"
#include "server/alert/subscriptions.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace alert {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kStartTime = 305;
constexpr uint32_t kEndTime = 336;
constexpr uint32_t kActive = 502;
constexpr uint32_t kUser = 517;
constexpr uint32_t kComment = 524;
constexpr uint32_t kForDowntimes = 1227;
constexpr int32_t kRepeated = 1;
constexpr int32_t kAllProperties = 2;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

void trace(const std::string& text) {
    if (logEnabled(kTrace)) log_message(text, kTrace);
}

[[noreturn]] void unhandled(const char* record, uint32_t class_) {
    throw error::EFatal(std::string("Unhandled child of ") + record + ": " +
                        tql::className(class_));
}

int64_t dateOrZero(const tql::select_result_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    // Missing and null dates both become 0; as a start that means already running, as an end
    // already over.
    if (p == nullptr || p->is_null) return 0;
    int64_t out = 0;
    p->getDate(out);
    return out;
}

std::unique_ptr<tql::select_node_t> planPattern() {
    // Built anew on each call, because addNext takes ownership and the plan hangs below four
    // different classes.
    auto plan = tql::select_node_t::create(classid::Plan, 0);
    plan->addNext(tql::select_node_t::create(classid::ExpectedEvent, kAllProperties));
    plan->addNext(tql::select_node_t::create(classid::UnexpectedEvent, kAllProperties));
    return plan;
}

const char* recordName(uint32_t class_) {
    switch (class_) {
        case classid::Domain:
            return "Domain";
        case classid::Node:
            return "Node";
        case classid::CheckGroup:
            return "CheckGroup";
        default:
            return "Check";
    }
}

}  // namespace

std::unique_ptr<tql::select_node_t> downtimePattern() {
    // The tree is put together from the leaves up, since each node is moved into its parent.
    // Domains and check groups are marked as repeated so that nesting of either is followed;
    // groups have no plan of their own in the pattern.
    auto accumulation = tql::select_node_t::create(classid::CheckAccumulation, 0);
    accumulation->addNext(planPattern());
    auto check = tql::select_node_t::create(classid::Check, 0);
    // Plans of inactive checks, and of the accumulations below them, do not enter the tree, so
    // get_downtimes finds nothing for those objects.
    check->where.push_back(
        tql::condition_t{tql::property_boolean_t::create(kActive, true), tql::REL_EQ});
    check->addNext(planPattern());
    check->addNext(std::move(accumulation));
    auto group = tql::select_node_t::create(classid::CheckGroup, kRepeated);
    group->addNext(std::move(check));
    auto node = tql::select_node_t::create(classid::Node, 0);
    node->addNext(planPattern());
    node->addNext(std::move(group));
    auto domain = tql::select_node_t::create(classid::Domain, kRepeated);
    domain->addNext(planPattern());
    domain->addNext(std::move(node));
    return domain;
}

// ---- Records ----

DowntimeSubscriber::Owner::Owner(DowntimeSubscriber& subscriber, Object* parent,
                                 std::unique_ptr<tql::select_result_t> node_)
    : Object(parent, std::move(node_)), subscriber_(subscriber) {}

std::unique_ptr<tql::IncrementalSubscriber::Object> DowntimeSubscriber::Owner::createChild(
    std::unique_ptr<tql::select_result_t> child) {
    const uint32_t own = node->class_;
    const uint32_t c = child->class_;
    // A plan may hang below an owner of whatever class, so it is taken before the class rules; a
    // child that fits neither raises EFatal.
    if (c == classid::Plan) return std::make_unique<Plan>(subscriber_, this, std::move(child));
    bool accepted = false;
    switch (own) {
        case classid::Domain:
            accepted = c == classid::Domain || c == classid::Node;
            break;
        case classid::Node:
            accepted = c == classid::CheckGroup;
            break;
        case classid::CheckGroup:
            accepted = c == classid::Check || c == classid::CheckGroup;
            break;
        default:
            // The pattern brings accumulations below their checks, each with
            // a plan of its own.
            accepted = c == classid::CheckAccumulation;
            break;
    }
    if (!accepted) unhandled(recordName(own), c);
    return std::make_unique<Owner>(subscriber_, this, std::move(child));
}

DowntimeSubscriber::Plan::Plan(DowntimeSubscriber& subscriber, Object* parent,
                               std::unique_ptr<tql::select_result_t> node_)
    : Object(parent, std::move(node_)), subscriber_(subscriber) {}

std::unique_ptr<tql::IncrementalSubscriber::Object> DowntimeSubscriber::Plan::createChild(
    std::unique_ptr<tql::select_result_t> child) {
    if (child->class_ != classid::ExpectedEvent && child->class_ != classid::UnexpectedEvent)
        unhandled("Plan", child->class_);
    return std::make_unique<Event>(*this, std::move(child));
}

DowntimeSubscriber::Event::Event(Plan& plan, std::unique_ptr<tql::select_result_t> node_)
    : Object(&plan, std::move(node_)), plan_(plan) {
    // The first call enters the event in the plan's list; position_ is still empty then.
    onUpdate(true);
}

DowntimeSubscriber::Event::~Event() {
    // The list holds bare pointers, so an event must take itself out before it goes. This does not
    // mark the plan as changed.
    if (position_) plan_.events_.erase(*position_);
}

std::unique_ptr<tql::IncrementalSubscriber::Object> DowntimeSubscriber::Event::createChild(
    std::unique_ptr<tql::select_result_t> child) {
    unhandled("Event", child->class_);
}

void DowntimeSubscriber::Event::onUpdate(bool) {
    const int64_t end = dateOrZero(*node, kEndTime);
    // The start of an unexpected event is taken as 0, which sorts it ahead of later starts and
    // makes it count as running.
    const int64_t start =
        node->class_ == classid::UnexpectedEvent ? 0 : dateOrZero(*node, kStartTime);
    bool noted = false;
    // noted records a change of user or comment, which leaves the key alone. A property absent
    // from the node makes the cast yield null and keeps the remembered value.
    if (const auto* user = dynamic_cast<const tql::property_object_t*>(node->findProperty(kUser))) {
        if (user->is_null) {
            if (!user_.empty()) {
                user_ = {};
                noted = true;
            }
        } else if (user->value.id != user_) {
            user_ = user->value.id;
            noted = true;
        }
    }
    if (const auto* comment =
            dynamic_cast<const tql::property_string_t*>(node->findProperty(kComment))) {
        if (!comment->is_null && comment->value != comment_) {
            comment_ = comment->value;
            noted = true;
        }
    }
    const std::pair<int64_t, int64_t> key{start, end};
    start_ = start;
    end_ = end;
    if (!position_) {
        position_ = plan_.events_.emplace(key, this);
        plan_.subscriber_.markChanged(plan_);
    } else if ((*position_)->first == key) {
        if (noted) plan_.subscriber_.markChanged(plan_);
    } else {
        // A map key cannot be altered in place, so the entry is moved: an end shifted from 200 to
        // 300 takes it from {100, 200} to {100, 300}.
        plan_.events_.erase(*position_);
        position_ = plan_.events_.emplace(key, this);
        plan_.subscriber_.markChanged(plan_);
    }
}

// ---- The subscriber ----

DowntimeSubscriber::DowntimeSubscriber(CreateJobs createJobs) : createJobs_(std::move(createJobs)) {}

std::unique_ptr<tql::IncrementalSubscriber::Object> DowntimeSubscriber::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    return std::make_unique<Owner>(*this, nullptr, std::move(node));
}

void DowntimeSubscriber::start(queues::childqueue& q) { subscribe(*this, q, downtimePattern()); }

void DowntimeSubscriber::stop() { cancel(*this); }

void DowntimeSubscriber::markChanged(const Plan& plan) {
    // Outside a patch changed_ is empty, so events that arrive then create no jobs. The set takes
    // the owner's id, not the plan's, and several changed events of one plan give a single id.
    if (changed_ && plan.parent != nullptr) changed_->insert(plan.parent->node->id);
}

void DowntimeSubscriber::beginPatch() { changed_.emplace(); }

void DowntimeSubscriber::endPatch() {
    // beginPatch must have run, or there is no set to move from. The set is taken out and closed
    // before the callbacks, so they run outside the patch.
    std::set<tql::id_t> changed = std::move(*changed_);
    changed_.reset();
    if (createJobs_)
        for (const tql::id_t& id : changed) createJobs_(id);
}

void DowntimeSubscriber::onPatch(dbms::Return_Tql_Select_Patch_Data&) { beginPatch(); }
void DowntimeSubscriber::onDeletePatch(dbms::Return_Tql_Select_Delete_Patch_Data&) { beginPatch(); }
void DowntimeSubscriber::afterPatch() { endPatch(); }
void DowntimeSubscriber::afterDeletePatch() { endPatch(); }

std::vector<DowntimeEntry> DowntimeSubscriber::get_downtimes(const tql::id_t& object,
                                                             int64_t now) const {
    std::vector<DowntimeEntry> out;
    const Object* x = find(object);
    if (x == nullptr) return out;
    trace("get_downtimes got object");
    const Plan* plan = nullptr;
    for (const auto& [id, child] : x->children)
        if (child->node->class_ == classid::Plan) plan = static_cast<const Plan*>(child);
    if (plan == nullptr) return out;
    trace("get_downtimes got plan");
    for (const auto& [key, event] : plan->events()) {
        trace("get_downtimes got event");
        // The end is exclusive. At 500, an event from 300 to 500 is left out, one from 400 to 600
        // is returned with start 0 because it is running, and one from 700 to 900 keeps its start.
        if (now >= event->end()) continue;
        out.push_back({now < event->start() ? event->start() : 0, event->end(), event->user(),
                       event->comment()});
    }
    return out;
}

// ---- The jobs ----

void createDowntimeJobs(Decisions& d, const tql::id_t& x) {
    log_message("Downtime for: " + idText(x));
    try {
        tql::object_ref_t target;
        target.id = x;
        // The inner node is tied to x by its condition and the repeated outer node matches what
        // lies above, so the result is a chain from the root down to x with the alertGroup of each
        // step.
        auto self = tql::select_node_t::createWithProperties(classid::Dot, {prop::alertGroup}, 0);
        self->where.push_back(
            tql::condition_t{tql::property_object_t::create(0, target), tql::REL_EQ});
        auto chain =
            tql::select_node_t::createWithProperties(classid::Dot, {prop::alertGroup}, kRepeated);
        chain->addNext(std::move(self));
        std::unique_ptr<tql::select_result_t> result =
            tqlutil::selectOne(tql::rootDomainId(), std::move(chain), 0, d.link);
        if (result == nullptr) return log_message("Exit 1");

        tql::id_t group;
        tql::id_t node;
        const tql::select_result_t* at = result.get();
        // Walks down the chain letting later values replace earlier ones, so the setting nearest
        // to x wins. With group A on the domain, an inherit marker on the node and group B on the
        // check, the result is B; with an inherit marker on the check too it is A.
        for (;;) {
            if (at->class_ == classid::MountPoint) return log_message("Exit 1");
            if (at->class_ == classid::Node || at->class_ == classid::DomainExport) node = at->id;
            if (const tql::property_t* g = at->findProperty(prop::alertGroup)) {
                // An explicit null clears the group inherited from above, whereas the two inherit
                // markers leave it in place.
                if (g->is_null) {
                    group = {};
                } else {
                    tql::object_ref_t ref;
                    g->getObject(ref);
                    if (ref.id != inheritFromNode() && ref.id != inheritFromDomain()) group = ref.id;
                }
            }
            if (at->id == x) break;
            if (at->children.empty() || !at->children.front()) return log_message("Exit 1");
            at = at->children.front().get();
        }
        // A downtime job is delivered about a node: a plan of a domain has
        // none to name.
        if (node.empty()) return log_message("No node for downtime of " + idText(x));

        std::set<tql::id_t> members;
        d.conf.groupMembers(members, group);
        for (const tql::id_t& p : members) {
            const tql::select_result_t* path = d.conf.path(p);
            if (path == nullptr) {
                // The name just serves the log line, so a failed lookup leaves it empty and the
                // message is still written.
                std::string name;
                try {
                    std::unique_ptr<tql::property_t> n =
                        tqlutil::getProperty(group, classid::AlertGroup, kName, d.link);
                    if (n && !n->is_null) n->getString(name);
                } catch (const errors::tql&) {
                }
                log_message("AlertPath " + idText(p) + " in AlertGroup '" + name +
                            "' no longer exists");
                continue;
            }
            const tql::property_t* wants = path->findProperty(kForDowntimes);
            bool on = false;
            // A missing, null or unreadable setting counts as no.
            if (wants == nullptr || wants->is_null || !wants->getBoolean(on) || !on) continue;
            trace("Create downtime notificatiton job for alertpath...");
            // Each path has its own try, so one failed create does not keep the others from their
            // jobs.
            try {
                tql::property_vector v;
                tql::object_ref_t ref;
                ref.id = p;
                addObjectProperty(v, prop::path, ref);
                addEnumProperty(v, prop::method, unsignedOf(*path, prop::method, 0), kPathTypeEnum);
                ref.id = node;
                addObjectProperty(v, prop::alertNotifyNode, ref);
                ref.id = x;
                addObjectProperty(v, prop::alertNotifyObject, ref);
                addEnumProperty(v, prop::alertNotifyJobType, kDowntimeJob, kJobTypeEnum);
                addDateProperty(v, prop::transmissionDue, d.now());
                const tqlutil::CreateResult made =
                    tqlutil::create(tql::rootDomainId(), classid::NotificationJob, v, 0, d.link);
                trace("Created NotificationJob id " + idText(made.new_id));
            } catch (const errors::tql& e) {
                log_message("Notification job create failed: " + e.text());
            }
        }
    } catch (const errors::tql& e) {
        // Database errors from the steps above end here in the log and do not reach the caller.
        log_message("Exception in ???{" + idText(x) + "}???: " + e.text());
    }
}

}  // namespace alert
