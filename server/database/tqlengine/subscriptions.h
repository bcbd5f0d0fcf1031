// The subscription registry of the database server: the selects that other
// processes keep current (by subscription id, and by their requester's
// (queue, serial)), their acknowledge state and evaluation times, the
// re-evaluations put off until their time has come, and the simple
// subscriptions that hear of operations on objects below a root. One
// instance lives for the process; the server's single thread alone touches
// it.
//
// The registry reads the time through subscriptionNow, which tests can
// script with setSubscriptionClock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "common/utime.h"
#include "server/database/tqlengine/result_node.h"

namespace tqlengine {

struct SelectSubscription {
    int32_t queue = -1;
    std::vector<tql::id_t> rootIds;
    std::unique_ptr<tql::select_node_t> pattern;
    int32_t flags = 0;
    int64_t minEvalInterval = 0;
    int32_t serial = 0;
};

// Bits of a select request's flags.
inline constexpr int32_t kSubscribe = 1;
inline constexpr int32_t kAcknowledges = 4;
inline constexpr int32_t kTakesPatches = 16;

struct SimpleSubscription {
    std::set<uint32_t> classes;
    bool anyClass = false;
    uint32_t operations = 0;
    bool includeOwnOperations = false;
    tql::id_t root;
};

// (requester queue, request serial).
using RequestKey = std::pair<int32_t, int32_t>;

// Ordered by due time (seconds, then microseconds).
struct UtimeLess {
    bool operator()(const utime& a, const utime& b) const {
        return a.sec != b.sec ? a.sec < b.sec : a.usec < b.usec;
    }
};
struct DeferredReevaluation {
    int32_t id = 0;
    int32_t causeQueue = -1;
};

std::map<int32_t, SelectSubscription>& subscribed_selects();
std::map<RequestKey, int32_t>& subscription_requests();
std::set<int32_t>& awaiting_acknowledge();
std::map<int32_t, utime>& next_evaluation();
std::map<int32_t, int32_t>& unacknowledged_changes();
std::multimap<utime, DeferredReevaluation, UtimeLess>& deferred_reevaluations();
std::map<RequestKey, SimpleSubscription>& simple_subscriptions();

// The largest registered id plus 1; 1 for an empty registry.
int32_t nextSubscriptionId();
// Removes the subscription and everything kept for its id: the watched
// select, the acknowledge wait, the remembered change, the evaluation
// time, the queued patches and the deferred re-evaluations, so that a
// later subscription that gets the same id inherits nothing.
void forgetSubscription(int32_t id);
// Forgets every subscription and simple subscription of the queue.
void forgetQueueSubscriptions(int32_t queue);

// The time as the subscription code reads it.
utime subscriptionNow();
// Replaces the clock; an empty function restores the system clock.
void setSubscriptionClock(std::function<utime()> clock);

// The engine's result tree as the reply carries it: origin, class, flags,
// tags, identifier and version copied, the properties moved, the children
// converted in the order of the node's child map. The node is consumed.
// A tree of more than maxLevels levels is refused with errors::tql code 14
// "Select result nested deeper than <maxLevels>": its reader would refuse it
// and drop the whole stream it came on.
std::unique_ptr<tql::select_result_t> makeSelectResult(std::unique_ptr<ResultNode> node,
                                                       int maxLevels);
// The node and all its descendants.
uint64_t countResultNodes(const tql::select_result_t& result);

}  // namespace tqlengine
