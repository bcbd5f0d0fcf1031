// The network check child: every CHECK_REQUEST from the parent becomes one
// check object, a non-blocking dialogue with one network service, and all
// checks run side by side in one event loop. Each ends in exactly one
// CHECK_RESULT, after which the check object is gone.
//
// Every check has a time-out armed once when it is launched: the whole
// dialogue, connecting included, must end before it. Response times come
// from the monotonic clock, never from the wall clock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "io/selector.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

namespace netcheck {

// Anything the event loop dispatches a ready selectable to.
class Handler {
  public:
    virtual ~Handler();
    virtual void handleEvent(io::Selectable* ready) = 0;
};

using Loop = io::Selector<Handler*>;

// Debug lines: the parent decides which of them reach the log.
inline constexpr int32_t kDebug = 0x400;

// Lines go to the queue from now on; null sends them to standard error
// again.
void setLogQueue(queues::childqueue* q);

// Codes 0, 1, 2 and 6 carry a response time.
bool resultHasResponseTime(int32_t code);

// Elapsed time between a start (the construction or restart) and a stop,
// read from the monotonic clock.
class ResponseTimer {
  public:
    ResponseTimer();
    void restart();
    void stop();
    // The elapsed time in whole milliseconds, truncated.
    int32_t milliseconds() const;

    int64_t start_time = 0;  // wall clock, seconds since 1970
    uint64_t elapsed = 0;    // ticks
    uint64_t frequency = 0;  // ticks per second
    uint64_t start_count = 0;
    uint64_t stop_count = 0;

  private:
    static uint64_t read(const char* failure);
};

class ParentHandler;

class NetCheck : public Handler {
  public:
    NetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf);
    // Closes the check's sockets; every selectable leaves the loop with them.
    ~NetCheck() override;

    // Arms the time-out and begins the dialogue.
    void launch();
    void handleEvent(io::Selectable* ready) final;

    const services::remcheck_stat& result() const { return stat; }

  protected:
    virtual void start() = 0;
    // One step of the dialogue for one of the check's own selectables.
    virtual void handleIo(io::Selectable* ready) = 0;

    // Both end the check: the object is deleted before they return, so the
    // caller returns at once and touches nothing of it.
    void reportSuccess();
    void reportResult(int32_t code);

    // A property of the request; the default when it is absent or null. A
    // value of another type raises errors::tql.
    bool booleanProperty(uint32_t id, bool otherwise) const;
    std::string stringProperty(uint32_t id, const std::string& otherwise) const;
    // Whether the request has a non-null value of the property.
    bool hasProperty(uint32_t id) const;

    Loop& loop;
    ParentHandler& parent;
    remcheck::remcheck_conf conf;
    services::remcheck_stat stat;
    bool sent = false;
    io::Timer timeout;
    ResponseTimer timer;
};

class ParentHandler : public Handler {
  public:
    ParentHandler(Loop& loop, queues::childqueue& queue);
    // Deletes the checks still running, without results.
    ~ParentHandler() override;

    void handleEvent(io::Selectable* ready) override;
    void scheduleCheck(const remcheck::remcheck_conf& conf);
    // Sends the check's result and deletes the check.
    void checkDone(NetCheck* check);

    bool done = false;
    const std::list<std::unique_ptr<NetCheck>>& running() const { return checks_; }

  private:
    Loop& loop_;
    queues::childqueue& queue_;
    std::list<std::unique_ptr<NetCheck>> checks_;
};

// The program's entry: 0 after the parent closed its end, 1 after an
// uncaught exception.
int netcheck_main();

}  // namespace netcheck
