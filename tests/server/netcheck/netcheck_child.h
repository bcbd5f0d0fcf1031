// The test as the parent of kelvun-netcheck: requests go to the child's
// standard input, results and log lines come from its standard output.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/utime.h"
#include "io/exceptions.h"
#include "io/process.h"
#include "io/selector.h"
#include "queues/event_stream.h"
#include "queues/messages.h"

namespace netchecktest {

inline const std::string kNetcheck = std::string(KELVUN_BIN_DIR) + "/kelvun-netcheck";

inline uint32_t loopback() { return htonl(0x7f000001); }

inline remcheck::remcheck_conf request(int32_t service, uint16_t port, uint32_t idPart = 1) {
    remcheck::remcheck_conf c;
    c.host = "localhost";
    c.addr.addr = loopback();
    c.id = tql::id_t{1, idPart};
    c.service = service;
    c.port = port;
    c.frequency = 30;
    c.warnIfAbove = 0;
    c.alertIfAbove = 0;
    return c;
}

class NetcheckChild {
  public:
    explicit NetcheckChild(const std::string& program = kNetcheck) {
        io::ProcessDescription launch(program);
        launch.stdinMode = io::ProcessDescription::PIPE;
        launch.stdoutMode = io::ProcessDescription::PIPE;
        launch.stderrMode = io::ProcessDescription::PIPE;
        launch.overlappedPipes = true;
        proc = std::make_unique<io::Process>(launch);
        stream = std::make_unique<protocol::ioprim>(&proc->stdoutStream(), &proc->stdinStream());
        (void)proc->stderrStream();
    }

    void send(const remcheck::remcheck_conf& c) {
        *stream << queues::event_of<queues::CHECK_REQUEST>(-1, 0, c);
        stream->flush();
    }
    void sendEvent(const queues::event& e) {
        *stream << e;
        stream->flush();
    }

    // The next event; null at the end of the child's output.
    std::unique_ptr<queues::event> next() {
        try {
            io::waitReady(&proc->stdoutStream(), utime(30, 0));
            std::unique_ptr<queues::event> e;
            *stream >> e;
            return e;
        } catch (const io::EEndOfStream&) {
            return nullptr;
        }
    }

    // The next result; the log lines before it are kept. A failed wait
    // gives a result with code -1.
    services::remcheck_stat result() {
        for (;;) {
            std::unique_ptr<queues::event> e = next();
            if (!e) {
                services::remcheck_stat none;
                none.result = -1;
                return none;
            }
            if (e->type == queues::SYSTEM_LOG_REQUEST) {
                logs.push_back(
                    static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload.msg);
                continue;
            }
            EXPECT_EQ(e->type, queues::CHECK_RESULT);
            EXPECT_EQ(e->dest, -1);
            EXPECT_EQ(e->inresponse, 0);
            return static_cast<queues::event_of<queues::CHECK_RESULT>&>(*e).payload;
        }
    }

    bool logged(const std::string& text) const {
        for (const std::string& l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // Reads to the end of the child's output and returns its exit code.
    int finish() {
        while (auto e = next())
            if (e->type == queues::SYSTEM_LOG_REQUEST)
                logs.push_back(
                    static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload.msg);
        io::waitReady(proc.get(), utime(30, 0));
        return proc->exitCode();
    }

    std::string stderrText() {
        std::string all;
        io::PipeIStream& err = proc->stderrStream();
        for (;;) {
            try {
                io::waitReady(&err, utime(30, 0));
                const char* p;
                std::size_t n = err.readBegin(p);
                all.append(p, n);
                err.readCommit(n);
            } catch (const io::EEndOfStream&) {
                return all;
            }
        }
    }

    std::unique_ptr<io::Process> proc;
    std::unique_ptr<protocol::ioprim> stream;
    std::vector<std::string> logs;
};

}  // namespace netchecktest
