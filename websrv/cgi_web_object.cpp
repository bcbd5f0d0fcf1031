#include "websrv/cgi_web_object.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "common/line_gate.h"
#include "common/text.h"
#include "io/exceptions.h"
#include "platform/socket.h"
#include "platform/socket_owner.h"
#include "platform/web_host.h"
#include "websrv/config.h"
#include "websrv/logger.h"
#include "websrv/peer_lines.h"
#include "websrv/request.h"

extern char** environ;

namespace websrv {

namespace {

// What a CGI program keeps of the server's environment: the search path,
// time zone and language, and the suite's own settings. Never the browser's
// owner: only the kernel tells that, a request at a time, and one the server
// was started with would be claimed for every browser the kernel finds no
// owner for (one on another host), keying its logins as that user's.
bool passedOn(const std::string& name) {
    if (name == "KELVUN_REMOTE_UID") return false;
    return name == "PATH" || name == "TZ" || name == "LANG" || name.starts_with("LC_") ||
           name.starts_with("KELVUN_");
}

Environment serverEnvironment() {
    Environment out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = entry.substr(0, eq);
        if (passedOn(name)) out[name] = entry.substr(eq + 1);
    }
    return out;
}

// A CGI header field that holds a control byte would let the program
// split the answer's header; tabs are blanks.
bool hasControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 32 && c != '\t') || u == 127;
    });
}

std::string absoluteDirectory(const std::string& d) {
    if (d.starts_with("/")) return d;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return d;
    return std::string(cwd) + "/" + d;
}

}  // namespace

Environment createEnvars(connection_t& c) {
    const http::Request& r = c.request;
    const http::Method m = r.method();
    if (m != http::Method::GET && m != http::Method::POST)
        throw http::http_error("createEnvars called with invalid http method");
    Environment env;
    env["SERVER_SOFTWARE"] = config.server_string;
    std::string host = r.url().host;
    if (host.empty()) host = platform::hostName();
    if (host.empty()) host = "localhost";
    env["SERVER_NAME"] = host;
    env["GATEWAY_INTERFACE"] = "CGI/1.1";
    env["SERVER_PROTOCOL"] = r.protocolText();
    env["SERVER_PORT"] = std::to_string(config.port);
    env["REQUEST_METHOD"] = http::methodName(m);
    env["PATH_INFO"] = r.url().path;
    env["QUERY_STRING"] = r.url().queryString;
    if (const std::string v = r.getHeader("CONTENT-TYPE"); !v.empty()) env["CONTENT_TYPE"] = v;
    if (const std::string v = r.getHeader("CONTENT-LENGTH"); !v.empty()) env["CONTENT_LENGTH"] = v;
    if (!r.cookie().empty()) env["HTTP_COOKIE"] = r.cookie();
    // What the suite's pages read beside the variables above: who asks,
    // through which name, and which page they asked for.
    env["REMOTE_ADDR"] = c.peer();
    env["REMOTE_PORT"] = std::to_string(c.socket.port);
    // The local user that owns a browser's socket on this host, as the
    // kernel told it at the accept: a login passes it to the front end with
    // the address, and the front end's back-off keys that user's logins
    // apart from every other local user's. Asked again now, a browser that
    // closed right after its request would have no owner; one of this host
    // whose owner was not found even then is "unknown", which the front end
    // keys apart from every owner, the web server's own user too (only a
    // process of this host connects from its addresses, so such a client
    // had closed its socket before the kernel was asked).
    if (c.localOwner)
        env["KELVUN_REMOTE_UID"] = std::to_string(*c.localOwner);
    else if (platform::isOwnIPv4Address(c.socket.address))
        env["KELVUN_REMOTE_UID"] = kUnknownRemoteUid;
    if (const std::string v = r.getHeader("User-Agent"); !v.empty()) env["HTTP_USER_AGENT"] = v;
    if (const std::string v = r.getHeader("Host"); !v.empty()) env["HTTP_HOST"] = v;
    std::string script = r.url().path;
    if (script == "/") script = "/" + config.index_file;
    env["SCRIPT_NAME"] = script;
    env["SERVER_ADDR"] = platform::dottedAddress(platform::localAddressOf(c.socket.socket));
    return env;
}

CGIWebObject::CGIWebObject(const std::string& name, const Environment& environment,
                           WebSelector& selector, ConnectionKey connection)
    : WebObject(selector, connection) {
    io::ProcessDescription d(absoluteDirectory(config.cgi_dir) + name);
    d.workingDirectory = config.cgi_dir;
    d.environment = serverEnvironment();
    for (const auto& [k, v] : environment) d.environment[k] = v;
    d.inheritEnvironment = false;
    d.stdinMode = io::ProcessDescription::PIPE;
    d.stdoutMode = io::ProcessDescription::PIPE;
    d.stderrMode = io::ProcessDescription::PIPE;
    process_ = std::make_unique<io::Process>(d);
    // A program reads to the end of its input: it gets exactly the body.
    const http::Request& r = conn().request;
    if (r.method() == http::Method::GET || (r.bodyComplete() && r.body().empty())) {
        process_->stdinStream().close();
        stdinOpen_ = false;
    }
    add(&process_->stderrStream(), stderrRegistered_);
    updateSelectables();
}

CGIWebObject::~CGIWebObject() {
    // A program whose answer was not given whole is of no use once its
    // connection goes, and it would hold its memory outside the places.
    if (!done) endProgram();
    if (stderrRegistered_) removeSelectable(&process_->stderrStream());
    if (inputRegistered_ || watchRegistered_) removeSelectable(&conn().socket.input());
    if (sendRegistered_) removeSelectable(&conn().socket.output());
    if (stdinRegistered_) removeSelectable(&process_->stdinStream());
    if (stdoutRegistered_) removeSelectable(&process_->stdoutStream());
}

void CGIWebObject::timedOut() { endProgram(); }

void CGIWebObject::endProgram() {
    try {
        process_->killGroup();
    } catch (const error::Exception& e) {
        log(logger::WARNING, e.text());
    }
}

void CGIWebObject::add(io::Selectable* s, bool& flag) {
    addSelectable(s);
    flag = true;
}

void CGIWebObject::remove(io::Selectable* s, bool& flag) {
    removeSelectable(s);
    flag = false;
}

void CGIWebObject::updateSelectables() {
    const http::Request& r = conn().request;
    io::Selectable* in = &conn().socket.input();
    io::Selectable* out = &conn().socket.output();
    io::Selectable* stdinS = &process_->stdinStream();
    io::Selectable* stdoutS = &process_->stdoutStream();
    if (done && sendRegistered_) remove(out, sendRegistered_);
    if (inputRegistered_ && r.bodyComplete()) remove(in, inputRegistered_);
    if (clientBuffer.empty() && !stdoutRegistered_ && outputOpen_) {
        add(stdoutS, stdoutRegistered_);
        if (sendRegistered_) remove(out, sendRegistered_);
    }
    if (!outputOpen_ && inputRegistered_) remove(in, inputRegistered_);
    if ((!clientBuffer.empty() || !outputOpen_ || flushing_) && !sendRegistered_ && !done) {
        add(out, sendRegistered_);
        if (stdoutRegistered_) remove(stdoutS, stdoutRegistered_);
    }
    if (r.body().empty() && !inputRegistered_ && !r.bodyComplete() && outputOpen_ && !stdinBusy_) {
        add(in, inputRegistered_);
        if (stdinRegistered_) remove(stdinS, stdinRegistered_);
    }
    if ((!r.body().empty() || !programBuffer_.empty()) && !stdinRegistered_ && stdinOpen_ &&
        r.method() == http::Method::POST) {
        add(stdinS, stdinRegistered_);
        if (inputRegistered_) remove(in, inputRegistered_);
    }
    // Once the whole request is in, a client that hangs up while the
    // program works (a page load given up while the server behind is slow)
    // would otherwise keep its place until the program ends.
    const bool watch = r.bodyComplete() && outputOpen_ && !done && !watchGivenUp_;
    if (watch && !watchRegistered_ && !inputRegistered_) add(in, watchRegistered_);
    if (!watch && watchRegistered_) remove(in, watchRegistered_);
}

void CGIWebObject::handle(io::Selectable* s) {
    if (s == &process_->stdoutStream()) {
        onStdout();
    } else if (s == &process_->stdinStream()) {
        onStdin();
    } else if (s == &process_->stderrStream()) {
        onStderr();
    } else if (s == &conn().socket.output()) {
        onSend();
    } else if (s == &conn().socket.input() && watchRegistered_) {
        onWatch();
    } else if (s == &conn().socket.input()) {
        onReceive();
    } else {
        throw error::ESystemError("Unable to handle " + s->name() + " in CGIWebObject");
    }
}

void CGIWebObject::onStdout() {
    if (!outputOpen_) error::assertFail("CGIWebObject got stdOut, but all data has been read");
    io::PipeIStream& stream = process_->stdoutStream();
    http::Response& response = conn().response;
    try {
        const char* data = nullptr;
        const std::size_t n = stream.readBegin(data);
        sourceBuffer.append(data, n);
        stream.readCommit(n);
    } catch (const io::EEndOfStream&) {
        response.endData();
        outputOpen_ = false;
        letGoOfInput();
        response.getData(clientBuffer);
        updateSelectables();
        return;
    }
    if (!cgiHeaderParsed_) {
        if (!http::readHeaderLines(sourceBuffer, cgiHeaders_, lastFieldName_)) return;
        for (const auto& [key, field] : cgiHeaders_) {
            for (const std::string& value : field.values) {
                if (hasControl(field.name) || hasControl(value))
                    throw http::invalid_http_error(500, "Invalid header field from CGI program: " +
                                                            controlEscaped(field.name));
                response.addHeader(field.name, value);
            }
        }
        cgiHeaderParsed_ = true;
    }
    response.putData(std::move(sourceBuffer));
    sourceBuffer.clear();
    response.getData(clientBuffer);
    updateSelectables();
}

void CGIWebObject::letGoOfInput() {
    // The program has given its whole answer: what it was not given of the
    // body is of no use to it. Its input closes now, so that nothing waits
    // to write to a program that is gone (its pipe would be found ready at
    // every turn with nothing to write); a body still on its way closes
    // the connection after the answer.
    if (!stdinOpen_) return;
    http::Request& r = conn().request;
    io::PipeOStream& stream = process_->stdinStream();
    if (stdinRegistered_) remove(&stream, stdinRegistered_);
    stdinOpen_ = false;
    stdinBusy_ = false;
    programBuffer_.clear();
    std::string dropped;
    r.readBodyBytes(dropped);
    if (!r.bodyComplete()) conn().response.keepAlive = false;
    try {
        stream.close();
    } catch (const error::Exception& e) {
        // A write that failed before: the program is gone, which is what
        // closing would tell it.
        if (logs(logger::DEBUG))
            log(logger::DEBUG, "ID: " + id() + " program takes no more input: " + e.text());
    }
}

void CGIWebObject::onStdin() {
    stdinBusy_ = false;
    http::Request& r = conn().request;
    io::PipeOStream& stream = process_->stdinStream();
    try {
        if (r.bodyComplete() && r.body().empty() && programBuffer_.empty()) {
            remove(&stream, stdinRegistered_);
            stream.close();
            stdinOpen_ = false;
            return;
        }
        r.readBodyBytes(programBuffer_);
        if (programBuffer_.empty()) {
            updateSelectables();
            return;
        }
        char* space = nullptr;
        const std::size_t room = stream.writeBegin(space);
        const std::size_t n = std::min(room, programBuffer_.size());
        std::copy_n(programBuffer_.data(), n, space);
        programBuffer_.erase(0, n);
        stream.writeCommit(n);
        stdinBusy_ = true;
    } catch (const error::ESystemError& e) {
        // A program may answer without reading all of its input and end: the
        // rest of the body is dropped, and the connection, whose client is
        // still sending it, closes after the answer.
        if (logs(logger::DEBUG))
            log(logger::DEBUG, "ID: " + id() + " program takes no more input: " + e.text());
        if (stdinRegistered_) remove(&stream, stdinRegistered_);
        stdinOpen_ = false;
        programBuffer_.clear();
        std::string dropped;
        r.readBodyBytes(dropped);
        conn().response.keepAlive = false;
    }
    updateSelectables();
}

namespace {

void programLine(const std::string& line) { log(logger::INFORMATION, line); }

// A program writes to its standard error at its own pace, which a client's
// requests drive: its lines pass the gate of their kind, counted by the
// sharer whose request started the program.
logging::LineGate& standardErrorLines() {
    static logging::LineGate lines(
        "Lines of the programs' standard error not logged one by one since the last such line",
        logging::LineGate::kLinesASecond, &programLine);
    return lines;
}

}  // namespace

void CGIWebObject::onStderr() {
    io::PipeIStream& stream = process_->stderrStream();
    try {
        const char* data = nullptr;
        const std::size_t n = stream.readBegin(data);
        takeStandardError(std::string_view(data, n));
        stream.readCommit(n);
    } catch (const io::EEndOfStream&) {
        // A last line the program did not end is a line all the same.
        if (!errorLine_.empty() || errorLineCut_ > 0) endStandardErrorLine();
        remove(&stream, stderrRegistered_);
    }
}

void CGIWebObject::takeStandardError(std::string_view text) {
    while (!text.empty()) {
        // A line's end is a byte of it, logged (escaped) as the rest are.
        const std::size_t end = text.find('\n');
        const std::string_view part = text.substr(0, end == std::string_view::npos ? end : end + 1);
        const std::size_t room =
            http::kMostQuotedBytes - std::min(errorLine_.size(), http::kMostQuotedBytes);
        const std::size_t kept = std::min(room, part.size());
        errorLine_.append(part.substr(0, kept));
        errorLineCut_ += part.size() - kept;
        if (end == std::string_view::npos) return;
        endStandardErrorLine();
        text.remove_prefix(end + 1);
    }
}

void CGIWebObject::endStandardErrorLine() {
    // A character of several bytes that the cut runs through goes whole
    // with the bytes cut: a lone lead byte would leave the log no text.
    if (errorLineCut_ > 0) {
        std::size_t start = errorLine_.size();
        while (start > 0 && errorLine_.size() - start < 3 &&
               (static_cast<unsigned char>(errorLine_[start - 1]) & 0xC0) == 0x80)
            --start;
        if (start > 0) {
            const auto lead = static_cast<unsigned char>(errorLine_[start - 1]);
            const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            const std::size_t kept = errorLine_.size() - (start - 1);
            if (lead >= 0xC0 && kept < length) {
                errorLineCut_ += kept;
                errorLine_.resize(start - 1);
            }
        }
    }
    if (logs(logger::INFORMATION)) {
        const std::string& sharer = conn().sharer;
        const logging::LineSource source = isLocalSharer(sharer)
                                               ? logging::LineSource::localOwner(sharer)
                                               : logging::LineSource::peer(sharer);
        if (standardErrorLines().pass(source))
            log(logger::INFORMATION,
                errorLineCut_ == 0
                    ? errorLine_
                    : errorLine_ + "... (" + std::to_string(errorLineCut_) + " bytes not logged)");
    }
    errorLine_.clear();
    errorLineCut_ = 0;
}

void CGIWebObject::onSend() {
    if (flushing_) {
        if (logs(logger::DEBUG)) log(logger::DEBUG, "ID: " + id() + " flush complete");
        done = true;
        updateSelectables();
        return;
    }
    if (!outputOpen_ && clientBuffer.empty()) {
        if (logs(logger::DEBUG)) log(logger::DEBUG, "ID: " + id() + " flushing");
        flushing_ = true;
        updateSelectables();
        return;
    }
    if (clientBuffer.empty()) {
        if (logs(logger::DEBUG)) log(logger::DEBUG, "ID: " + id() + " sending: ");
        updateSelectables();
        return;
    }
    sendSome();
    updateSelectables();
}

void CGIWebObject::onWatch() {
    // Bytes a client sends behind its request are its next one. A client
    // that sends more than this ahead of its answer is ended at once, its
    // program with it: not reading it any more would leave a reset of its
    // unseen, and its place and program held until the program ends.
    static constexpr std::size_t kMostKeptAhead = 65536;
    io::Socket_IStream& in = conn().socket.input();
    const char* data = nullptr;
    std::size_t n = 0;
    try {
        n = in.readBegin(data);
    } catch (const io::EEndOfStream&) {
        // A client that only shut its sending side still reads its answer,
        // and those of the requests it sent before its end; at the maximum
        // it is the first to give way.
        conn().inputEnded = true;
        if (conn().request.leftoverSize() == 0) conn().response.keepAlive = false;
        watchGivenUp_ = true;
        updateSelectables();
        return;
    }
    const std::string bytes(data, n);
    in.readCommit(n);
    conn().request.feed(bytes);
    if (conn().request.leftoverSize() > kMostKeptAhead)
        throw error::ESystemError("The client sent more than " + std::to_string(kMostKeptAhead) +
                                  " bytes ahead of its answer");
    updateSelectables();
}

void CGIWebObject::onReceive() {
    io::Socket_IStream& in = conn().socket.input();
    const char* data = nullptr;
    const std::size_t n = in.readBegin(data);
    std::string bytes(data, n);
    in.readCommit(n);
    conn().request.feed(bytes);
    if (!stdinOpen_) {
        std::string dropped;
        conn().request.readBodyBytes(dropped);
    }
    updateSelectables();
}

}  // namespace websrv
