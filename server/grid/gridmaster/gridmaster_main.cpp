#include "server/grid/gridmaster/gridmaster_main.h"

#include <cstdio>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/meter.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "server/grid/gridmaster/master.h"
#include "tql/grid_timer_scale.h"

namespace gridmaster {

namespace {

enum Key { kQueueKey, kTimerKey };

class ProcessEnvironment final : public Environment {
  public:
    explicit ProcessEnvironment(queues::childqueue& q) : q_(q), database_(tqlutil::queueLink(q)) {}
    void send(const queues::event& e) override { q_.send(e); }
    void log(const std::string& text, uint32_t logClass) override {
        log_message(text, static_cast<int32_t>(logClass));
    }
    uint32_t debugLogMask() const override { return logMask(); }
    int32_t nextSerial() override { return q_.nextSerial(); }
    std::unique_ptr<queues::event> waitForReply(int32_t serial, queues::queue_t peer) override {
        return q_.waitForReply(serial, peer);
    }
    tqlutil::dbms_link& database() override { return database_; }
    void initiateShutdown() override { q_.initiateShutdown(); }

  private:
    queues::childqueue& q_;
    tqlutil::dbms_link database_;
};

}  // namespace

int gridmaster_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!platform::endWithParent(io::daemonPid("smem"))) return 1;
    try {
        io::SiblingMessenger sm(kMasterQueue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        struct ParentQueueGuard {
            ~ParentQueueGuard() { queues::setParentQueue(nullptr); }
        } guard;
        log_message("Grid master synchronization process is alive", 0);
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        setStopOnLogMatch(config.stop_on_log_match);
        meter::publishMetrics();
        control::Init_Ok_Data dependsOn;
        dependsOn.depend_on = {queues::queue_value{kDatabase}, queues::queue_value{kSocketio},
                               queues::queue_value{kRouter}};
        q.send(queues::event_of<queues::INIT_OK>(kDaemon, 0, dependsOn));
        log_message("Grid master mode enabled", 0);

        ProcessEnvironment env(q);
        Master master(env);
        const utime period = timevalScale(utime{static_cast<int32_t>(kRefreshSeconds), 0},
                                          tql::gridTimerScale());
        master.setRefreshPeriod(period);
        master.setNotifyQueueLimit(static_cast<uint32_t>(config.master_notify_queue));
        master.start();

        io::Timer refresh(utime{0, 0});
        io::Selector<int> loop;
        loop.add(&q.front(), kQueueKey);
        loop.add(&refresh, kTimerKey);
        for (bool done = false; !done;) {
            const int key = loop.wait().second;
            if (key == kTimerKey) {
                master.refreshExportStates();
                refresh.deadline = utime_add(utime_now(), period);
            } else if (key == kQueueKey) {
                std::unique_ptr<queues::event> e = q.receive();
                if (e)
                    master.handleEvent(*e);
                else if (q.deadPeer(kDaemon))
                    done = true;
            }
        }
        loop.remove(&refresh);
        loop.remove(&q.front());
        return sm.finishShutdown() ? 0 : 1;
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace gridmaster
