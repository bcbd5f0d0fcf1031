#include "io/process.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/errors.h"
#include "platform/cmdline.h"
#include "platform/transfer_io.h"

extern char** environ;

namespace io {

namespace {

// A descriptor the parent holds for the child until the child has started.
class ChildEnd {
  public:
    ChildEnd() = default;
    ChildEnd(const ChildEnd&) = delete;
    ChildEnd& operator=(const ChildEnd&) = delete;
    ~ChildEnd() {
        if (owned_ && fd_ >= 0) platform::closeDescriptor(fd_);
    }
    void own(int fd) {
        fd_ = fd;
        owned_ = true;
    }
    void borrow(int fd) {
        fd_ = fd;
        owned_ = false;
    }
    int fd() const { return fd_; }
    // Closes an owned descriptor now; 0 or the errno.
    int close() {
        if (!owned_ || fd_ < 0) return 0;
        owned_ = false;
        return platform::closeDescriptor(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
    bool owned_ = false;
};

void openNull(ChildEnd& end, bool forWriting) {
    int fd = platform::openNullDevice(forWriting);
    if (fd < 0) error::throwErrno("Unable to open NUL");
    end.own(fd);
}

[[noreturn]] void throwSystem(int code, const std::string& context) {
    throw error::ESystemError(context + ": " + error::systemErrorText(code));
}

// The nice values that stand for the high and the below-normal class. High
// is a modest step ahead of the server's own programs (the echo child and
// the custom check programs ask for it), not ahead of the rest of the
// machine.
constexpr int kHighNice = -5;
constexpr int kBelowNormalNice = 10;

}  // namespace

void OutputDrain::start(platform::Handle fd) {
    stop();
    if (platform::Completions::current().arm(fd, platform::Direction::In, this) == 0) fd_ = fd;
}

void OutputDrain::stop() {
    if (fd_ == platform::kNullHandle) return;
    platform::Completions::current().disarm(fd_, platform::Direction::In);
    fd_ = platform::kNullHandle;
}

bool OutputDrain::perform() {
    // A bounded number of reads per wake, so that a child that writes
    // without pause cannot hold the loop; the registration stays armed.
    char buffer[4096];
    for (int i = 0; i < 16; ++i) {
        platform::IoResult r = platform::readSome(fd_, buffer, sizeof buffer);
        if (r.error == EAGAIN) return false;
        // End of the pipe or a failure: nothing more will come.
        if (r.error != 0 || r.count == 0) return true;
    }
    return false;
}

ProcessDescription& ProcessDescription::addEnvironmentProvider(const std::string& name,
                                                               EnvironmentProvider* provider) {
    environmentProviders.emplace(name, provider);
    return *this;
}

void create_pipe_handles(int& childEnd, int& parentEnd, bool /*overlapped*/, bool childReads) {
    if (int e = platform::makeChildPipe(childReads, childEnd, parentEnd))
        error::throwWindowsError(e, "Unable to create pipe");
}

namespace {

std::vector<std::string> blockOf(const std::map<std::string, std::string>& environment) {
    std::vector<std::string> block;
    block.reserve(environment.size());
    for (const auto& [name, value] : environment) block.push_back(name + "=" + value);
    return block;
}

// The command line of a description: the program in quotes and its
// arguments, or without a program the arguments alone.
std::string commandLineOf(const ProcessDescription& launch) {
    if (!launch.program.empty())
        return platform::buildCommandLine(launch.program, launch.arguments);
    std::string line;
    for (std::size_t i = 0; i < launch.arguments.size(); ++i) {
        if (i > 0) line += ' ';
        line += launch.arguments[i];
    }
    return line;
}

// The program's name: the description's, or the first word of its command
// line.
std::string programOf(const ProcessDescription& launch) {
    if (!launch.program.empty()) return launch.program;
    std::vector<std::string> words = platform::splitCommandLine(commandLineOf(launch));
    return words.empty() ? std::string() : words.front();
}

}  // namespace

std::vector<std::string> buildEnvironmentBlock(std::map<std::string, std::string> environment) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        if (text.empty()) continue;
        std::string name;
        std::string value;
        if (text[0] == '=') {
            // Only the first such entry is kept, and it is passed on as it is.
            value = text.substr(1);
        } else {
            std::size_t equals = text.find('=', 1);
            if (equals == std::string::npos) continue;
            name = text.substr(0, equals);
            value = text.substr(equals + 1);
        }
        environment.emplace(std::move(name), std::move(value));
    }
    return blockOf(environment);
}

Process::Process(const ProcessDescription& launch)
    : program_(programOf(launch)),
      stdinMode_(launch.stdinMode),
      stdoutMode_(launch.stdoutMode),
      stderrMode_(launch.stderrToStdout ? ProcessDescription::INHERIT : launch.stderrMode) {
    ChildEnd in;
    ChildEnd out;
    ChildEnd err;

    // Pipes first, each parent's end in its stream at once (a stream whose
    // mode is not a pipe has no descriptor), then the null device and the
    // parent's own streams.
    int stdinParentEnd = -1;
    int stdoutParentEnd = -1;
    int stderrParentEnd = -1;
    if (stdinMode_ == ProcessDescription::PIPE) {
        int fd;
        create_pipe_handles(fd, stdinParentEnd, launch.overlappedPipes, true);
        in.own(fd);
    }
    stdin_ = std::make_unique<PipeOStream>("stdin[" + program_ + "]", stdinParentEnd);
    if (stdoutMode_ == ProcessDescription::PIPE) {
        int fd;
        create_pipe_handles(fd, stdoutParentEnd, launch.overlappedPipes, false);
        out.own(fd);
    }
    stdout_ = std::make_unique<PipeIStream>("stdout[" + program_ + "]", stdoutParentEnd);
    if (stderrMode_ == ProcessDescription::PIPE) {
        int fd;
        create_pipe_handles(fd, stderrParentEnd, launch.overlappedPipes, false);
        err.own(fd);
    }
    stderr_ = std::make_unique<PipeIStream>("stderr[" + program_ + "]", stderrParentEnd);
    if (stdinMode_ == ProcessDescription::NUL) {
        openNull(in, false);
    } else if (stdinMode_ != ProcessDescription::PIPE) {
        in.borrow(STDIN_FILENO);
    }
    if (stdoutMode_ == ProcessDescription::NUL) {
        openNull(out, true);
    } else if (stdoutMode_ != ProcessDescription::PIPE) {
        out.borrow(STDOUT_FILENO);
    }
    if (launch.stderrToStdout) {
        err.borrow(out.fd());
    } else if (stderrMode_ == ProcessDescription::NUL) {
        openNull(err, true);
    } else if (stderrMode_ != ProcessDescription::PIPE) {
        err.borrow(STDERR_FILENO);
    }

    // The environment: the description's variables, then the providers' in the
    // order of their names, then the parent's own.
    std::map<std::string, std::string> environment = launch.environment;
    int descriptor3 = -1;
    for (const auto& [name, provider] : launch.environmentProviders) {
        provider->setupChildEnvironment(environment, name);
        if (provider->childDescriptor() >= 0) descriptor3 = provider->childDescriptor();
    }

    platform::SpawnRequest request;
    request.argv = platform::splitCommandLine(commandLineOf(launch));
    request.environment = launch.inheritEnvironment ? buildEnvironmentBlock(std::move(environment))
                                                    : blockOf(environment);
    request.stdinFd = in.fd();
    request.stdoutFd = out.fd();
    request.stderrFd = err.fd();
    request.descriptor3 = descriptor3;
    request.holdStopSignals = launch.holdStopSignals;

    // The working directory is looked at before the start, so that a
    // missing one is told apart from a missing program.
    if (!launch.workingDirectory.empty()) {
        if (int e = platform::checkDirectory(launch.workingDirectory))
            throwSystem(e, "Unable to change to directory: " + launch.workingDirectory);
        request.workingDirectory = launch.workingDirectory;
    }

    const std::string& file = program_;
    if (file.empty()) throw error::EFileNotFoundError("File not found: " + program_);
    bool searchPath = false;
    if (file.find('/') != std::string::npos) {
        request.file = file;
    } else {
        std::string directory = platform::executableDirectory();
        if (directory.empty()) throw error::EFileNotFoundError("File not found: " + program_);
        request.file = directory + file;
        // Only a user's command may come from PATH, and only when no entry
        // of its name lies beside the programs: a sibling that is there but
        // cannot run (not executable, its interpreter missing, a link to
        // nothing) is reported with its reason, never replaced.
        searchPath = launch.program.empty();
    }
    int e = platform::spawn(request, child_);
    if (e == ENOENT && searchPath && !platform::entryExists(request.file)) {
        request.file.clear();
        e = platform::spawn(request, child_);
    }
    if (e != 0) {
        // The start of a file that is there fails with ENOENT too when its
        // interpreter or its link's target is missing: that is no missing
        // program. A search of PATH names no file.
        if ((e == ENOENT || e == ENOTDIR) &&
            (request.file.empty() || !platform::entryExists(request.file)))
            throw error::EFileNotFoundError("File not found: " + program_);
        error::throwWindowsError(e, "Unable to execute: " + program_);
    }

    // Failures to change the priority (no right to raise it) are ignored.
    if (launch.priority == 2) {
        if (platform::setNice(child_.pid(), kBelowNormalNice) == 0) appliedPriority_ = 2;
    } else if (launch.priority == 0) {
        if (platform::setNice(child_.pid(), kHighNice) == 0) appliedPriority_ = 0;
    }

    // The parent keeps only its own ends.
    for (ChildEnd* end : {&in, &out, &err}) {
        if (int closeError = end->close()) throwSystem(closeError, "Unable to close pipe");
    }

    if (stdoutParentEnd >= 0) stdoutDrain_.start(stdoutParentEnd);
    if (stderrParentEnd >= 0) stderrDrain_.start(stderrParentEnd);
}

Process::~Process() {
    // Out of every selector before the pidfd closes, and no drain left on
    // a descriptor that the streams close.
    unregisterAll();
    stdoutDrain_.stop();
    stderrDrain_.stop();
}

std::string Process::name() const { return "Process[" + program_ + "]"; }

platform::Handle Process::handle() const { return child_.pidfd(); }

int Process::exitCode() {
    int code = platform::kStillActive;
    if (int e = child_.exitCode(code)) throwSystem(e, "Unable to get process exit information");
    return code;
}

void Process::kill() {
    if (int e = child_.kill())
        throwSystem(e, "Cannot kill process " + name() + " with PID " + std::to_string(pid()));
}

void Process::killGroup() {
    if (int e = child_.killGroup())
        throwSystem(e, "Cannot kill process " + name() + " with PID " + std::to_string(pid()));
}

PipeOStream& Process::stdinStream() {
    if (stdinMode_ != ProcessDescription::PIPE) error::assertFail("No stdin");
    return *stdin_;
}

PipeIStream& Process::stdoutStream() {
    if (stdoutMode_ != ProcessDescription::PIPE) error::assertFail("No stdout");
    stdoutDrain_.stop();
    return *stdout_;
}

PipeIStream& Process::stderrStream() {
    if (stderrMode_ != ProcessDescription::PIPE) error::assertFail("No stderr");
    stderrDrain_.stop();
    return *stderr_;
}

}  // namespace io
