/*
 * Holds the tables that describe live subscriptions and turns evaluated nodes into select results.
 * Each table is a function-local static, created on first use and shared by all callers. Several
 * are keyed by subscription id, so ending a subscription has to go through forgetSubscription,
 * which clears them together.
 */
#include "server/database/tqlengine/subscriptions.h"

#include <string>

#include "common/errors.h"
#include "server/database/tqlengine/update_watcher.h"

namespace tqlengine {

namespace {

// The backend's own failure: the request was sound, the answer cannot go.
constexpr int32_t kResultTooDeep = 14;

std::function<utime()>& clock() {
    static std::function<utime()> c;
    return c;
}

}  // namespace

std::map<int32_t, SelectSubscription>& subscribed_selects() {
    static std::map<int32_t, SelectSubscription> m;
    return m;
}

std::map<RequestKey, int32_t>& subscription_requests() {
    static std::map<RequestKey, int32_t> m;
    return m;
}

std::set<int32_t>& awaiting_acknowledge() {
    static std::set<int32_t> s;
    return s;
}

std::map<int32_t, utime>& next_evaluation() {
    static std::map<int32_t, utime> m;
    return m;
}

std::map<int32_t, int32_t>& unacknowledged_changes() {
    static std::map<int32_t, int32_t> m;
    return m;
}

std::multimap<utime, DeferredReevaluation, UtimeLess>& deferred_reevaluations() {
    static std::multimap<utime, DeferredReevaluation, UtimeLess> m;
    return m;
}

std::map<RequestKey, SimpleSubscription>& simple_subscriptions() {
    static std::map<RequestKey, SimpleSubscription> m;
    return m;
}

int32_t nextSubscriptionId() {
    const auto& s = subscribed_selects();
    // One above the highest id in use: 1, 2 and 5 give 6. Once 5 is forgotten the next id is 3, so
    // ids come back into use, and leftovers in other tables would attach to the new subscription.
    return s.empty() ? 1 : s.rbegin()->first + 1;
}

void forgetSubscription(int32_t id) {
    forgetWatchedSelect(id);
    reevaluation_requests().erase(id);
    next_evaluation().erase(id);
    awaiting_acknowledge().erase(id);
    unacknowledged_changes().erase(id);
    auto& patches = pending_patches();
    // Keys order by subscription id first, so one range covers them all: for id 7, from the start
    // of 7 up to the start of 8.
    patches.erase(patches.lower_bound({id, tql::id_t{}}),
                  patches.lower_bound({id + 1, tql::id_t{}}));
    auto& deferred = deferred_reevaluations();
    for (auto it = deferred.begin(); it != deferred.end();)
        it = it->second.id == id ? deferred.erase(it) : std::next(it);
    auto& selects = subscribed_selects();
    auto at = selects.find(id);
    // The tables above are cleared even for an id that has no select; only the request entry needs
    // the queue and serial stored there.
    if (at == selects.end()) return;
    auto& requests = subscription_requests();
    auto key = requests.find({at->second.queue, at->second.serial});
    // The request key may by now lead to another subscription, whose entry must stay.
    if (key != requests.end() && key->second == id) requests.erase(key);
    selects.erase(at);
}

void forgetQueueSubscriptions(int32_t queue) {
    // The ids are gathered first because forgetSubscription erases from the map this loop walks.
    std::vector<int32_t> ids;
    for (const auto& [id, s] : subscribed_selects())
        if (s.queue == queue) ids.push_back(id);
    for (int32_t id : ids) forgetSubscription(id);
    auto& requests = subscription_requests();
    // Takes out requests of the queue that are still left; the bounds include both extreme
    // serials.
    requests.erase(requests.lower_bound({queue, INT32_MIN}),
                   requests.upper_bound({queue, INT32_MAX}));
    auto& simple = simple_subscriptions();
    simple.erase(simple.lower_bound({queue, INT32_MIN}), simple.upper_bound({queue, INT32_MAX}));
}

// Uses the clock that was set, or the system time when none is set or an empty function was
// passed.
utime subscriptionNow() { return clock() ? clock()() : utime_now(); }

void setSubscriptionClock(std::function<utime()> c) { clock() = std::move(c); }

namespace {

std::unique_ptr<tql::select_result_t> convertResult(std::unique_ptr<ResultNode> node, int level,
                                                    int maxLevels) {
    // The root is level 0, so a limit of 3 admits levels 0, 1 and 2 and throws at the next. The
    // limit also bounds this function's own recursion.
    if (level >= maxLevels)
        throw errors::tql(kResultTooDeep,
                          "Select result nested deeper than " + std::to_string(maxLevels));
    auto out = std::make_unique<tql::select_result_t>();
    out->origin = node->origin;
    out->class_ = node->classNumber;
    out->flags = static_cast<int32_t>(node->flags);
    for (int32_t t : node->tags) out->tags.insert(static_cast<uint32_t>(t));
    out->id = node->id;
    out->version = node->version;
    // Properties are moved, not copied, so the evaluated tree is used up by the conversion.
    out->properties = std::move(node->properties);
    for (auto& [key, child] : node->children)
        if (child)
            out->children.emplace_back(convertResult(std::move(child), level + 1, maxLevels));
    return out;
}

}  // namespace

std::unique_ptr<tql::select_result_t> makeSelectResult(std::unique_ptr<ResultNode> node,
                                                       int maxLevels) {
    return convertResult(std::move(node), 0, maxLevels);
}

uint64_t countResultNodes(const tql::select_result_t& result) {
    uint64_t n = 1;
    for (const auto& c : result.children)
        if (c) n += countResultNodes(*c);
    return n;
}

}  // namespace tqlengine
