// What the tests of the command-line tools against the real servers share:
// running a tool as its own process without a terminal, a database made by
// the creation tool, and the daemon with the real database, time-series and
// front-end servers on it, with an administrator's session for the test's
// own requests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/data_queries.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "common/units.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tql/value_codec.h"

namespace servedtools {

using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;

inline const char* const kPassword = "tool-served-pw";

struct ProgramRun {
    int status;
    std::string out;
    std::string errors;
};

// Runs the program of the build in dir with the words, without a terminal;
// standard input is the file input (empty: /dev/null).
inline ProgramRun runProgram(const std::string& dir, const std::string& program,
                             const std::vector<std::string>& words, const std::string& input = "") {
    const std::string out = dir + "/" + program + ".out", err = dir + "/" + program + ".err";
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::dup2(in, 0);
        ::setsid();
        std::vector<std::string> all{std::string(KELVUN_BIN_DIR) + "/" + program};
        all.insert(all.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, readFile(out), readFile(err)};
}

inline int createDatabases(const std::string& dir, std::string& output) {
    const std::string out = dir + "/createdb.out";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setenv("KELVUN_INITIAL_ADMIN_PASSWORD", kPassword, 1);
        std::string tool = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
        std::string d = dir;
        char dashD[] = "-d", dashF[] = "-f";
        char* argv[] = {tool.data(), dashD, d.data(), dashF, nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    output = readFile(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline protocol::Property text(const std::string& name, const std::string& value) {
    protocol::Property p;
    tql::encode(p, name, 6, value);
    return p;
}

inline protocol::Property flag(const std::string& name, bool value) {
    protocol::Property p;
    tql::encode(p, name, 1, value);
    return p;
}

inline protocol::Property enumeration(const std::string& name, uint32_t type, uint32_t value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}

// An agent check of the type: 0 continuous, 4 sawtooth, 2 enum data.
// Measuring checks carry their unit.
inline tqlquery::PropertyList agentCheck(const std::string& name, uint32_t checkType) {
    tqlquery::PropertyList list{text("agentId", name), text("name", name),
                                enumeration("checkType", 0x10012, checkType), flag("active", true)};
    if (checkType == 0 || checkType == 4 || checkType == 7) {
        const std::string blob = units::Unit(std::string("s")).toBlob();
        protocol::Property unit;
        tql::encode(unit, "unit", 12, std::vector<uint8_t>(blob.begin(), blob.end()));
        list.push_back(unit);
    }
    return list;
}

// A create that keeps the server's texts of a refusal.
class TellingCreate : public tqlquery::Create {
  public:
    using Create::Create;
    void onError(int32_t code, const std::list<std::string>& texts) override {
        (void)code;
        for (const std::string& t : texts) why += t + "; ";
    }
    std::string why;
};

class Served : public ::testing::Test {
  protected:
    void SetUp() override {
        d.linkReal("kelvun-dbms");
        d.linkReal("kelvun-tsdb");
        d.linkReal("kelvun-socketio");
        std::string output;
        ASSERT_EQ(createDatabases(d.dir(), output), 0) << output;
        d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
        d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
        d.setSetting("socketio_bind_port", std::to_string(port.port()));
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
        session =
            comquery::login(factory(), "127.0.0.1", port.port(), "test", "admin", kPassword, "");
        comquery::grantWrites(true);
    }
    void TearDown() override { comquery::grantWrites(false); }

    static comquery::StreamFactory factory() {
        return [](const std::string& host, uint16_t p) {
            return std::unique_ptr<old_protocol::BasicIo>(old_protocol::openBufferIo(host, p));
        };
    }

    std::string create(const std::string& parent, const std::string& className,
                       tqlquery::PropertyList properties) {
        auto* request = new TellingCreate(parent, className, std::move(properties));
        session->send(*request);
        const int32_t status = session->await(*request);
        const std::string id = request->newId();
        const std::string why = request->why;
        request->release();
        EXPECT_EQ(status, 0) << className << " " << tql::errorText(status) << ": " << why;
        return id;
    }

    // Stores the intervals in the object's series; the put's status.
    int32_t put(const std::string& id, const std::string& series, int32_t dataType,
                dataquery::PutData::Intervals intervals) {
        auto* request = new dataquery::PutData(id, series, dataType, std::move(intervals));
        int32_t status = -1;
        try {
            session->send(*request);
            status = session->await(*request);
        } catch (const error::Exception& e) {
            ADD_FAILURE() << "put: " << e.toString() << "\n" << d.log();
        }
        request->release();
        return status;
    }

    // The data type of the object's series (-1 when refused).
    int32_t dataTypeOf(const std::string& id, const std::string& series) {
        auto* request = new dataquery::GetData(id, series, 0, 2147483647, 0, 0, true);
        session->send(*request);
        session->await(*request);
        const int32_t type = request->dataType();
        request->release();
        return type;
    }

    std::vector<std::string> login() const {
        return {"-s", "127.0.0.1", "-p", std::to_string(port.port()),
                "-l", "admin",     "-P", kPassword};
    }

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort port;
    std::unique_ptr<comquery::Session> session;
};

}  // namespace servedtools
