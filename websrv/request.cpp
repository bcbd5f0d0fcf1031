#include "websrv/request.h"

#include <algorithm>
#include <string_view>

#include "common/errors.h"
#include "common/form_text.h"
#include "common/hex_parse.h"
#include "common/port_number.h"
#include "common/text.h"
#include "common/text_parse.h"

namespace http {

namespace {

const char* const kMethodNames[] = {"OPTIONS", "GET",   "HEAD",    "POST",   "PUT",
                                    "DELETE",  "TRACE", "CONNECT", "UNKNOWN"};

// A Content-Length value: decimal digits only, nothing around them.
bool parseLength(const std::string& text, uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

}  // namespace

std::string clientText(std::string_view text) {
    const bool cut = text.size() > kMostQuotedBytes;
    if (cut) text = text.substr(0, kMostQuotedBytes);
    // A request's bytes are no text of a known coding: one above 0x7F is
    // written as three octal digits as well, so that no terminal reading
    // the log takes a client's bytes for a sequence of its own.
    std::string out;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) continue;
        out += controlEscaped(text.substr(from, i - from));
        if (i < text.size()) {
            const auto c = static_cast<unsigned char>(text[i]);
            out += {'\\', static_cast<char>('0' + (c >> 6)),
                    static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
        }
        from = i + 1;
    }
    if (cut) out += "...";
    return out;
}

std::string methodName(Method m) {
    const auto i = static_cast<uint32_t>(m);
    if (i > static_cast<uint32_t>(Method::UNKNOWN)) error::assertFail("Unknown method");
    return kMethodNames[i];
}

void Request::requireRequestLine() const {
    if (!requestLineRead_) error::assertFail("Request line not read");
}

const std::string& Request::rawTarget() const {
    requireRequestLine();
    return rawTarget_;
}
Version Request::version() const {
    requireRequestLine();
    return version_;
}
const Url& Request::url() const {
    requireRequestLine();
    return url_;
}
const std::string& Request::protocolText() const {
    requireRequestLine();
    return protocolText_;
}
Method Request::method() const {
    requireRequestLine();
    return method_;
}
const std::string& Request::cookie() const {
    requireRequestLine();
    return cookie_;
}

void Request::feed(const char* data, std::size_t size) {
    if (bodyComplete_ && (!chunked_ || trailerRead_)) {
        leftover_.append(data, size);
        return;
    }
    pendingInput_.append(data, size);
    if (!requestLineRead_) {
        readRequestLine();
        if (!requestLineRead_) return;
    }
    if (!headerParsed_) {
        readHeader();
        if (!headerParsed_) return;
    }
    takeBody();
}

void Request::readRequestLine() {
    const std::size_t lf = pendingInput_.find('\n');
    if (lf == std::string::npos) {
        if (pendingInput_.size() > kMaxRequestLine)
            throw invalid_http_error(414, "Request line too long");
        return;
    }
    if (lf > kMaxRequestLine) throw invalid_http_error(414, "Request line too long");
    std::string line = pendingInput_.substr(0, lf);
    requestLineRead_ = true;
    pendingInput_.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // As in a field line: a bare CR, a NUL or any other control byte is
    // where a proxy in front may end the line or cut it, and read the rest
    // otherwise than this server does; a tab is no separator either.
    if (std::any_of(line.begin(), line.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 32 || u == 127;
        }))
        throw invalid_http_error(400, "Control character in request line: " + clientText(line));
    // A line that begins with a blank is no request line (a proxy may read
    // it as the continuation of what came before).
    if (!line.empty() && line[0] == ' ')
        throw invalid_http_error(400, "Unable to parse request line: " + clientText(line));
    // The non-empty pieces between blanks: exactly three.
    std::string_view parts[3];
    std::size_t count = 0;
    const std::string_view text = line;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) {
            if (count == 3) {
                count = 4;
                break;
            }
            parts[count++] = text.substr(at, end - at);
        }
        at = end + 1;
    }
    if (count != 3)
        throw invalid_http_error(400, "Unable to parse request line: " + clientText(line));
    methodText_ = parts[0];
    rawTarget_ = parts[1];
    protocolText_ = parts[2];
    parseMethod();
    parseUrl();
    parseProtocol();
}

void Request::parseMethod() {
    for (uint32_t i = 0; i < static_cast<uint32_t>(Method::UNKNOWN); ++i) {
        if (methodText_ == kMethodNames[i]) {
            method_ = static_cast<Method>(i);
            return;
        }
    }
    throw invalid_http_error(501, "Unsupported method: " + clientText(methodText_));
}

void Request::parseUrl() {
    Url url;
    std::string rest = rawTarget_;
    const std::size_t scheme = rest.find("://");
    if (!rest.starts_with("/") && scheme != std::string::npos) {
        const std::string name = toLower(rest.substr(0, scheme));
        if (name != "http") throw invalid_http_error(501, "Unknown protocol: " + clientText(name));
        rest.erase(0, scheme + 3);
        const std::size_t hostEnd = rest.find_first_of(":/");
        url.host = rest.substr(0, hostEnd);
        rest.erase(0, hostEnd == std::string::npos ? rest.size() : hostEnd);
        if (!rest.empty() && rest[0] == ':') {
            const std::size_t portEnd = rest.find('/');
            const std::string port =
                rest.substr(1, portEnd == std::string::npos ? std::string::npos : portEnd - 1);
            uint32_t number = 0;
            try {
                number = parseUnsigned(port);
            } catch (const error::Exception&) {
                throw invalid_http_error(400, "Unable to parse port number");
            }
            // The port field is 16 bits wide; a larger number names no port.
            const std::optional<uint16_t> portNumber = ports::portOf(number);
            if (!portNumber) throw invalid_http_error(400, "Unable to parse port number");
            url.portNumber = *portNumber;
            rest.erase(0, portEnd == std::string::npos ? rest.size() : portEnd);
        }
    }
    const std::size_t query = rest.find('?');
    std::string path = rest.substr(0, query);
    if (query != std::string::npos) url.queryString = rest.substr(query + 1);
    if (path.empty()) path = "/";
    try {
        url.path = urlDecode(path);
    } catch (const error::Exception&) {
        throw invalid_http_error(400, "Unable to parse requested path");
    }
    if (url.path.empty()) url.path = "/";
    url_ = url;
}

void Request::parseProtocol() {
    const std::vector<std::string> parts = splitToList(protocolText_, '/', false);
    if (parts.size() != 2)
        throw invalid_http_error(400,
                                 "Unable to parse protocol type: " + clientText(protocolText_));
    if (parts[0] != "HTTP")
        throw invalid_http_error(501, "Unknown protocol: " + clientText(parts[0]));
    const std::vector<std::string> numbers = splitToList(parts[1], '.', false);
    if (numbers.size() != 2)
        throw invalid_http_error(505, "Unsupported HTTP version: " + clientText(parts[1]));
    Version v;
    try {
        v.major = parseUnsigned(numbers[0]);
        v.minor = parseUnsigned(numbers[1]);
    } catch (const error::Exception& e) {
        throw invalid_http_error(400, "Unable to parse protocol version: " + clientText(e.text()));
    }
    if (v.major != 1 || v.minor != 1)
        throw invalid_http_error(505, "Unsupported HTTP version: " + clientText(parts[1]));
    version_ = v;
}

void Request::readHeader() {
    if (headerParsed_) error::assertFail("Called readHeader with parsed set");
    headerParsed_ =
        readHeaderLines(pendingInput_, headers_, lastFieldName_, headerFields_, headerBytes_);
    if (headerFields_ > kMaxHeaderFields) throw invalid_http_error(431, "Too many header fields");
    if (headerBytes_ + (headerParsed_ ? 0 : pendingInput_.size()) > kMaxHeaderBytes)
        throw invalid_http_error(431, "Request header too large");
    if (!headerParsed_) return;

    // The body's framing must read the same to every party on the way: one
    // Transfer-Encoding line naming chunked alone. Anything else (two lines,
    // a list, an unknown coding) is refused, and the connection closes, so
    // that no byte of a body is ever read as a request of its own.
    if (headers_.has("Transfer-Encoding")) {
        if (headers_.lines("Transfer-Encoding") > 1)
            throw invalid_http_error(400, "More than one Transfer-Encoding field");
        const std::string coding = headers_.get("Transfer-Encoding");
        if (!equalsNoCase(coding, "chunked"))
            throw invalid_http_error(501, "Unsupported transfer coding: " + clientText(coding));
        chunked_ = true;
    }
    if (version_.major == 1 && version_.minor == 1) keepAlive_ = true;
    if (equalsNoCase(headers_.get("Connection"), "Close")) keepAlive_ = false;
    if (headers_.has("Cookie")) cookie_ = headers_.get("Cookie");
    // Two Host fields, or one that lists two, may name two hosts, and a
    // proxy in front may have gone by the other one.
    if (headers_.lines("Host") > 1) throw invalid_http_error(400, "More than one Host field");
    const std::string host = headers_.get("Host");
    if (host.find(',') != std::string::npos)
        throw invalid_http_error(400, "More than one Host field");
    if (host.empty() && version_.major == 1 && version_.minor == 1)
        throw invalid_http_error(
            400, "When using HTTP 1.1 the hostname must be specified in the header.");
    if (url_.host.empty()) {
        const std::size_t colon = host.find(':');
        if (colon == std::string::npos) {
            url_.host = host;
        } else {
            url_.host = host.substr(0, colon);
            uint32_t port = 0;
            try {
                port = parseUnsigned(host.substr(colon + 1));
            } catch (const error::Exception& e) {
                throw invalid_http_error(400, "Invalid header (" + clientText(e.text()) + ")");
            }
            // As in the target: a number beyond 16 bits names no port.
            const std::optional<uint16_t> portNumber = ports::portOf(port);
            if (!portNumber)
                throw invalid_http_error(
                    400, "Invalid header (Port out of range: " + std::to_string(port) + ")");
            url_.portNumber = *portNumber;
        }
    }

    // The body's end: a chunked body ends with its last chunk, any other
    // with its Content-Length; without either there is none, so that a
    // pipelined request behind it is not taken for its body.
    if (headers_.has("Content-Length")) {
        if (chunked_)
            throw invalid_http_error(400, "Content-Length together with chunked transfer coding");
        const std::string text = headers_.get("Content-Length");
        uint64_t length = 0;
        if (!parseLength(text, length))
            throw invalid_http_error(400, "Invalid Content-Length: " + clientText(text));
        if (length > kMaxBodyBytes) throw invalid_http_error(413, "Request body too large");
        bodyRemaining_ = length;
    }
    if (!chunked_ && bodyRemaining_ == 0) bodyComplete_ = true;
}

void Request::takeBody() {
    if (chunked_) {
        chunkInput_ += pendingInput_;
        pendingInput_.clear();
        if (!bodyComplete_) readChunk();
        if (bodyComplete_ && !trailerRead_) {
            std::size_t fields = 0, bytes = 0;
            if (readHeaderLines(chunkInput_, trailer_, trailerField_, fields, bytes)) {
                trailerRead_ = true;
                leftover_ += chunkInput_;
                chunkInput_.clear();
            } else if (chunkInput_.size() > kMaxHeaderBytes) {
                throw invalid_http_error(431, "Request header too large");
            }
        }
        return;
    }
    if (bodyRemaining_ > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(bodyRemaining_, pendingInput_.size()));
        body_.append(pendingInput_, 0, n);
        pendingInput_.erase(0, n);
        bodyRemaining_ -= n;
        bodyReceived_ += n;
        if (bodyRemaining_ == 0) bodyComplete_ = true;
    }
    leftover_ += pendingInput_;
    pendingInput_.clear();
}

void Request::readChunk() {
    if (!chunked_) error::assertFail("Called readChunk without chunked being set");
    while (true) {
        if (!chunkSizeRead_) {
            const std::size_t lf = chunkInput_.find('\n');
            if (lf == std::string::npos) {
                if (chunkInput_.size() > kMaxRequestLine)
                    throw invalid_http_error(400, "Unable to read chunk size: too long");
                return;
            }
            std::string line = chunkInput_.substr(0, lf);
            chunkInput_.erase(0, lf + 1);
            // Hexadecimal digits and the line's end, nothing else: a size
            // read leniently here and strictly by a proxy in front would
            // let the two disagree on where the body ends.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) throw invalid_http_error(400, "Unable to read chunk size: empty");
            const std::size_t bad = line.find_first_not_of("0123456789abcdefABCDEF");
            if (bad != std::string::npos)
                throw invalid_http_error(400, "Unable to read chunk size:Unexpected character: " +
                                                  quoteEscaped(line.substr(bad, 1)) +
                                                  " in hex string \"" + clientText(line) + "\"");
            try {
                chunkSize_ = hex2uint(line);
            } catch (const error::Exception& e) {
                throw invalid_http_error(400, "Unable to read chunk size:" + clientText(e.text()));
            }
            if (chunkSize_ > kMaxBodyBytes || bodyReceived_ + chunkSize_ > kMaxBodyBytes)
                throw invalid_http_error(413, "Request body too large");
            chunkSizeRead_ = true;
            if (chunkSize_ == 0) {
                bodyComplete_ = true;
                return;
            }
        }
        if (chunkInput_.size() < static_cast<uint64_t>(chunkSize_) + 2) return;
        body_.append(chunkInput_, 0, chunkSize_);
        bodyReceived_ += chunkSize_;
        const char cr = chunkInput_[chunkSize_];
        const char lf = chunkInput_[chunkSize_ + 1];
        if (cr != '\r' || lf != '\n') {
            const char bad = cr != '\r' ? cr : lf;
            throw invalid_http_error(
                400, "Unexpected data at end of chunk: " + quoteEscaped(std::string(1, bad)));
        }
        chunkInput_.erase(0, static_cast<std::size_t>(chunkSize_) + 2);
        chunkSizeRead_ = false;
    }
}

void Request::readBodyBytes(std::string& out) {
    if (!headerParsed_) error::assertFail("Called readBodyBytes without parsed begin set");
    out += body_;
    body_.clear();
}

std::string Request::takeLeftover() {
    std::string out;
    out.swap(leftover_);
    return out;
}

}  // namespace http
