// The frame the grid programs' processes run in: ended with the daemon, on
// the message pool under their queue, with the server configuration's log
// settings and the metrics published, and reported up to the daemon with
// the programs they wait for. A failure of the frame or of the program's own
// work is printed as "Caught: " and its text, with exit code 1.
#pragma once

#include <functional>
#include <initializer_list>

#include "queues/childqueue.h"
#include "queues/server_configuration.h"

namespace grid {

struct ProcessStart {
    queues::queue_t queue;
    // Logged once the pool is joined.
    const char* aliveText;
    // The queues the daemon starts before this program reports up.
    std::initializer_list<queues::queue_t> dependsOn;
};

// Runs the program's work on its queue with the configuration and returns
// its exit code: 0 when the work returns and the pool's shutdown completes,
// else 1. The work runs while the queue is the process's parent queue.
int runGridProcess(
    const ProcessStart& start,
    const std::function<void(queues::childqueue& q,
                             const control::Server_Configuration_Fields& config)>& work);

}  // namespace grid
