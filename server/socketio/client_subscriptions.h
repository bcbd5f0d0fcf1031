// The subscriptions of a client connection.
//
// The database keys a subscription by the serial of its select, so the
// connection keeps the serial of every subscribing select under the
// client's request number: a forget names that serial, and the
// subscriptions still kept when the connection goes are forgotten then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

namespace socketio {

// The serials of a connection's subscribing selects by the client's
// request number, oldest first. When it goes, each serial still kept is
// forgotten at the database (no answer awaited).
class ClientSubscriptions {
  public:
    ClientSubscriptions() = default;
    ClientSubscriptions(const ClientSubscriptions&) = delete;
    ClientSubscriptions& operator=(const ClientSubscriptions&) = delete;
    ~ClientSubscriptions();

    void keep(int32_t request, int32_t serial) { kept_[request].push_back(serial); }
    // The oldest serial kept under the request number, no longer kept; 0
    // when none.
    int32_t take(int32_t request);
    std::size_t size() const;

  private:
    std::map<int32_t, std::deque<int32_t>> kept_;
};

}  // namespace socketio
