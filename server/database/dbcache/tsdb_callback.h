// The callback of an asynchronous request to the time-series server: kept
// under the request's serial until the final answer comes, shared by
// whoever waits for that answer (hence its count). PutDataRecord is the
// callback of a time-series write whose outcome nobody waits for: it only
// logs a failure.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "queues/event.h"

class AsyncTsdbCallback {
  public:
    AsyncTsdbCallback() = default;
    AsyncTsdbCallback(const AsyncTsdbCallback&) = delete;
    AsyncTsdbCallback& operator=(const AsyncTsdbCallback&) = delete;

    virtual ~AsyncTsdbCallback();
    // The final answer of the time-series server.
    virtual void reply(const queues::event& answer) = 0;
    // The request failed; text says why.
    virtual void error(const std::string& text) = 0;
    virtual void idle();

    void incRefCount() { ++refCount_; }
    // True when the count reached 0; below 0 is an assertion.
    bool decRefCount();
    uint32_t refCount() const { return refCount_; }

  private:
    uint32_t refCount_ = 0;
};

namespace dbcache {

// "Error putting datatype <D> into <property name> of <id> by <the
// four-letter name of the program whose message is being handled>": how a
// failed write of a series is reported.
std::string putFailurePrefix(int32_t dataType, uint32_t propertyId, const std::string& idText);

class PutDataRecord : public AsyncTsdbCallback {
  public:
    explicit PutDataRecord(std::string prefix) : prefix_(std::move(prefix)) {}
    void reply(const queues::event&) override {}
    // Logs prefix + ": " + text at category 0.
    void error(const std::string& text) override;
    const std::string& prefix() const { return prefix_; }

  private:
    std::string prefix_;
};

}  // namespace dbcache
