#include "websrv/header_map.h"

#include <algorithm>
#include <string_view>

#include "websrv/http_error.h"

namespace http {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isSetCookie(const std::string& name) { return equalsNoCase(name, "Set-Cookie"); }

}  // namespace

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        const unsigned char ca = static_cast<unsigned char>(upper(a[i]));
        const unsigned char cb = static_cast<unsigned char>(upper(b[i]));
        if (ca != cb) return ca < cb;
    }
    return false;
}

void HeaderMap::add(const std::string& name, const std::string& value) {
    auto it = fields_.find(name);
    if (it == fields_.end()) {
        fields_.emplace(name, Field{name, {value}});
    } else if (isSetCookie(name)) {
        it->second.values.push_back(value);
        ++it->second.lines;
    } else {
        it->second.values.back() += ", " + value;
        ++it->second.lines;
    }
}

std::size_t HeaderMap::lines(std::string_view name) const {
    auto it = fields_.find(name);
    return it == fields_.end() ? 0 : it->second.lines;
}

void HeaderMap::append(const std::string& name, const std::string& text) {
    auto it = fields_.find(name);
    if (it == fields_.end()) {
        fields_.emplace(name, Field{name, {text}});
    } else {
        it->second.values.back() += text;
    }
}

std::string HeaderMap::get(std::string_view name) const {
    auto it = fields_.find(name);
    if (it == fields_.end()) return "";
    if (it->second.values.size() == 1) return it->second.values.front();
    std::string out;
    for (const std::string& v : it->second.values) {
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

namespace {

// The bytes of a field name (a token): letters, digits and "!#$%&'*+-.^_`|~".
bool isTokenByte(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A control byte other than a tab: what a field line of a client may not
// hold, since a proxy in front may end the line or the name at it.
bool isForbiddenControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
}

bool readLines(std::string& buffer, HeaderMap& headers, std::string& lastFieldName,
               std::size_t& fields, std::size_t& bytes, bool strict) {
    std::size_t start = 0;
    bool ended = false;
    while (true) {
        const std::size_t lf = buffer.find('\n', start);
        if (lf == std::string::npos) break;
        std::string line = buffer.substr(start, lf - start);
        bytes += lf + 1 - start;
        start = lf + 1;
        if (strict) {
            // Only the one CR that ends the line belongs to its end; a line
            // of nothing but CRs still ends the block.
            if (line.find_first_not_of('\r') == std::string::npos) {
                ended = true;
                break;
            }
            if (line.back() == '\r') line.pop_back();
            if (std::any_of(line.begin(), line.end(), isForbiddenControl))
                throw invalid_http_error(400, "Control character in header field");
        }
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            ended = true;
            break;
        }
        // A client's folded field line is refused: a proxy in front may read
        // the continuation as a field of its own (a Content-Length that
        // frames the body otherwise), so no reading of it is safe.
        if (strict && (line[0] == ' ' || line[0] == '\t'))
            throw invalid_http_error(400, "Folded header field line");
        if ((line[0] == ' ' || line[0] == '\t') && !lastFieldName.empty()) {
            headers.append(lastFieldName, line);
            continue;
        }
        std::string name, value;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            if (strict) throw invalid_http_error(400, "Header field without a colon");
            name = line;
        } else {
            name = line.substr(0, colon);
            std::size_t v = colon + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
            value = line.substr(v);
            if (strict && name.find_first_of(" \t") != std::string::npos)
                throw invalid_http_error(400, "Blank in header field name");
            if (strict && (name.empty() || !std::all_of(name.begin(), name.end(), isTokenByte)))
                throw invalid_http_error(400, "Header field name is not a token");
        }
        headers.add(name, value);
        lastFieldName = name;
        ++fields;
    }
    buffer.erase(0, start);
    return ended;
}

}  // namespace

bool readHeaderLines(std::string& buffer, HeaderMap& headers, std::string& lastFieldName) {
    std::size_t fields = 0, bytes = 0;
    return readLines(buffer, headers, lastFieldName, fields, bytes, false);
}

bool readHeaderLines(std::string& buffer, HeaderMap& headers, std::string& lastFieldName,
                     std::size_t& fields, std::size_t& bytes) {
    return readLines(buffer, headers, lastFieldName, fields, bytes, true);
}

}  // namespace http
