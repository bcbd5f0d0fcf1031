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

#include "queues/childqueue.h"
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
    kStatusUninitialized = 10,
    kStatusUnknown = 11,
    kStatusWarning = 12,
    kStatusAlert = 13,
};

class CountKeeper;
class ScoreKeeper;
class PlanKeeper;

// Process-wide: the keepers by identifier and the work queued for the next
// pass over the tree.
struct Registry {
    std::map<tql::id_t, CountKeeper*> countKeepers;
    std::map<tql::id_t, ScoreKeeper*> scoreKeepers;
    std::map<tql::id_t, PlanKeeper*> planKeepers;
    // Keepers whose most serious counted class changed.
    std::set<tql::id_t> count_queue;
    // Score keepers whose counted status changed class.
    std::set<tql::id_t> status_change_queue;
};
Registry& registry();
// The num_objs gauge: living score keepers.
uint64_t numObjs();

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

    uint32_t unknownCount = 0;
    uint32_t warnCount = 0;
    uint32_t alertCount = 0;
    uint32_t plan_down_count = 0;
    std::string downtimeComment;
    std::map<uint32_t, tql::id_t> stationExports;
    uint32_t stationLocale = 0;
    std::set<tql::id_t> dependsOnSet;
    std::set<tql::id_t> dependsOnUsers;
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

class ScoreKeeper : public CheckParent {
  public:
    ScoreKeeper(CountKeeper* parent, NodeLikeScoreKeeper* nodeKeeper, ResultPtr node,
                bool agentCheck, queues::childqueue* queue);
    ~ScoreKeeper() override;

    virtual bool logsIncidents() const { return true; }
    virtual std::string label() const { return label_; }

    // Counts this keeper as having the given status.
    void updateCounters(int32_t status);
    int32_t countedStatus() const { return counted_status; }

  protected:
    bool agentCheck_;
    queues::childqueue* queue_;
    tql::id_t id_;
    NodeLikeScoreKeeper* nodeKeeper_;
    std::string label_;
    int32_t counted_status = kStatusNA;
    int own_unknown = 0;
    int own_warn = 0;
    int own_alert = 0;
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

class SubPlanKeeper : public tql::IncrementalSubscriber::Object {
  public:
    using Object::Object;
    ObjectPtr createChild(ResultPtr node) override;
};

class ExpiringSubPlanKeeper : public SubPlanKeeper {
  public:
    using SubPlanKeeper::SubPlanKeeper;
};

class PlanKeeper : public tql::IncrementalSubscriber::Object {
  public:
    PlanKeeper(Object* parent, ResultPtr node);
    ~PlanKeeper() override;
    ObjectPtr createChild(ResultPtr node) override;

  private:
    tql::id_t id_;
};

}  // namespace alarmlogic
