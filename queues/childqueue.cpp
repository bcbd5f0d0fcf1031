#include "queues/childqueue.h"

#include "common/errors.h"
#include "common/line_gate.h"
#include "common/meter.h"
#include "common/utime.h"
#include "io/exceptions.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "queues/queue_names.h"

namespace queues {

namespace {

meter::Group queuesGroup(nullptr, "queues");
meter::MicroSecondTiming blockings(&queuesGroup, "blockings", "us",
                                   "The time spent blocked awaiting reply from another process");
meter::IntegerCounter noblockings(
    &queuesGroup, "noblockings", "",
    "The number of times a reply from another process was immediately available");

childqueue* theParentQueue = nullptr;

}  // namespace

void setParentQueue(childqueue* q) {
    theParentQueue = q;
    logging::setParentLog(q);
}

childqueue* parentQueue() { return theParentQueue; }

childqueue::childqueue(io::SiblingMessenger& messenger) : front_(this), messenger_(&messenger) {
    selector_.add(&messenger.someSibling(), nullptr);
    watchUnderlying(&messenger.someSibling(), true);
    front_.ready = false;
}

childqueue::childqueue(protocol::ioprim& parent) : front_(this), parent_(&parent) {
    watchUnderlying(parent.input(), true);
    front_.ready = false;
}

childqueue::~childqueue() {
    if (theParentQueue == this) setParentQueue(nullptr);
    streams_.clear();
    pending_.clear();
    if (messenger_ != nullptr) selector_.remove(&messenger_->someSibling());
}

io::Selectable* childqueue::underlying() const {
    if (parent_ != nullptr) return parent_->input();
    if (messenger_ != nullptr) return &messenger_->someSibling();
    return nullptr;
}

int32_t childqueue::nextSerial() {
    uint32_t next = static_cast<uint32_t>(serial_) + 1u;
    if (next == 0) next = 1;
    serial_ = static_cast<int32_t>(next);
    return serial_;
}

bool childqueue::deadPeer(queue_t q) const {
    return q >= 0 && q < QUEUE_TABLE_SIZE && dead_.test(static_cast<std::size_t>(q));
}

protocol::ioprim& childqueue::streamFor(queue_t q) {
    if (messenger_ == nullptr) {
        if (parent_ == nullptr) error::assertFail("childqueue::streamFor without a channel");
        return *parent_;
    }
    auto it = streams_.find(q);
    if (it == streams_.end()) {
        Peer p;
        p.ref = messenger_->getSibling(q);
        p.stream = std::make_unique<protocol::ioprim>(&p.ref.istream(), &p.ref.ostream());
        p.stream->setRoomWait(this);
        it = streams_.emplace(q, std::move(p)).first;
    }
    return *it->second.stream;
}

void childqueue::send(const event& e) {
    lastSent_ = {e.dest, e.inresponse, e.type};
    if (messenger_ != nullptr) {
        io::SiblingMessenger::EventWrite writing(*messenger_);
        protocol::ioprim& out = streamFor(e.dest);
        out << e;
        out.flush();
        if (asideLimitMet_) {
            asideLimitMet_ = false;
            logToParent("Waited for room to write with " + std::to_string(kSetAsideBytes) +
                            " bytes set aside: their senders waited meanwhile",
                        0);
        }
    } else if (parent_ != nullptr) {
        *parent_ << e;
        parent_->flush();
    }
}

void childqueue::waitForRoom(io::OStream* output) {
    io::SiblingMessenger::SomeSibling& some = messenger_->someSibling();
    io::Selector<int> wait;
    wait.add(output, 0);
    bool taking = aside_.bytes() < kSetAsideBytes;
    if (taking) wait.add(&some, 1);
    while (!output->isReady()) {
        wait.wait();
        while (taking && some.isReady() && !output->isReady()) {
            const int s = messenger_->readySibling();
            std::size_t moved = 0;
            try {
                moved = streamFor(s).setAsideInput();
            } catch (const error::Exception&) {
                // The next read meets the failure again and reports it.
            }
            if (moved != 0) {
                aside_.add(s, moved);
                if (io::Selectable* u = underlying()) watchUnderlying(u, false);
                front_.ready = true;
            }
            if (moved == 0 || aside_.bytes() >= kSetAsideBytes) {
                // An end of stream or a failure stays for the reader.
                if (moved != 0) asideLimitMet_ = true;
                wait.remove(&some);
                taking = false;
            }
        }
    }
}

std::unique_ptr<event> childqueue::readOne(io::Timer* timer) {
    std::unique_ptr<event> e;
    if (messenger_ == nullptr) {
        *parent_ >> e;
        return e;
    }
    int s = 0;
    if (!aside_.empty()) {
        s = aside_.front();
    } else {
        io::SiblingMessenger::SomeSibling& some = messenger_->someSibling();
        while (!some.isReady()) {
            if (selector_.pollImpl(false) == timer && timer != nullptr) throw io::ETimeout("reply");
        }
        s = messenger_->readySibling();
    }
    protocol::ioprim& in = streamFor(s);
    const bool known = s >= 0 && s < QUEUE_TABLE_SIZE;
    const std::size_t before = in.inputAside();
    struct Consumed {
        AsideLedger& ledger;
        int s;
        protocol::ioprim& in;
        std::size_t before;
        // Takes what the read took of the set-aside bytes off their
        // messages, also when it failed.
        ~Consumed() { ledger.consume(s, before - std::min(before, in.inputAside())); }
    } consumed{aside_, s, in, before};
    try {
        // A dropped sibling stays dead: what it sends is released unread.
        if (in.inputDropped()) {
            in.discardReadable();
            return nullptr;
        }
        try {
            in >> e;
        } catch (const error::Exception& x) {
            if (!in.inputDropped()) throw;
            // Nothing after an undecodable event can be read again, and the
            // bytes came from a peer: that peer is dropped, not this process.
            log_message("Dropping the stream from " + queueName(s) + ": " + x.text(), 0);
            if (known) dead_.set(static_cast<std::size_t>(s));
            in.discardReadable();
            return nullptr;
        }
    } catch (const io::EEndOfStream&) {
        if (known) dead_.set(static_cast<std::size_t>(s));
        in.resumeInput();
        messenger_->getSibling(s).consumeEndOfStream();
        return nullptr;
    }
    if (known) dead_.reset(static_cast<std::size_t>(s));
    e->dest = s;
    return e;
}

void childqueue::rearm() {
    if (!aside_.empty()) {
        front_.ready = true;
        return;
    }
    io::Selectable* u = underlying();
    // More messages from the siblings wait in memory: the queue stays ready
    // and its underlying stays out of the selectors, as they would hand it
    // straight back. A burst of requests so costs no selector work per
    // message.
    if (u != nullptr && parent_ == nullptr && u->isReady()) {
        front_.ready = true;
        return;
    }
    if (u != nullptr) watchUnderlying(u, true);
    front_.ready = false;
}

void childqueue::putAside(std::unique_ptr<event> e) {
    index_.emplace(e->inresponse, e->dest);
    pending_.push_back(std::move(e));
    if (io::Selectable* u = underlying()) watchUnderlying(u, false);
    front_.ready = true;
}

std::unique_ptr<event> childqueue::takePending(std::deque<std::unique_ptr<event>>::iterator it) {
    std::unique_ptr<event> e = std::move(*it);
    pending_.erase(it);
    auto entry = index_.find({e->inresponse, e->dest});
    if (entry == index_.end()) error::assertFail("Corrupted index set");
    index_.erase(entry);
    if (pending_.empty())
        rearm();
    else
        front_.ready = true;
    return e;
}

std::unique_ptr<event> childqueue::receive() {
    if (!pending_.empty()) return takePending(pending_.begin());
    std::unique_ptr<event> e = readOne();
    rearm();
    return e;
}

std::unique_ptr<event> childqueue::waitForReply(int32_t serial, queue_t peer,
                                                const utime& deadline) {
    if (index_.count({serial, peer}) != 0) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if ((*it)->inresponse == serial && (*it)->dest == peer) {
                ++noblockings;
                return takePending(it);
            }
        }
    }
    // The request may still wait for the end of this turn: it leaves
    // before the wait, not after the events already read are set aside.
    io::runTurnEnd();
    // The daemon's watch names a wait that lasts, with the request when it
    // is the one just sent.
    struct WaitRecord {
        io::SiblingMessenger* messenger;
        ~WaitRecord() {
            if (messenger != nullptr) messenger->endWait();
        }
    } record{messenger_};
    if (messenger_ != nullptr)
        messenger_->beginWait(peer, lastSent_.dest == peer && lastSent_.serial == serial
                                        ? static_cast<int>(lastSent_.type)
                                        : 0);
    const utime start = utime_now();
    std::unique_ptr<event> reply;
    // Over the messenger the deadline is a timer in the private selector,
    // there only while this wait lasts.
    const bool timed = messenger_ != nullptr && !utime_equal(deadline, utime_never);
    io::Timer timer(deadline);
    if (timed) selector_.add(&timer, nullptr);
    try {
        for (;;) {
            if (deadPeer(peer)) break;
            std::unique_ptr<event> e = readOne(timed ? &timer : nullptr);
            if (!e) continue;
            if (e->inresponse == serial && e->dest == peer) {
                reply = std::move(e);
                break;
            }
            putAside(std::move(e));
        }
    } catch (...) {
        if (timed) selector_.remove(&timer);
        if (pending_.empty())
            rearm();
        else
            front_.ready = true;
        throw;
    }
    if (timed) selector_.remove(&timer);
    if (!reply) return nullptr;
    blockings.sample(utime_diff(utime_now(), start));
    if (pending_.empty())
        rearm();
    else
        front_.ready = true;
    return reply;
}

void childqueue::initiateShutdown() {
    if (messenger_ == nullptr) error::assertFail("Queue shutdown with no messenger");
    // The counts of the log's gates still untold leave before the program's
    // orderly end begins, while its messages still go.
    if (theParentQueue == this) logging::writeAllCounts();
    messenger_->initiateShutdown();
}

void childqueue::underlyingIsReady(io::Selectable* s) {
    io::Selectable* u = underlying();
    if (u == nullptr) return;
    if (s != u) error::assertFail("childqueue::underlyingIsReady got wrong Selectable");
    watchUnderlying(s, false);
    front_.ready = true;
}

void childqueue::logToParent(const std::string& text, int32_t category) {
    // Once the daemon has acknowledged our shutdown nothing reaches it any
    // more. A line logged in those last moments (a sub-process still
    // reporting, an event that came due) is dropped rather than ending the
    // orderly stop with an error, which would turn the whole server's stop
    // into an emergency one.
    if (messenger_ != nullptr && messenger_->shutdownAcknowledged()) return;
    event_of<SYSTEM_LOG_REQUEST> e(0, nextSerial());
    e.payload.msg = text;
    e.payload.log_type = category;
    send(e);
}

}  // namespace queues
