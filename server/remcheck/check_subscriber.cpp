#include "server/remcheck/check_subscriber.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/ipv4.h"
#include "common/logging.h"
#include "io/socket.h"
#include "queues/metric_requests.h"
#include "tql/property_helpers.h"

namespace remcheck {

namespace {

constexpr queues::queue_t kDaemon = 0;
constexpr queues::queue_t kDatabase = 2;

constexpr uint32_t kName = 51;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kStationLocale = 62;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kActive = 502;
constexpr uint32_t kRemoteType = 507;
constexpr uint32_t kPort = 508;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kGid = 3400;

// What a check's executors read, in the order the select names them.
constexpr uint32_t kCheckProperties[] = {
    kActive, kRemoteType, kPort, kFrequency, kStationLocale, kWarnIfAbove, kAlertIfAbove,
    532,  // customType
    559,  // useSsl
    517,  // user
    535,  // checkPassword
    541,  // smtpExecuteVrfy
    533,  // connClose
    534,  // httpUrl
    557,  // httpVersion
    563,  // httpUserAgent
    542,  // httpStatusRegex
    543,  // httpContentRegex
    518,  // dnsHost
    519,  // dnsIp
    555,  // checkAttempts
};

// Select flags: the subscription (1) and bit 16.
constexpr int32_t kSelectFlags = 17;
constexpr int64_t kMinEvalInterval = 15;
// A pattern element that may repeat over nested levels.
constexpr int32_t kRepeats = 1;

constexpr int32_t kIcmp = 2;
constexpr int32_t kCustom = 15;

bool debugOn() { return logEnabled(kDebug); }

void debug(const std::string& text) { log_message(text, kDebug); }

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

int64_t microseconds(const utime& t) { return int64_t{t.sec} * 1000000 + t.usec; }

utime fromMicroseconds(int64_t us) {
    return utime(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000));
}

std::string clockText(int64_t us) { return utime2str(fromMicroseconds(us), "%H:%M:%S", true); }

tql::condition_list equals(tql::property_ptr value) {
    tql::condition_list where;
    where.push_back(tql::condition_t{std::move(value), tql::REL_EQ});
    return where;
}

std::unique_ptr<tql::select_node_t> domainElement() {
    return tql::select_node_t::createWithProperties(classid::Domain, {kStationLocale}, kRepeats);
}

std::unique_ptr<tql::select_node_t> nodeElement() {
    auto check = tql::select_node_t::createWithWhere(
        classid::Check, equals(tql::property_boolean_t::create(kActive, true)), 0);
    check->wanted_properties.insert(std::begin(kCheckProperties), std::end(kCheckProperties));
    auto groups = tql::select_node_t::create(classid::CheckGroup, kRepeats);
    groups->addNext(std::move(check));
    auto netchecks = tql::select_node_t::createWithWhere(
        classid::CheckGroup, equals(tql::property_string_t::create(kSiblingName, "netchecks")), 0);
    netchecks->addNext(std::move(groups));
    auto node = tql::select_node_t::createWithProperties(classid::Node, {kName, kStationLocale}, 0);
    node->addNext(std::move(netchecks));
    return node;
}

// A threshold in milliseconds, -1 when not set. The stored real may lie
// beyond the signed 32 bits of the record, whose conversion would be
// undefined (in practice INT_MIN, a negative time-out that fails every
// run): a larger one becomes the largest, a more negative one, which
// switches the threshold off like any negative, the unset -1.
int32_t thresholdOf(const tql::select_result_t& object, uint32_t id) {
    const tql::property_t& p = object.getProperty(id);
    if (p.is_null) return -1;
    double value = 0;
    p.getScalar(value);
    if (std::isnan(value)) return -1;
    const double whole = std::floor(value);
    if (whole >= double(INT32_MAX)) return INT32_MAX;
    if (whole < double(INT32_MIN)) return -1;
    return static_cast<int32_t>(whole);
}

// The station a value names. The check class keeps its station as an
// unsigned number, the others as a GID: both are the same 32 bits.
uint32_t stationOf(const tql::property_t& p) {
    if (const auto* u = dynamic_cast<const tql::property_uint_t*>(&p)) return u->value;
    const auto* gid = dynamic_cast<const tql::property_gid_t*>(&p);
    if (gid == nullptr) error::assertFail("Bad cast of " + tql::propertyName(p.name));
    return gid->value;
}

}  // namespace

int32_t integerOf(const tql::property_t& p) {
    if (const auto* u = dynamic_cast<const tql::property_uint_t*>(&p); u && !p.is_null)
        return static_cast<int32_t>(u->value);
    if (const auto* e = dynamic_cast<const tql::property_enum_t*>(&p); e && !p.is_null)
        return static_cast<int32_t>(e->value);
    return tql::getInt(p);
}

bool IdOrder::operator()(const tql::id_t& a, const tql::id_t& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool remcheckStatIsValid(const services::remcheck_stat& s) {
    if (s.ctime == 0) return false;
    if (s.result < 0 || s.result > 9) return false;
    if (s.replytime < -1) return false;
    const bool timed = s.result == 0 || s.result == 1 || s.result == 2 || s.result == 6;
    return timed == (s.replytime >= 0);
}

dbms::Tql_Select_Data netchecksSelect() {
    auto mountedDomain = domainElement();
    mountedDomain->addNext(nodeElement());
    auto mountPoint = tql::select_node_t::createWithProperties(classid::MountPoint, {kGid}, 0);
    mountPoint->addNext(std::move(mountedDomain));
    auto domain = domainElement();
    domain->addNext(nodeElement());
    domain->addNext(std::move(mountPoint));
    dbms::Tql_Select_Data select;
    select.root_ids = {tql::rootDomainId()};
    select.pattern = deep_ptr<tql::select_node_t>(std::move(domain));
    select.flags = kSelectFlags;
    select.min_eval_interval = kMinEvalInterval;
    return select;
}

// ---- Construction ----

CheckSubscriber::CheckSubscriber(queues::childqueue& queue_, Loop& loop,
                                 const control::Server_Configuration_Fields& config_,
                                 meter::Group* group, const Options& options)
    : selector(loop),
      queue(queue_),
      config(config_),
      activeMetric(group, "active", "", "Number of active checks configured for execution",
                   [this] { return static_cast<uint64_t>(checks.size()); }),
      jobsMetric(group, "jobs", "",
                 "Number of check execution jobs currently scheduled for execution",
                 [this] { return static_cast<uint64_t>(jobs.size()); }),
      jobDelayMetric(group, "jobdelay", "s", "Time until next job should execute",
                     [this] { return timeToNextJob(); }),
      jobTimer(utime_never),
      icmpGroup(group, "icmp"),
      icmpProcess(loop, *this, config_, &icmpGroup, options.icmpProgram),
      customPool(loop, *this, config_),
      netPool(loop, *this, config_.netcheck_process_pool_size, options.netcheckProgram) {
    subscribe();
    selector.add(&queue.front(), this);
    selector.add(&jobTimer, this);
}

CheckSubscriber::~CheckSubscriber() {
    if (selector.keyOf(&jobTimer) != nullptr) selector.remove(&jobTimer);
    if (selector.keyOf(&queue.front()) != nullptr) selector.remove(&queue.front());
    selectResult = nullptr;
}

void CheckSubscriber::subscribe() {
    serial = queue.nextSerial();
    queue.send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial, netchecksSelect()));
}

// ---- The check set ----

void extract_remchecks(CheckSubscriber& subscriber, CheckSet& checks,
                       const tql::select_result_t& object, std::string host, uint32_t stationGid) {
    if (const tql::property_t* locale = object.findProperty(kStationLocale);
        locale != nullptr && !locale->is_null)
        stationGid = stationOf(*locale);
    if (object.class_ == classid::MountPoint) {
        const tql::property_t* gid = object.findProperty(kGid);
        if (gid == nullptr) error::assertFail("No GID property in MountPoint");
        stationGid = stationOf(*gid);
    }
    if (object.class_ == classid::Check) {
        try {
            bool active = false;
            object.getProperty(kActive).getBoolean(active);
            if (!active) {
                log_message("Inactive check in extract_remchecks(), check your where clause");
            } else if (stationGid != subscriber.stationGid()) {
                if (debugOn())
                    debug("Check destined for another station: " + tql::gidToString(stationGid));
            } else {
                remcheck_conf conf;
                conf.host = host;
                conf.id = object.id;
                conf.service = integerOf(object.getProperty(kRemoteType));
                const tql::property_t* port = object.findProperty(kPort);
                conf.port = port != nullptr ? static_cast<uint32_t>(integerOf(*port)) : 0;
                conf.frequency = static_cast<uint32_t>(integerOf(object.getProperty(kFrequency)));
                conf.warnIfAbove = thresholdOf(object, kWarnIfAbove);
                conf.alertIfAbove = thresholdOf(object, kAlertIfAbove);
                conf.libssl = subscriber.config.libssl;
                conf.properties = object.properties;
                checks.emplace(conf.id, std::move(conf));
            }
        } catch (const errors::tql& e) {
            log_message("Exception in extract_remchecks(): " + e.text());
        }
    }
    if (object.class_ == classid::Node) object.getProperty(kName).getString(host);
    for (const auto& child : object.children)
        extract_remchecks(subscriber, checks, *child, host, stationGid);
}

void CheckSubscriber::rebuildChecks() {
    CheckSet old = std::move(checks);
    checks.clear();
    if (selectResult) extract_remchecks(*this, checks, *selectResult, "", stationGid());
    log_message("Got list of netchecks, total " + std::to_string(checks.size()));
    auto o = old.begin();
    auto n = checks.begin();
    IdOrder less;
    while (o != old.end() || n != checks.end()) {
        if (o == old.end() || (n != checks.end() && less(n->first, o->first))) {
            if (debugOn()) debug("Got new check (" + idText(n->first) + ")");
            const tql::id_t id = n->first;
            ++n;
            reschedule(id);
        } else if (n == checks.end() || less(o->first, n->first)) {
            if (debugOn()) debug("Deleted check (" + idText(o->first) + ")");
            ++o;
        } else {
            if (debugOn()) debug("Updated check (" + idText(n->first) + ")");
            ++o;
            ++n;
        }
    }
}

// ---- Jobs ----

void CheckSubscriber::armTimer(const char* line) {
    jobTimer.deadline = jobs.empty() ? utime_never : fromMicroseconds(jobs.begin()->first);
    if (debugOn())
        debug(std::string(line) +
              (jobs.empty() ? std::string("never") : clockText(jobs.begin()->first)));
}

void CheckSubscriber::reschedule(const tql::id_t& id) {
    auto it = checks.find(id);
    if (it == checks.end()) {
        if (debugOn()) debug("Check " + idText(id) + " no longer configured. Will not reschedule");
        return;
    }
    const int64_t due = microseconds(utime_now()) + int64_t{it->second.frequency} * 1000000;
    jobs.emplace(due, id);
    if (debugOn()) debug("Rescheduling check " + idText(id) + " at " + clockText(due));
    armTimer("Set job timer to expire at: ");
}

double CheckSubscriber::timeToNextJob() const {
    if (jobs.empty()) return 0;
    return static_cast<double>(jobs.begin()->first - microseconds(utime_now())) / 1e6;
}

void CheckSubscriber::jobDue() {
    if (debugOn()) debug("Job queue size: " + std::to_string(jobs.size()));
    if (jobs.empty()) error::assertFail("Job timer timed out with no jobs");
    const tql::id_t id = jobs.begin()->second;
    jobs.erase(jobs.begin());
    armTimer("Set(3) job timer to expire at: ");
    if (debugOn()) debug("Check " + idText(id) + " will be executed");
    executeCheck(id);
}

// ---- Execution and results ----

void CheckSubscriber::executeCheck(const tql::id_t& id) {
    auto it = checks.find(id);
    if (it == checks.end()) {
        if (debugOn()) debug("Check " + idText(id) + " no longer configured. Will not initiate");
        return;
    }
    try {
        remcheck_conf check = it->second;
        if (check.service != kCustom) check.addr.addr = io::resolve(check.host);
        if (check.service == kIcmp) {
            icmpProcess.submit(check);
        } else if (check.service == kCustom) {
            customPool.submit(check);
        } else if (check.service == 1 || (check.service >= 3 && check.service <= 8)) {
            netPool.submit(check);
        } else {
            log_message("Unsupported check type");
        }
    } catch (const error::Exception& e) {
        log_message("Could not initiate check " + idText(id) + ": " + e.text());
        checkFailed(id, 8);
    }
}

void CheckSubscriber::send(const services::remcheck_stat& stat) {
    queue.send(queues::event_of<queues::DATA_REMCHECK>(
        kDatabase, 0, dbms::Data_RemCheck_Data{stat.check_id, stat}));
}

void CheckSubscriber::check_returned(const services::remcheck_stat& stat) {
    if (shuttingDown) {
        log_message("Ignoring check result from " + idText(stat.check_id) + " due to shutdown");
        return;
    }
    if (!remcheckStatIsValid(stat)) {
        log_message("Stat is invalid, in check_returned");
        log_message("service: " + idText(stat.check_id) + " result " + std::to_string(stat.result) +
                    " replytime " + std::to_string(stat.replytime) + " ctime " +
                    std::to_string(stat.ctime));
    }
    if (debugOn()) debug("Registering check result: " + idText(stat.check_id));
    send(stat);
    reschedule(stat.check_id);
}

void CheckSubscriber::checkFailed(const tql::id_t& id, int32_t code) {
    if (shuttingDown) {
        log_message("Ignoring failed check " + idText(id) + " due to shutdown");
        return;
    }
    if (checks.find(id) == checks.end()) {
        if (debugOn())
            debug("Check " + idText(id) + " no longer configured. Will not report timeout");
        return;
    }
    services::remcheck_stat stat;
    stat.ctime = utime_now().sec;
    stat.check_id = id;
    stat.result = code;
    stat.replytime = -1;
    stat.attempts = 0;
    send(stat);
    reschedule(id);
}

// ---- Events ----

void CheckSubscriber::handleEvent(io::Selectable* ready) {
    if (ready == &jobTimer) {
        jobDue();
        return;
    }
    if (ready != &queue.front()) error::assertFail("CheckSubscriber called with wrong selectable");
    handleQueue();
}

void CheckSubscriber::handleQueue() {
    std::unique_ptr<queues::event> e = queue.receive();
    if (!e) {
        if (queue.deadPeer(kDaemon)) finished = true;
        return;
    }
    if (meter::handleMetricRequest(*e)) return;
    switch (e->type) {
        case queues::SYS_EXIT:
            log_message("Initiating shutdown");
            queue.send(queues::event_of<queues::TQL_FORGET>(kDatabase, queue.nextSerial(),
                                                            dbms::Tql_Forget_Data{serial}));
            shuttingDown = true;
            break;
        case queues::RETURN_TQL_SELECT: {
            if (tql::Subscriber::dispatch(*e)) break;
            if (e->inresponse != serial)
                throw error::EFatal("Remcheck got unsolicited select reply");
            auto& reply = static_cast<queues::event_of<queues::RETURN_TQL_SELECT>&>(*e).payload;
            if (reply.status != 0) {
                // A tree the database cannot send (one nested too deep) is
                // mended by moving a branch, after which the subscription
                // brings it: until then the last checks go on.
                std::string text = "Remcheck: error in select (" + std::to_string(reply.status);
                if (!reply.details.empty()) text += ", " + reply.details.front().msg;
                log_message(text + "): keeping the last checks");
                break;
            }
            selectResult = nullptr;
            if (reply.res.size() == 1) selectResult = std::move(reply.res.front());
            rebuildChecks();
            break;
        }
        case queues::RETURN_TQL_SELECT_PATCH: {
            if (e->inresponse != serial)
                throw error::EFatal("Remcheck got unsolicited select patch");
            auto& patch =
                static_cast<queues::event_of<queues::RETURN_TQL_SELECT_PATCH>&>(*e).payload;
            tql::applySelectPatch(selectResult, patch.id, patch.patch);
            rebuildChecks();
            break;
        }
        case queues::RETURN_TQL_SELECT_DELETE_PATCH: {
            if (e->inresponse != serial)
                throw error::EFatal("Remcheck got unsolicited select patch");
            auto& patch =
                static_cast<queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH>&>(*e).payload;
            if (tql::applySelectDeletePatch(selectResult, patch.id)) rebuildChecks();
            break;
        }
        case queues::RETURN_TQL_FORGET:
            queue.initiateShutdown();
            break;
        default:
            log_message("Got unsolicited message: " + std::to_string(e->type));
            break;
    }
}

}  // namespace remcheck
