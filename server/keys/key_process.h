// The skeleton that kelvun-keygen and kelvun-keynegot share: the process
// set-up every server program does, the messenger on the program's fixed
// queue with the pool prefix "smem", the configuration record from the
// daemon, INIT_OK, and the orderly end of the messenger's handshake.
#pragma once

#include <functional>
#include <memory>
#include <set>

#include "io/sibling_messenger.h"
#include "queues/childqueue.h"
#include "queues/server_configuration.h"

namespace keys {

// A key program's messenger and its queue to the daemon and the siblings.
// The queue is the process's queue for logging and synchronous requests
// from construction until destruction.
class KeyProcess {
  public:
    explicit KeyProcess(queues::queue_t queue);
    ~KeyProcess();
    KeyProcess(const KeyProcess&) = delete;
    KeyProcess& operator=(const KeyProcess&) = delete;

    queues::childqueue& queue() { return *queue_; }

    // REQUEST_SERVER_CONFIGURATION to the daemon; hands the record's log
    // mask and stop-on-log-match text to the logging facility.
    control::Server_Configuration_Fields configure();
    // INIT_OK with the queues this program depends on.
    void initOk(const std::set<queues::queue_t>& dependsOn);
    // Starts the shutdown handshake, hands what still arrives (the events a
    // synchronous wait put aside first) to late until the daemon's stream
    // has ended, and completes the handshake. A requester waits for an
    // answer to every request, so a program that answers requests passes
    // its handler; without one they are discarded. False when the daemon's
    // stream ended without acknowledging it (the daemon has gone).
    bool shutDown(const std::function<void(const queues::event&)>& late = {});

  private:
    std::unique_ptr<io::SiblingMessenger> messenger_;
    std::unique_ptr<queues::childqueue> queue_;
};

// Runs a key program's body: the process set-up, the end with the daemon,
// and the last catch: an error::Exception that leaves the body writes
// "Caught: " and its text to standard error and gives 1. Otherwise the
// body's exit code.
int runKeyProgram(const std::function<int()>& body);

}  // namespace keys
