// The pool of kelvun-netcheck children that runs the service checks. Each
// child runs any number of checks at once; a check goes to the child with
// the fewest in flight (the first of equals). The pool keeps the number of
// children constant: a child that ends has its checks reported as "No
// connection" and is replaced at once, and so is a child that refuses the
// write of a check (it died before the loop saw it end): the check then
// goes to the next child. Time-outs are the children's.
#pragma once

#include <list>
#include <memory>

#include "io/process.h"
#include "queues/event_stream.h"
#include "queues/ioprim.h"
#include "queues/messages.h"
#include "server/remcheck/handler.h"

namespace remcheck {

// Where the results of the executors go: the check subscriber.
class ResultSink {
  public:
    virtual ~ResultSink() = default;
    virtual void check_returned(const services::remcheck_stat& stat) = 0;
    // The check ran out of time (code 9).
    virtual void checkTimedOut(const tql::id_t& id) = 0;
};

class NetCheckPool : public Handler {
  public:
    class SubProcess : public Handler {
      public:
        SubProcess(Loop& loop, ResultSink& subscriber, const std::string& program);
        // Kills the child; checks in flight are not reported.
        ~SubProcess() override;

        // Writes the check to the child; a write the child refused (it is
        // gone) raises, and the check is not taken.
        void send(const remcheck_conf& check);
        // The child's standard output is readable.
        void handleEvent(io::Selectable* ready) override;

        io::Process& process() { return *process_; }
        const std::list<remcheck_conf>& inFlight() const { return inFlight_; }

      private:
        Loop& loop_;
        ResultSink& subscriber_;
        std::unique_ptr<io::Process> process_;
        std::unique_ptr<protocol::ioprim> stream_;
        std::list<remcheck_conf> inFlight_;
        bool reading_ = false;
    };

    // Starts size children of program (kelvun-netcheck).
    NetCheckPool(Loop& loop, ResultSink& subscriber, unsigned size,
                 std::string program = "kelvun-netcheck");
    ~NetCheckPool() override;

    // Raises error::EFatal for a type the children do not run.
    void submit(const remcheck_conf& check);
    // A child's process has ended.
    void handleEvent(io::Selectable* ready) override;
    void spawnChild();

    const std::list<std::unique_ptr<SubProcess>>& children() const { return children_; }

  private:
    // Reports the child's checks in flight as "No connection", drops it and
    // starts another.
    void replaceChild(std::list<std::unique_ptr<SubProcess>>::iterator it);

    Loop& loop_;
    std::list<std::unique_ptr<SubProcess>> children_;
    ResultSink& subscriber_;
    std::string program_;
};

// Whether the children run checks of this type.
bool netcheckRuns(int32_t type);

}  // namespace remcheck
