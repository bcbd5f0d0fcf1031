/*
 * Holds the front end's process-wide state: time intervals, a start cookie, check-in timing,
 * connection and request tables, and a timer. The tables and intervals are function-local statics,
 * built at first use, so other static constructors can reach them safely in any order. The cookie,
 * check-in metrics and timer are namespace-scope objects instead.
 */
#include "tql/frontend_tables.h"

#include "common/errors.h"

namespace frontend {

namespace {

struct Intervals {
    utime values[std::size(TIME_CONSTANTS)];
    Intervals() {
        for (std::size_t i = 0; i < std::size(TIME_CONSTANTS); ++i)
            values[i] = utime(TIME_CONSTANTS[i].seconds, 0);
    }
};

const Intervals& intervals() {
    static const Intervals all;
    return all;
}

uint32_t startCookie() {
    uint32_t seconds = static_cast<uint32_t>(utime_now().sec);
    uint32_t micros = static_cast<uint32_t>(utime_now().usec);
    // Unsigned addition, so a sum past 32 bits wraps around harmlessly.
    return seconds + micros;
}

// Built with the other statics before main.
const uint32_t cookie = startCookie();

struct Checkin {
    meter::Group group{nullptr, "checkin"};
    meter::MilliSecondTiming transact{&group, "transact", "ms", "Completed checkin transactions"};
};

// Built before main: it waits on the registry's pending lists, which need no
// construction of their own, until the program publishes its metrics.
Checkin checkin;

io::Timer timer;

}  // namespace

uint32_t inflightResults = 0;

const utime& interval(Interval use) {
    for (std::size_t i = 0; i < std::size(TIME_CONSTANTS); ++i)
        if (TIME_CONSTANTS[i].use == use) return intervals().values[i];
    error::assertFail("unknown interval");
}

uint32_t runCookie() { return cookie; }

meter::MilliSecondTiming& checkinTransact() { return checkin.transact; }

void sampleCheckin(const utime& duration) {
    // Rounds microseconds to the nearest millisecond: 2 s and 1500 us give 2000 + 2000 / 1000 =
    // 2002. Widening sec first keeps the product from overflowing a 32-bit type.
    checkinTransact().sample(static_cast<uint64_t>(static_cast<int64_t>(duration.sec) * 1000 +
                                                   (duration.usec + 500) / 1000));
}

ConnectionList& connectionList() {
    static ConnectionList list;
    return list;
}

AsyncRequestTable& pendingRequests() {
    static AsyncRequestTable table;
    return table;
}

ParentBlockTable& parentBlocks() {
    static ParentBlockTable table;
    return table;
}

// Calling connectionList() here builds the list before the metrics that hold a reference to it;
// the size is read anew at each call of the function.
ConnectionMetrics::ConnectionMetrics()
    : ConnectionMetrics([&list = connectionList()] { return static_cast<uint64_t>(list.size()); }) {
}

ConnectionMetrics::ConnectionMetrics(std::function<uint64_t()> connectionCount)
    : group(nullptr, "conn"),
      cur(&group, "cur", "", "Number of currect connections", std::move(connectionCount)),
      inflight(&group, "inflight", "", "Number of check-in result datapoints currently in-flight",
               [] { return static_cast<uint64_t>(inflightResults); }) {}

io::Timer& housekeepingTimer() { return timer; }

}  // namespace frontend
