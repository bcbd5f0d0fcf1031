/*
 * Starts real child programs through io::Process and checks what the parent sees of them: streams,
 * exit codes, kill, program lookup, working directory, environment, inherited descriptors and
 * priority. Many tests take a description from child(), adjust it, start it by constructing a
 * Process, and then read its output with readToEnd() and its code with endedCode(); run() joins
 * these steps. The wait has to come before the exit code is judged, because a running child
 * reports 259. Some tests change environment variables of the whole test process and put them back
 * afterwards, so they must not run side by side in one process.
 */
#include "io/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "io/exceptions.h"
#include "io/selector.h"
#include "io/signal.h"
#include "platform/spawn.h"
#include "tests/param_names.h"
#include "tests/support/scratch.h"

namespace {

// Bounds one wait, not a whole test: the loops below begin a new one on each pass.
const utime kLimit(20, 0);
constexpr const char* kChild = "kelvun-test-child";

// Borrows the stream's own buffer with readBegin, copies it, then gives it back with readCommit.
// The loop returns only when readBegin throws EEndOfStream, so the writer has to close its end at
// some point.
std::string readToEnd(io::IStream& in) {
    std::string data;
    for (;;) {
        io::waitReady(&in, kLimit);
        const char* p = nullptr;
        std::size_t n = 0;
        try {
            n = in.readBegin(p);
        } catch (const io::EEndOfStream&) {
            return data;
        }
        data.append(p, n);
        in.readCommit(n);
    }
}

// Copies the text into the buffer the stream lends, as much as fits each time. Empty text writes
// nothing and does not wait.
void writeAll(io::OStream& out, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        char* p = nullptr;
        std::size_t room = out.writeBegin(p);
        // With 10 bytes left and room for 4, this pass copies 4 and the next goes on with the
        // remaining 6.
        std::size_t n = std::min(room, text.size() - done);
        std::copy_n(text.data() + done, n, p);
        out.writeCommit(n);
        done += n;
        io::waitReady(&out, kLimit);
    }
}

// The process object becomes ready when the child has ended; without the wait exitCode() could
// still give the value for a running child.
int endedCode(io::Process& process) {
    io::waitReady(&process, kLimit);
    return process.exitCode();
}

// An ended child keeps its /proc entry until its parent reaps it, so false means reaped and not
// merely ended.
bool zombieOrAlive(pid_t pid) {
    struct stat st;
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

// The name has no slash, so the program is looked for beside the test program. Standard input and
// output are pipes by default, while standard error is the parent's.
io::ProcessDescription child(std::vector<std::string> arguments) {
    io::ProcessDescription launch(kChild);
    launch.arguments = std::move(arguments);
    return launch;
}

// Runs the child with its standard output on a pipe: the output and the code.
std::pair<std::string, int> run(io::ProcessDescription launch) {
    io::Process process(launch);
    // Needs standard output to be a pipe: stdoutStream() asserts when the description sets NUL.
    std::string output = readToEnd(process.stdoutStream());
    return {output, endedCode(process)};
}

TEST(Process, AllPipesGiveThreeNamedStreams) {
    io::ProcessDescription launch = child({"echo"});
    launch.stderrMode = io::ProcessDescription::PIPE;
    io::Process process(launch);
    EXPECT_EQ(process.name(), "Process[kelvun-test-child]");
    EXPECT_EQ(process.describe(), "Process[kelvun-test-child]");
    EXPECT_EQ(process.stdinStream().name(), "PipeOStream(stdin[kelvun-test-child])");
    EXPECT_EQ(process.stdoutStream().name(), "PipeIStream(stdout[kelvun-test-child])");
    EXPECT_EQ(process.stderrStream().name(), "PipeIStream(stderr[kelvun-test-child])");
    EXPECT_FALSE(process.isReady());

    writeAll(process.stdinStream(), "hello child\n");
    // Gives the child end of file on its input. A child that reads until then would otherwise keep
    // its output open, and the read below would not finish.
    process.stdinStream().close();
    EXPECT_EQ(readToEnd(process.stdoutStream()), "hello child\n");
    EXPECT_EQ(readToEnd(process.stderrStream()), "");
    EXPECT_EQ(endedCode(process), 0);
}

TEST(Process, DefaultStandardErrorIsTheParentsAndHasNoStream) {
    io::Process process(child({"exit", "0"}));
    EXPECT_EQ(process.stderrMode(), io::ProcessDescription::INHERIT);
    // A death test runs its statement in a separate process, so the failed assertion leaves this
    // process and its child object usable for the wait below.
    EXPECT_DEATH(process.stderrStream(), "Assertion failed: No stderr");
    EXPECT_EQ(endedCode(process), 0);

    io::ProcessDescription nul = child({"exit", "0"});
    nul.stdinMode = io::ProcessDescription::NUL;
    nul.stdoutMode = io::ProcessDescription::NUL;
    io::Process quiet(nul);
    EXPECT_DEATH(quiet.stdinStream(), "Assertion failed: No stdin");
    EXPECT_DEATH(quiet.stdoutStream(), "Assertion failed: No stdout");
    EXPECT_EQ(endedCode(quiet), 0);
}

TEST(Process, StandardErrorMergedIntoTheOutputPipe) {
    io::ProcessDescription launch = child({"stderr", "oops"});
    launch.stderrMode = io::ProcessDescription::PIPE;
    launch.stderrToStdout = true;
    io::Process process(launch);
    // Merging takes precedence over the PIPE asked for above: there is no separate error pipe, and
    // the text arrives on standard output.
    EXPECT_EQ(process.stderrMode(), io::ProcessDescription::INHERIT);
    EXPECT_EQ(readToEnd(process.stdoutStream()), "oops\n");
    EXPECT_EQ(endedCode(process), 0);
}

TEST(Process, OnlyTheStandardPipesAreInherited) {
    // Would survive exec in the child unless the launch closes it, and would then add a line to
    // the child's list. It has to stay open until run() returns.
    int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(stray, 0);
    io::ProcessDescription launch = child({"fds"});
    launch.stderrMode = io::ProcessDescription::PIPE;
    auto [fds, code] = run(launch);
    ::close(stray);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(fds, "0\n1\n2\n");
}

TEST(Process, CommandLineIsSplitByTheRunTimeRules) {
    // The elements are not passed on one by one but are split again as a command line. Five
    // elements become six words here: "two words" falls apart, the quoted element stays whole and
    // loses its quotes, an escaped quote becomes a plain one, and a backslash before another
    // character stays.
    auto [words, code] = run(child({"args", "two words", "\"quoted arg\"", "a\\\"b", "c\\d"}));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(words, "[kelvun-test-child]\n[args]\n[two]\n[words]\n[quoted arg]\n[a\"b]\n[c\\d]\n");
}

struct ExitCase {
    // Words are split at spaces, so a script for -c carries its own quotes to reach the shell as
    // one argument.
    std::vector<std::string> arguments;
    int code;
};

// Found by GoogleTest through the argument's namespace and used when it prints the parameter.
void PrintTo(const ExitCase& c, std::ostream* os) {
    for (const auto& a : c.arguments) *os << a << ' ';
}

class ProcessExitCode : public testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExitCode, IsReadAfterTheEndAndAgainAtWill) {
    // A product program is never looked up on PATH: the shell is named by
    // its path.
    io::ProcessDescription launch("/bin/sh");
    launch.arguments = GetParam().arguments;
    launch.stdoutMode = io::ProcessDescription::NUL;
    io::Process process(launch);
    EXPECT_EQ(endedCode(process), GetParam().code);
    // The system hands out a child's status once, when it is reaped, so a later call has to answer
    // from a value the object has kept.
    EXPECT_EQ(process.exitCode(), GetParam().code);
}

// A child ended by a signal reports 128 plus the signal number, as shells do: SIGTERM is 15 and
// gives 143, SIGSEGV is 11 and gives 139. 255 is the largest status a normal exit can pass on.
INSTANTIATE_TEST_SUITE_P(Cases, ProcessExitCode,
                         testing::Values(ExitCase{{"-c", "\"exit 0\""}, 0},
                                         ExitCase{{"-c", "\"exit 3\""}, 3},
                                         ExitCase{{"-c", "\"exit 255\""}, 255},
                                         ExitCase{{"-c", "\"kill -TERM $$\""}, 128 + SIGTERM},
                                         ExitCase{{"-c", "\"kill -SEGV $$\""}, 128 + SIGSEGV}),
                         [](const testing::TestParamInfo<ExitCase>& info) {
                             // Names within a suite must be unique, and the last argument, the
                             // script, is what differs between the cases.
                             return testnames::fromLabel(info.param.arguments.back());
                         });

TEST(Process, StillActiveWhileRunningAndZeroAfterOwnKill) {
    io::Process process(child({"pause"}));
    // 259 means still running. It cannot be mistaken for a real result, since a normal exit gives
    // at most 255 and a signal 128 plus a small number.
    EXPECT_EQ(process.exitCode(), 259);
    process.kill();
    // Ending the child through its own object counts as 0, not as the 128 plus signal number
    // reported for a signal from elsewhere.
    EXPECT_EQ(endedCode(process), 0);
    // A child that has ended is no error for kill.
    EXPECT_NO_THROW(process.kill());
    EXPECT_EQ(process.exitCode(), 0);
}

TEST(Process, KillOfAChildThatEndedOnItsOwnIsNoError) {
    io::Process process(child({"exit", "6"}));
    // Makes sure that kill() meets a child that has already ended.
    io::waitReady(&process, kLimit);
    EXPECT_NO_THROW(process.kill());
    // The child's own code is kept; kill() turns the result into 0 only when it ends a running
    // child.
    EXPECT_EQ(process.exitCode(), 6);
}

TEST(Process, DeletingARunningChildsObjectLeavesNoZombie) {
    auto process = std::make_unique<io::Process>(child({"pause"}));
    // Taken now, because the object that knows it is deleted below while the child runs on.
    pid_t pid = process->pid();
    // Our own view of the child, to learn when it has ended.
    int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(watch, 0);
    process.reset();
    EXPECT_TRUE(zombieOrAlive(pid));  // deleting the object does not end the child
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // A pidfd becomes readable when the process ends, even while it is still a zombie, so this
    // wait does not reap the child. It must come before the zero-length sleep, whose single pass
    // could otherwise run too early to find an ended child.
    struct pollfd p = {watch, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    // The next pass of any loop reaps it.
    io::sleep(utime(0, 0));
    EXPECT_FALSE(zombieOrAlive(pid));
    ::close(watch);
}

TEST(Process, OutputNobodyReadsIsDrained) {
    // A child writing far more than a pipe holds, on both pipes, ends even
    // though its owner reads neither.
    io::ProcessDescription launch = child({"spew", "1000000"});
    launch.stderrMode = io::ProcessDescription::PIPE;
    io::Process process(launch);
    // The wait itself has to keep both pipes moving. A Linux pipe holds 65536 bytes by default,
    // and a child that fills one blocks in write and never exits.
    EXPECT_EQ(endedCode(process), 0);
}

TEST(Process, ProgramIsTakenFromThisProgramsDirectory) {
    // The test child lies next to this program only.
    auto [out, code] = run(child({"args"}));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "[kelvun-test-child]\n[args]\n");

    try {
        // The constructor itself throws, so FAIL() is reached only if the launch was accepted. The
        // message repeats the name as given, without the directory searched.
        io::Process missing(io::ProcessDescription("kelvun-no-such-program"));
        FAIL();
    } catch (const error::EFileNotFoundError& e) {
        EXPECT_EQ(e.message(), "File not found: kelvun-no-such-program");
    }
    try {
        io::Process missing(io::ProcessDescription("/nonexistent/kelvun-x"));
        FAIL();
    } catch (const error::EFileNotFoundError& e) {
        EXPECT_EQ(e.message(), "File not found: /nonexistent/kelvun-x");
    }

    std::string file = testsupport::scratchDirectory("process-noexec") + "/program";
    // Mode 0644 has no execute bit, so the file is found but exec refuses it, even for root.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    try {
        io::Process refused{io::ProcessDescription(file)};
        FAIL();
    } catch (const error::EFileNotFoundError&) {
        // A file that exists but cannot be run must not be reported as missing.
        FAIL();
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.message(), "Unable to execute: " + file + ": Permission denied");
    }
    ::unlink(file.c_str());
}

// A file of a sibling's name first on PATH: a script that leaves a mark.
// It stands in for nothing a product program names; a user's command line
// reaches it only when no entry of that name lies beside the programs.
enum class Sibling {
    None,           // nothing of that name beside this program
    NotExecutable,  // a 0644 script
    NoInterpreter,  // a 0755 script whose interpreter is missing
    DanglingLink    // a symbolic link to nothing
};

struct SiblingCase {
    // Also the test's name, so it must be unique and hold only letters, digits and underscores.
    const char* label;
    bool commandLine;   // the first word of a command line, not a program
    Sibling sibling;    // what lies beside this program under that name
    const char* error;  // expected message after the name, empty: it runs
};

void PrintTo(const SiblingCase& c, std::ostream* os) { *os << c.label; }

// Offers two candidates under one name: a working script first on PATH and, depending on the case,
// a broken entry beside this program. The mark file tells afterwards whether the one on PATH ran.
class ProcessSibling : public testing::TestWithParam<SiblingCase> {
  protected:
    void SetUp() override {
        // The process id keeps two runs of this program from colliding in the program directory,
        // which they share.
        name_ = "kelvun-sibling-" + std::to_string(::getpid());
        dir_ = testsupport::scratchDirectory("process-path");
        ASSERT_FALSE(dir_.empty());
        mark_ = dir_ + "/mark";
        writeFile(dir_ + "/" + name_, "#!/bin/sh\necho ran >" + mark_ + "\n", 0755);
        // Joined without a separator, so the directory has to come with its trailing slash.
        const std::string beside = platform::executableDirectory() + name_;
        switch (GetParam().sibling) {
            case Sibling::None:
                break;
            case Sibling::NotExecutable:
                // Set before the file is made, so that TearDown removes it even when writing fails
                // midway.
                sibling_ = beside;
                writeFile(sibling_, "#!/bin/sh\nexit 0\n", 0644);
                break;
            case Sibling::NoInterpreter:
                sibling_ = beside;
                // Exec reports a missing interpreter with the same error as a missing file,
                // although the script is there. The launch has to tell the two apart.
                writeFile(sibling_, "#!/nonexistent/sh\nexit 0\n", 0755);
                break;
            case Sibling::DanglingLink:
                sibling_ = beside;
                // The link exists but its target is never created, so a check that follows links
                // would take the entry for absent.
                ASSERT_EQ(::symlink((dir_ + "/gone").c_str(), sibling_.c_str()), 0) << sibling_;
                break;
        }
        const char* path = std::getenv("PATH");
        // Copied, because the pointer from getenv may no longer be valid after the setenv below.
        oldPath_ = path ? path : "";
        ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        // Lies outside dir_, so removing that directory would leave it behind.
        if (!sibling_.empty()) ::unlink(sibling_.c_str());
        std::filesystem::remove_all(dir_);
    }
    // The mode given to open is cut by the umask, so fchmod sets it exactly: under a umask of 077,
    // 0755 would become 0700. A failed assertion leaves only this function, not its caller.
    static void writeFile(const std::string& file, const std::string& text, mode_t mode) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << file;
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::fchmod(fd, mode);
        ::close(fd);
    }

    // sibling_ stays empty when the case puts nothing beside the program.
    std::string name_, dir_, mark_, sibling_, oldPath_;
};

TEST_P(ProcessSibling, PathNeverStandsInForASibling) {
    // With an empty program, the first word of the arguments names what to run.
    io::ProcessDescription launch("");
    if (GetParam().commandLine)
        launch.arguments = {name_};
    else
        launch.program = name_;
    launch.stdoutMode = io::ProcessDescription::NUL;
    const std::string expected = GetParam().error;
    if (expected.empty()) {
        io::Process process(launch);
        EXPECT_EQ(endedCode(process), 0);
        EXPECT_EQ(::access(mark_.c_str(), F_OK), 0) << "the command on PATH did not run";
        return;
    }
    try {
        io::Process process(launch);
        // Reached only if something started after all. Waiting for its end lets a mark it leaves
        // exist before the check below.
        endedCode(process);
        ADD_FAILURE() << "started";
    } catch (const error::Exception& e) {
        // "File not found: " is a whole prefix that the name follows; other values are the
        // system's error text. For a name x, "Permission denied" gives "Unable to execute: x:
        // Permission denied".
        const std::string message = expected == "File not found: "
                                        ? expected + name_
                                        : "Unable to execute: " + name_ + ": " + expected;
        EXPECT_EQ(e.message(), message);
    }
    EXPECT_NE(::access(mark_.c_str(), F_OK), 0) << "the file on PATH ran";
}

// Only the two cases without a sibling differ by form: a program name fails, while a command line
// goes on to PATH. A broken sibling ends the search in both forms with the same error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessSibling,
    testing::Values(SiblingCase{"ProgramWithoutSibling", false, Sibling::None, "File not found: "},
                    SiblingCase{"ProgramWhoseSiblingCannotRun", false, Sibling::NotExecutable,
                                "Permission denied"},
                    SiblingCase{"ProgramWhoseSiblingHasNoInterpreter", false,
                                Sibling::NoInterpreter, "No such file or directory"},
                    SiblingCase{"ProgramWhoseSiblingIsADanglingLink", false, Sibling::DanglingLink,
                                "No such file or directory"},
                    SiblingCase{"CommandWhoseSiblingCannotRun", true, Sibling::NotExecutable,
                                "Permission denied"},
                    SiblingCase{"CommandWhoseSiblingHasNoInterpreter", true, Sibling::NoInterpreter,
                                "No such file or directory"},
                    SiblingCase{"CommandWhoseSiblingIsADanglingLink", true, Sibling::DanglingLink,
                                "No such file or directory"},
                    SiblingCase{"CommandWithoutSibling", true, Sibling::None, ""}),
    [](const testing::TestParamInfo<SiblingCase>& info) { return info.param.label; });

TEST(Process, WorkingDirectory) {
    std::string dir = testsupport::scratchDirectory("process-cwd");
    ASSERT_FALSE(dir.empty());
    io::ProcessDescription launch = child({"cwd"});
    launch.workingDirectory = dir;
    // The child reports a resolved path, so symbolic links in the scratch path have to be resolved
    // here as well.
    EXPECT_EQ(run(launch).first, std::filesystem::canonical(dir).string() + "\n");
    std::filesystem::remove_all(dir);

    try {
        // The same description that just worked, so the directory removed above is the only thing
        // missing.
        io::Process missing(launch);
        FAIL();
    } catch (const error::EFileNotFoundError&) {
        FAIL() << "a missing directory is not a missing program";
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.message(),
                  "Unable to change to directory: " + dir + ": No such file or directory");
    }
}

class Provider : public io::EnvironmentProvider {
  public:
    // The default of -1 is not a valid descriptor, for a provider that has only a variable to
    // give.
    explicit Provider(std::string value, int descriptor = -1)
        : value_(std::move(value)), descriptor_(descriptor) {}
    int childDescriptor() const override { return descriptor_; }
    void setupChildEnvironment(std::map<std::string, std::string>& environment,
                               const std::string& name) override {
        // For the name "smem" the variable is "smem::mapfile". emplace leaves a value that is
        // already there unchanged.
        environment.emplace(name + "::mapfile", value_);
        ++calls;
    }
    int calls = 0;

  private:
    std::string value_;
    int descriptor_;
};

TEST(Process, EnvironmentOfTheDescriptionAndItsProvidersWins) {
    ::setenv("KELVUN_TEST_VARIABLE", "parent", 1);
    io::ProcessDescription launch = child({"env", "KELVUN_TEST_VARIABLE"});
    launch.environment["KELVUN_TEST_VARIABLE"] = "launch";
    EXPECT_EQ(run(launch).first, "launch\n");
    // A launch without its own value sees the parent's again, so the override above did not leak
    // into this process.
    EXPECT_EQ(run(child({"env", "KELVUN_TEST_VARIABLE"})).first, "parent\n");
    ::unsetenv("KELVUN_TEST_VARIABLE");

    Provider first("3");
    Provider second("ignored");
    io::ProcessDescription provided = child({"env", "smem::mapfile"});
    // Two providers under one name: the first one added stays and the second is never asked. They
    // are passed by pointer and called during the launch, so they must live until then.
    provided.addEnvironmentProvider("smem", &first).addEnvironmentProvider("smem", &second);
    EXPECT_EQ(run(provided).first, "3\n");
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
}

TEST(Process, TheProvidersDescriptorBecomesDescriptor3) {
    // Close-on-exec, so the child can have it only because the launch passes it on deliberately,
    // as descriptor 3 whatever its number is here.
    int pool = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(pool, 0);
    Provider smem("3", pool);
    io::ProcessDescription launch = child({"fds"});
    launch.addEnvironmentProvider("smem", &smem);
    auto [fds, code] = run(launch);
    ::close(pool);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

TEST(Process, EnvironmentBlockIsSortedByNameAndKeepsTheGivenValues) {
    ::setenv("KELVUN_B", "parent-b", 1);
    ::setenv("KELVUN_A", "parent-a", 1);
    // Merges the given values with this process's environment, so it has to run before the
    // variables are unset.
    std::vector<std::string> block =
        io::buildEnvironmentBlock({{"KELVUN_B", "given"}, {"A::B", "x=y"}});
    ::unsetenv("KELVUN_A");
    ::unsetenv("KELVUN_B");
    EXPECT_TRUE(std::is_sorted(block.begin(), block.end()));
    auto has = [&](const std::string& entry) {
        return std::find(block.begin(), block.end(), entry) != block.end();
    };
    EXPECT_TRUE(has("KELVUN_B=given"));
    // The parent's value is replaced, not left in the block as a second entry for the same name.
    EXPECT_FALSE(has("KELVUN_B=parent-b"));
    EXPECT_TRUE(has("KELVUN_A=parent-a"));
    // The name ends at the first equals sign, so a value may contain more of them.
    EXPECT_TRUE(has("A::B=x=y"));
}

TEST(Process, PriorityBelowNormalIsApplied) {
    io::ProcessDescription launch = child({"pause"});
    launch.stdoutMode = io::ProcessDescription::NUL;
    // Larger numbers mean less priority: 0 is high, 1 is normal and the default, 2 is below
    // normal.
    launch.priority = 2;
    io::Process process(launch);
    EXPECT_EQ(process.appliedPriority(), 2);
    process.kill();
    EXPECT_EQ(endedCode(process), 0);

    io::ProcessDescription normal = child({"exit", "0"});
    normal.stdoutMode = io::ProcessDescription::NUL;
    io::Process unchanged(normal);
    EXPECT_EQ(unchanged.appliedPriority(), 1);
    EXPECT_EQ(endedCode(unchanged), 0);
}

// High priority is the nice value -5, where the parent may raise a child;
// without that right the child keeps the parent's.
TEST(Process, PriorityHighIsNiceMinusFive) {
    // The child has to be alive while its nice value is read by process id, hence one that waits
    // to be killed.
    io::ProcessDescription launch = child({"pause"});
    launch.stdoutMode = io::ProcessDescription::NUL;
    launch.priority = 0;
    io::Process process(launch);
    // -1 is a valid nice value as well as getpriority's error result, so only errno, cleared
    // beforehand, can show a failure.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(process.pid()));
    ASSERT_EQ(errno, 0);
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    // Raising a process above normal needs a privilege or a resource limit that allows it, so both
    // outcomes are accepted, but the reported priority must agree with the nice value.
    if (process.appliedPriority() == 0) {
        EXPECT_EQ(nice, -5);
    } else {
        EXPECT_EQ(process.appliedPriority(), 1);
        EXPECT_EQ(nice, own);
    }
    process.kill();
    EXPECT_EQ(endedCode(process), 0);
}

// A named signal is one event for every process of the machine.
TEST(ProcessAndSignal, NamedSignalSetByAnotherProcess) {
    std::string dir = testsupport::scratchDirectory("process-events") + "/events";
    ::setenv("KELVUN_EVENT_DIR", dir.c_str(), 1);
    {
        // Created after the variable is set and before the setter starts, so that both processes
        // use the same directory. The block destroys both objects before that directory is
        // removed.
        io::Signal signal(std::string("SchedulerQueue"));
        io::ProcessDescription launch(kChild);
        launch.arguments = {"setevent", "SchedulerQueue"};
        launch.stdoutMode = io::ProcessDescription::NUL;
        io::Process setter(launch);
        // Waits for the signal itself and not for the setter's end, since it is the signal that
        // must cross from one process to the other.
        io::waitReady(&signal, kLimit);
        EXPECT_EQ(endedCode(setter), 0);
    }
    ::unsetenv("KELVUN_EVENT_DIR");
    std::filesystem::remove_all(dir);
}

}  // namespace
