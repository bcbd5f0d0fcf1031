// The front end's process-wide objects that exist before its main routine
// runs: its time constants, the run cookie of the grid call transport, the
// check-in timing, the connection gauges that main puts up around its loop,
// the in-flight count of check-in results, the housekeeping timer, and the
// tables that its code fills while it runs: the list of its connections, the
// asynchronous requests that wait for a sibling's reply and the connections
// that wait for one.
//
// The tables hold the front end's protocol states by pointer only, so the
// program's own types are not needed here.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>

#include "common/meter.h"
#include "common/utime.h"
#include "io/timer.h"
#include "tql/metrics.h"

// The driver of one connection of the front end, defined by the program.
class ProtocolState;

namespace queues {
class event;
}

namespace frontend {

// What each time constant is for.
enum class Interval { housekeeping, halfDay, gridRequestShort, gridRequestLong };

struct TimeConstant {
    Interval use;
    int32_t seconds;
};

// The table the constants come from.
inline constexpr TimeConstant TIME_CONSTANTS[] = {
    {Interval::housekeeping, 600},
    {Interval::halfDay, 43200},
    {Interval::gridRequestShort, 10},
    {Interval::gridRequestLong, 60},
};

// The value of one constant, as a time span.
const utime& interval(Interval use);

// Differs from run to run: seconds plus microseconds of the clock at start.
uint32_t runCookie();

// "checkin" / "transact": one sample per check-in the database acknowledged.
// A static object, so that it waits among the pending metrics until the
// program publishes them and is listed from then on.
meter::MilliSecondTiming& checkinTransact();
// The check-in's duration in whole milliseconds, rounded to the nearest.
void sampleCheckin(const utime& duration);

// Check-in result data points passed on and not yet seen finished.
extern uint32_t inflightResults;

// Every live protocol state in the order of creation: a state enters at the
// end when it is made, keeps its position and leaves when it is destroyed.
// Its length is the number of connections.
using ConnectionList = std::list<ProtocolState*>;
ConnectionList& connectionList();

// A protocol state's request to a sibling that waits for the reply: the
// reply event with the request's serial goes to the callback, with the
// caller's two values.
struct AsyncRequest {
    using Callback = void (*)(ProtocolState* state, const queues::event& reply, int32_t first,
                              int32_t second);
    int32_t first;
    ProtocolState* state;
    Callback callback;
    int32_t second;
    // The entry goes when the first reply arrives; otherwise it stays for
    // further replies to the same serial.
    bool removeOnReply;
};

// Serial of the request (the event id of the reply) to the waiting request.
using AsyncRequestTable = std::map<int32_t, AsyncRequest>;
AsyncRequestTable& pendingRequests();

// Serial of a request to a sibling to the protocol state that waits for its
// reply.
using ParentBlockTable = std::map<int32_t, ProtocolState*>;
ParentBlockTable& parentBlocks();

// "conn" with the gauges "cur" (the number of connections) and "inflight"
// (inflightResults); made by main before its loop.
class ConnectionMetrics {
  public:
    // "cur" reads the length of connectionList().
    ConnectionMetrics();
    // "cur" reads the callback.
    explicit ConnectionMetrics(std::function<uint64_t()> connectionCount);

    meter::Group group;
    meter::IntegerGaugeCallback cur;
    meter::IntegerGaugeCallback inflight;
};

// Without deadline until main arms it (now + the housekeeping interval).
io::Timer& housekeepingTimer();

}  // namespace frontend
