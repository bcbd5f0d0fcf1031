// The frame of kelvun-report: start-up after the common server skeleton,
// the report subscription (every Report with its instances and orders, one
// acknowledged update at a time) and the send-to subscription, the event
// loop and the orderly shutdown. Each update of the report subscription
// removes interrupted instances, completes stale progress values,
// schedules every report's next generation with kelvun-scheduler and
// serves the users' orders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"

namespace reporter {

inline constexpr int kReportQueue = 12;
// Debug lines of the report generator (log_report_debug).
inline constexpr int32_t kReportDebug = 0x1000;

// What the process hands to generation and delivery.
class ReportWork {
  public:
    virtual ~ReportWork() = default;
    // One instance of the report for the order time; the empty identifier
    // when nothing was generated.
    virtual tql::id_t generate_report(const tql::id_t& report, const tql::version_t& version,
                                      int64_t orderTime) = 0;
    virtual void delete_surplus_instances(const tql::id_t& report) = 0;
    // A reply of the send-to subscription.
    virtual void report_mail_dispatch(const dbms::Return_Tql_Select_Data& reply) = 0;
    // When a send-to job kept after a failure for now is due again (0: none
    // is kept), and the try of those that are due.
    virtual int64_t send_to_retry_due() const { return 0; }
    virtual void retry_send_to() {}
};

class ReportProcess {
  public:
    using Clock = std::function<int64_t()>;

    ReportProcess(queues::childqueue& queue, tqlutil::dbms_link& link, ReportWork& work,
                  Clock clock = nullptr);

    // The two subscriptions with INIT_OK between them.
    void subscribe();
    // Until the daemon's stream has ended.
    void report_event_loop();
    // One event (a metric request is the caller's).
    void handle(queues::event& e);

    int32_t reportSubscription() const { return reportSubscription_; }
    int32_t sendToSubscription() const { return sendToSubscription_; }
    bool shuttingDown() const { return shuttingDown_; }

    // One update of the report subscription, and the walk of its tree.
    void treat_update(const dbms::Return_Tql_Select_Data& reply);
    void treat_subscriptions(const tql::select_result_t& node);

  private:
    void treatReport(const tql::select_result_t& report);
    void schedule(const tql::select_result_t& report, int64_t last);
    void shutdown();
    int64_t now() const;

    queues::childqueue& queue_;
    tqlutil::dbms_link& link_;
    ReportWork& work_;
    Clock clock_;
    int32_t reportSubscription_ = 0;
    int32_t sendToSubscription_ = 0;
    bool shuttingDown_ = false;
    bool finished_ = false;
};

// The select patterns of the two subscriptions.
dbms::Tql_Select_Data reportSubscriptionSelect();
dbms::Tql_Select_Data sendToSubscriptionSelect();

// The program's entry.
int report_main();

}  // namespace reporter
