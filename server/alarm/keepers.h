// The keeper tree: one keeper per subscribed object, shaped like the
// monitored tree. Every keeper counts the statuses of its subtree; keepers
// of checks, nodes and domain exports keep a status of their own. Links
// between keepers (dependsOn, stations) are kept as identifier sets in both
// directions, so that either end may go first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/utime.h"
#include "queues/childqueue.h"
#include "server/alarm/trackers.h"
#include "tql/incremental_subscriber.h"

namespace alarmlogic {

// Properties the alarm reads.
inline constexpr uint32_t kSiblingName = 52;
inline constexpr uint32_t kLongLabel = 54;
inline constexpr uint32_t kStationLocale = 62;
inline constexpr uint32_t kDependsOn = 109;
inline constexpr uint32_t kCheckinFrequency = 200;
inline constexpr uint32_t kCheckinScore = 207;
inline constexpr uint32_t kMissedCheckinScore = 208;
inline constexpr uint32_t kWarn = 209;
inline constexpr uint32_t kWarnCeiling = 210;
inline constexpr uint32_t kAlert = 211;
inline constexpr uint32_t kAlertCeiling = 212;
inline constexpr uint32_t kActive = 502;
inline constexpr uint32_t kAlertStrategy = 503;
inline constexpr uint32_t kGoodScore = 504;
inline constexpr uint32_t kWarnScore = 505;
inline constexpr uint32_t kAlertScore = 506;
inline constexpr uint32_t kCheckType = 513;
inline constexpr uint32_t kAcknowledgeAlerts = 536;
inline constexpr uint32_t kGid = 3400;

// Status codes, as the database and the alert process know them.
enum StatusCode : int32_t {
    kStatusNA = 0,
    kStatusGood = 1,
    kStatusDownGood = 2,
    kStatusDependGood = 3,
    kStatusDownUnknown = 4,
    kStatusDependUnknown = 5,
    kStatusDownWarn = 6,
    kStatusDependWarn = 7,
    kStatusDownAlert = 8,
    kStatusDependAlert = 9,
    kStatusUninitialized = 10,
    kStatusUnknown = 11,
    kStatusWarning = 12,
    kStatusAlert = 13,
};

class CountKeeper;
class ScoreKeeper;
class PlanKeeper;
class ExpiringSubPlanKeeper;

// The keepers whose displayed status changed in this pass, each with the
// status it showed before its first change, in the order of first change.
// A keeper knows its own place, so that a burst of changes costs no lookups.
class NotifyQueue {
  public:
    // Keeps the first entry of a keeper already queued.
    void insert(ScoreKeeper* keeper, int32_t oldStatus);
    void erase(ScoreKeeper* keeper);
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    // Empties the queue, handing out its entries in order.
    std::vector<std::pair<ScoreKeeper*, int32_t>> take();

  private:
    std::vector<std::pair<ScoreKeeper*, int32_t>> entries_;
    std::size_t count_ = 0;
};

// The identifiers' own order, inline: the queues of a burst compare often.
struct IdLess {
    bool operator()(const tql::id_t& a, const tql::id_t& b) const {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return a.size() < b.size();
    }
};
using IdSet = std::set<tql::id_t, IdLess>;

// A set of identifiers filled often and emptied once per pass: entries are
// appended and put in order (duplicates dropped) only when taken, so that a
// burst of changes allocates no tree nodes.
class IdQueue {
  public:
    void insert(const tql::id_t& id) { ids_.push_back(id); }
    void clear() { ids_.clear(); }
    bool empty() const { return ids_.empty(); }
    // The identifiers in order, each once; the queue is left empty.
    std::vector<tql::id_t> take();
    // The identifiers as a set, the queue unchanged.
    IdSet ids() const { return IdSet(ids_.begin(), ids_.end()); }

  private:
    std::vector<tql::id_t> ids_;
};

using IdHash = tql::IdHash;

// Process-wide: the keepers by identifier and the work queued for the next
// pass over the tree.
struct Registry {
    std::unordered_map<tql::id_t, CountKeeper*, IdHash> countKeepers;
    std::unordered_map<tql::id_t, ScoreKeeper*, IdHash> scoreKeepers;
    std::unordered_map<tql::id_t, PlanKeeper*, IdHash> planKeepers;
    // Who depends on an object (dependsOn), whether or not its keeper
    // exists yet: the tree is built in the database's order, so the object
    // depended on may come after the one that names it.
    std::unordered_map<tql::id_t, std::set<tql::id_t>, IdHash> dependsOnIndex;
    // Keepers whose most serious counted class changed.
    IdQueue count_queue;
    // Score keepers whose counted status changed class.
    IdQueue status_change_queue;
    NotifyQueue notify;
    // End times (whole seconds) of expected and unexpected events; equal
    // times in the order they were entered.
    std::multimap<int64_t, ExpiringSubPlanKeeper*> expiryTimers;
    // Status notifications sent since start, and the count at which the
    // next progress line is written.
    int32_t notifyCounter = 0;
    int32_t notifyThreshold = 1;
};
Registry& registry();
// The num_objs gauge: living score keepers.
uint64_t numObjs();
ScoreKeeper* findScoreKeeper(const tql::id_t& id);
CountKeeper* findCountKeeper(const tql::id_t& id);

// The name of a status, and the capital name this program's log lines use
// ("(other)" for the derived codes).
std::string statusName(int32_t status);
std::string statusLogName(int32_t status);
// The incident-log suffix for a change of displayed status; empty for none.
std::string incidentSuffix(int32_t newStatus, int32_t oldStatus, const std::string& comment);
int32_t incidentLevel(int32_t newStatus);

// Reconsiders the keepers that depend on changed counts and statuses (at
// most three rounds), then re-arms the touched owners' timers.
void perform_delayed_computations();

using ObjectPtr = std::unique_ptr<tql::IncrementalSubscriber::Object>;
using ResultPtr = std::unique_ptr<tql::select_result_t>;

class CountKeeper : public tql::IncrementalSubscriber::Object {
  public:
    CountKeeper(CountKeeper* parent, ResultPtr node);
    ~CountKeeper() override;

    ObjectPtr createChild(ResultPtr node) override;
    void onUpdate(bool direct) override;

    virtual void reevaluate() {}
    virtual void boundaryTimeout() {}
    virtual tql::id_t keeperId() const { return node->id; }

    CountKeeper* parentKeeper() const { return parentKeeper_; }
    // Adds the deltas to this keeper and its ancestors, queueing each whose
    // most serious non-empty class changed.
    void addCounts(int du, int dw, int da);
    // Replaces the station links of this subtree after stationExports changed.
    void recomputeStationLinks();
    // A downtime plan above went down (remove false) or came up: the count
    // of this subtree follows, and each keeper re-evaluates after its
    // children.
    void adjust(bool remove, const std::string& comment);

    uint32_t unknownCount = 0;
    uint32_t warnCount = 0;
    uint32_t alertCount = 0;
    uint32_t plan_down_count = 0;
    std::string downtimeComment;
    std::map<uint32_t, tql::id_t> stationExports;
    uint32_t stationLocale = 0;
    std::set<tql::id_t> dependsOnSet;
    // The keepers that name this one in their dependsOn.
    const std::set<tql::id_t>& dependsOnUsers() const;
    std::set<tql::id_t> stationDeps;
    std::set<tql::id_t> stationUsers;

  protected:
    void refreshLinks();

  private:
    uint32_t ownStationLocale(uint32_t inherited) const;
    void relinkStation();
    void handDownStation();

    CountKeeper* parentKeeper_;
};

class DomainKeeper : public CountKeeper {
  public:
    DomainKeeper(CountKeeper* parent, ResultPtr node, queues::childqueue* queue);
    ObjectPtr createChild(ResultPtr node) override;

  private:
    queues::childqueue* queue_;
};

class NodeClassNoopKeeper : public CountKeeper {
  public:
    NodeClassNoopKeeper(CountKeeper* parent, ResultPtr node);
    ObjectPtr createChild(ResultPtr node) override;
};

class CheckParent : public CountKeeper {
  public:
    using CountKeeper::CountKeeper;
};

class NodeLikeScoreKeeper;

class GroupKeeper : public CheckParent {
  public:
    GroupKeeper(CountKeeper* parent, ResultPtr node, NodeLikeScoreKeeper* nodeKeeper,
                bool agentCheck, queues::childqueue* queue);
    ObjectPtr createChild(ResultPtr node) override;
    void onUpdate(bool) override {}
    virtual void process();

  private:
    NodeLikeScoreKeeper* nodeKeeper_;
    bool agentCheck_;
    queues::childqueue* queue_;
};

class ScoreKeeper : public CheckParent, public EventTrackerOwner {
  public:
    ScoreKeeper(CountKeeper* parent, NodeLikeScoreKeeper* nodeKeeper, ResultPtr node,
                bool agentCheck, queues::childqueue* queue);
    ~ScoreKeeper() override;

    void reevaluate() override;
    void boundaryTimeout() override;
    tql::id_t ownerId() const override { return id_; }
    void process() override;

    virtual void resetAllScores(const tql::id_t& user, const std::string& comment);
    virtual bool logsIncidents() const { return true; }
    virtual std::string label() const { return label_; }
    virtual std::string describe() const;

    // Every change of inputs is wrapped in one freeze and one unfreeze;
    // only the outermost pair brings the score up to date and re-derives
    // the status.
    void freeze();
    void unfreeze();
    void setCurState(int32_t state);
    void setCurStatus(int32_t status);
    void acknowledge(const tql::id_t& user, const std::string& comment);
    void resetScore(const tql::id_t& user, const std::string& comment);
    // Tells the database, the node's incident log and the alert process of
    // a change of the displayed status from oldStatus.
    void sendStatusChange(int32_t oldStatus);

    // Counts this keeper as having the given status.
    void updateCounters(int32_t status);
    int32_t countedStatus() const { return counted_status; }
    int32_t displayedStatus() const { return displayed_status; }
    int32_t currentStatus() const { return cur_status; }
    int32_t stickyStatus() const { return sticky_status; }
    int32_t score() const { return score_; }
    int32_t state() const { return state_; }
    const utime& boundaryTime() const { return boundaryTime_; }
    int32_t boundaryScore() const { return boundaryScore_; }
    const utime& uninitializedSince() const { return uninitializedSince_; }
    int64_t enteredWarn() const { return entered_warn; }
    int64_t enteredAlert() const { return entered_alert; }
    const tql::id_t& keeperObjectId() const { return id_; }
    NodeLikeScoreKeeper* nodeKeeper() const { return nodeKeeper_; }
    const EventTracker& scoreTracker() const { return scoreTracker_; }
    const EventTracker& graceTracker() const { return graceTracker_; }

  protected:
    void deriveStatus(int32_t status);
    bool dependencyHolds(int32_t status) const;
    // Rate and bound of the score in the current state.
    void rateAndBound(int32_t& rate, int32_t& bound) const;

    bool agentCheck_;
    queues::childqueue* queue_;
    tql::id_t id_;
    bool active = false;
    int32_t alertStrategy = 0;
    bool acknowledgeAlerts = false;
    int32_t goodScore = 0;
    int32_t warnScore = 0;
    int32_t alertScore = 0;
    NodeLikeScoreKeeper* nodeKeeper_;
    int32_t state_ = 1;
    int32_t score_ = 0;
    int32_t savedScore = -1;
    utime scoreTime;
    int32_t cur_status = kStatusNA;
    int32_t sticky_status = kStatusNA;
    int64_t entered_warn = 0;
    int64_t entered_alert = 0;
    utime uninitializedSince_ = utime_never;
    int32_t counted_status = kStatusNA;
    int32_t displayed_status = kStatusNA;
    tql::id_t ackUser;
    std::string ackComment;
    EventTracker scoreTracker_{this};
    EventTracker graceTracker_{this};
    int32_t boundaryScore_ = -1;
    utime boundaryTime_ = utime_never;
    int freezeDepth = 0;
    std::string label_;
    int own_unknown = 0;
    int own_warn = 0;
    int own_alert = 0;
    bool agentAction = false;

  private:
    friend class NotifyQueue;
    // This keeper's place in the notify queue; npos when not queued.
    std::size_t notifySlot_ = static_cast<std::size_t>(-1);
};

// A node or an export: its own thresholds apply to itself.
class NodeLikeScoreKeeper : public ScoreKeeper {
  public:
    NodeLikeScoreKeeper(CountKeeper* parent, ResultPtr node, queues::childqueue* queue)
        : ScoreKeeper(parent, this, std::move(node), false, queue) {}
    int32_t warn = 0;
    int32_t alert = 0;
    int32_t warnCeiling = 0;
    int32_t alertCeiling = 0;
};

class NodeScoreKeeper : public NodeLikeScoreKeeper {
  public:
    NodeScoreKeeper(CountKeeper* parent, ResultPtr node, queues::childqueue* queue);
    ObjectPtr createChild(ResultPtr node) override;
    void onUpdate(bool direct) override;
    void boundaryTimeout() override;
    void process() override;
    void resetAllScores(const tql::id_t& user, const std::string& comment) override;
    std::string describe() const override;

    void checkin(int64_t time);
    // The last check-in (or now when none) plus 2.5 intervals and 30 s.
    utime expectedCheckinTime() const;
    bool toldLate() const { return toldLate_; }
    const EventTracker& checkinTracker() const { return checkinTracker_; }

  private:
    void readSettings();
    int64_t lastCheckin = 0;
    int32_t checkinFrequency = 0;
    bool toldLate_ = false;
    EventTracker checkinTracker_{this};
};

class DomainExportScoreKeeper : public NodeLikeScoreKeeper {
  public:
    DomainExportScoreKeeper(CountKeeper* parent, ResultPtr node, queues::childqueue* queue);
    ~DomainExportScoreKeeper() override;
    ObjectPtr createChild(ResultPtr node) override;
    void onUpdate(bool direct) override;
    bool logsIncidents() const override { return false; }
    std::string label() const override { return ""; }
    uint32_t gid() const { return gid_; }

  private:
    void readSettings();
    uint32_t gid_ = 0;
    bool registered_ = false;
};

class CheckScoreKeeper : public ScoreKeeper {
  public:
    CheckScoreKeeper(CountKeeper* parent, NodeLikeScoreKeeper* nodeKeeper, ResultPtr node,
                     bool agentCheck, queues::childqueue* queue);
    ~CheckScoreKeeper() override;
    ObjectPtr createChild(ResultPtr node) override;
    void onUpdate(bool direct) override;

  private:
    void readSettings();
};

// Any object below a plan: a change reaches the plan's keeper.
class SubPlanKeeper : public tql::IncrementalSubscriber::Object {
  public:
    using Object::Object;
    ObjectPtr createChild(ResultPtr node) override;
    void onUpdate(bool direct) override;
    void childAdded(Object* child, bool byPatch) override;
    void childRemoved(Object* child, bool byPatch) override;
};

class ExpiringSubPlanKeeper : public SubPlanKeeper {
  public:
    ExpiringSubPlanKeeper(Object* parent, ResultPtr node);
    ~ExpiringSubPlanKeeper() override;
    void onUpdate(bool direct) override;
    // Taken out of expiryTimers by the expiry.
    void expired() { filed_ = false; }

  private:
    void file();
    int64_t endTime_ = 0;
    bool filed_ = false;
    std::multimap<int64_t, ExpiringSubPlanKeeper*>::iterator place_;
};

class PlanKeeper : public tql::IncrementalSubscriber::Object, public EventTrackerOwner {
  public:
    PlanKeeper(CountKeeper* parent, ResultPtr node);
    ~PlanKeeper() override;
    ObjectPtr createChild(ResultPtr node) override;
    void onUpdate(bool direct) override;
    void childAdded(Object* child, bool byPatch) override;
    void childRemoved(Object* child, bool byPatch) override;
    tql::id_t ownerId() const override { return id_; }
    void process() override;

    // Evaluates the plan now; a change of its down flag adjusts the keepers
    // below the plan's owner.
    void evaluate();
    // The same while a patch takes that object out from below the plan.
    void evaluateWithout(const tql::select_result_t* leaving);
    bool down() const { return down_; }
    const std::string& comment() const { return comment_; }
    const EventTracker& tracker() const { return tracker_; }

  private:
    void adjust(bool remove);
    CountKeeper* owner_;
    tql::id_t id_;
    bool down_ = false;
    std::string comment_;
    EventTracker tracker_{this};
};

}  // namespace alarmlogic
