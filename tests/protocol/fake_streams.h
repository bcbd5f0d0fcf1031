// In-memory byte streams for the stream reader and writer tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "io/exceptions.h"
#include "io/stream.h"

namespace protocol::test {

// An input stream that lends at most `piece` octets per readBegin.
class FakeIStream final : public io::IStream {
  public:
    // The default piece of 1 MiB lends short test data in one go; a piece of 1 makes a reader take
    // its input octet by octet.
    explicit FakeIStream(std::size_t piece = 1u << 20) : piece_(piece) {}
    void deliver(const std::vector<uint8_t>& octets) {
        data_.insert(data_.end(), octets.begin(), octets.end());
    }
    void end() { ended_ = true; }
    void fail() { failed_ = true; }

    std::string name() const override { return "fake"; }
    bool isReady() override { return !data_.empty() || ended_ || failed_; }
    void prepareWait() override { ++prepares; }
    // Failure is checked first, so octets still queued are not lent after fail(). The end is
    // raised only once the queue is empty, and an empty queue that has not ended lends 0 octets.
    std::size_t readBegin(const char*& data) override {
        if (failed_) throw error::ESystemError("fake: read failed");
        if (data_.empty() && ended_) {
            ++endsRaised;
            throw io::EEndOfStream(this, "");
        }
        // A deque is not contiguous, so the octets are copied to lent_. They stay queued until
        // readCommit, and the pointer holds only until the next readBegin refills lent_.
        lent_.assign(data_.begin(),
                     data_.begin() + static_cast<long>(std::min(piece_, data_.size())));
        data = lent_.data();
        return lent_.size();
    }
    void readCommit(std::size_t n) override {
        // A failed ASSERT_LE returns from here, so a commit beyond the last loan removes nothing.
        ASSERT_LE(n, lent_.size());
        data_.erase(data_.begin(), data_.begin() + static_cast<long>(n));
    }
    void close() override {}
    bool ended() const override { return knowsEnd && data_.empty() && ended_; }

    std::size_t left() const { return data_.size(); }
    int prepares = 0;
    // Whether ended tells the end before readBegin would raise it.
    bool knowsEnd = false;
    int endsRaised = 0;

  private:
    std::size_t piece_;
    std::deque<char> data_;
    std::vector<char> lent_;
    bool ended_ = false;
    bool failed_ = false;
};

// An output stream that takes at most `room` octets per writeBegin.
class FakeOStream final : public io::OStream {
  public:
    explicit FakeOStream(std::size_t room) : room_(room), area_(room) {}
    std::string name() const override { return "sink"; }
    bool isReady() override { return !failed_; }
    std::size_t writeBegin(char*& data) override {
        if (failed_) throw error::ESystemError("sink: write failed");
        // The same area is lent each time, from its start, so octets written but not committed are
        // overwritten by the next loan.
        data = area_.data();
        return room_;
    }
    void writeCommit(std::size_t n) override {
        out.insert(out.end(), area_.begin(), area_.begin() + static_cast<long>(n));
    }
    void close() override {}
    void fail() { failed_ = true; }

    std::vector<uint8_t> out;

  private:
    std::size_t room_;
    std::vector<char> area_;
    bool failed_ = false;
};

}  // namespace protocol::test
