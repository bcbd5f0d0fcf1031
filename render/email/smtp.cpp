#include "render/email/smtp.h"

#include <cctype>
#include <cstdio>
#include <memory>

#include "common/errors.h"
#include "common/port_number.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/socket.h"
#include "io/stream_buf.h"

namespace {

// An unsafe address as the log names it: quoted, with its control bytes
// escaped and so DEL and the bytes from 128 up, as three octal digits, so
// that 8-bit bytes, UTF-8 or not, never reach the log as they are.
std::string loggedAddress(std::string_view text) {
    std::string out;
    for (const char ch : quoteEscaped(text)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 127) {
            out.push_back(ch);
            continue;
        }
        out.push_back('\\');
        out.push_back(static_cast<char>('0' + (c >> 6)));
        out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
        out.push_back(static_cast<char>('0' + (c & 7)));
    }
    return out;
}

// A line up to its line feed, without the CR and LF at its end. False when
// the line would pass the limit, or ends without its line feed: a reply cut
// by a time-out or a closed connection is no reply, however it begins.
bool readLine(std::istream& in, std::string& line) {
    line.clear();
    for (;;) {
        const std::istream::int_type c = in.get();
        if (c == std::istream::traits_type::eof()) return false;
        if (c == '\n') break;
        if (line.size() == kSmtpMaxReplyLine) return false;
        line.push_back(static_cast<char>(c));
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return true;
}

// Longer than a path of the mail protocol may be: a server refuses it, and
// in the To: line it would pass the length of a mail line.
constexpr size_t kMaxAddressLength = 254;

bool isUnsafeAddress(const std::string& address) {
    if (address.size() > kMaxAddressLength) return true;
    for (char ch : address) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // 8-bit bytes need an extension this client never asks for; sent
        // raw, the server reads another address.
        if (c <= ' ' || c >= 127 || c == '<' || c == '>') return true;
    }
    return false;
}

std::string blankControls(std::string text) {
    for (char& c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) c = ' ';
    }
    return text;
}

// The reason of a failed connect as the log gives it ("connection
// refused"): the system's text the connector's message ends with, after
// the address it names, which the log line names already.
std::string connectFailure(const std::string& message) {
    const size_t colon = message.rfind(": ");
    std::string reason = colon == std::string::npos ? message : message.substr(colon + 2);
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

// A time-out in seconds, without trailing zeros ("120", "0.5").
std::string secondsText(const utime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", utime2double(t));
    return text;
}

}  // namespace

int readSmtpReply(std::istream& in, const SmtpLogger& logger, std::string* reply) {
    if (reply != nullptr) reply->clear();
    try {
        std::string line;
        for (int lines = 1;; ++lines) {
            const bool whole = readLine(in, line);
            if (reply != nullptr) {
                if (!reply->empty()) *reply += "; ";
                *reply += line;
            }
            // Nothing at all: the caller says why (the connection closed,
            // the time-out passed), which it alone knows.
            if (!whole && lines == 1 && line.empty()) return -1;
            // A code alone ends the reply as a code with a text does.
            if (!whole || lines > kSmtpMaxReplyLines || line.size() < 3) {
                logger("Bad response: " + quoteEscaped(line), true);
                return -1;
            }
            if (line.size() == 3 || line[3] != '-') return parseInt(line.substr(0, 3));
        }
    } catch (const error::Exception& e) {
        logger("SMTP error: " + e.text(), true);
        return -1;
    }
}

bool smtpSend(const SmtpServer& server, email::Message& message,
              std::vector<SmtpRefusal>* refusals) {
    const SmtpLogger& log = *server.logger;
    const std::string& text = server.server;
    const std::string sender = email::qualifiedSender(message.from()->address());
    if (isUnsafeAddress(sender)) {
        log("Refusing unsafe address " + loggedAddress(message.from()->text()), true);
        return false;
    }
    // One recipient that could smuggle commands or header lines costs only
    // its own mail: it leaves the envelope and the To: line, and the others
    // are still sent to.
    const size_t given = message.to().size();
    for (size_t i = 0; i < message.to().size();) {
        if (!isUnsafeAddress(message.to()[i]->address())) {
            ++i;
            continue;
        }
        log("Leaving out unsafe address " + loggedAddress(message.to()[i]->text()), true);
        message.removeTo(i);
    }
    if (given > 0 && message.to().empty()) {
        log("No safe address is left to send to, aborting", true);
        return false;
    }
    std::vector<std::string> envelope{sender};
    for (const auto& to : message.to()) envelope.push_back(to->address());
    try {
        std::string host = text;
        int32_t port = 25;
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            host = text.substr(0, colon);
            port = parseInt(text.substr(colon + 1));
            // Port 0 is no port of a server: refused below as 70000 is.
            if (host.empty()) {
                log("SMTP server parse problem: \"" + text + "\"", true);
                host = text;
                port = 25;
            }
        }
        const std::optional<uint16_t> serverPort = ports::portOf(port);
        if (!serverPort) {
            // Cut to 16 bits it would name some other port.
            log("The port of mail_server \"" + text + "\" is not within 1 to 65535", true);
            return false;
        }
        uint32_t address = 0;
        try {
            address = io::resolve(host);
        } catch (const io::EResolv& e) {
            // No address, so no connection either: the server is as out of
            // reach as one that refuses.
            log("\"" + text + "\" could not be reached: " + host + " does not resolve (" +
                    connectFailure(e.text()) + ")",
                true);
            return false;
        }
        io::SocketConnector connector(address, *serverPort);
        // An address that never answers would otherwise hold the sender as
        // long as the system keeps trying; the connect is a step of its own.
        std::unique_ptr<io::Socket> socket;
        try {
            io::waitReady(&connector, server.timeout);
            socket = std::make_unique<io::Socket>(connector);
        } catch (const io::ETimeout&) {
            log("\"" + text + "\" could not be reached: no answer within " +
                    secondsText(server.timeout) + " s",
                true);
            return false;
        } catch (const io::EConnection& e) {
            log("\"" + text + "\" could not be reached: " + connectFailure(e.text()), true);
            return false;
        }
        io::iostream stream(&socket->input(), &socket->output(), server.timeout);
        const utime dialogueEnd = utime_add(utime_now(), server.dialogueTimeout);
        utime deadline = dialogueEnd;
        // Each command and its reply get the time-out as a whole, within
        // what is left of the dialogue's.
        const auto nextStep = [&] {
            const utime stepEnd = utime_add(utime_now(), server.timeout);
            deadline = utime_after(stepEnd, dialogueEnd) ? stepEnd : dialogueEnd;
            stream.setDeadline(deadline);
        };
        // A wait of its own, whatever is left of the dialogue's.
        const auto ownWait = [&](const utime& wait) {
            deadline = utime_add(utime_now(), wait);
            stream.setTimeout(wait);
            stream.setDeadline(deadline);
        };
        // A reply; one of no bytes at all is named by its cause.
        const auto readReply = [&](std::string& reply) {
            const int code = readSmtpReply(stream, log, &reply);
            if (code < 0 && reply.empty())
                reply = utime_after(utime_now(), deadline) ? "connection closed"
                                                           : "no reply within the time-out";
            return code;
        };

        std::string reply;
        nextStep();
        if (readReply(reply) != 220) {
            log("\"" + text + "\" greeted us with: " + reply, true);
            return false;
        }
        const std::string helo = blankControls(server.heloName);
        nextStep();
        stream << "HELO " << helo << "\r\n" << std::flush;
        if (readReply(reply) != 250) {
            log("We did send \"HELO " + helo + "\", but \"" + text + "\" said: " + reply, true);
            return false;
        }
        nextStep();
        stream << "MAIL FROM:<" << sender << ">\r\n" << std::flush;
        if (readReply(reply) != 250) {
            log("Delivery not accepted from sender <" + sender + ">, \"" + text +
                    "\" said: " + reply,
                true);
            return false;
        }
        size_t refused = 0;
        for (size_t i = 1; i < envelope.size(); ++i) {
            nextStep();
            stream << "RCPT TO:<" << envelope[i] << ">\r\n" << std::flush;
            if (readReply(reply) != 250) {
                log("Delivery not accepted for destination <" + envelope[i] + ">, \"" + text +
                        "\" said: " + reply,
                    true);
                ++refused;
                if (refusals != nullptr) refusals->push_back({message.to()[i - 1]->text(), reply});
            }
        }
        if (refused == envelope.size() - 1) {
            log("Mail server \"" + text + "\" accepted none of the destinations, aborting", true);
            return false;
        }
        nextStep();
        stream << "DATA\r\n" << std::flush;
        if (readReply(reply) != 354) {
            log("SMTP server not ready for data, \"" + text + "\" said: " + reply, true);
            return false;
        }
        // The message may be long: its waits are limited each by the
        // time-out, and together by the dialogue's end.
        deadline = dialogueEnd;
        stream.setDeadline(dialogueEnd);
        {
            SmtpEscapeStreambuf escape(stream);
            std::ostream data(&escape);
            message.write(data);
        }
        stream << "\r\n.\r\n" << std::flush;
        // The server may store the mail at any time until its reply: given
        // up on earlier, a mail it kept would be sent to it again.
        ownWait(server.dataReplyTimeout);
        if (readReply(reply) != 250) {
            log("SMTP server didn't accept data, \"" + text + "\" said: " + reply, true);
            return false;
        }
        // The mail is accepted: QUIT only closes politely, and the
        // dialogue's bound may have passed meanwhile.
        ownWait(server.timeout);
        stream << "QUIT\r\n" << std::flush;
        if (readReply(reply) != 221) {
            log("SMTP server failed QUIT, but that's most likely not a problem. \"" + text +
                    "\" said: " + reply,
                false);
        }
        log("Mail transaction completed successfully.", false);
        return true;
    } catch (const error::Exception& e) {
        log("SMTP connection to " + text + " lost: \"" + e.text() + "\"", true);
        return false;
    } catch (const std::exception& e) {
        log("SMTP connection to " + text + " lost: \"" + e.what() + "\"", true);
        return false;
    }
}
