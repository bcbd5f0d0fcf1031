// The object model's way out of the database server: the messages it
// sends to other server programs go through this interface, which the
// server core implements over its child queue and the tests fake. The
// object model never sees the queue itself.
#pragma once

#include <cstdint>

#include "common/identifiers.h"

namespace dbcache {

class ServerPort {
  public:
    virtual ~ServerPort();
    // DELETE_TIMESERIES (27) with the series to kelvun-tsdb (queue 20),
    // without waiting for its answer.
    virtual void sendDeleteTimeseries(uint32_t series) = 0;
    // The next version stamp of the server's version counter, for a
    // change the object model makes of its own accord.
    virtual tql::version_t newVersion() = 0;
};

// The port the object model uses; the caller keeps it alive while it is
// installed. Null uninstalls it. Using the port while none is installed
// is an assertion.
void setServerPort(ServerPort* port);
ServerPort& serverPort();

}  // namespace dbcache
