// Load sender for the comparison peer of the whole-server benchmark: plays N
// hosts that each report V values of each of K trapper items every interval
// to a Zabbix server (V is 1 unless --values-per-item says otherwise; the V
// values of an item share their second and differ in their nanoseconds),
// speaking its sender protocol directly so that no process starts per batch.
//
// Frame, both ways:  "ZBXD" 0x01 | data length (4 bytes LE) | reserved (4 bytes, 0) | JSON
// Request JSON:      {"request":"sender data","data":[{"host":..,"key":..,"value":..,
//                     "clock":..,"ns":..},...]}
// Answer JSON:       {"response":"success","info":"processed: P; failed: F; total: T; ..."}
//
// The server handles one request per connection, so a batch of many hosts is
// one connection; at most --connections batches are in flight. A batch that
// is due while all of them are busy waits: a server that answers slowly slows
// the sender, as an agent would be slowed. When the step's time is up no new
// batch starts; the ones in flight are waited for.
//
// Prints one line of key=value counts on stdout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
    std::string address = "127.0.0.1";
    int port = 10051;
    uint64_t hosts = 1;
    uint64_t items = 1;
    uint64_t perItem = 1;
    double interval = 10;
    double seconds = 10;
    uint64_t batchValues = 1000;
    int connections = 8;
    double answerTimeout = 60;
    std::string hostPrefix = "kv-peer-";
    std::string keyPrefix = "kv.value";
    // One value to one host and key, for the wait until the server knows them.
    std::string probeHost;
    std::string probeKey;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "trapper_load: %s\n"
                 "usage: trapper_load --port P --hosts N --items K --interval I --seconds S\n"
                 "         [--values-per-item V] [--address A] [--batch-values B]\n"
                 "         [--connections C] [--answer-timeout T] [--host-prefix X]\n"
                 "         [--key-prefix Y]\n"
                 "       trapper_load --port P --probe HOST KEY\n",
                 why);
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        auto number = [&]() {
            const char* text = next();
            char* end = nullptr;
            double v = std::strtod(text, &end);
            if (end == text || *end != '\0' || v < 0) usage("bad number");
            return v;
        };
        if (a == "--address") {
            o.address = next();
        } else if (a == "--port") {
            o.port = static_cast<int>(number());
        } else if (a == "--hosts") {
            o.hosts = static_cast<uint64_t>(number());
        } else if (a == "--items") {
            o.items = static_cast<uint64_t>(number());
        } else if (a == "--values-per-item") {
            o.perItem = static_cast<uint64_t>(number());
        } else if (a == "--interval") {
            o.interval = number();
        } else if (a == "--seconds") {
            o.seconds = number();
        } else if (a == "--batch-values") {
            o.batchValues = static_cast<uint64_t>(number());
        } else if (a == "--connections") {
            o.connections = static_cast<int>(number());
        } else if (a == "--answer-timeout") {
            o.answerTimeout = number();
        } else if (a == "--host-prefix") {
            o.hostPrefix = next();
        } else if (a == "--key-prefix") {
            o.keyPrefix = next();
        } else if (a == "--probe") {
            o.probeHost = next();
            o.probeKey = next();
        } else {
            usage("unknown option");
        }
    }
    if (o.probeHost.empty() &&
        (o.hosts == 0 || o.items == 0 || o.perItem == 0 || o.interval <= 0))
        usage("hosts, items, values per item and interval must be positive");
    if (o.batchValues == 0 || o.connections <= 0)
        usage("batch values and connections must be positive");
    return o;
}

double now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr size_t kHeaderSize = 13;  // "ZBXD", flags, length, reserved

void putLe32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t getLe32(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
    return v;
}

// Values of one request, with the frame around them.
class Request {
  public:
    Request() {
        text_.assign(kHeaderSize, '\0');
        text_.replace(0, 5, "ZBXD\1");
        text_ += R"({"request":"sender data","data":[)";
    }

    void add(std::string_view host, std::string_view key, uint64_t value, timespec at) {
        if (values_ != 0) text_ += ',';
        char tail[96];
        std::snprintf(tail, sizeof tail, R"(","value":"%)" PRIu64 R"(","clock":%lld,"ns":%ld})",
                      value, static_cast<long long>(at.tv_sec), at.tv_nsec);
        text_ += R"({"host":")";
        text_ += host;
        text_ += R"(","key":")";
        text_ += key;
        text_ += tail;
        ++values_;
    }

    std::string finish() {
        text_ += "]}";
        putLe32(text_, 5, static_cast<uint32_t>(text_.size() - kHeaderSize));
        putLe32(text_, 9, 0);
        return std::move(text_);
    }

    [[nodiscard]] uint64_t values() const { return values_; }

  private:
    std::string text_;
    uint64_t values_ = 0;
};

struct Counts {
    uint64_t offered = 0;     // values of every batch that became due
    uint64_t sent = 0;        // values of batches written to a connection
    uint64_t processed = 0;   // values the server answered as processed
    uint64_t failed = 0;      // values the server answered as failed
    uint64_t unanswered = 0;  // values of batches without a readable answer
    uint64_t unsent = 0;      // values of due batches not started before the end
    uint64_t batches = 0;
    uint64_t connectErrors = 0;
    uint64_t answerErrors = 0;
    double maxLagS = 0;  // how late a batch started after it was due
    long long minClock = 0;
    long long maxClock = 0;
    // From each answered request's connect to its whole answer, as our
    // played agents time a check-in.
    std::vector<double> latenciesMs;
};

double percentileMs(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::min(at == 0 ? 0 : at - 1, v.size() - 1)];
}

// Reads "processed: P; failed: F" from an answer; false if it has none.
bool parseAnswer(const std::string& json, uint64_t& processed, uint64_t& failed) {
    if (json.find(R"("response":"success")") == std::string::npos) return false;
    size_t p = json.find("processed: ");
    size_t f = json.find("failed: ");
    if (p == std::string::npos || f == std::string::npos) return false;
    processed = std::strtoull(json.c_str() + p + 11, nullptr, 10);
    failed = std::strtoull(json.c_str() + f + 8, nullptr, 10);
    return true;
}

struct Connection {
    int fd = -1;
    std::string out;
    size_t written = 0;
    std::string in;
    uint64_t values = 0;
    double deadline = 0;
    double started = 0;
};

class Sender {
  public:
    explicit Sender(const Options& o)
        : o_(o), poll_(epoll_create1(EPOLL_CLOEXEC)), slots_(o.connections) {
        if (poll_ < 0) fail("epoll_create1");
        std::memset(&peer_, 0, sizeof peer_);
        peer_.sin_family = AF_INET;
        peer_.sin_port = htons(static_cast<uint16_t>(o.port));
        if (inet_pton(AF_INET, o.address.c_str(), &peer_.sin_addr) != 1) usage("bad address");
    }
    ~Sender() { close(poll_); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Runs the load; the counts are in counts().
    void runLoad() {
        const uint64_t hostsPerBatch =
            std::max<uint64_t>(1, o_.batchValues / (o_.items * o_.perItem));
        const uint64_t batchesPerRound = (o_.hosts + hostsPerBatch - 1) / hostsPerBatch;
        const double spacing = o_.interval / static_cast<double>(batchesPerRound);
        const double start = now();
        const double end = start + o_.seconds;
        uint64_t next = 0;  // index of the next batch over all rounds
        std::deque<uint64_t> due;
        for (;;) {
            double t = now();
            for (; t < end && start + static_cast<double>(next) * spacing <= t; ++next) {
                due.push_back(next);
                counts_.offered += batchValues(next % batchesPerRound, hostsPerBatch);
            }
            while (!due.empty() && free() > 0) {
                uint64_t b = due.front();
                due.pop_front();
                double lag = now() - (start + static_cast<double>(b) * spacing);
                if (lag > counts_.maxLagS) counts_.maxLagS = lag;
                startBatch(b % batchesPerRound, b / batchesPerRound, hostsPerBatch);
            }
            if (t >= end) break;
            double wake = start + static_cast<double>(next) * spacing;
            pollOnce(due.empty() ? std::min(wake, end) : end);
        }
        for (uint64_t b : due) counts_.unsent += batchValues(b % batchesPerRound, hostsPerBatch);
        while (busy() > 0) pollOnce(now() + 1);
    }

    // Sends one value; true if the server processed it.
    bool probe() {
        Request r;
        timespec at{};
        clock_gettime(CLOCK_REALTIME, &at);
        r.add(o_.probeHost, o_.probeKey, 1, at);
        launch(r);
        while (busy() > 0) pollOnce(now() + 1);
        return counts_.processed == 1;
    }

    [[nodiscard]] const Counts& counts() const { return counts_; }

  private:
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "trapper_load: %s: %s\n", what, std::strerror(errno));
        std::exit(1);
    }

    uint64_t batchValues(uint64_t batch, uint64_t hostsPerBatch) const {
        uint64_t first = batch * hostsPerBatch;
        return (std::min(o_.hosts, first + hostsPerBatch) - first) * o_.items * o_.perItem;
    }

    [[nodiscard]] int busy() const {
        int n = 0;
        for (const Connection& c : slots_) n += c.fd >= 0 ? 1 : 0;
        return n;
    }
    [[nodiscard]] int free() const { return o_.connections - busy(); }

    void startBatch(uint64_t batch, uint64_t round, uint64_t hostsPerBatch) {
        Request r;
        timespec at{};
        clock_gettime(CLOCK_REALTIME, &at);
        uint64_t first = batch * hostsPerBatch;
        uint64_t last = std::min(o_.hosts, first + hostsPerBatch);
        std::string host;
        std::string key;
        for (uint64_t h = first; h < last; ++h) {
            host = o_.hostPrefix + std::to_string(h);
            for (uint64_t k = 0; k < o_.items; ++k) {
                key = o_.keyPrefix + '[' + std::to_string(k) + ']';
                // One item's values of a request share the second and
                // differ in the nanoseconds, which its history keys on.
                for (uint64_t v = 0; v < o_.perItem; ++v) {
                    timespec value = at;
                    value.tv_nsec = static_cast<long>(
                        (static_cast<uint64_t>(at.tv_nsec) + v) % 1000000000u);
                    r.add(host, key, (round * o_.items + k) * o_.perItem + v, value);
                }
            }
        }
        if (counts_.minClock == 0 || at.tv_sec < counts_.minClock) counts_.minClock = at.tv_sec;
        if (at.tv_sec > counts_.maxClock) counts_.maxClock = at.tv_sec;
        launch(r);
    }

    void launch(Request& r) {
        Connection* c = nullptr;
        for (Connection& s : slots_) {
            if (s.fd < 0) {
                c = &s;
                break;
            }
        }
        c->values = r.values();
        c->out = r.finish();
        c->written = 0;
        c->in.clear();
        c->started = now();
        c->deadline = c->started + o_.answerTimeout;
        ++counts_.batches;
        c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c->fd < 0) fail("socket");
        int one = 1;
        setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(c->fd, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_) != 0 &&
            errno != EINPROGRESS) {
            ++counts_.connectErrors;
            finish(*c, false);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = c;
        if (epoll_ctl(poll_, EPOLL_CTL_ADD, c->fd, &ev) != 0) fail("epoll_ctl");
    }

    // Closes a connection; an unanswered batch counts as such.
    void finish(Connection& c, bool answered) {
        if (!answered) counts_.unanswered += c.values;
        close(c.fd);
        c.fd = -1;
        c.out.clear();
        c.in.clear();
    }

    void onReady(Connection& c, uint32_t events) {
        if (c.written < c.out.size() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            ssize_t n = write(c.fd, c.out.data() + c.written, c.out.size() - c.written);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                ++counts_.connectErrors;
                finish(c, false);
                return;
            }
            if (n > 0) {
                if (c.written == 0) counts_.sent += c.values;
                c.written += static_cast<size_t>(n);
            }
            if (c.written == c.out.size()) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.ptr = &c;
                epoll_ctl(poll_, EPOLL_CTL_MOD, c.fd, &ev);
            }
        }
        if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(c.fd, buffer, sizeof buffer);
            if (n > 0) {
                c.in.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!complete(c)) return;
            }
            break;  // end of stream, an error, or a whole answer
        }
        uint64_t processed = 0;
        uint64_t failed = 0;
        if (complete(c) && parseAnswer(c.in.substr(kHeaderSize), processed, failed)) {
            counts_.processed += processed;
            counts_.failed += failed;
            counts_.latenciesMs.push_back((now() - c.started) * 1000.0);
            finish(c, true);
        } else {
            ++counts_.answerErrors;
            finish(c, false);
        }
    }

    static bool complete(const Connection& c) {
        return c.in.size() >= kHeaderSize && c.in.compare(0, 4, "ZBXD") == 0 &&
               c.in.size() >= kHeaderSize + getLe32(c.in, 5);
    }

    void pollOnce(double until) {
        epoll_event events[64];
        double wait = until - now();
        int ms = wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
        if (ms > 200) ms = 200;  // the answer deadlines are looked at this often
        int n = epoll_wait(poll_, events, 64, ms);
        if (n < 0 && errno != EINTR) fail("epoll_wait");
        for (int i = 0; i < n; ++i)
            onReady(*static_cast<Connection*>(events[i].data.ptr), events[i].events);
        double t = now();
        for (Connection& c : slots_) {
            if (c.fd >= 0 && t > c.deadline) {
                ++counts_.answerErrors;
                finish(c, false);
            }
        }
    }

    const Options& o_;
    int poll_;
    std::vector<Connection> slots_;
    sockaddr_in peer_{};
    Counts counts_;
};

}  // namespace

int main(int argc, char** argv) {
    Options o = parseOptions(argc, argv);
    Sender sender(o);
    if (!o.probeHost.empty()) {
        bool ok = sender.probe();
        const Counts& c = sender.counts();
        std::printf("processed=%" PRIu64 " failed=%" PRIu64 " unanswered=%" PRIu64 "\n",
                    c.processed, c.failed, c.unanswered);
        return ok ? 0 : 1;
    }
    sender.runLoad();
    const Counts& c = sender.counts();
    std::printf("offered=%" PRIu64 " sent=%" PRIu64 " processed=%" PRIu64 " failed=%" PRIu64
                " unanswered=%" PRIu64 " unsent=%" PRIu64 " batches=%" PRIu64
                " connect_errors=%" PRIu64 " answer_errors=%" PRIu64
                " max_lag_s=%.3f min_clock=%lld max_clock=%lld p50_ms=%.2f p99_ms=%.2f\n",
                c.offered, c.sent, c.processed, c.failed, c.unanswered, c.unsent, c.batches,
                c.connectErrors, c.answerErrors, c.maxLagS, c.minClock, c.maxClock,
                percentileMs(c.latenciesMs, 0.5), percentileMs(c.latenciesMs, 0.99));
    return 0;
}
