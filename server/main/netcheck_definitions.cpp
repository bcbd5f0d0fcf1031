#include "server/main/netcheck_definitions.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/errors.h"
#include "common/utime.h"

namespace kelvund {

namespace {

constexpr std::size_t kLineChunk = 1023;
constexpr int32_t kPollSeconds = 5;
constexpr const char* kWhiteSpace = " \t\n\v\f\r";

// Closes the file on every way out of the parser.
class File {
  public:
    explicit File(FILE* f) : f_(f) {}
    ~File() { std::fclose(f_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FILE* get() const { return f_; }

  private:
    FILE* f_;
};

// Opens the file for reading after checking that it is a regular file
// (a FIFO would block the daemon's loop in the open) that nobody but its
// owner may change, owned by this process's user or root.
FILE* openDefinitions(const std::string& path) {
    const std::string cannotOpen = "Unable to open file " + path;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw error::EParseError(cannotOpen);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw error::EParseError(cannotOpen);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        throw error::EParseError("Unsafe file " + path + ": writable by group or others");
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        ::close(fd);
        throw error::EParseError("Unsafe file " + path +
                                 ": not owned by the server's user or root");
    }
    FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) {
        ::close(fd);
        throw error::EParseError(cannotOpen);
    }
    return f;
}

class DefinitionReader {
  public:
    DefinitionReader(const std::string& path, FILE* f) : path_(path), f_(f) {}

    // The next line that is not ignored, trimmed; false at the end of the
    // file.
    bool next() {
        while (readChunk()) {
            ++number_;
            trim();
            if (!line_.empty() && line_[0] != '#') return true;
        }
        return false;
    }

    const std::string& line() const { return line_; }

    [[noreturn]] void fail(const std::string& text) const {
        throw error::EParseError("Error at line " + std::to_string(number_) + ": " + text);
    }

  private:
    // At most kLineChunk characters, up to and with the first line feed.
    bool readChunk() {
        line_.clear();
        int c = 0;
        while (line_.size() < kLineChunk && (c = std::getc(f_)) != EOF) {
            line_.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
        // A read error must not pass for the end of the file: the list
        // sent would replace the database server's with a shortened one.
        if (std::ferror(f_))
            throw error::EParseError("Unable to read file " + path_ + ": " +
                                     error::systemErrorText(errno));
        return !line_.empty();
    }

    void trim() {
        std::size_t end = line_.find_last_not_of("\r\n");
        line_.erase(end == std::string::npos ? 0 : end + 1);
        line_.erase(0, std::min(line_.find_first_not_of(kWhiteSpace), line_.size()));
    }

    const std::string& path_;
    FILE* f_;
    std::string line_;
    unsigned number_ = 0;
};

bool isHeader(const std::string& line) { return !line.empty() && line[0] == '['; }

// The compiler's text when the pattern is not a POSIX extended regular
// expression.
std::optional<std::string> patternError(const std::string& pattern) {
    regex_t re;
    int rc = ::regcomp(&re, pattern.c_str(), REG_EXTENDED);
    if (rc == 0) {
        ::regfree(&re);
        return std::nullopt;
    }
    char text[kLineChunk + 1];
    ::regerror(rc, &re, text, sizeof text);
    return std::string(text);
}

}  // namespace

void readCustomNetChecks(const std::string& path, std::vector<dbms::NetCheck_Definition>& checks) {
    File file(openDefinitions(path));
    DefinitionReader in(path, file.get());
    if (!in.next()) return;
    for (;;) {
        const std::string& header = in.line();
        if (header.size() < 2 || header.front() != '[' || header.back() != ']')
            in.fail("Expected [checkname]");
        dbms::NetCheck_Definition check;
        check.name = header.substr(1, header.size() - 2);
        if (check.name.empty()) in.fail("Check without a name encountered");
        bool hasCommand = false;
        bool hasPattern = false;
        bool more = false;
        while ((more = in.next()) && !isHeader(in.line())) {
            const std::string& line = in.line();
            std::size_t eq = line.find('=');
            if (eq == std::string::npos) in.fail("Expected '='");
            std::string option = line.substr(0, eq);
            std::size_t start = line.find_first_not_of(kWhiteSpace, eq + 1);
            std::string value = start == std::string::npos ? "" : line.substr(start);
            if (option == "command") {
                if (value.empty()) in.fail("Command expected");
                check.command = std::move(value);
                hasCommand = true;
            } else if (option == "result_pattern") {
                if (value.empty()) in.fail("Pattern expected");
                if (auto error = patternError(value)) in.fail(*error);
                check.result_pattern = std::move(value);
                hasPattern = true;
            } else {
                in.fail("Unknown option: " + option);
            }
        }
        if (!hasCommand) in.fail("No command found for check");
        if (!hasPattern) check.result_pattern = kDefaultResultPattern;
        checks.push_back(std::move(check));
        if (!more) return;
    }
}

NetCheckWatch::NetCheckWatch(std::string path, Log log, Send send)
    : path_(std::move(path)), log_(std::move(log)), send_(std::move(send)) {}

void NetCheckWatch::pollNow() { timer_.deadline = utime_now(); }

void NetCheckWatch::checkCustomNetChecks() {
    if (!path_.empty()) {
        try {
            struct stat st {};
            if (::stat(path_.c_str(), &st) != 0)
                throw error::ESystemError("Could not stat: " + path_);
            int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
            if (last_ != mtime) {
                // Remembered before parsing: a faulty file is reported once
                // and read again only after it changed.
                last_ = mtime;
                dbms::Update_NetChecks_Data update;
                readCustomNetChecks(path_, update.checks);
                send_(update);
            }
        } catch (const error::Exception& e) {
            log_("Error reading custom NetChecks: " + e.text());
        }
    }
    timer_.deadline = utime_add(utime_now(), utime(kPollSeconds, 0));
}

}  // namespace kelvund
