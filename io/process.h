// Child programs with redirected standard streams.
//
// An io::ProcessDescription describes a child: program, arguments, working
// directory, environment, how each of its three standard streams is given
// (a pipe to the parent, the null device, or the parent's own), and its
// priority. An io::Process starts it and holds the parent's ends of its
// pipes as streams of the event loop; the process itself is a selectable
// that becomes ready when the child has ended, after which exitCode tells
// how it ended.
//
// The child gets only its standard streams (and the one descriptor an
// environment provider hands over, the message pool); it runs in a process
// group of its own with default signal handling. Its command line is built
// as one text, "\"program\" arg1 arg2", and split into words by the rules
// of the Windows C run-time, so an argument of several words reaches the
// child as several words. A description without a program of its own makes
// the command line of its arguments alone, joined by blanks, and its first
// word names the program. A program of the description's own (a product
// program) named without "/" is taken from the running program's directory
// only: a file of that name on PATH never stands in for a sibling that is
// missing or cannot run. A command line's first word without "/" (a user's
// command, such as a custom check's) is taken from that directory when an
// entry of that name is there, one that cannot run included (a script whose
// interpreter is missing, a link to nothing), else looked up on PATH. A
// start fails with "File not found: " + program when there is no file to
// start, else with "Unable to execute: " + program and the reason.
//
// Output pipes are always drained: a standard output or error pipe whose
// stream the owner does not take (stdoutStream, stderrStream) before the
// loop next waits is read and dropped by the event loop, so a child never
// blocks on a full pipe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/pipe_stream.h"
#include "io/selectable.h"
#include "platform/completions.h"
#include "platform/spawn.h"

namespace io {

// An object that adds variables to a child's environment when it starts.
class EnvironmentProvider {
  public:
    virtual ~EnvironmentProvider() = default;
    // Inserts the provider's variables into the map; name is the name the
    // provider was registered under.
    virtual void setupChildEnvironment(std::map<std::string, std::string>& environment,
                                       const std::string& name) = 0;
    // A descriptor the child gets as descriptor 3, or -1 (the default).
    virtual int childDescriptor() const { return -1; }
};

class ProcessDescription {
  public:
    enum Mode {
        PIPE = 0,    // a pipe to the parent
        NUL = 1,     // the null device
        INHERIT = 2  // the parent's own standard stream
    };

    explicit ProcessDescription(std::string program) : program(std::move(program)) {}

    // Registers the provider under the name; a second provider under the
    // same name is ignored. The provider must outlive every start.
    ProcessDescription& addEnvironmentProvider(const std::string& name,
                                               EnvironmentProvider* provider);

    std::string program;
    std::vector<std::string> arguments;
    std::string workingDirectory;
    std::map<std::string, std::string> environment;
    std::map<std::string, EnvironmentProvider*> environmentProviders;
    // False: the child sees the variables above and the providers' alone,
    // nothing of the parent's own environment.
    bool inheritEnvironment = true;
    int stdinMode = PIPE;
    int stdoutMode = PIPE;
    int stderrMode = INHERIT;
    bool stderrToStdout = false;
    // The child uses its pipe ends with an event loop of its own. Nothing
    // to prepare here: every stream of ours makes a pipe non-blocking
    // itself, and a plain program needs its ends blocking.
    bool overlappedPipes = false;
    // 0 high, 1 unchanged, 2 below normal.
    int priority = 1;
    // A server program, which takes SIGTERM and SIGINT itself once it runs
    // (io::joinServer): until then they wait for it
    // (platform::SpawnRequest::holdStopSignals).
    bool holdStopSignals = false;
};

// One pipe for one standard stream of a child: the child's end and the
// parent's end. childReads tells the direction (standard input: the child
// reads). The child's end is the same for overlapped use. Failure:
// error::ESystemError "Unable to create pipe".
void create_pipe_handles(int& childEnd, int& parentEnd, bool overlapped, bool childReads);

// The environment of a child, as "name=value" entries in ascending byte
// order of the names: the given map, and every variable of the parent's own
// environment whose name is not in it.
std::vector<std::string> buildEnvironmentBlock(std::map<std::string, std::string> environment);

// Reads and drops what arrives on the parent's end of an output pipe that
// nobody else reads. The reads happen in any wait of the thread's event
// loop, like every other transfer.
class OutputDrain final : public platform::Transfer {
  public:
    OutputDrain() = default;
    OutputDrain(const OutputDrain&) = delete;
    OutputDrain& operator=(const OutputDrain&) = delete;
    ~OutputDrain() { stop(); }

    void start(platform::Handle fd);
    // Leaves the descriptor alone from now on; call it before it is closed.
    void stop();
    bool active() const { return fd_ != platform::kNullHandle; }

    bool perform() override;

  private:
    platform::Handle fd_ = platform::kNullHandle;
};

class Process : public virtual Selectable {
  public:
    // Starts the child. On return it runs, and the parent's pipe ends are in
    // the streams whose mode is a pipe.
    explicit Process(const ProcessDescription& launch);
    // Closes the streams and lets go of the child; the child is not ended
    // (a child still running is reaped later, never left a zombie).
    ~Process() override;

    std::string name() const override;
    platform::Handle handle() const override;
    bool isReady() override { return false; }

    // The exit code once the child has ended, 259 while it runs; asked again
    // it gives the same code. A child ended by kill() gives 0, one ended by
    // another's signal N gives 128 + N. Failure: error::ESystemError "Unable
    // to get process exit information".
    int exitCode();
    // Ends the child (exit code 0). A child that ended already is no error.
    // Failure: error::ESystemError "Cannot kill process " + name + " with
    // PID " + pid.
    void kill();
    // Ends the child and everything in its process group, so that what it
    // started beside itself ends with it; the group is reached only until
    // exitCode has seen the child end. Failures as kill's.
    void killGroup();
    std::string describe() const { return name(); }

    // The parent's ends of the pipes; a stream whose mode is not a pipe is
    // the assertion failure "No stdin", "No stdout" or "No stderr". Taking
    // an output stream makes the owner its reader; an output stream never
    // taken is read and dropped by the event loop.
    PipeOStream& stdinStream();
    PipeIStream& stdoutStream();
    PipeIStream& stderrStream();

    pid_t pid() const { return child_.pid(); }
    int stdinMode() const { return stdinMode_; }
    int stdoutMode() const { return stdoutMode_; }
    int stderrMode() const { return stderrMode_; }
    // The priority actually applied: 1 unchanged, 0 high, 2 below normal.
    int appliedPriority() const { return appliedPriority_; }
    const std::string& program() const { return program_; }

  private:
    std::string program_;
    int stdinMode_;
    int stdoutMode_;
    int stderrMode_;
    int appliedPriority_ = 1;
    std::unique_ptr<PipeOStream> stdin_;
    std::unique_ptr<PipeIStream> stdout_;
    std::unique_ptr<PipeIStream> stderr_;
    // Declared after the streams: they stop before the streams close.
    OutputDrain stdoutDrain_;
    OutputDrain stderrDrain_;
    platform::ChildProcess child_;
};

}  // namespace io
