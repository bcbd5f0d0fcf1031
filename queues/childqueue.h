// The child queue: a process's one endpoint for events.
//
// In a server process it sits on the sibling messenger and reaches every
// other server process by queue number; in a small child program started
// with pipes it sits on one event stream to its parent (pipe mode). The
// event loop waits on its front ("parentqueue.in") and takes one event per
// receive. A synchronous request waits in waitForReply: only the channel is
// read meanwhile, and every other event that arrives is put aside and handed
// out by the next receive calls in arrival order, without reading the
// channel.
//
// A send over the messenger that waits for room in the process's own area
// goes on taking in what arrives meanwhile: the bytes are copied out of the
// pool (which frees the senders' room) and set aside, untouched, in arrival
// order, so that two processes that write to each other never both wait for
// room that only the other's reading would make. Nothing is decoded there
// (a decode could wait for the rest of an event whose sender waits in
// turn); the events are read from those bytes later, in arrival order, and
// before anything that came after them. At most kSetAsideBytes wait aside;
// past that a waiting writer waits for room alone (one log line once the
// send is done).
//
// Received over the messenger, an event's dest names its sender. The end of
// a sibling's stream gives a null event and sets that sibling's dead-peer
// bit, which the next event from it clears. A sibling that sends an event
// that cannot be decoded is dropped: the failure is logged, receive gives a
// null event with its dead-peer bit set, and everything it sends after is
// released unread until its stream ends.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "common/logging.h"
#include "common/utime.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/stacked.h"
#include "io/timer.h"
#include "queues/aside_ledger.h"
#include "queues/event.h"
#include "queues/ioprim.h"

namespace queues {

class childqueue : public io::StackedSelectableBack,
                   public logging::ParentLog,
                   private protocol::RoomWait {
  public:
    // The most bytes set aside while a send waits for room.
    static constexpr std::size_t kSetAsideBytes = 64u << 20;

    class InFront : public io::StackedSelectableFront {
      public:
        explicit InFront(childqueue* q) : io::StackedSelectableFront(q) {}
        std::string name() const override { return "parentqueue.in"; }
    };

    // Messenger mode.
    explicit childqueue(io::SiblingMessenger& messenger);
    // Pipe mode: the one stream to the parent serves reading and writing.
    explicit childqueue(protocol::ioprim& parent);
    ~childqueue() override;

    // The selectable that the event loop waits on.
    InFront& front() { return front_; }

    // Writes the event to its destination and flushes it. Does not take
    // ownership.
    void send(const event& e);
    // The next event; null when a sibling's stream ended (messenger mode).
    // The end of the parent stream in pipe mode propagates as
    // io::EEndOfStream.
    std::unique_ptr<event> receive();
    // Blocks until the event answering serial from peer arrives; null when
    // that peer's stream ended. With a deadline (utime_never: none) the wait
    // over the messenger raises io::ETimeout once it passes; the events put
    // aside meanwhile stay for the loop.
    std::unique_ptr<event> waitForReply(int32_t serial, queue_t peer,
                                        const utime& deadline = utime_never);
    // The stream to a destination, made on first use (in pipe mode the
    // parent stream).
    protocol::ioprim& streamFor(queue_t q);
    // Starts the messenger's orderly shutdown, after the count lines of the
    // log's gates still untold when this is the parent queue.
    void initiateShutdown();

    // Whether the stream from that queue ended.
    bool deadPeer(queue_t q) const;
    // Whether events put aside wait to be handed out.
    bool hasPending() const { return !pending_.empty(); }
    // Bytes set aside by a send that waited for room, not read yet.
    std::size_t bytesAside() const { return aside_.bytes(); }

    // The request serial: 1 at construction; nextSerial adds 1 before use
    // and never hands out 0 (unsigned arithmetic: 2147483647 is followed by
    // -2147483648, -1 by 1).
    int32_t serial() const { return serial_; }
    void setSerial(int32_t s) { serial_ = s; }
    int32_t nextSerial();

    io::SiblingMessenger* messenger() const { return messenger_; }
    protocol::ioprim* parentStream() const { return parent_; }

    void underlyingIsReady(io::Selectable* s) override;
    // A SYSTEM_LOG_REQUEST to queue 0 under the next serial.
    void logToParent(const std::string& text, int32_t category) override;
    // A worker child's log line: category 0 for an error, else 64
    // (information).
    void log(const std::string& text, bool error) { logToParent(text, error ? 0 : 64); }

  private:
    struct Peer {
        io::SiblingMessenger::SiblingRef ref;
        std::unique_ptr<protocol::ioprim> stream;
    };

    io::Selectable* underlying() const;
    // With a timer: io::ETimeout when it is due before an event arrived.
    std::unique_ptr<event> readOne(io::Timer* timer = nullptr);
    void putAside(std::unique_ptr<event> e);
    void waitForRoom(io::OStream* output) override;
    std::unique_ptr<event> takePending(std::deque<std::unique_ptr<event>>::iterator it);
    void rearm();

    InFront front_;
    std::map<queue_t, Peer> streams_;
    protocol::ioprim* parent_ = nullptr;
    io::SiblingMessenger* messenger_ = nullptr;
    io::BareSelector selector_;
    std::deque<std::unique_ptr<event>> pending_;
    std::multiset<std::pair<int32_t, queue_t>> index_;
    int32_t serial_ = 1;
    std::bitset<QUEUE_TABLE_SIZE> dead_;
    // The messages whose bytes a waiting send set aside, oldest first: the
    // sender and the bytes not read yet.
    AsideLedger aside_;
    bool asideLimitMet_ = false;
    // The last event sent: a wait for its answer names it.
    struct Sent {
        int dest = -1;
        int32_t serial = 0;
        event_t type = 0;
    } lastSent_;
};

// The process's queue to its parent, used by logging, metric answers and the
// synchronous requests without a queue argument. Null clears it (a program
// clears it when its main loop ends).
void setParentQueue(childqueue* q);
childqueue* parentQueue();

}  // namespace queues
