#include "server/alert/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

#include "common/logging.h"
#include "tql/property_helpers.h"

namespace alert {

namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

struct State {
    std::string path;
    std::map<std::pair<tql::id_t, uint32_t>, uint32_t> entries;
    bool complained = false;
};

State& state() {
    static State s;
    return s;
}

// An id as this file writes it: one to three parts of decimal digits, each
// within 32 bits; the empty id for anything else. The general reader would
// take "-1" or "99999999999" as 4294967295 and lock some other object.
tql::id_t readId(const std::string& text) {
    tql::id_t id;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('.', at), text.size());
        if (end == at || end - at > 10 || id.size() == 3) return tql::id_t();
        uint64_t value = 0;
        for (std::size_t i = at; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9') return tql::id_t();
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        if (value > UINT32_MAX) return tql::id_t();
        id.push_back(static_cast<uint32_t>(value));
        at = end + 1;
    }
    return id;
}

// Opened without following a planted link and without waiting on a FIFO;
// anything but a regular file is refused.
int openRegular(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The new text goes to a file of its own that then takes the old one's
// name, so that a crash at any point leaves either the old entries or the
// new ones, never an emptied file.
bool replaceFile(const std::string& path, const std::string& text) {
    std::string temporary = temporaryLockFile(path);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(temporary.c_str(), flags, 0600);
    // What a crashed run left there, or a planted link or FIFO: removed,
    // never written through; an empty directory too. A directory that
    // holds something is not ours to empty: a name of the same directory
    // that nothing holds yet serves instead, made and opened in one step so
    // that nothing planted can be written through.
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(temporary.c_str()) == 0 ||
            (errno == EISDIR && ::rmdir(temporary.c_str()) == 0)) {
            fd = ::open(temporary.c_str(), flags, 0600);
        } else {
            std::string unique = path + ".XXXXXX";
            fd = ::mkostemp(unique.data(), O_CLOEXEC);
            if (fd >= 0) temporary = std::move(unique);
        }
    }
    if (fd < 0) return false;
    const bool written = writeAll(fd, text);
    int failure = errno;
    ::close(fd);
    if (written) {
        struct stat st {};
        // A link or FIFO planted at the name is left as it is.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            failure = EINVAL;
        else if (::rename(temporary.c_str(), path.c_str()) == 0)
            return true;
        else
            failure = errno;
    }
    ::unlink(temporary.c_str());
    errno = failure;
    return false;
}

void rewrite() {
    State& s = state();
    if (s.path.empty()) return;
    std::string text;
    for (const auto& [key, class_id] : s.entries)
        text += tql::id_t::toString(key.first) + " " + std::to_string(class_id) + " " +
                std::to_string(key.second) + "\n";
    // Once per run: a file we cannot write only loses the release after a
    // crash, not the locks themselves.
    if (!replaceFile(s.path, text) && !s.complained) {
        s.complained = true;
        log_message("Cannot write the lock file " + s.path + ": " + std::strerror(errno));
    }
}

}  // namespace

std::string temporaryLockFile(const std::string& path) { return path + ".new"; }

void setLockFile(const std::string& path) {
    state().path = path;
    state().complained = false;
}

const std::string& lockFile() { return state().path; }

void recordLock(const tql::id_t& id, uint32_t class_id, uint32_t property) {
    state().entries[{id, property}] = class_id;
    rewrite();
}

void dropLock(const tql::id_t& id, uint32_t property) {
    if (state().entries.erase({id, property}) != 0) rewrite();
}

std::vector<LockEntry> readLockFile(const std::string& path) {
    std::vector<LockEntry> out;
    const int fd = openRegular(path, O_RDONLY);
    if (fd < 0) return out;
    std::string text(kMaxFileBytes, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (lines.eof() && got == kMaxFileBytes) break;  // cut off mid-line
        std::istringstream fields(line);
        std::string id;
        int64_t class_id = -1;
        int64_t property = -1;
        std::string extra;
        if (!(fields >> id >> class_id >> property) || (fields >> extra)) continue;
        LockEntry e;
        e.id = readId(id);
        if (e.id.empty() || class_id < 0 || class_id > UINT32_MAX || property < 0 ||
            property > UINT32_MAX)
            continue;
        e.class_id = static_cast<uint32_t>(class_id);
        e.property = static_cast<uint32_t>(property);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<LockEntry> takeLeftLocks() {
    State& s = state();
    std::vector<LockEntry> left;
    if (!s.path.empty()) left = readLockFile(s.path);
    s.entries.clear();
    rewrite();
    return left;
}

}  // namespace alert
