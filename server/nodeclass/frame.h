// The frame of kelvun-nodeclass: the three standing queries at kelvun-dbms,
// the marking of the nodes and node classes that changed objects concern,
// the timer that batches those marks into one update run, and the orderly
// shutdown. What a run does is the update driver's; the frame decides when a
// run happens and what is marked for it.
//
// A run starts when no event has been handled for quiet_delay, and at the
// latest max_update_delay after the loop first saw a mark, however busy the
// queue is. Frame is the state and its handlers without the event loop: the
// program's loop arms its timer at armTimer(), calls timerDue() when the
// timer is ready and handle_event() for every event of its queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/utime.h"
#include "queues/event.h"
#include "server/nodeclass/model.h"

namespace nodeclass {

inline constexpr int kNodeClassQueue = 17;
inline constexpr utime quiet_delay{10, 0};
inline constexpr utime max_update_delay{120, 0};

// "created", "updated", "deleted", "got timeseries data", "checked in",
// else "<unknown operation>".
std::string operationText(int32_t operation);

class Frame {
  public:
    struct Link {
        // Sends an event to its destination without waiting.
        std::function<void(const queues::event&)> send;
        // The next request serial of the program's queue.
        std::function<int32_t()> nextSerial;
        // Ends a standing query synchronously (TQL_FORGET dialog).
        std::function<void(int32_t serial)> forget;
        // Starts the messenger's shutdown handshake.
        std::function<void()> initiateShutdown;
    };
    // The update runs; both take the marks they handle out of the frame.
    struct Runs {
        std::function<void(Frame&)> all;     // every class onto every node
        std::function<void(Frame&)> marked;  // the marked nodes and classes
    };
    using Clock = std::function<utime()>;

    Frame(Engine& engine, Link link, Runs runs, Clock now = utime_now);

    // The domain select, the Node subscription and the object subscription,
    // each under the next serial.
    void subscribe();
    // Before each wait: the deadline of the timer (utime_never when nothing
    // is marked).
    utime armTimer();
    // The timer is due: the marked run.
    void timerDue();
    // One event of the queue. Raises error::EFatal on a reply or update no
    // standing query of ours asked for, or a failed domain select.
    void handle_event(const queues::event& e);

    bool initialized() const { return initialized_; }
    const std::set<tql::id_t>& nodes_to_reconsider() const { return nodes_; }
    const std::set<tql::id_t>& classes_to_reconsider() const { return classes_; }
    std::set<tql::id_t>& nodes_to_reconsider() { return nodes_; }
    std::set<tql::id_t>& classes_to_reconsider() { return classes_; }
    const utime& update_deadline() const { return deadline_; }
    int32_t domain_select_serial() const { return domainSerial_; }
    int32_t node_subscription_serial() const { return nodeSerial_; }
    int32_t object_subscription_serial() const { return objectSerial_; }

  private:
    void mark(const queues::event& e);

    Engine& engine_;
    Link link_;
    Runs runs_;
    Clock now_;
    int32_t domainSerial_ = 0;
    int32_t nodeSerial_ = 0;
    int32_t objectSerial_ = 0;
    bool initialized_ = false;
    std::set<tql::id_t> nodes_;
    std::set<tql::id_t> classes_;
    utime deadline_ = utime_never;
};

// The program: messenger as sibling 17, configuration, INIT_OK, the
// standing queries, the loop until the daemon's stream ends, the end of the
// handshake. Exit code 0, or 1 after an exception ("Caught: " and its text
// on standard error). The update runs are the driver's.
int nodeclass_main();

// Runs that only take the marks: a program without the update driver.
Frame::Runs markOnlyRuns();

}  // namespace nodeclass
