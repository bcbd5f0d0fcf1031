#include "server/netcheck/tcp_checks.h"

#include <cctype>
#include <cstring>
#include <utility>

#include "common/errors.h"
#include "common/ipv4.h"
#include "common/logging.h"
#include "common/port_number.h"
#include "common/service_texts.h"
#include "common/text_parse.h"
#include "io/exceptions.h"

namespace netcheck {

namespace {

constexpr uint32_t kUser = 517;
constexpr uint32_t kConnClose = 533;
constexpr uint32_t kCheckPassword = 535;
constexpr uint32_t kSmtpExecuteVrfy = 541;

constexpr int32_t kNoConnection = 3;
constexpr int32_t kCouldNotSend = 4;
constexpr int32_t kCouldNotRead = 5;
constexpr int32_t kBadReply = 6;
constexpr int32_t kCloseFailed = 7;

bool endsWithLine(const std::string& text) {
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

bool threeDigits(const std::string& line) {
    for (int i = 0; i < 3; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    return true;
}

}  // namespace

std::vector<std::string> tokenize_reply(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t next = separator.empty() ? std::string::npos : text.find(separator, at);
        if (next == std::string::npos) next = text.size();
        if (next > at) pieces.push_back(text.substr(at, next - at));
        at = next + (separator.empty() ? 1 : separator.size());
    }
    return pieces;
}

std::string heloName() {
    char name[1025] = {};
    if (!get_host_name(name, 1024)) {
        log_message("SMTP: gethostname fails");
        return netcheck_smtp_helo_fallback;
    }
    std::string text(name);
    // A name is one word on one line: nothing in it may end the command.
    for (char& c : text)
        if (std::iscntrl(static_cast<unsigned char>(c))) c = ' ';
    return text;
}

// ---- TcpNetCheck ----

TcpNetCheck::TcpNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf,
                         std::string protocol)
    : NetCheck(loop, parent, conf), protocol_(std::move(protocol)) {}

bool TcpNetCheck::connect() {
    // A port stored before ports were bounded is not probed: its low 16
    // bits name another port, whose answer would be taken for this one's.
    const std::optional<uint16_t> port = ports::portOf(conf.port);
    if (!port) {
        log_message(ports::notAPortText(conf.port));
        reportResult(kResultNotAPort);
        return false;
    }
    try {
        connector = std::make_unique<io::SocketConnector>(conf.addr.addr, *port);
    } catch (const error::Exception& e) {
        log_message("Failed to create TCP socket: " + e.text());
        reportResult(kNoConnection);
        return false;
    }
    loop.add(connector.get(), this);
    return true;
}

bool TcpNetCheck::connected(bool prefixed, bool tls, const std::string& serverName) {
    loop.remove(connector.get());
    const std::string p = prefixed ? prefix() : "";
    try {
        if (tls) {
            sslSocket = std::make_unique<io::SSLSocket>(*connector, serverName);
        } else {
            socket = std::make_unique<io::Socket>(*connector);
        }
    } catch (const io::EConnection&) {
        log_message(p + "TCP connection failed", kDebug);
        reportResult(kNoConnection);
        return false;
    } catch (const error::Exception& e) {
        log_message(p + "Failed to create TCP connection: " + e.text());
        reportResult(kNoConnection);
        return false;
    }
    if (tls) {
        input = &sslSocket->input();
        output = &sslSocket->output();
    } else {
        input = &socket->input();
        output = &socket->output();
    }
    return true;
}

bool TcpNetCheck::sendCommand(const std::string& command, const std::string& debugLine) {
    loop.remove(output);
    log_message(debugLine, kDebug);
    char* space = nullptr;
    std::size_t room = 0;
    try {
        room = output->writeBegin(space);
    } catch (const error::Exception& e) {
        log_message(prefix() + "writeBegin fails" + e.text());
        reportResult(kCouldNotSend);
        return false;
    }
    if (command.size() >= room) {
        log_message(prefix() + "command too long");
        reportResult(kCouldNotSend);
        return false;
    }
    std::memcpy(space, command.data(), command.size());
    try {
        output->writeCommit(command.size());
    } catch (const error::Exception& e) {
        log_message(prefix() + "writeCommit fails" + e.text());
        reportResult(kCouldNotSend);
        return false;
    }
    sent = true;
    loop.add(output, this);
    return true;
}

void TcpNetCheck::commandSent(bool clearReply) {
    log_message(prefix() + "request sent, will wait for reply", kDebug);
    loop.remove(output);
    sent = false;
    if (clearReply) reply.clear();
    loop.add(input, this);
}

bool TcpNetCheck::receive(bool* closed) {
    loop.remove(input);
    const char* data = nullptr;
    std::size_t n = 0;
    try {
        n = input->readBegin(data);
    } catch (const io::EEndOfStream& e) {
        if (closed != nullptr) {
            *closed = true;
            return true;
        }
        log_message(prefix() + "readBegin: " + e.text());
        reportResult(kCouldNotRead);
        return false;
    } catch (const error::Exception& e) {
        log_message(prefix() + "readBegin: " + e.text());
        reportResult(kCouldNotRead);
        return false;
    }
    std::string bytes(data, n);
    try {
        input->readCommit(n);
    } catch (const error::Exception& e) {
        log_message(prefix() + "readCommit: " + e.text());
        reportResult(kCouldNotRead);
        return false;
    }
    if (logEnabled(kDebug)) log_message(protocol_ + " reply: " + bytes, kDebug);
    reply += bytes;
    return true;
}

// ---- GenTCPNetCheck ----

GenTCPNetCheck::GenTCPNetCheck(Loop& loop, ParentHandler& parent,
                               const remcheck::remcheck_conf& conf)
    : TcpNetCheck(loop, parent, conf, "TCP") {}

void GenTCPNetCheck::start() {
    connClose = booleanProperty(kConnClose, true);
    // The measured time includes the connection.
    timer.restart();
    connect();
}

void GenTCPNetCheck::handleIo(io::Selectable* ready) {
    if (isConnector(ready)) {
        if (!connected(false)) return;
        log_message("TCP connection esteblished", kDebug);
        if (!connClose) {
            reportSuccess();
            return;
        }
        log_message("Will wait for remote peer to close connection", kDebug);
        try {
            // This check sends nothing: its sending direction ends here.
            output->close();
        } catch (const error::Exception& e) {
            log_message("Error waiting for connection close: " + e.text());
            reportResult(kCloseFailed);
            return;
        }
        loop.add(input, this);
        return;
    }
    if (isInput(ready)) {
        waitForClose();
        return;
    }
    error::assertFail("Unknown selectable");
}

void GenTCPNetCheck::waitForClose() {
    try {
        for (;;) {
            const char* data = nullptr;
            const std::size_t n = input->readBegin(data);
            if (n == 0) return;
            input->readCommit(n);
        }
    } catch (const io::EEndOfStream&) {
        log_message("TCP connection closed", kDebug);
        loop.remove(input);
        reportSuccess();
    } catch (const error::Exception& e) {
        log_message("Error waiting for connection close: " + e.text());
        loop.remove(input);
        reportResult(kCloseFailed);
    }
}

// ---- LineNetCheck ----

void LineNetCheck::awaitGreeting() {
    // The time counts from the established connection.
    timer.restart();
    state = 1;
    loop.add(input, this);
}

void LineNetCheck::sendNext() { loop.add(output, this); }

void LineNetCheck::handleIo(io::Selectable* ready) {
    if (isConnector(ready)) {
        if (connected()) awaitGreeting();
        return;
    }
    if (isOutput(ready)) {
        if (!sent) {
            const std::string command = nextCommand();
            sendCommand(command, sendingLine(command));
        } else {
            commandSent(true);
        }
        return;
    }
    if (!isInput(ready)) error::assertFail("Unknown selector");
    if (!receive()) return;
    if (reply.size() > kMaxReply) {
        log_message(prefix() + "reply longer than " + std::to_string(kMaxReply) + " bytes");
        reportResult(kBadReply);
        return;
    }
    if (!endsWithLine(reply)) {
        log_message(prefix() + "will wait for more data", kDebug);
        loop.add(input, this);
        return;
    }
    const std::vector<std::string> lines = tokenize_reply(reply, "\r\n");
    if (lines.empty()) {
        log_message(prefix() + "tokenize_reply return empty result", kDebug);
        reportResult(kBadReply);
        return;
    }
    judgeLines(lines);
}

// ---- SMTPNetCheck ----

SMTPNetCheck::SMTPNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf)
    : LineNetCheck(loop, parent, conf, "SMTP") {}

void SMTPNetCheck::start() {
    vrfy = booleanProperty(kSmtpExecuteVrfy, false);
    connect();
}

std::string SMTPNetCheck::nextCommand() {
    switch (state) {
        case 2:
            return "HELO " + heloName() + "\r\n";
        case 3:
            return std::string("VRFY ") + netcheck_smtp_vrfy_mailbox + "\r\n";
        case 4:
            return "QUIT\r\n";
        default:
            error::assertFail("unknown state");
    }
}

std::string SMTPNetCheck::sendingLine(const std::string& command) const {
    return "Sending SMTP request " + command;
}

void SMTPNetCheck::judgeLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (line.size() < 4) {
            log_message("SMTP: too small reply", kDebug);
            reportResult(kBadReply);
            return;
        }
        if (line[3] == '-') {
            log_message("SMTP: Not the last line in multiline reply", kDebug);
            continue;
        }
        int32_t code = 0;
        try {
            code = parseInt(line.substr(0, 3));
        } catch (const error::EParseError& e) {
            // The server's bytes judge this check only, not the child.
            log_message("SMTP: " + e.text());
            reportResult(kBadReply);
            return;
        }
        processReply(code);
        return;
    }
    loop.add(input, this);
}

void SMTPNetCheck::processReply(int32_t code) {
    log_message("SMTP processReply: code = " + std::to_string(code), kDebug);
    switch (state) {
        case 1:
            if (code != 220) break;
            stat.result_strings.push_back(reply);
            state = 2;
            sendNext();
            return;
        case 2:
            if (code != 250) break;
            state = vrfy ? 3 : 4;
            sendNext();
            return;
        case 3:
            state = 4;
            sendNext();
            return;
        case 4:
            state = 0;
            reportSuccess();
            return;
        default:
            error::assertFail("unknown state");
    }
    reportResult(kBadReply);
}

// ---- FTPNetCheck ----

FTPNetCheck::FTPNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf)
    : LineNetCheck(loop, parent, conf, "FTP") {}

void FTPNetCheck::start() {
    user = stringProperty(kUser, "");
    password = stringProperty(kCheckPassword, "");
    // A line break in a credential would end the command early and put
    // the rest on the wire as a command of its own.
    if (hasLineBreak(user) || hasLineBreak(password)) {
        log_message("FTP: user or password holds a line break");
        reportResult(kCouldNotSend);
        return;
    }
    connect();
}

std::string FTPNetCheck::nextCommand() {
    switch (state) {
        case 2:
            return "USER " + user + "\r\n";
        case 3:
            return "PASS " + password + "\r\n";
        case 4:
            return "QUIT\r\n";
        default:
            error::assertFail("unknown state");
    }
}

std::string FTPNetCheck::sendingLine(const std::string&) const { return "Sending FTP request"; }

void FTPNetCheck::judgeLines(const std::vector<std::string>& lines) {
    const std::string& first = lines.front();
    if (first.size() < 4) {
        log_message("FTP: too small reply", kDebug);
        reportResult(kBadReply);
        return;
    }
    if (!threeDigits(first)) {
        log_message("FTP: bad reply (first line)", kDebug);
        reportResult(kBadReply);
        return;
    }
    const std::string* final = nullptr;
    if (first[3] == ' ') {
        final = &first;
    } else if (first[3] != '-') {
        log_message("FTP: bad reply (-)", kDebug);
        reportResult(kBadReply);
        return;
    } else {
        for (std::size_t i = 1; i < lines.size() && final == nullptr; ++i) {
            const std::string& line = lines[i];
            if (line.size() > 3 && threeDigits(line) && line[3] == ' ') final = &line;
        }
    }
    if (final == nullptr) {
        loop.add(input, this);
        return;
    }
    processReply(parseInt(final->substr(0, 3)));
}

void FTPNetCheck::processReply(int32_t code) {
    log_message("FTP processReply: code = " + std::to_string(code), kDebug);
    int next = -1;
    switch (state) {
        case 1:
            if (code == 220) {
                stat.result_strings.push_back(reply);
                next = user.empty() ? 4 : 2;
            }
            break;
        case 2:
            if (code == 230) next = 4;
            if (code == 331) next = 3;
            break;
        case 3:
            if (code == 230 || code == 201) next = 4;
            break;
        case 4:
            if (code == 221) {
                reportSuccess();
                return;
            }
            break;
        default:
            error::assertFail("unknown state");
    }
    if (next < 0) {
        reportResult(kBadReply);
        return;
    }
    state = next;
    sendNext();
}

}  // namespace netcheck
