// A server program in miniature for the skeleton tests:
//   kelvun-skeleton-child server <id>   over the sibling messenger
//   kelvun-skeleton-child pipe          over an event stream on stdin/stdout
//
// It starts as every server program does (crash handler, queue to the
// parent, greeting, metrics, configuration, log mask) and then answers
// metric requests from any queue. Its parent drives it with commands, sent
// as RETURN_PURE_ENTROPY texts:
//   ask <q>      a synchronous GET_METRIC "queues"/"noblockings" to queue q,
//                then, at once, the server configuration again
//   config       the server configuration again
//   hold         keep metric requests unanswered until "release"
//   flood <q> <n> send n events of 16 KiB to queue q at once, reading
//                nothing meanwhile, then log "flooded <q>"; a flood that
//                arrives is logged once whole ("flood from <q>: <n> in order")
//                or at its first event out of order
//   release      answer the kept ones
//   crash        a bad memory access; abort: an assertion; throw: an
//                exception nobody catches
//   exit         the orderly end
//   exit logging the orderly end, logging a line once the parent has
//                acknowledged it
// Every other event is logged as "got <type> from <dest> re <inresponse>"
// (and its text, for a text payload), so that the parent sees the order.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/crash.h"
#include "common/logging.h"
#include "io/pipe_stream.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/timer.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "tests/queues/orderly_end.h"

namespace {

// A real fault, also in a sanitizer build (whose checks would end the
// process first).
__attribute__((no_sanitize("address", "undefined"), noinline)) void badAccess() {
    // An address the compiler cannot see as null (it would trap otherwise).
    volatile uintptr_t nowhere = 0;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
}

void crashReport(const char* text) { log_message(std::string("Crash: ") + text); }

struct Skeleton {
    queues::childqueue& q;
    std::vector<std::unique_ptr<queues::event>> held;
    bool holding = false;
    bool done = false;
    bool logsAfterTheEnd = false;
    // The next index expected of a flood, by sender.
    std::map<queues::queue_t, int> floods;

    void configure() {
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        setStopOnLogMatch(config.stop_on_log_match);
        log_message("configured " + config.host_name);
        if (logEnabled(0x4)) log_message("general debug line", 0x4);
    }

    void ask(queues::queue_t to) {
        log_message("asking " + std::to_string(to) + " serial " +
                    std::to_string(static_cast<int32_t>(static_cast<uint32_t>(q.serial()) + 2)));
        std::string result;
        try {
            queues::event_of<queues::GET_METRIC> request(to, 0);
            request.payload.id = {"queues", "noblockings"};
            auto reply = queues::exchange(q, request, queues::RETURN_METRIC_UINT64,
                                          "Peer " + std::to_string(to) + " returned EOS");
            result =
                "asked " + std::to_string(to) + ": " +
                std::to_string(
                    static_cast<queues::event_of<queues::RETURN_METRIC_UINT64>&>(*reply).payload);
            control::Server_Configuration_Fields config;
            queues::getServerConfiguration(config);
            result += " config " + config.host_name;
        } catch (const error::Exception& e) {
            result = "ask failed: " + e.text();
        }
        log_message(result);
    }

    void command(const std::string& text) {
        std::istringstream words(text);
        std::string verb;
        words >> verb;
        if (verb == "ask") {
            int to = -1;
            words >> to;
            ask(to);
        } else if (verb == "config") {
            try {
                configure();
            } catch (const errors::remote_error& e) {
                log_message("remote error: [" + e.text() + "]");
            }
        } else if (verb == "flood") {
            int to = -1, n = 0;
            words >> to >> n;
            for (int i = 0; i < n; ++i) {
                std::string text = "flood " + std::to_string(i) + " " + std::to_string(n) + " ";
                text.resize(16 << 10, 'x');
                q.send(queues::event_of<queues::RETURN_PSEUDO_RANDOM>(to, i, text));
            }
            log_message("flooded " + std::to_string(to));
        } else if (verb == "hold") {
            holding = true;
            log_message("holding");
        } else if (verb == "release") {
            holding = false;
            for (auto& e : held) meter::handleMetricRequest(*e);
            held.clear();
        } else if (verb == "crash") {
            badAccess();
        } else if (verb == "abort") {
            error::assertFail("told to");
        } else if (verb == "throw") {
            throw std::runtime_error("told to throw");
        } else if (verb == "exit") {
            done = true;
            std::string how;
            if (words >> how && how == "logging") logsAfterTheEnd = true;
        } else {
            log_message("unknown command " + text);
        }
    }

    void handle(std::unique_ptr<queues::event> e) {
        if (holding && e->type == queues::GET_METRIC) {
            log_message("held GET_METRIC");
            held.push_back(std::move(e));
            return;
        }
        if (meter::handleMetricRequest(*e)) return;
        if (e->type == queues::RETURN_PSEUDO_RANDOM) {
            std::istringstream words(
                static_cast<queues::event_of<queues::RETURN_PSEUDO_RANDOM>&>(*e).payload);
            std::string word;
            int index = -1, n = -1;
            if (words >> word >> index >> n && word == "flood") {
                int& next = floods[e->dest];
                if (next < 0) return;
                if (index != next || e->inresponse != index) {
                    log_message("flood from " + std::to_string(e->dest) + ": " +
                                std::to_string(index) + " where " + std::to_string(next) +
                                " was due");
                    next = -1;
                    return;
                }
                if (++next == n)
                    log_message("flood from " + std::to_string(e->dest) + ": " +
                                std::to_string(n) + " in order");
                return;
            }
        }
        if (e->type == queues::RETURN_PURE_ENTROPY) {
            command(static_cast<queues::event_of<queues::RETURN_PURE_ENTROPY>&>(*e).payload);
            return;
        }
        std::string line = "got " + std::to_string(e->type) + " from " + std::to_string(e->dest) +
                           " re " + std::to_string(e->inresponse);
        if (e->type == queues::RETURN_PSEUDO_RANDOM)
            line += ": " + static_cast<queues::event_of<queues::RETURN_PSEUDO_RANDOM>&>(*e).payload;
        log_message(line);
    }

    // Returns when told to exit or, over the messenger, when the parent's
    // stream has ended.
    void run() {
        io::Selector<int> loop;
        loop.add(&q.front(), 0);
        while (!done) {
            loop.wait();
            std::unique_ptr<queues::event> e = q.receive();
            if (!e) {
                if (q.deadPeer(0)) break;
                continue;
            }
            handle(std::move(e));
        }
        loop.remove(&q.front());
    }
};

// Whether the end it was told to logs after the acknowledgement.
bool start(queues::childqueue& q) {
    queues::setParentQueue(&q);
    log_message("Skeleton running");
    meter::publishMetrics();
    Skeleton s{q, {}, false, false, false, {}};
    s.configure();
    s.run();
    return s.logsAfterTheEnd;
}

using queuestest::shutDown;

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess();
    error::installCrashHandler(&crashReport);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string mode = argc > 1 ? argv[1] : "";
    log_message("Skeleton starting");
    try {
        if (mode == "server" && argc == 3) {
            io::SiblingMessenger sm(std::atoi(argv[2]), "smem");
            queues::childqueue q(sm);
            if (start(q)) {
                // The line goes through the queue, as any late line of a
                // server program does, and must not end the stop in error.
                if (!q.deadPeer(0))
                    shutDown(sm, q, [] { log_message("a line after the acknowledged end"); });
                queues::setParentQueue(nullptr);
                return 0;
            }
            queues::setParentQueue(nullptr);
            if (!q.deadPeer(0)) shutDown(sm, q);
            return 0;
        }
        if (mode == "pipe") {
            io::PipeIStream in("stdin", ::dup(0));
            io::PipeOStream out("stdout", ::dup(1));
            protocol::ioprim parent(&in, &out);
            queues::childqueue q(parent);
            try {
                start(q);
            } catch (const io::EEndOfStream&) {
                // Only the input has ended: the way out still works.
                log_message("parent stream ended");
            }
            queues::setParentQueue(nullptr);
            return 0;
        }
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        log_message("failed: " + e.text());
        return 1;
    }
    std::fprintf(stderr, "usage: kelvun-skeleton-child server <id> | pipe\n");
    return 2;
}
