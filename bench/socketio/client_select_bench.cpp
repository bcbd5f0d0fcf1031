// Select round trips of logged-in clients through the real kelvun-socketio,
// beside Redis (Debian redis-server) answering HGETALL of one 20-field
// hash, in the same run, with the same client pattern: 16 loopback
// connections with 8 requests in flight each, a new request sent as each
// answer arrives.
//
//   socketio  a SelectReq per request; the front end judges it, forwards
//             it as TQL_SELECT to the benchmark's own database (through the
//             relay stand-in, one sibling hop each way) answering 20
//             visible objects of five properties each, and converts them
//             into the SelectResp;
//   redis     a redis-server of the benchmark's own on a free loopback
//             port (no persistence), HGETALL of a hash of 20 fields.
//
// Items are round trips. Target: socketio at least 0.3 times Redis's rate
// (the front end adds one sibling hop to the database).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "protocol/messages_query.h"
#include "tests/server/socketio/client_harness.h"
#include "tests/support/loopback_port.h"

namespace {

using sockettest::FrontEndDaemon;

// 16 connections with 8 requests each keep 128 requests under way. Both servers are driven with
// the same numbers, so a change here applies to both sides of the comparison.
constexpr int kConnections = 16;
constexpr int kInFlight = 8;
constexpr int kObjects = 20;
constexpr int kPerIteration = 2000;

// The database's fixed answer, built once: objects 1.100 to 1.119, named check0 to check19.
tql::select_result_list answer() {
    tql::select_result_list list;
    for (uint32_t i = 0; i < kObjects; ++i) {
        auto o = sockettest::resultNode(classid::Check, {1, 100 + i}, "check" + std::to_string(i));
        o->origin = tql::origin_t{{3, 10}, {}, 3};
        o->version = {1, 1};
        o->properties[524] = tql::property_string_t::create(524, "a comment");
        o->properties[2600] = tql::property_uint_t::create(2600, 1000 + i);
        o->properties[1] = tql::property_uint_t::create(1, i);
        o->properties[3] = tql::property_uint_t::create(3, 7);
        list.emplace_back(std::move(o));
    }
    return list;
}

// The end of the BER element at `at` (definite or indefinite lengths), or 0
// while it is incomplete.
std::size_t elementEnd(const std::vector<uint8_t>& in, std::size_t at) {
    // Zero can stand for incomplete because a complete element takes at least two octets and so
    // never ends at 0. For 30 03 02 01 05 the tag and length take two octets, three more follow,
    // and the result is 5.
    if (at >= in.size()) return 0;
    const bool constructed = (in[at] & 0x20) != 0;
    // A tag number of all ones continues in further octets, the last of which has its high bit
    // clear. If the input stops within the tag, the check after the loop reports it as incomplete.
    if ((in[at++] & 0x1f) == 0x1f)
        while (at < in.size() && (in[at++] & 0x80) != 0) {
        }
    if (at >= in.size()) return 0;
    const uint8_t first = in[at++];
    // With an indefinite length the contents are elements up to two zero octets. Each inner
    // element is skipped by recursion, so zeros within its contents are not taken for the end
    // marker.
    if (first == 0x80 && constructed) {
        for (;;) {
            if (at + 1 >= in.size()) return 0;
            if (in[at] == 0 && in[at + 1] == 0) return at + 2;
            at = elementEnd(in, at);
            if (at == 0) return 0;
        }
    }
    std::size_t length = first;
    // In the long form the low seven bits count the length octets that follow, highest first: 82
    // 01 00 means 256.
    if (first & 0x80) {
        length = 0;
        for (int k = first & 0x7f; k > 0; --k) {
            if (at >= in.size()) return 0;
            length = (length << 8) | in[at++];
        }
    }
    return at + length <= in.size() ? at + length : 0;
}

// A logged-in client connection read without waiting.
class BenchClient {
  public:
    // The daemon is held by reference and must outlive the client.
    BenchClient(FrontEndDaemon& d) : daemon_(d), peer_(d.config.socketio_bind_port) {}

    // Runs the handshake in its fixed order, waiting for the server's offers before acknowledging
    // them and logging in. The user name and password must match the user FrontEnd puts in its
    // database. Any other message in place of the expected one, or a closed connection, gives
    // false.
    bool logIn() {
        protocol::ClientWants wants;
        wants.version = 515;
        wants.authentication.reset(new protocol::ClientNoAuth);
        peer_.send(wants);
        if (!wait<protocol::ServerOffers>()) return false;
        peer_.send(protocol::NegotiateAck());
        protocol::NewSession login;
        login.domain = "Top";
        login.userName = "Admin";
        login.origin = "127.0.0.1";
        login.password = "pw";
        peer_.send(login);
        return wait<protocol::NewSessionResp>();
    }
    // Sends without waiting; take() later counts the answers but does not match them to reqId.
    void sendSelect() {
        protocol::Request r;
        r.reqId = next_++;
        auto* s = new protocol::SelectReq;
        s->rootIds.push_back("3.10");
        s->pattern.reset(new protocol::PathPattern);
        s->pattern->className = "Check";
        r.req.reset(s);
        peer_.send(r);
    }
    // The complete responses that arrived, counted by their outer BER
    // element alone (the tests check their contents).
    int take() {
        peer_.poll();
        int n = 0;
        const std::vector<uint8_t>& in = peer_.received;
        // offset_ moves only past complete elements. A response that has arrived in part stays at
        // offset_ and is scanned again from its start on the next call.
        for (std::size_t end = 0; (end = elementEnd(in, offset_)) != 0; ++n) offset_ = end;
        // The buffer can be emptied only when nothing of a further response is left in it; offset_
        // has to return to 0 with it.
        if (offset_ == in.size()) {
            peer_.received.clear();
            offset_ = 0;
        }
        return n;
    }

  private:
    // Decodes one message of the handshake at offset_. A null result leaves offset_ where it was,
    // so wait() tries the same octets again once more have arrived.
    std::unique_ptr<protocol::BerValue> decoded() {
        static const protocol::guiProtocol factory;
        const std::vector<uint8_t>& in = peer_.received;
        if (offset_ >= in.size()) return nullptr;
        auto m = protocol::decodeGridMessage(
            std::string_view(reinterpret_cast<const char*>(in.data()) + offset_,
                             in.size() - offset_),
            factory);
        if (!m) return nullptr;
        // The length consumed is found by encoding the message again, so this relies on that
        // encoding being as long as the octets received.
        offset_ += sockettest::encoded(*m).size();
        if (offset_ == in.size()) {
            peer_.received.clear();
            offset_ = 0;
        }
        return m;
    }
    template <typename T>
    bool wait() {
        // Runs the daemon until one message is decoded or the connection closes. That message is
        // consumed whatever its type, and true means it was a T. After a close m is null, and so
        // is the result of the cast.
        std::unique_ptr<protocol::BerValue> m;
        daemon_.runUntil([&] {
            peer_.poll();
            m = decoded();
            return m != nullptr || peer_.closed;
        });
        return dynamic_cast<T*>(m.get()) != nullptr;
    }

    FrontEndDaemon& daemon_;
    sockettest::Peer peer_;
    // The part of peer_.received already dealt with, shared by decoded() during the login and
    // take() afterwards.
    std::size_t offset_ = 0;
    int32_t next_ = 1;
};

// The clients are declared after the daemon they refer to and are therefore destroyed before it.
// The select handler keeps this, so the object must not be moved.
struct FrontEnd {
    FrontEndDaemon d;
    sockettest::UserDatabase db;
    tql::select_result_list results = answer();
    std::vector<std::unique_ptr<BenchClient>> clients;
    bool ok = false;

    FrontEnd() {
        db.users = {{{8, 20}, {3, 10}, "Admin", "pw", {908, 906}}};
        // The user database gets each query first, which serves the logins; whatever it does not
        // answer receives the prepared objects.
        d.select = [this](const queues::event& e,
                          queues::event_of<queues::RETURN_TQL_SELECT>& out) {
            if (db.answer(e, out)) return true;
            out.payload.res = results;
            return true;
        };
        if (!d.startUp()) return;
        for (int i = 0; i < kConnections; ++i) {
            clients.push_back(std::make_unique<BenchClient>(d));
            if (!clients.back()->logIn()) return;
        }
        // Requests start only after every client has logged in. From here on 128 are always
        // outstanding, and each call of roundTrips() takes over those left by the one before.
        for (auto& c : clients)
            for (int i = 0; i < kInFlight; ++i) c->sendSelect();
        ok = true;
    }
    // Runs until n more round trips completed, each answered one replaced.
    bool roundTrips(int n) {
        int done = 0;
        // Every client is served before the count is compared, so a run may end a little above n.
        // The surplus is not carried over to the next call.
        const bool finished = d.runUntil([&] {
            for (auto& c : clients)
                for (int k = c->take(); k > 0; --k) {
                    ++done;
                    c->sendSelect();
                }
            return done >= n;
        });
        // Drops what the daemon object recorded during the run, so that it does not pile up over
        // many iterations.
        d.sent.clear();
        d.logs.clear();
        return finished;
    }
};

FrontEnd& frontEnd() {
    // Set up on the first call, which comes before the timed loop, and shared by all later runs of
    // the benchmark.
    static FrontEnd f;
    if (!f.ok) {
        std::fprintf(stderr, "the front end did not serve its clients\n");
        std::exit(1);
    }
    return f;
}

void BM_SocketioSelect(benchmark::State& state) {
    FrontEnd& f = frontEnd();
    for (auto _ : state)
        if (!f.roundTrips(kPerIteration)) state.SkipWithError("round trips stalled");
    state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(BM_SocketioSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

// A RESP connection to the benchmark's redis-server.
class RedisClient {
  public:
    explicit RedisClient(uint16_t port) : peer_(port) {}
    void send(const std::string& command) {
        peer_.send(std::vector<uint8_t>(command.begin(), command.end()));
    }
    // The complete replies that arrived (each an array of bulk strings, or
    // a simple line).
    int take() {
        peer_.poll();
        int n = 0;
        while (complete()) ++n;
        return n;
    }

  private:
    // Takes the text up to the next CR LF and moves at behind it. If no full line is there, at and
    // out stay unchanged.
    bool line(std::size_t& at, std::string& out) {
        const auto& in = peer_.received;
        for (std::size_t i = at; i + 1 < in.size(); ++i)
            if (in[i] == '\r' && in[i + 1] == '\n') {
                out.assign(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(i));
                at = i + 2;
                return true;
            }
        return false;
    }
    bool complete() {
        // Works on a local position and commits it to offset_ only when the whole reply is in, so
        // a partial one is read again from its start.
        std::size_t at = offset_;
        std::string head;
        if (!line(at, head)) return false;
        if (head[0] == '*') {
            const long count = std::strtol(head.c_str() + 1, nullptr, 10);
            for (long i = 0; i < count; ++i) {
                std::string size;
                if (!line(at, size)) return false;
                // Skips the contents by their stated size plus the closing CR LF, so line breaks
                // within a value do no harm. After $5 it moves on by 7 octets.
                at += static_cast<std::size_t>(std::strtol(size.c_str() + 1, nullptr, 10)) + 2;
                if (at > peer_.received.size()) return false;
            }
        }
        // A reply that does not begin with * is complete with its first line, as the count
        // answering HSET is. An error line counts as a reply too.
        offset_ = at;
        if (offset_ == peer_.received.size()) {
            peer_.received.clear();
            offset_ = 0;
        }
        return true;
    }

    sockettest::Peer peer_;
    std::size_t offset_ = 0;
};

std::string bulk(const std::string& s) {
    return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// Encodes a command as an array of bulk strings: HGETALL check becomes *2, $7, HGETALL, $5, check,
// each ended by CR LF.
std::string command(const std::vector<std::string>& words) {
    std::string c = "*" + std::to_string(words.size()) + "\r\n";
    for (const std::string& w : words) c += bulk(w);
    return c;
}

struct Redis {
    // Held for the server, which binds it with SO_REUSEADDR as well.
    testsupport::LoopbackPort held;
    platform::ChildProcess server;
    std::vector<std::unique_ptr<RedisClient>> clients;
    std::string hgetall = command({"HGETALL", "check"});
    bool ok = false;

    Redis() {
        const uint16_t port = held.port();
        platform::SpawnRequest req;
        req.file = "/usr/bin/redis-server";
        // The server must not put itself in the background: it has to remain the spawned process
        // for server.kill() to reach it.
        req.argv = {
            req.file,       "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no",     "--daemonize",        "no",     "--logfile", ""};
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        req.stdinFd = null;
        req.stdoutFd = null;
        req.stderrFd = null;
        if (platform::spawn(req, server) != 0) return;
        ::close(null);
        // Until it listens.
        for (int attempt = 0; attempt < 5000 && !listening(port); ++attempt) ::poll(nullptr, 0, 1);
        // The loop above ends either on success or after 5000 tries about 1 ms apart; asking once
        // more tells which.
        if (!listening(port)) return;
        for (int i = 0; i < kConnections; ++i)
            clients.push_back(std::make_unique<RedisClient>(port));
        std::vector<std::string> fill = {"HSET", "check"};
        for (int i = 0; i < kObjects; ++i) {
            fill.push_back("field" + std::to_string(i));
            fill.push_back("value of field " + std::to_string(i));
        }
        clients[0]->send(command(fill));
        // The reply to HSET has to be taken first. The other connections could otherwise read the
        // hash before it is filled, and the left-over reply would count as a round trip.
        if (!drain(*clients[0], 1)) return;
        for (auto& c : clients)
            for (int i = 0; i < kInFlight; ++i) c->send(hgetall);
        ok = true;
    }
    // Closes the connections before stopping the server. held is declared before server and so is
    // released last. This also runs on the std::exit in redis(), as the object is complete by
    // then.
    ~Redis() {
        clients.clear();
        server.kill();
        int code = 0;
        server.exitCode(code);
    }
    static bool listening(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return up;
    }
    static bool drain(RedisClient& c, int n) {
        // A poll of no descriptors with timeout 0 returns at once, so this bounds the number of
        // tries and not a time.
        for (int spins = 0; spins < 100000 && n > 0; ++spins) {
            n -= c.take();
            if (n > 0) ::poll(nullptr, 0, 0);
        }
        return n <= 0;
    }
    bool roundTrips(int n) {
        int done = 0;
        // Asks the connections in turn without ever sleeping. The bound on the sweeps turns a
        // stalled server into a false result instead of an endless loop.
        for (long spins = 0; done < n && spins < 100000000; ++spins)
            for (auto& c : clients)
                for (int k = c->take(); k > 0; --k) {
                    ++done;
                    c->send(hgetall);
                }
        return done >= n;
    }
};

Redis& redis() {
    static Redis r;
    if (!r.ok) {
        std::fprintf(stderr, "redis-server did not answer\n");
        std::exit(1);
    }
    return r;
}

void BM_RedisHgetall(benchmark::State& state) {
    Redis& r = redis();
    for (auto _ : state)
        if (!r.roundTrips(kPerIteration)) state.SkipWithError("round trips stalled");
    state.SetItemsProcessed(state.iterations() * kPerIteration);
}
// The server works in a process of its own, so this process's CPU time would leave its share out;
// the rate is taken from elapsed time.
BENCHMARK(BM_RedisHgetall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
