// Events: the typed messages between server processes.
//
// queues::event is the header every event shares; queues::devent<N, Data>
// is the event of message type N with its payload record held by value;
// queues::exevent (type 195) answers a request that could not be served
// with the reason. Copies are deep: a clone owns copies of everything its
// payload owns and points at its own payload.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "queues/codec.h"
#include "queues/queue_names.h"

namespace queues {

class event {
  public:
    event_t type;
    // The destination queue when sent; the sender's queue when received
    // over the sibling messenger.
    queue_t dest;
    // The serial of the request that this event answers or is.
    int32_t inresponse;
    // True only for the exception event.
    bool exception;
    // The payload held by this event itself, or null (the exception event).
    void* data = nullptr;

    virtual ~event();
    // A new event of the same class, payload copied deeply.
    virtual std::unique_ptr<event> clone() const = 0;
    virtual void writePayload(fdio& out) const = 0;
    virtual void printPayload(std::ostream& os, unsigned depth) const = 0;

  protected:
    event(event_t type_, queue_t dest_, int32_t inresponse_, bool exception_)
        : type(type_), dest(dest_), inresponse(inresponse_), exception(exception_) {}
    // Copies the header; the derived class points data at its own payload.
    event(const event& other)
        : type(other.type),
          dest(other.dest),
          inresponse(other.inresponse),
          exception(other.exception) {}
    event& operator=(const event& other) {
        type = other.type;
        dest = other.dest;
        inresponse = other.inresponse;
        exception = other.exception;
        return *this;
    }
};

template <event_t N, typename Data>
class devent final : public event {
  public:
    static constexpr event_t number = N;
    using payload_type = Data;

    Data payload;

    devent(queue_t dest_, int32_t inresponse_) : event(N, dest_, inresponse_, false), payload() {
        data = &payload;
    }
    devent(queue_t dest_, int32_t inresponse_, const Data& payload_)
        : event(N, dest_, inresponse_, false), payload(payload_) {
        data = &payload;
    }
    devent(const devent& other) : event(other), payload(other.payload) { data = &payload; }
    devent& operator=(const devent& other) {
        event::operator=(other);
        payload = other.payload;
        data = &payload;
        return *this;
    }

    std::unique_ptr<event> clone() const override { return std::make_unique<devent>(*this); }
    void writePayload(fdio& out) const override {
        if (!exception) codec<Data>::write(out, payload);
    }
    void printPayload(std::ostream& os, unsigned depth) const override {
        codec<Data>::dump(os, payload, depth);
    }
};

class exevent final : public event {
  public:
    static constexpr event_t number = 195;

    std::string text;

    exevent(queue_t dest_, int32_t inresponse_, std::string text_)
        : event(number, dest_, inresponse_, true), text(std::move(text_)) {}
    exevent(const exevent& other) = default;
    exevent& operator=(const exevent& other) = default;

    std::unique_ptr<event> clone() const override;
    void writePayload(fdio& out) const override;
    // "Exception: " and the quoted text, without indentation.
    void printPayload(std::ostream& os, unsigned depth) const override;
};

// The event dump: the type name and " {", then dest, inresponse and the
// payload one level deeper, then "}".
void dump(std::ostream& os, const event& e, unsigned depth);

}  // namespace queues
