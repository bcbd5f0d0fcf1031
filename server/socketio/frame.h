// The frame of kelvun-socketio: its start-up, its main loop and the
// dispatch of the events its siblings send.
//
// The loop waits on four levels of the front end's selector: new
// connections (0) before sibling events (1), those before connection
// traffic (2), and that before the package rescan and the timed callbacks
// (3). One turn sweeps the connections that have waited too long, waits,
// stores the time, hands the ready member to its owner and runs the timed
// callbacks that are due (the sweep runs once a second, as expiry counts
// whole seconds). Only the last level sleeps, and never past the rescan,
// the earliest timed callback or the earliest expiry of a connection, so a
// silent connection goes in time on an idle server too.
//
// A newcomer refused (no place, or every place held and none to let go)
// is taken from the listener, so that it is not woken for it again, and
// held unread until a moment later, as the web server holds its refused;
// an orderly end closes those still held. Every 90 seconds the scheduler
// sends the tidy event, which sweeps stale sessions and connections and
// asks for the next one; every 600 seconds the package library is built
// anew.
//
// SYS_EXIT forgets the two start-up subscriptions and starts the
// messenger's shutdown handshake; the loop serves on until the daemon's
// stream ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/utime.h"
#include "io/held_refusals.h"
#include "io/listen_socket.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "queues/event.h"
#include "queues/tqlutil.h"
#include "server/socketio/connection.h"
#include "server/socketio/package_library.h"

namespace socketio {

// The front end's queue number and the seconds of its periodic jobs.
constexpr queues::queue_t kFrontEndQueue = 4;
constexpr int32_t kTidyDelaySeconds = 90;
constexpr int kListenBacklog = 100;

// The names of the object classes and properties from the database, each
// kept both ways; the n-th class name has class number n.
struct NameTables {
    std::vector<std::string> classNames;
    std::map<std::string, uint32_t> classNumbers;
    std::map<uint32_t, std::string> propertyNames;
    std::map<std::string, uint32_t> propertyNumbers;
};
NameTables& nameTables();

// The properties of its own domain that a client may change (comment,
// stationLocale); empty until the start-up fills them.
std::set<uint32_t>& domainSelfServiceProperties();

// The package library of the last scan; null before the first.
const PackageLibrary* currentPackageLibrary();

// Walks the connections in creation order and closes every one that has
// waited too long for its peer or stayed idle too long. The first second
// at which one of those left may expire as it stands (INT64_MAX: none).
int64_t runExpirySweep();

// Aborts and deletes every connection; after the messenger has ended.
void closeAllConnections();

class Frame {
  public:
    // A null queue: a loop without siblings (events then never arrive).
    // now: the clock the refused newcomers' releases are counted on.
    explicit Frame(queues::childqueue* queue, std::function<utime()> now = utime_now);
    // Leaves the selector.
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // The start-up sequence: configuration, listener, subscriptions,
    // cleanup jobs, packages, INIT_OK, names, the first hierarchy.
    void setUpFrontEnd();
    // A listener of its own on address (network order) and port, and the
    // selector's members; setUpFrontEnd binds 0.0.0.0.
    void listen(uint16_t port, uint32_t address);
    void addToSelector();

    // One turn of the main loop. The ready member when it is none of the
    // frame's own (nor a connection's), else null.
    io::Selectable* turn();
    // The loop: turns until the daemon's stream has ended.
    void run();

    // Takes one event from the queue and dispatches it.
    void handleParentEvent();
    void handleEvent(const queues::event& e);

    // SCHEDULE_EVENT_RELATIVE of SOCKETIO_TIDY_CACHES with the payload.
    void scheduleTidy(int32_t payload);
    // Drops the library and builds it anew from agent_package_path.
    void rescanPackages();

    bool leaving() const { return leave_; }
    io::ListenSocket* listener() { return listener_.get(); }
    int32_t hierarchySerial() const { return hierarchySerial_; }
    int32_t gridConfigurationSerial() const { return gridSerial_; }
    const io::HeldRefusals<SocketConnection>& heldRefusals() const { return refused_; }

  private:
    void accept();
    // Closed at once, a crowd of newcomers that connects again at once
    // would keep the listener's queue full, and another's connect would
    // wait there for the system's next try: the refused are held unread a
    // moment, as many as the descriptors beside the places allow.
    void holdRefused(std::unique_ptr<SocketConnection> c);
    // The listen socket's priority: that of the connections' traffic while
    // the places for peers still negotiating, or all the places, are held,
    // so that a flood of newcomers that take one another's places, or are
    // refused, does not keep the connections that have one from being
    // served; else the first.
    void rankListener(bool contended);
    // A refused hierarchy is logged and the last one (the root domain alone
    // at start) stays;
    // the access checks ask the database for what is newer.
    void applyHierarchy(const queues::event& e);
    void applyGridConfiguration(const queues::event& e);
    void shutDown();
    void fetchNames();

    queues::childqueue* queue_;
    std::unique_ptr<io::ListenSocket> listener_;
    unsigned listenerRank_ = 0;
    // Its deadline is the earliest timed callback's.
    io::Timer callbackTimer_;
    // Its deadline is the earliest expiry of a connection.
    io::Timer expiryTimer_;
    // The newcomers refused, held unread until they are closed.
    io::HeldRefusals<SocketConnection> refused_;
    // The second of the last expiry sweep and the earliest expiry it found.
    int64_t lastSweep_ = -1;
    int64_t nextExpiry_ = 0;
    bool inSelector_ = false;
    bool leave_ = false;
    int32_t hierarchySerial_ = 0;
    int32_t gridSerial_ = 0;
    // The access checks' way to the database for objects newer than the
    // last hierarchy they were given.
    tqlutil::dbms_link hierarchyLink_;
    bool hierarchyLinkSet_ = false;
};

// The program: set-up, loop, shutdown; 0 after an orderly end, 1 when an
// error ended it ("Caught: <text>" on standard error).
int socketio_main();

}  // namespace socketio
