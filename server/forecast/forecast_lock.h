// The forecast lock of one check: a ForecastLock object below the check
// whose forecastWorkerNode is 1 while a forecaster works on the check. The
// object database's version check on the update (code 3) and the
// uniqueness of the create (code 4) decide a race between two forecasting
// processes on one database; a lock left behind blocks nobody, since the
// next taker simply updates it.
#pragma once

#include "common/identifiers.h"

namespace queues {
class childqueue;
}  // namespace queues

namespace forecast {

inline constexpr uint32_t kCheckClass = 1;
inline constexpr uint32_t kForecastLockClass = 64;
inline constexpr uint32_t kForecastWorkerNode = 413;

class forecast_lock_t {
  public:
    // Tries to take the check's lock; acquired() says whether it did. A
    // refused create or update is logged and leaves it untaken; an error of
    // the select itself reaches the caller.
    static forecast_lock_t acquire(const tql::id_t& check, queues::childqueue& q);

    forecast_lock_t(forecast_lock_t&& other) noexcept;
    forecast_lock_t& operator=(forecast_lock_t&&) = delete;
    forecast_lock_t(const forecast_lock_t&) = delete;
    // Releases a lock still held; an error then is logged, as a destructor
    // cannot raise it.
    ~forecast_lock_t();

    bool acquired() const { return acquired_; }
    // Removes every ForecastLock child of the check that holds 1; nothing
    // when the lock was not taken. Errors of the database reach the caller.
    void release();

  private:
    forecast_lock_t(const tql::id_t& check, queues::childqueue& q) : check_(check), q_(&q) {}

    tql::id_t check_;
    queues::childqueue* q_;
    bool acquired_ = false;
};

}  // namespace forecast
