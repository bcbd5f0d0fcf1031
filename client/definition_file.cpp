#include "client/definition_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/errors.h"

namespace agent {

namespace {

constexpr int kLineBuffer = 1024;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Writable by others, or owned by another user than ours or root.
bool unsafe(const struct stat& st) {
    return (st.st_mode & S_IWOTH) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0);
}

}  // namespace

error_text read_definition_file(const std::string& path, const definition_reader& reader) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "Cannot open file";
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return "Cannot open file";
    }
    if (unsafe(st)) {
        ::close(fd);
        return "Unsafe owner or mode";
    }
    std::unique_ptr<std::FILE, file_closer> file(::fdopen(fd, "r"));
    if (!file) {
        ::close(fd);
        return "Cannot open file";
    }

    char buffer[kLineBuffer];
    bool in_section = false;
    while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
        std::size_t n = std::strlen(buffer);
        while (n > 0 && is_space(buffer[n - 1])) --n;
        buffer[n] = '\0';
        if (n == 0 || buffer[0] == '#') continue;
        const std::string_view line(buffer, n);
        if (line[0] == '[') {
            if (in_section) {
                if (error_text e = reader.end()) return e;
            }
            in_section = false;
            if (line.size() < 2 || line.back() != ']')
                return format_message(reader.bad_header, buffer);
            std::string name(line.substr(1, line.size() - 2));
            if (name.empty()) return reader.empty_name;
            in_section = true;
            reader.begin(name);
            continue;
        }
        if (!in_section) return format_message(reader.bad_header, buffer);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return "Expected equalsign";
        std::string_view value = line.substr(equals + 1);
        while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
        if (error_text e = reader.key(line.substr(0, equals), value)) return e;
    }
    if (in_section) return reader.end();
    return std::nullopt;
}

}  // namespace agent
