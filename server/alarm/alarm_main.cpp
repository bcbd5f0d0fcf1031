/*
 * Runs the alarm process as one loop around a tree of keepers that mirrors the database's objects.
 * A single subscription builds and patches that tree; other messages name objects by id and change
 * the matching keeper, or wait in maps until a full select reply replays them. Handling a message
 * changes keepers and queues work in the shared registry. The pass at the top of the next turn
 * settles dependent statuses, re-arms timers and sends the status changes, so a handler must
 * always be followed by a pass. After the exit message the loop goes on reading, but boundary
 * time-outs and notifications stop.
 */
#include "server/alarm/alarm_main.h"

#include <cstdio>

#include "common/class_names.h"
#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"
#include "server/alarm/keepers.h"
#include "tql/subscriber.h"

namespace alarmlogic {

namespace {

constexpr int kAlarmQueue = 5;
constexpr queues::queue_t kDaemon = 0;
constexpr queues::queue_t kScheduler = 1;
constexpr queues::queue_t kDatabase = 2;
constexpr queues::queue_t kAlertQueue = 6;
constexpr uint32_t kDebug = 32;
constexpr int kQueueKey = 0;
constexpr int kTimerKey = 1;

// Subscription (1) and bit 16, as the database's select takes them.
constexpr int32_t kSelectFlags = 17;
constexpr int64_t kMinEvalInterval = 15;

// The text is built before the level is tested, so callers that compose one from ids or names ask
// logEnabled first.
void debug(const std::string& text) {
    if (logEnabled(kDebug)) log_message(text, kDebug);
}

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

using Node = std::unique_ptr<tql::select_node_t>;

Node plain(uint32_t classId, int32_t flags) { return tql::select_node_t::create(classId, flags); }

// Plans with everything below them: their evaluation needs the whole plan.
Node planSelector() {
    auto day = plain(classid::DayPlanner, 2);
    day->addNext(plain(classid::Event, 2));
    auto week = plain(classid::WeekPlanner, 2);
    week->addNext(std::move(day));
    auto plan = plain(classid::Plan, 2);
    plan->addNext(plain(classid::ExpectedEvent, 2));
    plan->addNext(plain(classid::UnexpectedEvent, 2));
    plan->addNext(std::move(week));
    return plan;
}

// Checks and accumulations share one keeper class, CheckScoreKeeper, so they ask for the same
// properties. A setting that its readSettings() or refreshLinks() reads must be named here:
// readInt and readBool turn an absent one into a default without any error.
Node checkLike(Node node) {
    node->wanted_properties.insert({kActive, kLongLabel, kAlertStrategy, kAcknowledgeAlerts,
                                    kGoodScore, kWarnScore, kAlertScore, kDependsOn, kStationLocale,
                                    kCheckType});
    return node;
}

}  // namespace

// Built from the leaves up, because a branch is moved into its parent once it is finished. The
// shape has to agree with the createChild switches of the keepers: a class selected in a place
// whose switch does not list it raises EFatal through wrongChild and ends the process.
dbms::Tql_Select_Data alarmSelect() {
    tql::condition_list activeOnly;
    activeOnly.push_back(
        tql::condition_t{tql::property_boolean_t::create(kActive, true), tql::REL_EQ});
    auto accumulation = checkLike(plain(classid::CheckAccumulation, 4));
    accumulation->addNext(planSelector());
    // The condition lets in checks whose active property is true. Accumulations have no such
    // condition, so an inactive one still gets a keeper, whose status is then N/A.
    auto check = checkLike(tql::select_node_t::createWithWhere(classid::Check, activeOnly, 4));
    check->addNext(planSelector());
    check->addNext(std::move(accumulation));
    // The name is asked for because NodeScoreKeeper::createChild compares it with "agentchecks" to
    // decide how the checks below the group are treated.
    auto group = tql::select_node_t::createWithProperties(classid::CheckGroup, {kSiblingName}, 1);
    group->addNext(std::move(check));
    auto node = tql::select_node_t::createWithProperties(
        classid::Node,
        {kCheckinFrequency, kAlertStrategy, kAcknowledgeAlerts, kCheckinScore, kMissedCheckinScore,
         kWarn, kAlert, kWarnCeiling, kAlertCeiling, kDependsOn, kStationLocale},
        4);
    node->addNext(planSelector());
    node->addNext(std::move(group));

    auto accumulationConfig = plain(classid::NodeClassCheckAccumulationConfig, 0);
    accumulationConfig->addNext(planSelector());
    auto checkConfig = plain(classid::NodeClassCheckConfig, 0);
    checkConfig->addNext(planSelector());
    checkConfig->addNext(std::move(accumulationConfig));
    auto groupConfig = plain(classid::NodeClassCheckGroupConfig, 1);
    groupConfig->addNext(std::move(checkConfig));
    auto nodeConfig = plain(classid::NodeClassNodeConfig, 0);
    nodeConfig->addNext(planSelector());
    nodeConfig->addNext(std::move(groupConfig));
    auto nodeClass = plain(classid::NodeClass, 0);
    nodeClass->addNext(std::move(nodeConfig));

    auto exportNode = tql::select_node_t::createWithProperties(
        classid::DomainExport,
        {kGid, kAlertStrategy, kAcknowledgeAlerts, kWarn, kAlert, kWarnCeiling, kAlertCeiling,
         kGoodScore, kWarnScore, kAlertScore},
        0);

    auto domain =
        tql::select_node_t::createWithProperties(classid::Domain, {kDependsOn, kStationLocale}, 1);
    domain->addNext(planSelector());
    domain->addNext(std::move(exportNode));
    domain->addNext(std::move(nodeClass));
    domain->addNext(std::move(node));

    dbms::Tql_Select_Data select;
    select.root_ids = {tql::rootDomainId()};
    select.pattern = deep_ptr<tql::select_node_t>(std::move(domain));
    select.flags = kSelectFlags;
    select.min_eval_interval = kMinEvalInterval;
    return select;
}

// The null parent marks the top of the tree: addCounts and dependencyHolds climb until they meet
// it.
std::unique_ptr<tql::IncrementalSubscriber::Object> AlarmSubscriber::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    return std::make_unique<DomainKeeper>(nullptr, std::move(node), queue_);
}

AlarmProcess::AlarmProcess(queues::childqueue& queue) : queue_(queue), subscriber_(&queue) {}

// The serial is stored before the request leaves, and selectReply compares it with what comes
// back. Zero stands for no subscription, there and at shutdown.
void AlarmProcess::subscribe() {
    serial_ = queue_.nextSerial();
    subscriber_.setInResponse(serial_);
    queue_.send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial_, alarmSelect()));
}

// Two kinds of message are taken out before the switch, which throws for a type it does not list:
// metric requests, and replies to the deletes sent by expire().
void AlarmProcess::dispatch(queues::event& ev) {
    const NowScope sameNow;
    if (logEnabled(kDebug))
        debug("Processing event: " + queues::eventTypeName(ev.type) + " from " +
              queues::queueName(ev.dest));
    if (meter::handleMetricRequest(ev)) return;
    // erase both tests and forgets the serial, so one reply is swallowed per delete, whatever its
    // type or status.
    if (ev.dest == kDatabase && pendingDeletes_.erase(ev.inresponse) != 0) return;
    switch (ev.type) {
        case queues::SYS_EXIT:
            log_message("Initiating shutdown");
            // From here on pass() empties the notify queue without sending and nextDue() answers
            // never. The loop itself continues until the daemon's end is gone.
            shutdown_ = true;
            if (serial_ != 0) {
                const int32_t forget = queue_.nextSerial();
                queue_.send(queues::event_of<queues::TQL_FORGET>(kDatabase, forget,
                                                                 dbms::Tql_Forget_Data{serial_}));
                // The subscription is withdrawn, and the answer awaited, before the queue starts
                // to close.
                queue_.waitForReply(forget, kDatabase);
            }
            queue_.initiateShutdown();
            return;
        case queues::RETURN_TQL_SELECT:
            selectReply(ev);
            return;
        // Patches change the tree but do not replay remembered messages; those wait for a full
        // select reply.
        case queues::RETURN_TQL_SELECT_PATCH:
        case queues::RETURN_TQL_SELECT_DELETE_PATCH:
            subscriber_.handleEvent(ev);
            return;
        case queues::IMMEDIATE_STATE: {
            debug("immediate state received from dbms");
            auto& p = static_cast<queues::event_of<queues::IMMEDIATE_STATE>&>(ev).payload;
            applyState(p.id, p.state);
            return;
        }
        case queues::IMMEDIATE_STATES: {
            auto& p = static_cast<queues::event_of<queues::IMMEDIATE_STATES>&>(ev).payload;
            for (const auto& s : p.states) applyState(s.id, s.state);
            return;
        }
        case queues::CHECKIN: {
            auto& p = static_cast<queues::event_of<queues::CHECKIN>&>(ev).payload;
            // dynamic_cast of a null pointer gives null, so an unknown id and an id whose keeper
            // is not a node both end up in checkins_. A later check-in overwrites the time
            // remembered for the same id.
            if (auto* node = dynamic_cast<NodeScoreKeeper*>(findScoreKeeper(p.id)))
                node->checkin(p.checkin_time);
            else
                checkins_[p.id] = p.checkin_time;
            return;
        }
        case queues::ACKNOWLEDGE_ALERT: {
            auto& p = static_cast<queues::event_of<queues::ACKNOWLEDGE_ALERT>&>(ev).payload;
            // Without a keeper, emplace stores the acknowledgement only if none is remembered for
            // the object yet: the first one stays, whereas for states and check-ins the latest
            // wins.
            if (ScoreKeeper* k = findScoreKeeper(p.object))
                k->acknowledge(p.user, p.comment);
            else
                acks_.emplace(p.object, RememberedAck{p.user, p.comment});
            return;
        }
        case queues::RESET_SCORE: {
            // A reset names a score that exists now; one for an object not
            // kept yet has nothing to reset.
            auto& p = static_cast<queues::event_of<queues::RESET_SCORE>&>(ev).payload;
            if (ScoreKeeper* k = findScoreKeeper(p.object)) {
                if (p.recursive)
                    k->resetAllScores(p.user, p.comment);
                else
                    k->resetScore(p.user, p.comment);
            }
            return;
        }
        default:
            throw error::EFatal("Alarm got unexpected event " + queues::eventTypeName(ev.type) +
                                " inside BROADCAST_WRITE");
    }
}

void AlarmProcess::selectReply(queues::event& ev) {
    auto* reply = dynamic_cast<queues::event_of<queues::RETURN_TQL_SELECT>*>(&ev);
    if (reply == nullptr) error::assertFail("Dynamic cast failed");
    if (ev.inresponse != serial_ || serial_ == 0)
        throw error::EFatal("Alarm got unsolicited select reply");
    const auto& p = reply->payload;
    // The early return also leaves the remembered messages in place, so they get another chance at
    // the next good reply.
    if (p.status != 0) {
        std::string details;
        for (const auto& m : p.details) details += (details.empty() ? "" : "; ") + m.msg;
        // A tree the database cannot send (one nested too deep) is mended by
        // moving a branch, after which the subscription brings it: until
        // then the last tree holds.
        log_message("Alarm: error in select (" + std::to_string(p.status) +
                    (details.empty() ? "" : ", " + details) + "): keeping the last tree");
        return;
    }
    debug("Got new subscription update");
    subscriber_.handleEvent(ev);
    // Must follow the update of the tree: before it, the keepers for the remembered ids do not
    // exist.
    replayRemembered();
}

void AlarmProcess::applyState(const tql::id_t& id, int32_t state) {
    if (ScoreKeeper* k = findScoreKeeper(id))
        k->setCurState(state);
    else
        states_[id] = state;
}

void AlarmProcess::pass() {
    const NowScope sameNow;
    debug("Will process delayed...");
    perform_delayed_computations();
    debug("Done processing delayed...");
    // Taken after the settling above, so an object that changed several times is reported once.
    // Good to Warning to Alert within a turn gives one entry, with Good as the old status and
    // Alert as the displayed one.
    auto entries = registry().notify.take();
    if (!shutdown_)
        for (auto& [keeper, old] : entries) keeper->sendStatusChange(old);
}

utime AlarmProcess::nextDue() const {
    // Otherwise the loop would keep waking for time-outs whose results are no longer sent.
    if (shutdown_) return utime_never;
    const auto& timers = trackers().boundaryTimers;
    return timers.empty() ? utime_never : timers.begin()->second->due();
}

void AlarmProcess::timeout() {
    const NowScope sameNow;
    auto& timers = trackers().boundaryTimers;
    if (timers.empty()) return;
    EventTracker* tracker = timers.begin()->second;
    const tql::id_t id = tracker->owner()->ownerId();
    if (logEnabled(kDebug)) debug("Got boundary timeout for owner id " + idText(id));
    // Disarmed first: the owner is marked touched by its handling, and the
    // next pass arms it again.
    tracker->set(utime_never);
    // The owner is looked up by id: first among the count keepers, for score, grace and check-in
    // times, then among the plans, where the time-out means that the downtime may start or end.
    // One tracker is handled per call; a further one that is due is found by nextDue() in the next
    // turn.
    if (CountKeeper* k = findCountKeeper(id))
        k->boundaryTimeout();
    else if (auto it = registry().planKeepers.find(id); it != registry().planKeepers.end())
        it->second->evaluate();
}

void AlarmProcess::expire() {
    const NowScope sameNow;
    auto& timers = registry().expiryTimers;
    const int64_t now = alarmNow().sec;
    // The end is inclusive: an event ending at 1000 goes when the clock reads 1000. Erasing the
    // entry first moves begin() on, so the loop ends at the first event that is not due. The
    // keeper is not destroyed here; that is left to the subscription.
    while (!timers.empty() && timers.begin()->first <= now) {
        ExpiringSubPlanKeeper* event = timers.begin()->second;
        timers.erase(timers.begin());
        event->expired();
        const int32_t serial = queue_.nextSerial();
        dbms::Tql_Delete_Data del;
        del.id = event->node->id;
        del.version = event->node->version;
        del.clear_master_id = false;
        queue_.send(queues::event_of<queues::TQL_DELETE>(kDatabase, serial, del));
        // Lets dispatch recognise the reply and drop it before it reaches the switch.
        pendingDeletes_.insert(serial);
    }
}

// States go before acknowledgements because acknowledge() sets state and score to zero: a
// remembered state 3 with an acknowledgement ends at state 0. The other way round, the state would
// come back after it had been acknowledged. Check-ins come last and set a node's state to 0.
void AlarmProcess::replayRemembered() {
    for (auto it = states_.begin(); it != states_.end();) {
        if (ScoreKeeper* k = findScoreKeeper(it->first)) {
            k->setCurState(it->second);
            it = states_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = acks_.begin(); it != acks_.end();) {
        if (ScoreKeeper* k = findScoreKeeper(it->first)) {
            k->acknowledge(it->second.user, it->second.comment);
            it = acks_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = checkins_.begin(); it != checkins_.end();) {
        if (auto* node = dynamic_cast<NodeScoreKeeper*>(findScoreKeeper(it->first))) {
            node->checkin(it->second);
            it = checkins_.erase(it);
        } else {
            ++it;
        }
    }
    // What is left names nothing in the tree just received. It is logged and dropped, not kept for
    // a further reply.
    for (const auto& [id, state] : states_)
        log_message("Got remembered notification for nonexistant node (" + idText(id) + ")");
    for (const auto& [id, ack] : acks_)
        log_message("Got remembered acknowledge for nonexistant node (" + idText(id) + ")");
    for (const auto& [id, time] : checkins_)
        log_message("Got remembered checkin for nonexistant node (" + idText(id) + ")");
    states_.clear();
    acks_.clear();
    checkins_.clear();
}

int alarm_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(kAlarmQueue, "smem");
        queues::childqueue q(sm);
        // The pointer refers to a local object, so both ways out of the try block clear it.
        queues::setParentQueue(&q);
        log_message("Alarm logic running");
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        setStopOnLogMatch(config.stop_on_log_match);
        meter::publishMetrics();
        AlarmProcess process(q);
        process.subscribe();
        control::Init_Ok_Data dependsOn;
        dependsOn.depend_on = {queues::queue_value{kDatabase}, queues::queue_value{kScheduler},
                               queues::queue_value{kAlertQueue}};
        q.send(queues::event_of<queues::INIT_OK>(kDaemon, 0, dependsOn));
        io::Timer timer;
        io::Selector<int> loop;
        // The timer first: a flood of messages must not starve time-outs.
        loop.add(&timer, kTimerKey);
        loop.add(&q.front(), kQueueKey);
        // The status changes and acknowledgements of a turn leave together
        // when the loop next waits.
        io::setTurnsEndInWaits(true);
        for (;;) {
            process.pass();
            const utime due = process.nextDue();
            // With a message already pending, or with nothing due, the loop goes straight to
            // receive(). Otherwise it waits for the deadline or a message, whichever comes first.
            if (!isNever(due) && !q.hasPending()) {
                timer.deadline = due;
                const int key = loop.wait().second;
                // The deadline holds for this one wait. The next turn asks nextDue() again, after
                // pass() has re-armed the touched trackers.
                timer.deadline = utime_never;
                if (key == kTimerKey) {
                    process.timeout();
                    process.expire();
                    // Back to pass() before anything is read: the time-out has disarmed its
                    // tracker and may have changed statuses that are still to be sent.
                    continue;
                }
            }
            std::unique_ptr<queues::event> e = q.receive();
            // A null event does not end the loop by itself; the daemon's end must be dead as well.
            if (e)
                process.dispatch(*e);
            else if (q.deadPeer(kDaemon))
                break;
            process.expire();
        }
        io::setTurnsEndInWaits(false);
        const bool orderly = sm.finishShutdown();
        queues::setParentQueue(nullptr);
        return orderly ? 0 : 1;
    } catch (const error::Exception& e) {
        // The objects of the try block, q among them, are already destroyed when a handler runs,
        // so the pointer to q is cleared first.
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace alarmlogic
