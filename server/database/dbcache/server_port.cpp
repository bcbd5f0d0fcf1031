/*
 * Holds one process-wide port pointer, null at start, that setServerPort replaces and serverPort
 * checks on each use; it is borrowed, so no port is destroyed from here.
 */
#include "server/database/dbcache/server_port.h"

#include "common/errors.h"
#include "queues/qdialog.h"

namespace dbcache {

namespace {

ServerPort* installed = nullptr;

}  // namespace

ServerPort::~ServerPort() = default;

void timeoutWaiting(queues::event_t reply) {
    throw errors::remote_error("Timeout waiting for " + queues::eventTypeName(reply));
}

void setServerPort(ServerPort* port) { installed = port; }

ServerPort& serverPort() {
    if (installed == nullptr) error::assertFail("No server port installed for the object model");
    return *installed;
}

}  // namespace dbcache
