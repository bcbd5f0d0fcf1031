// The two process-wide tables that tie the sibling messages of grid calls
// to a program's code, and the handlers of the three messages that consult
// them:
//
//   handlerTable()       procedure number -> factory of a handler for one
//                        incoming call of that procedure (filled at start-up
//                        when the program registers as the procedure's
//                        handler, never emptied);
//   continuationTable()  serial of a call this program issued -> what waits
//                        for its outcome, or null once the call was
//                        cancelled; the entry goes with the first reply or
//                        error for the serial.
//
// The table owns the continuations: whoever takes an entry out destroys its
// continuation, also when the continuation's callback raises.
//
// Beside them the framework that serves incoming calls: a handler object
// per call, made by the procedure's factory, that decodes the arguments,
// does the work at once or in steps that each wait for a sibling reply,
// and encodes the result, which goes back to the station's call transport.
//
// What the registry needs of the rest of the program (sending to siblings,
// the log and the debug-log mask) comes through Environment, so that the
// handlers can be driven without a transport.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/identifiers.h"
#include "protocol/grid_protocol.h"
#include "queues/messages.h"

namespace grpc {

// The log class of the grid call debug lines, and the bit of the debug-log
// mask that enables them.
constexpr uint32_t kDebugLogClass = 0x1000000;

// What a handler of an incoming call returns from its steps: the sibling
// request it has just sent and now waits for ({serial, queue}), or, with
// queue -1, that the call is finished and its result ready.
struct progress_t {
    int32_t serial = 0;
    int32_t queue = -1;
    bool finished() const { return queue == -1; }
    friend bool operator<(const progress_t& a, const progress_t& b) {
        return a.serial < b.serial || (a.serial == b.serial && a.queue < b.queue);
    }
};
inline constexpr progress_t kFinished{0, -1};

// A procedure that cannot be served (its arguments do not decode, or its
// work failed); the caller gets the text as the procedure's failure.
class procedure_error : public error::MessageException {
  public:
    explicit procedure_error(std::string message) : MessageException(std::move(message)) {}
};

// One incoming call while it is served: started once, then given each
// sibling reply it waits for, until it is finished or raises
// procedure_error.
class RPCHandlerBase {
  public:
    RPCHandlerBase(int32_t inr, uint32_t callerGid) : inr(inr), callerGid(callerGid) {}
    virtual ~RPCHandlerBase();
    virtual progress_t start() = 0;
    // The reply awaited under key.
    virtual progress_t next(const progress_t& key, const queues::event& e) = 0;
    // The encoded result of a finished call.
    virtual void encodeResult(std::string& out) const = 0;

    // The serial of the RPC_PROCEDURECALL that started the call, and the
    // calling station.
    const int32_t inr;
    const uint32_t callerGid;
};

// The first complete grid RPC value of the octets, or null when they end
// before one is; a BER error raises protocol::EBer.
std::unique_ptr<protocol::BerValue> parseRpcValue(const std::string& octets);

// The one grid RPC value of the argument octets of a call from the station;
// raises procedure_error when there is none or it does not decode.
std::unique_ptr<protocol::BerValue> decodeArguments(const std::string& octets, uint32_t callerGid);

// A handler with arguments of class A and a result of class R (created
// empty, filled by the concrete handler's steps).
template <typename R, typename A>
class RPCHandler : public RPCHandlerBase {
  public:
    RPCHandler(int32_t inr, uint32_t callerGid, const std::string& octets)
        : RPCHandlerBase(inr, callerGid),
          args(argumentsOf(octets, callerGid)),
          result(std::make_unique<R>()) {}
    void encodeResult(std::string& out) const override {
        out = protocol::encodeGridMessage(*result);
    }

  protected:
    std::unique_ptr<A> args;
    std::unique_ptr<R> result;

  private:
    static std::unique_ptr<A> argumentsOf(const std::string& octets, uint32_t callerGid) {
        std::unique_ptr<protocol::BerValue> value = decodeArguments(octets, callerGid);
        if (dynamic_cast<A*>(value.get()) == nullptr)
            throw procedure_error("Argument type mismatch for procedure call from GID " +
                                  tql::gidToString(callerGid));
        return std::unique_ptr<A>(static_cast<A*>(value.release()));
    }
};

class rpc_handler_factory_base_t {
  public:
    virtual ~rpc_handler_factory_base_t();
    // A handler for the call of serial inresponse from the station
    // caller_gid with its encoded arguments.
    // Raises procedure_error when the handler cannot be made.
    virtual std::unique_ptr<RPCHandlerBase> create(int32_t inresponse, uint32_t caller_gid,
                                                   const std::string& args) = 0;
};

// The factory of handlers of class H, which is constructed from
// (inresponse, caller_gid, args).
template <typename H>
class rpc_handler_factory_t : public rpc_handler_factory_base_t {
  public:
    std::unique_ptr<RPCHandlerBase> create(int32_t inresponse, uint32_t caller_gid,
                                           const std::string& args) override {
        return std::make_unique<H>(inresponse, caller_gid, args);
    }
};

// What waits for the outcome of an issued call.
class base_continuation_t {
  public:
    virtual ~base_continuation_t();
    virtual void success(const socketio::RPC_ClientCallReply_Data& reply) = 0;
    virtual void failure(int32_t error) = 0;
};

// Factories are borrowed: they live as long as the program.
using HandlerTable = std::map<uint32_t, rpc_handler_factory_base_t*>;
using ContinuationTable = std::map<int32_t, std::unique_ptr<base_continuation_t>>;

HandlerTable& handlerTable();
ContinuationTable& continuationTable();

class Environment {
  public:
    virtual ~Environment();
    // The execution of one call with the factory of its procedure: spawn()
    // unless replaced.
    virtual void executeCall(const queues::event_of<queues::RPC_PROCEDURECALL>& call,
                             rpc_handler_factory_base_t& factory);
    // Sends a sibling message.
    virtual void send(const queues::event& e) = 0;
    // One log line; class 0 is an ordinary line.
    virtual void log(const std::string& text, uint32_t logClass) = 0;
    virtual uint32_t debugLogMask() const = 0;
    // The next request serial of the program's queue (the handle of a call
    // it issues, tql/grpc_call.h).
    virtual int32_t nextSerial();
};

// The program's own queue, log (log_message) and log mask.
class ProgramEnvironment : public Environment {
  public:
    void send(const queues::event& e) override;
    void log(const std::string& text, uint32_t logClass) override;
    uint32_t debugLogMask() const override;
};

// The handlers waiting for a sibling reply, under the {serial, queue} of
// the reply.
using InProgressTable = std::map<progress_t, std::unique_ptr<RPCHandlerBase>>;
InProgressTable& inProgressTable();

// Enters the factory under the procedure number (borrowed for the
// program's life) and registers the program as the procedure's handler
// with the station's call transport (RPC_HANDLERREGISTER to queue 4).
void registerProcedure(uint16_t function, rpc_handler_factory_base_t* factory, Environment& env);

// Serves one call: creates and starts the handler, then answers the
// transport (RPC_PROCEDURECALLREPLY or RPC_PROCEDURECALLFAILED, serial of
// the call) or keeps the handler until the reply it waits for.
void spawn(const queues::event_of<queues::RPC_PROCEDURECALL>& call,
           rpc_handler_factory_base_t& factory, Environment& env);

// Every sibling event of a serving program passes here first: calls, the
// replies and errors of issued calls, and the replies waiting handlers
// await are taken (true); anything else is left to the program.
bool dispatch(const queues::event& e, Environment& env);

// A call of a procedure of this program. A procedure without a handler
// raises error::EFatal; nothing is answered then.
void onProcedureCall(const queues::event_of<queues::RPC_PROCEDURECALL>& call, Environment& env);
// The reply to an issued call: its continuation (unless cancelled) gets the
// payload. A serial without an entry is logged and dropped.
void onClientCallReply(const queues::event_of<queues::RPC_CLIENTCALLREPLY>& reply,
                       Environment& env);
// The error that ends an issued call: its continuation (unless cancelled)
// gets the error code. A serial without an entry is logged and dropped.
void onClientCallError(const queues::event_of<queues::RPC_CLIENTCALLERROR>& error,
                       Environment& env);

}  // namespace grpc
