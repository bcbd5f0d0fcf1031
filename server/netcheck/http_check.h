// The HTTP check: one GET request to the host under test, judged by a
// regular expression on the status code and, when one is given, another
// on the whole reply (headers and body).
//
// Without a content expression the check is judged on the first bytes that
// arrive; with one it reads until the server closes or 1 MiB has come. An
// expression that does not compile, a matching error or an HTTP/1.1 URL
// that does not parse fails this check alone (code 6), never the child.
#pragma once

#include <regex.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/netcheck/tcp_checks.h"

namespace netcheck {

// The most a content check reads before it judges what has come.
inline constexpr std::size_t kMaxHttpContent = 1024 * 1024;

// The request text: HTTP/1.1 (version 1) with Host (the URL's host, else
// host) and Connection headers, then headers, and the URL's absolute path
// as target; any other version plain HTTP/1.0 with url as target and no
// header lines. Raises error::EParseError for an HTTP/1.1 url that does
// not parse.
std::string buildHttpRequest(const std::string& host, uint32_t version, const std::string& url,
                             const std::vector<std::string>& headers);

// Removes the leading decimal digits of text and gives them.
std::string takeDigits(std::string& text);

// The status line and each header line up to the blank line, each with its
// line end, folded lines kept joined.
void splitHeaderLines(const std::string& reply, std::vector<std::string>& result);

class HTTPNetCheck : public TcpNetCheck {
  public:
    HTTPNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf);
    ~HTTPNetCheck() override;

  protected:
    void start() override;
    void handleIo(io::Selectable* ready) override;

  private:
    // Compiles pattern into target; false (after reporting) when it fails.
    bool compile(regex_t& target, bool& compiled, const std::string& pattern);
    // 0 when the status code matches, 6 when it does not or the line is
    // malformed; -1 after a matching error was reported.
    int32_t parseStatusLine();
    void evaluateReply();
    // Reports code 6 for an error of this check's configuration.
    void configurationError(const std::string& text);

    bool useSsl = false;
    bool contentTest = false;
    uint32_t version = 0;
    std::vector<std::string> headers;
    regex_t statusRegex{};
    regex_t contentRegex{};
    bool statusCompiled = false;
    bool contentCompiled = false;
    std::string url;
    std::string request;
    // The name the TLS hello asks for: the host of the Host header.
    std::string serverName;
};

}  // namespace netcheck
