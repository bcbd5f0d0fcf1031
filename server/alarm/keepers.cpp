/*
 * Turns changes of state, settings, time and downtime into statuses and status messages. Keepers
 * form a tree: count keepers total the unknown, warning and alert objects below them, score
 * keepers add a status of their own, and plan keepers raise or lower the downtime count of their
 * owner's subtree. A change is made between freeze() and unfreeze(), then runs through
 * setCurStatus(), deriveStatus() and updateCounters() up to the root. Effects on dependent objects
 * wait as ids in the shared registry until perform_delayed_computations() settles them;
 * sendStatusChange() comes last.
 */
#include "server/alarm/keepers.h"

#include <algorithm>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/meter.h"
#include "common/property.h"
#include "queues/messages.h"
#include "tql/plan_evaluation.h"
#include "tql/property_helpers.h"

namespace alarmlogic {

namespace {

constexpr uint32_t kDebug = 32;
constexpr queues::queue_t kDatabase = 2;
constexpr queues::queue_t kAlertQueue = 6;
// Seconds an object may stay Uninitialized before it counts as Unknown.
constexpr double kGraceSeconds = 60;

// Fixed debug texts; composed ones are built only under logEnabled.
void debug(const char* text) {
    if (logEnabled(kDebug)) log_message(text, kDebug);
}
// Does not test the level, unlike the overload for literals. A caller that composes a string has
// to ask logEnabled first, or the text is logged regardless.
void debug(const std::string& text) { log_message(text, kDebug); }

meter::IntegerGauge numObjsGauge(nullptr, "num_objs", "",
                                 "The number of Checks/Nodes that have a status color");

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

// Treats a null property like a missing one, so the read helpers fall back to their default in
// both cases. refreshLinks() does not use it for the dependencies, because there the two cases
// differ.
const tql::property_t* present(const tql::select_result_t& node, uint32_t prop) {
    const tql::property_t* p = node.findProperty(prop);
    return (p == nullptr || p->is_null) ? nullptr : p;
}

int32_t readInt(const tql::select_result_t& node, uint32_t prop, int32_t fallback) {
    const tql::property_t* p = present(node, prop);
    return p == nullptr ? fallback : static_cast<int32_t>(tql::numberOf(*p));
}

std::string readString(const tql::select_result_t& node, uint32_t prop) {
    std::string text;
    if (const tql::property_t* p = present(node, prop)) p->getString(text);
    return text;
}

constexpr uint32_t kEndTime = 336;
constexpr uint32_t kComment = 524;
// The checkType of an agent action, which has no status of its own.
constexpr int32_t kAgentActionType = 8;

int64_t readInt64(const tql::select_result_t& node, uint32_t prop) {
    const tql::property_t* p = present(node, prop);
    return p == nullptr ? 0 : tql::numberOf(*p);
}

// An emptied set is removed from the index, so the index holds just those targets that some object
// depends on.
void unlinkDependsOn(const tql::id_t& target, const tql::id_t& user) {
    auto& index = registry().dependsOnIndex;
    auto it = index.find(target);
    if (it == index.end()) return;
    it->second.erase(user);
    if (it->second.empty()) index.erase(it);
}

bool readBool(const tql::select_result_t& node, uint32_t prop, bool fallback) {
    const tql::property_t* p = present(node, prop);
    return p == nullptr ? fallback : tql::numberOf(*p) != 0;
}

// The class of a counted status as (unknown, warn, alert) membership.
bool classOf(int32_t status, int& u, int& w, int& a) {
    // An Uninitialized object counts as unknown, so its grace period does not hide it from the
    // totals. N/A and Good count nowhere. The downtime and dependency codes are refused with
    // false, since counting works on the plain status: Warning gives (0, 1, 0), while its downtime
    // code gives false.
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

// Checked before the change, because an unsigned count would wrap silently: 0 with delta -1 would
// become the largest value and look like a huge number of alerts. The sum is formed in 64 bits so
// that a negative delta is added correctly.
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

// The registry holds plain pointers and owns nothing; the keepers remove themselves in their
// destructors. A result is good for immediate use, while anything that waits keeps the id and
// looks it up again.
CountKeeper* findCountKeeper(const tql::id_t& id) {
    auto& keepers = registry().countKeepers;
    auto it = keepers.find(id);
    return it == keepers.end() ? nullptr : it->second;
}

ScoreKeeper* findScoreKeeper(const tql::id_t& id) {
    auto& keepers = registry().scoreKeepers;
    auto it = keepers.find(id);
    return it == keepers.end() ? nullptr : it->second;
}

std::string statusName(int32_t status) {
    // The position in the table is the status code, and kStatusAlert is the last valid index. The
    // order also matters elsewhere: setCurStatus and deriveStatus compare codes by size, so a code
    // added in the middle would change what counts as more serious.
    static const char* const names[] = {"N/A",           "Good",
                                        "(Good)down",    "(Good)depend",
                                        "(Unknown)down", "(Unknown)depend",
                                        "(Warning)down", "(Warning)depend",
                                        "(Alert)down",   "(Alert)depend",
                                        "Uninitialized", "Unknown",
                                        "Warning",       "Alert"};
    if (status < 0 || status > kStatusAlert) return "(other)";
    return names[status];
}

std::string statusLogName(int32_t status) {
    switch (status) {
        case kStatusNA:
            return "NA";
        case kStatusGood:
            return "GOOD";
        case kStatusUninitialized:
            return "UNINITIALIZED";
        case kStatusUnknown:
            return "UNKNOWN";
        case kStatusWarning:
            return "WARN";
        case kStatusAlert:
            return "ALERT";
        default:
            return "(other)";
    }
}

namespace {

bool isDowntimeCode(int32_t s) {
    return s == kStatusDownGood || s == kStatusDownUnknown || s == kStatusDownWarn ||
           s == kStatusDownAlert;
}

}  // namespace

// An empty result means that sendStatusChange writes no incident. The text depends on both ends of
// the change: Warning to its downtime code gives " Entered downtime" with the plan's comment, a
// move between two downtime codes gives nothing, and Alert to Warning gives " Left alert level",
// not a newly reached warning.
std::string incidentSuffix(int32_t now, int32_t old, const std::string& comment) {
    const std::string entered =
        " Entered downtime" + (comment.empty() ? std::string() : " [Comment: " + comment + "]");
    const bool oldDown = isDowntimeCode(old);
    switch (now) {
        case kStatusNA:
        case kStatusGood:
        case kStatusUnknown:
            if (oldDown) return " Left downtime";
            if (old == kStatusWarning) return " Left warning level";
            if (old == kStatusAlert) return " Left alert level";
            return "";
        case kStatusDownGood:
        case kStatusDownUnknown:
        case kStatusDownWarn:
        case kStatusDownAlert:
            return oldDown ? "" : entered;
        case kStatusWarning:
            if (oldDown) return " Left downtime, switched to WARNING";
            if (old == kStatusAlert) return " Left alert level";
            return " Reached WARNING level";
        case kStatusAlert:
            if (oldDown) return " Left downtime, switched to ALERT";
            return " Reached ALERT level";
        case kStatusDependGood:
        case kStatusDependUnknown:
        case kStatusDependWarn:
        case kStatusDependAlert:
        case kStatusUninitialized:
            return oldDown ? " Left downtime" : "";
        default:
            return "";
    }
}

// The downtime and dependency codes fall into the last case, so an alert during downtime is logged
// at level 1, not 4.
int32_t incidentLevel(int32_t status) {
    if (status == kStatusWarning) return 2;
    if (status == kStatusAlert) return 4;
    return 1;
}

std::vector<tql::id_t> IdQueue::take() {
    // A moved-from vector has no guaranteed content, hence the explicit clear. Sorting has to come
    // before unique, which drops only neighbouring duplicates: b, a, b becomes a, b.
    std::vector<tql::id_t> out = std::move(ids_);
    ids_.clear();
    const IdLess less;
    std::sort(out.begin(), out.end(), less);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The first old status of a turn stays, and later calls change nothing. If an object goes from
// Good to Warning and back, the entry still says Good, which lets sendStatusChange see that
// nothing has changed in the end.
void NotifyQueue::insert(ScoreKeeper* keeper, int32_t oldStatus) {
    if (keeper->notifySlot_ != static_cast<std::size_t>(-1)) return;
    keeper->notifySlot_ = entries_.size();
    entries_.emplace_back(keeper, oldStatus);
    ++count_;
}

void NotifyQueue::erase(ScoreKeeper* keeper) {
    if (keeper->notifySlot_ == static_cast<std::size_t>(-1)) return;
    // The entry is blanked, not removed, because the other keepers remember their places as
    // indexes into this vector.
    entries_[keeper->notifySlot_].first = nullptr;
    keeper->notifySlot_ = static_cast<std::size_t>(-1);
    --count_;
}

// Resetting the slot lets a keeper be queued again for the next turn. Blanked entries are skipped,
// so the pointers handed out belong to keepers that had not left the queue; the caller must use
// them before any keeper is destroyed.
std::vector<std::pair<ScoreKeeper*, int32_t>> NotifyQueue::take() {
    std::vector<std::pair<ScoreKeeper*, int32_t>> out;
    out.reserve(count_);
    for (auto& entry : entries_) {
        if (entry.first == nullptr) continue;
        entry.first->notifySlot_ = static_cast<std::size_t>(-1);
        out.push_back(entry);
    }
    entries_.clear();
    count_ = 0;
    return out;
}

namespace {

// The keeper and every count keeper below it, each once.
void collectSubtree(CountKeeper* keeper, IdSet& into) {
    // The set doubles as the visited mark. An id already in it was put there by an earlier call
    // that also took everything below it, so the branch can be skipped. Plan keepers fail the cast
    // and are left out.
    if (!into.insert(keeper->node->id).second) return;
    for (auto& [id, child] : keeper->children)
        if (auto* k = dynamic_cast<CountKeeper*>(child)) collectSubtree(k, into);
}

// Follows the links backwards, from the changed object to those that rely on it. For changed
// counts these are the objects that name it as a dependency; for a changed status they are those
// that use it as their station. Whole subtrees are collected, since a dependency set on a parent
// also holds for what lies below it.
void collectUsers(IdQueue& queue, bool counts, IdSet& into) {
    for (const auto& id : queue.take()) {
        if (counts && logEnabled(kDebug)) debug("Counts for " + idText(id) + " has changed");
        CountKeeper* k = findCountKeeper(id);
        if (k == nullptr) continue;
        for (const auto& user : counts ? k->dependsOnUsers() : k->stationUsers)
            if (CountKeeper* u = findCountKeeper(user)) collectSubtree(u, into);
    }
}

}  // namespace

void perform_delayed_computations() {
    Registry& r = registry();
    // Reconsidering an object can fill the queues again: one whose station has failed is counted
    // as unknown, which changes totals above it, on which others may depend. Three cycles are
    // allowed for such chains. If the queues are still not empty after that, the checks at the end
    // stop the process instead of looping on.
    for (int cycle = 0; cycle < 3 && (!r.count_queue.empty() || !r.status_change_queue.empty());
         ++cycle) {
        IdSet reconsider;
        collectUsers(r.count_queue, true, reconsider);
        collectUsers(r.status_change_queue, false, reconsider);
        // The set also holds domains and groups, which have no status of their own; they give no
        // score keeper here and are passed over.
        for (const auto& id : reconsider) {
            ScoreKeeper* k = findScoreKeeper(id);
            if (k == nullptr) continue;
            if (logEnabled(kDebug)) debug("  Reconsidering status for " + idText(id));
            k->setCurStatus(k->currentStatus());
        }
    }
    // Comes after the cycles, so that the timers are armed from settled values.
    processTouched();
    if (!r.count_queue.empty())
        error::assertFail("count_queue not empty after perform_delayed_computations");
    if (!r.status_change_queue.empty())
        error::assertFail("status_change_queue not empty after perform_delayed_computations");
}

// ---- CountKeeper

CountKeeper::CountKeeper(CountKeeper* parent, ResultPtr node_)
    : Object(parent, std::move(node_)), parentKeeper_(parent) {
    // A keeper added below a branch in downtime takes over the count, because the plan's end will
    // lower it for the whole branch. With two plans in force it starts at 2 and returns to 0 as
    // they end; starting at 0, it would fail the check in adjust().
    plan_down_count = parent ? parent->plan_down_count : 0;
    // Uses the member, as the constructor's argument has already been moved from.
    registry().countKeepers[node->id] = this;
}

// The totals must be zero by now: a score keeper takes its own share off in its destructor, which
// runs before this one, and children have to be gone before their parent.
CountKeeper::~CountKeeper() {
    if (unknownCount != 0 || warnCount != 0 || alertCount != 0)
        error::assertFail("Non-zero counts upon destruction of CountKeeper[" + idText(node->id) +
                          "] parent[" + (parentKeeper_ ? idText(parentKeeper_->node->id) : "") +
                          "]");
    for (const auto& id : dependsOnSet) unlinkDependsOn(id, node->id);
    for (const auto& id : stationDeps)
        if (CountKeeper* k = findCountKeeper(id)) k->stationUsers.erase(node->id);
    auto& keepers = registry().countKeepers;
    auto it = keepers.find(node->id);
    // The entry is removed only if it is still this keeper's. If another keeper has been
    // registered under the same id meanwhile, it must remain findable.
    if (it != keepers.end() && it->second == this) keepers.erase(it);
}

ObjectPtr CountKeeper::createChild(ResultPtr child) {
    return Object::createChild(std::move(child));
}

void CountKeeper::onUpdate(bool) { refreshLinks(); }

const std::set<tql::id_t>& CountKeeper::dependsOnUsers() const {
    static const std::set<tql::id_t> none;
    const auto& index = registry().dependsOnIndex;
    auto it = index.find(node->id);
    return it == index.end() ? none : it->second;
}

// Adds the change here and in each ancestor. An ancestor is queued for its dependents only when
// its most serious class changes, which is just what dependencyHolds can tell apart. Alerts going
// from 1 to 2 queue nothing; going from 1 to 0 with two warnings left moves the class from 3 to 2
// and does.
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
    // An export is given 0 here and so never inherits its domain's value, even if the domain has
    // one. For other objects their own property wins over the inherited one.
    if (node->class_ == classid::DomainExport) return 0;
    if (const tql::property_t* p = present(*node, kStationLocale))
        return static_cast<uint32_t>(tql::numberOf(*p));
    return inherited;
}

// A dependency property that is missing leaves the links as they are, while a null one clears
// them. Otherwise the old and new sets are compared and the index is changed for the difference
// alone: from {a, b} to {b, c}, c is added and a is removed. The index must mirror dependsOnSet
// exactly, or later count changes would miss this object.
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
            if (!dependsOnSet.count(id)) registry().dependsOnIndex[id].insert(self);
        for (const auto& id : dependsOnSet)
            if (!next.count(id)) unlinkDependsOn(id, self);
        dependsOnSet = std::move(next);
    }
    // Only a changed value costs a walk through the subtree; an update that does not touch it ends
    // here.
    const uint32_t locale = ownStationLocale(parentKeeper_ ? parentKeeper_->stationLocale : 0);
    if (locale != stationLocale) {
        stationLocale = locale;
        relinkStation();
        handDownStation();
    }
}

// Links are kept on both sides, so the old ones are taken off the exporters before the new one is
// sought. The search starts at this keeper and climbs, and the nearest ancestor with an export for
// the value ends it: when both the parent domain and the root have one, the parent's is used.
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

// Goes deeper only below children whose value has changed; a child with a value of its own shields
// its branch. The child itself is re-evaluated in either case.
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

// Used when the exports of a domain change. The inherited values are then still right, but the
// exporter they lead to may differ anywhere below, so the whole subtree is relinked, unlike in
// handDownStation().
void CountKeeper::recomputeStationLinks() {
    for (auto& [id, child] : children)
        if (auto* k = dynamic_cast<CountKeeper*>(child)) k->recomputeStationLinks();
    relinkStation();
    reevaluate();
}

// Counts the plans in force and is not a flag: with two overlapping plans the count is 2, and the
// end of one leaves the subtree in downtime. The count is changed before reevaluate(), which
// compares it with the saved score and picks the downtime codes by it.
void CountKeeper::adjust(bool remove, const std::string& comment) {
    if (logEnabled(kDebug))
        debug("CountKeeper::adjust[" + idText(node->id) + "] from " +
              std::to_string(plan_down_count) + (remove ? " dec" : " inc"));
    // Stored before the re-evaluation so that the incident text for entering downtime can quote
    // it.
    downtimeComment = comment;
    if (remove) {
        if (plan_down_count == 0) error::assertFail("plan_down_count below zero");
        --plan_down_count;
    } else {
        ++plan_down_count;
    }
    for (auto& [id, child] : children)
        if (auto* k = dynamic_cast<CountKeeper*>(child)) k->adjust(remove, comment);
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

// Anything below a node class gets this same kind of keeper, apart from plans. None of them is a
// score keeper, so a plan here changes downtime counts but leads to no status message.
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
    // The node keeper and the agent mark are passed on unchanged, so a check in nested groups
    // still finds the limits of its node.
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
      nodeKeeper_(nodeKeeper),
      scoreTime(alarmNow()) {
    registry().scoreKeepers[id_] = this;
    ++numObjsGauge.value;
}

// Going to N/A first takes this object out of the totals of its ancestors. N/A passes all later
// stages unchanged, being neither held as sticky nor replaced by a station failure. That step may
// also queue the keeper for notification, so it must come before the erase; the other order would
// leave a pointer to a destroyed keeper in the queue.
ScoreKeeper::~ScoreKeeper() {
    setCurStatus(kStatusNA);
    registry().notify.erase(this);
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

// The pair does all the work: freeze() brings the score up to the present, and unfreeze() derives
// the status from it and from the current downtime count.
void ScoreKeeper::reevaluate() {
    freeze();
    unfreeze();
}

void ScoreKeeper::boundaryTimeout() {
    freeze();
    unfreeze();
}

void ScoreKeeper::process() {
    debug("in ScoreKeeper process");
    // Runs for touched keepers at the end of a pass. The score tracker wakes at the next limit the
    // score will cross, the grace tracker when an Uninitialized object has to become Unknown.
    scoreTracker_.set(boundaryTime_);
    graceTracker_.set(isNever(uninitializedSince_)
                          ? utime_never
                          : addSeconds(uninitializedSince_, kGraceSeconds));
}

void ScoreKeeper::resetAllScores(const tql::id_t& user, const std::string& comment) {
    // Only a node has scores below it to reset; anything else resets its own.
    resetScore(user, comment);
}

std::string ScoreKeeper::describe() const {
    return "(" + std::to_string(state_) + ", " + std::to_string(score_) + ", " +
           std::to_string(savedScore) + ", " + std::to_string(scoreTime.sec) + "." +
           std::to_string(scoreTime.usec) + ", " + std::to_string(cur_status) + ", " +
           std::to_string(sticky_status) + ", " + std::to_string(displayed_status) + ", " +
           std::to_string(entered_warn) + ", " + std::to_string(entered_alert) + ", " +
           std::to_string(uninitializedSince_.sec) + "." +
           std::to_string(uninitializedSince_.usec) + ")";
}

void ScoreKeeper::rateAndBound(int32_t& rate, int32_t& bound) const {
    // The state chooses the drift of the score and where it stops: state 0 heads for 0, states 2
    // and 3 for the node's ceilings. In state 1 the rate is 0, so the score stands still.
    switch (state_) {
        case 0:
            rate = goodScore;
            bound = 0;
            return;
        case 2:
            rate = warnScore;
            bound = nodeKeeper_->warnCeiling;
            return;
        case 3:
            rate = alertScore;
            bound = nodeKeeper_->alertCeiling;
            return;
        default:
            rate = 0;
            bound = 0;
    }
}

// Must be called before a state, rate or limit is changed: the time since scoreTime then counts at
// the old rate, and the new one applies from now on. Calls may nest, and only the outermost does
// the sum. The depth is raised in the first operand of the test, so it also counts for inactive
// objects and pairs with unfreeze().
void ScoreKeeper::freeze() {
    if (freezeDepth++ != 0 || !active || alertStrategy != 1) return;
    int32_t rate = 0, bound = 0;
    rateAndBound(rate, bound);
    const utime now = alarmNow();
    // A clock set back gives no negative time.
    const int64_t elapsed = std::max<int64_t>(0, utime_diff(now, scoreTime).sec);
    // The rate is per five seconds. From score 0 at rate 10, an elapsed time of 9 gives (9 + 1) *
    // 10 / 5 = 20. The bound then applies, so a ceiling of 15 leaves 15. The sum is made in 64
    // bits and clamped, since a long gap could overflow the 32-bit score.
    int64_t next = score_ + ((elapsed + 1) * rate) / 5;
    if ((rate > 0 && next > bound) || (rate < 0 && next < bound)) next = bound;
    next = std::clamp<int64_t>(next, INT32_MIN, INT32_MAX);
    score_ = static_cast<int32_t>(next);
    scoreTime = now;
}

void ScoreKeeper::unfreeze() {
    // An inner call just lowers the depth and leaves the status to the outermost one, so that no
    // status is derived from half-read settings.
    if (freezeDepth != 1) {
        if (freezeDepth > 0) --freezeDepth;
        debug("Nothing frozen in unfreeze");
        return;
    }
    freezeDepth = 0;
    if (agentAction) {
        setCurStatus(kStatusNA);
        return;
    }
    boundaryTime_ = utime_never;
    if (!active) {
        debug("Not active");
        setCurStatus(kStatusNA);
        return;
    }
    const utime now = alarmNow();
    scoreTime = now;
    // savedScore at -1 means that nothing is saved, which makes each branch run once per downtime.
    // An object entering with 40 leaves with 40 again, whatever the score did meanwhile.
    // Overlapping plans count as one downtime, because the restore waits for a count of 0.
    if (plan_down_count > 0 && savedScore == -1) {
        debug("We are entering scheduled downtime, save score");
        savedScore = score_;
    } else if (plan_down_count == 0 && savedScore != -1) {
        debug("We are leaving scheduled downtime, restore score");
        score_ = savedScore;
        savedScore = -1;
    }
    int32_t status = kStatusNA;
    // Strategy 0 takes the state directly as the status and needs no timer. Strategy 1 compares
    // the score with the node's limits. With any other value the status stays N/A.
    if (alertStrategy == 0) {
        static const int32_t byState[] = {kStatusGood, kStatusUnknown, kStatusWarning,
                                          kStatusAlert};
        status = (state_ >= 0 && state_ <= 3) ? byState[state_] : kStatusNA;
    } else if (alertStrategy == 1) {
        boundaryScore_ = -1;
        bool boundary = false;
        int32_t rate = 0, bound = 0;
        rateAndBound(rate, bound);
        const int32_t warn = nodeKeeper_->warn, alert = nodeKeeper_->alert;
        if (state_ == 1) {
            status = kStatusUnknown;
        } else if (rate > 0) {
            if (score_ >= alert) {
                status = kStatusAlert;
            } else if (score_ >= warn) {
                status = kStatusWarning;
                boundaryScore_ = alert;
                boundary = true;
            } else {
                status = kStatusGood;
                boundaryScore_ = warn;
                boundary = true;
            }
        } else {
            if (score_ > alert) {
                status = kStatusAlert;
                boundaryScore_ = alert;
                boundary = true;
            } else if (score_ > warn) {
                status = kStatusWarning;
                boundaryScore_ = warn;
                boundary = true;
            } else {
                status = kStatusGood;
            }
        }
        // A rising score that its state's ceiling stops below the boundary
        // never gets there.
        const bool capped = rate > 0 && (state_ == 2 || state_ == 3) && boundaryScore_ > bound;
        // Score 20 with a limit of 50 and rate 10 gives (50 - 20) * 5 / 10 = 15 seconds; score 70
        // falling to 50 at rate -10 gives 10. A rate of 0 must be kept out of the division. In
        // state 2 with a ceiling of 80 and an alert limit of 100 no time is set, as the score
        // would stop at 80.
        if (boundary && rate != 0 && !capped)
            boundaryTime_ =
                addSeconds(now, (static_cast<double>(boundaryScore_) - score_) * 5.0 / rate);
    }
    debug("*Calling setCurStatus");
    setCurStatus(status);
    debug("*Calling touched");
    markTouched();
}

void ScoreKeeper::setCurState(int32_t state) {
    if (logEnabled(kDebug))
        debug("ScoreKeeper::setCurState[" + idText(id_) + "](" + std::to_string(state) + ")");
    // Freezing first books the time passed so far at the old state's rate.
    freeze();
    state_ = state;
    unfreeze();
}

void ScoreKeeper::setCurStatus(int32_t status) {
    if (logEnabled(kDebug))
        debug("setCurStatus[" + idText(id_) + "](" + statusName(status) +
              "), cur: " + statusName(cur_status) + ", sticky: " + statusName(sticky_status));
    const utime now = alarmNow();
    if (status == kStatusUnknown || status == kStatusUninitialized) {
        // The grace period applies to an object that comes from N/A, such as a new one: an unknown
        // status is shown as Uninitialized for up to 60 seconds. One that goes from Good to
        // Unknown gets no grace. Any other status ends the period, and touching the keeper moves
        // its timer.
        if (cur_status == kStatusNA) {
            uninitializedSince_ = now;
            markTouched();
            status = kStatusUninitialized;
        } else if (cur_status == kStatusUninitialized) {
            if (utime_after(now, addSeconds(uninitializedSince_, kGraceSeconds))) {
                status = kStatusUninitialized;
            } else {
                uninitializedSince_ = utime_never;
                markTouched();
                // Re-deriving an object whose grace is over must not leave
                // it Uninitialized with no timer to end that.
                if (status == kStatusUninitialized) status = kStatusUnknown;
            }
        }
    } else {
        uninitializedSince_ = utime_never;
        markTouched();
    }
    // cur_status keeps what the object is now, while sticky_status keeps the worst that has not
    // been acknowledged.
    cur_status = status;
    int32_t use = status;
    // Larger codes are more serious here, so the sticky status only climbs: a Warning that returns
    // to Good stays visible until acknowledge(). An unknown status is the exception and clears
    // itself on Good. During downtime the sticky value is read but not raised, so trouble that
    // begins and ends within the downtime leaves nothing to acknowledge.
    if (acknowledgeAlerts) {
        if (status == kStatusNA) {
            sticky_status = kStatusNA;
            use = kStatusNA;
        } else if (plan_down_count > 0) {
            use = std::max(status, sticky_status);
        } else {
            if (status > sticky_status) {
                sticky_status = status;
            } else if (status == kStatusGood &&
                       (sticky_status == kStatusUninitialized || sticky_status == kStatusUnknown ||
                        sticky_status == kStatusDownUnknown ||
                        sticky_status == kStatusDependUnknown)) {
                sticky_status = kStatusGood;
            }
            use = sticky_status;
        }
    } else {
        sticky_status = status;
    }
    deriveStatus(use);
    if (logEnabled(kDebug))
        debug("After cur: " + statusName(cur_status) + ", sticky: " + statusName(sticky_status));
}

// Looks at the dependencies of this object and of its ancestors. A dependency holds only if it has
// trouble at least as serious: an Alert needs alerts there, a Warning needs warnings or alerts,
// and an unknown status is satisfied by any of the three. An id without a keeper is skipped.
bool ScoreKeeper::dependencyHolds(int32_t s) const {
    if (s == kStatusNA || s == kStatusGood) return false;
    for (const CountKeeper* k = this; k != nullptr; k = k->parentKeeper()) {
        for (const auto& id : k->dependsOnSet) {
            const CountKeeper* d = findCountKeeper(id);
            if (d == nullptr) continue;
            if (s == kStatusAlert ? d->alertCount != 0
                : s == kStatusWarning
                    ? (d->warnCount != 0 || d->alertCount != 0)
                    : (d->unknownCount != 0 || d->warnCount != 0 || d->alertCount != 0))
                return true;
        }
    }
    return false;
}

void ScoreKeeper::deriveStatus(int32_t s) {
    // An acknowledging user belongs to one change only. Because it is cleared here, acknowledge()
    // and resetScore() set it after the status has been derived.
    ackUser = tql::id_t();
    ackComment.clear();
    bool stationDependency = false;
    if (s != kStatusNA)
        for (const auto& id : stationDeps)
            if (const ScoreKeeper* k = findScoreKeeper(id); k != nullptr && k->counted_status > 1)
                stationDependency = true;
    // Replaced before counting: while its station has trouble, the object counts as unknown and
    // its own alert disappears from the totals above it.
    if (stationDependency) s = kStatusUnknown;
    // Gets the plain status, as classOf refuses the codes chosen below. It follows that an object
    // in downtime still counts in its class, and that a dependency changes what is displayed but
    // not the totals.
    updateCounters(s);
    int32_t code = s;
    // Downtime wins over a dependency when both apply.
    if (plan_down_count > 0) {
        switch (s) {
            case kStatusGood:
                code = kStatusDownGood;
                break;
            case kStatusUninitialized:
            case kStatusUnknown:
                code = kStatusDownUnknown;
                break;
            case kStatusWarning:
                code = kStatusDownWarn;
                break;
            case kStatusAlert:
                code = kStatusDownAlert;
                break;
            default:
                break;
        }
    } else if (stationDependency || dependencyHolds(s)) {
        switch (s) {
            case kStatusGood:
                code = kStatusDependGood;
                break;
            case kStatusUninitialized:
            case kStatusUnknown:
                code = kStatusDependUnknown;
                break;
            case kStatusWarning:
                code = kStatusDependWarn;
                break;
            case kStatusAlert:
                code = kStatusDependAlert;
                break;
            default:
                break;
        }
    }
    const int64_t now = alarmNow().sec;
    const int32_t old = displayed_status;
    // Follows the displayed code, and downtime and dependency codes rank below Warning, so
    // entering downtime sets both times back to 0. Good to Alert sets both times at once; Warning
    // to Alert sets the alert time and keeps the earlier warning time.
    if (code >= kStatusWarning && old < kStatusWarning) entered_warn = now;
    if (code < kStatusWarning && old >= kStatusWarning) entered_warn = 0;
    if (code >= kStatusAlert && old < kStatusAlert) entered_alert = now;
    if (code < kStatusAlert && old >= kStatusAlert) entered_alert = 0;
    if (code != old) {
        debug("New status differs from dbms status - will queue for notify");
        registry().notify.insert(this, old);
        displayed_status = code;
    } else {
        debug("New status equals dbms status - not adding to notify queue");
    }
}

// Clearing state and score gives a fresh current status, but unfreeze() still shows the sticky
// one. Only lowering sticky_status and deriving again lets the display follow: an Alert held from
// before then becomes Good. The user and comment come last because deriveStatus() clears them.
void ScoreKeeper::acknowledge(const tql::id_t& user, const std::string& comment) {
    freeze();
    score_ = 0;
    state_ = 0;
    unfreeze();
    sticky_status = cur_status;
    deriveStatus(cur_status);
    ackUser = user;
    ackComment = comment;
}

// The state stays, so the score starts again from 0 at the same rate. A sticky status stays too;
// that takes an acknowledgement.
void ScoreKeeper::resetScore(const tql::id_t& user, const std::string& comment) {
    freeze();
    score_ = 0;
    unfreeze();
    ackUser = user;
    ackComment = comment;
}

void ScoreKeeper::sendStatusChange(int32_t old) {
    // The status may have returned to the old one after the entry was queued; then nothing is
    // sent.
    if (old == displayed_status) return;
    const auto now = static_cast<int32_t>(alarmNow().sec);
    // A check reports under the id of its node, with its own id alongside where the message has
    // room for both.
    const tql::id_t nodeId = nodeKeeper_ != nullptr ? nodeKeeper_->id_ : id_;
    const std::string suffix = incidentSuffix(displayed_status, old, downtimeComment);
    if (queue_ != nullptr && logsIncidents() && !suffix.empty())
        queue_->send(queues::event_of<queues::PUT_INCIDENTLOG>(
            kDatabase, 0,
            dbms::Put_IncidentLog_Data{now, nodeId, label() + suffix,
                                       incidentLevel(displayed_status)}));
    if (queue_ != nullptr)
        queue_->send(queues::event_of<queues::OBJECT_STATUS_CHANGE>(
            kAlertQueue, 0,
            alert::Object_Status_Change_Data{id_, nodeId, old, displayed_status, ackUser,
                                             ackComment}));
    if (logEnabled(kDebug))
        debug("StatusChange for Object " + idText(id_) + ": " + std::to_string(old) + " to " +
              std::to_string(displayed_status));
    Registry& r = registry();
    // Logs at growing distances to keep the log short: a threshold of 512 is followed by 1024,
    // then 2048, 3072 and so on in steps of 1024.
    if (++r.notifyCounter == r.notifyThreshold) {
        log_message("Sent " + std::to_string(r.notifyCounter) + " status notifications");
        r.notifyThreshold =
            r.notifyThreshold < 1024 ? r.notifyThreshold * 2 : r.notifyThreshold + 1024;
    }
    // Sent once, then cleared, so that a later change is not credited to the same user.
    ackUser = tql::id_t();
    ackComment.clear();
    if (logEnabled(kDebug))
        debug("Set status submit to dbms for id " + idText(id_) + " status " +
              statusLogName(displayed_status));
    if (queue_ != nullptr)
        queue_->send(queues::event_of<queues::SET_STATUS>(
            kDatabase, 0,
            alarms::Set_Status_Data{id_, displayed_status, entered_warn, entered_alert}));
}

void ScoreKeeper::updateCounters(int32_t status) {
    if (status == counted_status) return;
    int ou = 0, ow = 0, oa = 0, nu = 0, nw = 0, na = 0;
    if (!classOf(counted_status, ou, ow, oa))
        error::assertFail("Unexpected counted_status in updateCounters");
    if (!classOf(status, nu, nw, na))
        error::assertFail("Unexpected status (" + std::to_string(status) + ") in updateCounters");
    const int du = nu - ou, dw = nw - ow, da = na - oa;
    // A move within a class, such as Good to N/A or Uninitialized to Unknown, returns before
    // counted_status is stored. That field therefore tells the counted class and may differ from
    // the exact status, which is why the destructor accepts Good as well as N/A.
    if (du == 0 && dw == 0 && da == 0) return;
    // Wakes the objects that use this one as their station; those that depend on totals are queued
    // by addCounts().
    registry().status_change_queue.insert(id_);
    addCounts(du, dw, da);
    // This object's own share, kept apart from the totals so that the destructor can prove it has
    // been taken back completely.
    own_unknown += du;
    own_warn += dw;
    own_alert += da;
    counted_status = status;
}

// ---- NodeScoreKeeper

NodeScoreKeeper::NodeScoreKeeper(CountKeeper* parent, ResultPtr node_, queues::childqueue* queue)
    : NodeLikeScoreKeeper(parent, std::move(node_), queue) {
    label_ = "Checkin";
    readSettings();
}

ObjectPtr NodeScoreKeeper::createChild(ResultPtr child) {
    switch (child->class_) {
        case classid::Check:
            return std::make_unique<CheckScoreKeeper>(this, this, std::move(child), false, queue_);
        case classid::CheckGroup: {
            // The group's name decides: checks below "agentchecks" are tied to the status of the
            // node itself. Checks directly under the node are not.
            const bool agent = readString(*child, kSiblingName) == "agentchecks";
            return std::make_unique<GroupKeeper>(this, std::move(child), this, agent, queue_);
        }
        case classid::Plan:
            return std::make_unique<PlanKeeper>(this, std::move(child));
        default:
            wrongChild(*child, "Node");
    }
}

void NodeScoreKeeper::onUpdate(bool) { readSettings(); }

void NodeScoreKeeper::readSettings() {
    const tql::property_t* frequency = present(*node, kCheckinFrequency);
    if (frequency != nullptr) {
        const int32_t value = readInt(*node, kCheckinFrequency, 0);
        // The check-in clock restarts when the frequency appears or changes, so an old check-in
        // time is not judged by the new interval. An update with the same value leaves the clock
        // alone. This has to run before active is overwritten, as the test needs its former value.
        if (!active || value != checkinFrequency) {
            checkinFrequency = value;
            lastCheckin = alarmNow().sec;
        }
    }
    freeze();
    // A node without a check-in frequency is inactive and shows N/A.
    active = frequency != nullptr;
    refreshLinks();
    warn = readInt(*node, kWarn, 0);
    alert = readInt(*node, kAlert, 0);
    warnCeiling = readInt(*node, kWarnCeiling, 0);
    alertCeiling = readInt(*node, kAlertCeiling, 0);
    alertStrategy = readInt(*node, kAlertStrategy, 0);
    acknowledgeAlerts = readBool(*node, kAcknowledgeAlerts, false);
    goodScore = readInt(*node, kCheckinScore, 0);
    // States 2 and 3 share the one score for missed check-ins, so a node rises at the same rate in
    // both and only the ceilings differ.
    warnScore = alertScore = readInt(*node, kMissedCheckinScore, 0);
    unfreeze();
    markTouched();
}

// Allows two and a half intervals and 30 seconds more: at a frequency of 60 that is 60 * 2.5 + 30
// = 180 seconds after the last check-in. The base is cut to fit the 32-bit seconds of utime.
utime NodeScoreKeeper::expectedCheckinTime() const {
    const int64_t base = lastCheckin != 0 ? lastCheckin : alarmNow().sec;
    return addSeconds(utime(static_cast<int32_t>(std::min<int64_t>(base, INT32_MAX - 1)), 0),
                      checkinFrequency * 2.5 + 30);
}

void NodeScoreKeeper::checkin(int64_t time) {
    lastCheckin = time;
    setCurState(0);
    // Lets process() arm the check-in tracker again, now from the new time.
    toldLate_ = false;
    markTouched();
}

// Score, grace and check-in time-outs all arrive here, so the check-in time is compared afresh to
// see whether it is the one. toldLate_ limits the message to one per late period. The state is not
// changed here; only the score and status are brought up to date.
void NodeScoreKeeper::boundaryTimeout() {
    const utime expected = expectedCheckinTime();
    if (logEnabled(kDebug))
        debug("NSK: al=" + std::string(toldLate_ ? "true" : "false") +
              ", eCT=" + utime2str(expected, "%a %b %d %H:%M:%S %Y", true));
    if (!toldLate_ && !utime_after(alarmNow(), expected)) {
        if (queue_ != nullptr)
            queue_->send(
                queues::event_of<queues::LATE_CHECKIN>(kDatabase, 0, dbms::Late_Checkin_Data{id_}));
        toldLate_ = true;
        debug("Told DBMS node is late");
    }
    freeze();
    unfreeze();
}

void NodeScoreKeeper::process() {
    debug("in NodeScoreeKeeper process");
    ScoreKeeper::process();
    // Once the database has been told, the tracker stays off until the next check-in; otherwise it
    // would be due at once, again and again.
    checkinTracker_.set(active && !toldLate_ ? expectedCheckinTime() : utime_never);
}

// The checks of a node may sit at any depth, in groups or as accumulations, so they are found
// through their node keeper and not by walking the tree. Walking the map is possible because a
// reset neither adds nor removes keepers.
void NodeScoreKeeper::resetAllScores(const tql::id_t& user, const std::string& comment) {
    resetScore(user, comment);
    for (auto& [id, keeper] : registry().scoreKeepers) {
        if (keeper == this || keeper->nodeKeeper() != this) continue;
        keeper->resetScore(user, comment);
    }
}

std::string NodeScoreKeeper::describe() const {
    std::string text = ScoreKeeper::describe();
    return text + ", " + std::to_string(lastCheckin);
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
    // The entry goes before the links are recomputed, so that no object below the domain can be
    // linked to this export again.
    parent->stationExports.erase(gid_);
    parent->recomputeStationLinks();
}

ObjectPtr DomainExportScoreKeeper::createChild(ResultPtr child) {
    wrongChild(*child, "DomainExport");
}

void DomainExportScoreKeeper::onUpdate(bool) { readSettings(); }

void DomainExportScoreKeeper::readSettings() {
    freeze();
    refreshLinks();
    warn = readInt(*node, kWarn, 0);
    alert = readInt(*node, kAlert, 0);
    warnCeiling = readInt(*node, kWarnCeiling, 0);
    alertCeiling = readInt(*node, kAlertCeiling, 0);
    active = true;
    alertStrategy = readInt(*node, kAlertStrategy, 0);
    acknowledgeAlerts = readBool(*node, kAcknowledgeAlerts, false);
    goodScore = readInt(*node, kGoodScore, 0);
    warnScore = readInt(*node, kWarnScore, 0);
    alertScore = readInt(*node, kAlertScore, 0);
    const tql::property_t* g = present(*node, kGid);
    if (g == nullptr) error::assertFail("Missing gid property");
    const auto gid = static_cast<uint32_t>(tql::numberOf(*g));
    CountKeeper* parent = parentKeeper();
    // Registers with the domain on the first reading or when the gid changes. The old entry has to
    // go first, or objects with the former value would still be led here. The domain's whole
    // subtree is then relinked, as any object in it may use the export.
    if (parent != nullptr && (!registered_ || gid != gid_)) {
        if (registered_) parent->stationExports.erase(gid_);
        gid_ = gid;
        registered_ = true;
        parent->stationExports[gid_] = id_;
        parent->recomputeStationLinks();
    }
    gid_ = gid;
    unfreeze();
}

// ---- CheckScoreKeeper

CheckScoreKeeper::CheckScoreKeeper(CountKeeper* parent, NodeLikeScoreKeeper* nodeKeeper,
                                   ResultPtr node_, bool agentCheck, queues::childqueue* queue)
    : ScoreKeeper(parent, nodeKeeper, std::move(node_), agentCheck, queue) {
    // The link is made on both sides: deriveStatus() reads stationDeps to show the check as
    // unknown while its node has trouble, and collectUsers() follows stationUsers to reconsider
    // the check when the node's status changes.
    if (agentCheck_) {
        stationDeps.insert(nodeKeeper_->node->id);
        nodeKeeper_->stationUsers.insert(id_);
    }
    readSettings();
}

CheckScoreKeeper::~CheckScoreKeeper() {
    // Goes through the node keeper, which must therefore outlive its checks.
    if (agentCheck_) nodeKeeper_->stationUsers.erase(id_);
}

ObjectPtr CheckScoreKeeper::createChild(ResultPtr child) {
    switch (child->class_) {
        case classid::Plan:
            return std::make_unique<PlanKeeper>(this, std::move(child));
        case classid::CheckAccumulation:
            // An accumulation is kept like a check, with its own score and status, and its trouble
            // also counts in the totals of the check above it.
            return std::make_unique<CheckScoreKeeper>(this, nodeKeeper_, std::move(child),
                                                      agentCheck_, queue_);
        default:
            wrongChild(*child, "Check(Accumulation)");
    }
}

void CheckScoreKeeper::onUpdate(bool) { readSettings(); }

void CheckScoreKeeper::readSettings() {
    freeze();
    refreshLinks();
    active = readBool(*node, kActive, false);
    label_ = readString(*node, kLongLabel);
    alertStrategy = readInt(*node, kAlertStrategy, 0);
    acknowledgeAlerts = readBool(*node, kAcknowledgeAlerts, false);
    goodScore = readInt(*node, kGoodScore, 0);
    warnScore = readInt(*node, kWarnScore, 0);
    alertScore = readInt(*node, kAlertScore, 0);
    // Without the property the earlier mark stays. A marked object has its status forced to N/A in
    // unfreeze().
    if (present(*node, kCheckType) != nullptr)
        agentAction = readInt(*node, kCheckType, 0) == kAgentActionType;
    unfreeze();
}

// ---- plans

ObjectPtr SubPlanKeeper::createChild(ResultPtr child) {
    return std::make_unique<SubPlanKeeper>(this, std::move(child));
}

// Objects below a plan hold no downtime state themselves. Direct changes are passed up from parent
// to parent until the plan keeper evaluates the whole plan again.
void SubPlanKeeper::onUpdate(bool direct) {
    if (direct && parent != nullptr) parent->onUpdate(true);
}

void SubPlanKeeper::childAdded(Object*, bool byPatch) {
    if (byPatch && parent != nullptr) parent->onUpdate(true);
}

void SubPlanKeeper::childRemoved(Object* child, bool byPatch) {
    if (!byPatch) return;
    // Climbs over the levels in between to the plan, which must be told which node is leaving;
    // passing the call up as a plain update would lose that.
    Object* up = parent;
    while (up != nullptr && dynamic_cast<SubPlanKeeper*>(up) != nullptr) up = up->parent;
    if (auto* plan = dynamic_cast<PlanKeeper*>(up)) plan->evaluateWithout(child->node.get());
}

ExpiringSubPlanKeeper::ExpiringSubPlanKeeper(Object* parent_, ResultPtr node_)
    : SubPlanKeeper(parent_, std::move(node_)) {
    endTime_ = readInt64(*node, kEndTime);
    file();
}

ExpiringSubPlanKeeper::~ExpiringSubPlanKeeper() {
    if (filed_) registry().expiryTimers.erase(place_);
}

// Several events may end at the same time, so the place in the map is remembered and not just the
// time: erasing by time would take the others out as well.
void ExpiringSubPlanKeeper::file() {
    place_ = registry().expiryTimers.emplace(endTime_, this);
    filed_ = true;
}

// The time is the key in the map and cannot be changed in place, so the entry is erased and made
// anew. An event that is no longer filed is filed again on any update, which gives expire()
// another turn at it.
void ExpiringSubPlanKeeper::onUpdate(bool direct) {
    const int64_t end = readInt64(*node, kEndTime);
    if (!filed_) {
        endTime_ = end;
        file();
    } else if (end != endTime_) {
        registry().expiryTimers.erase(place_);
        endTime_ = end;
        file();
    }
    SubPlanKeeper::onUpdate(direct);
}

PlanKeeper::PlanKeeper(CountKeeper* parent_, ResultPtr node_)
    : Object(parent_, std::move(node_)), owner_(parent_), id_(node->id) {
    registry().planKeepers[id_] = this;
    // Works before any keeper exists below the plan, as the evaluation reads the selected nodes
    // and not the keepers. A plan already in force puts its owner's subtree into downtime at once.
    evaluate();
}

PlanKeeper::~PlanKeeper() {
    // Takes back the plan's share of the downtime count; without this the owner would stay in
    // downtime for good.
    if (down_) adjust(true);
    auto& keepers = registry().planKeepers;
    auto it = keepers.find(id_);
    if (it != keepers.end() && it->second == this) keepers.erase(it);
}

ObjectPtr PlanKeeper::createChild(ResultPtr child) {
    if (child->class_ == classid::ExpectedEvent || child->class_ == classid::UnexpectedEvent)
        return std::make_unique<ExpiringSubPlanKeeper>(this, std::move(child));
    return std::make_unique<SubPlanKeeper>(this, std::move(child));
}

// Also an indirect update: a full select result replaces the plan's
// objects without patches.
void PlanKeeper::onUpdate(bool) { evaluate(); }

void PlanKeeper::childAdded(Object*, bool byPatch) {
    if (byPatch) evaluate();
}

void PlanKeeper::childRemoved(Object* child, bool byPatch) {
    if (!byPatch) return;
    // The child's node is still listed below the plan while it is removed;
    // evaluate without it.
    evaluateWithout(child->node.get());
}

void PlanKeeper::evaluate() { evaluateWithout(nullptr); }

void PlanKeeper::evaluateWithout(const tql::select_result_t* leaving) {
    const tql::PlanState state = tql::evaluatePlan(*node, alarmNow(), leaving);
    if (logEnabled(kDebug)) debug("Plan " + idText(id_) + (state.down ? " is down" : " is up"));
    // The owner is told of changes only, so each raise of the count is matched by one lowering,
    // however often the plan is evaluated. The comment is read when downtime starts and is empty
    // when it ends.
    if (state.down != down_) {
        down_ = state.down;
        comment_.clear();
        if (down_ && state.inForce != nullptr)
            if (const tql::property_t* c = present(*state.inForce, kComment))
                c->getString(comment_);
        adjust(!down_);
    }
    // Touched even when nothing has changed, since an edited plan may have a new time for its next
    // change.
    markTouched();
}

void PlanKeeper::process() {
    debug("in PlanKeeper process");
    // Evaluated once more at the end of the pass to learn when the plan next changes. The time-out
    // leads back to evaluate().
    tracker_.set(tql::evaluatePlan(*node, alarmNow()).next);
}

void PlanKeeper::adjust(bool remove) {
    if (logEnabled(kDebug)) debug("PlanKeeper::adjust[" + idText(id_) + "]");
    if (owner_ != nullptr) owner_->adjust(remove, comment_);
}

}  // namespace alarmlogic
