/*
 * Fetches over a fresh blocking TLS connection to the loopback address on each call, counting the
 * reply's bytes and discarding them. One OpenSSL context serves the client's whole life, while
 * every fetch makes its own socket and session and so pays for a connect and a handshake.
 */
#include "bench/io/tls_blocking_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tlsbench {

BlockingClient::BlockingClient() : context_(SSL_CTX_new(TLS_client_method())) {}

BlockingClient::~BlockingClient() { SSL_CTX_free(static_cast<SSL_CTX*>(context_)); }

std::size_t BlockingClient::fetch(uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    std::size_t total = 0;
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buffer[16384];
        for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) {
            total += static_cast<std::size_t>(n);
        }
    }
    // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close the
    // socket.
    SSL_free(ssl);
    ::close(fd);
    return total;
}

}  // namespace tlsbench
