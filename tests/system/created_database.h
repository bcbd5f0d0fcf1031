// The whole server as make run starts it: every real program of the table
// linked into the daemon's directory, on a database that kelvun-createdb
// made there with the administrator's first password, the front end and
// the broadcaster on a port of the test's own; and its start, on this host
// or on one of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/cgi/program_run.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/named_netns.h"

namespace systemtest {

inline void setUpOnCreatedDatabase(kelvund::daemontest::Daemon& d, const std::string& password,
                                   uint16_t port) {
    const std::string bin = KELVUN_BIN_DIR;
    for (const std::string& p : kelvund::daemontest::Daemon::allPrograms())
        if (std::filesystem::exists(bin + "/" + p)) d.linkReal(p);
    const auto created = cgitest::runProgram(
        {bin + "/kelvun-createdb", "-d", d.dir(), "-f"},
        {"PATH=/usr/bin:/bin", "KELVUN_INITIAL_ADMIN_PASSWORD=" + password}, "", 60);
    ASSERT_EQ(created.status, 0) << created.out << created.err;
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
    d.addSetting("dbms_odbj = \"" + d.dir() + "/main.odbj\"");
    d.addSetting("socketio_bind_port = " + std::to_string(port));
    d.addSetting("broadcast_bind_port = " + std::to_string(port));
}

// Starts the server, and every program it starts, in the network namespace
// (none: the test's own), and waits until all of them are up.
inline void startServer(kelvund::daemontest::Daemon& d, const std::string& netns = {}) {
    {
        std::unique_ptr<testsupport::InNamespace> host;
        if (!netns.empty()) {
            host = std::make_unique<testsupport::InNamespace>(netns);
            ASSERT_TRUE(host->entered()) << netns;
        }
        d.start();
    }
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
}

}  // namespace systemtest
