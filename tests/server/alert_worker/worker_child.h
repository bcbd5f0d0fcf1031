// The test as kelvun-alert, the parent of kelvun-alert-worker: the job goes
// to the worker's standard input, its log lines and status come from its
// standard output.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/utime.h"
#include "io/exceptions.h"
#include "io/process.h"
#include "io/selector.h"
#include "queues/event_stream.h"
#include "queues/messages.h"

namespace workertest {

inline const std::string kWorker = std::string(KELVUN_BIN_DIR) + "/kelvun-alert-worker";

struct Line {
    std::string text;
    int32_t category;
    bool operator==(const Line&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const Line& l) {
        return o << l.category << ": " << l.text;
    }
};

class WorkerChild {
  public:
    explicit WorkerChild(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment = {}) {
        // A worker that stops reading early must fail our writes, not end us.
        ::signal(SIGPIPE, SIG_IGN);
        io::ProcessDescription launch(kWorker);
        launch.arguments = arguments;
        launch.environment = environment;
        launch.stdinMode = io::ProcessDescription::PIPE;
        launch.stdoutMode = io::ProcessDescription::PIPE;
        launch.stderrMode = io::ProcessDescription::PIPE;
        launch.overlappedPipes = true;
        proc = std::make_unique<io::Process>(launch);
        stream = std::make_unique<protocol::ioprim>(&proc->stdoutStream(), &proc->stdinStream());
        (void)proc->stderrStream();
    }

    void send(const queues::event& e) {
        *stream << e;
        stream->flush();
    }
    // Raw bytes on the worker's standard input; false when the worker
    // stopped reading before they were all written.
    bool sendBytes(const std::string& bytes) {
        io::OStream& in = proc->stdinStream();
        std::size_t done = 0;
        try {
            while (done < bytes.size()) {
                io::waitReady(&in, utime(60, 0));
                char* area;
                const std::size_t room = in.writeBegin(area);
                const std::size_t n = std::min(room, bytes.size() - done);
                std::copy_n(bytes.data() + done, n, area);
                in.writeCommit(n);
                done += n;
            }
            in.flush();
            io::waitReady(&in, utime(60, 0));
            in.flush();
            return true;
        } catch (const error::Exception&) {
            return false;
        }
    }
    void closeInput() {
        try {
            proc->stdinStream().close();
        } catch (const error::Exception&) {
            // Already failed: the worker stopped reading.
        }
    }

    // Reads every event to the end of the worker's output, keeps the log
    // lines and the other events apart, and returns the exit code.
    int finish(int seconds = 60) {
        for (;;) {
            std::unique_ptr<queues::event> e;
            try {
                io::waitReady(&proc->stdoutStream(), utime(seconds, 0));
                *stream >> e;
            } catch (const io::EEndOfStream&) {
                break;
            }
            serials.push_back(e->inresponse);
            if (e->type == queues::SYSTEM_LOG_REQUEST) {
                auto& log = static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e);
                EXPECT_EQ(e->dest, 0);
                EXPECT_TRUE(others.empty()) << "a log line after the status: " << log.payload.msg;
                lines.push_back({log.payload.msg, log.payload.log_type});
            } else {
                others.push_back(std::move(e));
            }
        }
        io::waitReady(proc.get(), utime(seconds, 0));
        return proc->exitCode();
    }

    bool logged(const std::string& text) const {
        for (const Line& l : lines)
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<io::Process> proc;
    std::unique_ptr<protocol::ioprim> stream;
    std::vector<Line> lines;
    std::vector<std::unique_ptr<queues::event>> others;
    std::vector<int32_t> serials;
};

}  // namespace workertest
