// The real kelvun-scheduler of the build tree, started as sibling 1 of a
// message pool that this process owns in the daemon's place (sibling 0).
// The tests' harness and the benchmark drive it through the pool's queue
// and loop; neither needs a test framework here.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"

extern char** environ;

namespace scheduler::test {

class SchedulerPool {
  public:
    // The keys of the loop's members.
    enum Key { kQueue = 0, kNewSiblings = 1, kTick = 2 };

    // Builds the pool (poolSize bytes, slice bytes for each sibling) in a
    // fresh directory /tmp/<prefix>-XXXXXX, with the program's named events
    // in its "events" directory.
    SchedulerPool(const std::string& prefix, uint32_t poolSize, uint64_t slice) {
        std::string templ = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
        std::filesystem::create_directories(eventDir());
        ::setenv("KELVUN_EVENT_DIR", eventDir().c_str(), 1);
        parent_ = std::make_unique<Parent>(dir_ + "/SMem", poolSize, slice);
        sm_ = std::make_unique<io::SiblingMessenger>(*parent_);
        q_ = std::make_unique<queues::childqueue>(*sm_);
        loop_.add(&q_->front(), kQueue);
        loop_.add(&sm_->newSiblings(), kNewSiblings);
        loop_.add(&tick, kTick);
    }

    ~SchedulerPool() {
        child_.kill();
        int code = 0;
        child_.exitCode(code);
        loop_.remove(&tick);
        loop_.remove(&sm_->newSiblings());
        loop_.remove(&q_->front());
        refs_.clear();
        q_.reset();
        sm_.reset();
        parent_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    SchedulerPool(const SchedulerPool&) = delete;
    SchedulerPool& operator=(const SchedulerPool&) = delete;

    const std::string& dir() const { return dir_; }
    std::string eventDir() const { return dir_ + "/events"; }

    // Starts the program (another server program of the build tree when
    // one is named) with standard input and output on /dev/null and
    // standard error on stderrFd (-1: this process's own); the spawn's
    // result, 0 when it started.
    int start(int stderrFd = -1, const std::string& program = "kelvun-scheduler") {
        std::map<std::string, std::string> env;
        parent_->setupChildEnvironment(env, "smem");
        platform::SpawnRequest req;
        req.file = std::string(KELVUN_BIN_DIR) + "/" + program;
        req.argv = {req.file};
        for (char** e = environ; *e != nullptr; ++e) req.environment.push_back(*e);
        for (const auto& [k, v] : env) req.environment.push_back(k + "=" + v);
        req.descriptor3 = parent_->childDescriptor();
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        req.stdinFd = null;
        req.stdoutFd = null;
        if (stderrFd >= 0) req.stderrFd = stderrFd;
        int rc = platform::spawn(req, child_);
        ::close(null);
        return rc;
    }

    // Waits until a member is ready or the tick's deadline has passed; new
    // siblings are taken in on the way. The key of the ready member: kQueue
    // or kTick.
    int wait() {
        for (;;) {
            int key = loop_.wait().second;
            if (key != kNewSiblings) return key;
            while (sm_->newSiblings().isReady()) refs_.push_back(sm_->takeNewSibling());
        }
    }

    queues::childqueue& queue() { return *q_; }
    platform::ChildProcess& child() { return child_; }

    // The loop's timer: wait() returns kTick once it is due.
    io::Timer tick;

  private:
    class Parent : public io::SiblingMessengerParent {
      public:
        Parent(const std::string& path, uint32_t size, uint64_t slice)
            : SiblingMessengerParent(path, size), slice_(slice) {}
        uint64_t sliceSize(int) override { return slice_; }
        bool messageToNonexistantSibling(int, int) override { return false; }

      private:
        uint64_t slice_;
    };

    std::string dir_;
    std::unique_ptr<Parent> parent_;
    std::unique_ptr<io::SiblingMessenger> sm_;
    std::unique_ptr<queues::childqueue> q_;
    std::vector<io::SiblingMessenger::SiblingRef> refs_;
    io::Selector<int> loop_;
    platform::ChildProcess child_;
};

}  // namespace scheduler::test
