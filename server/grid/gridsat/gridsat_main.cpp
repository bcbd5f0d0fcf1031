/*
 * Sets up the satellite process and drives it until shutdown. ProcessEnvironment gives the
 * Satellite its access to the queue, the database dialogs, the log and the clock. The loop then
 * waits for a queue event or a due timer, runs the callbacks that are due, hands an event to
 * handleEvent(), and finally deals with Syncs that have died. It ends when the queue yields no
 * event and the daemon is gone.
 */
#include "server/grid/gridsat/gridsat_main.h"

#include "common/errors.h"
#include "common/logging.h"
#include "io/selector.h"
#include "io/timed_callbacks.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "queues/qdialog.h"
#include "server/grid/gridsat/satellite.h"
#include "server/grid/process/process_frame.h"
#include "tql/grid_timer_scale.h"

namespace gridsat {

namespace {

// Tells the loop which source woke it. The timer key needs no branch of its own, because due
// callbacks run after either kind of wake-up.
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
    utime now() const override { return utime_now(); }
    tqlutil::dbms_link& database() override { return database_; }
    // This and the following dialogs return the answer itself, whereas a request given to send()
    // is answered later by an event that reaches handleEvent().
    dbms::Return_MasterID_Data getFirstMasterId(const tql::id_t& mount) override {
        return queues::qdialog<queues::GET_FIRST_MASTERID>(dbms::Get_First_MasterID_Data{mount});
    }
    dbms::Return_MasterID_Data getNextMasterId(const dbms::Get_Next_MasterID_Data& r) override {
        return queues::qdialog<queues::GET_NEXT_MASTERID>(r);
    }
    dbms::Return_Deleted_Data getDeletedMasterId(
        const dbms::Get_Deleted_MasterId_Data& r) override {
        return queues::qdialog<queues::GET_DELETED_MASTERID>(r);
    }
    dbms::Return_TSDB_Truncate_Old_Data_Data truncateOldTsdbData(
        const dbms::TSDB_Truncate_Old_Data_Data& r) override {
        return queues::qdialog<queues::TSDB_TRUNCATE_OLD_DATA>(r);
    }
    dbms::Return_TSDB_Get_Data_Data tsdbGetData(const dbms::TSDB_Get_Data_Data& r) override {
        return queues::qdialog<queues::TSDB_GET_DATA>(r);
    }
    dbms::Return_ID_Data getTrace(const tql::id_t& id) override {
        return queues::qdialog<queues::GET_TRACE>(dbms::Get_Trace_Data{id});
    }
    void forget(int32_t serial) override {
        dbms::Tql_Forget_Data f;
        f.req_id_to_forget = serial;
        queues::qdialog<queues::TQL_FORGET>(f);
    }
    void initiateShutdown() override { q_.initiateShutdown(); }

  private:
    queues::childqueue& q_;
    tqlutil::dbms_link database_;
};

}  // namespace

int gridsat_main() {
    return grid::runGridProcess(
        {kSatelliteQueue,
         "Grid satellite synchronization process is alive",
         {kDatabase, kSocketio, kRouter}},
        [](queues::childqueue& q, const control::Server_Configuration_Fields& config) {
            log_message("Grid satellite mode enabled", 0);
            const std::set<uint32_t> reparentable =
                queues::qdialog<queues::GET_TQL_REPARENTABLE_CLASSES>(0);

            // Declared before the Satellite, which keeps a reference to it and must therefore be
            // destroyed first.
            ProcessEnvironment env(q);
            Satellite satellite(env, config, tql::gridTimerScale());
            satellite.start(reparentable);

            io::Timer callbacks;
            io::Selector<int> loop;
            loop.add(&q.front(), kQueueKey);
            loop.add(&callbacks, kTimerKey);
            for (bool done = false; !done;) {
                // Computed afresh each round, since a callback or an event may have scheduled or
                // cancelled a timer.
                callbacks.deadline = io::nextCallbackDue();
                const int key = loop.wait().second;
                io::runDueCallbacks();
                if (key == kQueueKey) {
                    std::unique_ptr<queues::event> e = q.receive();
                    if (e)
                        satellite.handleEvent(*e);
                    else if (q.deadPeer(kDaemon))
                        done = true;
                }
                // Dead Syncs are replaced here, after callbacks and handlers have returned, so
                // none is destroyed while its own code is still running.
                satellite.processDeadSyncs();
            }
            loop.remove(&callbacks);
            loop.remove(&q.front());
            // A MountPoint's destructor removes its entry, so anything left in the map means that
            // a mount point outlived the shutdown.
            if (!satellite.mountPoints.empty())
                error::assertFail("Sync objects alive after shutdown");
        });
}

}  // namespace gridsat
