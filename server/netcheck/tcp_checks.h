// The TCP dialogues of the network check child: the steps they share
// (connect, write one command, read and collect a reply) and the generic
// TCP, SMTP and FTP checks.
//
// A line dialogue writes one command at a time in one piece and reads only
// after the command has gone out: the sent flag splits each send into the
// commit and the moment the stream has taken it. A reply is collected
// until it ends with CRLF and holds its final line, and is bounded (a peer
// that talks for ever gets code 6, never our memory).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/socket.h"
#include "io/ssl_socket.h"
#include "server/netcheck/net_check.h"

namespace netcheck {

// The pieces of text between occurrences of separator, empty ones dropped.
std::vector<std::string> tokenize_reply(const std::string& text, const std::string& separator);

// The mailbox an SMTP check names in VRFY, and the HELO name when this
// host's name cannot be read.
inline constexpr const char* netcheck_smtp_vrfy_mailbox = "postmaster";
inline constexpr const char* netcheck_smtp_helo_fallback = "localhost";

// The largest reply a line dialogue collects.
inline constexpr std::size_t kMaxReply = 64 * 1024;

// A check over one TCP connection, with the steps every dialogue shares;
// protocol is the name its messages start with.
class TcpNetCheck : public NetCheck {
  public:
    TcpNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf,
                std::string protocol);

  protected:
    // Creates the connector; false after the check was reported.
    bool connect();
    // The connector is ready: makes the socket, a TLS one with tls whose
    // hello names serverName. False after the check was reported. Without a
    // prefix the messages carry no protocol name.
    bool connected(bool prefixed = true, bool tls = false, const std::string& serverName = "");
    // The output stream is ready while nothing was sent: writes command in
    // one piece. False after the check was reported.
    bool sendCommand(const std::string& command, const std::string& debugLine);
    // The output stream is ready after a send: wait for the reply.
    void commandSent(bool clearReply);
    // The input stream is ready: appends what arrived to reply. False after
    // the check was reported. With closed, the peer's close is no failure:
    // it sets *closed and gives true.
    bool receive(bool* closed = nullptr);

    std::string prefix() const { return protocol_ + ": "; }
    const std::string& protocol() const { return protocol_; }
    bool isConnector(io::Selectable* s) const { return connector && s == connector.get(); }
    bool isInput(io::Selectable* s) const { return input != nullptr && s == input; }
    bool isOutput(io::Selectable* s) const { return output != nullptr && s == output; }

    std::unique_ptr<io::SocketConnector> connector;
    std::unique_ptr<io::Socket> socket;
    std::unique_ptr<io::SSLSocket> sslSocket;
    // The streams of whichever socket is in use.
    io::IStream* input = nullptr;
    io::OStream* output = nullptr;
    std::string reply;

  private:
    std::string protocol_;
};

class GenTCPNetCheck : public TcpNetCheck {
  public:
    GenTCPNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf);

  protected:
    void start() override;
    void handleIo(io::Selectable* ready) override;

  private:
    void waitForClose();

    bool connClose = true;
};

// A dialogue of CRLF-terminated command lines and numbered replies.
class LineNetCheck : public TcpNetCheck {
  public:
    using TcpNetCheck::TcpNetCheck;

  protected:
    void handleIo(io::Selectable* ready) override;
    // The command of the current state, ending in CRLF.
    virtual std::string nextCommand() = 0;
    virtual std::string sendingLine(const std::string& command) const = 0;
    // The connection is made: the greeting comes first.
    void awaitGreeting();
    // Walks the lines of a complete reply (CRLF at its end, at least one
    // line) to its final line, whose code goes to processReply; with no
    // final line yet it waits for more.
    virtual void judgeLines(const std::vector<std::string>& lines) = 0;
    virtual void processReply(int32_t code) = 0;
    // Register the output stream for the next command.
    void sendNext();

    int state = 0;
};

class SMTPNetCheck : public LineNetCheck {
  public:
    SMTPNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf);

  protected:
    void start() override;
    std::string nextCommand() override;
    std::string sendingLine(const std::string& command) const override;
    void judgeLines(const std::vector<std::string>& lines) override;
    void processReply(int32_t code) override;

  private:
    bool vrfy = false;
};

class FTPNetCheck : public LineNetCheck {
  public:
    FTPNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf);

  protected:
    void start() override;
    std::string nextCommand() override;
    std::string sendingLine(const std::string& command) const override;
    void judgeLines(const std::vector<std::string>& lines) override;
    void processReply(int32_t code) override;

  private:
    std::string user;
    std::string password;
};

// The local host name for HELO, controls made blanks; the fallback when it
// cannot be read.
std::string heloName();

}  // namespace netcheck
