// The daemon's side of a message pool in a test process: the process owns
// the pool as sibling 0, with the messenger, a child queue over it and a
// loop over the queue, the new siblings and a timer, and starts real
// programs of the build tree as its other siblings. A harness builds on it
// what the daemon answers its programs; the pool lives in a scratch
// directory of its own, which also holds each child's standard error.
// Needs no test framework, so that benchmarks drive programs through it
// too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/utime.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

namespace testsupport {

class PoolDaemon {
  public:
    // The keys of the loop's members.
    enum Key { kQueue = 0, kNewSiblings = 1, kTick = 2 };
    // For spawn(): standard error into stderrPath(id), appended.
    static constexpr int kStderrFile = -2;

    // A pool of poolSize bytes, slice bytes for each sibling, in a fresh
    // scratch directory <prefix>-XXXXXX.
    explicit PoolDaemon(const std::string& prefix, uint32_t poolSize = 8 << 20,
                        uint64_t slice = 1 << 20);
    // Kills the children that still run, then takes the pool down and
    // removes the directory.
    virtual ~PoolDaemon();
    PoolDaemon(const PoolDaemon&) = delete;
    PoolDaemon& operator=(const PoolDaemon&) = delete;

    const std::string& dir() const { return dir_; }
    // Starts afresh: kills the children and puts a new pool in the place of
    // the old one. What the children wrote to standard error stays.
    void renew();

    // Starts program (a program of the build tree, or a path with a '/') as
    // child id, with the arguments, this process's environment and the
    // pool's, then the entries ("name=value") of environment; standard input
    // and output on /dev/null, standard error into stderrFd (kStderrFile:
    // stderrPath(id); -1: this process's own). A child id started again
    // replaces the ended one. The spawn's result, 0 when it started.
    int spawn(int id, const std::string& program, const std::vector<std::string>& args = {},
              const std::vector<std::string>& environment = {}, int stderrFd = kStderrFile);

    // Waits until a member is ready or the tick's deadline has passed; new
    // siblings are taken in on the way. The key of the ready member: kQueue
    // or kTick.
    int wait();
    // One turn: waits at most turnLength for the queue and hands what came
    // to take().
    void turn();
    // Turns until done() holds; false when it does not in seconds.
    bool runUntil(const std::function<bool()>& done, int seconds);

    queues::childqueue& queue() { return *q_; }
    io::SiblingMessenger& messenger() { return *sm_; }

    bool spawned(int id) const { return children_.count(id) != 0; }
    // Whether child id has been started and has not ended.
    bool running(int id);
    // Child id's exit code once it has ended; -1 while it runs or when it
    // was never started.
    int endedWith(int id);
    platform::ChildProcess& child(int id) { return children_[id]; }
    std::string stderrPath(int id) const { return dir_ + "/stderr." + std::to_string(id); }
    std::string stderrText(int id) const;
    // Tells the messenger of the children that have ended since, as the
    // real daemon does: a later message to one of them asks
    // messageToAbsentSibling() again.
    void reportEnded();

    // The loop's timer: wait() returns kTick once it is due.
    io::Timer tick;
    // How long turn() waits for the queue.
    utime turnLength = utime(0, 2000);

    // Answers of the daemon's side that every harness gives alike.
    void answerConfiguration(const queues::event& request,
                             const control::Server_Configuration_Fields& config);
    void answerRandomBytes(const queues::event& request);
    void answerVariables(const queues::event& request, const queues::string_map& variables);
    // Applies a store of server variables: an empty value removes one.
    static void storeVariables(const queues::event& store, queues::string_map& variables);

  protected:
    // An event that a child sent, taken off the queue by turn().
    virtual void take(std::unique_ptr<queues::event>) {}
    // Asked when a sibling wants to reach target, which is not up: true when
    // target runs or is being started.
    virtual bool messageToAbsentSibling(int) { return false; }

  private:
    class Parent : public io::SiblingMessengerParent {
      public:
        Parent(PoolDaemon& daemon, const std::string& path, uint32_t size, uint64_t slice)
            : SiblingMessengerParent(path, size), daemon_(daemon), slice_(slice) {}
        uint64_t sliceSize(int) override { return slice_; }
        bool messageToNonexistantSibling(int target, int) override {
            return daemon_.messageToAbsentSibling(target);
        }

      private:
        PoolDaemon& daemon_;
        uint64_t slice_;
    };

    void open(const std::string& name);
    void close();

    std::string dir_;
    uint32_t poolSize_;
    uint64_t slice_;
    int generation_ = 0;
    std::unique_ptr<Parent> parent_;
    std::unique_ptr<io::SiblingMessenger> sm_;
    std::unique_ptr<queues::childqueue> q_;
    std::vector<io::SiblingMessenger::SiblingRef> refs_;
    io::Selector<int> loop_;
    std::map<int, platform::ChildProcess> children_;
    std::set<int> reported_;
};

}  // namespace testsupport
