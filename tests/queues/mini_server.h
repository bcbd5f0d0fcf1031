// A stand-in for the daemon in the skeleton tests: the parent's side of the
// pool with its messenger and a child queue over it, real child programs
// (kelvun-skeleton-child) started from the build tree, an answer to every
// REQUEST_SERVER_CONFIGURATION, and every SYSTEM_LOG_REQUEST printed as
// "[name]: text" and kept.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "tests/support/scratch.h"

extern char** environ;

namespace skeleton {

// A fresh scratch directory kelvun-<what>-XXXXXX; empty when it cannot be
// made.
inline std::string makeTempDirectory(const char* what) {
    return testsupport::scratchDirectory(std::string("kelvun-") + what);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Parent : public io::SiblingMessengerParent {
  public:
    using io::SiblingMessengerParent::SiblingMessengerParent;
    uint64_t sliceSize(int) override { return 256 * 1024; }
    bool messageToNonexistantSibling(int, int) override { return false; }
};

// The end of a child process, seen through its pidfd.
class ChildEnd : public io::Selectable {
  public:
    explicit ChildEnd(int fd) : fd_(fd) {}
    ~ChildEnd() override { unregisterAll(); }
    std::string name() const override { return "ChildEnd"; }
    platform::Handle handle() const override { return fd_; }
    bool isReady() override { return false; }

  private:
    int fd_;
};

// The parent's side of a pool in a test: the messenger and a child queue
// over it, the child programs it starts from the build tree, and the loop
// that runs until a condition holds, handing every event from a child to
// handle() and reporting each child's end to the messenger.
class ParentLoop {
  public:
    static constexpr int kFront = -1;
    static constexpr int kNewSiblings = -2;
    static constexpr int kTimer = -3;
    static constexpr int kEndBase = 1000;

    struct Child {
        platform::ChildProcess proc;
        std::unique_ptr<ChildEnd> end;
        std::string stderrPath;
        int stdinFd = -1;  // the write end of its standard input, when it has one
        bool ended = false;
        int exit_code = -1;
    };

    explicit ParentLoop(const char* what)
        : dir_(makeTempDirectory(what)), parent(dir_ + "/SMem", 8 << 20) {
        signal(SIGPIPE, SIG_IGN);
        sm = std::make_unique<io::SiblingMessenger>(parent);
        q = std::make_unique<queues::childqueue>(*sm);
        sel.add(&q->front(), kFront);
        sel.add(&sm->newSiblings(), kNewSiblings);
    }
    ParentLoop(const ParentLoop&) = delete;
    ParentLoop& operator=(const ParentLoop&) = delete;

    virtual ~ParentLoop() {
        for (auto& [id, c] : children) {
            if (!c.ended) {
                c.proc.kill();
                int code;
                c.proc.exitCode(code);
                sel.remove(c.end.get());
            }
            if (c.stdinFd >= 0) platform::closeDescriptor(c.stdinFd);
        }
        close();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    const std::string& dir() const { return dir_; }

    // Starts file as child id with arguments, the pool in its environment
    // and its standard error in dir()/stderr.<id>; with input, its standard
    // input is a pipe that children[id].stdinFd writes.
    void spawn(int id, const std::string& file, const std::vector<std::string>& arguments,
               bool input) {
        std::map<std::string, std::string> env;
        parent.setupChildEnvironment(env, "smem");
        platform::SpawnRequest req;
        req.file = file;
        req.argv = {req.file};
        req.argv.insert(req.argv.end(), arguments.begin(), arguments.end());
        for (char** e = environ; *e != nullptr; ++e) req.environment.push_back(*e);
        for (auto& [k, v] : env) req.environment.push_back(k + "=" + v);
        req.descriptor3 = parent.childDescriptor();
        Child& c = children[id];
        c.stderrPath = dir_ + "/stderr." + std::to_string(id);
        int errFd = ::open(c.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(errFd, 0);
        req.stderrFd = errFd;
        int childIn = -1;
        if (input) {
            ASSERT_EQ(platform::makeChildPipe(true, childIn, c.stdinFd), 0);
            req.stdinFd = childIn;
        }
        int err = platform::spawn(req, c.proc);
        ::close(errFd);
        if (childIn >= 0) platform::closeDescriptor(childIn);
        ASSERT_EQ(err, 0) << "spawn: " << err;
        c.end = std::make_unique<ChildEnd>(c.proc.pidfd());
        sel.add(c.end.get(), kEndBase + id);
    }

    // Runs the parent's loop until pred holds; false when the deadline
    // (seconds from now) passes first.
    bool runUntil(const std::function<bool()>& pred, int seconds = 30) {
        io::Timer timer(utime_add(utime_now(), utime(seconds, 0)));
        sel.add(&timer, kTimer);
        bool ok = false;
        for (;;) {
            if (pred()) {
                ok = true;
                break;
            }
            auto [s, key] = sel.wait();
            if (key == kTimer) break;
            if (key == kFront) {
                std::unique_ptr<queues::event> e = q->receive();
                if (e) handle(std::move(e));
            } else if (key == kNewSiblings) {
                while (sm->newSiblings().isReady()) (void)sm->takeNewSibling();
            } else if (key >= kEndBase) {
                Child& c = children[key - kEndBase];
                sel.remove(c.end.get());
                c.ended = true;
                c.proc.exitCode(c.exit_code);
                if (sm) sm->siblingDied(key - kEndBase);
            }
        }
        sel.remove(&timer);
        return ok;
    }

    bool ended(int id) {
        return runUntil([&] { return children[id].ended; });
    }

    // A text for child id (the event that the test children take as theirs).
    void command(int id, const std::string& text) {
        q->send(queues::event_of<queues::RETURN_PURE_ENTROPY>(id, 0, text));
    }

    // The parent goes away: its queue and messenger are gone, so its FIFO
    // has no reader left.
    void close() {
        if (!q) return;
        sel.remove(&q->front());
        sel.remove(&sm->newSiblings());
        q.reset();
        sm.reset();
    }

  protected:
    // An event from a child, taken off the queue.
    virtual void handle(std::unique_ptr<queues::event> e) = 0;

  private:
    std::string dir_;

  public:
    Parent parent;
    std::unique_ptr<io::SiblingMessenger> sm;
    std::unique_ptr<queues::childqueue> q;
    io::Selector<int> sel;
    std::map<int, Child> children;
};

struct LogLine {
    int from;
    int32_t serial;
    int32_t category;
    std::string text;
};

// The daemon's stand-in for the skeleton children.
class MiniServer : public ParentLoop {
  public:
    MiniServer() : ParentLoop("skeleton") {
        config.host_name = "mini-host";
        config.log_mask = 0x10;
    }

    void start(int id) {
        spawn(id, std::string(KELVUN_BIN_DIR) + "/kelvun-skeleton-child",
              {"server", std::to_string(id)}, false);
    }

    // Whether each log line is printed as it comes (kept either way): a
    // fixture whose programs log too much to print keeps them for its own
    // report of a failure.
    bool echoLogs = true;

    void handle(std::unique_ptr<queues::event> e) override {
        if (intercept && intercept(*e)) return;
        switch (e->type) {
            case queues::SYSTEM_LOG_REQUEST: {
                auto& log = static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e);
                if (echoLogs)
                    std::cout << "[" << queues::queueName(e->dest) << "]: " << log.payload.msg
                              << std::endl;
                logs.push_back({e->dest, e->inresponse, log.payload.log_type, log.payload.msg});
                return;
            }
            case queues::REQUEST_SERVER_CONFIGURATION:
                answerConfiguration(*e);
                return;
            case queues::SUPPORTS_METRICS:
                supports.push_back({e->dest, e->inresponse});
                return;
            default:
                received.push_back(std::move(e));
        }
    }

    void answerConfiguration(const queues::event& request) {
        q->send(queues::event_of<queues::SERVER_CONFIGURATION>(request.dest, request.inresponse,
                                                               config));
    }

    // The first line from id that starts with prefix, or null.
    const LogLine* logFrom(int id, const std::string& prefix) const {
        for (const LogLine& l : logs)
            if (l.from == id && l.text.rfind(prefix, 0) == 0) return &l;
        return nullptr;
    }
    bool waitForLog(int id, const std::string& prefix) {
        return runUntil([&] { return logFrom(id, prefix) != nullptr; });
    }
    // The lines from id, texts only, in arrival order.
    std::vector<std::string> textsFrom(int id) const {
        std::vector<std::string> out;
        for (const LogLine& l : logs)
            if (l.from == id) out.push_back(l.text);
        return out;
    }

    // The next received event of that type from id, taken out of received.
    std::unique_ptr<queues::event> take(int id, queues::event_t type) {
        std::unique_ptr<queues::event> got;
        runUntil([&] {
            for (auto it = received.begin(); it != received.end(); ++it) {
                if ((*it)->dest == id && (*it)->type == type) {
                    got = std::move(*it);
                    received.erase(it);
                    return true;
                }
            }
            return false;
        });
        return got;
    }

    control::Server_Configuration_Fields config;
    std::function<bool(const queues::event&)> intercept;
    std::vector<LogLine> logs;
    std::vector<std::pair<int, int32_t>> supports;
    std::vector<std::unique_ptr<queues::event>> received;
};

}  // namespace skeleton
