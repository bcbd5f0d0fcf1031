/*
 * Sends one GET to the host under test and turns the reply into a result code and a list of header
 * lines. Settings are read and the request text is built before the connection is opened, so a bad
 * expression or URL ends the check early. After that the event loop drives handleIo through
 * connecting, sending, reading and judging. Reporting a result deletes the check, so a helper that
 * may have reported tells its caller by false or -1, and the caller returns at once.
 */
#include "server/netcheck/http_check.h"

#include "common/errors.h"
#include "common/identifiers.h"
#include "common/logging.h"
#include "common/property.h"
#include "server/netcheck/url.h"

namespace netcheck {

namespace {

constexpr uint32_t kHttpUrl = 534;
constexpr uint32_t kHttpStatusRegex = 542;
constexpr uint32_t kHttpContentRegex = 543;
constexpr uint32_t kHttpVersion = 557;
constexpr uint32_t kUseSsl = 559;
constexpr uint32_t kHttpUserAgent = 563;

// The enumeration type of httpVersion.
constexpr uint32_t kHttpVersionType = 0x10020;

constexpr int32_t kCouldNotSend = 4;
constexpr int32_t kBadReply = 6;

bool startsWith(const std::string& text, std::size_t at, const char* what) {
    return text.compare(at, std::char_traits<char>::length(what), what) == 0;
}

}  // namespace

// Parsing eats the text from the front: "1.1 200" gives "1" and leaves ".1 200". Without a leading
// digit the result is empty and text is unchanged, which parseStatusLine uses to notice a missing
// number.
std::string takeDigits(std::string& text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    std::string digits = text.substr(0, n);
    text.erase(0, n);
    return digits;
}

std::string buildHttpRequest(const std::string& host, uint32_t version, const std::string& url,
                             const std::vector<std::string>& headers) {
    std::string block;
    std::string target;
    if (version == 1) {
        // Host and port move from the URL into the Host header; what remains once they and the
        // scheme are cleared is the target. A URL with host h and port 8080 gives "Host: h:8080",
        // while port 0 means none was given and adds nothing.
        Url parsed(url);
        std::string value = parsed.getHost().empty() ? host : parsed.getHost();
        if (parsed.getPort() != 0) value += ":" + std::to_string(parsed.getPort());
        block = "Host: " + value + "\r\nConnection: close\r\n";
        for (const std::string& h : headers) block += h + "\r\n";
        parsed.setHost("");
        parsed.setPort(0);
        parsed.setScheme("");
        parsed.setRelative(false);
        target = parsed.toString();
    } else {
        target = url;
    }
    // The request line needs a target, so an empty one becomes "/". The last line end is the blank
    // line that closes the header, also when block is empty.
    return "GET " + (target.empty() ? std::string("/") : target) + " HTTP/" +
           (version == 1 ? "1.1" : "1.0") + "\r\n" + block + "\r\n";
}

void splitHeaderLines(const std::string& reply, std::vector<std::string>& result) {
    std::string line;
    std::size_t i = 0;
    const std::size_t n = reply.size();
    while (i < n) {
        if (reply[i] == '\r' && i + 1 < n && reply[i + 1] == '\n') {
            line += "\r\n";
            const std::size_t next = i + 2;
            if (next == n) break;
            if (next + 1 == n) {
                line += reply[next];
                break;
            }
            if (reply[next] == '\r' && reply[next + 1] == '\n') break;
            // A line that starts with a space or tab continues the one before, so nothing is
            // pushed yet: "A: 1\r\n b\r\n" comes out as one entry with both line ends inside.
            if (reply[next] == ' ' || reply[next] == '\t') {
                i = next;
                continue;
            }
            result.push_back(line);
            line.clear();
            i = next;
            continue;
        }
        line += reply[i];
        ++i;
    }
    if (!line.empty()) result.push_back(line);
}

HTTPNetCheck::HTTPNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf)
    : TcpNetCheck(loop, parent, conf, "HTTP") {}

HTTPNetCheck::~HTTPNetCheck() {
    // regfree may be given just what regcomp accepted, and a check that ended early may have
    // compiled neither expression or only the first.
    if (statusCompiled) regfree(&statusRegex);
    if (contentCompiled) regfree(&contentRegex);
}

void HTTPNetCheck::configurationError(const std::string& text) {
    log_message("HTTP: check " + tql::id_t::toString(conf.id) + ": " + text);
    reportResult(kBadReply);
}

bool HTTPNetCheck::compile(regex_t& target, bool& compiled, const std::string& pattern) {
    const int rc = regcomp(&target, pattern.c_str(), REG_EXTENDED);
    if (rc != 0) {
        char text[80];
        // The text is fetched before configurationError, which deletes the check and target with
        // it.
        regerror(rc, &target, text, sizeof text);
        configurationError(text);
        return false;
    }
    compiled = true;
    return true;
}

void HTTPNetCheck::start() {
    useSsl = booleanProperty(kUseSsl, false);
    std::string status = stringProperty(kHttpStatusRegex, "");
    if (status.empty()) status = "^2..";
    const std::string content = stringProperty(kHttpContentRegex, "");
    if (hasProperty(kHttpVersion))
        conf.properties.at(kHttpVersion)->getEnum(version, kHttpVersionType);
    const std::string agent = stringProperty(kHttpUserAgent, "");
    if (hasProperty(kHttpUserAgent)) headers.push_back("User-Agent: " + agent);
    url = stringProperty(kHttpUrl, "");
    // A line break would end the request line or the header early and put
    // the rest on the wire as header lines of its own.
    if (url.find_first_of("\r\n") != std::string::npos ||
        agent.find_first_of("\r\n") != std::string::npos) {
        log_message("HTTP: URL or user agent holds a line break");
        reportResult(kCouldNotSend);
        return;
    }
    // On false the check has already been reported and deleted, so start leaves without touching a
    // member.
    if (!compile(statusRegex, statusCompiled, status)) return;
    contentTest = !content.empty();
    if (contentTest && !compile(contentRegex, contentCompiled, content)) return;
    try {
        request = buildHttpRequest(conf.host, version, url, headers);
    } catch (const error::EParseError& e) {
        configurationError(e.text());
        return;
    }
    // A server with several names picks the one the request asks for.
    serverName = conf.host;
    // For this version buildHttpRequest has already parsed the same url, so a parse error would
    // have left start above.
    if (version == 1) {
        const Url parsed(url);
        if (!parsed.getHost().empty()) serverName = parsed.getHost();
    }
    connect();
}

void HTTPNetCheck::handleIo(io::Selectable* ready) {
    if (isConnector(ready)) {
        if (!connected(true, useSsl, serverName)) return;
        // The time runs from the established connection.
        timer.restart();
        loop.add(output, this);
        return;
    }
    if (isOutput(ready)) {
        if (!sent) {
            sendCommand(request, "Sending HTTP request " + request);
        } else {
            commandSent(true);
        }
        return;
    }
    if (!isInput(ready)) return;
    bool closed = false;
    if (!receive(&closed)) return;
    // Reading goes on just for a content expression, whose match may lie anywhere in the reply.
    // The size is tested after the read, so reply can pass the limit by part of the last one.
    if (!closed && contentTest && reply.size() < kMaxHttpContent) {
        loop.add(input, this);
        return;
    }
    evaluateReply();
}

// Walks the line from the front: "HTTP/1.1 200 OK" loses "HTTP/", "1", ".", "1" and the space,
// then "200" goes to the expression. Testing rest.empty() before rest[0] makes a reply cut short,
// such as "HTTP/1", end in code 6.
int32_t HTTPNetCheck::parseStatusLine() {
    if (!startsWith(reply, 0, "HTTP/")) return kBadReply;
    std::string rest = reply.substr(5);
    if (takeDigits(rest).empty() || rest.empty() || rest[0] != '.') return kBadReply;
    rest.erase(0, 1);
    if (takeDigits(rest).empty() || rest.empty() || rest[0] != ' ') return kBadReply;
    rest.erase(0, 1);
    const std::string code = takeDigits(rest);
    const int rc = regexec(&statusRegex, code.c_str(), 0, nullptr, 0);
    if (rc == 0) return 0;
    if (rc == REG_NOMATCH) {
        log_message("Bad reply from http-check: " + reply, kDebug);
        return kBadReply;
    }
    configurationError("Error from kv_regexec: " + std::to_string(rc));
    return -1;
}

void HTTPNetCheck::evaluateReply() {
    const int32_t status = parseStatusLine();
    // A negative value means the check was deleted inside parseStatusLine; even stat may not be
    // touched now.
    if (status < 0) return;
    // Stored before the status is judged, so the parent gets the header lines of a refused reply
    // too.
    splitHeaderLines(reply, stat.result_strings);
    if (status != 0) {
        reportResult(status);
        return;
    }
    if (contentTest) {
        // The reply may hold NUL bytes: the expression sees what comes
        // before the first one, as it would of any C string.
        const int rc = regexec(&contentRegex, reply.c_str(), 0, nullptr, 0);
        if (rc == REG_NOMATCH) {
            log_message("Http content did not match pattern", kDebug);
            reportResult(kBadReply);
            return;
        }
        if (rc != 0) {
            configurationError("Error from kv_regexec: " + std::to_string(rc));
            return;
        }
    }
    reportSuccess();
}

}  // namespace netcheck
