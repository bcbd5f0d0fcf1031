// The daemon's main object: it starts the server programs of the process
// table with their shares of the message pool, reads their standard error
// and their channels, answers their control requests, and stops them in the
// reverse order of their dependencies, or, after an unexpected end of one of
// them, kills all of them at once but the time-series server, which first
// writes what it holds (killAll). Nothing is ever restarted. The programs
// that hold a store write none of their files before every one of them has
// checked its own (storesCheckedBy): a start that one refuses ends with
// every file as it was. Once a stop has been asked for, a program's end,
// however it comes, is part of that stop, at the start too: the stop goes
// on in order, and no start is said to have failed. A start that fails is
// said with the first program that failed and what it said ("Caught: ..."),
// on the terminal and in the system log.
//
// A write to a program that waits for room in the daemon's area of the pool
// goes on taking in what the channels bring meanwhile: the bytes are copied
// out of the pool, in arrival order, which frees the senders' room, and set
// aside undecoded; the loop reads and handles the events in them, oldest
// first, before it reads any channel again. So a program that waits for
// room in its own area, full of what it wrote to the daemon, is never
// waited on in turn. At most kSetAsideBytes wait aside; past that the write
// waits for room alone (one log line).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "io/process.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/signal.h"
#include "io/timer.h"
#include "queues/aside_ledger.h"
#include "queues/event.h"
#include "queues/ioprim.h"
#include "queues/server_configuration.h"
#include "server/main/entropy.h"
#include "server/main/metric_relay.h"
#include "server/main/netcheck_definitions.h"
#include "server/main/process_table.h"
#include "server/main/program_watch.h"
#include "server/main/server_log.h"
#include "server/main/server_variables.h"

namespace kelvund {

class MainProcess;

// Raised when a program ended unexpectedly; only the run catches it.
struct EmergencyShutdown {};

// The event loop of the daemon: one callback per selectable.
class HandlerSelector : public io::Selector<std::function<void()>> {
  public:
    // Waits for the next ready selectable and runs its callback.
    void dispatchOne();
};

// The daemon's side of the message pool.
class SMParent : public io::SiblingMessengerParent {
  public:
    SMParent(MainProcess& main, std::string prefix, uint32_t size, uint64_t unit)
        : io::SiblingMessengerParent(std::move(prefix), size), main_(main), unit_(unit) {}

    bool messageToNonexistantSibling(int target, int requester) override;
    uint64_t sliceSize(int id) override { return kelvund::sliceSize(id, unit_); }

  private:
    MainProcess& main_;
    uint64_t unit_;
};

// The daemon's record of one started program.
class KelvunProcess {
  public:
    enum State { Spawned = 0, Initing = 1, Running = 2, Exiting = 3 };

    KelvunProcess(MainProcess& owner, std::unique_ptr<ProcessRow> row);
    ~KelvunProcess();
    KelvunProcess(const KelvunProcess&) = delete;
    KelvunProcess& operator=(const KelvunProcess&) = delete;

    const std::string& program() const { return row_->program; }
    const std::string& name() const { return row_->name; }
    queues::queue_t queue() const { return row_->queue; }
    const ProcessRow& row() const { return *row_; }
    pid_t pid() const { return process_->pid(); }

    // Connects the channel over the messenger streams of this sibling.
    void setupIOPrim(const io::SiblingMessenger::SiblingRef& ref);
    // Reads and handles one event of the channel.
    void readChannel();
    // The channel while the loop reads it, else null.
    protocol::ioprim* channel() { return channel_watched_ ? channel_.get() : nullptr; }
    void onStderr();
    void onExit();
    // Handles what its channel holds now, its end among it, without
    // waiting; a fatal end it reads is reported, not raised.
    void readWaitingChannel();
    // Its channel has ended or the program has.
    bool ending();
    // Reads its standard error to the end, or until the deadline.
    void hearLastWords(const utime& until);
    void tellToExit();
    // Writes an event on the channel with dest 0 and flushes it. An event
    // for a program whose channel has ended, or whose write fails, is
    // dropped with one log line: a failed write never counts as the end of
    // anybody's input.
    void send(const queues::event& e);

    bool isDone() const { return istream_eos && process_gone && stderr_eos; }
    // The first line of its standard error that begins "Caught: " (what
    // ended it), as far as it has been read; empty before.
    const std::string& caught() const { return caught_; }
    std::string stateDescription() const;

    int state = Spawned;
    // It has said that its stores are checked (DAEMONIZE_SYSTEM).
    bool storesChecked = false;
    bool process_gone = false;
    bool istream_eos = false;
    bool stderr_eos = false;
    std::set<queues::queue_t> depend_on;

    io::Process& process() { return *process_; }

  private:
    void handleMainMessage(const queues::event& e);
    // The fatal report of a channel that ended, or of a program that ended
    // alone, outside a shutdown, and the emergency stop.
    [[noreturn]] void channelLost();
    // The write of send, raising what the channel raises.
    void write(const queues::event& e);

    // One read of its standard error, logged; false at its end.
    bool readStandardError();
    // Takes the "Caught: " line out of the text of one read.
    void noteCaught(const char* data, std::size_t n);
    // Takes the lines marked for the console out of the text of one read.
    void noteConsoleLines(const char* data, std::size_t n);

    MainProcess& owner_;
    std::unique_ptr<ProcessRow> row_;
    std::unique_ptr<io::Process> process_;
    io::SiblingMessenger::SiblingRef ref_;
    std::unique_ptr<protocol::ioprim> channel_;
    bool channel_watched_ = false;
    // A program that ends its channel is on its way out and often says why
    // on its standard error just after: the emergency stop waits for that
    // stream's end, or for this timer, so that the reason reaches the log.
    bool channel_lost_ = false;
    io::Timer last_words_;
    bool last_words_watched_ = false;
    std::string caught_;
    // The line began in the last read and goes on in the next one.
    bool caught_open_ = false;
    // A line of the text read so far starts in the next read.
    bool at_line_start_ = true;
    // The line read so far, while it may still be one for the console.
    std::string console_line_;
    bool console_line_wanted_ = true;
};

// What the run mode (service, background copy) learns from the main object:
// the start completed or failed, a shutdown began. It may keep selectables
// of its own in the main object's loop while that runs.
class RunReports {
  public:
    virtual ~RunReports() = default;
    virtual void attach(HandlerSelector&) {}
    virtual void detach(HandlerSelector&) {}
    virtual void started() {}
    virtual void startFailed() {}
    virtual void stopping() {}
};

// What the daemon reads and keeps for its whole life.
struct DaemonState {
    control::Server_Configuration_Fields config;
    ServerVariables variables;
    ServerLog* log = nullptr;
    // The foreground run prints its start reports instead of signalling.
    bool daemonMode = false;
    // The server directory that holds the pool's FIFO files.
    std::string serverDirectory;
    // The run mode's side of the start reports; none in the foreground.
    RunReports* reports = nullptr;
};

class MainProcess : public protocol::RoomWait {
  public:
    // The most bytes set aside while a write waits for room.
    static constexpr std::size_t kSetAsideBytes = 64u << 20;

    MainProcess(DaemonState& state, io::Signal& shutdown);
    ~MainProcess();

    void run();

    void log(const std::string& text) { state_.log->log(text); }
    // The fatal report: standard error and the log.
    void reportFatal(const std::string& text);

    KelvunProcess* findProcess(queues::queue_t queue) const;
    KelvunProcess* findProcessByName(const std::string& name) const;
    KelvunProcess& spawnProcess(const ProcessRow& row);
    void sendToQueue(queues::event& e, int sender);
    void initOk(KelvunProcess& p, const std::set<queues::queue_t>& depend_on);
    void shutdownStep();
    void processEnded(KelvunProcess& p);
    void requestSpawn(KelvunProcess& from, queues::queue_t queue);
    // A program's word that its stores are checked: answered, with the
    // others waiting, once every program that holds a store has said so or
    // is up.
    void storesCheckedBy(KelvunProcess& p, int32_t serial);
    // A program holding a store that has neither said its checks passed nor
    // come up; null when there is none.
    const KelvunProcess* storeNotChecked() const;
    // A program failed before the start completed and with no stop asked
    // for: the first one to do so is the cause the start-failed report
    // names, with what it said ("Caught: ...") or, when it said nothing,
    // how it ended; a program holding a store comes before any other.
    void noteStartFailure(const KelvunProcess& p, const std::string& what);
    // A line a program marked for the console: said there once a run, in a
    // foreground run (the server log has it in any case).
    void sayOnConsole(const std::string& text);
    // Before a failed start's emergency stop: what the stores that are
    // ending still say is read, for at most kLastWordsWait.
    void hearStoresLastWords();
    // A program ended unexpectedly during a stop, which goes on in order:
    // the programs still running get a few seconds to end, then they are
    // killed as in an emergency stop (the time-series server writing its
    // buffers first), so that none waits for the ended one for ever.
    void graceAfterEnd(const std::string& ended);

    // A stop was asked for (the shutdown signal): whatever ends from then
    // on, at the start or later, ends in that stop.
    bool shuttingDown() const { return shutting_down_; }
    bool allUp() const { return all_up_; }
    // The run ended because a program ended unexpectedly (the others were
    // killed), not in order.
    bool emergencyStopped() const { return emergency_; }
    HandlerSelector& loop() { return loop_; }
    SMParent* smParent() const { return parent_.get(); }
    DaemonState& state() { return state_; }
    EntropyService& entropy() { return entropy_; }
    MetricRelay& metricRelay() { return metrics_; }

  private:
    friend class KelvunProcess;
    void startProcesses();
    void onNewSibling();
    void onSiblingInput();
    void onShutdownSignal();
    void beginShutdown();
    // The emergency stop: kills every program but, with letTsdbFlush, a
    // running kelvun-tsdb, which SIGTERM then asks to write its buffers and
    // commit; after its end, or 5 s, kills what is left.
    void killAll(bool letTsdbFlush);
    // The watch's look at every program that runs, from its timer.
    void watchPrograms();
    void flushTimeSeries(KelvunProcess& tsdb);
    void remove(KelvunProcess& p);
    void waitForRoom(io::OStream* output) override;
    // Reads and handles the events in the bytes set aside, oldest first.
    void handleSetAside();
    // Answers the programs that wait for the stores' checks, once none is
    // outstanding.
    void answerStoresChecked();

    DaemonState& state_;
    io::Signal& shutdown_;
    bool all_up_ = false;
    bool shutting_down_ = false;
    bool emergency_ = false;
    HandlerSelector loop_;
    std::unique_ptr<SMParent> parent_;
    std::unique_ptr<io::SiblingMessenger> messenger_;
    std::map<queues::queue_t, std::unique_ptr<KelvunProcess>> processesById_;
    std::map<std::string, KelvunProcess*> processesByName_;
    // Polls the custom NetCheck definitions from the attachment of the
    // database server's channel on.
    NetCheckWatch netchecks_;
    EntropyService entropy_;
    MetricRelay metrics_;
    // The messages whose bytes a waiting write set aside, oldest first: the
    // sender and the bytes not read yet.
    queues::AsideLedger aside_;
    bool asideLimitMet_ = false;
    // The programs (queue, serial) that wait for the stores' checks.
    std::vector<std::pair<queues::queue_t, int32_t>> storesWaiting_;
    ProgramWatch watch_;
    io::Timer watchTimer_;
    bool watching_ = false;
    io::Timer stopGrace_;
    bool graceWatched_ = false;
    // The stop's wait for the INIT_OKs still to come (kInitOkWait).
    io::Timer initOkWait_;
    bool initOkWatched_ = false;
    bool initOkWaitOver_ = false;
    // The stop ended in the kill of what was left.
    bool stoppedByKill_ = false;
    // The program that failed first during the start, and why.
    std::string startFailure_;
    std::set<std::string> saidOnConsole_;
    queues::queue_t startFailureOf_ = 0;
    bool startFailureOfStore_ = false;
};

}  // namespace kelvund
