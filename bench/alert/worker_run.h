// One run of kelvun-alert-worker in mail mode, as kelvun-alert starts it:
// the mail job on its standard input, its answers read until it closes its
// output, then its end awaited; what the mail benchmarks time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/exceptions.h"
#include "io/process.h"
#include "io/selector.h"
#include "queues/event_stream.h"
#include "queues/messages.h"

namespace alertbench {

// The status the worker reported for the mail, -1 when it reported none.
inline int32_t mailThroughWorker(const std::string& worker,
                                 const queues::event_of<queues::MAILER_MAIL>& job) {
    io::ProcessDescription launch(worker);
    launch.arguments = {"--mailer"};
    launch.overlappedPipes = true;
    io::Process proc(launch);
    fdio link(&proc.stdoutStream(), &proc.stdinStream());
    link << job;
    link.flush();
    int32_t status = -1;
    try {
        for (;;) {
            io::waitReady(&proc.stdoutStream(), utime(60, 0));
            std::unique_ptr<queues::event> answer;
            link >> answer;
            if (answer->type == queues::MAILER_STATUS)
                status =
                    static_cast<queues::event_of<queues::MAILER_STATUS>&>(*answer).payload.status;
        }
    } catch (const io::EEndOfStream&) {
    }
    io::waitReady(&proc, utime(60, 0));
    return status;
}

}  // namespace alertbench
