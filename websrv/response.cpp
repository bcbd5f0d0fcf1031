#include "websrv/response.h"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/text.h"

namespace http {

namespace {

struct StatusEntry {
    uint32_t code;
    const char* text;
};

// 431 is not a code of HTTP/1.1's first list; the server answers it for a
// header that is larger than it holds.
constexpr StatusEntry kStatusTexts[] = {
    {100, "100 Continue"},
    {101, "101 Switching Protocols"},
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {203, "203 Non Authorative Information"},
    {204, "204 No Content"},
    {205, "205 Reset Content"},
    {206, "206 Partial Content"},
    {300, "300 Multiple Choices"},
    {301, "301 Moved Permanently"},
    {302, "302 Found"},
    {303, "303 See Other"},
    {304, "304 Not Modified"},
    {305, "305 Use Proxy"},
    {307, "307 Temporary Redirect"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {402, "402 Payment Required"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {405, "405 Method Not Allowed"},
    {406, "406 Not Acceptable"},
    {407, "407 Proxy Authentication Required"},
    {408, "408 Request Timeout"},
    {409, "409 Conflict"},
    {410, "410 Gone"},
    {411, "411 Length Required"},
    {412, "412 Precondition Failed"},
    {413, "413 Request Entity Too Large"},
    {414, "414 Request URI Too Long"},
    {415, "415 Unsupported Media Type"},
    {416, "416 Request Range Not Satisfiable"},
    {417, "417 Expectation Failed"},
    {431, "431 Request Header Fields Too Large"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
    {504, "504 Gateway Timeout"},
    {505, "505 Version Not Supported"},
};

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string twoDigits(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

// "Linux 6.1.0 (x86-64)": the kernel's name and release without its local
// suffix, and the machine with the underscore that the product's own texts
// write as a dash.
std::string systemName() {
    struct utsname u;
    if (::uname(&u) != 0) return "Linux";
    std::string release = u.release;
    const std::size_t cut = release.find_first_not_of("0123456789.");
    if (cut != std::string::npos) release.resize(cut);
    while (!release.empty() && release.back() == '.') release.pop_back();
    std::string machine = u.machine;
    for (char& c : machine)
        if (c == '_') c = '-';
    return std::string(u.sysname) + " " + release + " (" + machine + ")";
}

const char* const kDoctype =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">";

}  // namespace

const std::string& defaultServerString() {
    static const std::string text = "Kelvun Webserver v.3.8.0 build 5153 on " + systemName();
    return text;
}

const std::string& productFooter() { return defaultServerString(); }

std::string statusText(uint32_t code) {
    for (const StatusEntry& e : kStatusTexts)
        if (e.code == code) return e.text;
    throw error::EFatal("Unknown http code");
}

std::string gmtDate(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (::gmtime_r(&t, &tm) == nullptr) return "";
    return std::string(kWeekdays[tm.tm_wday]) + ", " + twoDigits(tm.tm_mday) + " " +
           kMonths[tm.tm_mon] + " " + std::to_string(tm.tm_year + 1900) + " " +
           twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec) + " GMT";
}

std::string gmtDateNow() {
    // Every answer of a second carries the same text: it is made once.
    thread_local int64_t second = -1;
    thread_local std::string text;
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    if (now != second) {
        text = gmtDate(now);
        second = now;
    }
    return text;
}

std::string htmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void Response::putData(const std::string& bytes) {
    if (ended_) error::assertFail("putData() called after endData()");
    data_ += bytes;
}

void Response::putData(std::string&& bytes) {
    if (ended_) error::assertFail("putData() called after endData()");
    if (data_.empty()) {
        data_ = std::move(bytes);
    } else {
        data_ += bytes;
    }
}

void Response::applyCgiFields() {
    if (!headers.has("Content-Type")) throw invalid_http_error(500, "Didn't set a Content-Type");
    if (headers.has("Status")) {
        const std::string value = headers.get("Status");
        const std::size_t space = value.find(' ');
        try {
            status = parseUnsigned(value.substr(0, space));
        } catch (const error::Exception& e) {
            throw invalid_http_error(500,
                                     "Unable to parse CGI programs status header: " + e.text());
        }
        if (space != std::string::npos) statusText = value.substr(space + 1);
        headers.remove("Status");
    }
    if (headers.has("Location")) {
        status = 302;
        // The link is markup: a Location value never adds markup of its own.
        data_ = std::string(kDoctype) + "\r\n<html>\r\n<head>\r\n<title>302 Found</title>" +
                "</head>\r\n<body>\r\n<h1>Found</h1>\r\nThe document has moved <a href=\"" +
                htmlEscape(headers.get("Location")) + "\">here</a>.<p>\r\n<hr>\r\n" +
                "<h5 align=\"right\">" + productFooter() + " &nbsp;</h5>\r\n</body>\r\n</html>\r\n";
    }
}

void Response::createHeader(std::string& out) {
    std::string line =
        "HTTP/" + std::to_string(version.major) + "." + std::to_string(version.minor) + " ";
    if (statusText.empty()) {
        try {
            line += http::statusText(status);
        } catch (const error::EFatal&) {
            statusText = "Uknown status code";
            throw invalid_http_error(500, "Unknown HTTP status code: " + std::to_string(status));
        }
    } else {
        line += std::to_string(status) + " " + statusText;
    }
    if (!out.empty()) error::assertFail("Data buffer passed to createHeader not empty");
    // The server's own fields go into the head in the table's order without
    // being added to the table, unless the table names them already (a
    // program's), where they are added to its value as any field is.
    struct Own {
        const char* name;
        std::string value;
    };
    Own own[3];
    std::size_t owned = 0;
    const auto addOwn = [&](const char* name, std::string value) {
        if (headers.has(name)) {
            addHeader(name, value);
        } else {
            own[owned++] = Own{name, std::move(value)};
        }
    };
    // In the table's order: Date, Server, Connection.
    addOwn("Date", gmtDateNow());
    addOwn("Server", serverString_);
    if (!keepAlive) addOwn("Connection", "close");
    std::size_t size = line.size() + 4;
    for (std::size_t i = 0; i < owned; ++i)
        size += std::char_traits<char>::length(own[i].name) + own[i].value.size() + 4;
    for (const auto& [key, field] : headers)
        for (const std::string& value : field.values) size += field.name.size() + value.size() + 4;
    out.reserve(size);
    out += line;
    out += "\r\n";
    const auto put = [&](std::string_view name, const std::string& value) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    };
    std::size_t next = 0;
    const HeaderLess before;
    for (const auto& [key, field] : headers) {
        for (; next < owned && before(own[next].name, field.name); ++next)
            put(own[next].name, own[next].value);
        for (const std::string& value : field.values) put(field.name, value);
    }
    for (; next < owned; ++next) put(own[next].name, own[next].value);
    out += "\r\n";
}

void Response::getData(std::string& out) {
    if (!headerWritten_) {
        applyCgiFields();
        if (lengthKnown_) {
            addHeader("Content-Length", std::to_string(contentLength_));
        } else if (ended_) {
            addHeader("Content-Length", std::to_string(data_.size()));
        } else {
            chunked_ = true;
            addHeader("Transfer-Encoding", "chunked");
        }
        if (!out.empty()) error::assertFail("Data not empty in header creation");
        createHeader(out);
        headerWritten_ = true;
    }
    if (chunked_ && !data_.empty()) {
        char size[20];
        std::snprintf(size, sizeof size, "%zx", data_.size());
        out += size;
        out += "\r\n";
        out += data_;
        out += "\r\n";
    }
    if (chunked_ && ended_) out += "0\r\n\r\n";
    if (!chunked_) out += data_;
    // Nothing is kept between chunks: a slow client's connection holds no
    // buffer here while its bytes wait.
    std::string().swap(data_);
    // A body of known length may end with nothing left to give.
    if (out.empty() && !lengthKnown_)
        error::assertFail("Data buffer empty after call to getData()");
}

}  // namespace http
