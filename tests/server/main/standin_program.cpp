// A stand-in for the server programs that the daemon's tests start in place
// of the real ones. It takes its queue from the name it was started under
// (a link named like a program of the process table; any other name is the
// extra program) and behaves as every server program does: messenger to the
// daemon, the server configuration, INIT_OK with the dependencies of the
// program it stands for, then events until SYS_EXIT, and the orderly end of
// the messenger.
//
// What it does wrong is set by environment variables, X being the
// four-letter name of its queue:
//   KV_TEST_STDERR_X   text written to standard error in one write at start
//   KV_TEST_LOG_X      "category:text" sent as a log line at start
//   KV_TEST_EXIT_X     exit with this code right after INIT_OK; with
//                      "held:N", exit with code N while a child of its own
//                      holds the channel open (not standard error) until
//                      the daemon has gone (at most 30 s), so that the
//                      daemon sees the exit before the channel's end
//   KV_TEST_CLOSE_X    end the channel right after INIT_OK (after the
//                      requests of KV_TEST_METRICASK_X and KV_TEST_RANDOM_X,
//                      when there are any), then wait for the daemon's kill;
//                      with the value "wait", wait for SIGUSR1 instead (at
//                      most 30 s) and end with 0; with "last:text", wait
//                      for SIGUSR1 likewise, then write text to standard
//                      error and end with 1, as a program that says why it
//                      ends after its channel; any other value closes
//                      standard error with the channel
//   KV_TEST_NOINIT_X   never send INIT_OK (but still answer SYS_EXIT)
//   KV_TEST_INITLATE_X any value: send INIT_OK only once the process has got
//                      SIGUSR1 (at most 30 s later; it logs "INIT_OK waits
//                      for SIGUSR1" first), taking no event meanwhile
//   KV_TEST_VARS_X     "a=1;b=2": stored as server variables at start, then
//                      all variables asked for and logged as "vars: a=1;b=2;"
//   KV_TEST_SPAWN_X    a queue number asked to be started (REQUEST_SPAWN_PROCESS)
//   KV_TEST_BAD_X      a message that only children receive, sent to the daemon
//   KV_TEST_PEER_X     a queue number that a message is sent to at start
//   KV_TEST_PEERLATE_X any value: the message of KV_TEST_PEER_X goes after
//                      INIT_OK instead, once the process has got SIGUSR1 (at
//                      most 30 s later; it logs "the message to the peer
//                      waits for SIGUSR1" first), taking no signal of its
//                      messenger meanwhile
//   KV_TEST_JOINLATE_X any value: the process joins the messenger (and is
//                      up for the others) only once it has got SIGUSR1 (at
//                      most 30 s later; it writes "joining waits for
//                      SIGUSR1" to standard error first)
//   KV_TEST_SYSEXIT_X  the exit code after the orderly end on SYS_EXIT
//   KV_TEST_HANG_X     any value: SYS_EXIT is never followed by an end, as
//                      a program that waits for a sibling gone before it
//   KV_TEST_NETCHECKS_X  any value: every UPDATE_NETCHECKS received is logged
//                      as "netchecks: N [name|command|pattern]..." (N the
//                      count, one bracket per definition in list order)
//   KV_TEST_METRICS_X  any text: registers the metric standin/queue (the
//                      stand-in's queue number), announces SUPPORTS_METRICS
//                      and answers metric requests
//   KV_TEST_METRICHOLD_X  any text: metric requests are held and answered
//                      once the process has got SIGUSR1 (at most 30 s later);
//                      meanwhile it goes on taking events and its messenger's
//                      signals, so that another program's orderly end does not
//                      wait for the release; SYS_EXIT ends it only after the
//                      release has answered them
//   KV_TEST_METRICASK_X  ";"-separated metric requests sent after INIT_OK,
//                      once the process has got SIGUSR1 (at most 30 s later;
//                      it logs "metric requests wait for SIGUSR1" first):
//                      "get:a/b" (GET_METRIC, path split at "/"), "type:a/b"
//                      (GET_METRIC_TYPE), "list" (LIST_METRICS), "stray" (a
//                      metric reply that answers nothing), "bad:N" (a message
//                      of type 5, 8, 12 or 14); every answer is logged as
//                      "metric <request>: <answer>"
//   KV_TEST_RANDOM_X   ";"-separated random requests sent after INIT_OK:
//                      "pure:N" (GET_PURE_ENTROPY), "pseudo:N" and "prefer:N"
//                      (GET_PSEUDO_RANDOM without and with prefer_pure_entropy);
//                      every answer is logged in arrival order as
//                      "random <request>: <byte count> <hex bytes>"
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "common/meter.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/signal.h"
#include "io/timer.h"
#include "platform/process_init.h"
#include "queues/childqueue.h"
#include "queues/control_payloads.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "server/main/process_table.h"
#include "tests/queues/orderly_end.h"

namespace {

const std::map<std::string, std::set<std::string>>& dependencies() {
    static const std::map<std::string, std::set<std::string>> deps = {
        {"dbms", {"tsdb", "brdc"}},
        {"tsdb", {"brdc"}},
        {"schd", {}},
        {"rmch", {"dbms"}},
        {"skio", {"dbms", "alrm", "brdc", "schd"}},
        {"alrm", {"dbms", "schd", "alrt"}},
        {"alrt", {"dbms"}},
        {"snmp", {"dbms"}},
        {"brdc", {}},
        {"forc", {"dbms"}},
        {"nets", {"dbms", "brdc", "snmp"}},
        {"rept", {"dbms", "tsdb", "schd"}},
        {"grid", {"dbms", "skio"}},
        {"ncup", {"dbms"}},
        {"gmas", {"dbms", "skio", "grid"}},
        {"gsat", {"dbms", "skio", "grid"}},
        {"keyg", {"dbms"}},
        {"kngt", {"skio"}},
    };
    return deps;
}

std::string setting(const char* what, const std::string& name) {
    const char* v = std::getenv((std::string("KV_TEST_") + what + "_" + name).c_str());
    return v == nullptr ? "" : v;
}

queues::queue_t queueOfName(const std::string& name) {
    for (const kelvund::ProcessRow& row : kelvund::processTable())
        if (row.name == name) return row.queue;
    return -1;
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string hexText(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The requests of KV_TEST_METRICASK_X and KV_TEST_RANDOM_X by serial, and
// the text of their answers.
std::map<int32_t, std::string> asked;

std::string describeAnswer(const queues::event& e) {
    switch (e.type) {
        case queues::RETURN_METRIC_ERROR:
            return "error " +
                   static_cast<const queues::event_of<queues::RETURN_METRIC_ERROR>&>(e).payload;
        case queues::RETURN_METRIC_UINT64:
            return "uint64 " +
                   std::to_string(
                       static_cast<const queues::event_of<queues::RETURN_METRIC_UINT64>&>(e)
                           .payload);
        case queues::RETURN_GET_METRIC_TYPE: {
            const auto& m =
                static_cast<const queues::event_of<queues::RETURN_GET_METRIC_TYPE>&>(e).payload;
            return "type " + m.name + " " + std::to_string(m.type);
        }
        case queues::RETURN_LIST_METRICS: {
            const auto& g =
                static_cast<const queues::event_of<queues::RETURN_LIST_METRICS>&>(e).payload;
            std::string text = "groups";
            for (const auto& sub : g.groups) {
                text += " " + sub.name + "[";
                for (const auto& inner : sub.groups) text += inner.name + ",";
                text += "]";
            }
            return text;
        }
        case queues::RETURN_PURE_ENTROPY:
        case queues::RETURN_PSEUDO_RANDOM: {
            const std::string& bytes = *static_cast<const std::string*>(e.data);
            return std::to_string(bytes.size()) + " " + hexText(bytes);
        }
        default:
            return queues::eventTypeName(e.type);
    }
}

void sendMetricRequests(queues::childqueue& q, const std::string& script) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    q.logToParent("metric requests wait for SIGUSR1", 0);
    timespec limit{30, 0};
    if (sigtimedwait(&usr1, nullptr, &limit) < 0) q.logToParent("metric requests not asked", 0);
    for (const std::string& request : splitAt(script, ';')) {
        auto colon = request.find(':');
        std::string what = request.substr(0, colon);
        std::string arg = colon == std::string::npos ? "" : request.substr(colon + 1);
        queues::string_list path;
        if (!arg.empty()) path = splitAt(arg, '/');
        int32_t serial = q.nextSerial();
        if (what == "get") {
            q.send(queues::event_of<queues::GET_METRIC>(0, serial, control::Get_Metric_Data{path}));
        } else if (what == "type") {
            q.send(queues::event_of<queues::GET_METRIC_TYPE>(0, serial,
                                                             control::Get_Metric_Data{path}));
        } else if (what == "list") {
            q.send(queues::event_of<queues::LIST_METRICS>(0, serial));
        } else if (what == "stray") {
            q.send(queues::event_of<queues::RETURN_METRIC_UINT64>(0, 999999, 1));
            continue;
        } else if (what == "bad") {
            switch (std::atoi(arg.c_str())) {
                case 5:
                    q.send(queues::event_of<queues::SERVER_CONFIGURATION>(0, 0));
                    break;
                case 8:
                    q.send(queues::event_of<queues::RETURN_SERVER_VARIABLE_FIELDS>(0, 0));
                    break;
                case 12:
                    q.send(queues::event_of<queues::RETURN_PURE_ENTROPY>(0, 0));
                    break;
                case 14:
                    q.send(queues::event_of<queues::RETURN_PSEUDO_RANDOM>(0, 0));
                    break;
            }
            continue;
        }
        asked[serial] = "metric " + request;
    }
}

void sendRandomRequests(queues::childqueue& q, const std::string& script) {
    for (const std::string& request : splitAt(script, ';')) {
        auto colon = request.find(':');
        std::string what = request.substr(0, colon);
        int32_t n = std::atoi(request.c_str() + colon + 1);
        int32_t serial = q.nextSerial();
        if (what == "pure")
            q.send(queues::event_of<queues::GET_PURE_ENTROPY>(0, serial, n));
        else
            q.send(queues::event_of<queues::GET_PSEUDO_RANDOM>(
                0, serial, control::Get_Pseudo_Random_Data{n, what == "prefer"}));
        asked[serial] = "random " + request;
    }
}

using queuestest::shutDown;

bool isMetricRequest(queues::event_t type) {
    return type == queues::GET_METRIC || type == queues::GET_METRIC_TYPE ||
           type == queues::LIST_METRICS;
}

// Set by SIGUSR1 while metric requests are held.
io::Signal* release = nullptr;
void onRelease(int) { release->set(); }

}  // namespace

int main(int, char** argv) {
    platform::initProcess();
    // As every server program: it ends with the daemon and passes over the
    // stop signals of anyone else.
    if (!io::joinServer("smem")) return 1;
    // The signal that lets the metric requests go stays pending until asked.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    const auto waitForRelease = [&usr1] {
        timespec limit{30, 0};
        sigtimedwait(&usr1, nullptr, &limit);
    };
    std::string program = argv[0];
    if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
    std::string name = "extr";
    queues::queue_t me = kelvund::kExtraQueue;
    for (const kelvund::ProcessRow& row : kelvund::processTable())
        if (row.program == program) {
            name = row.name;
            me = row.queue;
        }

    if (std::string text = setting("STDERR", name); !text.empty()) {
        for (std::size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\\' && text[i + 1] == 'n') text.replace(i, 2, "\n");
        if (::write(2, text.data(), text.size()) < 0) return 5;
    }

    if (!setting("JOINLATE", name).empty()) {
        static const char waits[] = "joining waits for SIGUSR1\n";
        if (::write(2, waits, sizeof waits - 1) < 0) return 5;
        waitForRelease();
    }

    try {
        io::SiblingMessenger sm(me, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        if (std::string line = setting("LOG", name); !line.empty()) {
            auto colon = line.find(':');
            q.logToParent(line.substr(colon + 1),
                          static_cast<int32_t>(std::strtol(line.c_str(), nullptr, 0)));
        }
        if (std::string vars = setting("VARS", name); !vars.empty()) {
            queues::event_of<queues::STORE_SERVER_VARIABLE_FIELDS> store(0, 0);
            std::size_t start = 0;
            while (start < vars.size()) {
                std::size_t end = vars.find(';', start);
                if (end == std::string::npos) end = vars.size();
                std::string pair = vars.substr(start, end - start);
                auto eq = pair.find('=');
                store.payload.vars[pair.substr(0, eq)] = pair.substr(eq + 1);
                start = end + 1;
            }
            q.send(store);
            queues::event_of<queues::REQUEST_SERVER_VARIABLE_FIELDS> request(0, q.nextSerial());
            auto reply = queues::exchange(q, request, queues::RETURN_SERVER_VARIABLE_FIELDS,
                                          "Peer 0 returned EOS");
            std::string text = "vars: ";
            for (const auto& [k, v] :
                 static_cast<queues::event_of<queues::RETURN_SERVER_VARIABLE_FIELDS>&>(*reply)
                     .payload.vars)
                text += k + "=" + v + ";";
            q.logToParent(text, 0);
        }
        if (std::string spawn = setting("SPAWN", name); !spawn.empty()) {
            queues::event_of<queues::REQUEST_SPAWN_PROCESS> request(0, 0);
            request.payload.value = std::atoi(spawn.c_str());
            q.send(request);
        }
        const std::string peer = setting("PEER", name);
        const bool peerLate = !setting("PEERLATE", name).empty();
        const auto sendToPeer = [&] {
            try {
                q.send(queues::event_of<queues::RETURN_PURE_ENTROPY>(std::atoi(peer.c_str()), 0));
                q.logToParent("sent to " + peer, 0);
            } catch (const error::Exception& e) {
                q.logToParent("sending to " + peer + " failed: " + e.text(), 0);
            }
        };
        if (!peer.empty() && !peerLate) sendToPeer();
        if (!setting("BAD", name).empty())
            q.send(queues::event_of<queues::RETURN_PURE_ENTROPY>(0, 0));
        const bool metrics = !setting("METRICS", name).empty();
        if (metrics) {
            static meter::Group group(nullptr, "standin");
            static meter::IntegerCounter counter(&group, "queue", "", "the stand-in's queue");
            counter.value = static_cast<uint64_t>(me);
            meter::publishMetrics();
        }
        if (!setting("INITLATE", name).empty()) {
            q.logToParent("INIT_OK waits for SIGUSR1", 0);
            waitForRelease();
        }
        if (setting("NOINIT", name).empty()) {
            queues::event_of<queues::INIT_OK> init(0, 0);
            auto it = dependencies().find(name);
            if (it != dependencies().end())
                for (const std::string& d : it->second)
                    init.payload.depend_on.insert({queueOfName(d)});
            q.send(init);
        }
        if (!peer.empty() && peerLate) {
            q.logToParent("the message to the peer waits for SIGUSR1", 0);
            waitForRelease();
            sendToPeer();
        }
        if (std::string code = setting("EXIT", name); !code.empty()) {
            queues::setParentQueue(nullptr);
            if (code.rfind("held:", 0) == 0) {
                code.erase(0, 5);
                const pid_t daemon = ::getppid();
                if (::fork() == 0) {
                    ::close(STDERR_FILENO);
                    for (int i = 0; i < 600 && ::kill(daemon, 0) == 0; ++i) ::usleep(50000);
                    ::_exit(0);
                }
            }
            std::_Exit(std::atoi(code.c_str()));
        }
        if (std::string script = setting("METRICASK", name); !script.empty())
            sendMetricRequests(q, script);
        if (std::string script = setting("RANDOM", name); !script.empty())
            sendRandomRequests(q, script);
        if (std::string close = setting("CLOSE", name); !close.empty()) {
            // The channel ends with the messenger's orderly end; the program
            // stays until it is killed, or told to go.
            queues::setParentQueue(nullptr);
            shutDown(sm, q);
            const bool last = close.rfind("last:", 0) == 0;
            if (close != "wait" && !last) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, STDERR_FILENO);
                ::pause();
            }
            waitForRelease();
            if (!last) return 0;
            std::fprintf(stderr, "%s\n", close.substr(5).c_str());
            return 1;
        }
        const bool hold = !setting("METRICHOLD", name).empty();
        enum Key { kQueue, kRelease, kHoldLimit };
        io::Selector<int> loop;
        loop.add(&q.front(), kQueue);
        io::Signal released;
        io::Timer holdLimit;
        std::vector<std::unique_ptr<queues::event>> held;
        // A release that came before any request lets the next one go, as a
        // pending signal would.
        bool releasedEarly = false;
        if (hold) {
            release = &released;
            struct sigaction action {};
            action.sa_handler = onRelease;
            sigaction(SIGUSR1, &action, nullptr);
            sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
            loop.add(&released, kRelease);
            loop.add(&holdLimit, kHoldLimit);
        }
        bool done = false;
        // Held requests outlast SYS_EXIT: a server answers until its own end.
        while (!done || !held.empty()) {
            const int key = loop.wait().second;
            if (key != kQueue) {
                released.reset();
                if (held.empty() && key == kRelease) releasedEarly = true;
                holdLimit.deadline = utime_never;
                for (const auto& request : held) meter::handleMetricRequest(*request);
                held.clear();
                continue;
            }
            std::unique_ptr<queues::event> e = q.receive();
            if (!e) {
                if (q.deadPeer(0)) return 3;
                continue;
            }
            if (e->type == queues::SYS_EXIT) done = true;
            if (done && !setting("HANG", name).empty())
                for (;;) ::pause();
            // The database asks the time-series server at its start which
            // series it holds: a stand-in holds none.
            if (e->type == queues::LIST_TIMESERIES)
                q.send(queues::event_of<queues::RETURN_LIST_TIMESERIES>(e->dest, e->inresponse));
            if (e->type == queues::UPDATE_NETCHECKS && !setting("NETCHECKS", name).empty()) {
                const auto& checks =
                    static_cast<queues::event_of<queues::UPDATE_NETCHECKS>&>(*e).payload.checks;
                std::string text = "netchecks: " + std::to_string(checks.size());
                for (const auto& c : checks)
                    text += " [" + c.name + "|" + c.command + "|" + c.result_pattern + "]";
                q.logToParent(text, 0);
            }
            if (metrics && hold && isMetricRequest(e->type) &&
                !std::exchange(releasedEarly, false)) {
                if (held.empty()) holdLimit.deadline = utime_add(utime_now(), utime(30, 0));
                held.push_back(std::move(e));
                continue;
            }
            if (metrics && meter::handleMetricRequest(*e)) continue;
            if (auto it = asked.find(e->inresponse); it != asked.end()) {
                q.logToParent(it->second + ": " + describeAnswer(*e), 0);
                asked.erase(it);
            }
        }
        loop.remove(&q.front());
        if (hold) {
            loop.remove(&released);
            loop.remove(&holdLimit);
        }
        queues::setParentQueue(nullptr);
        shutDown(sm, q);
        std::string code = setting("SYSEXIT", name);
        return code.empty() ? 0 : std::atoi(code.c_str());
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "stand-in %s failed: %s\n", name.c_str(), e.text().c_str());
        return 4;
    }
}
