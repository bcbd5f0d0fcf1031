/*
 * Sends at most one message per call, for the first smoothed forecast value above the scanned
 * limit. The check is fetched again by its id and must pass several conditions in turn: warnings
 * switched on, a fit error within tolerance, an alert group and at least one limit. A second
 * select then finds the node above the check, which supplies the host id and possibly the alert
 * group. A condition that fails ends the call without a message.
 */
#include "server/forecast/warning.h"

#include <optional>

#include "common/errors.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"
#include "server/forecast/debug_log.h"
#include "server/forecast/forecast_lock.h"
#include "server/forecast/sample_series.h"

namespace forecast {

namespace {

constexpr queues::queue_t kAlertQueue = 6;
constexpr uint32_t kNodeClass = 4;
constexpr uint32_t kAnyClass = 13;
constexpr int32_t kStatusWarning = 12;
constexpr int32_t kStatusAlert = 13;
constexpr std::size_t kSmoothing = 4;

// An absent or null property gives nullopt, which keeps an unset limit apart from a limit of 0.
std::optional<uint32_t> optionalUint(const tql::select_result_t& check, uint32_t property) {
    const tql::property_t* p = check.findProperty(property);
    if (p == nullptr || p->is_null) return std::nullopt;
    uint32_t v = 0;
    p->getUint(v);
    return v;
}

// The node's alert group stands in for a check's 0.2 or 0.3.
bool meansNodeGroup(const tql::id_t& group) {
    return group == tql::id_t{0, 2} || group == tql::id_t{0, 3};
}

}  // namespace

int64_t forecast_alert_time(const tql::select_result_t& check) {
    const tql::property_t* p = check.findProperty(kForecastAlertTime);
    if (p == nullptr || p->is_null) {
        log_message("No ForecastAlertTime for check");
        return 3600;
    }
    uint32_t value = 0;
    p->getEnum(value, kForecastAlerttimeType);
    static constexpr int64_t windows[] = {3600, 7200, 21600, 43200, 86400, 172800};
    // The enum value is an index into the table: 2 gives 21600 seconds, while 6 or more falls
    // through to the one-hour default.
    if (value < std::size(windows)) return windows[value];
    debug("Error invalid forecast_alerttime: " + uint2str(value));
    return 3600;
}

void send_warning(const vector& forecast, double E, double S, const tql::select_result_t& check,
                  double fitError, queues::childqueue& q) {
    vector smoothed;
    moving_average(smoothed, forecast, kSmoothing);
    std::unique_ptr<tql::select_result_t> object;
    try {
        object = tqlutil::getObject(check.id, kCheckClass, q);
    } catch (const errors::tql&) {
        debug("Error selecting obj in forecast.");
        return;
    }
    if (!object) {
        // The check is gone since the sweep saw it: nothing to warn about.
        debug("Error selecting obj in forecast.");
        return;
    }
    // From here on the settings come from the object just fetched; of the check passed in, only
    // the id is still used.
    const tql::select_result_t& c = *object;
    bool warn = false;
    c.getProperty(kWarnOnForecast).getBoolean(warn);
    if (!warn) return;
    const double A = static_cast<double>(forecast_alert_time(c));

    uint32_t estError = 0;
    c.getProperty(kForecastAlertEstError).getEnum(estError, kForecastEsterrorType);
    static constexpr double limits[] = {0.05, 0.10, 0.15, 0.20, 0.25};
    // Unlike the alert window, an index outside the table has no default here and ends the call.
    if (estError >= std::size(limits)) {
        debug("Error invalid forecast_alertesterror: " + uint2str(estError));
        return;
    }
    // A fit error equal to the limit still passes: with index 1 the limit is 0.10, so 0.10 goes on
    // and 0.12 stops.
    if (fitError > limits[estError]) return;

    const std::optional<uint32_t> alertAbove = optionalUint(c, kAlertIfAbove);
    const std::optional<uint32_t> warnAbove = optionalUint(c, kWarnIfAbove);
    const tql::property_t* groupValue = c.findProperty(kAlertGroup);
    // A check without a group of its own stops here, before the node's group is looked at; only
    // the two group ids in meansNodeGroup hand over to the node.
    if (groupValue == nullptr || groupValue->is_null) return;
    tql::object_ref_t groupRef;
    groupValue->getObject(groupRef);
    tql::id_t group = groupRef.id;
    if (!alertAbove && !warnAbove) return;

    auto pattern = tql::select_node_t::create(kAnyClass, 1);
    auto node = tql::select_node_t::create(kNodeClass, 0);
    auto any = tql::select_node_t::create(kAnyClass, 1);
    tql::condition_list where;
    where.push_back(tql::condition_t{
        tql::property_object_t::create(0, tql::object_ref_t{check.id, {}}), tql::REL_EQ});
    // The chain is linked from this leaf upwards, because each std::move gives up the handle to
    // the node it attaches.
    auto leaf = tql::select_node_t::createWithWhere(kCheckClass, where, 0);
    leaf->wanted_properties = {406, 404, 412};
    any->addNext(std::move(leaf));
    node->addNext(std::move(any));
    pattern->addNext(std::move(node));
    std::unique_ptr<tql::select_result_t> tree =
        tqlutil::selectOne(tql::id_t{0, 1}, std::move(pattern), 0, q);
    if (!tree) {
        debug("Error check " + tql::id_t::toString(check.id) + " not found");
        return;
    }
    tql::id_t host;
    const tql::select_result_t* at = tree.get();
    // Follows the first child on each level until a node of class kNodeClass turns up. If there is
    // none, host keeps its default value and the check's own group stands, and a warning can still
    // go out.
    while (at != nullptr && at->class_ != kNodeClass)
        at = at->children.empty() ? nullptr : at->children.front().get();
    if (at != nullptr) {
        host = at->id;
        const tql::property_t* nodeGroup = at->findProperty(kAlertGroup);
        if (meansNodeGroup(group) && nodeGroup != nullptr && !nodeGroup->is_null) {
            tql::object_ref_t ref;
            nodeGroup->getObject(ref);
            group = ref.id;
        }
    }
    debug("Found host for check in forecast send_warning");

    // With one limit unset the other alone is scanned for, and the message
    // then says Warning: an alert needs both limits crossed.
    const uint32_t scanned = warnAbove ? *warnAbove : *alertAbove;
    for (std::size_t i = 0; i < smoothed.size(); ++i) {
        // E cancels out, so the test is whether i * S exceeds A. With S = 600 and A = 3600, index
        // 6 is still examined and index 7 ends the search.
        if (E + static_cast<double>(i) * S > E + A) return;
        const double v = smoothed[i];
        // Written as a negation so that a NaN value is skipped as well.
        if (!(v > static_cast<double>(scanned))) continue;
        // The first crossing decides the status. With limits 80 and 90, the values 85, 95 send
        // kStatusWarning, because the loop returns at 85 and never sees 95.
        const bool aboveAlert = warnAbove && alertAbove && v > static_cast<double>(*alertAbove);
        alert::Forecast_Warning_Data warning;
        warning.check = check.id;
        warning.host = host;
        warning.alertGroup = group;
        warning.status = aboveAlert ? kStatusAlert : kStatusWarning;
        debug("Sending forecast warning to alertgroup");
        q.send(queues::event_of<queues::FORECAST_WARNING>(kAlertQueue, 0, warning));
        return;
    }
}

}  // namespace forecast
