/*
 * Builds the engine's message texts and ends the process after a failed flush. The two file
 * refusals lean on the smaller helpers, fileTypeText for the type and grouped for byte counts,
 * while fatalSyncError writes one finished line and does not return.
 */
#include "server/database/mdb/errors.h"

#include <unistd.h>

#include <cstdlib>

#include "server/database/mdb/file.h"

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

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    // Works from the right, so a comma never shifts a place still to be visited: 1048576 gets one
    // at 4, then one at 1, and stops there.
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string notRegularText(const std::string& path, unsigned type, std::string_view store) {
    return path + " is " + fileTypeText(mode_t(type)) +
           ", not a regular file: " + std::string(store) +
           " cannot be opened on it; put the file back in its place or restore it from a backup";
}

std::string cutShortText(const std::string& path, uint64_t size, uint64_t need,
                         std::string_view needs, std::string_view orElse) {
    if (size == 0)
        return path + " is empty where " + std::string(needs) + " " + grouped(need) +
               " bytes: it was emptied; restore it from a backup";
    // Callers must pass a size below need, or this unsigned difference wraps; 4096 of 8192 reads
    // as 4,096 bytes shorter.
    const uint64_t missing = need - size;
    return path + " is " + grouped(missing) + (missing == 1 ? " byte" : " bytes") +
           " shorter than " + std::string(needs) + " (" + grouped(size) + " of " + grouped(need) +
           " bytes): it was cut short" + (orElse.empty() ? "" : ", or " + std::string(orElse)) +
           "; restore it from a backup";
}

}  // namespace mdb
