// The frame of kelvun-alert: the loop over its two-level selector, the
// dispatch of sibling messages and the orderly stop. The subscribers, the
// job store and the job queue hang off this frame.
#pragma once

#include <cstdint>
#include <string>

#include "common/meter.h"
#include "common/utime.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "queues/event.h"
#include "queues/server_configuration.h"
#include "server/alert/alert_config.h"
#include "server/alert/child_jobs.h"
#include "server/alert/composer.h"
#include "server/alert/dispatch.h"
#include "server/alert/downtime.h"
#include "server/alert/handler.h"
#include "server/alert/job_queue.h"
#include "server/alert/job_store.h"
#include "server/alert/node_checks.h"
#include "server/alert/status_jobs.h"

namespace alert {

inline constexpr int kAlertQueue = 6;
inline constexpr queues::queue_t kDaemon = 0;
inline constexpr queues::queue_t kDatabase = 2;

// The status-change counter's log line comes at 1, 2, 4 … 1024 and then at
// every further 1024, so that a busy server does not fill its log.
class StatusCounter {
  public:
    // Counts one; true when this count is to be logged.
    bool count();
    uint32_t counted() const { return count_; }

  private:
    uint32_t count_ = 0;
    uint32_t threshold_ = 1;
};

class AlertProcess {
  public:
    // Takes the server configuration record over the queue, sets the log
    // mask from it and registers the parent queue and the due timer; the
    // caller has made q the log channel.
    explicit AlertProcess(queues::childqueue& q);
    AlertProcess(const AlertProcess&) = delete;
    AlertProcess& operator=(const AlertProcess&) = delete;
    ~AlertProcess();

    // Publishes the metrics, reports INIT_OK, releases the locks that an
    // ended run left and takes the start time.
    void announce();
    // One pass of the loop: arms the due timer, waits and serves what is
    // ready.
    void turn();
    // Turns until the parent's stream has ended.
    void run();
    bool exiting() const { return exit_; }

    // Takes one message from the parent queue and serves it; a stream that
    // ended sets the exit flag when it was the parent's.
    void handleParentMessage();
    // The dispatch table; the subscriptions' replies are taken first.
    void dispatch(queues::event& e);

    const control::Server_Configuration_Fields& configuration() const { return config_; }
    bool eventLogOpen() const { return eventLog_; }
    const utime& startTime() const { return start_; }
    Selector& selector() { return selector_; }
    io::Timer& dueTimer() { return due_; }
    const StatusCounter& statusCounter() const { return statusCounter_; }
    JobsSubscriber& jobs() { return jobs_; }
    AlertConfSubscriber& alertConf() { return conf_; }
    NodeCheckSubscriber& nodeChecks() { return nodes_; }
    DowntimeSubscriber& downtime() { return downtime_; }
    Decisions& decisions() { return decisions_; }
    Dispatcher& dispatcher() { return dispatcher_; }

  private:
    // The transmission-due time of the job the queue would run next, or
    // never.
    utime nextDue() const;
    // Hands the next due notification to its channel.
    void process_next_notification();
    void shutDown();
    void releaseLeftLocks();

    queues::childqueue& q_;
    tqlutil::dbms_link link_;
    control::Server_Configuration_Fields config_;
    bool eventLog_ = false;
    utime start_{0, 0};
    bool exit_ = false;
    // Our own shutdown has begun: the messenger writes to the daemon only.
    bool stopping_ = false;
    StatusCounter statusCounter_;
    Selector selector_;
    io::Timer due_;
    meter::Group engine_;
    JobsSubscriber jobs_;
    AlertConfSubscriber conf_;
    DowntimeSubscriber downtime_;
    NodeCheckSubscriber nodes_;
    Decisions decisions_;
    Composer composer_;
    DecisionsOutcome outcome_;
    Dispatcher dispatcher_;
    JobQueue queue_;
};

// The file of the locks this server holds: beside the object database.
std::string lockFilePath(const control::Server_Configuration_Fields& config);

// The program's entry.
int alert_main();

}  // namespace alert
