// The connection record of the agent's plain codec: five operations over a
// connection, which every codec primitive calls. The socket stream below is
// the plain one; the encrypting stream (crypt_stream.h) wraps another record
// and offers the same operations, so the codec runs unchanged on either.
//
// The socket stream does not buffer: every write goes out whole at once. A
// write marks the stream dirty; the next read flushes first, so a request is
// always pushed out before its answer is awaited.
//
// A connection to the server is one conversation, and the server may hold
// the agent's only thread: so everything it sends between two writes of the
// agent (one answer) counts against kMaxServerMessage octets, and the whole
// conversation, from the connect on, against kConversationSeconds. Past
// either, reads fail: "Message from server exceeds the limit of 16 MiB", or
// "Error receiving data: Timeout in socket_recv()" as a silent server gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "agentwire/error_text.h"

namespace agent {

class ber_io {
  public:
    virtual ~ber_io() = default;
    // Fills the buffer with exactly count octets; 0 reads nothing.
    virtual error_text read(void* buffer, std::size_t count) = 0;
    virtual error_text write(const void* data, std::size_t count) = 0;
    // Pushes out what was written.
    virtual error_text flush() = 0;
    // True when octets can be read within that many seconds.
    virtual bool wait_readable(int seconds) = 0;
    // Ends the connection; failures are not reported. The record is freed by
    // its owner (destroying it closes it too).
    virtual void close() = 0;
};

using ber_io_ptr = std::unique_ptr<ber_io>;

constexpr std::size_t kMaxServerMessage = 16u << 20;
constexpr int kConversationSeconds = 600;

// Connects to address (network order) and port with the flags of
// socket_connect (sockets.h) and wraps the socket; kSocketNoDeadline leaves
// the conversation without its deadline (the upgrade download, which runs
// beside the main thread and may be long on a slow line). Failures: the connect's
// text, "Error allocating memory"; out is left empty then. The stream's
// texts: "Error receiving data: %s", "Peer closed connection unexpectedly",
// "socket_send returned error in socket_write_buf: %s".
error_text socket_create(ber_io_ptr& out, uint32_t address, uint16_t port, uint32_t flags);

// The same stream over a socket that is connected already (the accepted end
// of a local peer), without deadline or bound; the stream owns it from here
// on.
ber_io_ptr socket_adopt(int fd);

// The IPv4 address (network order) of the connected socket's own end; false
// when the stream is no socket stream or the address cannot be had.
bool socket_local_address(ber_io& stream, uint32_t& address);

}  // namespace agent
