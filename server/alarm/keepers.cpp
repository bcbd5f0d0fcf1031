#include "server/alarm/keepers.h"

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/meter.h"
#include "common/property.h"

namespace alarmlogic {

namespace {

constexpr uint32_t kDebug = 32;

meter::IntegerGauge numObjsGauge(nullptr, "num_objs", "",
                                 "The number of Checks/Nodes that have a status color");

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

const tql::property_t* present(const tql::select_result_t& node, uint32_t prop) {
    const tql::property_t* p = node.findProperty(prop);
    return (p == nullptr || p->is_null) ? nullptr : p;
}

int32_t readInt(const tql::select_result_t& node, uint32_t prop, int32_t fallback) {
    const tql::property_t* p = present(node, prop);
    if (p == nullptr) return fallback;
    if (const auto* e = dynamic_cast<const tql::property_enum_t*>(p))
        return static_cast<int32_t>(e->value);
    double v = 0;
    p->getScalar(v);
    return static_cast<int32_t>(v);
}

std::string readString(const tql::select_result_t& node, uint32_t prop) {
    std::string text;
    if (const tql::property_t* p = present(node, prop)) p->getString(text);
    return text;
}

CountKeeper* findCountKeeper(const tql::id_t& id) {
    auto& keepers = registry().countKeepers;
    auto it = keepers.find(id);
    return it == keepers.end() ? nullptr : it->second;
}

// The class of a counted status as (unknown, warn, alert) membership.
bool classOf(int32_t status, int& u, int& w, int& a) {
    u = w = a = 0;
    switch (status) {
        case kStatusNA:
        case kStatusGood:
            return true;
        case kStatusUninitialized:
        case kStatusUnknown:
            u = 1;
            return true;
        case kStatusWarning:
            w = 1;
            return true;
        case kStatusAlert:
            a = 1;
            return true;
        default:
            return false;
    }
}

[[noreturn]] void wrongChild(const tql::select_result_t& node, const std::string& parent) {
    throw error::EFatal("Got " + tql::className(node.class_) + " as child of " + parent);
}

void addCount(uint32_t& count, int delta) {
    if (delta > 0 && count == UINT32_MAX) error::assertFail("Counting overflow");
    if (delta < 0 && count == 0) error::assertFail("Counting underflow");
    count = static_cast<uint32_t>(static_cast<int64_t>(count) + delta);
}

// 0 none, 1 unknown, 2 warn, 3 alert: the most serious class with a count.
int topClass(uint32_t u, uint32_t w, uint32_t a) { return a ? 3 : w ? 2 : u ? 1 : 0; }

}  // namespace

Registry& registry() {
    static Registry r;
    return r;
}

uint64_t numObjs() { return numObjsGauge.value; }

// ---- CountKeeper

CountKeeper::CountKeeper(CountKeeper* parent, ResultPtr node_)
    : Object(parent, std::move(node_)), parentKeeper_(parent) {
    plan_down_count = parent ? parent->plan_down_count : 0;
    registry().countKeepers[node->id] = this;
}

CountKeeper::~CountKeeper() {
    if (unknownCount != 0 || warnCount != 0 || alertCount != 0)
        error::assertFail("Non-zero counts upon destruction of CountKeeper[" + idText(node->id) +
                          "] parent[" + (parentKeeper_ ? idText(parentKeeper_->node->id) : "") +
                          "]");
    for (const auto& id : dependsOnSet)
        if (CountKeeper* k = findCountKeeper(id)) k->dependsOnUsers.erase(node->id);
    for (const auto& id : stationDeps)
        if (CountKeeper* k = findCountKeeper(id)) k->stationUsers.erase(node->id);
    auto& keepers = registry().countKeepers;
    auto it = keepers.find(node->id);
    if (it != keepers.end() && it->second == this) keepers.erase(it);
}

ObjectPtr CountKeeper::createChild(ResultPtr child) {
    return Object::createChild(std::move(child));
}

void CountKeeper::onUpdate(bool) { refreshLinks(); }

void CountKeeper::addCounts(int du, int dw, int da) {
    for (CountKeeper* k = this; k != nullptr; k = k->parentKeeper_) {
        const int before = topClass(k->unknownCount, k->warnCount, k->alertCount);
        addCount(k->alertCount, da);
        addCount(k->warnCount, dw);
        addCount(k->unknownCount, du);
        if (topClass(k->unknownCount, k->warnCount, k->alertCount) != before)
            registry().count_queue.insert(k->node->id);
        if (logEnabled(kDebug))
            log_message("Updated counts for " + idText(k->node->id) + " becoming (" +
                            std::to_string(k->unknownCount) + ", " + std::to_string(k->warnCount) +
                            ", " + std::to_string(k->alertCount) + ")",
                        kDebug);
    }
}

uint32_t CountKeeper::ownStationLocale(uint32_t inherited) const {
    if (node->class_ == classid::DomainExport) return 0;
    if (const tql::property_t* p = present(*node, kStationLocale)) {
        double v = 0;
        p->getScalar(v);
        return static_cast<uint32_t>(v);
    }
    return inherited;
}

void CountKeeper::refreshLinks() {
    const tql::id_t& self = node->id;
    if (const tql::property_t* p = node->findProperty(kDependsOn)) {
        std::set<tql::id_t> next;
        if (!p->is_null) {
            tql::object_set_t set;
            p->getObjectSet(set);
            for (const auto& ref : set) next.insert(ref.id);
        }
        for (const auto& id : next)
            if (!dependsOnSet.count(id))
                if (CountKeeper* k = findCountKeeper(id)) k->dependsOnUsers.insert(self);
        for (const auto& id : dependsOnSet)
            if (!next.count(id))
                if (CountKeeper* k = findCountKeeper(id)) k->dependsOnUsers.erase(self);
        dependsOnSet = std::move(next);
    }
    const uint32_t locale = ownStationLocale(parentKeeper_ ? parentKeeper_->stationLocale : 0);
    if (locale != stationLocale) {
        stationLocale = locale;
        relinkStation();
        handDownStation();
    }
}

void CountKeeper::relinkStation() {
    const tql::id_t& self = node->id;
    for (const auto& id : stationDeps)
        if (CountKeeper* k = findCountKeeper(id)) k->stationUsers.erase(self);
    stationDeps.clear();
    for (CountKeeper* k = this; k != nullptr; k = k->parentKeeper_) {
        auto it = k->stationExports.find(stationLocale);
        if (it == k->stationExports.end()) continue;
        if (CountKeeper* exporter = findCountKeeper(it->second)) {
            stationDeps.insert(it->second);
            exporter->stationUsers.insert(self);
        }
        break;
    }
}

void CountKeeper::handDownStation() {
    for (auto& [id, child] : children) {
        auto* k = dynamic_cast<CountKeeper*>(child);
        if (k == nullptr) continue;
        const uint32_t locale = k->ownStationLocale(stationLocale);
        if (locale != k->stationLocale) {
            k->stationLocale = locale;
            k->relinkStation();
            k->handDownStation();
        }
        k->reevaluate();
    }
}

void CountKeeper::recomputeStationLinks() {
    for (auto& [id, child] : children)
        if (auto* k = dynamic_cast<CountKeeper*>(child)) k->recomputeStationLinks();
    relinkStation();
    reevaluate();
}

// ---- DomainKeeper, NodeClassNoopKeeper, GroupKeeper

DomainKeeper::DomainKeeper(CountKeeper* parent, ResultPtr node_, queues::childqueue* queue)
    : CountKeeper(parent, std::move(node_)), queue_(queue) {
    refreshLinks();
}

ObjectPtr DomainKeeper::createChild(ResultPtr child) {
    switch (child->class_) {
        case classid::Domain:
            return std::make_unique<DomainKeeper>(this, std::move(child), queue_);
        case classid::Node:
            return std::make_unique<NodeScoreKeeper>(this, std::move(child), queue_);
        case classid::Plan:
            return std::make_unique<PlanKeeper>(this, std::move(child));
        case classid::NodeClass:
            return std::make_unique<NodeClassNoopKeeper>(this, std::move(child));
        case classid::DomainExport:
            return std::make_unique<DomainExportScoreKeeper>(this, std::move(child), queue_);
        default:
            wrongChild(*child, "Domain");
    }
}

NodeClassNoopKeeper::NodeClassNoopKeeper(CountKeeper* parent, ResultPtr node_)
    : CountKeeper(parent, std::move(node_)) {
    refreshLinks();
}

ObjectPtr NodeClassNoopKeeper::createChild(ResultPtr child) {
    if (child->class_ == classid::Plan) return std::make_unique<PlanKeeper>(this, std::move(child));
    return std::make_unique<NodeClassNoopKeeper>(this, std::move(child));
}

GroupKeeper::GroupKeeper(CountKeeper* parent, ResultPtr node_, NodeLikeScoreKeeper* nodeKeeper,
                         bool agentCheck, queues::childqueue* queue)
    : CheckParent(parent, std::move(node_)),
      nodeKeeper_(nodeKeeper),
      agentCheck_(agentCheck),
      queue_(queue) {
    refreshLinks();
}

ObjectPtr GroupKeeper::createChild(ResultPtr child) {
    switch (child->class_) {
        case classid::Check:
            return std::make_unique<CheckScoreKeeper>(this, nodeKeeper_, std::move(child),
                                                      agentCheck_, queue_);
        case classid::CheckGroup:
            return std::make_unique<GroupKeeper>(this, std::move(child), nodeKeeper_, agentCheck_,
                                                 queue_);
        default:
            wrongChild(*child, "CheckGroup");
    }
}

void GroupKeeper::process() {
    if (logEnabled(kDebug)) log_message("in GroupKeeper process", kDebug);
}

// ---- ScoreKeeper

ScoreKeeper::ScoreKeeper(CountKeeper* parent, NodeLikeScoreKeeper* nodeKeeper, ResultPtr node_,
                         bool agentCheck, queues::childqueue* queue)
    : CheckParent(parent, std::move(node_)),
      agentCheck_(agentCheck),
      queue_(queue),
      id_(node->id),
      nodeKeeper_(nodeKeeper) {
    registry().scoreKeepers[id_] = this;
    ++numObjsGauge.value;
}

ScoreKeeper::~ScoreKeeper() {
    updateCounters(kStatusNA);
    registry().status_change_queue.erase(id_);
    auto& keepers = registry().scoreKeepers;
    auto it = keepers.find(id_);
    if (it != keepers.end() && it->second == this) keepers.erase(it);
    --numObjsGauge.value;
    if (counted_status != kStatusNA && counted_status != kStatusGood)
        error::assertFail("ScoreKeeper[" + idText(id_) + "] still counted on destruction");
    if (own_unknown != 0 || own_warn != 0 || own_alert != 0)
        error::assertFail("Non-zero counts upon destruction of ScoreKeeper[" + idText(id_) +
                          "] parent[" + (parentKeeper() ? idText(parentKeeper()->node->id) : "") +
                          "]");
}

void ScoreKeeper::updateCounters(int32_t status) {
    if (status == counted_status) return;
    int ou = 0, ow = 0, oa = 0, nu = 0, nw = 0, na = 0;
    if (!classOf(counted_status, ou, ow, oa))
        error::assertFail("Unexpected counted_status in updateCounters");
    if (!classOf(status, nu, nw, na))
        error::assertFail("Unexpected status (" + std::to_string(status) + ") in updateCounters");
    const int du = nu - ou, dw = nw - ow, da = na - oa;
    if (du == 0 && dw == 0 && da == 0) return;
    registry().status_change_queue.insert(id_);
    addCounts(du, dw, da);
    own_unknown += du;
    own_warn += dw;
    own_alert += da;
    counted_status = status;
}

// ---- NodeScoreKeeper

NodeScoreKeeper::NodeScoreKeeper(CountKeeper* parent, ResultPtr node_, queues::childqueue* queue)
    : NodeLikeScoreKeeper(parent, std::move(node_), queue) {
    label_ = "Checkin";
    refreshLinks();
}

ObjectPtr NodeScoreKeeper::createChild(ResultPtr child) {
    switch (child->class_) {
        case classid::Check:
            return std::make_unique<CheckScoreKeeper>(this, this, std::move(child), false, queue_);
        case classid::CheckGroup: {
            const bool agent = readString(*child, kSiblingName) == "agentchecks";
            return std::make_unique<GroupKeeper>(this, std::move(child), this, agent, queue_);
        }
        case classid::Plan:
            return std::make_unique<PlanKeeper>(this, std::move(child));
        default:
            wrongChild(*child, "Node");
    }
}

// ---- DomainExportScoreKeeper

DomainExportScoreKeeper::DomainExportScoreKeeper(CountKeeper* parent, ResultPtr node_,
                                                 queues::childqueue* queue)
    : NodeLikeScoreKeeper(parent, std::move(node_), queue) {
    readSettings();
}

DomainExportScoreKeeper::~DomainExportScoreKeeper() {
    CountKeeper* parent = parentKeeper();
    if (parent == nullptr || !registered_) return;
    parent->stationExports.erase(gid_);
    parent->recomputeStationLinks();
}

ObjectPtr DomainExportScoreKeeper::createChild(ResultPtr child) {
    wrongChild(*child, "DomainExport");
}

void DomainExportScoreKeeper::onUpdate(bool) { readSettings(); }

void DomainExportScoreKeeper::readSettings() {
    refreshLinks();
    warn = readInt(*node, kWarn, 0);
    alert = readInt(*node, kAlert, 0);
    warnCeiling = readInt(*node, kWarnCeiling, 0);
    alertCeiling = readInt(*node, kAlertCeiling, 0);
    const tql::property_t* g = present(*node, kGid);
    if (g == nullptr) error::assertFail("Missing gid property");
    double v = 0;
    g->getScalar(v);
    const auto gid = static_cast<uint32_t>(v);
    CountKeeper* parent = parentKeeper();
    if (parent != nullptr && (!registered_ || gid != gid_)) {
        if (registered_) parent->stationExports.erase(gid_);
        gid_ = gid;
        registered_ = true;
        parent->stationExports[gid_] = id_;
        parent->recomputeStationLinks();
    }
    gid_ = gid;
}

// ---- CheckScoreKeeper

CheckScoreKeeper::CheckScoreKeeper(CountKeeper* parent, NodeLikeScoreKeeper* nodeKeeper,
                                   ResultPtr node_, bool agentCheck, queues::childqueue* queue)
    : ScoreKeeper(parent, nodeKeeper, std::move(node_), agentCheck, queue) {
    if (agentCheck_) {
        stationDeps.insert(nodeKeeper_->node->id);
        nodeKeeper_->stationUsers.insert(id_);
    }
    readSettings();
}

CheckScoreKeeper::~CheckScoreKeeper() {
    if (agentCheck_) nodeKeeper_->stationUsers.erase(id_);
}

ObjectPtr CheckScoreKeeper::createChild(ResultPtr child) {
    switch (child->class_) {
        case classid::Plan:
            return std::make_unique<PlanKeeper>(this, std::move(child));
        case classid::CheckAccumulation:
            return std::make_unique<CheckScoreKeeper>(this, nodeKeeper_, std::move(child),
                                                      agentCheck_, queue_);
        default:
            wrongChild(*child, "Check(Accumulation)");
    }
}

void CheckScoreKeeper::onUpdate(bool) { readSettings(); }

void CheckScoreKeeper::readSettings() {
    refreshLinks();
    label_ = readString(*node, kLongLabel);
}

// ---- plans

ObjectPtr SubPlanKeeper::createChild(ResultPtr child) {
    return std::make_unique<SubPlanKeeper>(this, std::move(child));
}

PlanKeeper::PlanKeeper(Object* parent, ResultPtr node_)
    : Object(parent, std::move(node_)), id_(node->id) {
    registry().planKeepers[id_] = this;
}

PlanKeeper::~PlanKeeper() {
    auto& keepers = registry().planKeepers;
    auto it = keepers.find(id_);
    if (it != keepers.end() && it->second == this) keepers.erase(it);
}

ObjectPtr PlanKeeper::createChild(ResultPtr child) {
    if (child->class_ == classid::ExpectedEvent || child->class_ == classid::UnexpectedEvent)
        return std::make_unique<ExpiringSubPlanKeeper>(this, std::move(child));
    return std::make_unique<SubPlanKeeper>(this, std::move(child));
}

}  // namespace alarmlogic
