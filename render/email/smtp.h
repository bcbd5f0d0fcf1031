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

// The connect, each command with its reply, and each wait of the data
// phase end after this, however the server paces its bytes.
constexpr utime kSmtpTimeout{120, 0};
// The dialogue up to the end of the data ends after this: a server that
// holds each step near its time-out (a tarpit of many recipients) cannot
// hold the sender for a multiple of it.
constexpr utime kSmtpDialogueTimeout{600, 0};
// The reply to the final "." has a wait of its own, neither cut by the
// dialogue's bound nor by the step's: the server may be checking the
// mail, and one that stores it after the sender gave up would get it
// again with the next try (RFC 5321 4.5.3.2.6 gives ten minutes).
constexpr utime kSmtpDataReplyTimeout{600, 0};

// A reply longer than this many bytes a line or lines is bad: a server
// cannot hold the sender, or its memory, with an endless reply.
constexpr size_t kSmtpMaxReplyLine = 4096;
constexpr int kSmtpMaxReplyLines = 100;

struct SmtpServer {
    SmtpServer(std::string server, std::string heloName, const SmtpLogger& logger,
               const utime& timeout = kSmtpTimeout,
               const utime& dialogueTimeout = kSmtpDialogueTimeout,
               const utime& dataReplyTimeout = kSmtpDataReplyTimeout)
        : server(std::move(server)),
          heloName(std::move(heloName)),
          logger(&logger),
          timeout(timeout),
          dialogueTimeout(dialogueTimeout),
          dataReplyTimeout(dataReplyTimeout) {}

    // A host name or address, optionally ":" and a decimal port (25 without),
    // as the mail_server setting gives it.
    std::string server;
    std::string heloName;
    const SmtpLogger* logger;  // not owned
    utime timeout;
    utime dialogueTimeout;
    utime dataReplyTimeout;
};

// A recipient the server refused at RCPT: the recipient as the message
// held it (Address::text) and the server's reply.
struct SmtpRefusal {
    std::string recipient;
    std::string reply;
};

// Runs the dialogue; true when the server accepted the message after DATA.
// Never raises. It blocks its caller: the connect and each step for at most
// the time-out, the steps up to the end of the data together for at most
// the dialogue's bound, the reply to the data for at most its own wait, and
// QUIT for at most a step's time-out. A server that cannot be reached is
// logged as "\"<server>\" could not be reached: " and the system's reason
// in lower case ("connection refused", "no route to host"), "no answer
// within <time-out> s" or "<host> does not resolve (<reason>)"; one that
// connects but sends no greeting as
// "\"<server>\" greeted us with: " and what it sent or why nothing came.
// A port outside 1 to 65535 is refused before connecting. An address
// holding a control character, a blank, "<" or ">" could smuggle commands
// into the dialogue or lines into the header, one with an 8-bit byte would
// be read as another, and one longer than 254 characters is refused by the
// server and would pass the line length: such a recipient is logged and
// taken out of the message (so out of the envelope and the To: line) before
// anything is sent, and the mail goes to the others; such a sender, or
// recipients that are all unsafe, fail the mail unsent. A sender without a
// domain goes with the host's full name as its domain. refusals, when
// given, receives each recipient the server refused, in the message's
// order; the mail went to the others only.
bool smtpSend(const SmtpServer& server, email::Message& message,
              std::vector<SmtpRefusal>* refusals = nullptr);

// Reads one reply: its three-digit code, or -1 for a bad one (logged); a
// line that ends before its line feed (the time-out, a closed connection)
// is bad. A last line of the code alone ("250", which RFC 5321 allows) is
// taken.
// reply, when given, receives the reply's lines joined by "; ".
int readSmtpReply(std::istream& in, const SmtpLogger& logger, std::string* reply = nullptr);
