// The response side of the web server's HTTP/1.1: what a request handler
// produces (status, header fields, body bytes) turned into the bytes for the
// wire. The framing is fixed by the first getData: Content-Length when the
// body was complete by then, chunked otherwise. Before the header is written
// the rules of CGI output apply to the fields: a Content-Type is required, a
// Status field sets the status, a Location field makes a redirect.
#pragma once

#include <cstdint>
#include <string>

#include "websrv/header_map.h"
#include "websrv/http_error.h"
#include "websrv/request.h"

namespace http {

// The status line text of a code ("404 Not Found"); a code outside the table
// raises error::EFatal "Unknown http code".
std::string statusText(uint32_t code);
// A time (seconds since 1970, UTC) as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string gmtDate(int64_t seconds);
std::string gmtDateNow();

// The footer of the pages the server writes itself: the product, its
// version and build, and the system it runs on.
const std::string& productFooter();
// The built-in server string: the same words.
const std::string& defaultServerString();

class Response {
  public:
    explicit Response(std::string serverString) : serverString_(std::move(serverString)) {}

    void setStatus(uint32_t code) { status = code; }
    void setVersion(Version v) { version = v; }
    void addHeader(const std::string& name, const std::string& value) { headers.add(name, value); }
    void putData(const std::string& bytes);
    // Takes the bytes over instead of copying them when none are waiting.
    void putData(std::string&& bytes);
    void putData(const char* data, std::size_t size) { putData(std::string(data, size)); }
    void endData() { ended_ = true; }
    // The body's length, known before any of it: the answer is framed by
    // Content-Length, and the body bytes go out as they are put.
    void setContentLength(uint64_t length) {
        contentLength_ = length;
        lengthKnown_ = true;
    }
    // Appends the next bytes to send to out (the header on the first call).
    // Raises invalid_http_error when the fields break the CGI rules or the
    // status has no text; nothing is appended then.
    void getData(std::string& out);

    bool ended() const { return ended_; }
    bool headerWritten() const { return headerWritten_; }
    bool chunked() const { return chunked_; }

    HeaderMap headers;
    uint32_t status = 200;
    std::string statusText;
    Version version;
    bool keepAlive = false;

  private:
    void applyCgiFields();
    void createHeader(std::string& out);

    std::string serverString_;
    std::string data_;
    bool ended_ = false;
    bool headerWritten_ = false;
    bool chunked_ = false;
    bool lengthKnown_ = false;
    uint64_t contentLength_ = 0;
};

// The HTML text of a byte string: "&", "<", ">" and the double quote as
// character references.
std::string htmlEscape(const std::string& text);

}  // namespace http
