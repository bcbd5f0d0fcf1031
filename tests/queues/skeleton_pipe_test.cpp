// The same server program in miniature over an event stream on its standard
// input and output, as the small child programs talk to their parent; and
// the crash report that a dying child leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "io/exceptions.h"
#include "io/process.h"
#include "io/selector.h"
#include "mini_server.h"
#include "queues/event_stream.h"
#include "queues/messages.h"

namespace {

// The test is the parent: it reads the child's events from the child's
// standard output and writes to its standard input.
class PipeChild {
  public:
    explicit PipeChild(const std::string& program) {
        io::ProcessDescription launch(program);
        launch.arguments = {"pipe"};
        launch.stdinMode = io::ProcessDescription::PIPE;
        launch.stdoutMode = io::ProcessDescription::PIPE;
        launch.stderrMode = io::ProcessDescription::PIPE;
        // In a sanitizer build the crash handler, not the sanitizer, takes
        // the faults (no effect otherwise).
        launch.environment["ASAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
        proc = std::make_unique<io::Process>(launch);
        stream = std::make_unique<protocol::ioprim>(&proc->stdoutStream(), &proc->stdinStream());
        // Taken now: an output stream nobody has taken is drained.
        (void)proc->stderrStream();
    }

    std::unique_ptr<queues::event> next() {
        io::waitReady(&proc->stdoutStream(), utime(20, 0));
        std::unique_ptr<queues::event> e;
        *stream >> e;
        return e;
    }

    void send(const queues::event& e) {
        *stream << e;
        stream->flush();
    }

    // The next log line, skipping nothing: any other event fails.
    std::string nextLog() {
        auto e = next();
        EXPECT_EQ(e->type, queues::SYSTEM_LOG_REQUEST);
        if (e->type != queues::SYSTEM_LOG_REQUEST) return "";
        return static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload.msg;
    }

    // Answers the start-up's configuration request.
    void startUp() {
        EXPECT_EQ(nextLog(), "Skeleton running");
        auto supports = next();
        EXPECT_EQ(supports->type, queues::SUPPORTS_METRICS);
        auto request = next();
        ASSERT_EQ(request->type, queues::REQUEST_SERVER_CONFIGURATION);
        EXPECT_EQ(request->inresponse, 3);
        control::Server_Configuration_Fields config;
        config.host_name = "pipe-host";
        config.log_mask = 0x10;
        // Over a pipe the answer names its sender as the parent writes it.
        send(queues::event_of<queues::SERVER_CONFIGURATION>(0, request->inresponse, config));
        EXPECT_EQ(nextLog(), "configured pipe-host");
    }

    std::string stderrText() {
        std::string all;
        io::PipeIStream& err = proc->stderrStream();
        for (;;) {
            try {
                io::waitReady(&err, utime(20, 0));
                const char* p;
                std::size_t n = err.readBegin(p);
                all.append(p, n);
                err.readCommit(n);
            } catch (const io::EEndOfStream&) {
                return all;
            }
        }
    }

    int exitCode() {
        io::waitReady(proc.get(), utime(20, 0));
        return proc->exitCode();
    }

    std::unique_ptr<io::Process> proc;
    std::unique_ptr<protocol::ioprim> stream;
};

const std::string kChild = std::string(KELVUN_BIN_DIR) + "/kelvun-skeleton-child";

void servesItsParent(std::unique_ptr<PipeChild>& holder) {
    holder = std::make_unique<PipeChild>(kChild);
    PipeChild& c = *holder;
    c.startUp();
    c.send(queues::event_of<queues::GET_METRIC>(0, 41, {{"metering", "time"}}));
    auto timing = c.next();
    ASSERT_EQ(timing->type, queues::RETURN_METRIC_TIMING);
    EXPECT_EQ(timing->inresponse, 41);
    EXPECT_EQ(static_cast<queues::event_of<queues::RETURN_METRIC_TIMING>&>(*timing).payload.n, 0u);

    // A synchronous request over the pipe keeps what arrives meanwhile.
    c.send(queues::event_of<queues::RETURN_PURE_ENTROPY>(0, 0, "config"));
    auto request = c.next();
    ASSERT_EQ(request->type, queues::REQUEST_SERVER_CONFIGURATION);
    c.send(queues::event_of<queues::RETURN_PSEUDO_RANDOM>(0, 7, "meanwhile"));
    control::Server_Configuration_Fields config;
    config.host_name = "second";
    config.log_mask = 0x14;
    c.send(queues::event_of<queues::SERVER_CONFIGURATION>(0, request->inresponse, config));
    EXPECT_EQ(c.nextLog(), "configured second");
    EXPECT_EQ(c.nextLog(), "general debug line");
    EXPECT_EQ(c.nextLog(), "got 14 from 0 re 7: meanwhile");

    // The end of its input ends the child.
    c.proc->stdinStream().close();
    EXPECT_EQ(c.nextLog(), "parent stream ended");
    EXPECT_EQ(c.exitCode(), 0);
    EXPECT_NE(c.stderrText().find("Log: Skeleton starting\n"), std::string::npos);
}

TEST(SkeletonPipe, ServesItsParentOverStandardStreams) {
    std::unique_ptr<PipeChild> c;
    try {
        servesItsParent(c);
    } catch (const error::Exception& e) {
        FAIL() << e.text() << "\n" << (c ? c->stderrText() : "");
    }
}

// At start-up the failed configuration request ends the program.
TEST(SkeletonPipe, AReplyOfAnotherTypeFailsTheStart) {
    PipeChild c(kChild);
    auto running = c.nextLog();
    (void)c.next();
    auto request = c.next();
    ASSERT_EQ(request->type, queues::REQUEST_SERVER_CONFIGURATION);
    c.send(queues::event_of<queues::SUPPORTS_METRICS>(0, request->inresponse, 0));
    EXPECT_EQ(c.exitCode(), 1);
    EXPECT_NE(c.stderrText().find("failed: Dialog to main, sent "
                                  "REQUEST_SERVER_CONFIGURATION expected SERVER_CONFIGURATION got "
                                  "SUPPORTS_METRICS uid=3\n"),
              std::string::npos)
        << c.stderrText();
}

struct CrashCase {
    const char* command;
    int signal;
    const char* reason;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.command; }

class SkeletonCrash : public ::testing::TestWithParam<CrashCase> {};

// The dump lies next to the executable: a copy in a directory of its own
// keeps parallel runs apart, and a "." in the directory name stays.
TEST_P(SkeletonCrash, LeavesItsReportAndEndsAbnormally) {
    const std::string dir = skeleton::makeTempDirectory("crash.d");
    ASSERT_FALSE(dir.empty());
    const std::string program = dir + "/kelvun-skeleton-child";
    std::filesystem::copy_file(kChild, program);
    const std::string dump = program + ".dmp";
    {
        PipeChild c(program);
        c.startUp();
        c.send(queues::event_of<queues::RETURN_PURE_ENTROPY>(0, 0, GetParam().command));
        const std::string text =
            "An application error has been detected. Please report this "
            "error and submit the dump file in '" +
            dump + "' along with your error report";
        // The callback's line reaches the parent; the text also goes to
        // standard error.
        EXPECT_EQ(c.nextLog(), "Crash: " + text);
        EXPECT_EQ(c.exitCode(), 128 + GetParam().signal);
        EXPECT_NE(c.stderrText().find(text + "\n"), std::string::npos);
    }
    const std::string report = skeleton::readFile(dump);
    EXPECT_NE(report.find(std::string("Reason: ") + GetParam().reason), std::string::npos)
        << report;
    EXPECT_EQ(std::filesystem::status(dump).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SkeletonCrash,
                         ::testing::Values(CrashCase{"crash", SIGSEGV, "segmentation fault"},
                                           CrashCase{"abort", SIGABRT, "abort"},
                                           CrashCase{"throw", SIGABRT,
                                                     "uncaught exception or pure virtual call"}),
                         [](const auto& info) { return std::string(info.param.command); });

}  // namespace
