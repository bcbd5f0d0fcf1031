#include "server/netcheck/url.h"

#include "common/errors.h"
#include "common/port_number.h"
#include "common/text.h"
#include "common/text_parse.h"

namespace netcheck {

namespace {

constexpr std::string_view kPathEnd = "/?#";

size_t findFrom(std::string_view text, std::string_view set, size_t from) {
    return from >= text.size() ? std::string_view::npos : text.find_first_of(set, from);
}

}  // namespace

Url::Url(std::string_view s) {
    size_t first = s.find_first_of(":/?#");
    if (first == std::string_view::npos) {
        path_.emplace_back(s);
        return;
    }
    size_t a = 0;
    if (s[first] == ':') {
        scheme_ = std::string(s.substr(0, first));
        a = first + 1;
    }
    size_t p = a;
    if (a < s.size() && s[a] == '/') {
        relative_ = false;
        p = a + 1;
        if (p < s.size() && s[p] == '/') {
            const size_t start = p + 1;
            if (start >= s.size()) {
                throw error::EParseError("Cannot parse authority part of url when not present.");
            }
            size_t end = s.find_first_of("/?#", start);
            if (end == std::string_view::npos) end = s.size();
            std::string_view authority = s.substr(start, end - start);
            size_t colon = authority.find(':');
            if (colon == std::string_view::npos) {
                host_ = std::string(authority);
            } else {
                host_ = std::string(authority.substr(0, colon));
                // The number parser's own refusal names the bad text; a
                // number that is no port is refused, not cut to another.
                // An empty one after the colon is no port given.
                const std::string_view text = authority.substr(colon + 1);
                if (!text.empty()) {
                    const uint32_t number = parseUnsigned(text);
                    const std::optional<uint16_t> port = ports::portOf(number);
                    if (!port) throw error::EParseError(ports::notAPortText(number));
                    port_ = *port;
                }
            }
            if (end == s.size()) return;
            p = s[end] == '/' ? readPath(s, end + 1) : end;
        } else {
            p = readPath(s, p);
        }
    } else {
        relative_ = true;
        p = readPath(s, a);
    }
    if (p < s.size() && s[p] == '?') {
        size_t end = s.find('#', p + 1);
        if (end == std::string_view::npos) end = s.size();
        for (const std::string& piece : splitToList(s.substr(p + 1, end - p - 1), '&', false)) {
            std::vector<std::string> parts = splitToList(piece, '=', false);
            if (parts.size() == 2) {
                query_[parts[0]] = parts[1];
            } else if (parts.size() == 1) {
                query_[parts[0]] = std::string();
            }
        }
        p = end;
    }
    if (p < s.size() && s[p] == '#') fragment_ = std::string(s.substr(p + 1));
}

// Reads segments from p and gives the position of the "?" or "#" that ends
// the path, or the text's end.
size_t Url::readPath(std::string_view s, size_t p) {
    for (;;) {
        size_t next = findFrom(s, kPathEnd, p);
        if (next == std::string_view::npos) {
            path_.emplace_back(p < s.size() ? s.substr(p) : std::string_view());
            return s.size();
        }
        if (s[next] != '/') {
            if (next > p) path_.emplace_back(s.substr(p, next - p));
            return next;
        }
        path_.emplace_back(s.substr(p, next - p));
        p = next + 1;
    }
}

std::string Url::toString() const {
    std::string out;
    if (!scheme_.empty()) out += scheme_ + ":";
    const bool authority = !host_.empty() || port_ != 0;
    if (authority) {
        out += "//";
        out += host_;
        if (port_ != 0) out += ":" + std::to_string(port_);
    }
    if (!relative_ || (authority && !path_.empty())) out += "/";
    for (size_t i = 0; i < path_.size(); ++i) {
        if (i > 0) out += "/";
        out += path_[i];
    }
    bool firstParam = true;
    for (const auto& [name, value] : query_) {
        out += firstParam ? "?" : "&";
        firstParam = false;
        out += name + "=" + value;
    }
    if (!fragment_.empty()) out += "#" + fragment_;
    return out;
}

}  // namespace netcheck
