// The real kelvun-socketio of the build tree as sibling 4 of a message pool
// that the test process owns in the daemon's place (sibling 0). The
// scheduler (1), the database (2) and, when asked, the grid router (16) are
// the relay stand-in (sibling_relay.cpp), so the test answers for them:
// the daemon answers the configuration request with its record, the
// database's name requests with small tables, its subscriptions with the
// hierarchy and the grid configuration the test sets (none by default),
// the agent lookups with empty results (unless the test's database hook
// answers them), and TQL_FORGET; the daemon's side keeps the server
// variables and hands out random bytes. The key service
// (14) may be the real kelvun-keynegot. It keeps the log lines and every
// other event.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/class_names.h"
#include "common/select_tree.h"
#include "platform/spawn.h"
#include "queues/messages.h"
#include "tests/server/socketio/harness.h"
#include "tests/support/loopback_port.h"
#include "tests/support/pool_daemon.h"

extern char** environ;

namespace sockettest {

constexpr queues::queue_t kScheduler = 1;
constexpr queues::queue_t kDbms = 2;
constexpr queues::queue_t kFrontEnd = 4;
constexpr queues::queue_t kRouter = 16;
constexpr queues::queue_t kKeyService = 14;
constexpr queues::queue_t kTsdbQueue = 20;

// The hierarchy the tests' database holds: the root 0.1 with "Top" (3.10)
// and below it "Sub" (3.11).
inline tql::select_result_list defaultHierarchy() {
    auto root = domainNode({0, 1}, "");
    auto top = domainNode({3, 10}, "Top");
    top->children.emplace_back(domainNode({3, 11}, "Sub"));
    root->children.emplace_back(std::move(top));
    tql::select_result_list list;
    list.emplace_back(std::move(root));
    return list;
}

class FrontEndDaemon : public testsupport::PoolDaemon {
  public:
    FrontEndDaemon() : PoolDaemon("kelvun-skio-test") {
        // As in every program of the suite: a write to a sibling that has
        // gone is the stream's error, not the end of the process.
        ::signal(SIGPIPE, SIG_IGN);
        ::mkdir(packageDir().c_str(), 0700);
        config.socketio_bind_port = port_.port();
        config.socketio_max_connections = 300;
        config.socketio_max_inflight = 10;
        config.socketio_agentconf_burst = 5;
        config.socketio_agentconf_rate = 600;
        config.agent_package_path = packageDir();
        config.log_mask = 0;
    }

    ~FrontEndDaemon() override {
        for (auto& child : helpers_) {
            child->kill();
            int code = 0;
            child->exitCode(code);
        }
    }

    std::string packageDir() const { return dir() + "/packages"; }

    // What the front end is given and answered.
    control::Server_Configuration_Fields config;
    tql::select_result_list hierarchy = defaultHierarchy();
    // The answer to the subscription of the agents' checks.
    tql::select_result_list agentChecks;
    int32_t hierarchyStatus = 0;
    std::vector<std::string> classNames = {"", "Root", "Dot", "Domain", "Node"};
    std::vector<dbms::Tql_Property_Name> propertyNames = {{51, "name"}, {3400, "gid"}};
    // The test's database: answers a TQL request of the front end (the
    // reply's serial is the request's) and says so; false leaves it to the
    // defaults above.
    std::function<bool(const queues::event&, queues::event_of<queues::RETURN_TQL_SELECT>&)> select;
    std::function<std::unique_ptr<queues::event>(const queues::event&)> change;
    // Tried before select for a one-off select: any reply event (an
    // exception event, say), or null to go on.
    std::function<std::unique_ptr<queues::event>(const queues::event&)> selectReply;
    // A one-off select for which this holds waits in held until the test
    // releases it (then answered as any other).
    std::function<bool(const queues::event&)> holdSelect;
    std::vector<std::unique_ptr<queues::event>> held;
    void releaseHeld(std::size_t index) {
        std::unique_ptr<queues::event> e = std::move(held.at(index));
        answerSelect(*e);
    }
    // Answers a request of the front end to the daemon (sibling 0) that
    // the daemon's side does not answer itself: a reply, or null for none.
    std::function<std::unique_ptr<queues::event>(const queues::event&)> daemonRequest;
    // Answers any other request of the front end to the database.
    std::function<std::unique_ptr<queues::event>(const queues::event&)> other;
    // Answers what the front end sent the time-series server (through its
    // stand-in): a reply, or null for none. By default as kelvun-tsdb does:
    // a PUT_DATA under a serial gets its series back.
    std::function<std::unique_ptr<queues::event>(const queues::event&)> timeSeries =
        [](const queues::event& e) -> std::unique_ptr<queues::event> {
        if (e.type != queues::PUT_DATA || e.inresponse == 0) return nullptr;
        return std::make_unique<queues::event_of<queues::RETURN_PUT_DATA_ALLOC>>(
            0, e.inresponse, payload<queues::PUT_DATA>(e).handle);
    };
    // The server variables the daemon keeps; a stored empty value removes
    // one.
    queues::string_map variables;
    // The answer to the grid configuration's subscription (none by
    // default), and whether a relay stands for the grid router (16).
    tql::select_result_list gridConfiguration;
    bool withRouter = false;

    // Starts the two stand-ins, then the front end once they are up, and
    // runs until the front end has said INIT_OK (it listens by then) or has
    // ended; false when the stand-ins do not come up.
    //
    // The port is held for the front end from the daemon's start, but a
    // program elsewhere that picked it before (and closed it) may still bind
    // it first; when that makes the front end fail on its way up, it all
    // starts again in a new pool, on another port held anew, with nothing
    // kept of the failed run. A port the test set itself is left as it is.
    bool start() {
        const std::size_t logsBefore = logs.size();
        const std::size_t sentBefore = sent.size();
        for (int attempt = 1;; ++attempt) {
            launch(kScheduler, "kelvun-socketio-sibling", {"1"});
            launch(kDbms, "kelvun-socketio-sibling", {"2"});
            if (withRouter) launch(kRouter, "kelvun-socketio-sibling", {"16"});
            if (!runUntil([&] {
                    return initOk(kScheduler) && initOk(kDbms) && (!withRouter || initOk(kRouter));
                }))
                return false;
            launch(kFrontEnd, "kelvun-socketio", {});
            runUntil([&] { return initOk(kFrontEnd) || !running(kFrontEnd); });
            if (initOk(kFrontEnd) || running(kFrontEnd) || attempt == kPortAttempts ||
                config.socketio_bind_port != port_.port() ||
                errors().find("Failed to bind to socket") == std::string::npos)
                return true;
            renew();
            initOk_.clear();
            logs.resize(logsBefore);
            sent.resize(sentBefore);
            held.clear();
            hierarchySerial = gridSerial = agentChecksSerial = 0;
            std::error_code ec;
            std::filesystem::remove(stderrPath(kFrontEnd), ec);
            port_ = testsupport::LoopbackPort();
            config.socketio_bind_port = port_.port();
        }
    }
    // Starts a relay stand-in for a sibling that the front end only sends
    // to (the alarm, alert or time-series server) and waits for it.
    bool startStandIn(queues::queue_t queue) {
        launch(queue, "kelvun-socketio-sibling", {std::to_string(queue)});
        return runUntil([&] { return initOk(queue); });
    }
    // Starts the real key service as sibling 14 and waits for its INIT_OK.
    bool startKeyService() {
        launch(kKeyService, "kelvun-keynegot", {});
        return runUntil([&] { return initOk(kKeyService); });
    }
    // Starts a program of the test (not a sibling) with its standard output
    // to a file of the test's directory; the caller waits for its end with
    // finished().
    platform::ChildProcess& spawnHelper(const std::vector<std::string>& argv,
                                        const std::string& output) {
        helpers_.emplace_back(std::make_unique<platform::ChildProcess>());
        platform::SpawnRequest req;
        req.file = argv.front();
        req.argv = argv;
        for (char** e = environ; *e != nullptr; ++e) req.environment.push_back(*e);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string errPath = dir() + "/stderr.helpers";
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        req.stdinFd = null;
        req.stdoutFd = out;
        req.stderrFd = err;
        EXPECT_EQ(platform::spawn(req, *helpers_.back()), 0) << argv.front();
        ::close(null);
        ::close(out);
        ::close(err);
        return *helpers_.back();
    }
    static bool finished(platform::ChildProcess& child) {
        int code = platform::kStillActive;
        return child.exitCode(code) != 0 || code != platform::kStillActive;
    }
    std::string directory() const { return dir(); }
    std::string helperErrors() const {
        std::ifstream in(dir() + "/stderr.helpers", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Starts the front end and waits for its INIT_OK and for what it sent
    // the scheduler and the database on its way there; false at once when
    // it ends before.
    bool startUp() {
        const auto up = [&] {
            return initOk(kFrontEnd) && hierarchySerial != 0 && gridSerial != 0 &&
                   !sentTo(kScheduler, queues::SCHEDULE_EVENT_RELATIVE).empty();
        };
        return start() && runUntil([&] { return up() || !running(kFrontEnd); }) && up();
    }

    // From the daemon to the front end.
    void send(queues::event& e) {
        e.dest = kFrontEnd;
        queue().send(e);
    }
    // To the front end as if the sibling (1 or 2) sent it.
    void sendAs(queues::queue_t sibling, queues::event& e) {
        e.dest = sibling;
        queue().send(e);
    }

    // Runs the daemon's side until done() holds; false when it does not in
    // time (generous: the machine may be loaded).
    bool runUntil(const std::function<bool()>& done, int seconds = 60) {
        return PoolDaemon::runUntil(done, seconds);
    }

    // The front end's exit code once it has ended; -1 when it does not.
    int exitCode() {
        if (!runUntil([&] { return !running(kFrontEnd); })) return -1;
        return endedWith(kFrontEnd);
    }
    std::string errors() const { return stderrText(kFrontEnd); }

    bool hasLog(const std::string& text) const { return countLog(text) > 0; }
    int countLog(const std::string& text) const {
        int n = 0;
        for (const LogLine& l : logs)
            if (l.text == text) ++n;
        return n;
    }
    bool waitLog(const std::string& text, int count = 1) {
        return runUntil([&] { return countLog(text) >= count; });
    }
    bool hasLogStartingWith(const std::string& prefix) const {
        for (const LogLine& l : logs)
            if (l.text.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    bool initOk(queues::queue_t from) const { return initOk_.count(from) != 0; }
    const control::Init_Ok_Data& initOkOf(queues::queue_t from) const { return initOk_.at(from); }

    template <queues::event_t Type>
    static const typename queues::message<Type>::data& payload(const queues::event& e) {
        return static_cast<const queues::event_of<Type>&>(e).payload;
    }
    // The events of one type that the front end sent to a queue.
    std::vector<const queues::event*> sentTo(queues::queue_t queue, queues::event_t type) const {
        std::vector<const queues::event*> out;
        for (const auto& [to, e] : sent)
            if (to == queue && e->type == type) out.push_back(e.get());
        return out;
    }

    // The front end's log lines; the events it sent (to the daemon, or to a
    // stand-in) other than log lines, in order; the serials of its two
    // subscriptions (and of the agents' checks).
    std::vector<LogLine> logs;
    std::vector<std::pair<queues::queue_t, std::unique_ptr<queues::event>>> sent;
    int32_t hierarchySerial = 0;
    int32_t gridSerial = 0;
    int32_t agentChecksSerial = 0;

  protected:
    bool messageToAbsentSibling(int target) override { return running(target); }

  private:
    // How many times start() tries the front end at most while its port is
    // found taken.
    static constexpr int kPortAttempts = 5;

    void launch(queues::queue_t queue, const std::string& program,
                const std::vector<std::string>& args) {
        EXPECT_EQ(spawn(queue, program, args), 0) << program;
    }

    void reply(queues::event&& e) { sendAs(kDbms, e); }

    // The database's side of what the front end asked it.
    void answerDatabase(const queues::event& e) {
        using namespace queues;
        switch (e.type) {
            case GET_TQL_CLASS_NAMES:
                reply(event_of<RETURN_TQL_CLASS_NAMES>(0, e.inresponse, {classNames}));
                return;
            case GET_TQL_PROPERTY_NAMES:
                reply(event_of<RETURN_TQL_PROPERTY_NAMES>(0, e.inresponse, {propertyNames}));
                return;
            case TQL_FORGET: {
                dbms::Return_Tql_Forget_Data forgotten;
                forgotten.forgotten_req_id = payload<TQL_FORGET>(e).req_id_to_forget;
                reply(event_of<RETURN_TQL_FORGET>(0, e.inresponse, forgotten));
                return;
            }
            case TQL_SELECT:
                if ((payload<TQL_SELECT>(e).flags & 1) == 0 && holdSelect && holdSelect(e)) {
                    held.push_back(e.clone());
                    return;
                }
                answerSelect(e);
                return;
            case TQL_UPDATE:
            case TQL_CREATE:
                if (change)
                    if (std::unique_ptr<event> answer = change(e)) reply(std::move(*answer));
                return;
            default:
                if (other)
                    if (std::unique_ptr<event> answer = other(e)) reply(std::move(*answer));
                return;
        }
    }

    void answerSelect(const queues::event& e) {
        using namespace queues;
        const dbms::Tql_Select_Data& select = payload<TQL_SELECT>(e);
        event_of<RETURN_TQL_SELECT> answer(0, e.inresponse);
        if ((select.flags & 1) == 0 && selectReply)
            if (std::unique_ptr<event> own = selectReply(e)) {
                reply(std::move(*own));
                return;
            }
        if ((select.flags & 1) == 0 && this->select && this->select(e, answer)) {
            reply(std::move(answer));
            return;
        }
        const tql::select_node_t& pattern = *select.pattern;
        const bool subscribes = (select.flags & 1) != 0;
        if (subscribes && pattern.class_ == classid::Domain && pattern.flags == 5) {
            hierarchySerial = e.inresponse;
            answer.payload.status = hierarchyStatus;
            answer.payload.res = hierarchy;
        } else if (subscribes && select.flags == 17) {
            agentChecksSerial = e.inresponse;
            answer.payload.res = agentChecks;
        } else if (subscribes) {
            gridSerial = e.inresponse;
            answer.payload.res = gridConfiguration;
        }
        reply(std::move(answer));
    }

    void take(std::unique_ptr<queues::event> e) override {
        const queues::queue_t from = e->dest;
        if (e->type == queues::INIT_OK) {
            initOk_[from] = payload<queues::INIT_OK>(*e);
            return;
        }
        if (from == kFrontEnd && e->type == queues::SYSTEM_LOG_REQUEST) {
            const auto& m = payload<queues::SYSTEM_LOG_REQUEST>(*e);
            logs.push_back({m.msg, m.log_type});
            return;
        }
        if (from == kKeyService && e->type == queues::SYSTEM_LOG_REQUEST) return;
        if (e->type == queues::REQUEST_SERVER_CONFIGURATION) {
            answerConfiguration(*e, config);
            return;
        }
        if (e->type == queues::GET_PSEUDO_RANDOM) {
            answerRandomBytes(*e);
            return;
        }
        if (from == kFrontEnd && e->type == queues::REQUEST_SERVER_VARIABLE_FIELDS) {
            answerVariables(*e, variables);
            return;
        }
        if (from == kFrontEnd && e->type == queues::STORE_SERVER_VARIABLE_FIELDS)
            storeVariables(*e, variables);
        if (from == kDbms) answerDatabase(*e);
        if (from == kTsdbQueue && timeSeries)
            if (std::unique_ptr<queues::event> answer = timeSeries(*e)) sendAs(kTsdbQueue, *answer);
        if (from == kFrontEnd && daemonRequest)
            if (std::unique_ptr<queues::event> answer = daemonRequest(*e)) {
                answer->dest = kFrontEnd;
                queue().send(*answer);
            }
        // Through a relay, what the front end sent to that sibling.
        sent.emplace_back(from == kFrontEnd ? 0 : from, std::move(e));
    }

    // The front end's port, held while the daemon lives.
    testsupport::LoopbackPort port_;
    std::vector<std::unique_ptr<platform::ChildProcess>> helpers_;
    std::map<queues::queue_t, control::Init_Ok_Data> initOk_;
};

// A client of the front end over loopback, driven by the daemon's loop.
class Client {
  public:
    Client(FrontEndDaemon& daemon, const char* source = nullptr)
        : daemon_(daemon), peer_(daemon.config.socketio_bind_port, source) {}

    void send(const std::vector<uint8_t>& bytes) { peer_.send(bytes); }
    void send(const protocol::BerValue& message) { peer_.send(message); }
    void close() { peer_.shutdownOutput(); }

    // Runs the daemon until n bytes arrived (or the server closed).
    bool receive(std::size_t n) {
        return daemon_.runUntil([&] { return peer_.receivedCount() >= n || peer_.poll(); });
    }
    // Runs the daemon until the server has closed the connection.
    bool waitClosed() {
        return daemon_.runUntil([&] { return peer_.poll(); });
    }
    // Whether no close of the server's has arrived yet, without waiting.
    bool seenOpen() { return !peer_.poll(); }
    const std::vector<uint8_t>& received() const { return peer_.received; }

  private:
    FrontEndDaemon& daemon_;
    Peer peer_;
};

}  // namespace sockettest
