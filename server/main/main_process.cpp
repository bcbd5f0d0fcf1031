#include "server/main/main_process.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>

#include "common/errors.h"
#include "common/logging.h"
#include "io/exceptions.h"
#include "queues/control_payloads.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"
#include "server/main/fatal_report.h"

namespace kelvund {

namespace {

std::string flag(bool b) { return b ? "1" : "0"; }

// How long a program whose channel ended may keep its standard error open
// before the emergency stop goes ahead without its last lines.
constexpr utime kLastWordsWait{5, 0};

// How long the programs still running may take to end in order after one
// of them ended unexpectedly during a stop: one that waited for it may
// never end.
constexpr utime kStopGrace{5, 0};

// How long a stop asked for during the start waits for the programs that
// have not yet said which others they need (INIT_OK) before it tells any
// program to exit: a program told first may be one that a later one needs.
// One that does not say it by then is left out of the order, as one that
// never starts would be.
constexpr utime kInitOkWait{5, 0};

// How long the emergency stop lets the time-series server write its buffers
// and commit. What it has not written by then its journal holds.
constexpr utime kFlushWait{5, 0};

constexpr queues::queue_t kTsdbQueue = 20;

}  // namespace

// ---- HandlerSelector -------------------------------------------------------

void HandlerSelector::dispatchOne() {
    auto [s, callback] = wait();
    (void)s;
    callback();
}

// ---- SMParent --------------------------------------------------------------

bool SMParent::messageToNonexistantSibling(int target, int requester) {
    // A program that runs already is announced to the requester as it comes
    // up (or was, and the requester has not read it yet), a shutdown or not.
    // Told instead that it died, the requester would take back messages the
    // program still reads, and its acknowledgements of them would end the
    // requester.
    if (main_.findProcess(target) != nullptr) return true;
    if (main_.shuttingDown()) {
        main_.log("Ignoring request to spawn " + queues::queueName(target) +
                  " because of event from id " + queues::queueName(requester));
        return false;
    }
    std::optional<ProcessRow> row = autoStartRow(target);
    if (row) {
        main_.spawnProcess(*row);
        return true;
    }
    // A child's request for a queue that nobody serves must not end the
    // server: the messenger tells the child that the sibling died.
    main_.log("Sender ID: " + std::to_string(requester) + " wanted to send message to ID: " +
              std::to_string(target) + ". But ID: " + std::to_string(target) +
              " is neither running nor able to be autostarted.");
    return false;
}

// ---- KelvunProcess ---------------------------------------------------------

KelvunProcess::KelvunProcess(MainProcess& owner, std::unique_ptr<ProcessRow> row)
    : owner_(owner), row_(std::move(row)) {
    io::ProcessDescription launch(row_->program);
    launch.priority = row_->priority;
    launch.stderrMode = io::ProcessDescription::PIPE;
    launch.stderrToStdout = false;
    launch.addEnvironmentProvider("smem", owner_.smParent());
    if (row_->holdsStore()) launch.environment[queues::kStoresCheckedFirst] = "1";
    // A signal to the whole server in the first moments of the program
    // waits until it passes it over (io::joinServer).
    launch.holdStopSignals = true;
    process_ = std::make_unique<io::Process>(launch);
    if (row_->process != nullptr)
        error::assertFail("Attempt to instantiate multiple Process objects");
    row_->process = this;
}

KelvunProcess::~KelvunProcess() {
    row_->process = nullptr;
    if (channel_watched_) owner_.loop().remove(&ref_.istream());
    if (last_words_watched_) owner_.loop().remove(&last_words_);
    channel_.reset();
    if (!stderr_eos) owner_.loop().remove(&process_->stderrStream());
    if (stderr_eos && !process_gone) owner_.loop().remove(process_.get());
    process_.reset();
}

void KelvunProcess::setupIOPrim(const io::SiblingMessenger::SiblingRef& ref) {
    if (channel_) error::assertFail("Called setupIOPrim, but ioprim already initialized.");
    ref_ = ref;
    channel_ = std::make_unique<protocol::ioprim>(&ref_.istream(), &ref_.ostream());
    channel_->setReadLimit(owner_.smParent()->poolSize());
    channel_->setRoomWait(&owner_);
    owner_.loop().add(&ref_.istream(), [this] { readChannel(); });
    channel_watched_ = true;
    state = Initing;
}

void KelvunProcess::readChannel() {
    std::unique_ptr<queues::event> e;
    try {
        *channel_ >> e;
        handleMainMessage(*e);
    } catch (const io::EEndOfStream& eos) {
        owner_.log("Got EOS from " + program() + ": " + eos.text());
        istream_eos = true;
        ref_.consumeEndOfStream();
        owner_.loop().remove(&ref_.istream());
        channel_watched_ = false;
        if (owner_.shuttingDown() || row_->autoStart()) return;
        if (stderr_eos) channelLost();
        channel_lost_ = true;
        last_words_.deadline = utime_add(utime_now(), kLastWordsWait);
        owner_.loop().add(&last_words_, [this] { channelLost(); });
        last_words_watched_ = true;
    } catch (const error::Exception& ex) {
        if (caught_.empty()) owner_.noteStartFailure(*this, "reading from it caused: " + ex.text());
        owner_.reportFatal("Reading from process [" + name() + "] caused: " + ex.text());
        throw EmergencyShutdown{};
    }
}

void KelvunProcess::channelLost() {
    if (last_words_watched_) {
        owner_.loop().remove(&last_words_);
        last_words_watched_ = false;
    }
    if (caught_.empty()) owner_.noteStartFailure(*this, "it shut down");
    owner_.reportFatal("Process [" + name() + "] shut down.");
    throw EmergencyShutdown{};
}

void KelvunProcess::handleMainMessage(const queues::event& e) {
    if (e.dest != kDaemonQueue) error::assertFail("Main got message not destined for main.");
    switch (e.type) {
        case queues::INIT_OK: {
            const auto& m = static_cast<const queues::event_of<queues::INIT_OK>&>(e);
            std::set<queues::queue_t> deps;
            for (const auto& q : m.payload.depend_on) deps.insert(q.value);
            owner_.initOk(*this, deps);
            return;
        }
        case queues::SYSTEM_LOG_REQUEST: {
            const auto& m = static_cast<const queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(e);
            logProgramLine(*owner_.state_.log, name(), static_cast<uint32_t>(m.payload.log_type),
                           static_cast<uint32_t>(owner_.state_.config.log_mask), m.payload.msg);
            return;
        }
        case queues::REQUEST_SERVER_CONFIGURATION:
            send(queues::event_of<queues::SERVER_CONFIGURATION>(kDaemonQueue, e.inresponse,
                                                                owner_.state_.config));
            return;
        case queues::REQUEST_SERVER_VARIABLE_FIELDS: {
            control::Server_Variable_Fields vars;
            vars.vars = owner_.state_.variables.all();
            send(queues::event_of<queues::RETURN_SERVER_VARIABLE_FIELDS>(kDaemonQueue, e.inresponse,
                                                                         vars));
            return;
        }
        case queues::STORE_SERVER_VARIABLE_FIELDS: {
            const auto& m =
                static_cast<const queues::event_of<queues::STORE_SERVER_VARIABLE_FIELDS>&>(e);
            owner_.state_.variables.store(m.payload.vars);
            return;
        }
        case queues::DAEMONIZE_SYSTEM:
            owner_.storesCheckedBy(*this, e.inresponse);
            return;
        case queues::REQUEST_SPAWN_PROCESS: {
            const auto& m = static_cast<const queues::event_of<queues::REQUEST_SPAWN_PROCESS>&>(e);
            owner_.requestSpawn(*this, m.payload.value);
            return;
        }
        case queues::GET_PURE_ENTROPY: {
            const auto& m = static_cast<const queues::event_of<queues::GET_PURE_ENTROPY>&>(e);
            owner_.entropy_.queuePureEntropy(queue(), e.inresponse, m.payload);
            return;
        }
        case queues::GET_PSEUDO_RANDOM: {
            const auto& m = static_cast<const queues::event_of<queues::GET_PSEUDO_RANDOM>&>(e);
            owner_.entropy_.queuePseudoRandom(queue(), e.inresponse, m.payload);
            return;
        }
        default:
            if (owner_.metrics_.handle(*this, e)) return;
            owner_.log("!!! kelvund got bad message " + queues::eventTypeName(e.type) + " from [" +
                       name() + "]. ignoring !!!");
    }
}

void KelvunProcess::write(const queues::event& e) {
    *channel_ << e;
    channel_->flush();
}

void KelvunProcess::send(const queues::event& e) {
    const std::string what = "Dropping " + queues::eventTypeName(e.type) + " for [" + name() + "]";
    if (istream_eos) {
        owner_.log(what + ": its channel has ended");
        return;
    }
    try {
        write(e);
    } catch (const error::Exception& ex) {
        owner_.log(what + ": " + ex.text());
    }
}

void KelvunProcess::onStderr() {
    if (readStandardError()) return;
    owner_.loop().remove(&process_->stderrStream());
    owner_.loop().add(process_.get(), [this] { onExit(); });
    if (channel_lost_) channelLost();
}

bool KelvunProcess::readStandardError() {
    io::PipeIStream& err = process_->stderrStream();
    const char* data = nullptr;
    std::size_t n = 0;
    try {
        n = err.readBegin(data);
    } catch (const io::EEndOfStream&) {
        stderr_eos = true;
        return false;
    }
    noteCaught(data, n);
    noteConsoleLines(data, n);
    std::string text;
    text.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (data[i] != '\n') text.push_back(data[i]);
    err.readCommit(n);
    if (!text.empty()) owner_.log("Process [" + name() + "]: " + text);
    return true;
}

void KelvunProcess::readWaitingChannel() {
    while (channel_watched_ && ref_.istream().isReady()) {
        try {
            readChannel();
        } catch (const EmergencyShutdown&) {
            return;
        }
    }
}

bool KelvunProcess::ending() {
    if (istream_eos || process_gone) return true;
    try {
        return process_->exitCode() != 259;
    } catch (const error::Exception&) {
        return true;
    }
}

void KelvunProcess::hearLastWords(const utime& until) {
    if (stderr_eos) return;
    io::PipeIStream& err = process_->stderrStream();
    owner_.loop().remove(&err);
    io::Timer deadline(until);
    io::Selector<bool> wait;
    wait.add(&err, true);
    wait.add(&deadline, false);
    try {
        while (wait.wait().second && readStandardError()) {
        }
    } catch (const error::Exception&) {
        // A stream that fails has said what it could: the wait ends.
    }
    wait.remove(&deadline);
    wait.remove(&err);
    // Back as the loop keeps an ended stream's program: its end is watched.
    if (stderr_eos)
        owner_.loop().add(process_.get(), [this] { onExit(); });
    else
        owner_.loop().add(&err, [this] { onStderr(); });
}

void KelvunProcess::noteCaught(const char* data, std::size_t n) {
    static const std::string kCaught = "Caught: ";
    std::size_t at = 0;
    while (at < n) {
        const char* end = static_cast<const char*>(std::memchr(data + at, '\n', n - at));
        const std::size_t lineEnd = end != nullptr ? static_cast<std::size_t>(end - data) : n;
        const std::string_view line(data + at, lineEnd - at);
        if (caught_open_) {
            caught_.append(line);
            owner_.noteStartFailure(*this, caught_);
        } else if (caught_.empty() && at_line_start_ && line.substr(0, kCaught.size()) == kCaught) {
            caught_ = line;
            owner_.noteStartFailure(*this, caught_);
            caught_open_ = true;
        }
        if (end == nullptr) {
            at_line_start_ = false;
            return;
        }
        caught_open_ = false;
        at_line_start_ = true;
        at = lineEnd + 1;
    }
}

void KelvunProcess::noteConsoleLines(const char* data, std::size_t n) {
    static const std::string_view kMark = logging::kConsoleMark;
    // A longer line is no notice, and a flood is not kept.
    constexpr std::size_t kLongest = 4096;
    std::size_t at = 0;
    while (at < n) {
        const char* end = static_cast<const char*>(std::memchr(data + at, '\n', n - at));
        const std::size_t lineEnd = end != nullptr ? static_cast<std::size_t>(end - data) : n;
        if (console_line_wanted_) {
            console_line_.append(data + at,
                                 std::min(lineEnd - at, kLongest + 1 - console_line_.size()));
            const std::size_t head = std::min(console_line_.size(), kMark.size());
            if (console_line_.size() > kLongest ||
                std::string_view(console_line_).substr(0, head) != kMark.substr(0, head)) {
                console_line_wanted_ = false;
                console_line_.clear();
            }
        }
        if (end == nullptr) return;
        if (console_line_wanted_ && console_line_.size() > kMark.size())
            owner_.sayOnConsole(console_line_.substr(kMark.size()));
        console_line_.clear();
        console_line_wanted_ = true;
        at = lineEnd + 1;
    }
}

void KelvunProcess::onExit() {
    process_gone = true;
    owner_.loop().remove(process_.get());
    int code = process_->exitCode();
    if (owner_.messenger_) owner_.messenger_->siblingDied(queue());
    if (code != 0) {
        // A stop was asked for: the program's end, however it came (one
        // told to exit while it still started may find a sibling gone
        // already), is part of that stop, which goes on in order.
        if (owner_.shuttingDown()) {
            const std::string ended = name();
            owner_.log("Process [" + ended + "] ended with exit code " + std::to_string(code) +
                       " during the shutdown");
            MainProcess& owner = owner_;
            owner.processEnded(*this);
            owner.graceAfterEnd(ended);
            return;
        }
        if (caught_.empty())
            owner_.noteStartFailure(*this, "it ended with exit code " + std::to_string(code));
        owner_.log("Process [" + name() + "] terminated unexpectedly with exit code " +
                   std::to_string(code) + ". Will shut down.");
        throw EmergencyShutdown{};
    }
    // A program that is not started on demand ends only when told to: its
    // end alone is the end of its channel, whether or not the channel's
    // end has been read yet, and the server cannot go on without it. It is
    // no successful end, and the log does not call it one.
    if (!owner_.shuttingDown() && !row_->autoStart()) channelLost();
    owner_.log("Process [" + name() + "] successfully shut down");
    owner_.processEnded(*this);
}

void KelvunProcess::tellToExit() {
    state = Exiting;
    owner_.log("Telling " + program() + " to exit");
    try {
        queues::event_of<queues::SYS_EXIT> e(kDaemonQueue, 0);
        write(e);
    } catch (const io::EEndOfStream& ex) {
        owner_.log("Process " + program() + " already exiting: " + ex.text());
    }
}

std::string KelvunProcess::stateDescription() const {
    return "state=" + std::to_string(state) + " process_gone=" + flag(process_gone) +
           " istream_eos=" + flag(istream_eos) + " stderr_eos=" + flag(stderr_eos);
}

// ---- MainProcess -----------------------------------------------------------

MainProcess::MainProcess(DaemonState& state, io::Signal& shutdown)
    : state_(state),
      shutdown_(shutdown),
      netchecks_(
          state.config.custom_netcheck_conf, [this](const std::string& text) { log(text); },
          [this](const dbms::Update_NetChecks_Data& list) {
              queues::event_of<queues::UPDATE_NETCHECKS> e(kDbmsQueue, 0, list);
              sendToQueue(e, kDaemonQueue);
          }),
      entropy_([this](const std::string& text) { log(text); },
               [this](queues::event& e) { sendToQueue(e, kDaemonQueue); }, systemTimeOfDay, {},
               [this](queues::queue_t q) {
                   KelvunProcess* p = findProcess(q);
                   return p != nullptr ? p->name() : queues::queueName(q);
               }),
      metrics_(*this),
      watch_(
          programWaitLimit(), [this](const std::string& text) { log(text); },
          [this](int q) {
              if (q == kDaemonQueue) return std::string("kelvund");
              if (KelvunProcess* p = findProcess(q)) return p->program();
              for (const ProcessRow& row : processTable())
                  if (row.queue == q) return row.program;
              return queues::queueName(q);
          }) {
    loop_.add(&shutdown_, [this] { onShutdownSignal(); });
    loop_.add(&netchecks_.timer(), [this] { netchecks_.checkCustomNetChecks(); });
    if (state_.reports) state_.reports->attach(loop_);
    if (state_.log) state_.variables.setFailureLog([this](const std::string& text) { log(text); });
}

MainProcess::~MainProcess() {
    killAll(false);
    // A start that a stop cut short, and that ended in order, is a stop.
    if (!all_up_ && (!shutting_down_ || emergency_)) {
        if (state_.daemonMode) {
            // The start reports of the other run modes come with them.
        } else {
            std::cerr << "Kelvun: Failed initializing." << std::endl;
        }
        if (state_.reports) state_.reports->startFailed();
    }
    if (state_.reports) state_.reports->detach(loop_);
    if (messenger_) loop_.remove(&messenger_->newSiblings());
    if (graceWatched_) loop_.remove(&stopGrace_);
    if (initOkWatched_) loop_.remove(&initOkWait_);
    if (watching_) loop_.remove(&watchTimer_);
    if (messenger_) messenger_->probeAnswered = nullptr;
    loop_.remove(&shutdown_);
    loop_.remove(&netchecks_.timer());
    messenger_.reset();
    parent_.reset();
    state_.variables.setFailureLog(nullptr);
}

void MainProcess::reportFatal(const std::string& text) {
    kelvund::reportFatal(text, state_.daemonMode, state_.log);
}

void MainProcess::run() {
    entropy_.start(state_.variables.get("entropy"));
    const auto& cfg = state_.config;
    uint64_t poolBytes = static_cast<uint64_t>(cfg.smem_size) << 20;
    uint64_t unit = poolUnit(poolBytes);
    std::string prefix = cfg.smem_prefix;
    if (prefix.empty() || prefix[0] != '/') prefix = state_.serverDirectory + "/" + prefix;
    parent_ = std::make_unique<SMParent>(*this, prefix, static_cast<uint32_t>(poolBytes), unit);
    messenger_ = std::make_unique<io::SiblingMessenger>(*parent_);
    loop_.add(&messenger_->newSiblings(), [this] { onNewSibling(); });
    messenger_->probeAnswered = [this](int id) { watch_.answered(id, utime_now()); };
    watchTimer_.deadline = utime_add(utime_now(), watch_.period());
    loop_.add(&watchTimer_, [this] { watchPrograms(); });
    watching_ = true;
    try {
        startProcesses();
        while (!processesById_.empty()) {
            handleSetAside();
            loop_.dispatchOne();
            checkLogAge(cfg.log_days);
            entropy_.step();
        }
    } catch (const EmergencyShutdown&) {
        emergency_ = true;
        if (!all_up_ && !shutting_down_) hearStoresLastWords();
        // A service manager hears that the server stops; before a complete
        // start the start-failed report says so, and an orderly stop that
        // turned into this one has said so already.
        if (state_.reports && all_up_ && !shutting_down_) state_.reports->stopping();
        killAll(true);
        // Said last, after the ends that the stop of the others brought:
        // what made the start fail, by the program that failed first.
        if (!all_up_ && !startFailure_.empty()) reportFatal(startFailure_);
        return;
    }
    state_.variables.set("entropy", entropy_.save());
    if (!stoppedByKill_) log("Kelvun shutdown complete");
}

void MainProcess::startProcesses() {
    StartSettings settings{state_.config.passive, state_.config.gridmode};
    for (const ProcessRow& row : processTable())
        if (startsWithServer(row, settings)) spawnProcess(row);
    if (const char* extra = std::getenv("KV_EXTRA_PROCESS")) spawnProcess(extraProcessRow(extra));
}

KelvunProcess& MainProcess::spawnProcess(const ProcessRow& row) {
    auto p = std::make_unique<KelvunProcess>(*this, std::make_unique<ProcessRow>(row));
    KelvunProcess* raw = p.get();
    if (!processesById_.emplace(row.queue, std::move(p)).second)
        error::assertFail("Non-unique KelvunProcess queue id");
    if (!processesByName_.emplace(row.name, raw).second)
        error::assertFail("Non-unique KelvunProcess queue sname");
    loop_.add(&raw->process().stderrStream(), [raw] { raw->onStderr(); });
    log("Spawned " + row.program + " with pid " + std::to_string(raw->pid()));
    return *raw;
}

KelvunProcess* MainProcess::findProcess(queues::queue_t queue) const {
    auto it = processesById_.find(queue);
    return it == processesById_.end() ? nullptr : it->second.get();
}

KelvunProcess* MainProcess::findProcessByName(const std::string& name) const {
    auto it = processesByName_.find(name);
    return it == processesByName_.end() ? nullptr : it->second;
}

void MainProcess::onNewSibling() {
    while (messenger_->newSiblings().isReady()) {
        io::SiblingMessenger::SiblingRef ref = messenger_->takeNewSibling();
        if (!ref) break;
        KelvunProcess* p = findProcess(ref.id());
        if (p == nullptr) error::assertFail("Unable to look up process we just created");
        p->setupIOPrim(ref);
        if (ref.id() == kDbmsQueue) netchecks_.pollNow();
    }
}

void MainProcess::sendToQueue(queues::event& e, int sender) {
    queues::queue_t dest = e.dest;
    KelvunProcess* p = findProcess(dest);
    if (p == nullptr) {
        std::optional<ProcessRow> row = autoStartRow(dest);
        if (!row) {
            if (!shutting_down_)
                log("I don't know to whom I'm writing! dest=" + queues::queueName(dest) + " from " +
                    queues::queueName(sender) + " message " + queues::eventTypeName(e.type));
            return;
        }
        log("Auto-starting process for queue [" + queues::queueName(dest) + "]");
        spawnProcess(*row);
        p = findProcess(dest);
        if (p == nullptr) {
            log("Unable to find process after spawn");
            return;
        }
    }
    // Only a connected channel can carry the event.
    if (p->state == KelvunProcess::Spawned) return;
    e.dest = sender;
    p->send(e);
}

void MainProcess::initOk(KelvunProcess& p, const std::set<queues::queue_t>& depend_on) {
    if (p.state == KelvunProcess::Exiting) return;
    if (p.state != KelvunProcess::Initing)
        throw error::EFatal("Child " + p.name() + " sent Init_Ok while not in Initing state!");
    p.state = KelvunProcess::Running;
    p.depend_on = depend_on;
    answerStoresChecked();
    if (!p.row().autoStart() && !all_up_) {
        bool complete = true;
        for (const auto& [q, other] : processesById_)
            if (!other->row().autoStart() && other->state != KelvunProcess::Running &&
                other->state != KelvunProcess::Exiting)
                complete = false;
        if (complete) {
            if (!state_.daemonMode) std::cerr << "Kelvun: Spawned OK." << std::endl;
            all_up_ = true;
            log("All children up and running");
            if (state_.reports) state_.reports->started();
        }
    }
    shutdownStep();
}

void MainProcess::requestSpawn(KelvunProcess& from, queues::queue_t queue) {
    if (shutting_down_) {
        log("kelvund ignoring request for spawn of demand-load process because of shutdown in "
            "progress");
        return;
    }
    if (findProcess(queue) != nullptr) return;
    std::optional<ProcessRow> row = autoStartRow(queue);
    log("Will demand-load requested process " + queues::queueName(queue) + " for [" + from.name() +
        "]");
    if (row) spawnProcess(*row);
}

void MainProcess::storesCheckedBy(KelvunProcess& p, int32_t serial) {
    p.storesChecked = true;
    storesWaiting_.emplace_back(p.queue(), serial);
    answerStoresChecked();
}

const KelvunProcess* MainProcess::storeNotChecked() const {
    for (const auto& [q, p] : processesById_)
        if (p->row().holdsStore() && !p->storesChecked && p->state != KelvunProcess::Running &&
            p->state != KelvunProcess::Exiting)
            return p.get();
    return nullptr;
}

void MainProcess::answerStoresChecked() {
    // A program that is up has checked its stores before; one that ends
    // before its word ends the start, killing the waiting ones unwritten.
    if (storeNotChecked() != nullptr) return;
    std::vector<std::pair<queues::queue_t, int32_t>> waiting;
    waiting.swap(storesWaiting_);
    for (const auto& [q, serial] : waiting)
        if (KelvunProcess* p = findProcess(q))
            p->send(queues::event_of<queues::DAEMONIZE_SYSTEM>(kDaemonQueue, serial, 0));
}

void MainProcess::noteStartFailure(const KelvunProcess& p, const std::string& what) {
    if (all_up_ || shutting_down_) return;
    const std::string text = p.program() + " failed at the start: " + what;
    // A line of that program's read in parts grows. A store's failure
    // outranks any other program's: the others read from the stores and
    // end with them, and which end is read first is chance. Else nothing
    // replaces the first failure.
    const bool grows = startFailureOf_ == p.queue() && text.rfind(startFailure_, 0) == 0;
    const bool outranks = p.row().holdsStore() && !startFailureOfStore_;
    if (!startFailure_.empty() && !grows && !outranks) return;
    startFailure_ = text;
    startFailureOf_ = p.queue();
    startFailureOfStore_ = p.row().holdsStore();
}

void MainProcess::sayOnConsole(const std::string& text) {
    if (state_.daemonMode || !saidOnConsole_.insert(text).second) return;
    std::cerr << "Kelvun: " << text << std::endl;
}

void MainProcess::hearStoresLastWords() {
    // A store that ends during the start ends its channels before it says
    // why: a program that read from it may end first, as far as the daemon
    // sees. A store that is ending is heard out before the others are
    // killed, so that its reason is the one reported.
    const utime until = utime_add(utime_now(), kLastWordsWait);
    for (const auto& [q, p] : processesById_) {
        if (!p->row().holdsStore() || p->state == KelvunProcess::Running || p->stderr_eos) continue;
        p->readWaitingChannel();
        if (p->ending()) p->hearLastWords(until);
    }
}

void MainProcess::watchPrograms() {
    const utime now = utime_now();
    std::vector<ProgramWatch::Seen> seen;
    for (const auto& [q, p] : processesById_) {
        ProgramWatch::Seen s;
        s.id = q;
        s.reachable = p->channel() != nullptr && !p->process_gone && messenger_->probeable(q);
        s.wait = messenger_->waitOf(q);
        // A store held at the stores' gate waits for the other store's
        // checks, not for the daemon: that one is named.
        if (s.wait && s.wait->peer == kDaemonQueue && s.wait->request == queues::DAEMONIZE_SYSTEM)
            if (const KelvunProcess* other = storeNotChecked()) s.wait->peer = other->queue();
        seen.push_back(s);
    }
    for (int id : watch_.tick(now, seen))
        if (messenger_->probe(id)) watch_.sent(id, now);
    watchTimer_.deadline = utime_add(now, watch_.period());
}

void MainProcess::graceAfterEnd(const std::string& ended) {
    if (graceWatched_ || processesById_.empty()) return;
    // The others are told to exit only once the start's hold is over (every
    // program has said which others it needs, or the wait for that passed):
    // their grace runs from then, not from an end while they were held.
    const utime now = utime_now();
    const utime from =
        initOkWatched_ && utime_greater(initOkWait_.deadline, now) ? initOkWait_.deadline : now;
    stopGrace_.deadline = utime_add(from, kStopGrace);
    const int32_t seconds = utime_diff(stopGrace_.deadline, now).sec;
    loop_.add(&stopGrace_, [this, ended, seconds] {
        loop_.remove(&stopGrace_);
        graceWatched_ = false;
        log("The programs still running did not end within " + std::to_string(seconds) +
            " s of the end of [" + ended + "] during the shutdown: killing them");
        stoppedByKill_ = true;
        killAll(true);
    });
    graceWatched_ = true;
}

void MainProcess::onShutdownSignal() {
    shutdown_.reset();
    if (!shutting_down_) {
        log("Server shut down by administrator");
        if (state_.reports) state_.reports->stopping();
        beginShutdown();
        return;
    }
    log("Shutdown already in progress. Be patient please...");
    for (const auto& [q, p] : processesById_) {
        if (p->state == KelvunProcess::Exiting)
            log("Waiting for " + p->program() + " " + std::to_string(p->pid()) + "..." +
                p->stateDescription() + " isDone says: " + flag(p->isDone()));
        else
            log("Process " + p->program() + " has state " + p->stateDescription());
    }
}

void MainProcess::beginShutdown() {
    shutting_down_ = true;
    log("System shutdown initiated.");
    shutdownStep();
}

void MainProcess::shutdownStep() {
    if (!shutting_down_) return;
    // A program that has not said yet which others it needs (its INIT_OK)
    // may need any of them: none is told to exit before every program
    // present has said it, or kInitOkWait has passed, so that a stop asked
    // for during the start keeps the order too. Each INIT_OK and each end
    // runs this step again.
    if (!initOkWaitOver_)
        for (const auto& [q, p] : processesById_)
            if (p->state == KelvunProcess::Spawned || p->state == KelvunProcess::Initing) {
                if (!initOkWatched_) {
                    initOkWait_.deadline = utime_add(utime_now(), kInitOkWait);
                    loop_.add(&initOkWait_, [this] {
                        loop_.remove(&initOkWait_);
                        initOkWatched_ = false;
                        initOkWaitOver_ = true;
                        shutdownStep();
                    });
                    initOkWatched_ = true;
                }
                return;
            }
    std::set<queues::queue_t> needed;
    for (const auto& [q, p] : processesById_)
        needed.insert(p->depend_on.begin(), p->depend_on.end());
    for (const auto& [q, p] : processesById_)
        if (p->state == KelvunProcess::Running && needed.count(q) == 0) p->tellToExit();
}

void MainProcess::processEnded(KelvunProcess& p) {
    remove(p);
    shutdownStep();
}

void MainProcess::remove(KelvunProcess& p) {
    queues::queue_t q = p.queue();
    processesByName_.erase(p.name());
    auto it = processesById_.find(q);
    std::unique_ptr<KelvunProcess> owned = std::move(it->second);
    processesById_.erase(it);
    owned.reset();
}

void MainProcess::waitForRoom(io::OStream* output) {
    io::SiblingMessenger::SomeSibling& some = messenger_->someSibling();
    io::Selector<int> wait;
    wait.add(output, 0);
    bool taking = aside_.bytes() < kSetAsideBytes;
    if (taking) wait.add(&some, 1);
    while (!output->isReady()) {
        wait.wait();
        while (taking && some.isReady() && !output->isReady()) {
            const int s = messenger_->readySibling();
            KelvunProcess* p = findProcess(s);
            std::size_t moved = 0;
            try {
                if (p != nullptr && p->channel() != nullptr) moved = p->channel()->setAsideInput();
            } catch (const error::Exception&) {
                // The loop's read of the channel meets the failure again.
            }
            aside_.add(s, moved);
            if (moved == 0 || aside_.bytes() >= kSetAsideBytes) {
                // An end of a channel, a failure or a sibling the loop does
                // not read yet stays for the loop.
                if (moved != 0) asideLimitMet_ = true;
                wait.remove(&some);
                taking = false;
            }
        }
    }
}

void MainProcess::handleSetAside() {
    while (!aside_.empty()) {
        const queues::queue_t q = aside_.front();
        KelvunProcess* p = findProcess(q);
        protocol::ioprim* in = p != nullptr ? p->channel() : nullptr;
        if (in == nullptr || in->inputAside() == 0) {
            // Its channel has gone with the bytes.
            aside_.drop(q);
            continue;
        }
        const std::size_t before = in->inputAside();
        p->readChannel();
        // The channel may have ended in the read.
        p = findProcess(q);
        in = p != nullptr ? p->channel() : nullptr;
        if (in == nullptr)
            aside_.drop(q);
        else
            aside_.consume(q, before - std::min(before, in->inputAside()));
    }
    if (asideLimitMet_) {
        asideLimitMet_ = false;
        log("Waited for room to write with " + std::to_string(kSetAsideBytes) +
            " bytes set aside: the programs that sent them waited meanwhile");
    }
}

void MainProcess::killAll(bool letTsdbFlush) {
    // The time-series server holds measurements in memory that were
    // acknowledged long ago: while it still runs it may write them out and
    // commit. Every other program is killed first, so that nothing more is
    // acknowledged once that flush begins.
    KelvunProcess* tsdb = nullptr;
    for (auto it = processesById_.begin(); it != processesById_.end();) {
        KelvunProcess& p = *it->second;
        ++it;
        if (letTsdbFlush && p.queue() == kTsdbQueue && !p.process_gone && !p.istream_eos &&
            p.state == KelvunProcess::Running) {
            tsdb = &p;
            continue;
        }
        p.process().kill();
        if (messenger_) messenger_->siblingDied(p.queue());
        remove(p);
    }
    if (tsdb != nullptr) flushTimeSeries(*tsdb);
    while (!processesById_.empty()) {
        KelvunProcess& p = *processesById_.begin()->second;
        p.process().kill();
        if (messenger_) messenger_->siblingDied(p.queue());
        remove(p);
    }
}

void MainProcess::flushTimeSeries(KelvunProcess& tsdb) {
    // SIGTERM asks for the write and the commit without the messenger: the
    // daemon's loop is not run again, so that nothing of the killed
    // programs is read, and it waits for the end alone.
    log("Letting kelvun-tsdb write its buffers before the server stops");
    if (::kill(tsdb.pid(), SIGTERM) != 0) return;
    const utime until = utime_add(utime_now(), kFlushWait);
    int code = 259;
    try {
        while ((code = tsdb.process().exitCode()) == 259 && utime_diff(until, utime_now()).sec >= 0)
            // Not io::sleep: its waits go on with the pipes' transfers.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const error::Exception& e) {
        log("While kelvun-tsdb wrote its buffers: " + e.text());
        return;
    }
    if (code == 259)
        log("kelvun-tsdb did not end within " + std::to_string(kFlushWait.sec) +
            " s of writing its buffers: killing it");
    else
        log("kelvun-tsdb wrote its buffers and ended with exit code " + std::to_string(code));
}

}  // namespace kelvund
