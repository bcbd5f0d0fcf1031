#include "cgi/request.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <unordered_map>

#include "cgi/mime_reader.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "common/text.h"

namespace cgi {

namespace {

constexpr size_t kChunk = 4096;

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

size_t skipSpace(std::string_view text, size_t at) {
    while (at < text.size() && isSpace(text[at])) ++at;
    return at;
}

// Up to length bytes of standard input, fewer when it ends or fails first.
std::string readBody(int64_t length) {
    std::string body;
    body.reserve(static_cast<size_t>(length));
    char buffer[kChunk];
    while (static_cast<int64_t>(body.size()) < length) {
        const size_t want = std::min<int64_t>(kChunk, length - static_cast<int64_t>(body.size()));
        const ssize_t got = ::read(STDIN_FILENO, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        body.append(buffer, static_cast<size_t>(got));
    }
    return body;
}

// Exactly length bytes of standard input as a stream (fewer when it ends or
// fails first), read a block at a time: a multipart body is parsed as it
// arrives and never held whole.
class BodyInput final : public std::streambuf {
  public:
    explicit BodyInput(int64_t length) : remaining_(length) {}

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        while (remaining_ > 0) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buffer_, remaining_));
            const ssize_t got = ::read(STDIN_FILENO, buffer_, want);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            remaining_ -= got;
            setg(buffer_, buffer_, buffer_ + got);
            return traits_type::to_int_type(*gptr());
        }
        remaining_ = 0;
        return traits_type::eof();
    }

  public:
    // Reads what is left of the body and drops it: the program takes its
    // whole input, read or refused, as it did when it held the body.
    void drain() {
        setg(buffer_, buffer_, buffer_);
        while (underflow() != traits_type::eof()) setg(buffer_, buffer_, buffer_);
    }

  private:
    int64_t remaining_;
    char buffer_[kChunk];
};

[[noreturn]] void failurePage(const std::string& line) {
    std::cout << "Content-Type: text/plain\r\n\r\n"
              << line << '\n'
              << "Length: " << getEnv("CONTENT_LENGTH") << '\n'
              << std::flush;
    std::exit(0);
}

void readFormFields(FormFields& fields) {
    const char* lengthText = std::getenv("CONTENT_LENGTH");
    if (lengthText == nullptr) return;
    // atoi's reading, but wide enough that a huge length cannot wrap into a
    // small or negative one.
    const long long length = std::strtoll(lengthText, nullptr, 10);
    if (length == 0) return;
    const std::string type = toLower(getEnv("CONTENT_TYPE"));
    const bool multipart = type.compare(0, 19, "multipart/form-data") == 0;
    const bool urlEncoded = type.compare(0, 33, "application/x-www-form-urlencoded") == 0;
    if (!multipart && !urlEncoded) return;
    try {
        if (length > kMaxBodyBytes) {
            throw error::EParseError("Request body larger than " + std::to_string(kMaxBodyBytes) +
                                     " bytes");
        }
        if (multipart) {
            BodyInput input(std::max<long long>(length, 0));
            // Also when the parse fails, before its failure page.
            const struct Drain {
                BodyInput& input;
                ~Drain() { input.drain(); }
            } drain{input};
            std::istream in(&input);
            parseMultipartBody(getEnv("CONTENT_TYPE"), in, fields);
        } else {
            const std::string body = length > 0 ? readBody(length) : std::string();
            parseUrlEncodedBody(body, fields);
        }
    } catch (const error::EParseError& e) {
        failurePage("Mime Parse error: " + e.message());
    } catch (const error::Exception& e) {
        failurePage("Caught exception during mime parsing: " + e.message());
    } catch (...) {
        failurePage("Caught unknown error during mime parsing.");
    }
}

CookieMap& cookieMap() {
    static CookieMap map;
    return map;
}

int& version() {
    static int value = 3;
    return value;
}

// One attribute of the version-1 syntax from at on; at ends after its
// separator.
std::pair<std::string, std::string> readAttribute(std::string_view header, size_t& at) {
    const size_t equals = header.find('=', at);
    if (equals == std::string_view::npos) throw error::EParseError("No equal sign found");
    std::string name = trim(header.substr(at, equals - at), ' ');
    at = skipSpace(header, equals + 1);
    std::string value;
    if (at >= header.size()) return {std::move(name), std::move(value)};
    if (header[at] == '"') {
        ++at;
        if (at >= header.size()) throw error::EParseError("No data found after start-quote");
        for (;;) {
            if (at >= header.size()) throw error::EParseError("No end \" encountered");
            const char c = header[at++];
            if (c == '"') break;
            if (c == '\\') {
                if (at >= header.size()) throw error::EParseError("No extra character after \\");
                value += header[at++];
            } else {
                value += c;
            }
        }
        at = skipSpace(header, at);
    } else {
        const size_t end = header.find_first_of(";,", at);
        const size_t stop = end == std::string_view::npos ? header.size() : end;
        value = header.substr(at, stop - at);
        at = stop;
    }
    if (at < header.size()) ++at;
    return {std::move(name), std::move(value)};
}

}  // namespace

std::string getEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
}

std::string remoteIdentity() {
    for (const char* name : {"REMOTE_ADDR", "REMOTE_HOST", "REMOTE_USER"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        // A browser on this host: the web server gave its socket's owner,
        // or that it could not tell it, which the front end keys the
        // login's back-off by.
        const std::string uid = getEnv("KELVUN_REMOTE_UID");
        const bool number = !uid.empty() && uid.size() <= 10 &&
                            uid.find_first_not_of("0123456789") == std::string::npos;
        if (std::string_view(name) == "REMOTE_ADDR" && (number || uid == "unknown"))
            return std::string(value) + " (uid " + uid + ")";
        return value;
    }
    return "++UNKNOWN++";
}

std::string queryValue(const std::string& name) {
    const char* raw = std::getenv("QUERY_STRING");
    if (raw == nullptr) return "";
    const std::string_view query(raw);
    size_t start = query.find("&" + name + "=");
    if (start != std::string_view::npos) {
        ++start;
    } else if (query.substr(0, name.size() + 1) == name + "=") {
        start = 0;
    } else {
        return "";
    }
    const size_t equals = query.find('=', start);
    const size_t end = query.find('&', equals + 1);
    return urlDecode(query.substr(
        equals + 1, end == std::string_view::npos ? std::string_view::npos : end - equals - 1));
}

FormFields& formFields() {
    static std::unique_ptr<FormFields> fields;
    if (!fields) {
        fields = std::make_unique<FormFields>();
        readFormFields(*fields);
    }
    return *fields;
}

std::string getFormValue(const std::string& name) {
    const FormFields& fields = formFields();
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

bool hasFormValue(const std::string& name) { return formFields().count(name) != 0; }

std::list<std::string> getFormValues(const std::string& name) {
    const auto range = formFields().equal_range(name);
    std::list<std::string> values;
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    return values;
}

std::vector<std::string> getFormValueVector(const std::string& name) {
    const auto range = formFields().equal_range(name);
    std::vector<std::string> values;
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    return values;
}

namespace {

void checkFieldBounds(const std::string& name, const FormFields& fields) {
    if (fields.size() >= kMaxFormFields)
        throw error::EParseError("More than " + std::to_string(kMaxFormFields) + " form fields");
    if (name.size() > kMaxFieldNameBytes)
        throw error::EParseError("A form field name longer than " +
                                 std::to_string(kMaxFieldNameBytes) + " bytes");
}

// The decoded text of raw, or false as soon as it would grow past bound: a
// single huge name or value is refused before its whole copy is made. It
// is decoded a piece at a time, each ending before any escape it would
// cut, into room made once (a string that grew by doubling past the bound
// would take twice it).
bool decodeWithin(std::string_view raw, size_t bound, std::string& out) {
    constexpr size_t kPiece = 64 * 1024;
    out.clear();
    out.reserve(std::min(raw.size(), bound));
    while (!raw.empty()) {
        size_t take = std::min(raw.size(), kPiece);
        if (take < raw.size()) {
            const size_t percent = raw.substr(0, take).find('%', take > 2 ? take - 2 : 0);
            if (percent != std::string_view::npos) take = percent;
        }
        const std::string piece = urlDecode(raw.substr(0, take));
        if (out.size() + piece.size() > bound) return false;
        out += piece;
        raw.remove_prefix(take);
    }
    return true;
}

// CR and LF taken off both ends where the text lies, without a copy.
void trimLineEnds(std::string& text) {
    const size_t last = text.find_last_not_of("\r\n");
    if (last == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of("\r\n"));
}

}  // namespace

void parseUrlEncodedBody(std::string_view body, FormFields& fields) {
    // The last value added under each name: the next one of that name goes
    // right behind it without a search of the tree, since long forms are
    // mostly lists of values under a few names.
    std::unordered_map<std::string_view, FormFields::iterator> last;
    while (!body.empty()) {
        const size_t equals = body.find('=');
        if (equals == std::string_view::npos) return;
        std::string name;
        if (!decodeWithin(body.substr(0, equals), kMaxFieldNameBytes, name))
            throw error::EParseError("A form field name longer than " +
                                     std::to_string(kMaxFieldNameBytes) + " bytes");
        checkFieldBounds(name, fields);
        body.remove_prefix(equals + 1);
        // A name whose "=" ends the body still has its value: the empty one,
        // as the same field gets anywhere else in the body.
        const size_t amp = body.find('&');
        std::string value;
        if (!decodeWithin(body.substr(0, amp), kMaxFieldBytes, value))
            throw error::EParseError("A form field of more than " + std::to_string(kMaxFieldBytes) +
                                     " bytes");
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        const auto seen = last.find(name);
        if (seen == last.end()) {
            const auto added = fields.emplace(std::move(name), std::move(value));
            last.emplace(added->first, added);
        } else {
            seen->second =
                fields.emplace_hint(std::next(seen->second), std::move(name), std::move(value));
        }
    }
}

void parseMultipartBody(const std::string& contentType, std::string body, FormFields& fields) {
    std::istringstream in(std::move(body));
    parseMultipartBody(contentType, in, fields);
}

void parseMultipartBody(const std::string& contentType, std::istream& in, FormFields& fields) {
    try {
        const auto type =
            mime::makeContentTypeField(mime::BodyHeaderField("content-type", contentType));
        mime::Parser parser(in, 1, kMaxFieldBytes);
        // Each part gives its name and value as soon as it is read and is
        // dropped: a part's headers and objects cost many times a small
        // field, and a body of small fields holds a great many of them.
        parser.readMultipart(
            type->parameter("boundary"), type->subtype(), [&](std::unique_ptr<mime::Body> part) {
                auto* text = dynamic_cast<mime::StringBody*>(part.get());
                if (text == nullptr) return;
                const mime::ParameterHeaderField* disposition = text->findDisposition();
                if (disposition == nullptr || trim(disposition->value(), ' ') != "form-data") {
                    return;
                }
                std::string name = disposition->parameter("name");
                if (name.empty()) return;
                checkFieldBounds(name, fields);
                std::string value = text->takeContent();
                part.reset();
                trimLineEnds(value);
                // Room the value grew into and does not fill is given back:
                // the table keeps a great many values.
                if (value.capacity() - value.size() > value.size() / 4 + 16) value.shrink_to_fit();
                fields.emplace(std::move(name), std::move(value));
            });
    } catch (const error::EParseError& e) {
        error::EParseError extended(e.message() + " parsing posted mime arguments");
        extended.setContext(e.context());
        throw extended;
    }
}

void parsePlainCookies(std::string_view header, CookieMap& map) {
    size_t at = 0;
    for (;;) {
        at = skipSpace(header, at);
        if (at >= header.size()) return;
        const size_t equals = header.find('=', at);
        if (equals == std::string_view::npos) return;
        std::string name(header.substr(at, equals - at));
        const size_t end = header.find_first_of(";,", equals + 1);
        const size_t stop = end == std::string_view::npos ? header.size() : end;
        map.emplace(std::move(name), std::string(header.substr(equals + 1, stop - equals - 1)));
        if (end == std::string_view::npos) return;
        at = end + 1;
    }
}

void parseVersion1Cookies(std::string_view header, CookieMap& map) {
    const size_t first = header.find_first_of(";,");
    if (first == std::string_view::npos) throw error::EParseError("No ; or , in the string");
    size_t at = skipSpace(header, first + 1);
    while (at < header.size()) {
        auto [name, value] = readAttribute(header, at);
        at = skipSpace(header, at);
        if (!name.empty() && name[0] == '$') continue;
        map.emplace(std::move(name), std::move(value));
    }
}

CookieMap& cookies() {
    CookieMap& map = cookieMap();
    if (!map.empty()) return map;
    const char* raw = std::getenv("HTTP_COOKIE");
    if (raw == nullptr) return map;
    const std::string_view header(raw);
    const size_t equals = header.find('=');
    if (equals == std::string_view::npos) return map;
    if (toLower(trim(header.substr(0, equals), ' ')) == "$version") {
        version() = 2;
        parseVersion1Cookies(header, map);
    } else {
        version() = 1;
        parsePlainCookies(header, map);
    }
    return map;
}

namespace {

// The cookies as far as they could be read. A header that another site on
// the same host can plant must not keep every page from answering: what
// cannot be read counts as absent.
const CookieMap& readableCookies() {
    try {
        return cookies();
    } catch (const error::EParseError&) {
        return cookieMap();
    }
}

}  // namespace

bool hasCookie(const std::string& name) { return readableCookies().count(name) != 0; }

std::string getCookie(const std::string& name) {
    const CookieMap& map = readableCookies();
    const auto it = map.find(name);
    return it == map.end() ? std::string() : it->second;
}

int cookieVersion() { return version(); }

}  // namespace cgi
