#include "kvtools/tool/tool_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/errors.h"

namespace kvtool {

Output::Output(Tool& tool) : tool_(tool) {
    const std::string& name = tool.settings.fileName;
    if (name.empty() || name == "-") return;
    const std::string refused = platform::outputRefusal(name);
    if (!refused.empty()) usageError(refused);
    std::string why;
    // The new file is held for the stop signals' thread, which removes it
    // before the run dies of them.
    if (!file_.open(name, why, {}, true)) usageError("Cannot open file \"" + name + "\"");
    toFile_ = true;
}

void Output::finish() {
    if (!toFile_) {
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
        const ssize_t n = ::write(file_.fd(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            file_.discard();
            throw error::ESystemError("Cannot write file \"" + tool_.settings.fileName +
                                      "\": " + std::strerror(code));
        }
        done += static_cast<std::size_t>(n);
    }
    std::string why;
    if (!file_.commit(why))
        throw error::ESystemError("Cannot write file \"" + tool_.settings.fileName + "\": " + why);
}

}  // namespace kvtool
