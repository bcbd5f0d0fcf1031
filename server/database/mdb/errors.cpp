#include "server/database/mdb/errors.h"

#include <unistd.h>

#include <cstdlib>

namespace mdb {

void fatalSyncError(std::string_view text, int code) {
    std::string line = "Fatal: ";
    line.append(text);
    line += ": ";
    line += error::systemErrorText(code);
    line += '\n';
    // Nothing is unwound: no destructor may touch the files again.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

std::string quoted(std::string_view text) {
    std::string s = "\"";
    s.append(text);
    s += '"';
    return s;
}

}  // namespace mdb
