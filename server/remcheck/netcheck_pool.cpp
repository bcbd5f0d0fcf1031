/*
 * Keeps checks running in child processes and carries their answers back to a result sink. A
 * submitted check is written to one child as an event and remembered in that child's in-flight
 * list; when the child's output becomes readable, the event loop calls the child's handler, which
 * passes the result on and drops the entry. The loop also watches the process itself, and its end
 * reaches the pool's handler instead. The in-flight list decides both who gets the next check and
 * which checks must be reported when a child goes.
 */
#include "server/remcheck/netcheck_pool.h"

#include <utility>

#include "common/errors.h"
#include "common/logging.h"
#include "common/utime.h"
#include "io/exceptions.h"

namespace remcheck {

bool netcheckRuns(int32_t type) { return type == 1 || (type >= 3 && type <= 8); }

// ---- SubProcess ----

NetCheckPool::SubProcess::SubProcess(Loop& loop, ResultSink& subscriber, const std::string& program)
    : loop_(loop), subscriber_(subscriber) {
    io::ProcessDescription desc(program);
    desc.stdinMode = io::ProcessDescription::PIPE;
    desc.stdoutMode = io::ProcessDescription::PIPE;
    // The child's error output goes where this program's own goes, so stray text there cannot mix
    // with the events read from its standard output.
    desc.stderrMode = io::ProcessDescription::INHERIT;
    desc.overlappedPipes = true;
    desc.priority = 1;
    process_ = std::make_unique<io::Process>(desc);
    stream_ =
        std::make_unique<protocol::ioprim>(&process_->stdoutStream(), &process_->stdinStream());
    loop_.add(&process_->stdoutStream(), this);
    reading_ = true;
}

NetCheckPool::SubProcess::~SubProcess() {
    // The end-of-stream handler has already taken the output out of the loop when reading_ is
    // false, so it is removed here only while still registered. This must happen before the
    // process and its streams are destroyed.
    if (reading_) loop_.remove(&process_->stdoutStream());
    process_->kill();
}

void NetCheckPool::SubProcess::send(const remcheck_conf& check) {
    if (logEnabled(kDebug)) log_message("Writing check config", kDebug);
    *stream_ << queues::event_of<queues::CHECK_REQUEST>(-1, 0, check);
    stream_->flush();
    // The pipe keeps a failed write to itself until its next use: asked
    // now, a child that is gone refuses this check, not the next one.
    process_->stdinStream().flush();
    // Recorded only once both flushes have passed. A write that raises leaves the list unchanged,
    // so the check can be offered to another child without also being reported as lost by this
    // one.
    inFlight_.push_back(check);
}

void NetCheckPool::SubProcess::handleEvent(io::Selectable*) {
    std::unique_ptr<queues::event> e;
    try {
        *stream_ >> e;
    } catch (const io::EEndOfStream&) {
        if (logEnabled(kDebug)) log_message("End of scream recieved", kDebug);
        // End of output stops the reading but reports nothing. The unanswered checks stay in the
        // list until the process end reaches the pool, which reports them.
        loop_.remove(&process_->stdoutStream());
        reading_ = false;
        return;
    }
    if (!e) return;
    if (e->type == queues::SYSTEM_LOG_REQUEST) {
        const auto& line = static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload;
        if (logEnabled(static_cast<uint32_t>(line.log_type)))
            log_message("(SUB) " + line.msg, line.log_type);
        return;
    }
    if (e->type != queues::CHECK_RESULT) return;
    const auto& stat = static_cast<queues::event_of<queues::CHECK_RESULT>&>(*e).payload;
    if (logEnabled(kDebug)) log_message("Check result recieved", kDebug);
    const tql::id_t id = stat.check_id;
    subscriber_.check_returned(stat);
    // One result settles one entry: if the same id was sent twice, the second entry stays until
    // its own result arrives. An id that is not in the list changes nothing.
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it)
        if (it->id == id) {
            inFlight_.erase(it);
            break;
        }
}

// ---- NetCheckPool ----

NetCheckPool::NetCheckPool(Loop& loop, ResultSink& subscriber, unsigned size, std::string program)
    : loop_(loop), subscriber_(subscriber), program_(std::move(program)) {
    for (unsigned i = 0; i < size; ++i) spawnChild();
}

NetCheckPool::~NetCheckPool() {
    for (auto& child : children_)
        if (loop_.keyOf(&child->process()) != nullptr) loop_.remove(&child->process());
    children_.clear();
}

void NetCheckPool::spawnChild() {
    if (logEnabled(kDebug)) log_message("Spawn subprocess", kDebug);
    children_.push_back(std::make_unique<SubProcess>(loop_, subscriber_, program_));
    loop_.add(&children_.back()->process(), this);
}

void NetCheckPool::submit(const remcheck_conf& check) {
    // Tested outside the try block below, so a wrong type is refused without costing a child.
    if (!netcheckRuns(check.service))
        throw error::EFatal("Check type " + std::to_string(check.service) +
                            " is not run by kelvun-netcheck");
    if (logEnabled(kDebug))
        log_message(
            "Scheduling check: host " + check.host + ", type " + std::to_string(check.service),
            kDebug);
    // A child that died since the loop last looked refuses the write
    // (a broken pipe): it is replaced at once and the check goes to the
    // next one, so that a child's death costs only the checks it held.
    // Every child may be tried once, and the last replacement once more.
    for (std::size_t tries = children_.size() + 1; tries > 0; --tries) {
        auto chosen = children_.end();
        for (auto it = children_.begin(); it != children_.end(); ++it)
            if (chosen == children_.end() ||
                (*it)->inFlight().size() < (*chosen)->inFlight().size())
                chosen = it;
        if (chosen == children_.end()) return;
        try {
            (*chosen)->send(check);
            return;
        } catch (const error::Exception& e) {
            // With three children tries runs 4, 3, 2, 1: the first three failures each replace a
            // child, the fourth is passed to the caller.
            if (tries == 1) throw;
            log_message("Could not write to a network check child, replacing it: " + e.text());
            replaceChild(chosen);
        }
    }
}

void NetCheckPool::handleEvent(io::Selectable* ready) {
    auto it = children_.begin();
    while (it != children_.end() && static_cast<io::Selectable*>(&(*it)->process()) != ready) ++it;
    if (it == children_.end()) return;
    if (logEnabled(kDebug)) log_message("Subprocess die", kDebug);
    replaceChild(it);
}

void NetCheckPool::replaceChild(std::list<std::unique_ptr<SubProcess>>::iterator it) {
    loop_.remove(&(*it)->process());
    // A copy is walked, so the loop stays valid even if the sink's callback changes the child's
    // own list.
    const std::list<remcheck_conf> lost = (*it)->inFlight();
    for (const remcheck_conf& check : lost) {
        services::remcheck_stat stat;
        stat.ctime = utime_now().sec;
        stat.check_id = check.id;
        stat.result = 3;
        stat.replytime = -1;
        stat.attempts = 1;
        subscriber_.check_returned(stat);
    }
    // Erasing destroys the child object, which kills a process that refused a write but still
    // runs.
    children_.erase(it);
    spawnChild();
}

}  // namespace remcheck
