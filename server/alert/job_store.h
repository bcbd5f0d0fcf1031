// The pending notifications: every NotificationJob under the root object,
// mirrored by a subscription into three queues ordered by due time, one per
// delivery channel. The job queue takes its next job from here and the loop
// the time of its next wake-up; the jobs themselves live in the database so
// that several alert servers share them and they survive a restart.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "common/utime.h"
#include "queues/childqueue.h"
#include "queues/tqlutil.h"
#include "tql/incremental_subscriber.h"

namespace alert {

namespace prop {
inline constexpr uint32_t path = 1241;
inline constexpr uint32_t method = 1200;
inline constexpr uint32_t alertNotifyNode = 3900;
inline constexpr uint32_t alertNotifyObject = 3901;
inline constexpr uint32_t alertNotifyJobType = 3902;
inline constexpr uint32_t transmissionDue = 3909;
inline constexpr uint32_t workerNode = 3309;
inline constexpr uint32_t alertGroup = 203;
}  // namespace prop

// The alert path methods (dbms::path_type) and the notification job types.
inline constexpr uint32_t kPathTypeEnum = 0x10001;
inline constexpr uint32_t kJobTypeEnum = 0x10021;
inline constexpr uint32_t kStatusJob = 0;
inline constexpr uint32_t kTestJob = 1;

// The decision trace of this program.
inline constexpr uint32_t kTrace = 64;

enum class Channel { mail, pager, custom };

// An unsigned, index or enumeration value of the node; fallback when the
// node has no such property or it is null.
uint32_t unsignedOf(const tql::select_result_t& node, uint32_t property, uint32_t fallback);
// The due time of a job in seconds; 0 when it has none.
int64_t dueOf(const tql::select_result_t& node);
// Copies the string value of the property into out when the node has it
// and it is not null; else out stays as it was.
void readIfSet(const tql::select_result_t& node, uint32_t property, std::string& out);

class JobsSubscriber : public tql::IncrementalSubscriber {
  public:
    class Job;
    using TimeMap = std::multimap<int64_t, Job*>;

    // The root record: the root domain, whose children are the jobs.
    class JDomain : public Object {
      public:
        JDomain(JobsSubscriber& store, std::unique_ptr<tql::select_result_t> node);
        std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;

      private:
        JobsSubscriber& store_;
    };

    class Job : public Object {
      public:
        Job(JobsSubscriber& store, Object* parent, std::unique_ptr<tql::select_result_t> node);
        // Leaves its queue.
        ~Job() override;
        void onUpdate(bool direct) override;

        // The due time it is queued under; only for a queued job.
        int64_t getTransmissionDue() const;
        // Puts the job under t, or takes it out for -1; a taken job is only
        // ever taken out.
        void requeue(int64_t t);
        bool queued() const { return position_.has_value(); }
        bool taken() const { return taken_; }
        uint32_t workerNode() const { return workerNode_; }
        uint32_t method() const { return method_; }
        Channel channel() const { return channel_; }

      private:
        friend class JobsSubscriber;
        JobsSubscriber& store_;
        Channel channel_;
        TimeMap* queue_;
        std::optional<TimeMap::iterator> position_;
        uint32_t workerNode_ = 0;
        uint32_t method_ = 0;
        bool taken_ = false;
    };

    // Whether a channel can take a job now: its setting is there and no
    // child job of its own runs.
    using ChannelFree = std::function<bool(Channel)>;

    explicit JobsSubscriber(ChannelFree channelFree);
    ~JobsSubscriber() override;

    // The earliest job of the free channels whose lock is free; of equal
    // seconds the mail queue's before the pager's before the custom one's.
    Job* nextJob() const;
    // nextJob's due time, or never.
    utime nextDueTime() const;
    // Takes the job out of its queue until its object changes.
    void markUnavailable(const tql::id_t& id);

    // Opens the subscription over the queue; stop cancels it and waits for
    // the database's reply.
    void start(queues::childqueue& q);
    void stop();

    const TimeMap& queueOf(Channel c) const;

  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;

  private:
    TimeMap& mapFor(uint32_t method);

    ChannelFree channelFree_;
    TimeMap mailQueue_;
    TimeMap pagerQueue_;
    TimeMap customQueue_;
};

// The subscription's request.
dbms::Tql_Select_Data jobsSelect();

// A test job for the alert path, due now; an unknown path makes nothing.
// The path's method when a job was made.
std::optional<uint32_t> createTestJob(const tql::id_t& path, tqlutil::dbms_link& link);
// Whether jobs of the method go out by mail (through mail_server).
bool mailMethod(uint32_t method);
// Deletes every status job of the node and object.
void deleteStatusJobs(JobsSubscriber& store, const tql::id_t& node, const tql::id_t& object,
                      tqlutil::dbms_link& link);
// Deletes the object's status jobs whose path is not in paths and takes the
// paths that keep a job out of paths.
void pruneStatusJobs(JobsSubscriber& store, const tql::id_t& object, std::set<tql::id_t>& paths,
                     tqlutil::dbms_link& link);

}  // namespace alert
