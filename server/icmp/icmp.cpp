/*
 * Carries each ping through a chain of loop callbacks. A request waits in pending_ until
 * spacingTimer_ grants it the turn; the sender's first readiness builds and commits the packet,
 * and its second files the ping as a flight under its 16-bit sequence number. A flight ends when
 * its answer arrives, when its deadline passes, or when a new packet needs its number; one that
 * timed out with attempts left returns to pending_. flights_ and deadlines_ change together, and
 * timeoutTimer_ follows the earliest deadline. ParentHandler feeds in the requests and sends the
 * replies back.
 */
#include "server/icmp/icmp.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "common/errors.h"
#include "common/logging.h"
#include "io/exceptions.h"
#include "platform/socket.h"

namespace icmp {

namespace {

constexpr std::size_t kBufferSize = 1536;

bool tracing() { return logEnabled(kTrace); }
void trace(const std::string& text) { log_message(text, kTrace); }

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

// Copies the bytes because p need not be aligned for a uint16_t. Nothing is swapped: the word is
// taken as it lies in memory.
uint16_t readHostOrder(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

}  // namespace

// Summing words in memory order works on either byte order, as long as the result is also stored
// unswapped. On a little-endian machine the bytes 08 00 00 01 give 0x0008 + 0x0100 = 0x0108,
// inverted 0xfef7, stored as f7 fe; a big-endian machine stores the same two bytes.
uint16_t internetChecksum(const unsigned char* data, std::size_t size) {
    uint32_t sum = 0;
    std::size_t i = 0;
    // Written as i + 1 < size because size - 1 would wrap around for an empty input.
    for (; i + 1 < size; i += 2) sum += readHostOrder(data + i);
    if (i < size) {
        uint16_t last = 0;
        // An odd last byte takes the first place in memory of a zeroed word, as if a zero byte
        // followed it.
        std::memcpy(&last, data + i, 1);
        sum += last;
    }
    // Two folds are needed, since the first can carry again: 0x1ffff becomes 0x10000, and the
    // second fold brings the low 16 bits to 1.
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

void fillEchoRequest(unsigned char* packet, uint16_t ident, uint16_t sequence) {
    std::memset(packet, 0, kPacketSize);
    packet[0] = 8;
    std::memcpy(packet + 4, &ident, 2);
    packet[6] = static_cast<unsigned char>(sequence >> 8);
    packet[7] = static_cast<unsigned char>(sequence);
    // Has to come after the other fields are written and while bytes 2 and 3 are still zero, as
    // the checksum is defined over a zero checksum field.
    const uint16_t sum = internetChecksum(packet, kPacketSize);
    std::memcpy(packet + 2, &sum, 2);
}

// Splits the wait into whole seconds and microseconds: 1500 ms gives 1.5 * 5 + 1 = 8.5, so
// utime(8, 500000).
utime attemptTimeout(int32_t acceptableTime) {
    const double seconds = acceptableTime / 1000.0 * 5 + 1;
    const double whole = std::floor(seconds);
    return utime(static_cast<int32_t>(whole),
                 static_cast<int32_t>(std::floor((seconds - whole) * 1000000)));
}

// The acceptable limit is tested first, so it decides even when no good time is set. With limits
// 100 and 500, a reply after 100 ms rates 0, after 101 ms 1 and after 501 ms 2.
int32_t rating(int32_t replytime, int32_t goodTime, int32_t acceptableTime) {
    if (acceptableTime >= 0 && replytime > acceptableTime) return 2;
    if (goodTime >= 0 && replytime > goodTime) return 1;
    return 0;
}

// ---- RawSockHandler ----

RawSockHandler::RawSockHandler(Loop& loop, uint32_t spacing)
    : ident_(static_cast<uint16_t>(::getpid())),
      loop_(loop),
      socket_("icmp", kBufferSize, ident_),
      spacing_(spacing),
      spacingTimer_(utime(0, 0)),
      timeoutTimer_(utime_never) {
    // A ping socket may have had to take another identifier.
    ident_ = socket_.ident();
    socket_.name = "icmp";
    addSelectable(&socket_.receiver, [this] { packetReceived(); });
    // Stays in the loop for the object's whole life; only its deadline moves, and it is
    // utime_never while no flight is out. The sender and the spacing timer join the loop only when
    // there is something to send.
    addSelectable(&timeoutTimer_, [this] { flightTimedOut(); });
}

// The registered callbacks hold this, so none may stay in the loop after the object is gone.
RawSockHandler::~RawSockHandler() {
    for (io::Selectable* s : std::initializer_list<io::Selectable*>{
             &socket_.receiver, &socket_.sender, &spacingTimer_, &timeoutTimer_})
        removeSelectable(s);
}

void RawSockHandler::addSelectable(io::Selectable* s, Callback callback) {
    loop_.add(s, std::move(callback));
}

// Tolerates a selectable that is not registered, which lets the destructor go through all four
// whatever state the sending is in.
void RawSockHandler::removeSelectable(io::Selectable* s) {
    if (loop_.keyOf(s) != nullptr) loop_.remove(s);
}

void RawSockHandler::queueRequest(const remcheck::Icmp_Request_Data& request, Reply reply) {
    pending_t entry;
    entry.request = request;
    entry.attempt = 1;
    entry.reply = std::move(reply);
    requeue(std::move(entry));
}

// Starts the spacing timer only for the first entry of an empty queue while no packet is being
// sent. In the other cases the timer is already running, or packetSent or releaseTurn starts it on
// finding the queue filled.
void RawSockHandler::requeue(pending_t entry) {
    const bool wasEmpty = pending_.empty();
    pending_.push_back(std::move(entry));
    if (turnIdle_ && wasEmpty && loop_.keyOf(&spacingTimer_) == nullptr)
        addSelectable(&spacingTimer_, [this] { spacingElapsed(); });
}

void RawSockHandler::spacingElapsed() {
    // The deadline has passed, so a timer left in the loop would be due again at once.
    removeSelectable(&spacingTimer_);
    if (pending_.empty()) return;
    // The turn is now taken until packetSent or releaseTurn gives it back; this is what keeps a
    // second packet from starting.
    turnIdle_ = false;
    addSelectable(&socket_.sender, [this] { sendPacket(); });
}

// Relies on pending_ not being empty: spacingElapsed checked it, and entries are removed nowhere
// else.
void RawSockHandler::sendPacket() {
    // Both clocks are read before the packet is built, so the measured round trip includes the
    // sending itself.
    const utime started = utime_now();
    const auto stamp = std::chrono::steady_clock::now();
    removeSelectable(&socket_.sender);
    pending_t entry = std::move(pending_.front());
    pending_.pop_front();
    const remcheck::Icmp_Request_Data& r = entry.request;
    // Keeps the low 16 bits, the width of the packet's field: a serial of 65537 would go out as 1.
    const uint16_t sequence = static_cast<uint16_t>(r.serial);
    try {
        auto old = flights_.find(sequence);
        if (old != flights_.end()) {
            log_message("Sequence number wrapped - ping result may be unreliable");
            // One flight per number: the old one ends unanswered, so that
            // its request still gets its one reply.
            remcheck::Icmp_Echo_Reply_Data reply;
            reply.id = old->second.id;
            reply.serial = sequence;
            reply.stats.ctime = old->second.sent.sec;
            reply.stats.check_id = old->second.id;
            reply.stats.result = 5;
            reply.stats.replytime = -1;
            reply.stats.attempts = old->second.attempt;
            Reply callback = std::move(old->second.reply);
            // The deadline is found by comparing flight iterators, so it must go before erase
            // makes this one invalid. The reply was moved out first because erase destroys the
            // flight.
            dropDeadline(old);
            flights_.erase(old);
            updateTimeout();
            callback(reply);
        }
        socket_.sender.setPeer(r.addr.addr);
        char* area = nullptr;
        const std::size_t room = socket_.sender.writeBegin(area);
        // Too little room for a whole packet takes the same way as a busy sender: the entry is
        // dropped and the turn released.
        if (room < kPacketSize) throw io::ENotReady(&socket_.sender);
        std::memset(area, 0, room);
        fillEchoRequest(reinterpret_cast<unsigned char*>(area), ident_, sequence);
        socket_.sender.writeCommit(kPacketSize);
    } catch (const io::ENotReady&) {
        log_message("Dropping ICMP (ping) packet due to congestion");
        releaseTurn();
        return;
    } catch (const error::Exception& e) {
        log_message("ICMP packet transmission error: " + e.text());
        remcheck::Icmp_Echo_Reply_Data reply;
        reply.id = r.id;
        reply.serial = r.serial;
        reply.stats.ctime = started.sec;
        reply.stats.check_id = r.id;
        // Result 4 stands for a failed transmission and 5 for a flight that ended unanswered; both
        // carry a replytime of -1. Answered pings get 0 to 2 from rating.
        reply.stats.result = 4;
        reply.stats.replytime = -1;
        reply.stats.attempts = entry.attempt;
        releaseTurn();
        entry.reply(reply);
        return;
    }
    if (tracing())
        trace("Sending attempt " + std::to_string(entry.attempt) + " of " +
              std::to_string(r.max_attempts) + " at ping check " + idText(r.id) +
              " with seq=" + std::to_string(sequence));
    // Held by pointer so that the callback below, whose captures are const, can still pass
    // packetSent a flight to move from.
    auto flight = std::make_shared<flight_t>();
    flight->sent = started;
    flight->stamp = stamp;
    flight->id = r.id;
    flight->addr = r.addr.addr;
    flight->good_time = r.good_time;
    flight->acceptable_time = r.acceptable_time;
    flight->max_attempts = r.max_attempts;
    flight->attempt = entry.attempt;
    flight->reply = std::move(entry.reply);
    removeSelectable(&socket_.receiver);
    // The sender becoming ready again is taken as the end of this send. Until then the flight
    // exists only in this callback and is not yet in flights_.
    addSelectable(&socket_.sender, [this, sequence, flight] { packetSent(sequence, *flight); });
}

void RawSockHandler::packetSent(uint16_t sequence, flight_t& flight) {
    removeSelectable(&socket_.sender);
    addSelectable(&socket_.receiver, [this] { packetReceived(); });
    // The number is free here: sendPacket ended an older flight using it, and no other send can
    // run while the turn is taken.
    auto [it, inserted] = flights_.emplace(sequence, std::move(flight));
    if (!inserted) error::assertFail("Two flights of one sequence number");
    const utime now = utime_now();
    // The wait counts from the end of the send, not from flight.sent. The multimap keeps flights
    // that share a deadline apart and puts the earliest first.
    deadlines_.emplace(utime_add(now, attemptTimeout(it->second.acceptable_time)), it);
    updateTimeout();
    if (turnIdle_) error::assertFail("packetSent is not the timer owner");
    if (!pending_.empty()) addSelectable(&spacingTimer_, [this] { spacingElapsed(); });
    turnIdle_ = true;
    // Set even when nothing is waiting, so that a request arriving shortly afterwards still keeps
    // the spacing.
    spacingTimer_.deadline = utime_add(now, utime(0, static_cast<int32_t>(spacing_)));
}

// The receiver needs no restoring here, because sendPacket takes it out of the loop only after a
// successful commit.
void RawSockHandler::releaseTurn() {
    turnIdle_ = true;
    if (!pending_.empty() && loop_.keyOf(&spacingTimer_) == nullptr) {
        spacingTimer_.deadline = utime_add(utime_now(), utime(0, static_cast<int32_t>(spacing_)));
        addSelectable(&spacingTimer_, [this] { spacingElapsed(); });
    }
}

void RawSockHandler::packetReceived() {
    const char* data = nullptr;
    const std::size_t size = socket_.receiver.readBegin(data);
    try {
        handleDatagram(reinterpret_cast<const unsigned char*>(data), size,
                       socket_.receiver.source());
    } catch (const error::Exception& e) {
        if (tracing()) trace("Error reading ICMP message: " + e.text());
    }
    // Runs for discarded datagrams and after a caught exception too; without it the same datagram
    // would stay at the front of the receiver.
    socket_.receiver.readCommit(size);
}

void RawSockHandler::handleDatagram(const unsigned char* data, std::size_t size,
                                    uint32_t source) {
    const bool on = tracing();
    if (on) trace("Received ICMP message from " + platform::dottedAddress(source));
    if (size == 0) {
        if (on) trace("Message too short - discarding");
        return;
    }
    // The low four bits of the first byte give the IP header length in 32-bit words: 0x45 means 5
    // * 4 = 20 bytes, so at least 28 are needed to reach the end of the 8-byte ICMP header.
    const std::size_t h = (data[0] & 0x0f) * 4u;
    if (size < h + 8) {
        if (on) trace("Message too short - discarding");
        return;
    }
    const uint16_t ident = readHostOrder(data + h + 4);
    if (data[h] != 0) {
        if (on)
            trace("Received non-ECHO_REPLY message type=" + std::to_string(data[h]) +
                  " ident=" + std::to_string(ident) + " - discarding");
        return;
    }
    // A raw socket also receives answers meant for other pinging processes. Both sides of the
    // comparison are in memory order, as fillEchoRequest wrote the ident.
    if (ident != ident_) {
        if (on) trace("Received ECHO_REPLY with alien ident=" + std::to_string(ident) +
                      " - discarding");
        return;
    }
    const uint16_t sequence = static_cast<uint16_t>(data[h + 6] << 8 | data[h + 7]);
    auto it = flights_.find(sequence);
    // Reached by duplicates and by answers that come after their flight has ended.
    if (it == flights_.end()) {
        if (on) trace("Unknown sequence number: " + std::to_string(sequence));
        return;
    }
    flight_t& f = it->second;
    // The flight stays in place, so the right host can still answer it before the deadline.
    if (source != f.addr) {
        if (on)
            trace("Unexpected source address: " + platform::dottedAddress(source) +
                  " (expected " + platform::dottedAddress(f.addr) + ")" + " - discarding");
        return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - f.stamp;
    const int32_t replytime = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (on)
        trace("Received ICMP_ECHO_REPLY (seq=" + std::to_string(sequence) + ") in " +
              std::to_string(replytime) + " ms");
    remcheck::Icmp_Echo_Reply_Data reply;
    reply.id = f.id;
    reply.serial = sequence;
    reply.stats.ctime = f.sent.sec;
    reply.stats.check_id = f.id;
    reply.stats.result = rating(replytime, f.good_time, f.acceptable_time);
    reply.stats.replytime = replytime;
    reply.stats.attempts = 1;
    Reply callback = std::move(f.reply);
    dropDeadline(it);
    flights_.erase(it);
    updateTimeout();
    callback(reply);
}

// Searches linearly because deadlines_ is ordered by time, not by flight. Stopping at the first
// match is enough, since packetSent enters one deadline per flight.
void RawSockHandler::dropDeadline(Flights::iterator flight) {
    for (auto d = deadlines_.begin(); d != deadlines_.end(); ++d) {
        if (d->second == flight) {
            deadlines_.erase(d);
            return;
        }
    }
}

// Must follow each change to deadlines_, or the timer would fire for a flight that has gone or
// miss the earliest one.
void RawSockHandler::updateTimeout() {
    timeoutTimer_.deadline = deadlines_.empty() ? utime_never : deadlines_.begin()->first;
}

// Ends one flight per call. If more are overdue, the timer's new deadline has already passed and
// the loop comes back for them.
void RawSockHandler::flightTimedOut() {
    if (deadlines_.empty()) {
        updateTimeout();
        return;
    }
    Flights::iterator it = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    updateTimeout();
    const uint16_t sequence = it->first;
    flight_t f = std::move(it->second);
    flights_.erase(it);
    const bool on = tracing();
    // With max_attempts 3, attempts 1 and 2 are queued again and the third ends in a reply; 0 or 1
    // allows a single transmission. Compared as signed, a value with the top bit set also allows
    // just one.
    if (static_cast<int32_t>(f.attempt) < static_cast<int32_t>(f.max_attempts)) {
        if (on)
            trace("Current transmissions of " + idText(f.id) + ": " +
                  std::to_string(static_cast<int32_t>(f.attempt)) + " < " +
                  std::to_string(static_cast<int32_t>(f.max_attempts)));
        pending_t entry;
        entry.request.cmd = 0;
        entry.request.addr.addr = f.addr;
        entry.request.id = f.id;
        entry.request.serial = sequence;
        entry.request.good_time = f.good_time;
        entry.request.acceptable_time = f.acceptable_time;
        entry.request.max_attempts = f.max_attempts;
        entry.attempt = f.attempt + 1;
        entry.reply = std::move(f.reply);
        // The retry joins the end of the queue behind waiting requests, and keeps its sequence
        // number and its reply callback.
        requeue(std::move(entry));
        if (on) trace("Re-queued ping serial " + std::to_string(sequence) + " to id " + idText(f.id));
        return;
    }
    if (on)
        trace("Ping serial " + std::to_string(sequence) + " to id " + idText(f.id) +
              " timed out after " + std::to_string(f.attempt) + " transmissions");
    remcheck::Icmp_Echo_Reply_Data reply;
    reply.id = f.id;
    reply.serial = sequence;
    reply.stats.ctime = f.sent.sec;
    reply.stats.check_id = f.id;
    reply.stats.result = 5;
    reply.stats.replytime = -1;
    reply.stats.attempts = f.attempt;
    f.reply(reply);
}

// ---- ParentHandler ----

ParentHandler::ParentHandler(Loop& loop, queues::childqueue& queue, RawSockHandler& raw)
    : loop_(loop), queue_(queue), raw_(raw) {}

// A null event means there is nothing to handle yet. The type check must precede the cast, which
// does not verify the payload itself.
void ParentHandler::handleEvent() {
    std::unique_ptr<queues::event> e = queue_.receive();
    if (!e) return;
    if (e->type != queues::ICMP_REQUEST) error::assertFail("Wrong event received from parent");
    const auto& request = static_cast<queues::event_of<queues::ICMP_REQUEST>&>(*e).payload;
    if (request.cmd == 0) {
        if (tracing()) trace("Will queue check with serial " + std::to_string(request.serial));
        // The callback holds this handler's address, so the handler must exist for as long as raw_
        // may still deliver replies.
        raw_.queueRequest(request, [this](const remcheck::Icmp_Echo_Reply_Data& r) { sendReply(r); });
    } else if (request.cmd == 1) {
        log_message("ICMP checker exiting as requested");
        // Only sets a flag, which the main loop tests after this callback returns; pings still
        // waiting or in flight are not finished first.
        done = true;
    }
}

void ParentHandler::sendReply(const remcheck::Icmp_Echo_Reply_Data& reply) {
    queue_.send(queues::event_of<queues::ICMP_ECHO_REPLY>(3, 0, reply));
}

}  // namespace icmp
