// kelvun-alarm: one subscription of the whole monitored tree at the
// database, and the messages that name objects of it. Messages for objects
// the subscription does not hold yet are remembered and replayed after the
// next select reply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/utime.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "tql/incremental_subscriber.h"

namespace alarmlogic {

// The selection of every object the alarm keeps a status for.
dbms::Tql_Select_Data alarmSelect();

// Makes the root domain's keeper; the keepers make their children.
class AlarmSubscriber : public tql::IncrementalSubscriber {
  public:
    explicit AlarmSubscriber(queues::childqueue* queue) : queue_(queue) {}

  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;

  private:
    queues::childqueue* queue_;
};

struct RememberedAck {
    tql::id_t user;
    std::string comment;
};

// The process's state between messages, apart from the messenger.
class AlarmProcess {
  public:
    explicit AlarmProcess(queues::childqueue& queue);

    // Sends the subscription; the serial is kept for its replies.
    void subscribe();
    // Handles one message; error::EFatal for one the alarm must not get.
    void dispatch(queues::event& ev);
    bool shuttingDown() const { return shutdown_; }
    // One pass: reconsider what depends on changed keepers, re-arm the
    // touched timers, then send the status changes (none once shutting
    // down; the queue is emptied all the same).
    void pass();
    // The earliest armed tracker; never when none or shutting down.
    utime nextDue() const;
    // Hands the earliest tracker's time-out to its owner.
    void timeout();
    // Deletes the expected and unexpected events whose end has come.
    void expire();
    const std::set<int32_t>& pendingDeletes() const { return pendingDeletes_; }

    const std::map<tql::id_t, int32_t>& rememberedStates() const { return states_; }
    const std::map<tql::id_t, RememberedAck>& rememberedAcks() const { return acks_; }
    const std::map<tql::id_t, int64_t>& rememberedCheckins() const { return checkins_; }
    AlarmSubscriber& subscriber() { return subscriber_; }

  private:
    void selectReply(queues::event& ev);
    void replayRemembered();
    void applyState(const tql::id_t& id, int32_t state);

    queues::childqueue& queue_;
    AlarmSubscriber subscriber_;
    int32_t serial_ = 0;
    bool shutdown_ = false;
    std::map<tql::id_t, int32_t> states_;
    std::map<tql::id_t, RememberedAck> acks_;
    std::map<tql::id_t, int64_t> checkins_;
    // Serials of the deletes of expired events: their replies are ignored.
    std::set<int32_t> pendingDeletes_;
};

// The program's entry: 0 after an orderly shutdown, 1 after a failure.
int alarm_main();

}  // namespace alarmlogic
