/*
 * Runs the report process: it subscribes to the report tree and to the send-to jobs, then works
 * off events one at a time until the daemon's queue is dead. A report update goes from handle()
 * through treat_update() and treat_subscriptions() to treatReport(), which clears half-made
 * instances, has the next run scheduled and generates the orders found in the tree. The scheduled
 * run comes back to handle() as an event of its own. subscribe() has to come before
 * report_event_loop(), since replies are told apart by the two serials it stores. report_main()
 * builds the objects, joins them by callbacks and turns the end of the loop into the exit code.
 */
#include "server/report/report_process.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>

#include "common/class_names.h"
#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/time_zone.h"
#include "common/utime.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/socket.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"
#include "server/report/analysis.h"
#include "server/report/generation.h"
#include "server/report/report_mail.h"
#include "server/report/schedule.h"
#include "tql/subscriber.h"

namespace reporter {

namespace {

// Peers on the queue: selects and acknowledgements go to kDatabase, schedule requests to
// kScheduler, and the death of kDaemon ends the event loop.
constexpr queues::queue_t kDaemon = 0;
constexpr queues::queue_t kScheduler = 1;
constexpr queues::queue_t kDatabase = 2;
constexpr queues::queue_t kTsdb = 20;

// Property numbers looked up in the select results. kOrderTime is read from instances and from
// orders alike, and an equal value is what pairs an order with its instance. A kWorkerNode other
// than 0 marks an instance as only partly generated.
constexpr uint32_t kTime = 319;
constexpr uint32_t kDate = 320;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kOrderTime = 328;
constexpr uint32_t kWorkerNode = 3309;
constexpr uint32_t kProgress = 315;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

// The caller has put the text together before the mask is tested, so a call costs its string
// building even when debug logging is off.
void debug(const std::string& text) {
    if (logEnabled(kReportDebug)) log_message(text, kReportDebug);
}

// An optional date or unsigned value; absent and null read as none.
bool optionalDate(const tql::select_result_t& o, uint32_t property, int64_t& out) {
    // On false, out is left as it was, so callers set it beforehand.
    const tql::property_t* p = o.findProperty(property);
    if (p == nullptr || p->is_null) return false;
    p->getDate(out);
    return true;
}

uint32_t unsignedOr(const tql::select_result_t& o, uint32_t property, uint32_t otherwise) {
    const tql::property_t* p = o.findProperty(property);
    if (p == nullptr || p->is_null) return otherwise;
    uint32_t v = 0;
    p->getUint(v);
    return v;
}

}  // namespace

// The tree is built from the leaves up, because each std::move gives a node away: children have to
// be added to report before domain takes it. The result has the shape treatReport() walks, with
// instances and orders side by side directly below their report.
dbms::Tql_Select_Data reportSubscriptionSelect() {
    auto report = tql::select_node_t::create(classid::Report, 6);
    report->addNext(tql::select_node_t::create(classid::ReportInstance, 2));
    report->addNext(tql::select_node_t::create(classid::ReportOrder, 2));
    auto domain = tql::select_node_t::create(classid::Domain, 1);
    domain->addNext(std::move(report));
    dbms::Tql_Select_Data select;
    select.root_ids = {tql::rootDomainId()};
    select.pattern = std::move(domain);
    select.flags = 5;
    select.min_eval_interval = 15;
    return select;
}

// Send-to jobs sit one level deeper than in the report subscription, below their instance, and
// orders are not asked for. The replies go whole to report_mail_dispatch() and never pass through
// treat_update().
dbms::Tql_Select_Data sendToSubscriptionSelect() {
    auto instance = tql::select_node_t::create(classid::ReportInstance, 0);
    instance->addNext(tql::select_node_t::create(classid::ReportSendTo, 2));
    auto report = tql::select_node_t::create(classid::Report, 0);
    report->addNext(std::move(instance));
    auto domain = tql::select_node_t::create(classid::Domain, 1);
    domain->addNext(std::move(report));
    dbms::Tql_Select_Data select;
    select.root_ids = {tql::rootDomainId()};
    select.pattern = std::move(domain);
    select.flags = 1;
    select.min_eval_interval = 15;
    return select;
}

ReportProcess::ReportProcess(queues::childqueue& queue, tqlutil::dbms_link& link, ReportWork& work,
                             Clock clock)
    : queue_(queue), link_(link), work_(work), clock_(std::move(clock)) {}

int64_t ReportProcess::now() const { return clock_ ? clock_() : utime_now().sec; }

void ReportProcess::subscribe() {
    // The serial is stored before the select is sent: handle() matches replies by it, and the
    // acknowledgement and TQL_FORGET name the subscription by the same number.
    reportSubscription_ = queue_.nextSerial();
    queue_.send(queues::event_of<queues::TQL_SELECT>(kDatabase, reportSubscription_,
                                                     reportSubscriptionSelect()));
    control::Init_Ok_Data dependsOn;
    dependsOn.depend_on = {queues::queue_value{kScheduler}, queues::queue_value{kDatabase},
                           queues::queue_value{kTsdb}};
    queue_.send(queues::event_of<queues::INIT_OK>(kDaemon, 0, dependsOn));
    sendToSubscription_ = queue_.nextSerial();
    queue_.send(queues::event_of<queues::TQL_SELECT>(kDatabase, sendToSubscription_,
                                                     sendToSubscriptionSelect()));
}

void ReportProcess::report_event_loop() {
    while (!finished_) {
        // A report mail kept for another try wakes the loop when due; the
        // queue's reads block, so the wait for it is bounded first.
        const int64_t due = shuttingDown_ ? 0 : work_.send_to_retry_due();
        if (due != 0) {
            // A job due exactly now is tried at once. The continue reads the due time afresh, so
            // retry_send_to() has to drop a due job or move its time on; otherwise the loop would
            // spin here without reading the queue.
            if (due <= now()) {
                work_.retry_send_to();
                continue;
            }
            try {
                // One wait is capped at a day, which also keeps the cast to 32 bits in range. A
                // job due in 200000 seconds takes waits of 86400, 86400 and 27200 seconds if no
                // event arrives; each timeout goes back to the top, where the rest is worked out
                // again.
                io::waitReady(
                    &queue_.front(),
                    utime(static_cast<int32_t>(std::min<int64_t>(due - now(), 86400)), 0));
            } catch (const io::ETimeout&) {
                continue;
            }
        }
        std::unique_ptr<queues::event> e = queue_.receive();
        if (e == nullptr) {
            // The peer is checked only when receive() had nothing to give, so events already
            // queued are still taken after the daemon has died.
            if (queue_.deadPeer(kDaemon)) {
                finished_ = true;
                continue;
            }
            io::waitReady(&queue_.front());
            continue;
        }
        // Metric requests come before the shutdown test and are therefore still answered while
        // shutting down; every other event is then dropped unread.
        if (meter::handleMetricRequest(*e)) continue;
        if (shuttingDown_) continue;
        handle(*e);
    }
}

void ReportProcess::handle(queues::event& e) {
    switch (e.type) {
        case queues::SYS_EXIT:
            shutdown();
            return;
        case queues::RETURN_TQL_SELECT: {
            const auto& reply = static_cast<queues::event_of<queues::RETURN_TQL_SELECT>&>(e);
            // Both subscriptions answer with the same event type, so only the serial tells them
            // apart. A reply that fits neither is logged and dropped, while an unknown event type
            // below is an assertion failure.
            if (e.inresponse == reportSubscription_)
                treat_update(reply.payload);
            else if (e.inresponse == sendToSubscription_)
                work_.report_mail_dispatch(reply.payload);
            else
                log_message("Tried to send a report as mail, but got unsubscribe request");
            return;
        }
        case queues::SCHEDULED_REPORT_GENERATION: {
            const auto& m = static_cast<queues::event_of<queues::SCHEDULED_REPORT_GENERATION>&>(e);
            work_.generate_report(m.payload.id, m.payload.version, m.payload.time);
            work_.delete_surplus_instances(m.payload.id);
            return;
        }
        default:
            error::assertFail("Got unknown event from parent: " + std::to_string(e.type));
    }
}

void ReportProcess::shutdown() {
    log_message("Reporter initiating shutdown");
    // Setting the flag does not end the loop: it goes on discarding events until the queue is
    // empty and the daemon's end is dead, which sets finished_.
    shuttingDown_ = true;
    queues::qdialog<queues::TQL_FORGET>(dbms::Tql_Forget_Data{reportSubscription_});
    queues::qdialog<queues::TQL_FORGET>(dbms::Tql_Forget_Data{sendToSubscription_});
    queue_.initiateShutdown();
}

void ReportProcess::treat_update(const dbms::Return_Tql_Select_Data& reply) {
    if (reply.status != 0) {
        std::string text = "Error in select (" + std::to_string(reply.status);
        if (!reply.details.empty()) text += ", " + reply.details.front().msg;
        // A tree the database cannot send (one nested too deep) is mended
        // by moving a branch, after which the subscription brings it: until
        // then the last subscriptions hold.
        log_message(text + "): keeping the last report subscriptions");
        return;
    }
    debug("Got new subscription update");
    if (reply.res.size() > 1) error::assertFail("More than one result");
    // An empty result or a null root means there is nothing to treat, but it is acknowledged below
    // like any other.
    if (reply.res.size() == 1 && reply.res.front()) treat_subscriptions(*reply.res.front());
    // Sent only after all reports of the update have been worked through, including the generation
    // of their orders. The error return above sends no acknowledgement.
    queue_.send(queues::event_of<queues::TQL_ACKNOWLEDGE>(
        kDatabase, 0, dbms::Tql_Acknowledge_Data{reportSubscription_}));
}

// Looks only at the children of node, not at the class of node itself, and calls itself for nested
// domains, so reports are reached at whatever depth the result holds them.
void ReportProcess::treat_subscriptions(const tql::select_result_t& node) {
    for (const auto& child : node.children) {
        if (!child) continue;
        if (child->class_ == classid::Domain) {
            treat_subscriptions(*child);
        } else if (child->class_ == classid::Report) {
            // Stored data that cannot be read costs this report this update
            // only: the other reports are still scheduled and served.
            try {
                treatReport(*child);
            } catch (const errors::tql& e) {
                log_message("Skipping report " + idText(child->id) + ": " + e.text());
            } catch (const error::Exception& e) {
                log_message("Skipping report " + idText(child->id) + ": " + e.text());
            }
        } else {
            log_message("treat_subscriptions got class " + tql::className(child->class_));
        }
    }
}

// Works in three steps: sort out the instances, schedule the next run from the latest complete
// one, then serve the orders. The first step has to come first, as it fills both the time used for
// scheduling and the map the orders are looked up in.
void ReportProcess::treatReport(const tql::select_result_t& report) {
    debug("Got a report, id=" + idText(report.id));
    // Keyed by order time; emplace keeps the first of two instances with the same time. The
    // pointers lead into the reply's tree and hold only as long as that does.
    std::map<int64_t, const tql::select_result_t*> instances;
    int64_t last = 0;
    for (const auto& child : report.children) {
        if (!child || child->class_ != classid::ReportInstance) continue;
        const tql::select_result_t& instance = *child;
        debug("  Got an instance, id=" + idText(instance.id));
        int64_t orderTime = 0;
        const bool hasOrderTime = optionalDate(instance, kOrderTime, orderTime);
        // Partly generated instances are entered too, although they are deleted just below: the
        // order loop needs to see them to leave their orders alone for this update.
        if (hasOrderTime) instances.emplace(orderTime, &instance);
        // An absent or null worker node reads as 0, so such an instance counts as complete.
        if (unsignedOr(instance, kWorkerNode, 0) != 0) {
            debug("Deleting partially generated report");
            try {
                tqlutil::deleteObject(instance.id, instance.version, link_);
            } catch (const errors::tql&) {
                debug("Could not delete, skipping.");
            }
            continue;
        }
        debug("Instance is completely generated");
        // Only complete instances count. With a complete one at 1000 and a partial one at 2000,
        // last stays 1000 and the next run is computed from there, as if the unfinished one had
        // not been.
        if (hasOrderTime) last = std::max(last, orderTime);
        const tql::property_t* progress = instance.findProperty(kProgress);
        // The type is compared before the static_cast below, which would otherwise read a property
        // of another type as an unsigned one.
        if (progress == nullptr || progress->is_null ||
            progress->type() != tql::property_uint_t::code_) {
            log_message("Progress not found in report issue " + idText(instance.id));
            continue;
        }
        const uint32_t value = static_cast<const tql::property_uint_t*>(progress)->value;
        // No worker node is left on this instance, so a progress of, say, 80 is stale and is set
        // to 100. If the update fails, that is logged and the remaining instances are still
        // treated.
        if (value == 100) continue;
        log_message("Fixing up progress (was: " + std::to_string(value) + "%) for issue " +
                    idText(instance.id));
        try {
            tql::property_vector v;
            v.push_back(tql::property_uint_t::create(kProgress, 100));
            tqlutil::update(instance.id, instance.version, v, 0, link_);
        } catch (const errors::tql& e) {
            log_message("Unable to fix progress: " + e.message());
        }
    }
    // With no complete instance carrying an order time, the schedule starts from the present.
    if (last == 0) last = now();

    // A schedule that cannot be read or computed leaves the report
    // unscheduled for this update; its orders are still served.
    try {
        schedule(report, last);
    } catch (const errors::tql& e) {
        log_message("Not scheduling report " + idText(report.id) + ": " + e.text());
    } catch (const error::Exception& e) {
        log_message("Not scheduling report " + idText(report.id) + ": " + e.text());
    }

    for (const auto& child : report.children) {
        if (!child || child->class_ != classid::ReportOrder) continue;
        const tql::select_result_t& order = *child;
        debug("  Sporadic order, id=" + idText(order.id));
        int64_t orderTime = 0;
        try {
            order.getProperty(kOrderTime).getDate(orderTime);
        } catch (const errors::tql& e) {
            log_message("Skipping report order " + idText(order.id) + ": " + e.text());
            continue;
        }
        // Three cases for an order of time 5000. Without an instance of that time it is generated
        // and then deleted. With a complete instance it is already served and only deleted. With a
        // partial instance it stays, and once that instance is gone a later update finds none and
        // generates the order.
        auto found = instances.find(orderTime);
        if (found == instances.end()) {
            debug("  I grab this order");
            // The order is deleted only after generation has returned. An exception from here
            // leaves treatReport() for the handlers in treat_subscriptions(), so the order stays
            // stored, but the report's remaining orders are skipped for this update.
            work_.generate_report(report.id, report.version, orderTime);
            work_.delete_surplus_instances(report.id);
            try {
                tqlutil::deleteObject(order.id, order.version, link_);
            } catch (const errors::tql&) {
                debug("Could not delete report order, skipping.");
            }
        } else if (unsignedOr(*found->second, kWorkerNode, 0) == 0) {
            try {
                tqlutil::deleteObject(order.id, order.version, link_);
            } catch (const errors::tql&) {
                debug("Could not delete old report order, skipping.");
            }
        }
    }
}

// Computes the next run after last and asks the scheduler for it. Errors in reading the properties
// are left to the caller, which logs them and goes on to the orders.
void ReportProcess::schedule(const tql::select_result_t& report, int64_t last) {
    uint32_t recurrence = 0;
    report.getProperty(kDate).getEnum(recurrence, kRecurrenceDayEnum);
    int64_t timeOfDay = 0;
    uint32_t day = 0;
    // A report that never recurs needs no time of day or day, so these are read only for the other
    // recurrences; a missing day counts as 0.
    if (recurrence != RECUR_NEVER) {
        report.getProperty(kTime).getDate(timeOfDay);
        day = unsignedOr(report, kFrequency, 0);
    }
    const int64_t next =
        calc_next_generation_time(last, static_cast<int32_t>(recurrence), timeOfDay,
                                  static_cast<int32_t>(day), TimeZone(TimeZone::OWN_ZONE));
    debug("Last: " + std::to_string(last) + ", next: " + std::to_string(next));
    // 0 means that there is no next run, so nothing is requested.
    if (next == 0) return;
    queues::event_of<queues::SCHEDULE_EVENT_ABSOLUTE> request(kScheduler, 0);
    // The scheduler's time has 32-bit seconds, so a later time is held at 2147483647 instead of
    // wrapping in the cast.
    request.payload.time.value = utime(
        static_cast<int32_t>(std::min<int64_t>(next, std::numeric_limits<int32_t>::max())), 0);
    // The event inside the request is addressed to this process's own queue. It carries the
    // report's id and version and the planned time, which handle() passes to generate_report()
    // when it arrives.
    request.payload.ev = deep_ptr<queues::event>(
        std::make_unique<queues::event_of<queues::SCHEDULED_REPORT_GENERATION>>(
            kReportQueue, 0,
            reporter::Scheduled_Report_Generation_Data{report.id, report.version, next}));
    queue_.send(request);
}

int report_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(kReportQueue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        io::winsock_init();
        log_message("Report running");
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        setStopOnLogMatch(config.stop_on_log_match);
        meter::publishMetrics();
        bool orderly = false;
        {
            // The inner block ends the life of everything that uses the link while the queue q and
            // the parent queue pointer still stand.
            tqlutil::dbms_link link = tqlutil::queueLink(q);
            Generation generation(link, config);
            const AnalysisContext::GetData getData = queueGetData();
            const AnalysisContext::PutData putData = queuePutData();
            generation.analysis = [&](AnalysisInput& input) {
                analyseReport(input, link, getData, putData, generation.reportDomain());
            };
            const ResultSource source = queueSource(link);
            // ReportMail needs the Generation for its incidents, and the Generation needs the mail
            // for delivery, so the callbacks are set after both exist. They hold mail by
            // reference, and mail is destroyed first, so they may be called only while this block
            // runs.
            ReportMail mail(link, source, config, generation);
            generation.mail = [&](const tql::id_t& report, const tql::id_t& instance,
                                  const std::vector<std::string>& addresses) {
                // The callback receives report before instance, while mail_report() takes instance
                // before report. Both are tql::id_t, so the compiler would not notice a swap. The
                // returned list of recipients that failed for now is not used here.
                mail.mail_report(addresses, instance, report);
            };
            generation.sendTo = [&](const dbms::Return_Tql_Select_Data& reply) {
                mail.report_mail_dispatch(reply);
            };
            generation.retryDue = [&] { return mail.retryDue(); };
            generation.retry = [&] { mail.retry(); };
            ReportProcess process(q, link, generation);
            process.subscribe();
            process.report_event_loop();
            // The exit code is 0 only if this reports an orderly end; a failed join or a caught
            // exception gives 1 as well.
            orderly = sm.finishShutdown();
        }
        queues::setParentQueue(nullptr);
        return orderly ? 0 : 1;
    } catch (const error::Exception& e) {
        // The queue q was destroyed when the exception left the try block, so the pointer set by
        // setParentQueue() is cleared before anything else is done.
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace reporter
