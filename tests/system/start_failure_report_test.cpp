// The whole server started on a created database whose object database
// kelvun-dbms refuses (its header overwritten): what the refusing program
// said reaches where the daemon was started from, with the program's name,
// in the foreground on the terminal and in the daemon's modes in the system
// log as well, and the log's last fatal line names that program, not one
// that failed after it for want of the database.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/platform/datagrams.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/system/created_database.h"

namespace {

using kelvund::daemontest::Daemon;
using testsupport::Datagrams;

const char* const kPassword = "refused-admin";

// The rest of the log's line from at on, without its line end.
std::string restOfLine(const std::string& log, std::size_t at) {
    std::string text = log.substr(at, log.find('\n', at) - at);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// What the program said: the text after "Process [name]: " of its first
// "Caught: " line in the log; empty when there is none.
std::string caughtOf(const std::string& log, const std::string& name) {
    const std::string head = "Process [" + name + "]: ";
    const std::size_t at = log.find(head + "Caught: ");
    return at == std::string::npos ? "" : restOfLine(log, at + head.size());
}

// The text of the log's last line that holds "Fatal error: ".
std::string lastFatal(const std::string& log) {
    const std::string head = "Fatal error: ";
    const std::size_t at = log.rfind(head);
    return at == std::string::npos ? "" : restOfLine(log, at + head.size());
}

class RefusedStart : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(front.port(), 0);
        ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, kPassword, front.port()));
        std::fstream odb(d.dir() + "/main.odb", std::ios::in | std::ios::out | std::ios::binary);
        odb.write("not a database header", 21);
        ASSERT_TRUE(odb.good());
    }

    // The refusal the run said: the program's "Caught: " text, checked
    // against the log's last fatal line.
    std::string refusal() {
        EXPECT_EQ(d.waitExit(), 1) << d.log() << d.errors();
        const std::string log = d.log();
        EXPECT_EQ(kelvund::daemontest::countOf(log, "All children up and running"), 0) << log;
        const std::string caught = caughtOf(log, "dbms");
        EXPECT_NE(caught, "") << log;
        EXPECT_EQ(lastFatal(log), "kelvun-dbms failed at the start: " + caught) << log;
        return caught;
    }

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort front;
};

TEST_F(RefusedStart, TheTerminalNamesTheRefusingProgramAndItsReason) {
    d.start();
    const std::string caught = refusal();
    const std::string errors = d.errors();
    EXPECT_NE(errors.find("Kelvun fatal error: kelvun-dbms failed at the start: " + caught +
                          "\nKelvun: Failed initializing.\n"),
              std::string::npos)
        << errors;
}

TEST_F(RefusedStart, TheSystemLogNamesItInTheDaemonsModes) {
    Datagrams syslog(d.dir() + "/syslog");
    ASSERT_TRUE(syslog.bound());
    d.setEnv("KELVUN_SYSLOG_SOCKET", syslog.address());
    d.start({"-p", d.dir() + "/kelvun.pid"});
    const std::string caught = refusal();
    const std::string wanted = "<27>Kelvun: kelvun-dbms failed at the start: " + caught;
    bool found = false;
    std::string seen;
    // The program has ended: whatever it sent is there already.
    while (std::optional<std::string> entry = syslog.next(0)) {
        seen += *entry + "\n";
        found = found || *entry == wanted;
    }
    EXPECT_TRUE(found) << seen;
    // Where the starter was started from too.
    EXPECT_NE(d.errors().find("Kelvun fatal error: kelvun-dbms failed at the start: " + caught),
              std::string::npos)
        << d.errors();
}

}  // namespace
