/*
 * Starts real child processes, shell scripts or the helper program KELVUN_TEST_CHILD, and checks
 * what they print, how they end and whether they are reaped. A request made by shell() or
 * testChild() is either run to its end by runCollecting(), which returns output and exit code, or
 * spawned into a ChildProcess that the test holds while it signals, kills or lets go of the child.
 * The helper's first argument picks what it does, and its printed lines are the evidence compared.
 * Waiting goes through poll with a time limit, so a stuck child fails a test instead of hanging
 * the run. The orphan count is shared by the whole process, so tests compare it with a value taken
 * at their start.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/completions.h"
#include "platform/process_init.h"
#include "tests/param_names.h"
#include "tests/support/scratch.h"

namespace {

using Clock = std::chrono::steady_clock;
// Limits a whole wait, not one poll: loops fix their end time once and pass it to remainingMs on
// each turn, so a child that prints bit by bit cannot stretch the wait.
constexpr auto kDeadline = std::chrono::seconds(20);

// Clamped at 0 because poll takes a negative timeout as no limit: a deadline passed by 1500 ms
// would give -1500 and wait for good, whereas 0 only checks the state now.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Everything until the end of the pipe (or the deadline).
std::string readAll(int fd) {
    auto deadline = Clock::now() + kDeadline;
    std::string data;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r <= 0) {
            ADD_FAILURE() << "no end of output in time";
            return data;
        }
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read of 0 comes only after every copy of the write end is closed, the caller's own
        // included. A process the child left behind with the same output would also hold this
        // back.
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            ADD_FAILURE() << "read: " << errno;
            return data;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// A pidfd turns readable when its process ends, and polling it does not reap. The exit status is
// therefore still there for exitCode() afterwards.
bool waitEnded(const platform::ChildProcess& child) {
    struct pollfd p = {child.pidfd(), POLLIN, 0};
    return ::poll(&p, 1, remainingMs(Clock::now() + kDeadline)) == 1;
}

// Waits first because exitCode() does not: on a running child it succeeds and gives kStillActive.
// The checks are EXPECT, not ASSERT, since ASSERT can return only from a void function.
int endedCode(platform::ChildProcess& child) {
    EXPECT_TRUE(waitEnded(child));
    int code = -1;
    EXPECT_EQ(child.exitCode(code), 0);
    return code;
}

// The /proc entry lasts until the process is reaped, so a zombie still counts as present and false
// means that the reap has happened.
bool zombieOrAlive(pid_t pid) {
    struct stat st;
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

platform::SpawnRequest shell(const std::string& script) {
    platform::SpawnRequest r;
    r.file = "/bin/sh";
    r.argv = {"sh", "-c", script};
    return r;
}

// The given arguments come after a fixed argv[0], so args[0] reaches the helper as argv[1].
platform::SpawnRequest testChild(std::vector<std::string> args) {
    platform::SpawnRequest r;
    r.file = KELVUN_TEST_CHILD;
    r.argv = {"kelvun-test-child"};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    return r;
}

// Runs the request with its standard output on a pipe; the output and the
// exit code.
std::pair<std::string, int> runCollecting(platform::SpawnRequest request) {
    int childEnd = -1;
    int parentEnd = -1;
    EXPECT_EQ(platform::makeChildPipe(false, childEnd, parentEnd), 0);
    request.stdoutFd = childEnd;
    platform::ChildProcess child;
    EXPECT_EQ(platform::spawn(request, child), 0);
    // The parent's copy of the write end has to go before reading, or readAll() would never see
    // the end of the output.
    platform::closeDescriptor(childEnd);
    // Read before waiting for the exit: a child that writes more than the pipe holds blocks until
    // someone reads, and would never end if its exit were awaited first.
    std::string output = readAll(parentEnd);
    platform::closeDescriptor(parentEnd);
    return {output, endedCode(child)};
}

struct ExitCase {
    const char* script;
    int code;
};

// Makes gtest show the script in its messages instead of the bytes of the struct.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.script; }

class SpawnExitCode : public testing::TestWithParam<ExitCase> {};

TEST_P(SpawnExitCode, ReadsTheCodeAndKeepsIt) {
    platform::ChildProcess child;
    ASSERT_EQ(platform::spawn(shell(GetParam().script), child), 0);
    EXPECT_GT(child.pid(), 0);
    EXPECT_EQ(endedCode(child), GetParam().code);
    EXPECT_TRUE(child.reaped());
    EXPECT_FALSE(zombieOrAlive(child.pid()));
    // The process has left /proc by now, so the second answer can only come from what the object
    // kept. Starting from -1 shows that the call really fills it in.
    int again = -1;
    EXPECT_EQ(child.exitCode(again), 0);
    EXPECT_EQ(again, GetParam().code);
}

// The shell signals itself through $$, so these are not kills by the parent: SIGTERM is 15 and
// reads 143, SIGKILL is 9 and reads 137.
INSTANTIATE_TEST_SUITE_P(Cases, SpawnExitCode,
                         testing::Values(ExitCase{"exit 0", 0}, ExitCase{"exit 1", 1},
                                         ExitCase{"exit 42", 42}, ExitCase{"exit 255", 255},
                                         // Another's signal N reads 128 + N.
                                         ExitCase{"kill -TERM $$", 128 + SIGTERM},
                                         ExitCase{"kill -KILL $$", 128 + SIGKILL}),
                         [](const testing::TestParamInfo<ExitCase>& info) {
                             return testnames::fromLabel(info.param.script);
                         });

TEST(Spawn, RunningChildReadsStillActiveThenOwnKillReadsZero) {
    platform::ChildProcess child;
    ASSERT_EQ(platform::spawn(testChild({"pause"}), child), 0);
    // Success with kStillActive means the child still runs, so the returned 0 alone does not say
    // that there is an exit code.
    int code = -1;
    EXPECT_EQ(child.exitCode(code), 0);
    EXPECT_EQ(code, platform::kStillActive);
    EXPECT_FALSE(child.reaped());
    // A kill through the object is told apart from a signal sent by others: the code then reads 0,
    // not 128 plus the signal's number.
    EXPECT_EQ(child.kill(), 0);
    EXPECT_EQ(endedCode(child), 0);
    // Killing an ended child is no error, before and after the reap.
    EXPECT_EQ(child.kill(), 0);
}

TEST(Spawn, KillOfAChildThatEndedOnItsOwnKeepsItsCode) {
    platform::ChildProcess child;
    ASSERT_EQ(platform::spawn(shell("exit 7"), child), 0);
    // Makes sure the exit comes before the kill. The child is then ended but not yet reaped, and
    // the kill must neither fail nor turn the 7 into the 0 of an own kill.
    ASSERT_TRUE(waitEnded(child));
    EXPECT_EQ(child.kill(), 0);
    EXPECT_EQ(endedCode(child), 7);
}

TEST(Spawn, ARunningChildLetGoIsReapedAsOrphanWithoutZombie) {
    pid_t pid;
    std::size_t before = platform::orphanCount();
    {
        platform::ChildProcess child;
        ASSERT_EQ(platform::spawn(testChild({"pause"}), child), 0);
        pid = child.pid();
    }
    EXPECT_EQ(platform::orphanCount(), before + 1);
    // Letting go does not end the child.
    EXPECT_TRUE(zombieOrAlive(pid));
    // The object is gone, so the signal goes to the bare pid. That is sound while the orphan is
    // unreaped, since the kernel does not hand out its pid again before then.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    auto deadline = Clock::now() + kDeadline;
    while (zombieOrAlive(pid) && Clock::now() < deadline) {
        platform::reapOrphans();
        // poll ignores a negative descriptor, so this is a sleep of one millisecond between
        // attempts; the killed child needs a moment to end before it can be reaped.
        struct pollfd none = {-1, 0, 0};
        ::poll(&none, 1, 1);
    }
    EXPECT_FALSE(zombieOrAlive(pid));
    EXPECT_EQ(platform::orphanCount(), before);
}

TEST(Spawn, AnyWaitOfTheLoopReapsAnOrphanThatEnded) {
    std::size_t before = platform::orphanCount();
    pid_t pid;
    {
        platform::ChildProcess child;
        ASSERT_EQ(platform::spawn(testChild({"pause"}), child), 0);
        pid = child.pid();
    }
    // Our own view of the child, to learn when it has ended.
    int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(watch, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The orphan must have ended before the wait set is asked, or the result below would depend on
    // timing.
    struct pollfd p = {watch, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, remainingMs(Clock::now() + kDeadline)), 1);
    ::close(watch);

    platform::WaitSet waitSet;
    std::vector<platform::Handle> signalled;
    int error = 0;
    EXPECT_EQ(waitSet.wait(0, signalled, error), platform::WaitSet::Outcome::Completion);
    // Checked before reapOrphans() is called below, so the reap can only have been done by the
    // wait itself.
    EXPECT_FALSE(zombieOrAlive(pid));
    EXPECT_EQ(platform::orphanCount(), before);
    platform::reapOrphans();
}

TEST(Spawn, AnEndedChildLetGoIsReapedAtOnce) {
    pid_t pid;
    std::size_t before = platform::orphanCount();
    {
        platform::ChildProcess child;
        ASSERT_EQ(platform::spawn(shell("exit 3"), child), 0);
        pid = child.pid();
        // Waiting inside the scope means the destructor meets a child that has already ended. It
        // must reap it there, so the count does not grow and no call of reapOrphans() is needed.
        ASSERT_TRUE(waitEnded(child));
    }
    EXPECT_EQ(platform::orphanCount(), before);
    EXPECT_FALSE(zombieOrAlive(pid));
}

TEST(Spawn, ChildInheritsOnlyItsStandardDescriptorsAndDescriptor3) {
    // Descriptors the parent holds without close-on-exec, at low and high
    // numbers, must not reach the child.
    int low = ::open("/dev/null", O_RDONLY);
    // F_DUPFD takes the lowest free number from 40 up and leaves close-on-exec off on the copy, so
    // exec alone would not close either descriptor.
    int high = ::fcntl(low, F_DUPFD, 40);
    ASSERT_GE(low, 0);
    ASSERT_GE(high, 40);
    int pool = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    auto [plain, code] = runCollecting(testChild({"fds"}));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(plain, "0\n1\n2\n");

    platform::SpawnRequest withPool = testChild({"fds"});
    // The pool is close-on-exec and has some other number here; the child gets it only because it
    // is named, and finds it as 3.
    withPool.descriptor3 = pool;
    auto [pooled, code2] = runCollecting(withPool);
    EXPECT_EQ(code2, 0);
    EXPECT_EQ(pooled, "0\n1\n2\n3\n");

    ::close(low);
    ::close(high);
    ::close(pool);
}

TEST(Spawn, ChildStartsWithDefaultSignalsEmptyMaskAndOwnGroup) {
    // Ignored signals and the blocked mask both survive exec. Setting them in the parent makes the
    // child's report show that spawn resets them, not that they were clear to begin with.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved;
    ::sigaction(SIGPIPE, &ignore, &saved);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    auto [report, code] = runCollecting(testChild({"signals"}));

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(report, "SIGPIPE default\nmask empty\ngroup own\n");
}

TEST(Spawn, ANewSessionIsTheChildsOwnAndSoIsItsGroup) {
    platform::SpawnRequest r = testChild({"session"});
    r.newSession = true;
    auto [report, code] = runCollecting(r);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(report, "session own\ngroup own\n");
    // Without the option the child stays in the parent's session.
    EXPECT_EQ(runCollecting(testChild({"session"})).first, "session shared\ngroup own\n");
}

// A shell that starts the test child beside itself and says its pid, then
// waits; the pid once said.
pid_t startWithGrandchild(bool newSession, platform::ChildProcess& sh, int& output) {
    int childEnd, parentEnd;
    EXPECT_EQ(platform::makeChildPipe(false, childEnd, parentEnd), 0);
    // The shell prints the background child's pid with $! and stays alive in wait. Without job
    // control, as in a script, that child stays in the shell's process group, which is what a
    // group kill relies on.
    platform::SpawnRequest r =
        shell(std::string("'") + KELVUN_TEST_CHILD + "' pause & echo $!; wait");
    r.stdoutFd = childEnd;
    r.newSession = newSession;
    EXPECT_EQ(platform::spawn(r, sh), 0);
    platform::closeDescriptor(childEnd);
    output = parentEnd;
    std::string line;
    auto deadline = Clock::now() + kDeadline;
    while (line.find('\n') == std::string::npos) {
        struct pollfd p = {parentEnd, POLLIN, 0};
        // With nothing read the line stays empty and atol gives 0, which callers reject with their
        // check for a pid above 0.
        if (::poll(&p, 1, remainingMs(deadline)) != 1) break;
        char buffer[64];
        ssize_t n = ::read(parentEnd, buffer, sizeof buffer);
        if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    return static_cast<pid_t>(std::atol(line.c_str()));
}

class SpawnGroupKill : public testing::TestWithParam<bool> {};

TEST_P(SpawnGroupKill, EndsWhatTheChildStartedBesideItself) {
    platform::ChildProcess sh;
    int output = -1;
    pid_t grandchild = startWithGrandchild(GetParam(), sh, output);
    ASSERT_GT(grandchild, 0);
    // The grandchild is not our child and cannot be waited for with waitpid, but a pidfd can be
    // polled for any process. It is opened before the kill, while the pid surely still names it.
    int watch = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    ASSERT_GE(watch, 0);

    ASSERT_EQ(sh.killGroup(), 0);
    // Our own kill: the child reads exit code 0.
    EXPECT_EQ(endedCode(sh), 0);
    struct pollfd p = {watch, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, remainingMs(Clock::now() + kDeadline)), 1);
    ::close(watch);
    platform::closeDescriptor(output);
    // Once reaped, the child's group is left alone.
    EXPECT_EQ(sh.killGroup(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpawnGroupKill, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OwnSession" : "OwnGroup");
                         });

TEST(Spawn, GroupKillOfAChildThatEndedOnItsOwnKeepsItsCode) {
    platform::ChildProcess child;
    ASSERT_EQ(platform::spawn(shell("exit 7"), child), 0);
    ASSERT_TRUE(waitEnded(child));
    EXPECT_EQ(child.killGroup(), 0);
    EXPECT_EQ(endedCode(child), 7);
}

TEST(Spawn, PassesExactlyTheGivenEnvironmentAndArguments) {
    platform::SpawnRequest r = testChild({"env", "A::B"});
    // The value contains a further equals sign, so only the first one may separate the name from
    // the value.
    r.environment = {"A::B=value with = sign"};
    auto [value, code] = runCollecting(r);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(value, "value with = sign\n");

    platform::SpawnRequest unset = testChild({"env", "HOME"});
    // A request without an environment gives the child an empty one, not the parent's, so HOME is
    // unset even when the test itself has it.
    EXPECT_EQ(runCollecting(unset).first, "(unset)\n");

    auto [args, code2] = runCollecting(testChild({"args", "a b", ""}));
    EXPECT_EQ(code2, 0);
    // The brackets make the empty last argument visible: dropping it would lose the final line.
    EXPECT_EQ(args, "[kelvun-test-child]\n[args]\n[a b]\n[]\n");
}

TEST(Spawn, StartsInTheWorkingDirectoryAndChecksIt) {
    std::string dir = testsupport::scratchDirectory("spawn-cwd");
    ASSERT_FALSE(dir.empty());
    // The child reports its directory with links resolved, so the expected path is resolved too,
    // in case the scratch directory lies behind a link.
    std::string real = std::filesystem::canonical(dir).string();
    platform::SpawnRequest r = testChild({"cwd"});
    r.workingDirectory = dir;
    EXPECT_EQ(runCollecting(r).first, real + "\n");
    EXPECT_EQ(platform::checkDirectory(dir), 0);
    EXPECT_EQ(platform::checkDirectory(dir + "/missing"), ENOENT);
    EXPECT_EQ(platform::checkDirectory(KELVUN_TEST_CHILD), ENOTDIR);
    std::filesystem::remove_all(dir);
}

TEST(Spawn, ReportsTheErrnoOfAProgramThatCannotRun) {
    platform::ChildProcess child;
    platform::SpawnRequest missing;
    missing.file = "/nonexistent/kelvun-nothing";
    missing.argv = {"kelvun-nothing"};
    // The failure to execute comes back from spawn() itself as an errno, not as a child that exits
    // with some code, and the object stays without a child.
    EXPECT_EQ(platform::spawn(missing, child), ENOENT);
    EXPECT_FALSE(child.valid());

    platform::SpawnRequest onPath;
    onPath.argv = {"kelvun-no-such-program-anywhere"};
    EXPECT_EQ(platform::spawn(onPath, child), ENOENT);

    std::string file = testsupport::scratchDirectory("spawn-noexec") + "/program";
    // Mode 0644 has no execute bit, so exec is refused with EACCES even for root.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    platform::SpawnRequest notExecutable;
    notExecutable.file = file;
    notExecutable.argv = {"x"};
    EXPECT_EQ(platform::spawn(notExecutable, child), EACCES);
    ::unlink(file.c_str());
}

TEST(Spawn, FindsAProgramOnThePath) {
    platform::SpawnRequest r;
    // With file left empty, the program is looked up on the path by argv[0].
    r.argv = {"sh", "-c", "exit 9"};
    platform::ChildProcess child;
    ASSERT_EQ(platform::spawn(r, child), 0);
    EXPECT_EQ(endedCode(child), 9);
}

TEST(Spawn, ExecutableDirectoryIsTheDirectoryOfThisProgram) {
    std::string dir = platform::executableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // Depends on the test binary being built under the name platform_tests; the trailing slash
    // lets a file name be appended directly.
    EXPECT_TRUE(std::filesystem::exists(dir + "platform_tests"));
}

TEST(Spawn, ChildPipesAreCloseOnExecAboveTheTargetsAndNonBlockingForTheParent) {
    int childEnd, parentEnd;
    ASSERT_EQ(platform::makeChildPipe(true, childEnd, parentEnd), 0);
    // An end numbered 10 or above cannot coincide with 0 to 3, where the child's descriptors are
    // put, so placing one cannot overwrite another that is still to be placed.
    EXPECT_GE(childEnd, 10);
    EXPECT_NE(::fcntl(childEnd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(parentEnd, F_GETFD) & FD_CLOEXEC, 0);
    // The two ends of a pipe have separate status flags, so the parent's can be non-blocking while
    // the child still reads with ordinary blocking calls.
    EXPECT_EQ(::fcntl(childEnd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(parentEnd, F_GETFL) & O_NONBLOCK, 0);
    // The child reads: the parent's end is the write end.
    EXPECT_EQ(::write(parentEnd, "x", 1), 1);
    char c;
    EXPECT_EQ(::read(childEnd, &c, 1), 1);
    platform::closeDescriptor(childEnd);
    platform::closeDescriptor(parentEnd);

    int null = platform::openNullDevice(true);
    EXPECT_GE(null, 10);
    EXPECT_EQ(::write(null, "x", 1), 1);
    platform::closeDescriptor(null);
}

TEST(Spawn, AChildThatAskedToEndWithItsParentEndsWithIt) {
    // sh starts the test child in the background and says its pid; the
    // child arms the parent-death signal against sh and says so.
    int childEnd, parentEnd;
    ASSERT_EQ(platform::makeChildPipe(false, childEnd, parentEnd), 0);
    platform::SpawnRequest r =
        shell(std::string("'") + KELVUN_TEST_CHILD + "' withparent $$ & echo $!; wait");
    r.stdoutFd = childEnd;
    platform::ChildProcess sh;
    ASSERT_EQ(platform::spawn(r, sh), 0);
    platform::closeDescriptor(childEnd);

    std::string lines;
    auto deadline = Clock::now() + kDeadline;
    // The shell's pid line and the helper's armed line race on the same pipe, so both are awaited
    // in either order.
    while (lines.find("armed\n") == std::string::npos ||
           std::count(lines.begin(), lines.end(), '\n') < 2) {
        struct pollfd p = {parentEnd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, remainingMs(deadline)), 1) << lines;
        char buffer[256];
        ssize_t n = ::read(parentEnd, buffer, sizeof buffer);
        ASSERT_GT(n, 0) << lines;
        lines.append(buffer, static_cast<std::size_t>(n));
    }
    std::string first = lines.substr(0, lines.find('\n'));
    // Takes the line that is not armed: "armed\n4321\n" uses the text after the first newline,
    // "4321\narmed\n" the first line, and both give 4321.
    pid_t grandchild = static_cast<pid_t>(
        std::atol(first == "armed" ? lines.substr(lines.find('\n') + 1).c_str() : first.c_str()));
    ASSERT_GT(grandchild, 0) << lines;
    int watch = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    ASSERT_GE(watch, 0);

    // Kills the shell alone, not its group, so the grandchild's end must come from the
    // parent-death signal.
    ASSERT_EQ(sh.kill(), 0);
    EXPECT_EQ(endedCode(sh), 0);
    struct pollfd p = {watch, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, remainingMs(Clock::now() + kDeadline)), 1);
    ::close(watch);
    platform::closeDescriptor(parentEnd);
}

TEST(Spawn, AChildWhoseParentIsAnotherExits) {
    // Names process 1 as the expected parent while the real one is this test, so the helper must
    // notice the mismatch, say gone and exit with 3.
    auto [said, code] = runCollecting(testChild({"withparent", "1"}));
    EXPECT_EQ(said, "gone\n");
    EXPECT_EQ(code, 3);
}

TEST(Spawn, NiceValueOfAChild) {
    platform::ChildProcess child;
    ASSERT_EQ(platform::spawn(testChild({"pause"}), child), 0);
    // Raising the nice value of one's own child takes no privilege, so this works for any user.
    EXPECT_EQ(platform::setNice(child.pid(), 10), 0);
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid())), 10);
    EXPECT_EQ(child.kill(), 0);
    EXPECT_EQ(endedCode(child), 0);
}

// A test child that passes over the stop signals of everyone but sender,
// with its standard input and output on pipes of the test's.
class PassingOver {
  public:
    explicit PassingOver(pid_t sender, bool held = false) {
        // A question to a child that has ended is the write's error.
        platform::initProcess();
        int childIn, childOut;
        EXPECT_EQ(platform::makeChildPipe(true, childIn, input_), 0);
        EXPECT_EQ(platform::makeChildPipe(false, childOut, output_), 0);
        platform::SpawnRequest r = testChild({"passover", std::to_string(sender)});
        r.stdinFd = childIn;
        r.stdoutFd = childOut;
        r.holdStopSignals = held;
        EXPECT_EQ(platform::spawn(r, child), 0);
        platform::closeDescriptor(childIn);
        platform::closeDescriptor(childOut);
    }
    // The input may already be closed by endInput(), which leaves -1. Closing it here lets a child
    // still running after a failed check end by itself; the child member is destroyed only after
    // this body.
    ~PassingOver() {
        if (input_ >= 0) platform::closeDescriptor(input_);
        platform::closeDescriptor(output_);
    }

    // The next line it says; empty at the end of its output.
    std::string line() {
        auto deadline = Clock::now() + kDeadline;
        // One read may bring several lines, and the rest stays in said_. After "armed\nalive\n"
        // the first call returns armed and erases six characters, and the next returns alive
        // without polling.
        while (said_.find('\n') == std::string::npos) {
            struct pollfd p = {output_, POLLIN, 0};
            if (::poll(&p, 1, remainingMs(deadline)) != 1) {
                ADD_FAILURE() << "nothing said in time";
                return "";
            }
            char buffer[64];
            ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n == 0) return "";
            if (n < 0) continue;
            said_.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string l = said_.substr(0, said_.find('\n'));
        said_.erase(0, l.size() + 1);
        return l;
    }
    // Asks whether it still runs: a signal sent before is taken by then.
    std::string ask() {
        // One byte brings one line of answer, so the armed line must have been read before, or it
        // would be taken for the answer.
        EXPECT_EQ(::write(input_, "?", 1), 1);
        return line();
    }
    void endInput() {
        platform::closeDescriptor(input_);
        input_ = -1;
    }

    platform::ChildProcess child;

  private:
    int input_ = -1;
    int output_ = -1;
    std::string said_;
};

class StopSignals : public testing::TestWithParam<int> {};

TEST_P(StopSignals, AnotherProcesssArePassedOver) {
    // Process 1 never is this one.
    PassingOver p(1);
    // Until the child says armed, the signal could still meet its default action and end it, so
    // the test must not send earlier.
    ASSERT_EQ(p.line(), "armed");
    ASSERT_EQ(::kill(p.child.pid(), GetParam()), 0);
    EXPECT_EQ(p.ask(), "alive");
    // Again and again: each one is passed over.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(::kill(p.child.pid(), GetParam()), 0);
    // Equal signals merge while one is pending, so the child may see fewer than twenty; what
    // counts is that none of them ended it.
    EXPECT_EQ(p.ask(), "alive");
    p.endInput();
    EXPECT_EQ(endedCode(p.child), 0);
}

TEST_P(StopSignals, TheNamedSendersEndTheProcessAsTheirDefaultDoes) {
    PassingOver p(::getpid());
    ASSERT_EQ(p.line(), "armed");
    ASSERT_EQ(::kill(p.child.pid(), GetParam()), 0);
    // Sent with a plain kill, not through the object, so the code is 128 plus the signal: 143 for
    // SIGTERM, 130 for SIGINT.
    EXPECT_EQ(endedCode(p.child), 128 + GetParam());
}

// gtest joins tests and parameters when the program starts, so the StopSignals test that follows
// runs with both signals too.
INSTANTIATE_TEST_SUITE_P(TermAndInt, StopSignals, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

TEST_P(StopSignals, HeldSinceTheSpawnWaitUntilTheyArePassedOver) {
    // With the signals held, one sent before the child is armed stays pending instead of ending
    // it. That is why this test may send before it reads armed.
    PassingOver p(1, true);
    // Sent as the child starts, before it takes them.
    ASSERT_EQ(::kill(p.child.pid(), GetParam()), 0);
    ASSERT_EQ(p.line(), "armed");
    EXPECT_EQ(p.ask(), "alive");
    p.endInput();
    EXPECT_EQ(endedCode(p.child), 0);
}

TEST(StopSignalsPassedOver, AreTakenByDefaultByTheProgramsStartedMeanwhile) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held since the spawn" : "not held");
        platform::SpawnRequest r = testChild({"passoverandspawn", "1"});
        r.holdStopSignals = held;
        auto [report, code] = runCollecting(r);
        EXPECT_EQ(code, 0);
        // The first two lines are the helper's own handlers, the last two the program it starts,
        // where exec has put caught signals back to their default. Holding must make no difference
        // to either.
        EXPECT_EQ(report, "SIGTERM caught\nSIGINT caught\nSIGTERM default\nSIGINT default\n");
    }
}

TEST(StopSignalsHeld, UntilTheChildTakesThem) {
    platform::SpawnRequest r = testChild({"stopdispositions"});
    r.holdStopSignals = true;
    auto [report, code] = runCollecting(r);
    EXPECT_EQ(code, 0);
    // This helper mode never takes the signals, so they stay blocked, unlike the empty mask a
    // child gets without holdStopSignals.
    EXPECT_EQ(report, "SIGTERM default blocked\nSIGINT default blocked\n");
}

}  // namespace
