/*
 * Reads a definition file piece by piece and hands its sections to the caller's handler in a fixed
 * order: begin, then key for each key line, then end. Nothing is kept beyond the current piece, so
 * the handler completes early sections before later lines have been looked at, and the first error
 * stops the reading.
 */
#include "client/definition_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "client/shared_file.h"
#include "common/errors.h"

namespace agent {

namespace {

constexpr int kLineBuffer = 1024;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

error_text read_definition_file(const std::string& path, const definition_reader& reader) {
    const shared_file opened = open_shared_file(path, file_owner_rule::trusted);
    if (opened.refused == shared_file::refusal::owner) return "Unsafe owner or mode";
    if (!opened) return "Cannot open file";
    // On success the stream takes the descriptor over and closes it on every return below; on
    // failure the descriptor has to be closed by hand.
    std::unique_ptr<std::FILE, file_closer> file(::fdopen(opened.fd, "r"));
    if (!file) {
        ::close(opened.fd);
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
            // The previous section ends before the new header is checked, so a bad header still
            // leaves that section completed.
            if (in_section) {
                if (error_text e = reader.end()) return e;
            }
            in_section = false;
            // A lone "[" has size 1 and fails here, while "[]" passes and is then refused for its
            // empty name.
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
