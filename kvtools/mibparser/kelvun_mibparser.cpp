// kelvun-mibparser: imports MIB module files into a server's object
// database, lists the imported modules or removes the unused ones.
#include <iostream>

#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "kvtools/mibparser/mib_importer.h"
#include "kvtools/mibparser/session_store.h"
#include "tql/standard_files.h"

int main(int argc, char** argv) {
    // Comes before a connection is opened: a new descriptor takes the lowest free number, so a
    // socket could otherwise land on 0, 1 or 2.
    tql::openClosedStandardFiles();
    const mibparser::Connector connect = [](const std::string& server, uint16_t port,
                                            const std::string& login, const std::string& password) {
        const comquery::StreamFactory factory = [](const std::string& host, uint16_t p) {
            return std::unique_ptr<old_protocol::BasicIo>(
                old_protocol::openBufferIo(host, p, old_protocol::toolReadTimeoutSeconds()));
        };
        std::unique_ptr<comquery::Session> session =
            comquery::login(factory, server, port, mibparser::kClientName, login, password, ".");
        // Copied out before the session is moved into the SessionStore; the braced list is
        // evaluated left to right, so asking for it there would go through an empty pointer.
        const std::string rootId = session->domainId();
        return mibparser::Connection{std::make_unique<mibparser::SessionStore>(std::move(session)),
                                     rootId};
    };
    const int status = mibparser::runMibParser(argc, argv, connect, std::cout, std::cerr);
    // The run's status passes through here, and the exit code is what this call returns.
    return tql::finishStandardOutput(std::cout, std::cerr, status);
}
