// The delivery children of kelvun-alert: one kelvun-alert-worker per mail or
// page (MailerJob, PagerJob) and one custom alert script (CustomJob). Each
// runs at most once at a time, is driven by the alert loop through its
// Handler part, and ends its attempt exactly once: success when the child
// said so, else failure from the destructor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/process.h"
#include "io/timer.h"
#include "queues/ioprim.h"
#include "queues/messages.h"
#include "server/alert/completion.h"
#include "server/alert/handler.h"
#include "server/alert/path_selection.h"

namespace alert {

// Where an attempt ends up: its completion, the incident log, and the
// daemon for the lines a child sends to queue 0.
class JobOutcome {
  public:
    virtual ~JobOutcome() = default;
    virtual void complete(alertjob_t& job, bool success) = 0;
    virtual void report(const alertjob_t& job, const std::string& text, int32_t level) = 0;
    virtual void forward(const queues::event& e) = 0;
};

// The server's: completeNotificationJob, incidentReport, the parent queue.
// Once the program's own shutdown has begun (stopping), the messenger
// writes to the daemon only: a completion or incident report of a child
// that ends then is dropped (its job's lock is released at the next start)
// rather than ending the orderly stop with an error.
class DecisionsOutcome : public JobOutcome {
  public:
    DecisionsOutcome(Decisions& d, const bool& stopping) : d_(d), stopping_(stopping) {}
    void complete(alertjob_t& job, bool success) override;
    void report(const alertjob_t& job, const std::string& text, int32_t level) override;
    void forward(const queues::event& e) override;

  private:
    Decisions& d_;
    const bool& stopping_;
};

class AlertJobHandler : public Handler, public alertjob_t {
  public:
    // Starts the child at once.
    AlertJobHandler(Selector* selector, JobOutcome& outcome, uint32_t lockProperty,
                    tqlutil::dbms_link& link, const NotificationEntry& entry,
                    const io::ProcessDescription& command);
    // Reports failure unless success was reported.
    ~AlertJobHandler() override;

    io::Process& process() { return *process_; }

  protected:
    void succeed();
    // Logged (category 0) and put into the incident log at that level.
    void logAndReport(const std::string& text, int32_t level);
    // Takes the selectables of the base off the selector; every destructor
    // of a subclass calls it before its own members go.
    void unregisterAll();

    JobOutcome& outcome_;
    bool exited_ = false;
    bool outputFinished_ = false;

  private:
    std::unique_ptr<io::Process> process_;
};

// The texts of one worker channel.
struct WorkerChannel;

// One kelvun-alert-worker: the message goes to its standard input, its log
// lines and its status come from its standard output.
class WorkerJob : public AlertJobHandler {
  public:
    ~WorkerJob() override;
    void handle(io::Selectable* ready) override;
    bool update() override;

  protected:
    WorkerJob(const WorkerChannel& channel, WorkerJob*& current, Selector* selector,
              JobOutcome& outcome, uint32_t lockProperty, tqlutil::dbms_link& link,
              const NotificationEntry& entry, const queues::event& message);

  private:
    void handleMessage();

    const WorkerChannel& channel_;
    WorkerJob*& current_;
    protocol::ioprim stream_;
    bool statusReceived_ = false;
};

class MailerJob : public WorkerJob {
  public:
    MailerJob(Selector* selector, JobOutcome& outcome, uint32_t lockProperty,
              tqlutil::dbms_link& link, const NotificationEntry& entry,
              const alert::Mailer_Mail_Data& mail);
    // The running one, or null: the mail channel is busy while there is one.
    static WorkerJob* current();
};

class PagerJob : public WorkerJob {
  public:
    PagerJob(Selector* selector, JobOutcome& outcome, uint32_t lockProperty,
             tqlutil::dbms_link& link, const NotificationEntry& entry,
             const alert::Pager_Page_Data& page);
    static WorkerJob* current();
};

// The waits of a custom script; the tests shorten them.
struct CustomTimings {
    // From the start until the script is killed.
    utime kill{30, 0};
    // From its exit until its output is given up.
    utime output{10, 0};
};

// The command of a custom alert script: the shell runs the template as it
// stands, and nothing of the notification enters the command line (the
// script reads the notification from its KV_ environment). The template
// goes as one argument, quoted for the command line's re-split.
io::ProcessDescription customScriptCommand(const std::string& commandTemplate,
                                           const std::map<std::string, std::string>& environment);

class CustomJob : public AlertJobHandler {
  public:
    CustomJob(Selector* selector, JobOutcome& outcome, uint32_t lockProperty,
              tqlutil::dbms_link& link, const NotificationEntry& entry, std::string name,
              const io::ProcessDescription& command,
              const CustomTimings& timings = CustomTimings());
    ~CustomJob() override;
    void handle(io::Selectable* ready) override;
    bool update() override;
    static CustomJob* current();

  private:
    void readOutput();

    std::string name_;
    CustomTimings timings_;
    io::Timer killTimer_;
    io::Timer outputTimer_;
    bool killed_ = false;
};

}  // namespace alert
