#include "kvtools/tool/tool_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/errors.h"

namespace kvtool {

Output::Output(Tool& tool) : tool_(tool) {
    const std::string& name = tool.settings.fileName;
    if (name.empty() || name == "-") return;
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) usageError("Cannot open file \"" + name + "\"");
}

Output::~Output() {
    if (fd_ < 0) return;
    // A command that failed keeps what it wrote before the failure.
    try {
        finish();
    } catch (const error::Exception&) {
    }
    ::close(fd_);
}

void Output::finish() {
    if (fd_ < 0) {
        // Output lost (a full disk, a reader gone) fails the run with why.
        errno = 0;
        tool_.out.flush();
        if (!tool_.out)
            throw error::ESystemError(std::string("Cannot write to standard output") +
                                      (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
        return;
    }
    const std::string text = buffer_.str();
    buffer_.str(std::string());
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw error::ESystemError("Cannot write file \"" + tool_.settings.fileName +
                                      "\": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace kvtool
