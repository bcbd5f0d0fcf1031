// The parent side of the tests of remcheck's links to its children: a sink
// for the results, the program's queue to its parent over memory, and the
// loop run until a condition holds.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "server/remcheck/netcheck_pool.h"
#include "tests/queues/memory_streams.h"

namespace remchecktest {

class Sink : public remcheck::ResultSink {
  public:
    void check_returned(const services::remcheck_stat& s) override { results.push_back(s); }
    void checkTimedOut(const tql::id_t& id) override { timedOut.push_back(id); }
    std::vector<services::remcheck_stat> results;
    std::vector<tql::id_t> timedOut;
};

// The program's queue to its parent over memory: the pool's log lines are
// read back from it.
class MemoryParent {
  public:
    MemoryParent() : link_(&in_, &out_), q_(link_) {
        // A write to a child that has ended must fail with EPIPE, as it does
        // in the program (which ignores SIGPIPE at start), not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        queues::setParentQueue(&q_);
    }
    ~MemoryParent() {
        queues::setParentQueue(nullptr);
        setLogMask(~0u);
    }
    std::vector<std::string> lines() {
        testing_streams::MemoryIStream back(out_.bytes);
        fdio r(&back, nullptr);
        std::vector<std::string> out;
        for (;;) {
            try {
                std::unique_ptr<queues::event> e;
                r >> e;
                if (e->type == queues::SYSTEM_LOG_REQUEST)
                    out.push_back(
                        static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload.msg);
            } catch (const testing_streams::EndOfData&) {
                return out;
            }
        }
    }
    bool logged(const std::string& line) {
        for (const std::string& l : lines())
            if (l == line) return true;
        return false;
    }

  private:
    testing_streams::MemoryIStream in_{""};
    testing_streams::MemoryOStream out_;
    fdio link_;
    queues::childqueue q_;
};

// Runs the loop until done holds; false when 30 s passed first.
inline bool runUntil(remcheck::Loop& loop, const std::function<bool()>& done) {
    io::Timer deadline(utime_add(utime_now(), utime(30, 0)));
    loop.add(&deadline, nullptr);
    while (!done()) {
        auto [ready, handler] = loop.wait();
        if (handler == nullptr) break;
        handler->handleEvent(ready);
    }
    loop.remove(&deadline);
    return done();
}

}  // namespace remchecktest
