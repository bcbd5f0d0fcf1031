/*
 * Starts one child process per notification and turns what the child reports into a completion of
 * the job. A constructor checks that its slot is free, starts the child and registers its
 * selectables; after that, handle takes one ready selectable per call and update adjusts what is
 * still watched. update returns true once the output has ended and the process is gone. Success
 * goes out through succeed as soon as it is known, and the base destructor reports failure if that
 * did not happen. The three current pointers are the shared state that limits mail, page and
 * custom script to one job each.
 */
#include "server/alert/child_jobs.h"

#include <cstdlib>

#include "common/errors.h"
#include "common/logging.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "platform/cmdline.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "server/alert/status_jobs.h"

namespace alert {

// Holds what differs between mail and page, so that WorkerJob serves both. Jobs keep a reference
// to it, so an instance must outlive them. The instances below are filled by position: two texts
// swapped by mistake would still compile.
struct WorkerChannel {
    const char* argument;
    queues::event_t status;
    const char* prefix;
    const char* badAnswer;
    const char* statusFailure;
    const char* statusSuccess;
    const char* castFailure;
    const char* noStatus;
    const char* exitCode;
    const char* secondJob;
    const char* unknownSelectable;
    bool mailing;  // "Mailing started" and "Mailing completed"
};

namespace {

constexpr char kWorkerProgram[] = "kelvun-alert-worker";
constexpr int32_t kInformation = 0x40;

const WorkerChannel kMailChannel{"--mailer",
                                 queues::MAILER_STATUS,
                                 "mailer: ",
                                 "Got bad response from mailer child",
                                 "mailer failed (!) returning error-code: ",
                                 "mailer returned with success",
                                 "d. cast failed in handle_mailer_message()",
                                 "Mailer process terminated without reporting status",
                                 "Mailer exit code: ",
                                 "Attempting to start new mailer before previous process is gone",
                                 "MailerJob::handle() got unknown selectable: ",
                                 true};

const WorkerChannel kPagerChannel{"--pager",
                                  queues::PAGER_STATUS,
                                  "pager: ",
                                  "Got bad response from pager child",
                                  "pager failed (!) returning error-code: ",
                                  "pager returned with success",
                                  "d. cast failed in handle_pager_message()",
                                  "Pager process terminated without reporting status",
                                  "Pager exit code: ",
                                  "Attempting to start new paging before previous process is gone",
                                  "PagerJob::handle() got unknown selectable: ",
                                  false};

// Set in a job's constructor and cleared in its destructor; null means the slot is free. The two
// worker pointers are passed to WorkerJob by reference, so it updates the right one without
// knowing its channel.
WorkerJob* currentMailer = nullptr;
WorkerJob* currentPager = nullptr;
CustomJob* currentCustom = nullptr;

// Standard output carries the event stream, so the worker's error output is kept apart from it and
// is not read here.
io::ProcessDescription workerCommand(const WorkerChannel& channel) {
    io::ProcessDescription command(kWorkerProgram);
    command.arguments = {channel.argument};
    command.stdinMode = io::ProcessDescription::PIPE;
    command.stdoutMode = io::ProcessDescription::PIPE;
    command.stderrMode = io::ProcessDescription::INHERIT;
    command.overlappedPipes = true;
    return command;
}

// The process is started before the check, as the job is one object; so
// the check comes first here, where no second child can be started.
const io::ProcessDescription& checkedFirst(WorkerJob* current, const WorkerChannel& channel,
                                           const io::ProcessDescription& command) {
    if (current != nullptr) error::assertFail(channel.secondJob);
    return command;
}

// handleMessage has already matched the type against the channel, so anything but MAILER_STATUS is
// a pager status here. The casts catch an event whose type number and class disagree; the
// dereferences rely on assertFail not returning.
int32_t statusOf(const queues::event& e, const WorkerChannel& channel) {
    if (e.type == queues::MAILER_STATUS) {
        const auto* s = dynamic_cast<const queues::event_of<queues::MAILER_STATUS>*>(&e);
        if (s == nullptr) error::assertFail(channel.castFailure);
        return s->payload.status;
    }
    const auto* s = dynamic_cast<const queues::event_of<queues::PAGER_STATUS>*>(&e);
    if (s == nullptr) error::assertFail(channel.castFailure);
    return s->payload.status;
}

}  // namespace

void DecisionsOutcome::complete(alertjob_t& job, bool success) {
    try {
        completeNotificationJob(d_, job, success);
    } catch (const io::EEndOfStream&) {
        // stopping_ is a reference, so its value at the moment of the failure decides, not the one
        // at construction.
        if (!stopping_) throw;
    }
}

void DecisionsOutcome::report(const alertjob_t& job, const std::string& text, int32_t level) {
    try {
        incidentReport(d_, job, text, level);
    } catch (const io::EEndOfStream&) {
        if (!stopping_) throw;
    }
}

void DecisionsOutcome::forward(const queues::event& e) {
    // Without a parent queue the event is dropped.
    if (queues::childqueue* q = queues::parentQueue()) q->send(e);
}

// The child starts while process_ is initialised, before the entry's fields are copied below. If
// the start throws, the destructor does not run, so no failure is reported from here.
AlertJobHandler::AlertJobHandler(Selector* selector, JobOutcome& outcome, uint32_t lockProperty,
                                 tqlutil::dbms_link& link, const NotificationEntry& entry,
                                 const io::ProcessDescription& command)
    : Handler(selector),
      alertjob_t(lockProperty, link),
      outcome_(outcome),
      process_(std::make_unique<io::Process>(command)) {
    path = entry.path;
    node = entry.node;
    object = entry.object;
}

// Runs after the subclass destructors, when only the base part still exists. The selectables come
// off the selector here because process_, which owns them, is destroyed right after this body.
AlertJobHandler::~AlertJobHandler() {
    unregisterAll();
    if (!reported) outcome_.complete(*this, false);
}

// Runs twice for a job, once from the subclass destructor and once from the base one, so taking
// off a selectable that is no longer registered has to be harmless.
void AlertJobHandler::unregisterAll() {
    setRegistered(false, process_.get());
    if (process_->stdoutMode() == io::ProcessDescription::PIPE)
        setRegistered(false, &process_->stdoutStream());
}

void AlertJobHandler::succeed() {
    outcome_.complete(*this, true);
    // Set only after complete has returned: if complete throws, the destructor still reports the
    // attempt, as failed.
    reported = true;
}

void AlertJobHandler::logAndReport(const std::string& text, int32_t level) {
    log_message(text);
    outcome_.report(*this, text, level);
}

// The message is written before current_ is set. If writing throws, the slot stays free, and the
// destructor of the finished base part reports the failure.
WorkerJob::WorkerJob(const WorkerChannel& channel, WorkerJob*& current, Selector* selector,
                     JobOutcome& outcome, uint32_t lockProperty, tqlutil::dbms_link& link,
                     const NotificationEntry& entry, const queues::event& message)
    : AlertJobHandler(selector, outcome, lockProperty, link, entry,
                      checkedFirst(current, channel, workerCommand(channel))),
      channel_(channel),
      current_(current),
      stream_(&process().stdoutStream(), &process().stdinStream()) {
    stream_ << message;
    stream_.flush();
    update();
    current_ = this;
    if (channel_.mailing) logAndReport("Mailing started", 1);
}

// The slot is freed first, so current() is already null when the base destructor reports a
// failure. The selectables come off before stream_, which works on the process's pipes, is
// destroyed.
WorkerJob::~WorkerJob() {
    current_ = nullptr;
    unregisterAll();
}

// Output and exit may finish in either order. If the exit is seen first, the output stays watched,
// so a status still waiting in the pipe is read and counted.
bool WorkerJob::update() {
    setRegistered(!outputFinished_, &process().stdoutStream());
    setRegistered(!exited_, &process());
    return outputFinished_ && exited_;
}

void WorkerJob::handle(io::Selectable* ready) {
    if (ready == &process().stdoutStream()) {
        try {
            handleMessage();
        } catch (const io::EEndOfStream&) {
            // update takes the stream off the selector after this. Any status, even a failed one,
            // has set statusReceived_, so the extra line appears only when the worker sent none.
            outputFinished_ = true;
            if (!statusReceived_) logAndReport(channel_.noStatus, 4);
        }
        return;
    }
    if (ready == &process()) {
        exited_ = true;
        // The exit code is logged but does not decide the outcome. A worker that sends status 0
        // and then exits with code 3 has succeeded, and only the exit code line is added.
        const int code = process().exitCode();
        if (code != 0) {
            logAndReport(channel_.exitCode + std::to_string(code), 4);
        } else if (channel_.mailing) {
            logAndReport("Mailing completed", 1);
        }
        return;
    }
    error::assertFail(channel_.unknownSelectable + ready->name());
}

// Handles one event. Those addressed to queue 0 are passed on to the daemon; anything else must be
// this channel's status. The EFatal for another type is not caught in handle and reaches its
// caller.
void WorkerJob::handleMessage() {
    std::unique_ptr<queues::event> e;
    stream_ >> e;
    if (e->dest == 0) {
        if (auto* line = dynamic_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>*>(e.get())) {
            // line points into e, so the event forwarded below carries the prefix too.
            line->payload.msg = channel_.prefix + line->payload.msg;
            if (line->payload.log_type == 0) outcome_.report(*this, line->payload.msg, 4);
        }
        outcome_.forward(*e);
        return;
    }
    if (e->type != channel_.status) throw error::EFatal(channel_.badAnswer);
    statusReceived_ = true;
    const int32_t status = statusOf(*e, channel_);
    if (status != 0) {
        // Nothing is completed here: reported stays false and the destructor reports the failure.
        // A status of 2 from the mailer logs "mailer failed (!) returning error-code: 2".
        log_message(channel_.statusFailure + std::to_string(status));
        return;
    }
    log_message(channel_.statusSuccess, kInformation);
    succeed();
}

// The event is a temporary that lives until the base constructor returns. That is enough, as the
// constructor writes it to the worker and keeps no reference.
MailerJob::MailerJob(Selector* selector, JobOutcome& outcome, uint32_t lockProperty,
                     tqlutil::dbms_link& link, const NotificationEntry& entry,
                     const alert::Mailer_Mail_Data& mail)
    : WorkerJob(kMailChannel, currentMailer, selector, outcome, lockProperty, link, entry,
                queues::event_of<queues::MAILER_MAIL>(6, 0, mail)) {}

WorkerJob* MailerJob::current() { return currentMailer; }

PagerJob::PagerJob(Selector* selector, JobOutcome& outcome, uint32_t lockProperty,
                   tqlutil::dbms_link& link, const NotificationEntry& entry,
                   const alert::Pager_Page_Data& page)
    : WorkerJob(kPagerChannel, currentPager, selector, outcome, lockProperty, link, entry,
                queues::event_of<queues::PAGER_PAGE>(6, 0, page)) {}

WorkerJob* PagerJob::current() { return currentPager; }

io::ProcessDescription customScriptCommand(const std::string& commandTemplate,
                                           const std::map<std::string, std::string>& environment) {
    io::ProcessDescription command("/bin/sh");
    command.arguments = {"-c", platform::quoteArgument(commandTemplate)};
    // The notification's KV_ variables and what a shell needs, nothing of
    // this program's own environment (the pool, the daemon's settings).
    command.environment = environment;
    // Set after the notification's variables, so these three names win over entries of the same
    // name in the map. The fallbacks apply only when a variable is unset; an empty one is handed
    // on as empty.
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    command.environment["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    command.environment["HOME"] = home != nullptr ? home : "/";
    command.environment["LANG"] = "C";
    command.inheritEnvironment = false;
    command.stdinMode = io::ProcessDescription::NUL;
    command.stdoutMode = io::ProcessDescription::PIPE;
    // Both outputs share one pipe, so the script's error messages reach the log through readOutput
    // as well.
    command.stderrToStdout = true;
    return command;
}

namespace {

const io::ProcessDescription& checkedFirst(CustomJob* current,
                                           const io::ProcessDescription& command) {
    if (current != nullptr)
        error::assertFail(
            "Attempting to start new custom alert script before previous process is gone");
    return command;
}

}  // namespace

// The base has already started the script when killTimer_ is set, so the kill time counts from
// just after the start. outputTimer_ has no deadline until the exit is seen.
CustomJob::CustomJob(Selector* selector, JobOutcome& outcome, uint32_t lockProperty,
                     tqlutil::dbms_link& link, const NotificationEntry& entry, std::string name,
                     const io::ProcessDescription& command, const CustomTimings& timings)
    : AlertJobHandler(selector, outcome, lockProperty, link, entry,
                      checkedFirst(currentCustom, command)),
      name_(std::move(name)),
      timings_(timings),
      killTimer_(utime_add(utime_now(), timings.kill)),
      outputTimer_(utime_never) {
    update();
    currentCustom = this;
}

// The timers are members of this class and unknown to unregisterAll, so they have to be taken off
// here before they are destroyed.
CustomJob::~CustomJob() {
    currentCustom = nullptr;
    setRegistered(false, &killTimer_);
    setRegistered(false, &outputTimer_);
    unregisterAll();
}

CustomJob* CustomJob::current() { return currentCustom; }

// The kill timer is watched until the exit and the output timer until the output ends. With the
// default times, a script that exits at 5 but leaves a background process holding the pipe is
// given up at 15.
bool CustomJob::update() {
    setRegistered(!outputFinished_, &process().stdoutStream());
    setRegistered(!outputFinished_, &outputTimer_);
    setRegistered(!exited_, &process());
    setRegistered(!exited_, &killTimer_);
    return outputFinished_ && exited_;
}

void CustomJob::readOutput() {
    io::PipeIStream& out = process().stdoutStream();
    const char* data = nullptr;
    const std::size_t n = out.readBegin(data);
    // Copied before readCommit hands the bytes back to the stream, as data points into its buffer.
    const std::string text(data, n);
    out.readCommit(n);
    // Each read by itself: a line split between two reads gives two lines.
    std::size_t start = 0;
    // The text "a\r\n\nb" gives three log lines: "a", an empty one and "b". A newline at the very
    // end adds no empty line, because start then equals the size.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string piece = text.substr(start, end - start);
        while (!piece.empty() && piece.back() == '\r') piece.pop_back();
        log_message(name_ + ": " + piece);
        start = last ? end : end + 1;
    }
}

void CustomJob::handle(io::Selectable* ready) {
    if (ready == &process().stdoutStream()) {
        try {
            readOutput();
        } catch (const io::EEndOfStream&) {
            outputFinished_ = true;
        } catch (const error::Exception& e) {
            logAndReport(name_ + ": Error reading: " + e.text(), 4);
            // A failed stream stays failed: watching it again would spin.
            outputFinished_ = true;
        }
        return;
    }
    if (ready == &process()) {
        exited_ = true;
        // The wait for the output begins only now, since a running script may keep its output open
        // as long as it likes within the kill time.
        outputTimer_.deadline = utime_add(utime_now(), timings_.output);
        const int code = process().exitCode();
        // Our own kill reads as exit code 0: a failed attempt, no line.
        if (killed_) return;
        // Success is reported at the exit, without waiting for the output to end. A later output
        // timeout adds a log line but does not change the result.
        if (code == 0) {
            succeed();
        } else {
            logAndReport(name_ + ": exit code: " + std::to_string(code), 4);
        }
        return;
    }
    if (ready == &killTimer_) {
        logAndReport(name_ + ": external program did not terminate, killing...", 4);
        // Keeps the timer from firing again while the killed process is still on its way out. The
        // job goes on until the exit itself is seen, and killed_ then makes it a failed attempt.
        killTimer_.deadline = utime_never;
        killed_ = true;
        // The whole group: what the script started beside itself goes too.
        process().killGroup();
        return;
    }
    if (ready == &outputTimer_) {
        logAndReport(name_ + ": external program did not close output", 4);
        outputTimer_.deadline = utime_never;
        // Lets update return true although some process still holds the pipe open; whatever it
        // writes later is not logged.
        outputFinished_ = true;
        return;
    }
    error::assertFail("CustomJob::handle() got unknown selectable: " + ready->name());
}

}  // namespace alert
