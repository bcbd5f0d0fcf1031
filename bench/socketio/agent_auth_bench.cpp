// Resumed agent authentications over loopback: 8 client threads, each
// connecting again and again with a node id and a stored hallmark (wants,
// offer, acknowledgement, the two challenges under AES, one server-time
// request), against the front end's frame and states in this thread with a
// database stand-in that answers the node's key-state select; beside the
// same clients resuming TLS 1.3 sessions (OpenSSL, Debian libssl-dev) with
// one 16-byte round trip against an OpenSSL server on an epoll loop in this
// thread, in the same run. Target: the agents' rate is at least the TLS
// rate (the agents' path has no public-key operation).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench/socketio/loopback_bench.h"
#include "common/bignum.h"
#include "common/class_names.h"
#include "common/logging.h"
#include "common/select_tree.h"
#include "io/pipe_stream.h"
#include "protocol/messages_grid.h"
#include "protocol/messages_login.h"
#include "protocol/string_io.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "server/socketio/frame.h"
#include "server/socketio/front_end.h"
#include "server/socketio/hallmark.h"
#include "tql/aes.h"
#include "tql/frontend_tables.h"

namespace {

using socketbench::fail;

constexpr int kClients = 8;
// Connections of every client in one iteration.
constexpr int kRounds = 25;
constexpr uint8_t kPad = 0x19;
const char kHallmark[] = "0123456789abcdef0123456789abcdef";

// Whether a whole BER value starts at pos; moves pos past it.
bool scan(const std::vector<uint8_t>& d, std::size_t& pos) {
    const std::size_t n = d.size();
    if (pos >= n) return false;
    const uint8_t first = d[pos++];
    if ((first & 0x1F) == 0x1F) {
        do {
            if (pos >= n) return false;
        } while (d[pos++] & 0x80);
    }
    if (pos >= n) return false;
    const uint8_t len = d[pos++];
    if (len == 0x80) {
        for (;;) {
            if (pos + 2 > n) return false;
            if (d[pos] == 0 && d[pos + 1] == 0) {
                pos += 2;
                return true;
            }
            if (!scan(d, pos)) return false;
        }
    }
    std::size_t length = len;
    if (len & 0x80) {
        length = 0;
        for (int k = len & 0x7F; k > 0; --k) {
            if (pos >= n) return false;
            length = length * 256 + d[pos++];
        }
    }
    if (pos + length > n) return false;
    pos += length;
    return true;
}

// The first member of a message whose members are integers (tag, then the
// indefinite length), as an unsigned number.
security::BigNum firstNumber(const std::vector<uint8_t>& m) {
    std::size_t pos = (m[0] & 0x1F) == 0x1F ? 3 : 2;
    const std::size_t length = m[pos + 1];
    security::BigNum n;
    n.setBytes(m.data() + pos + 2, length);
    return n;
}

// One agent connection, blocking, from a client thread.
class AgentClient {
  public:
    explicit AgentClient(const sockaddr_in& addr) : fd_(socketbench::connectTo(addr)) {}
    ~AgentClient() { ::close(fd_); }

    void send(const protocol::BerValue& m) {
        std::vector<uint8_t> bytes = protocol::encode(m, false);
        sendBytes(bytes);
    }
    void send(const protocol::BerValue& a, const protocol::BerValue& b) {
        std::vector<uint8_t> bytes = protocol::encode(a, false);
        std::vector<uint8_t> more = protocol::encode(b, false);
        bytes.insert(bytes.end(), more.begin(), more.end());
        sendBytes(bytes);
    }
    void encipher() {
        cipher_ = std::make_unique<crypto::AESCipher>(kHallmark, crypto::AESCipher::MODE_ECB);
    }

    // The next whole message.
    std::vector<uint8_t> next() {
        for (;;) {
            std::size_t start = 0;
            while (cipher_ && start < plain_.size() && plain_[start] == kPad) ++start;
            std::size_t end = start;
            if (scan(plain_, end)) {
                std::vector<uint8_t> m(plain_.begin() + start, plain_.begin() + end);
                plain_.erase(plain_.begin(), plain_.begin() + end);
                return m;
            }
            uint8_t buffer[4096];
            const ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
            if (r <= 0) fail("agent recv");
            if (!cipher_) {
                plain_.insert(plain_.end(), buffer, buffer + r);
                continue;
            }
            raw_.insert(raw_.end(), buffer, buffer + r);
            std::size_t whole = raw_.size() - raw_.size() % 16;
            for (std::size_t i = 0; i < whole; i += 16) {
                uint8_t block[16];
                cipher_->decryptBlock(block, raw_.data() + i);
                plain_.insert(plain_.end(), block, block + 16);
            }
            raw_.erase(raw_.begin(), raw_.begin() + whole);
        }
    }

  private:
    void sendBytes(std::vector<uint8_t>& bytes) {
        if (cipher_) {
            bytes.resize((bytes.size() + 15) / 16 * 16, kPad);
            for (std::size_t i = 0; i < bytes.size(); i += 16)
                cipher_->encryptBlock(bytes.data() + i, bytes.data() + i);
        }
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            fail("agent send");
    }

    int fd_;
    std::unique_ptr<crypto::AESCipher> cipher_;
    std::vector<uint8_t> raw_, plain_;
};

// One resumed authentication and a server-time request.
void authenticateOnce(const sockaddr_in& addr, uint32_t seed) {
    AgentClient c(addr);
    protocol::ClientWants wants;
    wants.version = 515;
    auto* key = new protocol::ClientPrivateKey;
    key->name = "host";
    key->domain = ".";
    key->id = "7.42";
    key->hasMasterKey = true;
    key->hasHallmark = true;
    wants.authentication.reset(key);
    c.send(wants);
    if (c.next()[0] != 0x61) fail("no offer");
    c.send(protocol::NegotiateAck());
    c.encipher();
    const std::vector<uint8_t> challenge = c.next();
    protocol::AuthResponse response;
    response.num = socketio::challengeResponse(kHallmark, firstNumber(challenge));
    protocol::AuthChallenge ours;
    ours.num = security::BigNum(seed | 1);
    c.send(response, ours);
    if (!(firstNumber(c.next()) == socketio::challengeResponse(kHallmark, ours.num)))
        fail("server failed the challenge");
    c.send(protocol::ServerTimeReq());
    if (c.next()[0] != 0x60 + 24) fail("no server time");
}

// Starts the clients of one iteration from a thread of its own and raises
// the signal when all have finished.
class Clients {
  public:
    template <typename Once>
    std::thread start(Once once) {
        return std::thread([this, once] {
            std::vector<std::thread> workers;
            for (int i = 0; i < kClients; ++i)
                workers.emplace_back([once, i] {
                    for (int r = 0; r < kRounds; ++r) once(i, r);
                });
            for (std::thread& w : workers) w.join();
            done.raise();
        });
    }
    socketbench::DoneSignal done;
};

// ---- the front end ----

tql::property_ptr nullOf(std::unique_ptr<tql::property_t> p) {
    p->is_null = true;
    return tql::property_ptr(std::move(p));
}

// The database's side of the parent stream: the key state of node 7.42
// with its master key and a hallmark that holds for long.
class Database {
  public:
    Database(int fd) : in_("database", fd), out_("database", ::dup(fd)), io_(&in_, &out_) {}
    io::PipeIStream& input() { return in_; }

    void answer() {
        do {
            std::unique_ptr<queues::event> e;
            io_ >> e;
            if (e && e->type == queues::TQL_SELECT) reply(*e);
        } while (in_.isReady());
        io_.flush();
    }

  private:
    void reply(const queues::event& e) {
        queues::event_of<queues::RETURN_TQL_SELECT> answer(0, e.inresponse);
        auto node = std::make_unique<tql::select_result_t>();
        node->class_ = classid::Node;
        node->id = {7, 42};
        for (uint32_t p : {220u, 221u})
            node->properties[p] = nullOf(tql::property_bignum_t::create(p, {}));
        node->properties[222] = tql::property_bignum_t::create(222, security::BigNum(12345));
        node->properties[223] = nullOf(tql::property_string_t::create(223, ""));
        node->properties[224] = nullOf(tql::property_date_t::create(224, 0));
        auto status = std::make_unique<tql::select_result_t>();
        status->class_ = classid::NodeAgentStatus;
        status->id = {60, 5};
        status->properties[223] = tql::property_string_t::create(223, kHallmark);
        status->properties[224] = tql::property_date_t::create(224, utime_now().sec + 1000000);
        node->children.emplace_back(std::move(status));
        answer.payload.res.emplace_back(std::move(node));
        io_ << answer;
    }

    io::PipeIStream in_;
    io::PipeOStream out_;
    protocol::ioprim io_;
};

void BM_AgentResumption(benchmark::State& state) {
    setLogMask(0);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    io::PipeIStream parentIn("parent", fds[0]);
    io::PipeOStream parentOut("parent", ::dup(fds[0]));
    protocol::ioprim parent(&parentIn, &parentOut);
    queues::childqueue queue(parent);
    queues::setParentQueue(&queue);
    Database database(fds[1]);

    control::Server_Configuration_Fields& config = socketio::configuration();
    config.socketio_max_connections = 300;
    config.socketio_max_inflight = 10;
    socketio::storeCurrentTime();
    frontend::housekeepingTimer().deadline = utime_add(utime_now(), utime(3600, 0));
    const uint16_t port = socketbench::freePort();
    {
        socketio::Frame frame(&queue);
        frame.listen(port, htonl(INADDR_LOOPBACK));
        frame.addToSelector();
        socketio::FrontEndSelector& selector = socketio::selector();
        selector.add(&database.input(), nullptr, 1);
        Clients clients;
        socketbench::DoneSelectable done(clients.done.handle());
        selector.add(&done, nullptr, 2);
        const sockaddr_in addr = socketbench::loopback(port);
        for (auto _ : state) {
            std::thread driver = clients.start([addr](int i, int r) {
                authenticateOnce(addr, static_cast<uint32_t>(i * 7919 + r));
            });
            for (;;) {
                io::Selectable* other = frame.turn();
                if (other == &done) break;
                if (other == &database.input()) database.answer();
            }
            driver.join();
            clients.done.drain();
        }
        selector.remove(&done);
        selector.remove(&database.input());
        socketio::closeAllConnections();
    }
    queues::setParentQueue(nullptr);
    state.SetItemsProcessed(state.iterations() * kClients * kRounds);
}

// ---- TLS 1.3 ----

struct TlsContexts {
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());

    TlsContexts() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        if (X509_sign(cert, key, EVP_sha256()) == 0) fail("X509_sign");
        for (SSL_CTX* ctx : {server, client}) {
            SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
        }
        if (SSL_CTX_use_certificate(server, cert) != 1 || SSL_CTX_use_PrivateKey(server, key) != 1)
            fail("server certificate");
        SSL_CTX_set_num_tickets(server, 1);
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~TlsContexts() {
        SSL_CTX_free(server);
        SSL_CTX_free(client);
    }
};

// One client's connection: resumes its last session, sends 16 bytes and
// reads them back; keeps the session the server then issued.
bool tlsOnce(SSL_CTX* ctx, const sockaddr_in& addr, SSL_SESSION*& session) {
    const int fd = socketbench::connectTo(addr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (session != nullptr) SSL_set_session(ssl, session);
    if (SSL_connect(ssl) != 1) fail("SSL_connect");
    char data[16] = "0123456789abcde";
    if (SSL_write(ssl, data, sizeof data) != sizeof data) fail("SSL_write");
    std::size_t got = 0;
    while (got < sizeof data) {
        const int r = SSL_read(ssl, data + got, static_cast<int>(sizeof data - got));
        if (r <= 0) fail("SSL_read");
        got += static_cast<std::size_t>(r);
    }
    const bool resumed = SSL_session_reused(ssl) == 1;
    if (SSL_SESSION* fresh = SSL_get1_session(ssl)) {
        if (session != nullptr) SSL_SESSION_free(session);
        session = fresh;
    }
    // Without its close_notify the session would count as broken and not
    // be resumed.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    return resumed;
}

// The server: nonblocking handshakes and echoes on one epoll set.
class TlsServer {
  public:
    TlsServer(SSL_CTX* ctx, uint16_t port, int doneFd)
        : ctx_(ctx), ep_(::epoll_create1(EPOLL_CLOEXEC)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = socketbench::loopback(port);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
        if (::listen(listener_, 256) != 0) fail("listen");
        watch(listener_);
        watch(doneFd);
        done_ = doneFd;
    }
    ~TlsServer() {
        for (auto& [fd, ssl] : connections_) {
            SSL_free(ssl);
            ::close(fd);
        }
        ::close(listener_);
        ::close(ep_);
    }

    // Serves until the done descriptor becomes readable.
    void run() {
        epoll_event events[64];
        for (;;) {
            const int n = ::epoll_wait(ep_, events, 64, -1);
            for (int k = 0; k < n; ++k) {
                const int fd = events[k].data.fd;
                if (fd == done_) return;
                if (fd == listener_)
                    accept();
                else
                    step(fd);
            }
        }
    }

  private:
    void watch(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    void accept() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            SSL_set_accept_state(ssl);
            connections_[fd] = ssl;
            watch(fd);
            step(fd);
        }
    }
    void step(int fd) {
        SSL* ssl = connections_.at(fd);
        char data[16];
        const int r = SSL_read(ssl, data, sizeof data);
        if (r <= 0) {
            const int error = SSL_get_error(ssl, r);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
            end(fd);
            return;
        }
        if (SSL_write(ssl, data, r) != r) fail("server SSL_write");
        if (r == sizeof data) {
            SSL_shutdown(ssl);
            end(fd);
        }
    }
    void end(int fd) {
        SSL_free(connections_.at(fd));
        connections_.erase(fd);
        ::close(fd);
    }

    SSL_CTX* ctx_;
    int ep_;
    int listener_;
    int done_ = -1;
    std::map<int, SSL*> connections_;
};

void BM_TlsResumption(benchmark::State& state) {
    TlsContexts tls;
    const uint16_t port = socketbench::freePort();
    Clients clients;
    TlsServer server(tls.server, port, clients.done.handle());
    const sockaddr_in addr = socketbench::loopback(port);
    std::vector<SSL_SESSION*> sessions(kClients, nullptr);
    // Each client's first, full handshake gives it the session it resumes.
    {
        std::thread first([&] {
            for (SSL_SESSION*& s : sessions) tlsOnce(tls.client, addr, s);
            clients.done.raise();
        });
        server.run();
        first.join();
        clients.done.drain();
    }
    std::atomic<int64_t> resumed{0};
    SSL_CTX* ctx = tls.client;
    for (auto _ : state) {
        std::thread driver = clients.start([&, ctx](int i, int) {
            if (tlsOnce(ctx, addr, sessions[static_cast<std::size_t>(i)])) ++resumed;
        });
        server.run();
        driver.join();
        clients.done.drain();
    }
    for (SSL_SESSION* s : sessions) SSL_SESSION_free(s);
    const int64_t all = state.iterations() * kClients * kRounds;
    state.SetItemsProcessed(all);
    state.counters["resumed"] = static_cast<double>(resumed.load()) / static_cast<double>(all);
}

BENCHMARK(BM_AgentResumption)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TlsResumption)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
