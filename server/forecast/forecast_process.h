// The frame of kelvun-forecast: start-up after the common server skeleton,
// the event pump, the main loop that interleaves it with the forecasting
// sweeps and the accumulation work, and the orderly shutdown.
#pragma once

#include <cstdint>
#include <memory>

#include "common/utime.h"
#include "queues/childqueue.h"
#include "queues/server_configuration.h"
#include "server/forecast/model_generation.h"
#include "server/forecast/sweeps.h"

namespace forecast {

inline constexpr int kForecastQueue = 13;

// The check accumulations' part of the loop: subscribed at start, stepped
// once per turn (true while steps are due, so that the next wait does not
// block), forgotten synchronously at SYS_EXIT. None by default.
class AccumulationWork {
  public:
    virtual ~AccumulationWork() = default;
    virtual void subscribe_check_accums(queues::childqueue&) {}
    virtual bool run_accumulation_loop() { return false; }
    virtual void forget_check_accums(queues::childqueue&) {}
};

class ForecastProcess {
  public:
    ForecastProcess(queues::childqueue& q, Clock clock = utime_now,
                    std::unique_ptr<AccumulationWork> accumulations = nullptr);

    // Configuration, the subscriptions and INIT_OK.
    void forecaster_startup();
    // One pass of the event pump: waits at most once, then handles what is
    // queued.
    void process_parent();
    // The main loop until the parent link ends.
    void run();

    bool nonblock() const { return nonblock_; }
    bool shuttingDown() const { return shutting_down_; }
    bool exitNow() const { return exit_now_; }
    ForecastSweeps& sweeps() { return sweeps_; }
    const control::Server_Configuration_Fields& configuration() const { return config_; }

  private:
    void handle(queues::event& e);

    queues::childqueue& q_;
    Clock clock_;
    std::unique_ptr<AccumulationWork> accumulations_;
    ForecastSweeps sweeps_;
    control::Server_Configuration_Fields config_;
    bool nonblock_ = true;
    bool shutting_down_ = false;
    bool exit_now_ = false;
};

// The program's entry.
int forecast_main();

}  // namespace forecast
