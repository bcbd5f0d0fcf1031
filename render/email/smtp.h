// The one SMTP client of the suite: delivers one composed message to one
// server in a plain dialogue (HELO, MAIL, RCPT, DATA, QUIT; no extensions,
// authentication or encryption). It answers only whether the mail was
// accepted; everything else goes to the caller's logger, one line per event.
#pragma once

#include <functional>
#include <istream>
#include <string>

#include "common/utime.h"
#include "render/email/message.h"

// Called with a log line and whether it reports an error.
using SmtpLogger = std::function<void(const std::string& line, bool error)>;

// Every wait of the dialogue, each read and each write, ends after this.
constexpr utime kSmtpTimeout{120, 0};

// A reply longer than this many bytes a line or lines is bad: a server
// cannot hold the sender, or its memory, with an endless reply.
constexpr size_t kSmtpMaxReplyLine = 4096;
constexpr int kSmtpMaxReplyLines = 100;

struct SmtpServer {
    SmtpServer(std::string server, std::string heloName, const SmtpLogger& logger,
               const utime& timeout = kSmtpTimeout)
        : server(std::move(server)),
          heloName(std::move(heloName)),
          logger(&logger),
          timeout(timeout) {}

    // A host name or address, optionally ":" and a decimal port (25 without).
    std::string server;
    std::string heloName;
    const SmtpLogger* logger;  // not owned
    utime timeout;
};

// Runs the dialogue; true when the server accepted the message after DATA.
// Never raises. An envelope address holding a control character, a blank,
// "<" or ">" is refused before anything is sent, since it could smuggle
// commands into the dialogue.
bool smtpSend(const SmtpServer& server, email::Message& message);

// Reads one reply: its three-digit code, or -1 for a bad one (logged).
// reply, when given, receives the reply's lines joined by "; ".
int readSmtpReply(std::istream& in, const SmtpLogger& logger, std::string* reply = nullptr);
