#include "server/alert/alert_process.h"

#include <cstdio>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/resource.h"
#include "io/exceptions.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"
#include "server/alert/alert_gen.h"
#include "server/alert/child_jobs.h"
#include "server/alert/lock_file.h"
#include "server/alert/object_locks.h"
#include "server/alert/path_selection.h"
#include "tql/incremental_subscriber.h"

namespace alert {

namespace {

constexpr uint32_t kDecisionTrace = 0x40;
// After 1024 the threshold grows by this much instead of doubling.
constexpr uint32_t kCountStep = 1024;

// The payload of a message whose class must match its type number; a
// mismatch is a programming error of the sender's codec.
template <int T>
const auto& payloadAs(const queues::event& e, const char* what) {
    const auto* typed = dynamic_cast<const queues::event_of<T>*>(&e);
    if (typed == nullptr) error::assertFail(std::string("Dynamic cast of ") + what + " failed");
    return typed->payload;
}

}  // namespace

bool StatusCounter::count() {
    ++count_;
    if (count_ != threshold_) return false;
    threshold_ = threshold_ < kCountStep ? threshold_ * 2 : threshold_ + kCountStep;
    return true;
}

AlertProcess::AlertProcess(queues::childqueue& q)
    : q_(q),
      link_(tqlutil::queueLink(q)),
      due_(utime_never),
      engine_(&meter::root(), "engine"),
      jobs_([this](Channel c) {
          // A channel is free when it is set up and its one child job is
          // not running.
          if (c == Channel::mail)
              return !config_.mail_server.empty() && MailerJob::current() == nullptr;
          if (c == Channel::pager)
              return !config_.modem_port.empty() && PagerJob::current() == nullptr;
          return CustomJob::current() == nullptr;
      }),
      downtime_([this](const tql::id_t& object) { createDowntimeJobs(decisions_, object); }),
      nodes_(conf_,
             [this](const tql::id_t& object, const std::set<tql::id_t>& paths) {
                 resyncObjectJobs(decisions_, object, paths);
             }),
      decisions_(link_, jobs_, conf_, nodes_),
      composer_(queueComposer(link_, q)),
      outcome_(decisions_, stopping_),
      queue_(jobs_, link_, dispatcher_) {
    log_message("Alert Messenger Subsystem running");
    queues::getServerConfiguration(config_);
    setLogMask(static_cast<uint32_t>(config_.log_mask));
    setStopOnLogMatch(config_.stop_on_log_match);
    // The lamps and icons the HTML mails attach come from the configured
    // directory, not from wherever the process happens to run.
    resource::resources().setDirectory(config_.resource_directory);
    // The event log needs no handle of ours (log_to_eventlog opens and
    // closes its own); the flag is what the status-change log looks at.
    eventLog_ = config_.alert_to_event_log;
    decisions_.eventLog = eventLog_;
    decisions_.deferAtBoot = config_.alert_defer_at_boot;
    decisions_.attempts = config_.alert_attempts;
    decisions_.retryDelay = config_.alert_retry_delay;
    decisions_.toIncidentLog = config_.alert_to_incident_log;
    decisions_.send = [this](const queues::event& e) { q_.send(e); };
    setLockFile(lockFilePath(config_));
    composer_.downtimes = [this](const tql::id_t& object, int64_t now) {
        return downtime_.get_downtimes(object, now);
    };
    composer_.webinterfaceUrl = config_.webinterface_url;
    composer_.textmailEnding = config_.alert_textmail_ending;
    composer_.htmlmailEnding = config_.alert_htmlmail_ending;
    composer_.smsEnding = config_.alert_sms_ending;
    composer_.smsSubject = config_.alert_sms_subject;
    composer_.smsAscii = config_.modem_options.count("sms_ascii") != 0;
    dispatcher_.selector = &selector_;
    dispatcher_.outcome = &outcome_;
    dispatcher_.link = &link_;
    dispatcher_.composer = &composer_;
    dispatcher_.config = &config_;
    dispatcher_.lockProperty = prop::workerNode;
    dispatcher_.alertGen = [this](std::string& subject, std::string& text, std::string& html,
                                  queues::string_map& images, const NotificationEntry& entry,
                                  uint32_t method, bool showDomainPath) {
        return alert_gen(subject, text, html, images, entry, method, showDomainPath, composer_);
    };
    // The child job registered itself with the selector, which hands it
    // back to the loop; the loop deletes it once it waits on nothing.
    queue_.adopt = [](std::unique_ptr<AlertJobHandler> job) { (void)job.release(); };
    conf_.connect(
        &nodes_,
        [this](const tql::id_t& object, const std::set<tql::id_t>& paths) {
            resyncObjectJobs(decisions_, object, paths);
        },
        [this](const tql::id_t& object, const std::set<tql::id_t>& paths) {
            std::set<tql::id_t> kept = paths;
            try {
                pruneStatusJobs(jobs_, object, kept, link_);
            } catch (const errors::tql& e) {
                log_message("Error updating the notification jobs of " +
                            tql::id_t::toString(object) + ": " + e.text());
            }
        });
    jobs_.start(q_);
    conf_.start(q_);
    downtime_.start(q_);
    nodes_.start(q_);
    selector_.add(&q_.front(), nullptr, kParentPriority);
    selector_.add(&due_, nullptr, kJobPriority);
}

AlertProcess::~AlertProcess() {
    selector_.remove(&due_);
    selector_.remove(&q_.front());
    eventLog_ = false;
}

void AlertProcess::announce() {
    meter::publishMetrics();
    control::Init_Ok_Data dependsOn;
    dependsOn.depend_on = {queues::queue_value{kDatabase}};
    q_.send(queues::event_of<queues::INIT_OK>(kDaemon, 0, dependsOn));
    releaseLeftLocks();
    start_ = utime_now();
    decisions_.loopStart = start_.sec;
}

std::string lockFilePath(const control::Server_Configuration_Fields& config) {
    const std::string& db = config.dbms_odb_file_path;
    const std::size_t slash = db.rfind('/');
    if (slash == std::string::npos) return db.empty() ? "" : "kelvun-alert.locks";
    return db.substr(0, slash + 1) + "kelvun-alert.locks";
}

void AlertProcess::releaseLeftLocks() {
    for (const LockEntry& e : takeLeftLocks()) {
        try {
            releaseLock(e.id, e.class_id, e.property, link_);
            log_message("Released the lock that an ended run left on " + tql::id_t::toString(e.id));
        } catch (const error::Exception& err) {
            log_message("Error releasing the lock left on " + tql::id_t::toString(e.id) + ": " +
                        err.text());
        }
    }
}

utime AlertProcess::nextDue() const { return jobs_.nextDueTime(); }

void AlertProcess::process_next_notification() {
    try {
        alert::process_next_notification(queue_);
    } catch (const errors::tql& err) {
        // A refused request ends the handling of this one job; it stays in
        // its queue.
        log_message("While processing a notification job: " + err.text());
    }
}

void AlertProcess::turn() {
    due_.deadline = nextDue();
    auto [ready, handler] = selector_.wait();
    // A write to another program once our own shutdown has begun fails with
    // the end of its stream: what it carried is dropped, and the orderly stop
    // goes on (the daemon takes an exit code of 1 for an emergency stop).
    try {
        if (handler != nullptr) {
            handler->handle(ready);
        } else if (ready == &q_.front()) {
            handleParentMessage();
        } else if (ready == &due_) {
            process_next_notification();
        } else {
            error::assertFail("poll() returned unknown Selectable");
        }
    } catch (const io::EEndOfStream&) {
        if (!stopping_) throw;
        if (q_.deadPeer(kDaemon)) exit_ = true;
    }
    if (handler != nullptr && handler->update()) delete handler;
}

void AlertProcess::run() {
    while (!exit_) turn();
}

void AlertProcess::handleParentMessage() {
    std::unique_ptr<queues::event> e = q_.receive();
    if (e == nullptr) {
        if (q_.deadPeer(kDaemon)) exit_ = true;
        return;
    }
    if (meter::handleMetricRequest(*e)) return;
    const std::string name = queues::eventTypeName(e->type);
    if (logEnabled(kDecisionTrace)) log_message("Got event: " + name, kDecisionTrace);
    try {
        dispatch(*e);
    } catch (const errors::remote_error& err) {
        log_message("While handling parent message: " + name + ": " + err.text());
    } catch (const errors::tql& err) {
        // A refused query ends the handling of this one message.
        log_message("While handling parent message: " + name + ": " + err.text());
    }
}

void AlertProcess::shutDown() {
    log_message("Initiating shutdown");
    jobs_.stop();
    conf_.stop();
    downtime_.stop();
    // Its forget reply starts the messenger's shutdown through the loop.
    nodes_.stop(q_);
}

void AlertProcess::dispatch(queues::event& e) {
    if (tql::IncrementalSubscriber::dispatch(e)) return;
    using namespace queues;
    switch (e.type) {
        case SYS_EXIT:
            shutDown();
            return;
        case RETURN_TQL_FORGET:
            stopping_ = true;
            q_.initiateShutdown();
            return;
        case NOTIFY_TEST_PATH: {
            const tql::id_t& path = payloadAs<NOTIFY_TEST_PATH>(e, "Notify_Test_Path");
            const std::optional<uint32_t> method = createTestJob(path, link_);
            // Without a mail server the test mail waits for the next start
            // after one is set: the page sends the user to the User log,
            // which says so, as the server log does.
            if (method && mailMethod(*method) && config_.mail_server.empty()) {
                const std::string text = "no mail server is set (mail_server): the test waits";
                log_message(text);
                dbms::Put_IncidentLog_Data entry;
                entry.time = static_cast<int32_t>(utime_now().sec);
                entry.host_id = path;
                entry.text = text;
                entry.level = 4;
                q_.send(event_of<PUT_INCIDENTLOG>(2, 0, entry));
            }
            return;
        }
        case NOTIFY_UNEXPECTED_DOWNTIME:
            createDowntimeJobs(decisions_,
                               payloadAs<NOTIFY_UNEXPECTED_DOWNTIME>(e, "Notify_Unexpected_Downtime"));
            return;
        case FORECAST_WARNING:
            forecastWarning(decisions_, payloadAs<FORECAST_WARNING>(e, "Forcast_Warning"));
            return;
        case GENERIC_NOTIFY:
            genericNotify(decisions_, payloadAs<GENERIC_NOTIFY>(e, "Generic_Notify"));
            return;
        case OBJECT_STATUS_CHANGE:
            handleObjectStatusChange(decisions_,
                                     payloadAs<OBJECT_STATUS_CHANGE>(e, "Object_Status_Change"));
            if (statusCounter_.count())
                log_message("Got " + std::to_string(statusCounter_.counted()) +
                            " status notifications");
            return;
        default:
            log_message("kelvund-alert: Received bad event type from parent: " +
                        eventTypeName(e.type));
            return;
    }
}

int alert_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(kAlertQueue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        bool orderly = false;
        {
            AlertProcess process(q);
            process.announce();
            process.run();
            orderly = sm.finishShutdown();
        }
        queues::setParentQueue(nullptr);
        return orderly ? 0 : 1;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace alert
