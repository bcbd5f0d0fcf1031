// One client connection of the web server and the selector that the
// connection loop, the connections and their request handlers share. Every
// selectable of a connection is added under the connection's position in
// the loop's list; the loop's own under the list's end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "common/utime.h"
#include "io/listen_socket.h"
#include "io/selector.h"
#include "io/socket.h"
#include "io/timer.h"
#include "websrv/request.h"
#include "websrv/response.h"

namespace websrv {

class WebObject;
struct connection_t;

using ConnectionList = std::list<connection_t*>;
using ConnectionKey = ConnectionList::iterator;
using WebSelector = io::Selector<ConnectionKey>;

struct connection_t {
    // Accepts the waiting client (raises the accept error); the id comes
    // from the counter of all records made.
    connection_t(io::ListenSocket& listener, const std::string& serverString);
    connection_t(const connection_t&) = delete;
    connection_t& operator=(const connection_t&) = delete;

    // The client's address as dotted decimal text.
    const std::string& peer() const { return socket.name; }
    // Whom the client's place is counted for (Places, sharerOf): the local
    // account that owns its socket, or its address; told once at the accept.
    std::string sharer;
    // The local account the kernel found owning the client's socket at the
    // accept; none for a client of another host, or one whose socket had
    // already gone when it was asked.
    std::optional<uid_t> localOwner;

    http::Request request;
    http::Response response;
    WebObject* webObject = nullptr;  // owned by the loop
    io::Socket socket;
    io::Timer timer;
    utime acceptedAt;
    // The timer's deadline is the earlier of two. idleDeadline: the end of
    // the wait for the request's head (counted from its first byte, not
    // moved by later ones) or, once a handler runs, time_out after its last
    // event. rateCheckAt: while a handler waits for the body, the end of the
    // window in which the client must send its share of it.
    utime idleDeadline;
    utime rateCheckAt = utime_never;
    uint64_t rateMark = 0;  // body bytes received when the window began
    // When the connection's current wait for a request began: the oldest
    // such wait is the first to give way to a new client.
    utime waitingSince;
    // When the current request's handler began: of the connections that
    // hold a place for a client, the one held longest gives way first.
    utime holdingSince;
    // The last event of the current request's handler (its start, its
    // client's or its program's streams): an answer its client has left
    // unread since a moment ago is no longer under way.
    utime lastActive;
    // The client ended its sending side while its request was answered: it
    // may have gone, and at the maximum it gives way first.
    bool inputEnded = false;
    // Let in while every place was taken, it waits outside the places until
    // its request head is in: it then takes a place or is closed.
    bool claimant = false;
    // A request head has come whole on the connection: until then it has
    // asked nothing, and at the maximum it gives way before those that have.
    bool asked = false;
    // When the first bytes of its first request head came.
    utime headBegan = utime_never;
    uint32_t id;

    static uint32_t nextConnectionId;
};

}  // namespace websrv
