// The POP3 and IMAP checks: log in to a mail box server and log out again.
// POP3 waits for the greeting before its first command and fails on the
// first reply that does not begin with "+"; IMAP sends its first command
// at once, passes over the untagged lines (the greeting among them) and
// needs "0 OK" as the tagged answer.
//
// A user or password with a line break could add commands of its own to
// the dialogue: such a check sends nothing (code 4). No command that
// carries a password is ever written to a log line.
#pragma once

#include <string>

#include "server/netcheck/tcp_checks.h"

namespace netcheck {

// text as an IMAP quoted string: in double quotes, with '"' and '\'
// escaped by a backslash.
std::string imapQuoted(const std::string& text);

class MailNetCheck : public TcpNetCheck {
  public:
    using TcpNetCheck::TcpNetCheck;

  protected:
    void start() override;
    void handleIo(io::Selectable* ready) override;
    // The connection is up: the first step of the dialogue.
    virtual void begin() = 0;
    // The command of the current state, ending in CRLF; building it
    // clears reply.
    virtual std::string nextCommand() = 0;
    // Judges reply after a read and takes the next step.
    virtual void processReply() = 0;

    bool useSsl = false;
    std::string user;
    std::string password;
    int state = 0;
};

class POP3NetCheck : public MailNetCheck {
  public:
    POP3NetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf);

  protected:
    void begin() override;
    std::string nextCommand() override;
    void processReply() override;
};

class IMAPNetCheck : public MailNetCheck {
  public:
    IMAPNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf);

  protected:
    void begin() override;
    std::string nextCommand() override;
    void processReply() override;
};

}  // namespace netcheck
