// kelvun-snmp's process: its start-up, the three selections it keeps at the
// database (this station's SNMP checks, the MIB objects, the unfinished SNMP
// scans), the prioritised event loop with the queue of timed events the
// process sends itself, the dispatch of every message it receives, and its
// shutdown.
//
// The loop waits on four members and handles exactly one ready member per
// pass, the most urgent first: 0 the UDP socket (datagrams from agents), 1
// the packet spacing timer, 2 the queue to the other programs, 3 the timer
// of the timed events. Timed events of equal time come out in the order in
// which they went in.
//
// The work behind the dispatch (checks, requests and their time-outs,
// probes, scans, tag rules) is the Work's: the checker decides what a
// message is and hands it on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "common/deep_ptr.h"
#include "common/select_tree.h"
#include "common/utime.h"
#include "io/timer.h"
#include "io/udp_socket.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/snmp/mib_tree.h"
#include "server/snmp/wire/obj_id.h"
#include "tql/incremental_subscriber.h"
#include "tql/subscriber.h"

namespace snmp {

class SnmpChecker;

// What the other parts of the program do with what the checker dispatches.
class Work {
  public:
    virtual ~Work() = default;
    // The check selection's result changed (it may be none).
    virtual void reconfigureChecks(SnmpChecker& checker) = 0;
    // A complete answer of the scan selection with at least one root.
    virtual void initiateScans(SnmpChecker& checker, const tql::select_result_t& root) = 0;
    virtual void snmpCheck(SnmpChecker& checker, const snmp::Snmp_Check_Data& check) = 0;
    virtual void snmpTimeout(SnmpChecker& checker, int32_t requestId) = 0;
    virtual void oidProbe(SnmpChecker& checker, const snmp::Snmp_Oid_Probe_Data& probe,
                          int32_t serial, queues::queue_t from) = 0;
    virtual void probeTimeout(SnmpChecker& checker, int32_t requestId) = 0;
    virtual void created(SnmpChecker& checker, int32_t serial,
                         const dbms::Return_Tql_Create_Data& reply) = 0;
    virtual void deleted(SnmpChecker& checker, int32_t serial,
                         const dbms::Return_Tql_Delete_Data& reply) = 0;
    // The socket holds a datagram.
    virtual void datagram(SnmpChecker& checker) = 0;
    // The spacing deadline has passed: the next queued packet may leave.
    virtual void spacingDue(SnmpChecker& checker) = 0;
};

class SnmpChecker {
  public:
    static constexpr queues::queue_t kDaemon = 0;
    static constexpr queues::queue_t kDatabase = 2;
    static constexpr uint32_t kDebug = 0x80;

    // Start-up after the queue and the configuration: the socket, the
    // station's GID (waited for), the three selections and the blacklist.
    SnmpChecker(queues::childqueue& queue, const control::Server_Configuration_Fields& config,
                Work& work);
    ~SnmpChecker();
    SnmpChecker(const SnmpChecker&) = delete;
    SnmpChecker& operator=(const SnmpChecker&) = delete;

    // Publishes the metrics, sends INIT_OK and runs the loop until the
    // parent's stream has ended.
    void runLoop();
    // Dispatches one event from the queue or the timed events.
    void handleEvent(queues::event& e);
    // Takes one member's readiness, as the loop does.
    void handleReady(io::Selectable* ready);

    // The timed events: e is handed to handleEvent once at has passed.
    void addTimedEvent(const utime& at, std::unique_ptr<queues::event> e);
    // The earliest timed event, taken out (null when none).
    std::unique_ptr<queues::event> takeFirstTimedEvent();
    std::size_t timedEventCount() const { return timed_.size(); }
    void setSpacingDeadline(const utime& at) { spacingDeadline_ = at; }
    const utime& spacingDeadline() const { return spacingDeadline_; }

    queues::childqueue& queue() { return queue_; }
    const control::Server_Configuration_Fields& config() const { return config_; }
    io::UDPClientSocket& socket() { return socket_; }
    io::Timer& spacingTimer() { return spacingTimer_; }
    io::Timer& timedEventTimer() { return timedTimer_; }
    uint32_t stationGid() const { return gid_.gid(); }
    int32_t checkSelectId() const { return checkSelectId_; }
    int32_t mibSelectId() const { return mibSelectId_; }
    int32_t scanSelectId() const { return scanSelectId_; }
    // The check selection's last complete result, kept up to date by its
    // patches; null when there is none.
    const tql::select_result_t* checkSelection() const { return checkResult_.get(); }
    MibSubscriber& mibSubscriber() { return mib_; }
    const std::set<ObjId>& oidBlacklist() const { return blacklist_; }
    bool exiting() const { return exit_; }

  private:
    void selectReply(queues::event& e);
    void shutdown();

    queues::childqueue& queue_;
    const control::Server_Configuration_Fields& config_;
    Work& work_;
    io::UDPClientSocket socket_;
    tql::GIDSubscriber gid_;
    MibSubscriber mib_;
    int32_t checkSelectId_ = 0;
    int32_t mibSelectId_ = 0;
    int32_t scanSelectId_ = 0;
    deep_ptr<tql::select_result_t> checkResult_;
    std::set<ObjId> blacklist_;
    // Microseconds since 1970; equal times keep their order of entry.
    std::multimap<int64_t, std::unique_ptr<queues::event>> timed_;
    utime spacingDeadline_ = utime_never;
    io::Timer spacingTimer_;
    io::Timer timedTimer_;
    bool exit_ = false;
};

// The three selections, as sent.
dbms::Tql_Select_Data checkSelectionRequest(uint32_t reconfigDelay);
dbms::Tql_Select_Data mibSelectionRequest();
dbms::Tql_Select_Data scanSelectionRequest();

// The program: 0 after an orderly shutdown, 1 after an exception.
int snmp_main(Work& work);

}  // namespace snmp
