/*
 * Takes check requests from the parent, runs each as an object in the shared event loop and sends
 * its result back. A new check is stored in the list, armed with a time-out and started; from then
 * on its own selectables drive it. Success, failure and time-out all meet in checkDone, which
 * sends the result and deletes the check. That happens beneath the check's own methods, so nothing
 * may use the object once a result has been reported.
 */
#include "server/netcheck/net_check.h"

#include <time.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "common/errors.h"
#include "common/logging.h"
#include "common/syserror.h"
#include "common/utime.h"
#include "io/exceptions.h"
#include "server/netcheck/dns_check.h"
#include "server/netcheck/http_check.h"
#include "server/netcheck/mail_checks.h"
#include "server/netcheck/tcp_checks.h"

namespace netcheck {

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000;

}  // namespace

Handler::~Handler() = default;

void setLogQueue(queues::childqueue* q) { queues::setParentQueue(q); }

bool resultHasResponseTime(int32_t code) {
    return code == 0 || code == 1 || code == 2 || code == 6;
}

// ---- ResponseTimer ----

uint64_t ResponseTimer::read(const char* failure) {
    struct timespec now;
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) throw error::syserror(failure);
    return static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond +
           static_cast<uint64_t>(now.tv_nsec);
}

// Starting at construction gives a check that fails before it connects a valid start count to
// measure from.
ResponseTimer::ResponseTimer() : frequency(kNanosecondsPerSecond) { restart(); }

void ResponseTimer::restart() {
    start_count = read("Error reading performance time counter!");
    start_time = utime_now().sec;
}

void ResponseTimer::stop() {
    stop_count = read("Error reading performance stop time counter!");
    elapsed = stop_count - start_count;
}

// Multiplying first keeps the fraction: 1999999 ns gives 1, while dividing by frequency first
// would give 0.
int32_t ResponseTimer::milliseconds() const {
    return static_cast<int32_t>(elapsed * 1000 / frequency);
}

// ---- NetCheck ----

NetCheck::NetCheck(Loop& loop_, ParentHandler& parent_, const remcheck::remcheck_conf& conf_)
    : loop(loop_), parent(parent_), conf(conf_) {
    stat.ctime = utime_now().sec;
    stat.check_id = conf.id;
}

NetCheck::~NetCheck() = default;

void NetCheck::launch() {
    // In floating point: 2500 ms give 12.5 s.
    const double seconds = conf.alertIfAbove / 1000.0 + 10;
    const double whole = std::floor(seconds);
    utime span(static_cast<int32_t>(whole),
               static_cast<int32_t>(std::lround((seconds - whole) * 1000000)));
    timeout.deadline = utime_add(utime_now(), span);
    loop.add(&timeout, this);
    // Must stay last: start may report a result at once, which deletes this check.
    start();
}

void NetCheck::handleEvent(io::Selectable* ready) {
    if (ready == &timeout) {
        log_message("Net check timeout");
        loop.remove(&timeout);
        reportResult(9);
        return;
    }
    handleIo(ready);
}

void NetCheck::reportSuccess() {
    timer.stop();
    stat.replytime = timer.milliseconds();
    // A limit of 0 is off, and a time equal to a limit is still within it. With alert 500 and warn
    // 200, 600 ms gives 2, 500 ms gives 1 and 200 ms gives 0.
    if (conf.alertIfAbove > 0 && stat.replytime > conf.alertIfAbove)
        stat.result = 2;
    else if (conf.warnIfAbove > 0 && stat.replytime > conf.warnIfAbove)
        stat.result = 1;
    else
        stat.result = 0;
    parent.checkDone(this);
}

void NetCheck::reportResult(int32_t code) {
    stat.result = code;
    if (resultHasResponseTime(code)) {
        timer.stop();
        stat.replytime = timer.milliseconds();
    } else {
        stat.replytime = -1;
    }
    parent.checkDone(this);
}

bool NetCheck::hasProperty(uint32_t id) const {
    auto it = conf.properties.find(id);
    // An entry can exist with an empty pointer or a null value. Both count as absent, so at(id) in
    // the callers finds a real value.
    return it != conf.properties.end() && it->second && !it->second->is_null;
}

bool NetCheck::booleanProperty(uint32_t id, bool otherwise) const {
    if (!hasProperty(id)) return otherwise;
    bool value = false;
    conf.properties.at(id)->getBoolean(value);
    return value;
}

std::string NetCheck::stringProperty(uint32_t id, const std::string& otherwise) const {
    if (!hasProperty(id)) return otherwise;
    std::string value;
    conf.properties.at(id)->getString(value);
    return value;
}

// ---- ParentHandler ----

ParentHandler::ParentHandler(Loop& loop, queues::childqueue& queue) : loop_(loop), queue_(queue) {}

ParentHandler::~ParentHandler() { checks_.clear(); }

void ParentHandler::handleEvent(io::Selectable*) {
    std::unique_ptr<queues::event> e;
    try {
        e = queue_.receive();
    } catch (const io::EEndOfStream&) {
        done = true;
        loop_.remove(&queue_.front());
        return;
    }
    if (!e) return;
    if (e->type != queues::CHECK_REQUEST) error::assertFail("Wrong event received from parent");
    scheduleCheck(static_cast<queues::event_of<queues::CHECK_REQUEST>&>(*e).payload);
}

void ParentHandler::scheduleCheck(const remcheck::remcheck_conf& conf) {
    log_message("Scheduling check of type " + std::to_string(conf.service), kDebug);
    std::unique_ptr<NetCheck> check;
    switch (conf.service) {
        case 1:
            check = std::make_unique<HTTPNetCheck>(loop_, *this, conf);
            break;
        case 3:
            check = std::make_unique<DNSNetCheck>(loop_, *this, conf);
            break;
        case 4:
            check = std::make_unique<SMTPNetCheck>(loop_, *this, conf);
            break;
        case 5:
            check = std::make_unique<POP3NetCheck>(loop_, *this, conf);
            break;
        case 6:
            check = std::make_unique<GenTCPNetCheck>(loop_, *this, conf);
            break;
        case 7:
            check = std::make_unique<FTPNetCheck>(loop_, *this, conf);
            break;
        case 8:
            check = std::make_unique<IMAPNetCheck>(loop_, *this, conf);
            break;
        default:
            error::assertFail("Unknown check type");
    }
    NetCheck* launched = check.get();
    // In the list before launch, because a check may finish inside launch and checkDone looks it
    // up here. After launch the pointer may dangle.
    checks_.push_back(std::move(check));
    launched->launch();
}

void ParentHandler::checkDone(NetCheck* check) {
    auto it = checks_.begin();
    while (it != checks_.end() && it->get() != check) ++it;
    if (it == checks_.end()) error::assertFail("Results from unknown netcheck");
    // Sent before the erase, since result() refers into the check that erase destroys.
    queue_.send(queues::event_of<queues::CHECK_RESULT>(-1, 0, check->result()));
    checks_.erase(it);
}

}  // namespace netcheck
