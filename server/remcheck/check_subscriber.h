// The remote checker's one object of work: it follows the active network
// and custom checks of this station at the database (one subscribed
// select, patched in place), keeps one job per check in a time-ordered
// queue with one timer, hands due checks to the executor of their type and
// reports every outcome to the database as DATA_REMCHECK, after which the
// check is scheduled again.
//
// A check runs first frequency seconds after it was first seen. A check
// that leaves the set keeps its job until the job comes due, and the job
// is then dropped; one that returns before that has two jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/deep_ptr.h"
#include "common/meter.h"
#include "common/select_tree.h"
#include "common/utime.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/remcheck/custom_pool.h"
#include "server/remcheck/handler.h"
#include "server/remcheck/icmp_link.h"
#include "server/remcheck/netcheck_pool.h"
#include "tql/metrics.h"
#include "tql/subscriber.h"

namespace remcheck {

// A real-valued metric read through a callback when it is asked for.
class DoubleGaugeCallback : public meter::Metric {
  public:
    using Callback = std::function<double()>;
    DoubleGaugeCallback(meter::Group* parent, std::string name, std::string unit,
                        std::string description, Callback callback)
        : Metric(parent, std::move(name), std::move(unit), std::move(description)),
          callback_(std::move(callback)) {}
    int32_t type() const override { return meter::DOUBLE_GAUGE; }
    void report(meter::Answer& answer, meter::Instance*) override {
        answer.doubleValue(callback_());
    }

  private:
    Callback callback_;
};

using CheckSet = std::map<tql::id_t, remcheck_conf, IdOrder>;

// Whether a result record is sound: a creation time, a known code, and a
// response time exactly where the code carries one.
bool remcheckStatIsValid(const services::remcheck_stat& stat);

class CheckSubscriber : public Handler, public ResultSink {
  public:
    // The executors' settings that are not in the configuration record.
    struct Options {
        std::string netcheckProgram = "kelvun-netcheck";
        std::string icmpProgram = "kelvun-icmp";
    };

    // Sends the subscription and registers the queue and the job timer.
    // The GID subscription waits for its first answer. A null group is the
    // root group.
    CheckSubscriber(queues::childqueue& queue, Loop& loop,
                    const control::Server_Configuration_Fields& config, meter::Group* group,
                    const Options& options);
    CheckSubscriber(queues::childqueue& queue, Loop& loop,
                    const control::Server_Configuration_Fields& config, meter::Group* group)
        : CheckSubscriber(queue, loop, config, group, Options()) {}
    ~CheckSubscriber() override;

    void handleEvent(io::Selectable* ready) override;
    bool isFinished() const { return finished; }

    void rebuildChecks();
    void reschedule(const tql::id_t& id);
    void executeCheck(const tql::id_t& id);
    void check_returned(const services::remcheck_stat& stat) override;
    void checkFailed(const tql::id_t& id, int32_t code);
    void checkTimedOut(const tql::id_t& id) override { checkFailed(id, 9); }

    // Seconds until the first job is due (negative when overdue); 0 with
    // no jobs.
    double timeToNextJob() const;
    uint32_t stationGid() const { return gidSubscription.gid(); }

    const CheckSet& configured() const { return checks; }
    io::Timer& timer() { return jobTimer; }
    std::size_t jobCount() const { return jobs.size(); }

  private:
    friend void extract_remchecks(CheckSubscriber& subscriber, CheckSet& checks,
                                  const tql::select_result_t& object, std::string host,
                                  uint32_t stationGid);

    void subscribe();
    void handleQueue();
    void jobDue();
    void armTimer(const char* line);
    void send(const services::remcheck_stat& stat);

    Loop& selector;
    queues::childqueue& queue;
    const control::Server_Configuration_Fields& config;
    int32_t serial = 0;
    deep_ptr<tql::select_result_t> selectResult;
    CheckSet checks;
    meter::IntegerGaugeCallback activeMetric;
    // Due time in microseconds since 1970; equal times in entry order.
    std::multimap<int64_t, tql::id_t> jobs;
    meter::IntegerGaugeCallback jobsMetric;
    DoubleGaugeCallback jobDelayMetric;
    io::Timer jobTimer;
    bool finished = false;
    bool shuttingDown = false;
    tql::GIDSubscriber gidSubscription;
    meter::Group icmpGroup;
    IcmpCheckProcess icmpProcess;
    CustomCheckPool customPool;
    NetCheckPool netPool;
};

// Adds the checks of this station found in object and below it; host is
// the name of the node above, stationGid the station that the levels above
// assign.
void extract_remchecks(CheckSubscriber& subscriber, CheckSet& checks,
                       const tql::select_result_t& object, std::string host, uint32_t stationGid);

// The select of the checks: the pattern and its flags.
dbms::Tql_Select_Data netchecksSelect();

// The program's entry: 0 after an orderly shutdown, 1 after an exception.
int remcheck_main();

}  // namespace remcheck
