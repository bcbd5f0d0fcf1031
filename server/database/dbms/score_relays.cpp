/*
 * Carries out requests that set, clear or acknowledge the alert state of objects, and passes
 * acknowledgements and score resets on to the alarm queue. Setting a status goes to the dbcache
 * layer, while clearing a flag and acknowledging write a property through the query engine under a
 * new version stamp. Acknowledging and resetting answer with RETURN_TQL_UPDATE unless the
 * request's dest is -1; the other two send no reply.
 */
#include "server/database/dbms/score_relays.h"

#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "common/text.h"
#include "common/utime.h"
#include "queues/messages.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbms/check_handlers.h"
#include "server/database/dbms/database_info.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/update_watcher.h"

namespace dbms {

namespace {

constexpr queues::queue_t kAlarmQueue = 5;
constexpr uint32_t kFire = 529;
constexpr uint32_t kLastAcknowledge = 538;
// The reply status for a db_anomaly, while an errors::tql supplies its own code.
constexpr int32_t kAnomalyStatus = 14;

// One a fired action of an agent's check-in, which the agent sends as
// often as it likes; who sent it the front end knows: counted only.
void unclearedFlag(const std::string& text) {
    // Static, so the limit holds across calls and all failures share one count under the unknown
    // source.
    static logging::LineGate lines(
        "Action flags not cleared not logged one by one since the last such line");
    if (lines.pass(logging::LineSource::unknown()))
        log_message("When clearing action flag got: " + controlEscaped(text), 0);
}

}  // namespace

// An id that does not resolve is dropped silently, a missing ScoreInfo child is logged, and more
// than one is an assertion failure.
void ev_set_status(queues::event& e) {
    const alarms::Set_Status_Data& m = requestOf<queues::SET_STATUS>(e).payload;
    tqlengine::TqlObjectHandlerRef h = tqlengine::resolveId(m.id);
    if (!h) return;
    tql::select_node_t step;
    step.class_ = classid::ScoreInfo;
    tqlengine::TqlObjectHandlerList children;
    h->tqlChildrenHandlres(children, step);
    tqlengine::TqlObjectHandlerList scores;
    // The class is checked again on each child, so the counts below rest on ScoreInfo objects
    // alone, whatever else the list holds.
    for (tqlengine::TqlObjectHandlerRef& child : children)
        if (child->classNumber() == classid::ScoreInfo) scores.push_back(std::move(child));
    if (scores.size() > 1)
        error::assertFail("We got more than one ScoreInfo object back from " +
                          tql::id_t::toString(m.id));
    if (scores.empty()) {
        log_message("Warning: Object " + tql::id_t::toString(m.id) + " of class " +
                        tql::className(h->classNumber()) + " had no ScoreInfo child",
                    0);
        return;
    }
    // The status is passed on under the parent object's id. The ScoreInfo found above serves only
    // to show that there is one.
    dbcache::new_status(m.id, m.status, m.entered_warn, m.entered_alert);
}

void ev_clear_fire_flag(queues::event& e) {
    const queues::id_list& ids = requestOf<queues::CLEAR_FIRE_FLAG>(e).payload;
    // One stamp for the whole list, so the objects updated by one request share a version.
    const tql::version_t stamp = versionCounter().next();
    for (const tql::id_t& id : ids) {
        // The try block sits inside the loop, so a failure on one object is logged and the rest
        // are still cleared.
        try {
            tqlengine::TqlObjectHandlerRef h = tqlengine::resolveId(id);
            if (!h) continue;
            tql::property_vector values;
            tql::addBooleanProperty(values, kFire, false);
            // Constructed before the update and alive until the end of the try block, so it spans
            // the change.
            tqlengine::TqlUpdateWatcher watch(h.get(), false);
            // Passes the version just read from the object, whereas an acknowledgement passes the
            // version named in the request.
            h->tqlUpdate(h->tqlVersion(), stamp, values, 0);
        } catch (const errors::tql& x) {
            unclearedFlag(x.message());
        } catch (const errors::db_anomaly& x) {
            unclearedFlag(x.message());
        }
    }
}

void ev_user_acknowledge_alert(queues::event& e) {
    const auto& m = requestOf<queues::USER_ACKNOWLEDGE_ALERT>(e).payload;
    const tql::version_t stamp = versionCounter().next();
    queues::event_of<queues::RETURN_TQL_UPDATE> reply(e.dest, e.inresponse);
    try {
        tql::property_vector values;
        tql::addDateProperty(values, kLastAcknowledge, utime_now().sec);
        // The update comes before the alarm message, so if it throws, the alarm queue hears
        // nothing and the reply carries the error.
        reply.payload.status = tqlengine::updateById(m.object, m.version, stamp, values, 0);
        sendMessage(queues::event_of<queues::ACKNOWLEDGE_ALERT>(
            kAlarmQueue, 0, alarms::Acknowledge_Alert_Data{m.user, m.comment, m.object}));
        reply.payload.new_version = stamp;
    } catch (const errors::tql& x) {
        reply.payload.status = x.code();
        reply.payload.new_version = {};
        reply.payload.details = failureDetails(x.message());
    } catch (const errors::db_anomaly& x) {
        reply.payload.status = kAnomalyStatus;
        reply.payload.new_version = {};
        reply.payload.details = failureDetails(x.message());
    }
    // With dest -1 there is nobody to answer, but the update and the message have been made all
    // the same.
    if (e.dest != -1) sendMessage(reply);
}

void ev_user_reset_score(queues::event& e) {
    const auto& m = requestOf<queues::USER_RESET_SCORE>(e).payload;
    const tql::version_t stamp = versionCounter().next();
    // Nothing is written to the object here. The reply below says only that the reset was handed
    // on, with status 0 and the new stamp, and not how it ended.
    sendMessage(queues::event_of<queues::RESET_SCORE>(
        kAlarmQueue, 0, alarms::Reset_Score_Data{m.user, m.comment, m.object, m.recursive}));
    if (e.dest == -1) return;
    queues::event_of<queues::RETURN_TQL_UPDATE> reply(e.dest, e.inresponse);
    reply.payload.status = 0;
    reply.payload.new_version = stamp;
    sendMessage(reply);
}

}  // namespace dbms
