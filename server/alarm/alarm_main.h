// kelvun-alarm: one subscription of the whole monitored tree at the
// database, and the messages that name objects of it. Messages for objects
// the subscription does not hold yet are remembered and replayed after the
// next select reply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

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

    const std::map<tql::id_t, int32_t>& rememberedStates() const { return states_; }
    const std::map<tql::id_t, RememberedAck>& rememberedAcks() const { return acks_; }
    const std::map<tql::id_t, int64_t>& rememberedCheckins() const { return checkins_; }
    AlarmSubscriber& subscriber() { return subscriber_; }

  private:
    void selectReply(queues::event& ev);
    void replayRemembered();

    queues::childqueue& queue_;
    AlarmSubscriber subscriber_;
    int32_t serial_ = 0;
    bool shutdown_ = false;
    std::map<tql::id_t, int32_t> states_;
    std::map<tql::id_t, RememberedAck> acks_;
    std::map<tql::id_t, int64_t> checkins_;
};

// The program's entry: 0 after an orderly shutdown, 1 after a failure.
int alarm_main();

}  // namespace alarmlogic
