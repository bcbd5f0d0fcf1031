// The byte stream under the web interface's client session: a blocking TCP
// connection to a monitoring server (OsalSocket) and a buffered stream over
// it (BufferIo), which the session handshakes open through openBufferIo.
//
// Every failure is raised as error::ESystemError with the text of the plain
// socket function that failed, after the context of the operation
// ("Error writing to socket: ", "Error reading from socket: "). A peer that
// closes the connection is noticed only by a read: "Error reading:
// OsalSocket::read end of stream".
//
// The web programs' reads and writes block until the peer moves. The
// command-line tools open theirs with a time-out instead
// (toolReadTimeoutSeconds): a front end that stops answering ends the tool's
// read after that long without an octet, "Error reading from socket: the
// front end has not answered for <n> s", and one that stops reading ends
// the tool's write after that long without taking an octet, "Error writing
// to socket: the front end has not read for <n> s". The wait starts again
// with every octet, so a long answer that keeps coming, or a long upload
// the front end keeps taking, is never cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/old_protocol.h"

namespace old_protocol {

class OsalSocket final : public BasicIo {
  public:
    // Blocking, Nagle's algorithm on. Raises "Error initializing socket
    // subsystem: ...", the resolver's text, or the connect text unchanged.
    // timeoutSeconds: 0 waits for ever in read and write, more ends a read
    // that receives nothing, or a write whose peer takes nothing, for that
    // many seconds.
    OsalSocket(const std::string& host, uint16_t port, int timeoutSeconds = 0);
    // Closes the socket when close() was not called. The destructor cannot
    // raise, so a failed close is written to standard error and dropped.
    ~OsalSocket() override;
    OsalSocket(const OsalSocket&) = delete;
    OsalSocket& operator=(const OsalSocket&) = delete;

    // Sends every octet: "Error writing to socket: ...", or the time-out's
    // text once the time-out passes without the peer taking an octet.
    void write(const void* data, std::size_t count) override;
    // The socket sends in write; nothing to do.
    void flush() override {}
    // Blocks until at least one octet arrives, or raises the time-out's
    // text once the read time-out passes without one; a capacity of 0
    // returns 0 without touching the socket.
    std::size_t read(void* destination, std::size_t maximum) override;
    // Whether an octet is waiting now.
    bool readable() override;
    // Closes now, raising "Error closing socket: ..." on failure.
    void close();

    int handle() const { return fd_; }

  private:
    int fd_ = -1;
    int timeoutSeconds_ = 0;
};

class BufferIo final : public BasicIo {
  public:
    static constexpr std::size_t kBufferSize = 65536;

    explicit BufferIo(std::unique_ptr<OsalSocket> socket);

    // Collects octets; whenever the output buffer becomes full it is sent at
    // once, so a write exactly filling it leaves it empty.
    void write(const void* data, std::size_t count) override;
    void flush() override;
    // From the input buffer; an empty one is refilled by one socket read of
    // up to 65536 octets, which blocks until one arrives.
    std::size_t read(void* destination, std::size_t maximum) override;
    bool readable() override { return true; }

    OsalSocket& socket() { return *socket_; }
    // Octets waiting in the output buffer.
    std::size_t pendingOutput() const { return outputEnd_; }

  private:
    std::unique_ptr<OsalSocket> socket_;
    std::vector<uint8_t> input_;
    std::size_t inputPosition_ = 0;
    std::size_t inputEnd_ = 0;
    std::vector<uint8_t> output_;
    std::size_t outputEnd_ = 0;
};

// The stream factory of the session handshakes: a connected socket and a
// buffered stream over it with both buffers empty; the socket's time-out
// as OsalSocket's.
[[nodiscard]] std::unique_ptr<BufferIo> openBufferIo(const std::string& host, uint16_t port,
                                                     int timeoutSeconds = 0);

// The time-out of the command-line tools' socket, for reads and writes
// alike: 300 seconds, or the whole seconds (1 to 86400) that
// KELVUN_TOOL_READ_TIMEOUT gives.
inline constexpr int kToolReadTimeoutSeconds = 300;
inline constexpr int kToolTimeoutMostSeconds = 86400;
inline constexpr const char* kToolReadTimeoutVariable = "KELVUN_TOOL_READ_TIMEOUT";

struct ToolTimeOut {
    int seconds;
    // Empty, or the line saying the value was no time-out:
    // KELVUN_TOOL_READ_TIMEOUT="<value>" is no whole number of seconds from
    // 1 to 86400: waiting 300 s
    std::string warning;
};
// The time-out a value of the variable gives (null: not set).
[[nodiscard]] ToolTimeOut toolTimeOutOf(const char* value);
// The time-out the environment gives. Called as a tool makes its socket;
// the first call that meets a value that is no time-out writes its warning
// to standard error, later ones stay silent.
int toolReadTimeoutSeconds();

// Waits the seconds (none for 0 or less) and returns 0. The web interface
// registers no wake-up event that could end the wait early; a signal that
// interrupts it does not shorten it.
int sleep_or_event(int seconds);

}  // namespace old_protocol
