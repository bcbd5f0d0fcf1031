#include "server/forecast/forecast_lock.h"

#include "common/errors.h"
#include "common/logging.h"
#include "common/select_tree.h"
#include "queues/tqlutil.h"
#include "server/forecast/debug_log.h"

namespace forecast {

namespace {

constexpr int32_t kUpdated = 3;    // the object changed since it was read
constexpr int32_t kDuplicate = 4;  // another process created the lock first

// The check with its ForecastLock children.
std::unique_ptr<tql::select_result_t> selectLocks(const tql::id_t& check, queues::childqueue& q) {
    auto pattern = tql::select_node_t::create(kCheckClass, 4);
    pattern->addNext(tql::select_node_t::create(kForecastLockClass, 2));
    return tqlutil::selectOne(check, std::move(pattern), 0, q);
}

tql::property_vector holding() {
    tql::property_vector v;
    v.push_back(tql::property_uint_t::create(kForecastWorkerNode, 1));
    return v;
}

}  // namespace

forecast_lock_t forecast_lock_t::acquire(const tql::id_t& check, queues::childqueue& q) {
    forecast_lock_t lock(check, q);
    std::unique_ptr<tql::select_result_t> node = selectLocks(check, q);
    if (!node) return lock;
    const tql::select_result_t* existing = nullptr;
    for (const auto& child : node->children)
        if (child && child->class_ == kForecastLockClass) existing = child.get();
    try {
        tql::property_vector values = holding();
        if (existing != nullptr) {
            tqlutil::update(existing->id, existing->version, values, 0, q);
        } else {
            tqlutil::create(check, kForecastLockClass, values, 0, q);
        }
    } catch (const errors::tql& e) {
        if (e.code() == (existing != nullptr ? kUpdated : kDuplicate)) {
            debug("Someone acquired the lock before us. Skipping.");
        } else {
            log_message("Got unexpected TQL error when locking: " + e.text());
        }
        return lock;
    }
    debug("Successfully acquired lock on id " + tql::id_t::toString(check));
    lock.acquired_ = true;
    return lock;
}

forecast_lock_t::forecast_lock_t(forecast_lock_t&& other) noexcept
    : check_(other.check_), q_(other.q_), acquired_(other.acquired_) {
    other.acquired_ = false;
}

forecast_lock_t::~forecast_lock_t() {
    if (!acquired_) return;
    // Only reached when the work ended by an exception that is on its way
    // up; a second one cannot join it.
    try {
        release();
    } catch (const error::Exception& e) {
        log_message("Error releasing the forecast lock of " + tql::id_t::toString(check_) + ": " +
                    e.text());
    }
}

void forecast_lock_t::release() {
    if (!acquired_) return;
    // Once tried, never again: a failed release leaves the object behind for
    // the next acquire to take over.
    acquired_ = false;
    std::unique_ptr<tql::select_result_t> node = selectLocks(check_, *q_);
    if (!node) return;
    for (const auto& child : node->children) {
        if (!child || child->class_ != kForecastLockClass) continue;
        const tql::property_t* value = child->findProperty(kForecastWorkerNode);
        if (value == nullptr) continue;
        uint32_t held = 0;
        value->getUint(held);
        if (held == 1) tqlutil::deleteObject(child->id, child->version, *q_);
    }
}

}  // namespace forecast
