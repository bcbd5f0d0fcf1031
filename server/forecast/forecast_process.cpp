/*
 * Runs the forecaster as one loop that alternates a pass over queued events with the model sweep,
 * the forecast sweep and one accumulation step. forecast_main builds the messenger, queue and
 * process, and startup must finish before the loop, because the loop relies on the configuration
 * and subscriptions made there. Three flags carry the state between turns: whether the next wait
 * may block, whether shutdown has begun, and whether the parent link is gone.
 */
#include "server/forecast/forecast_process.h"

#include <cstdio>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/messages.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"
#include "server/forecast/accumulation.h"
#include "server/forecast/debug_log.h"
#include "server/forecast/forecast_run.h"
#include "tql/incremental_subscriber.h"

namespace forecast {

namespace {

constexpr queues::queue_t kDaemon = 0;
constexpr queues::queue_t kDbms = 2;
constexpr utime kIdleWait{60, 0};

}  // namespace

// A null accumulations argument is replaced by the do-nothing base object, so the rest of the
// class calls through the pointer without testing it. The two callbacks capture this and use the
// queue and clock members, so the object must stay in place while the sweeps exist.
ForecastProcess::ForecastProcess(queues::childqueue& q, Clock clock,
                                 std::unique_ptr<AccumulationWork> accumulations)
    : q_(q),
      clock_(std::move(clock)),
      accumulations_(accumulations ? std::move(accumulations)
                                   : std::make_unique<AccumulationWork>()),
      sweeps_(
          clock_,
          [this](const tql::select_result_t& check, const tql::select_result_t* model) {
              generate_model(check, model, q_, clock_);
          },
          [this](const tql::select_result_t& check, const tql::select_result_t& model,
                 const tql::select_result_t* eval) {
              run_forecast(check, model, eval, q_, clock_);
          }) {}

void ForecastProcess::forecaster_startup() {
    queues::getServerConfiguration(config_);
    setLogMask(static_cast<uint32_t>(config_.log_mask));
    setStopOnLogMatch(config_.stop_on_log_match);
    log_message("Forecaster is alive");
    accumulations_->subscribe_check_accums(q_);
    sweeps_.subscribe_check_tree(q_);
    // The ready message goes out after both subscriptions have been requested, and names the
    // database queue as the one this server depends on.
    control::Init_Ok_Data dependsOn;
    dependsOn.depend_on = {queues::queue_value{kDbms}};
    q_.send(queues::event_of<queues::INIT_OK>(kDaemon, 0, dependsOn));
}

// The first wait is the one that may block, for up to 60 seconds; every later check uses a zero
// timeout, so the loop drains what is queued and then returns to the sweeps.
void ForecastProcess::process_parent() {
    debug("IN process parent, nonblock=" + bool2str(nonblock_));
    try {
        io::waitReady(&q_.front(), nonblock_ ? utime(0, 0) : kIdleWait);
    } catch (const io::ETimeout&) {
        return;
    }
    for (;;) {
        try {
            io::waitReady(&q_.front(), utime(0, 0));
        } catch (const io::ETimeout&) {
            return;
        }
        std::unique_ptr<queues::event> e = q_.receive();
        // A null event ends the process only if the daemon peer is dead; otherwise it is skipped
        // and draining goes on.
        if (!e) {
            if (q_.deadPeer(kDaemon)) {
                exit_now_ = true;
                return;
            }
            continue;
        }
        // Subscription traffic is offered to the subscriber first, so handle sees only what it did
        // not claim.
        if (tql::IncrementalSubscriber::dispatch(*e)) continue;
        handle(*e);
    }
}

void ForecastProcess::handle(queues::event& e) {
    switch (e.type) {
        case queues::SYS_EXIT:
            log_message("Initiating shutdown");
            accumulations_->forget_check_accums(q_);
            sweeps_.forget_check_tree(q_);
            return;
        case queues::RETURN_TQL_FORGET:
            shutting_down_ = true;
            q_.initiateShutdown();
            return;
        default:
            log_message("Got unknown message type: " + queues::eventTypeName(e.type));
            return;
    }
}

void ForecastProcess::run() {
    while (!exit_now_) {
        process_parent();
        // Once shutdown has begun the loop only pumps events, so no new sweep or accumulation work
        // starts while it waits for the parent link to end.
        if (shutting_down_ || exit_now_) continue;
        sweeps_.model_walk_if_due();
        sweeps_.forecast_walk_if_due();
        nonblock_ = accumulations_->run_accumulation_loop();
    }
}

int forecast_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(kForecastQueue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        bool orderly = false;
        {
            // The inner scope destroys the process before the parent queue is cleared, while the
            // queue and messenger it refers to still exist.
            ForecastProcess process(q, utime_now,
                                    std::make_unique<accumulation::Accumulations>(
                                        utime_now, accumulation::queueLink(q)));
            process.forecaster_startup();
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

}  // namespace forecast
