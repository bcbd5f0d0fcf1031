#include "server/database/dbcache/server_port.h"

#include "common/errors.h"

namespace dbcache {

namespace {

ServerPort* installed = nullptr;

}  // namespace

ServerPort::~ServerPort() = default;

void setServerPort(ServerPort* port) { installed = port; }

ServerPort& serverPort() {
    if (installed == nullptr) error::assertFail("No server port installed for the object model");
    return *installed;
}

}  // namespace dbcache
