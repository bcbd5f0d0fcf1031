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
// What the registry needs of the rest of the program (the RPC transport's
// call execution, the log and the debug-log mask) comes through Environment,
// so that the handlers can be driven without a transport.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "queues/messages.h"

namespace grpc {

// The log class of the grid call debug lines, and the bit of the debug-log
// mask that enables them.
constexpr uint32_t kDebugLogClass = 0x1000000;

// One incoming call while it is served; driven by the call execution of the
// RPC transport.
class RPCHandlerBase {
  public:
    virtual ~RPCHandlerBase();
    // Begins the call; true when it is finished at once.
    virtual bool start() = 0;
    // An event that may belong to the call in progress; true when taken.
    virtual bool handleEvent(const queues::event& e) = 0;
    // The encoded result of a finished call.
    virtual std::string result() const = 0;
};

class rpc_handler_factory_base_t {
  public:
    virtual ~rpc_handler_factory_base_t();
    // A handler for the call of serial inresponse from the station
    // caller_gid with its encoded arguments.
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
    // The RPC transport's execution of one call with the factory of its
    // procedure: creates, starts and answers or keeps the handler.
    virtual void executeCall(const queues::event_of<queues::RPC_PROCEDURECALL>& call,
                             rpc_handler_factory_base_t& factory) = 0;
    // One log line; class 0 is an ordinary line.
    virtual void log(const std::string& text, uint32_t logClass) = 0;
    virtual uint32_t debugLogMask() const = 0;
};

// The program's own log (log_message) and log mask; the RPC transport adds
// the call execution.
class ProgramEnvironment : public Environment {
  public:
    void log(const std::string& text, uint32_t logClass) override;
    uint32_t debugLogMask() const override;
};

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
