#include "cgi/pagepath.h"

#include <charconv>
#include <cstdlib>

#include "cgi/request.h"
#include "common/errors.h"
#include "common/form_text.h"

namespace cgi {

namespace {

pagepath::KeptParameterHook& keptHook() {
    static pagepath::KeptParameterHook hook;
    return hook;
}

LinkSession& sessionState() {
    static LinkSession state;
    return state;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void setKeptParameterHook(pagepath::KeptParameterHook hook) { keptHook() = std::move(hook); }

void setLinkSession(LinkSession session) { sessionState() = std::move(session); }
const LinkSession& linkSession() { return sessionState(); }
const std::string& formToken() { return sessionState().formToken; }

pagepath::pagepath() : elements_{1} {}

pagepath::pagepath(std::string_view text, const pagepath& current) {
    parseElements(text);
    inherit(current.parameters_);
}

pagepath::pagepath(int n, const pagepath& other) {
    if (n < 0 || n > other.depth()) error::assertFail("pagepath prefix longer than its source");
    elements_.assign(other.elements_.begin(), other.elements_.begin() + n);
    inherit(other.parameters_);
}

void pagepath::inherit(const Parameters& source) {
    if (keptHook()) {
        keptHook()(*this, parameters_, source);
    } else {
        parameters_ = source;
    }
}

void pagepath::parseElements(std::string_view text) {
    elements_.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isDigit(text[i])) throw error::EParseError("Malformed pagepath");
        uint64_t value = 0;
        while (i < text.size() && isDigit(text[i])) {
            value = value * 10u + static_cast<uint64_t>(text[i] - '0');
            // An element beyond 32 bits would wrap to another page.
            if (value > UINT32_MAX) throw error::EParseError("Invalid pagepath");
            ++i;
        }
        elements_.push_back(static_cast<uint32_t>(value));
        if (i == text.size()) break;
        if (text[i] != '.') throw error::EParseError("Invalid pagepath");
        ++i;
    }
}

pagepath pagepath::fromQuery(std::string_view query) {
    pagepath path;
    while (!query.empty()) {
        const std::size_t eq = query.find('=');
        if (eq == std::string_view::npos) break;
        // Names are decoded as values are, so that a link, which encodes
        // both, reads back as it was written.
        const std::string name = urlDecode(query.substr(0, eq));
        std::string_view rest = query.substr(eq + 1);
        const std::size_t amp = rest.find('&');
        const std::string value = urlDecode(rest.substr(0, amp));
        query = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (name == "path") {
            path.parseElements(value);
        } else {
            path.parameters_[name] = value;
        }
    }
    return path;
}

pagepath pagepath::fromRequest() {
    const char* query = std::getenv("QUERY_STRING");
    return query ? fromQuery(query) : pagepath();
}

pagepath pagepath::prefix(int n) const {
    if (n > depth()) return pagepath();
    return pagepath(n <= 0 ? depth() : depth() - n, *this);
}

pagepath pagepath::child(uint32_t id) const {
    pagepath result(depth(), *this);
    result.elements_.push_back(id);
    result.parameters_.clear();
    result.inherit(parameters_);
    return result;
}

uint32_t pagepath::element(int i) const {
    if (i < 0 || i >= depth()) error::assertFail("pagepath element beyond its depth");
    return elements_[static_cast<std::size_t>(i)];
}

bool pagepath::hasParameter(const std::string& name) const { return parameters_.count(name) != 0; }

std::string pagepath::getParameter(const std::string& name) const {
    const auto found = parameters_.find(name);
    return found == parameters_.end() ? std::string() : found->second;
}

pagepath& pagepath::setParameter(const std::string& name, const std::string& value) {
    parameters_[name] = value;
    return *this;
}

pagepath& pagepath::removeParameter(const std::string& name) {
    parameters_.erase(name);
    return *this;
}

pagepath& pagepath::setAnchor(const std::string& text) {
    anchor_ = text;
    return *this;
}

namespace {

// Appends the encoded text: links are built on nearly every line of a page.
// A name keeps "_" and "-" as well, which no reader takes for anything else,
// so that the plain names of the pages read as they are.
void appendUrlEncoded(std::string& out, std::string_view text, bool name = false) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
            c == '.' || c == '!' || c == ':' || (name && (c == '_' || c == '-'))) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            const char escape[3] = {'%', kHex[b >> 4], kHex[b & 15]};
            out.append(escape, 3);
        }
    }
}

// The form token goes only where a page may follow the link and post: a
// picture's address ends up in logs, Referer headers and mails.
void appendSessionParameters(std::string& out, std::string_view joiner, bool withToken = true) {
    const LinkSession& s = sessionState();
    // Each value encoded although the login makes them plain: a link is
    // also written into header lines, where a stray byte starts a new one.
    if (s.severalServers && !s.currentServer.empty()) {
        out += joiner;
        out += "server=";
        appendUrlEncoded(out, s.currentServer);
    }
    if (!s.sessionCookie && !s.sessionId.empty()) {
        out += joiner;
        out += "session_id=";
        appendUrlEncoded(out, s.sessionId);
    }
    if (withToken && !s.formToken.empty()) {
        out += joiner;
        out += "kvtoken=";
        appendUrlEncoded(out, s.formToken);
    }
}

}  // namespace

std::string urlEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendUrlEncoded(out, text);
    return out;
}

std::string session_link_parameters(bool html) {
    std::string out;
    appendSessionParameters(out, html ? "&amp;" : "&");
    return out;
}

std::string image_link_parameters(bool html) {
    std::string out;
    appendSessionParameters(out, html ? "&amp;" : "&", false);
    return out;
}

std::string pageLink(const pagepath& path, bool html) {
    const std::string_view joiner = html ? "&amp;" : "&";
    std::string out;
    out.reserve(160);
    out += "index.cgi";
    bool question = false;
    if (path.depth() > 0) {
        out += "?path=";
        question = true;
        bool first = true;
        for (const uint32_t element : path.elements()) {
            if (!first) out += '.';
            first = false;
            char digits[12];
            const auto written = std::to_chars(digits, digits + sizeof digits, element);
            out.append(digits, written.ptr);
        }
    }
    for (const auto& [name, value] : path.parameters()) {
        // The session travels in session_link_parameters alone, never as a
        // path's own copy; a password never travels in a link.
        if (name == "server" || name == "session_id" || name == "kvtoken" || name == "passwd") {
            continue;
        }
        if (question) {
            out += joiner;
        } else {
            out += '?';
        }
        question = true;
        // Names come from the request too (a "goto" query read as a path):
        // encoded like the values, a name cannot end the link or the
        // header line that carries it.
        appendUrlEncoded(out, name, true);
        out += '=';
        appendUrlEncoded(out, value);
    }
    const std::size_t sessionStart = out.size();
    appendSessionParameters(out, joiner);
    if (!question && out.size() > sessionStart) out.replace(sessionStart, joiner.size(), "?");
    if (!path.anchor().empty()) {
        out += '#';
        appendUrlEncoded(out, path.anchor());
    }
    return out;
}

std::string expandUrlTemplate(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t open = text.find('$');
        out += text.substr(0, open);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find('$', open + 1);
        if (close == std::string_view::npos) return "";
        const std::string name(text.substr(open + 1, close - open - 1));
        if (name == "version") {
            out += "3.8.0";
        } else if (const std::string query = queryValue(name); !name.empty() && !query.empty()) {
            out += urlEncode(query);
        } else if (!name.empty() && hasFormValue(name)) {
            out += urlEncode(getFormValue(name));
        } else if (name.empty()) {
            out += '$';
        } else {
            return "";
        }
        text = text.substr(close + 1);
    }
    return out;
}

}  // namespace cgi
