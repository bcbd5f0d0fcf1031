// Planned downtime as kelvun-alert sees it: the plans of domains, nodes,
// check groups, checks and check accumulations with their expected and
// unexpected events. A period that is added or changed warns the paths of
// the object's group that want downtime notifications; the alert mails list
// an object's current and coming periods from this copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/childqueue.h"
#include "tql/incremental_subscriber.h"

namespace alert {

struct Decisions;

inline constexpr uint32_t kDowntimeJob = 2;

struct DowntimeEntry {
    int64_t start = 0;  // 0 once the period has begun
    int64_t end = 0;
    tql::id_t user;
    std::string comment;
};

class DowntimeSubscriber : public tql::IncrementalSubscriber {
  public:
    class Event;
    using EventMap = std::multimap<std::pair<int64_t, int64_t>, Event*>;

    // A domain, node, check group or check (an accumulation counts as a
    // check): it holds its plan and the objects below.
    class Owner : public Object {
      public:
        Owner(DowntimeSubscriber& subscriber, Object* parent,
              std::unique_ptr<tql::select_result_t> node);
        std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;

      private:
        DowntimeSubscriber& subscriber_;
    };

    class Plan : public Object {
      public:
        Plan(DowntimeSubscriber& subscriber, Object* parent,
             std::unique_ptr<tql::select_result_t> node);
        std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;
        const EventMap& events() const { return events_; }

      private:
        friend class Event;
        DowntimeSubscriber& subscriber_;
        EventMap events_;
    };

    class Event : public Object {
      public:
        Event(Plan& plan, std::unique_ptr<tql::select_result_t> node);
        ~Event() override;
        std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;
        void onUpdate(bool direct) override;

        int64_t start() const { return start_; }
        int64_t end() const { return end_; }
        const tql::id_t& user() const { return user_; }
        const std::string& comment() const { return comment_; }

      private:
        Plan& plan_;
        std::optional<EventMap::iterator> position_;
        int64_t start_ = 0;
        int64_t end_ = 0;
        tql::id_t user_;
        std::string comment_;
    };

    // createJobs makes the downtime jobs of one object.
    using CreateJobs = std::function<void(const tql::id_t& object)>;
    explicit DowntimeSubscriber(CreateJobs createJobs);

    void start(queues::childqueue& q);
    void stop();

    // The object's own plan's periods that have not ended at now, in the
    // plan's order.
    std::vector<DowntimeEntry> get_downtimes(const tql::id_t& object, int64_t now) const;

  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;
    void onPatch(dbms::Return_Tql_Select_Patch_Data& payload) override;
    void onDeletePatch(dbms::Return_Tql_Select_Delete_Patch_Data& payload) override;
    void afterPatch() override;
    void afterDeletePatch() override;

  private:
    void beginPatch();
    void endPatch();
    void markChanged(const Plan& plan);

    CreateJobs createJobs_;
    // Exists only while a patch is applied.
    std::optional<std::set<tql::id_t>> changed_;
};

std::unique_ptr<tql::select_node_t> downtimePattern();

// The downtime jobs of one object: one per path of its effective group
// (followed down the object's chain from the root) that wants downtime
// notifications, due now.
void createDowntimeJobs(Decisions& d, const tql::id_t& object);

}  // namespace alert
