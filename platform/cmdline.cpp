#include "platform/cmdline.h"

namespace platform {

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line;
    line.reserve(program.size() + 2);
    line += '"';
    line += program;
    line += '"';
    for (const std::string& argument : arguments) {
        line += ' ';
        line += argument;
    }
    return line;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = line.size();

    // The program: quotes toggle, nothing is escaped.
    if (n > 0) {
        std::string program;
        bool quoted = false;
        while (i < n && (quoted || !isBlank(line[i]))) {
            if (line[i] == '"') {
                quoted = !quoted;
            } else {
                program += line[i];
            }
            ++i;
        }
        words.push_back(std::move(program));
    }

    bool quoted = false;
    for (;;) {
        while (i < n && isBlank(line[i])) ++i;
        if (i >= n) break;

        std::string word;
        for (;;) {
            std::size_t backslashes = 0;
            while (i < n && line[i] == '\\') {
                ++i;
                ++backslashes;
            }
            bool copy = true;
            if (i < n && line[i] == '"') {
                if (backslashes % 2 == 0) {
                    if (quoted && i + 1 < n && line[i + 1] == '"') {
                        ++i;  // "" inside quotes: one literal quote, still quoted
                    } else {
                        copy = false;
                        quoted = !quoted;
                    }
                }
                backslashes /= 2;
            }
            word.append(backslashes, '\\');
            if (i >= n || (!quoted && isBlank(line[i]))) break;
            if (copy) word += line[i];
            ++i;
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::string quoteArgument(std::string_view text) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

}  // namespace platform
