// The request side of the web server's HTTP/1.1: the parser that turns the
// bytes of one connection into request line, header fields and body.
//
// Bytes are fed as they arrive; the request keeps what it cannot use yet.
// Only HTTP/1.1 is accepted. A chunked body (one Transfer-Encoding field
// naming chunked alone, chunk sizes in plain hexadecimal) is decoded; a body
// with a Content-Length is taken to exactly that length; a request with
// neither has no body. Any other framing is refused, never guessed at. Bytes after the end of the
// request (a pipelined next request) are kept as leftover for the connection's next request.
// Malformed or oversized input raises invalid_http_error with the status of the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "websrv/header_map.h"
#include "websrv/http_error.h"

namespace http {

struct Version {
    uint32_t major = 1;
    uint32_t minor = 1;
};

enum class Method : uint32_t {
    OPTIONS = 0,
    GET = 1,
    HEAD = 2,
    POST = 3,
    PUT = 4,
    DELETE = 5,
    TRACE = 6,
    CONNECT = 7,
    UNKNOWN = 8,
};

// The method's text ("GET"); a value outside the table is a programming
// error.
std::string methodName(Method m);

struct Url {
    std::string host;
    std::string path = "/";   // decoded, never empty
    std::string queryString;  // after the first "?", as sent
    uint16_t portNumber = 80;
};

// What one client may make the server hold for one request.
inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxHeaderBytes = 65536;
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr uint64_t kMaxBodyBytes = 16777216;

// The most of a client's text that a line of the log or an error quotes.
inline constexpr std::size_t kMostQuotedBytes = 200;

// A client's text as a line quotes it: its first kMostQuotedBytes bytes
// with their control bytes and those above 0x7F escaped, and "..." when
// there was more.
std::string clientText(std::string_view text);

class Request {
  public:
    Request() = default;

    // Appends the bytes and parses as far as they allow.
    void feed(const std::string& bytes) { feed(bytes.data(), bytes.size()); }
    void feed(const char* data, std::size_t size);

    bool headerParsed() const { return headerParsed_; }
    // The whole body has arrived: the last chunk of a chunked body, the
    // Content-Length-th byte of another, or the end of a header without a
    // body.
    bool bodyComplete() const { return bodyComplete_; }
    bool keepAlive() const { return keepAlive_; }
    bool chunked() const { return chunked_; }
    // Whether any byte of the request has arrived.
    bool begun() const { return requestLineRead_ || !pendingInput_.empty(); }
    // Body bytes received so far (decoded, for a chunked body).
    uint64_t bodyReceived() const { return bodyReceived_; }

    // Valid once the request line has been taken (also when parsing it
    // failed).
    const std::string& rawTarget() const;
    Version version() const;
    const Url& url() const;
    const std::string& protocolText() const;
    Method method() const;
    const std::string& cookie() const;
    // The method field as sent; empty before the request line.
    const std::string& methodText() const { return methodText_; }
    bool requestLineRead() const { return requestLineRead_; }

    std::string getHeader(std::string_view name) const { return headers_.get(name); }
    const HeaderMap& headers() const { return headers_; }

    // Body bytes received and not yet taken.
    const std::string& body() const { return body_; }
    void readBodyBytes(std::string& out);

    // Bytes beyond the end of this request: the start of the next one on
    // the connection. Taken once.
    std::string takeLeftover();
    std::size_t leftoverSize() const { return leftover_.size() + pendingInput_.size(); }

  private:
    void readRequestLine();
    void parseMethod();
    void parseUrl();
    void parseProtocol();
    void readHeader();
    void readChunk();
    void takeBody();
    void requireRequestLine() const;

    std::string pendingInput_;
    std::string chunkInput_;
    std::string body_;
    std::string leftover_;
    bool headerParsed_ = false;
    bool requestLineRead_ = false;
    bool bodyComplete_ = false;
    bool chunked_ = false;
    bool keepAlive_ = false;
    bool trailerRead_ = false;
    std::string cookie_;
    Version version_;
    Url url_;
    std::string methodText_;
    Method method_ = Method::UNKNOWN;
    std::string protocolText_;
    std::string rawTarget_;
    uint32_t chunkSize_ = 0;
    bool chunkSizeRead_ = false;
    HeaderMap headers_;
    std::string lastFieldName_;
    // Header bounds: fields and bytes read so far.
    std::size_t headerFields_ = 0;
    std::size_t headerBytes_ = 0;
    // A body of known length: the bytes still to come.
    uint64_t bodyRemaining_ = 0;
    // Body bytes received in all (chunked bodies are bounded in total).
    uint64_t bodyReceived_ = 0;
    HeaderMap trailer_;
    std::string trailerField_;
};

}  // namespace http
