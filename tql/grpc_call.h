// The calling side of grid procedure calls from a sibling program: a call
// goes to the station's call transport (RPC_CLIENTCALLREQUEST to queue 4)
// under the next serial of the program's queue, which is the call's handle;
// its continuation waits in the registry's continuation table
// (tql/grpc_registry.h) until the reply or the error for that serial
// arrives, and then runs exactly one of its two callbacks. A cancelled
// call keeps its table entry with a null continuation until its late
// outcome arrives and is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/errors.h"
#include "protocol/grid_protocol.h"
#include "tql/grpc_registry.h"

namespace errors {

// A reply of the called station that cannot be read as the procedure's
// result.
class rpc_error : public stdanomaly {
  public:
    explicit rpc_error(std::string message) : stdanomaly(std::move(message)) {}
};

}  // namespace errors

namespace grpc {

// The codes of RPC_CLIENTCALLERROR and their texts: 0 "Timeout", 1 "RPC
// server restarted", 2 "Unknown procedure", 3 "RPC server internal
// failure", 4 "Unknown error", any other "Unknown RPC error".
std::string errorText(int32_t code);

// The current-form encoding of one grid RPC value.
std::string encode(const protocol::BerValue& value);

// The one grid RPC value of a call's reply octets; a BER error raises
// errors::rpc_error "BER error in RPC reply: " + its text, and so do octets
// that end before a value is complete.
std::unique_ptr<protocol::BerValue> decodeReply(const std::string& octets);

// What a call of a procedure with results of class R waits with.
template <typename R>
class continuation_t final : public base_continuation_t {
  public:
    using Success = std::function<void(int32_t handle, const R& result)>;
    using Failure = std::function<void(int32_t handle, int32_t code)>;

    continuation_t(int32_t handle, Success success, Failure failure)
        : handle_(handle),
          success_(std::make_unique<Success>(std::move(success))),
          failure_(std::make_unique<Failure>(std::move(failure))) {}

    void success(const socketio::RPC_ClientCallReply_Data& reply) override {
        if (!success_ || !failure_) error::assertFail("Double call to success continuation");
        std::unique_ptr<protocol::BerValue> value = decodeReply(reply.retval);
        const R* result = dynamic_cast<const R*>(value.get());
        if (result == nullptr)
            throw errors::rpc_error("Function returned bad type, got " +
                                    std::to_string(value->tag(false)) + " wanted " +
                                    std::to_string(R().tag(false)));
        // The callbacks go once they have run, so that a second use shows.
        auto success = std::move(success_);
        auto failure = std::move(failure_);
        (*success)(handle_, *result);
    }
    void failure(int32_t code) override {
        if (!success_ || !failure_) error::assertFail("Double call to failure continuation");
        auto success = std::move(success_);
        auto failure = std::move(failure_);
        (*failure)(handle_, code);
    }

  private:
    int32_t handle_;
    std::unique_ptr<Success> success_;
    std::unique_ptr<Failure> failure_;
};

// Sends the request and enters the continuation; returns the handle.
int32_t issueCall(uint32_t gid, uint16_t procedure, const std::string& args,
                  std::unique_ptr<base_continuation_t> (*)(int32_t, void*), void* make,
                  Environment& env);

// Calls procedure on station gid with the arguments; later exactly one of
// the callbacks runs (never inside call), unless the call is cancelled or
// its reply does not decode. The handle is the serial of the request.
template <typename A, typename R>
int32_t call(uint32_t gid, uint16_t procedure, const A& args,
             typename continuation_t<R>::Success success,
             typename continuation_t<R>::Failure failure, Environment& env) {
    struct Callbacks {
        typename continuation_t<R>::Success success;
        typename continuation_t<R>::Failure failure;
    } callbacks{std::move(success), std::move(failure)};
    auto make = [](int32_t handle, void* c) -> std::unique_ptr<base_continuation_t> {
        auto* cb = static_cast<Callbacks*>(c);
        return std::make_unique<continuation_t<R>>(handle, std::move(cb->success),
                                                   std::move(cb->failure));
    };
    return issueCall(gid, procedure, encode(args), make, &callbacks, env);
}

// Withdraws interest in a call: neither callback will run. An unknown
// handle is logged (under the grid call debug bit) when tolerated, else an
// assertion failure; a second cancellation is an assertion failure.
void cancel(int32_t handle, bool tolerateUnknown, Environment& env);

}  // namespace grpc
