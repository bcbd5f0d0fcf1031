// The one SMTP client of the suite: delivers one composed message to one
// server in a plain dialogue (HELO, MAIL, RCPT, DATA, QUIT; no extensions,
// authentication or encryption). It answers only whether the mail was
// accepted; everything else goes to the caller's logger, one line per event.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "common/utime.h"
#include "render/email/message.h"

// Called with a log line and whether it reports an error.
using SmtpLogger = std::function<void(const std::string& line, bool error)>;

// Each command with its reply, and each wait of the data phase, ends after
// this, however the server paces its bytes.
constexpr utime kSmtpTimeout{120, 0};
// The whole dialogue, from the greeting to the reply to QUIT, ends after
// this.
constexpr utime kSmtpDialogueTimeout{600, 0};

// A reply longer than this many bytes a line or lines is bad: a server
// cannot hold the sender, or its memory, with an endless reply.
constexpr size_t kSmtpMaxReplyLine = 4096;
constexpr int kSmtpMaxReplyLines = 100;

struct SmtpServer {
    SmtpServer(std::string server, std::string heloName, const SmtpLogger& logger,
               const utime& timeout = kSmtpTimeout,
               const utime& dialogueTimeout = kSmtpDialogueTimeout)
        : server(std::move(server)),
          heloName(std::move(heloName)),
          logger(&logger),
          timeout(timeout),
          dialogueTimeout(dialogueTimeout) {}

    // A host name or address, optionally ":" and a decimal port (25 without),
    // as the mail_server setting gives it.
    std::string server;
    std::string heloName;
    const SmtpLogger* logger;  // not owned
    utime timeout;
    utime dialogueTimeout;
};

// A recipient the server refused at RCPT: the recipient as the message
// held it (Address::text) and the server's reply.
struct SmtpRefusal {
    std::string recipient;
    std::string reply;
};

// Runs the dialogue; true when the server accepted the message after DATA.
// Never raises. A port outside 1 to 65535 is refused before connecting. An
// address holding a control character, a blank, "<" or ">" could smuggle
// commands into the dialogue or lines into the header, one with an 8-bit
// byte would be read as another, and one longer than 254 characters is
// refused by the server and would pass the line length: such a recipient is
// logged and taken out of the message (so out of the envelope and the To:
// line) before anything is sent, and the mail goes to the others; such a
// sender, or recipients that are all unsafe, fail the mail unsent. A sender
// without a domain goes with the host's full name as its domain.
// refusals, when given, receives each recipient the server refused, in the
// message's order; the mail went to the others only.
bool smtpSend(const SmtpServer& server, email::Message& message,
              std::vector<SmtpRefusal>* refusals = nullptr);

// Reads one reply: its three-digit code, or -1 for a bad one (logged); a
// line that ends before its line feed (the time-out, a closed connection)
// is bad.
// reply, when given, receives the reply's lines joined by "; ".
int readSmtpReply(std::istream& in, const SmtpLogger& logger, std::string* reply = nullptr);
