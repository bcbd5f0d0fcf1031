// An agent's check-in: its results go to the database, time-series and
// alarm servers, the database completes the check-in, and the agent is
// answered with whether its configuration changed, whether an upgrade
// waits for it and the actions it must run now.
//
// The results of a check-in count as in flight from the moment they are
// handed on until the database has completed the check-in (or the
// connection goes).
//
// A check-in whose values wait for kelvun-tsdb's answer is watched: a store
// that answers none of them for a while is named in the log once, and once
// more when it answers again, as the agents would otherwise only fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "common/utime.h"
#include "io/timed_callbacks.h"
#include "protocol/messages_agent.h"
#include "queues/messages.h"
#include "server/socketio/ber_protocol_state.h"

int agentCheckinAck(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg);

namespace socketio {

// The select of the node's fired actions: the checks marked to fire in
// the "action" groups of its agent-check group.
dbms::Tql_Select_Data firedActionsSelect(const tql::id_t& node);

// An action group from a CheckGroup result: its sub-groups by recursion,
// its checks as actions, whose ids go to fired in order. A child of
// another class raises EFatal.
protocol::ActionConfGroup extractActions(const tql::select_result_t& group, queues::id_list& fired);

// An upgrade sent at downloadedAt has not yet timed out at now: three
// hours pass first.
bool upgradeStillPending(int64_t now, int64_t downloadedAt);

// The node's long label for the upgrade notices, "<Unknown>" when it
// cannot be read; a refused lookup is logged.
std::string upgradeNodeName(const tql::id_t& node);

// A number of the agent status copy; 0 when it or the value is missing or
// null.
uint32_t agentStatusNumber(const BerProtocolState& state, uint32_t property);

// How long kelvun-tsdb may answer no check-in while one waits before it is
// named: 10 s, or the milliseconds of KELVUN_SOCKETIO_STORE_WAIT_MS.
utime storeWaitLimit();

// The check-ins whose values wait for kelvun-tsdb's answer, and whether the
// store has been named for answering none of them for the limit: one line
// when it has, with how long the oldest has waited and how many wait, and
// one when it answers a check-in again, with how long it did not. A timer
// of the event loop looks at the oldest, so that a store that hangs is
// named when no check-in arrives either. A store that answers, however
// late, is not silent: its answers come in the order of its queue.
class StoreWaits {
  public:
    using Clock = utime (*)();
    // The timer reads the clock when it is due.
    explicit StoreWaits(utime limit, Clock clock = utime_now) : limit_(limit), clock_(clock) {}
    ~StoreWaits() { io::cancelCallback(timer_); }
    StoreWaits(const StoreWaits&) = delete;
    StoreWaits& operator=(const StoreWaits&) = delete;

    // A check-in's values were sent at now: its key while it waits.
    uint64_t begin(const utime& now);
    // It waits no more (answered, or its connection gone); an unknown key
    // is nothing.
    void end(uint64_t key);
    // The store answered a check-in at now.
    void answered(const utime& now);
    // The timer's look, at now: names the store when it has been silent
    // for the limit towards a waiting check-in.
    void check(const utime& now);

    std::size_t waiting() const { return waiting_.size(); }
    bool named() const { return named_; }

  private:
    // Since when the store has been silent towards a waiting check-in.
    utime silentSince() const;
    void arm(const utime& due);

    utime limit_;
    Clock clock_;
    // The waiting check-ins by key, which counts up: the oldest first.
    std::map<uint64_t, utime> waiting_;
    uint64_t nextKey_ = 1;
    utime lastAnswer_;
    bool named_ = false;
    utime namedSince_;
    io::TimerHandle timer_ = io::kNoTimer;
};

// The process's watch, with storeWaitLimit.
StoreWaits& storeWaits();

}  // namespace socketio
