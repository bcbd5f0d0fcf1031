// What the tests of the command-line tools against the real servers share
// beyond the served stack: agent checks, the series of an object, the login
// words of a tool, and the time zone of its runs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cgi/data_queries.h"
#include "common/units.h"
#include "tests/support/served_stack.h"

namespace servedtools {

using servedstack::Daemon;
using servedstack::enumeration;
using servedstack::flag;
using servedstack::ProgramRun;
using servedstack::readFile;
using servedstack::runProgram;
using servedstack::text;

inline const char* const kPassword = "tool-served-pw";

// A document or an input file of a test, written whole.
inline void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

// How often part stands in text, counted from every place it begins.
inline std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The writing end of a FIFO a program reads its document from, opened once
// the program opens the other end: a program that ended early leaves the
// rest unwritten, not the test ended by the signal of a pipe nobody reads.
class FifoWriter {
  public:
    explicit FifoWriter(const std::string& fifo) : fd_(::open(fifo.c_str(), O_WRONLY)) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &old_);
    }
    ~FifoWriter() {
        close();
        ::sigaction(SIGPIPE, &old_, nullptr);
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

    bool opened() const { return fd_ >= 0; }
    // All of text, or as much as the reader took before it went.
    void write(const std::string& text) {
        for (std::size_t at = 0; fd_ >= 0 && at < text.size();) {
            const ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    // The end of the document.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    struct sigaction old_ = {};
};

// The time zone of the tool's runs while it lives, the earlier one after.
class ZoneOfRuns {
  public:
    explicit ZoneOfRuns(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
    }
    ~ZoneOfRuns() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
    }

  private:
    std::optional<std::string> saved_;
};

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

// How runChild starts a program: a standard file closed, standard output
// on a named file, a limit on the files it may write.
struct ChildSetup {
    std::string input = "/dev/null";
    std::string output;  // empty: a file in dir, read back as the run's out
    int closed = -1;     // 0, 1 or 2: that descriptor closed at start
    rlim_t fileSize = RLIM_INFINITY;
    // When not 0: a program still running after this many seconds is
    // killed, and the run's status is -1.
    int deadlineSeconds = 0;
};

// Runs the build's program in dir as runProgram does, set up as asked.
inline ProgramRun runChild(const std::string& dir, const std::string& program,
                           const std::vector<std::string>& words, const ChildSetup& setup) {
    std::vector<std::string> all{std::string(KELVUN_BIN_DIR) + "/" + program};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir + "/child.out", err = dir + "/child.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        const std::string& to = setup.output.empty() ? out : setup.output;
        ::dup2(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        ::dup2(::open(setup.input.c_str(), O_RDONLY), 0);
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        const struct rlimit bound { setup.fileSize, setup.fileSize };
        if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(125);
        if (setup.closed >= 0) ::close(setup.closed);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    bool late = false;
    if (setup.deadlineSeconds > 0) {
        const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        pollfd ready{exited, POLLIN, 0};
        late = exited >= 0 && ::poll(&ready, 1, setup.deadlineSeconds * 1000) == 0;
        if (late) ::kill(pid, SIGKILL);
        if (exited >= 0) ::close(exited);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (late) return {-1, readFile(out), readFile(err)};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            setup.output.empty() ? readFile(out) : std::string(), readFile(err)};
}

class Served : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServers(kPassword));
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword, "test"));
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
};

}  // namespace servedtools
