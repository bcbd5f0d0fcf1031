// A ring of fixed capacity: records are pushed at its new end, the newest
// can be changed in place, and the oldest are taken from the other end. The
// write buffers of the series keep their records in one each.
//
// A ring built for capacity c has c + 1 slots, allocated once: one slot
// always stays free, so head = tail means empty and a full ring holds c
// elements. Slots outside tail .. head keep stale values (popping clears
// nothing). Every failing operation raises error::ERange before it changes
// anything.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace tsdb {

template <class T>
class cyclic_vector {
  public:
    cyclic_vector(uint64_t capacity, const T& fill) : slots_(capacity + 1, fill) {}

    uint64_t size() const { return (head_ + slots() - tail_) % slots(); }
    bool empty() const { return head_ == tail_; }
    bool full() const { return size() + 1 == slots(); }

    void push(const T& value) {
        requireRoom();
        slots_[head_] = value;
        head_ = (head_ + 1) % slots();
    }
    void push(T&& value) {
        requireRoom();
        slots_[head_] = std::move(value);
        head_ = (head_ + 1) % slots();
    }

    // The newest element, to be changed in place.
    T& peek_head() {
        if (empty()) throw error::ERange("cyclic_vector peek_head underflow");
        return slots_[(slots() + head_ - 1) % slots()];
    }
    // A copy of the oldest element.
    T peek() const {
        if (empty()) throw error::ERange("cyclic_vector const peek underflow");
        return slots_[tail_];
    }
    // A copy of the oldest element, which leaves the ring.
    T pop() {
        if (empty()) throw error::ERange("cyclic_vector pop underflow");
        uint64_t at = tail_;
        tail_ = (tail_ + 1) % slots();
        return slots_[at];
    }

    // Slot i (0 <= i < slots()); the elements are the slots from tail() up to
    // head(), oldest first, wrapping from the last slot to slot 0.
    const T& element(uint64_t i) const { return slots_[i]; }
    uint64_t slots() const { return slots_.size(); }
    uint64_t head() const { return head_; }
    uint64_t tail() const { return tail_; }

  private:
    void requireRoom() const {
        if (size() + 1 == slots()) throw error::ERange("cyclic_vector push overflow");
    }

    std::vector<T> slots_;
    uint64_t head_ = 0;  // the slot the next push fills
    uint64_t tail_ = 0;  // the oldest element
};

}  // namespace tsdb
