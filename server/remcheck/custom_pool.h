// The pool of custom check programs. A custom check runs a program that the
// administrator defined in the database (its command line and a result
// pattern, fetched by the name in the check's customType) with the node's
// host name as one more argument, and judges each line of its output by the
// pattern: the first line that matches gives the response time, its first
// subexpression read as a number. One process runs per execution, at most
// remcheck_limit_children at a time; further checks wait in a queue.
//
// The program runs without a shell, its command line split into words by
// the rules of the Windows C run-time, in a process group of its own, with
// only PATH, HOME, LANG=C and TZ of our environment and no descriptor of
// ours but its pipes; its standard error joins its output. A host name that
// is empty, starts with "-" or holds a blank or a control character is not
// passed on: the check is reported as not started (code 3). A program that
// has not finished (alertIfAbove / 1000 + 10) seconds after its start is
// killed with its whole process group and reported as timed out (code 9).
#pragma once

#include <regex.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "io/process.h"
#include "io/timer.h"
#include "queues/messages.h"
#include "server/remcheck/handler.h"
#include "server/remcheck/netcheck_pool.h"

namespace remcheck {

// The definition of a custom check by its name; failures are error::Exception.
using DefinitionSource = std::function<dbms::Return_NetCheck_Info_Data(const std::string& name)>;

// Asks the database for the definition (GET_NETCHECK_INFO, synchronous):
// errors::remote_error with the database's text when it refuses.
dbms::Return_NetCheck_Info_Data fetchDefinition(const std::string& name);

// Raises error::EFatal when the host may not be passed to a program: empty,
// starting with "-", or holding a blank, a double quote or a control
// character.
void checkHostArgument(const std::string& host);

// The process of a custom check (type 15; another type is an assertion):
// the definition's command line followed by the host.
io::ProcessDescription customCheckProcess(const remcheck_conf& check,
                                          const DefinitionSource& definitions);

class CustomCheckPool : public Handler {
  public:
    class SubProcess : public Handler {
      public:
        // Starts the program and registers its output and its end with the
        // loop. Raises error::Exception when the definition cannot be had
        // or the program cannot be started; nothing is left running then.
        SubProcess(Loop& loop, const remcheck_conf& check, const DefinitionSource& definitions);
        // Kills the program's process group; errors of the kill are ignored.
        ~SubProcess() override;

        // Output readable, or the program ended.
        void handleEvent(io::Selectable* ready) override;

        // Due at once when both the output and the program have ended.
        io::Timer& doneTimer() { return doneTimer_; }
        const services::remcheck_stat& stat() const { return stat_; }
        io::Process& process() { return *process_; }

      private:
        struct CompiledPattern {
            CompiledPattern() = default;
            CompiledPattern(const CompiledPattern&) = delete;
            CompiledPattern& operator=(const CompiledPattern&) = delete;
            ~CompiledPattern() {
                if (compiled) ::regfree(&regex);
            }
            regex_t regex{};
            bool compiled = false;
        };

        void readOutput();
        void judge(std::string line);
        void endOutput();
        void unregister();
        void checkDone();

        Loop& selector_;
        io::Timer doneTimer_;
        std::unique_ptr<io::Process> process_;
        bool outputEnded_ = false;
        bool exited_ = false;
        services::remcheck_stat stat_;
        remcheck_conf conf_;
        bool matched_ = false;
        std::string customType_;
        CompiledPattern pattern_;
    };

    // The limit is the record's remcheck_limit_children.
    CustomCheckPool(Loop& loop, ResultSink& subscriber,
                    const control::Server_Configuration_Fields& config,
                    DefinitionSource definitions = fetchDefinition);
    // Kills every running program; queued checks are dropped.
    ~CustomCheckPool() override;

    // Queues the check and starts the next one if there is room.
    void submit(const remcheck_conf& check);
    void spawnNext();
    void cancel(const tql::id_t& id);
    void timedOut();
    // The pool timer, or the doneTimer of a running check.
    void handleEvent(io::Selectable* ready) override;

    std::size_t runningCount() const { return running.size(); }
    std::size_t queuedCount() const { return spawnQueue.size(); }
    io::Timer& timer() { return poolTimer; }

  private:
    void armTimer();

    Loop& selector;
    ResultSink& subscriber;
    const control::Server_Configuration_Fields& config;
    DefinitionSource definitions;
    std::map<tql::id_t, std::unique_ptr<SubProcess>, IdOrder> running;
    std::deque<remcheck_conf> spawnQueue;
    // Time-outs in microseconds since 1970; equal times in entry order.
    std::multimap<int64_t, tql::id_t> deadlines;
    io::Timer poolTimer;
};

// The time-out of a custom check in microseconds after its start:
// (alertIfAbove / 1000 + 10) seconds, 9.999 s with no alertIfAbove (-1).
int64_t customTimeout(int32_t alertIfAbove);

// The number at the start of text as atoi reads it (leading blanks, a sign,
// digits; none gives 0), held within the range of a 32-bit integer.
int32_t leadingNumber(const std::string& text);

}  // namespace remcheck
