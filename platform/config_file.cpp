#include "platform/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "common/syserror.h"

namespace platform {

namespace {

constexpr size_t kLineLimit = 10239;

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The name ends at the first blank or "="; only blanks may then come before the
// "=" that must follow.
void addLine(const std::string& line, int32_t number, option_map_t& map) {
    size_t i = 0;
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size() || line[i] == '#') return;
    const size_t nameStart = i;
    while (i < line.size() && !isSpace(line[i]) && line[i] != '=') ++i;
    const std::string name = line.substr(nameStart, i - nameStart);
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size() || line[i] != '=')
        throw error::EParseError("Parse error in config file line " + std::to_string(number) +
                                 ": Whitespace in parameter name");
    ++i;
    while (i < line.size() && isSpace(line[i])) ++i;
    addOption(map, name, option_value_t{line.substr(i), number, false, false});
}

// The file's bytes, or the errno of the failure; a directory cannot be read
// as a configuration file.
int readWholeFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int code = 0;
    if (::fstat(fd, &st) != 0)
        code = errno;
    else if (S_ISDIR(st.st_mode))
        code = EISDIR;
    char buffer[65536];
    while (code == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) code = errno;
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return code;
}

}  // namespace

void read_config_file(const std::string& path, option_map_t& map, bool tolerateMissing) {
    std::string content;
    if (const int code = readWholeFile(path, content); code != 0) {
        if (tolerateMissing) return;
        throw error::EFStreamError("Cannot open configuration file \"" + path +
                                   "\": " + error::systemErrorText(code));
    }
    int32_t number = 0;
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        ++number;
        const bool tooLong = line.size() > kLineLimit;
        if (tooLong) line.resize(kLineLimit);
        // A text-mode read on the system this format comes from drops the
        // carriage return of a CR LF line end.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        addLine(line, number, map);
        if (tooLong) break;
    }
}

}  // namespace platform
