// The real server a porter benchmark runs against, started once for the
// run on loopback, with the admin's session and the tools' login words.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_requests.h"
#include "tests/kvtools/served_tools.h"

namespace porterbench {

struct ServedBench {
    ServedBench() {
        if (!servedstack::startServers(d, port.port(), servedtools::kPassword).empty())
            std::abort();
        reconnect();
        comquery::grantWrites(true);
    }

    // A fresh session: the front end lets an idle one go while a long
    // export or import runs.
    void reconnect() {
        session = servedstack::logIn(port.port(), "admin", servedtools::kPassword, "bench");
    }

    std::string create(const std::string& parent, const std::string& className,
                       tqlquery::PropertyList properties) {
        auto* request = new tqlquery::Create(parent, className, std::move(properties));
        session->send(*request);
        session->await(*request);
        const std::string id = request->newId();
        request->release();
        return id;
    }

    std::vector<std::string> login() const {
        return {"-s", "127.0.0.1", "-p", std::to_string(port.port()),
                "-l", "admin",     "-P", servedtools::kPassword};
    }

    servedtools::Daemon d{servedtools::Daemon::allPrograms()};
    testsupport::LoopbackPort port;
    std::unique_ptr<comquery::Session> session;
};

// The benchmark's one server of kind S, made at its first use; a start that
// fails ends the run with its text.
template <class S>
S& served() {
    try {
        static S s;
        return s;
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "server: %s\n", e.toString().c_str());
        std::abort();
    }
}

}  // namespace porterbench
