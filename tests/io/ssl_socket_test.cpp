// The TLS socket against real TLS servers on loopback: openssl s_server for
// a whole exchange and a refused handshake, a scripted server for records
// that share a segment with the last handshake message, long replies, the
// close alert and the name in the hello, and a bare TCP peer that ends the
// connection during the handshake. The loader's failures come first.
#include "io/ssl_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "io/exceptions.h"
#include "io/selector.h"
#include "platform/process_init.h"
#include "platform/ssl_library.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/scratch.h"

namespace {

using netchecktest::ServiceProcess;
using netchecktest::trailingPort;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const std::string kSource = KELVUN_SOURCE_DIR;
const utime kDeadline(20, 0);

class Tls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        platform::initProcess();
        dir_ = testsupport::scratchDirectory("tls");
        ASSERT_FALSE(dir_.empty());
        ASSERT_TRUE(netchecktest::makeCertificate(cert(), key()));
    }
    static std::string cert() { return dir_ + "/cert.pem"; }
    static std::string key() { return dir_ + "/key.pem"; }

    // An s_server with extra options; its port, 0 when it did not start. It
    // echoes lines reversed (-rev), which also keeps it from reading its
    // standard input, whose end would stop it.
    static uint16_t startServer(std::unique_ptr<ServiceProcess>& server,
                                std::vector<std::string> extra) {
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept",
                                         "127.0.0.1:0",      "-cert",    cert(),
                                         "-key",             key(),      "-naccept",
                                         "1",                "-rev"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        server = std::make_unique<ServiceProcess>(argv);
        return trailingPort(server->waitForLine("ACCEPT"));
    }
    static uint16_t startPeer(std::unique_ptr<ServiceProcess>& peer) {
        peer = std::make_unique<ServiceProcess>(std::vector<std::string>{
            "/usr/bin/python3", kSource + "/tests/io/tls_peer.py", cert(), key()});
        return trailingPort(peer->waitForLine("port "));
    }

    static std::unique_ptr<io::SSLSocket> connect(uint16_t port, const std::string& name = "") {
        io::SocketConnector c(kLoopback, port);
        io::waitReady(&c, kDeadline);
        return std::make_unique<io::SSLSocket>(c, name);
    }

    static std::string dir_;
};

std::string Tls::dir_;

void send(io::OStream& out, const std::string& s) {
    io::waitReady(&out, kDeadline);
    char* d = nullptr;
    ASSERT_GE(out.writeBegin(d), s.size());
    std::memcpy(d, s.data(), s.size());
    out.writeCommit(s.size());
    io::waitReady(&out, kDeadline);
}

// Reads until n bytes have come; fewer when the stream ends first.
std::string receive(io::IStream& in, std::size_t n) {
    std::string got;
    while (got.size() < n) {
        io::waitReady(&in, kDeadline);
        const char* p = nullptr;
        std::size_t k = 0;
        try {
            k = in.readBegin(p);
        } catch (const io::EEndOfStream&) {
            break;
        }
        got.append(p, k);
        in.readCommit(k);
    }
    return got;
}

std::string writeFailure(io::SSLSocket& s) {
    try {
        char* d = nullptr;
        s.output().writeBegin(d);
    } catch (const error::Exception& e) {
        return e.text();
    }
    return "";
}

std::string readFailure(io::SSLSocket& s) {
    try {
        const char* d = nullptr;
        s.input().readBegin(d);
    } catch (const error::Exception& e) {
        return e.text();
    }
    return "";
}

TEST_F(Tls, LoaderNamesTheMissingFileOrFunctionAndTriesAgainNextTime) {
    platform::ssl::resetSslLibraryForTesting();
    struct Case {
        const char* ssl;
        const char* crypto;
        std::string text;
    } cases[] = {
        {"libkelvun-missing.so.3", platform::ssl::kCryptoLibrary,
         "Error loading library \"libkelvun-missing.so.3\": libkelvun-missing.so.3: cannot open "
         "shared object file: No such file or directory"},
        {platform::ssl::kSslLibrary, "libkelvun-missing.so.3",
         "Error loading library \"libkelvun-missing.so.3\": libkelvun-missing.so.3: cannot open "
         "shared object file: No such file or directory"},
        // A library without OpenSSL's functions: the first one it lacks.
        {platform::ssl::kSslLibrary, "libz.so.1", "Error dynamically loading function \"ERR_get_error\""},
    };
    for (const Case& c : cases) {
        try {
            platform::ssl::loadSslLibraryFrom(c.ssl, c.crypto);
            ADD_FAILURE() << "loaded " << c.ssl << " " << c.crypto;
        } catch (const errors::dlerror& e) {
            EXPECT_EQ(e.text().substr(0, c.text.size()), c.text);
        }
        EXPECT_FALSE(platform::ssl::sslLibraryLoaded());
    }
    platform::ssl::loadSslLibrary();
    EXPECT_TRUE(platform::ssl::sslLibraryLoaded());
}

TEST_F(Tls, ExchangesTextWithOpensslServer) {
    std::unique_ptr<ServiceProcess> server;
    const uint16_t port = startServer(server, {});
    ASSERT_NE(port, 0);
    auto s = connect(port);
    EXPECT_EQ(s->input().name(), "SSL_Socket_IStream(127.0.0.1:" + std::to_string(port) + ")");
    EXPECT_EQ(s->output().name(), "SSL_Socket_OStream(127.0.0.1:" + std::to_string(port) + ")");
    send(s->output(), "kelvun\n");
    EXPECT_EQ(receive(s->input(), 7), "nuvlek\n") << server->output();
    // A closed stream takes nothing more, so the output is not ready again.
    EXPECT_TRUE(s->output().isReady());
    s->output().close();
    EXPECT_FALSE(s->output().isReady());
}

TEST_F(Tls, RefusedConnectionRaisesFromTheConstructor) {
    // Bound and not listening: connections to the port are refused.
    const int unused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(unused, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(unused, reinterpret_cast<sockaddr*>(&a), &len), 0);
    io::SocketConnector c(kLoopback, ntohs(a.sin_port));
    io::waitReady(&c, kDeadline);
    EXPECT_THROW(io::SSLSocket s(c), io::EConnection);
    ::close(unused);
}

TEST_F(Tls, RefusedHandshakeMakesBothStreamsReadyWithTheFailure) {
    std::unique_ptr<ServiceProcess> server;
    // A cipher suite the client does not offer: the server answers the
    // hello with an alert.
    const uint16_t port =
        startServer(server, {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"});
    ASSERT_NE(port, 0);
    auto s = connect(port);
    io::waitReady(&s->output(), kDeadline);
    EXPECT_TRUE(s->input().isReady());
    const std::string text = writeFailure(*s);
    EXPECT_EQ(text.rfind("SSL Connect/Accept failed:", 0), 0u) << text;
    EXPECT_NE(text.find("alert handshake failure"), std::string::npos) << text;
    EXPECT_EQ(readFailure(*s), "SSL_Socket_IStream: " + text);
}

TEST_F(Tls, PeerEndingTheConnectionDuringHandshakeFailsBothStreams) {
    struct Case {
        bool reset;
        std::string write;
        std::string read;
    } cases[] = {
        // The peer ends its side without a word and keeps reading, so that
        // the hello finds no reset.
        {false, "SSL connect failed:Other end closed connection (EOS)",
         "SSL_Socket_IStream: SSL connect failed:Other end closed connection (EOS)"},
        {true, "SSL connect failed:Connection reset by peer",
         "IO error on SSL_Socket_IStream: Connection reset by peer"},
    };
    for (const Case& c : cases) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = kLoopback;
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        auto s = connect(ntohs(a.sin_port));
        int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        std::thread ender;
        if (c.reset) {
            // The reset comes once the hello has arrived, while the client
            // waits for the answer.
            ender = std::thread([&peer] {
                char hello[512];
                (void)!::recv(peer, hello, sizeof hello, 0);
                const linger abort{1, 0};
                ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(peer);
                peer = -1;
            });
        } else {
            ::shutdown(peer, SHUT_WR);
        }
        io::waitReady(&s->output(), kDeadline);
        EXPECT_TRUE(s->input().isReady());
        EXPECT_EQ(writeFailure(*s), c.write);
        EXPECT_EQ(readFailure(*s), c.read);
        if (ender.joinable()) ender.join();
        s.reset();
        if (peer >= 0) ::close(peer);
        ::close(listener);
    }
}

TEST_F(Tls, RecordsWithTheLastHandshakeMessageLongRepliesAndTheCloseAlert) {
    std::unique_ptr<ServiceProcess> peer;
    const uint16_t port = startPeer(peer);
    ASSERT_NE(port, 0);
    auto s = connect(port, "mail.example");
    io::waitReady(&s->output(), kDeadline);
    EXPECT_EQ(writeFailure(*s), "");
    EXPECT_NE(peer->waitForLine("sni "), "");
    // Both records came in the segment that finished the handshake: no
    // further socket read brings them.
    EXPECT_EQ(receive(s->input(), 10), "one\r\ntwo\r\n") << peer->output();
    // Many times the plaintext buffer, in records of 16 KiB.
    send(s->output(), "BIG 100000\r\n");
    const std::string big = receive(s->input(), 100000);
    ASSERT_EQ(big.size(), 100000u);
    for (std::size_t i = 0; i < big.size(); ++i) {
        ASSERT_EQ(big[i], static_cast<char>('0' + i % 10)) << i;
    }
    send(s->output(), "BYE\r\n");
    io::waitReady(&s->input(), kDeadline);
    const char* p = nullptr;
    EXPECT_THROW(s->input().readBegin(p), io::EEndOfStream);
}

TEST_F(Tls, HelloNamesTheServerUnlessItIsAnAddress) {
    struct Case {
        std::string name;
        std::string line;
    } cases[] = {{"mail.example", "sni mail.example"}, {"127.0.0.1", "sni None"}, {"", "sni None"}};
    for (const Case& c : cases) {
        std::unique_ptr<ServiceProcess> peer;
        const uint16_t port = startPeer(peer);
        ASSERT_NE(port, 0);
        auto s = connect(port, c.name);
        io::waitReady(&s->output(), kDeadline);
        EXPECT_EQ(peer->waitForLine("sni "), c.line) << c.name;
    }
}

}  // namespace
