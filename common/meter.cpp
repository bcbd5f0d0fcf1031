/*
 * Builds the tree of metrics and resolves name paths in it. Constructors either link the object
 * into one of three pending lists or, once Registry::ready is set, add it to its group directly;
 * publishing drains the lists into the groups. Groups hold plain pointers and own none of their
 * members, so destructors on both sides cut the links. A lookup passes from object to object, each
 * consuming its part of the path, while tables collect instance names on the way.
 */
#include "common/meter.h"

#include <algorithm>

namespace meter {

// The process-wide registry state. Plain pointers and a flag, constant
// initialised, so that static metrics of any translation unit may link
// themselves in before any dynamic initialisation has run.
struct Registry {
    static constinit bool ready;
    static constinit Group* groups;
    static constinit Table* tables;
    static constinit Metric* metrics;

    template <typename T, typename Next>
    static void unlink(T*& head, T* item, Next next) {
        // Walks the links rather than the items, so removing the head and removing a later item
        // are the same assignment. An item that is not in the list changes nothing.
        for (T** p = &head; *p != nullptr; p = &((*p)->*next)) {
            if (*p == item) {
                *p = item->*next;
                return;
            }
        }
    }

    static Group& parentOf(Object* o) { return o->parent() ? *o->parent() : root(); }
    static void publish();
};

constinit bool Registry::ready = false;
constinit Group* Registry::groups = nullptr;
constinit Table* Registry::tables = nullptr;
constinit Metric* Registry::metrics = nullptr;

// Created on the first call, so it is usable during static initialisation in any order. The
// RootTag constructor bypasses registration, because the root belongs to no group.
Group& root() {
    // Never destroyed: static metrics of other translation units leave it in
    // their destructors, which may run after this function's statics die.
    static Group* const r = new Group(Group::RootTag{});
    return *r;
}

bool ready() { return Registry::ready; }

// ---- Group ----

Group::Group(RootTag) : Object(nullptr, "") {}

Group::Group(Group* parent, std::string name) : Group(parent, std::move(name), Kind::group) {}

Group::Group(Group* parent, std::string name, Kind kind)
    : Object(parent, std::move(name)), is_table_(kind == Kind::table) {
    // Without this return a table would be registered twice, once as a group and once as a table,
    // and the second attempt would hit the duplicate name assertion.
    if (is_table_) return;  // the table's own constructor registers it
    if (Registry::ready) {
        Registry::parentOf(this).addGroup(this);
    } else {
        next_pending_ = Registry::groups;
        Registry::groups = this;
        pending_ = true;
    }
}

Group::~Group() {
    if (pending_) Registry::unlink(Registry::groups, this, &Group::next_pending_);
    // Leaving the parent group keeps it from holding a dangling pointer; a pending object or the
    // root has no attachment to undo.
    if (attached_ != nullptr) attached_->removeMember(this);
    // The members outlive their container's bookkeeping, not the container.
    for (Group* g : groups_) g->attached_ = nullptr;
    // Members destroyed later see a null attachment and do not call removeMember on this dead
    // group.
    for (Table* t : tables_) t->attached_ = nullptr;
    for (Metric* m : metrics_) m->attached_ = nullptr;
}

void Group::addName(const std::string& name, Object* member) {
    // emplace keeps an existing entry, so a clash never replaces the first member. The add
    // functions call this before they touch their vectors or the attachment.
    if (!index_.emplace(name, member).second)
        error::assertFail("Attempt to add duplicate metric name: " + name);
}

void Group::addGroup(Group* group) {
    addName(group->name(), group);
    groups_.push_back(group);
    group->attached_ = this;
}

void Group::addTable(Table* table) {
    addName(table->name(), table);
    tables_.push_back(table);
    table->attached_ = this;
}

void Group::addMetric(Metric* metric) {
    addName(metric->name(), metric);
    metrics_.push_back(metric);
    metric->attached_ = this;
}

void Group::removeMember(Object* member) {
    auto it = index_.find(member->name());
    // The name is dropped only while it maps to this very object, so another member's entry cannot
    // be lost.
    if (it != index_.end() && it->second == member) index_.erase(it);
    std::erase(groups_, member);
    std::erase(tables_, member);
    std::erase(metrics_, member);
}

Object* Group::member(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
}

// Consumes one name and hands the rest to that member. For "event", "proc", "dbms", "time" the
// root takes "event", that group takes "proc", the table takes "dbms" and "time", and the metric
// receives an empty rest and returns itself.
Metric* Group::find(std::unique_ptr<Instance>& instance, PathIterator pos, PathIterator end) {
    if (pos == end) return nullptr;
    Object* m = member(*pos);
    if (m == nullptr) return nullptr;
    return m->find(instance, pos + 1, end);
}

// ---- Table ----

Table::Table(Group* parent, std::string name) : Group(parent, std::move(name), Kind::table) {
    if (Registry::ready) {
        Registry::parentOf(this).addTable(this);
    } else {
        next_pending_table_ = Registry::tables;
        Registry::tables = this;
        pending_ = true;
    }
}

Table::~Table() {
    if (pending_) {
        Registry::unlink(Registry::tables, this, &Table::next_pending_table_);
        // ~Group runs next and would otherwise search the list of pending groups for this table,
        // which was never in it.
        pending_ = false;
    }
}

Metric* Table::find(std::unique_ptr<Instance>& instance, PathIterator pos, PathIterator end) {
    if (pos == end) return nullptr;
    auto* stack = dynamic_cast<InstanceStack*>(instance.get());
    if (stack == nullptr) {
        auto fresh = std::make_unique<InstanceStack>();
        stack = fresh.get();
        // Ownership moves to the caller's pointer, while the raw pointer stays valid for the push
        // below. The instance stays filled even if the lookup then fails.
        instance = std::move(fresh);
    }
    stack->push(*pos);
    // The qualified call avoids virtual dispatch, which would come back here and take the member's
    // name for another instance.
    return Group::find(instance, pos + 1, end);
}

// ---- Metric ----

Metric::Metric(Group* parent, std::string name, std::string unit, std::string description)
    : Object(parent, std::move(name)),
      unit_(std::move(unit)),
      description_(std::move(description)) {
    if (Registry::ready) {
        Registry::parentOf(this).addMetric(this);
    } else {
        next_pending_ = Registry::metrics;
        Registry::metrics = this;
        pending_ = true;
    }
}

Metric::~Metric() {
    if (pending_) Registry::unlink(Registry::metrics, this, &Metric::next_pending_);
    if (attached_ != nullptr) attached_->removeMember(this);
}

Metric* Metric::find(std::unique_ptr<Instance>&, PathIterator pos, PathIterator end) {
    return pos == end ? this : nullptr;
}

void TimingCallback::report(Answer& answer, Instance* instance) {
    // Stands in when the path crossed no table or the instance is of another kind, so the callback
    // always gets a valid reference.
    static const InstanceStack kNoInstances;
    const auto* stack = dynamic_cast<const InstanceStack*>(instance);
    TimingRecord r = callback_(stack != nullptr ? *stack : kNoInstances);
    answer.timingValue(r.count, r.minimum, r.maximum, r.total, r.sum_squares);
}

// ---- publishing ----

void publishPending() { Registry::publish(); }

void Registry::publish() {
    // From here on a newly constructed object joins its group directly instead of a pending list.
    Registry::ready = true;
    // The lists hold the newest first; the objects are added in the order
    // of their construction, so that a listing follows the declarations.
    // The lists are emptied: publishing again adds nothing twice.
    std::vector<Group*> groups;
    // Copied into vectors first, since the loops below clear each link as they go. If A was
    // constructed before B, the list reads B, A and the reverse iteration adds A, then B.
    for (Group* g = Registry::groups; g != nullptr; g = g->next_pending_) groups.push_back(g);
    std::vector<Table*> tables;
    for (Table* t = Registry::tables; t != nullptr; t = t->next_pending_table_) tables.push_back(t);
    std::vector<Metric*> metrics;
    for (Metric* m = Registry::metrics; m != nullptr; m = m->next_pending_) metrics.push_back(m);
    Registry::groups = nullptr;
    Registry::tables = nullptr;
    Registry::metrics = nullptr;
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
        Group* g = *it;
        // Clearing the flag before the add keeps the destructor from searching a list the object
        // has left.
        g->pending_ = false;
        g->next_pending_ = nullptr;
        if (g != &root()) Registry::parentOf(g).addGroup(g);
    }
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
        Table* t = *it;
        t->pending_ = false;
        t->next_pending_table_ = nullptr;
        Registry::parentOf(t).addTable(t);
    }
    for (auto it = metrics.rbegin(); it != metrics.rend(); ++it) {
        Metric* m = *it;
        m->pending_ = false;
        m->next_pending_ = nullptr;
        Registry::parentOf(m).addMetric(m);
    }
}

namespace {
// Must stay above the metric that takes its address: objects within one translation unit are
// constructed in order of declaration.
Group meteringGroup(nullptr, "metering");
MicroSecondTiming meteringTimeMetric(&meteringGroup, "time", "us",
                                     "Time spent in metering routines");
}  // namespace

MicroSecondTiming& meteringTime() { return meteringTimeMetric; }

}  // namespace meter
