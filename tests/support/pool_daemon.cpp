/*
 * Runs the daemon's end of a message pool inside a test process and starts real programs as its
 * siblings. One selector loop drives it: wait() takes in new siblings itself and returns for a
 * message or the timer, turn() passes at most one message to the virtual take(), and runUntil()
 * repeats turns until a condition holds. The parent, the messenger and the queue are built on one
 * another, so they are made in that order and taken down in reverse.
 */
#include "tests/support/pool_daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/random.h"
#include "tests/support/scratch.h"

extern char** environ;

namespace testsupport {

PoolDaemon::PoolDaemon(const std::string& prefix, uint32_t poolSize, uint64_t slice)
    : dir_(scratchDirectory(prefix)), poolSize_(poolSize), slice_(slice) {
    open("SMem");
}

// The pool comes down before its directory goes. Errors of the removal land in ec, since a
// destructor must not throw.
PoolDaemon::~PoolDaemon() {
    close();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// The first renewal opens SMem-1, the next SMem-2, so a new pool does not reuse the path of an
// earlier one.
void PoolDaemon::renew() {
    close();
    open("SMem-" + std::to_string(++generation_));
}

void PoolDaemon::open(const std::string& name) {
    parent_ = std::make_unique<Parent>(*this, dir_ + "/" + name, poolSize_, slice_);
    sm_ = std::make_unique<io::SiblingMessenger>(*parent_);
    q_ = std::make_unique<queues::childqueue>(*sm_);
    // The loop is given addresses inside the queue and the messenger, so close() must remove them
    // before it destroys either.
    loop_.add(&q_->front(), kQueue);
    loop_.add(&sm_->newSiblings(), kNewSiblings);
    loop_.add(&tick, kTick);
}

void PoolDaemon::close() {
    for (auto& [id, child] : children_) {
        child.kill();
        int code = 0;
        child.exitCode(code);
    }
    // The timer outlives the pool, but it is removed as well because open() adds it again.
    loop_.remove(&tick);
    loop_.remove(&sm_->newSiblings());
    loop_.remove(&q_->front());
    // These references came from the messenger, so they are dropped while it still exists.
    refs_.clear();
    q_.reset();
    sm_.reset();
    parent_.reset();
    children_.clear();
    reported_.clear();
}

int PoolDaemon::spawn(int id, const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment, int stderrFd) {
    std::map<std::string, std::string> env;
    parent_->setupChildEnvironment(env, "smem");
    platform::SpawnRequest req;
    req.file = program.find('/') == std::string::npos ? std::string(KELVUN_BIN_DIR) + "/" + program
                                                      : program;
    req.argv = {req.file};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    // Entries are appended without a search for duplicates: a name set in two of the sources
    // stands in the list twice, the caller's entry last.
    for (char** e = environ; *e != nullptr; ++e) req.environment.push_back(*e);
    for (const auto& [k, v] : env) req.environment.push_back(k + "=" + v);
    req.environment.insert(req.environment.end(), environment.begin(), environment.end());
    req.descriptor3 = parent_->childDescriptor();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Stays -1 when the file is not wanted or cannot be opened. kStderrFile is negative too, so
    // after a failed open req.stderrFd keeps its default.
    int err = -1;
    if (stderrFd == kStderrFile)
        err = ::open(stderrPath(id).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    req.stdinFd = null;
    req.stdoutFd = null;
    if (err >= 0)
        req.stderrFd = err;
    else if (stderrFd >= 0)
        req.stderrFd = stderrFd;
    // The slot is made even if the spawn then fails, so spawned() is true for the id either way.
    // Forgetting the id in reported_ lets the end of a restarted child be reported again.
    platform::ChildProcess& child = children_[id];
    child = platform::ChildProcess();
    reported_.erase(id);
    const int rc = platform::spawn(req, child);
    ::close(null);
    // Only the file opened here is closed; a descriptor passed in stays the caller's.
    if (err >= 0) ::close(err);
    return rc;
}

int PoolDaemon::wait() {
    for (;;) {
        const int key = loop_.wait().second;
        if (key != kNewSiblings) return key;
        while (sm_->newSiblings().isReady()) refs_.push_back(sm_->takeNewSibling());
    }
}

// The deadline is set anew on each turn. A ready queue may still yield no event, and then the turn
// ends without a call to take().
void PoolDaemon::turn() {
    tick.deadline = utime_add(utime_now(), turnLength);
    if (wait() != kQueue) return;
    if (std::unique_ptr<queues::event> e = q_->receive()) take(std::move(e));
}

// The condition is tested before the clock, so one that already holds succeeds even with 0
// seconds. The clock is read only between turns, so the last turn may run past the deadline.
bool PoolDaemon::runUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        turn();
    }
    return true;
}

bool PoolDaemon::running(int id) {
    auto it = children_.find(id);
    if (it == children_.end()) return false;
    int code = platform::kStillActive;
    return it->second.exitCode(code) == 0 && code == platform::kStillActive;
}

// A failed exitCode() query also gives -1 here, while running() gives false for it, so -1 alone
// does not prove that the child still runs.
int PoolDaemon::endedWith(int id) {
    auto it = children_.find(id);
    if (it == children_.end()) return -1;
    int code = platform::kStillActive;
    if (it->second.exitCode(code) != 0 || code == platform::kStillActive) return -1;
    return code;
}

// A file that cannot be opened reads as an empty string.
std::string PoolDaemon::stderrText(int id) const {
    std::ifstream in(stderrPath(id), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each end is reported once: the id stays in reported_ until spawn() or close() takes it out.
void PoolDaemon::reportEnded() {
    for (auto& [id, child] : children_) {
        if (reported_.count(id) != 0 || running(id)) continue;
        reported_.insert(id);
        sm_->siblingDied(id);
    }
}

void PoolDaemon::answerConfiguration(const queues::event& request,
                                     const control::Server_Configuration_Fields& config) {
    q_->send(
        queues::event_of<queues::SERVER_CONFIGURATION>(request.dest, request.inresponse, config));
}

// The cast is unchecked, so the caller must have seen that the event is a GET_PSEUDO_RANDOM. The
// string is sized first and then filled in place.
void PoolDaemon::answerRandomBytes(const queues::event& request) {
    const auto& ask = static_cast<const queues::event_of<queues::GET_PSEUDO_RANDOM>&>(request);
    std::string bytes(static_cast<std::size_t>(ask.payload.bytes), '\0');
    platform::randomBytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    q_->send(
        queues::event_of<queues::RETURN_PSEUDO_RANDOM>(request.dest, request.inresponse, bytes));
}

void PoolDaemon::answerVariables(const queues::event& request,
                                 const queues::string_map& variables) {
    control::Server_Variable_Fields fields;
    fields.vars = variables;
    q_->send(queues::event_of<queues::RETURN_SERVER_VARIABLE_FIELDS>(request.dest,
                                                                     request.inresponse, fields));
}

void PoolDaemon::storeVariables(const queues::event& store, queues::string_map& variables) {
    const auto& m =
        static_cast<const queues::event_of<queues::STORE_SERVER_VARIABLE_FIELDS>&>(store);
    // A store of a="" and c=3 into a=1, b=2 leaves b=2, c=3; names that the store does not mention
    // are kept.
    for (const auto& [name, value] : m.payload.vars) {
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }
}

}  // namespace testsupport
