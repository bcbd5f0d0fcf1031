#include "client/commands.h"

#include <unistd.h>

#include <cerrno>

#include "platform/cmdline.h"

namespace agent {

std::vector<std::string> command_environment() { return platform::commandEnvironment(); }

command_start::command_start(const std::string& command_line) {
    request.argv = platform::splitCommandLine(command_line);
    request.environment = command_environment();
    input_ = platform::openNullDevice(false);
    output_ = platform::openNullDevice(true);
    request.stdinFd = input_;
    request.stdoutFd = output_;
    request.stderrFd = output_;
}

command_start::~command_start() {
    for (int fd : {input_, output_}) {
        if (fd >= 0) platform::closeDescriptor(fd);
    }
}

int start_command(command_start& start, platform::ChildProcess& child) {
    platform::SpawnRequest& request = start.request;
    if (request.argv.empty() || request.argv[0].empty()) return ENOENT;
    request.file.clear();
    const std::string& program = request.argv[0];
    if (program.find('/') == std::string::npos) {
        const std::string own = platform::executableDirectory() + program;
        if (own != program && ::access(own.c_str(), X_OK) == 0) request.file = own;
    }
    return platform::spawn(request, child);
}

}  // namespace agent
