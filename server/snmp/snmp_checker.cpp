#include "server/snmp/snmp_checker.h"

#include <cstdio>
#include <typeinfo>

#include "common/class_names.h"
#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "io/priority_selector.h"
#include "io/sibling_messenger.h"
#include "io/timed_callbacks.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"
#include "server/snmp/snmp_metrics.h"
#include "server/snmp/wire/snmp_codec.h"

namespace snmp {

namespace {

constexpr int kSnmpQueue = 7;

// Pattern marks.
constexpr int32_t kRepeats = 1;
constexpr int32_t kNodeItself = 2;
constexpr int32_t kDollar = 4;

// Property ids.
constexpr uint32_t kName = 51;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kStationLocale = 62;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kActive = 502;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAlertIfBelow = 516;
constexpr uint32_t kSnmpId = 600;
constexpr uint32_t kState = 808;
constexpr uint32_t kSnmpCommunity = 213;
constexpr uint32_t kSnmpVersion = 226;
constexpr uint32_t kSnmpPort = 231;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kSnmpType = 2500;
constexpr uint32_t kStateAction0 = 2700;
constexpr uint32_t kDone = 3350;
constexpr uint32_t kGid = 3400;
constexpr uint32_t kTagId = 3557;
constexpr uint32_t kRule = 3558;
constexpr uint32_t kSyncStatus = 3806;

using Node = std::unique_ptr<tql::select_node_t>;

tql::condition_list equals(tql::property_ptr value) {
    tql::condition_list where;
    where.push_back(tql::condition_t{std::move(value), tql::REL_EQ});
    return where;
}

Node domain(bool withStation) {
    return withStation ? tql::select_node_t::createWithProperties(classid::Domain, {kStationLocale},
                                                                  kRepeats)
                       : tql::select_node_t::create(classid::Domain, kRepeats);
}

// The nodes with their SNMP checks, tag rules and tag rule matches.
Node checkNodes() {
    auto rule = tql::select_node_t::createWithProperties(classid::EnumCheckTagRule,
                                                         {kState, kTagId}, kDollar);
    std::set<uint32_t> checkProperties{kActive,       kStationLocale, kSnmpId,
                                       kSnmpType,     kFrequency,     kAlertIfAbove,
                                       kAlertIfBelow, kWarnIfAbove,   kWarnIfBelow};
    for (uint32_t i = 0; i < 32; ++i) checkProperties.insert(kStateAction0 + i);
    auto check = tql::select_node_t::createWithWhere(
        classid::Check, equals(tql::property_boolean_t::create(kActive, true)), kDollar);
    check->wanted_properties = checkProperties;
    check->addNext(std::move(rule));
    auto groups = tql::select_node_t::createWithProperties(classid::CheckGroup, {kTag}, kRepeats);
    groups->cond_next.push_back(tql::select_node_t::create(classid::Tag, 0));
    groups->addNext(std::move(check));
    groups->addNext(
        tql::select_node_t::createWithProperties(classid::TagRuleMatch, {kRule, kTagId}, 0));
    auto snmpchecks = tql::select_node_t::createWithWhere(
        classid::CheckGroup, equals(tql::property_string_t::create(kSiblingName, "snmpchecks")), 0);
    snmpchecks->addNext(std::move(groups));
    auto node = tql::select_node_t::createWithProperties(
        classid::Node, {kName, kStationLocale, kSnmpPort, kSnmpCommunity, kSnmpVersion}, 0);
    node->addNext(std::move(snmpchecks));
    return node;
}

Node scanNodes() {
    auto node = tql::select_node_t::createWithProperties(classid::Node, {kStationLocale}, 0);
    node->addNext(tql::select_node_t::createWithWhere(
        classid::SnmpScan, equals(tql::property_boolean_t::create(kDone, false)), kNodeItself));
    return node;
}

dbms::Tql_Select_Data selectFrom(Node pattern, int32_t flags, int64_t minEvalInterval) {
    dbms::Tql_Select_Data select;
    select.root_ids = {tql::rootDomainId()};
    select.pattern = deep_ptr<tql::select_node_t>(std::move(pattern));
    select.flags = flags;
    select.min_eval_interval = minEvalInterval;
    return select;
}

int64_t microseconds(const utime& t) { return int64_t{t.sec} * 1000000 + t.usec; }

utime fromMicroseconds(int64_t us) {
    return utime(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000));
}

template <int T>
auto* payloadOf(queues::event& e) {
    return dynamic_cast<queues::event_of<T>*>(&e);
}

}  // namespace

dbms::Tql_Select_Data checkSelectionRequest(uint32_t reconfigDelay) {
    auto mounted = domain(true);
    mounted->addNext(checkNodes());
    auto mountPoint = tql::select_node_t::createWithProperties(classid::MountPoint, {kGid}, 0);
    mountPoint->addNext(std::move(mounted));
    auto root = domain(true);
    root->addNext(checkNodes());
    root->addNext(std::move(mountPoint));
    return selectFrom(std::move(root), 21, reconfigDelay);
}

dbms::Tql_Select_Data mibSelectionRequest() {
    auto mounted = domain(false);
    mounted->addNext(tql::select_node_t::create(classid::MibObject, kNodeItself));
    auto mountPoint = tql::select_node_t::create(classid::MountPoint, 0);
    mountPoint->addNext(std::move(mounted));
    auto root = domain(false);
    root->addNext(tql::select_node_t::create(classid::MibObject, kNodeItself));
    root->addNext(std::move(mountPoint));
    return selectFrom(std::move(root), 21, 15);
}

dbms::Tql_Select_Data scanSelectionRequest() {
    auto mounted = domain(true);
    mounted->addNext(scanNodes());
    auto mountPoint =
        tql::select_node_t::createWithProperties(classid::MountPoint, {kGid, kSyncStatus}, 0);
    mountPoint->addNext(std::move(mounted));
    auto root = domain(true);
    root->addNext(scanNodes());
    root->addNext(std::move(mountPoint));
    return selectFrom(std::move(root), 5, 15);
}

SnmpChecker::SnmpChecker(queues::childqueue& queue,
                         const control::Server_Configuration_Fields& config, Work& work)
    : queue_(queue), config_(config), work_(work), socket_(kDatagramSize) {
    socket_.name = "snmp";
    const auto send = [&](dbms::Tql_Select_Data select) {
        const int32_t serial = queue_.nextSerial();
        queue_.send(queues::event_of<queues::TQL_SELECT>(kDatabase, serial, std::move(select)));
        return serial;
    };
    checkSelectId_ = send(checkSelectionRequest(config_.snmp_reconfig_delay));
    mibSelectId_ = send(mibSelectionRequest());
    mib_.setInResponse(mibSelectId_);
    scanSelectId_ = send(scanSelectionRequest());
    // A subtree that scans never walk.
    blacklist_.insert(ObjId{1, 3, 6, 1, 4, 1, 3224, 7, 9, 5});
    log_message("SNMP logic running", 0);
}

SnmpChecker::~SnmpChecker() = default;

void SnmpChecker::addTimedEvent(const utime& at, std::unique_ptr<queues::event> e) {
    // A multimap puts an element after those of an equal key.
    timed_.emplace(microseconds(at), std::move(e));
}

std::unique_ptr<queues::event> SnmpChecker::takeFirstTimedEvent() {
    if (timed_.empty()) return nullptr;
    auto first = timed_.begin();
    std::unique_ptr<queues::event> e = std::move(first->second);
    timed_.erase(first);
    return e;
}

void SnmpChecker::runLoop() {
    enum Key { kSocket, kSpacing, kQueue, kTimed, kCallbacks };
    io::PrioritySelector<int> selector;
    selector.add(&socket_.receiver, kSocket, 0);
    selector.add(&spacingTimer_, kSpacing, 1);
    selector.add(&queue_.front(), kQueue, 2);
    selector.add(&timedTimer_, kTimed, 3);
    // The count lines of the log's gates fall due as timed callbacks.
    io::Timer callbacks;
    selector.add(&callbacks, kCallbacks, 3);
    meter::publishMetrics();
    control::Init_Ok_Data init;
    init.depend_on = {queues::queue_value{kDatabase}};
    queue_.send(queues::event_of<queues::INIT_OK>(kDaemon, 0, init));
    while (!exit_) {
        timedTimer_.deadline =
            timed_.empty() ? utime_never : fromMicroseconds(timed_.begin()->first);
        spacingTimer_.deadline = spacingDeadline_;
        callbacks.deadline = io::nextCallbackDue();
        if (io::Selectable* ready = selector.wait().first; ready != &callbacks) handleReady(ready);
        io::runDueCallbacks();
    }
    selector.remove(&callbacks);
    selector.remove(&timedTimer_);
    selector.remove(&queue_.front());
    selector.remove(&spacingTimer_);
    selector.remove(&socket_.receiver);
}

void SnmpChecker::handleReady(io::Selectable* ready) {
    if (ready == &socket_.receiver) {
        work_.datagram(*this);
    } else if (ready == &spacingTimer_) {
        work_.spacingDue(*this);
    } else if (ready == &queue_.front()) {
        std::unique_ptr<queues::event> e = queue_.receive();
        if (e) {
            handleEvent(*e);
        } else if (queue_.deadPeer(kDaemon)) {
            exit_ = true;
        }
    } else if (ready == &timedTimer_) {
        std::unique_ptr<queues::event> e = takeFirstTimedEvent();
        if (e) handleEvent(*e);
    } else {
        error::assertFail("Unhandled queue: " + ready->name());
    }
}

void SnmpChecker::handleEvent(queues::event& e) {
    if (meter::handleMetricRequest(e)) return;
    if (tql::IncrementalSubscriber::dispatch(e)) return;
    switch (e.type) {
        case queues::SYS_EXIT:
            shutdown();
            break;
        case queues::RETURN_TQL_SELECT:
            if (!tql::Subscriber::dispatch(e)) selectReply(e);
            break;
        case queues::RETURN_TQL_SELECT_PATCH: {
            if (e.inresponse != checkSelectId_)
                throw error::EFatal("Alert got unsolicited select patch");
            auto& patch =
                static_cast<queues::event_of<queues::RETURN_TQL_SELECT_PATCH>&>(e).payload;
            tql::applySelectPatch(checkResult_, patch.id, patch.patch);
            work_.reconfigureChecks(*this);
            break;
        }
        case queues::RETURN_TQL_SELECT_DELETE_PATCH: {
            if (e.inresponse != checkSelectId_)
                throw error::EFatal("Alert got unsolicited select patch");
            auto& patch =
                static_cast<queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH>&>(e).payload;
            if (tql::applySelectDeletePatch(checkResult_, patch.id)) work_.reconfigureChecks(*this);
            break;
        }
        case queues::RETURN_TQL_CREATE:
            work_.created(*this, e.inresponse,
                          static_cast<queues::event_of<queues::RETURN_TQL_CREATE>&>(e).payload);
            break;
        case queues::RETURN_TQL_DELETE:
            work_.deleted(*this, e.inresponse,
                          static_cast<queues::event_of<queues::RETURN_TQL_DELETE>&>(e).payload);
            break;
        case queues::SNMP_CHECK:
            work_.snmpCheck(*this, static_cast<queues::event_of<queues::SNMP_CHECK>&>(e).payload);
            break;
        case queues::SNMP_TIMEOUT: {
            auto* t = payloadOf<queues::SNMP_TIMEOUT>(e);
            if (t == nullptr) error::assertFail("Snmpcheck got SNMP_TIMEOUT without snmp_Timeout");
            work_.snmpTimeout(*this, t->payload.req_id);
            break;
        }
        case queues::SNMP_OID_PROBE:
            work_.oidProbe(*this, static_cast<queues::event_of<queues::SNMP_OID_PROBE>&>(e).payload,
                           e.inresponse, e.dest);
            break;
        case queues::SNMP_PROBE_TIMEOUT: {
            auto* t = payloadOf<queues::SNMP_PROBE_TIMEOUT>(e);
            if (t == nullptr) {
                error::assertFail(
                    "Snmp OID probe get SNMP_PROBE_TIMEOUT without snmp_probe_timeout");
            }
            work_.probeTimeout(*this, t->payload.req_id);
            break;
        }
        case queues::MESSAGE_EXCEPTION:
            if (const auto* ex = dynamic_cast<const queues::exevent*>(&e)) {
                log_message("SNMP received exevent: " + ex->text, 0);
            } else {
                log_message("SNMP received MESSAGE_EXCEPTION which wasn't a exevent type", 0);
            }
            break;
        default:
            error::assertFail("snmpcheck got unexpected event: " + queues::eventTypeName(e.type));
    }
}

void SnmpChecker::selectReply(queues::event& e) {
    auto& reply = static_cast<queues::event_of<queues::RETURN_TQL_SELECT>&>(e).payload;
    if (e.inresponse != checkSelectId_ && e.inresponse != scanSelectId_)
        throw error::EFatal("Snmpcheck got unsolicited select reply");
    if (reply.status != 0) {
        // A tree the database cannot send (one nested too deep) is mended
        // by moving a branch, after which the subscription brings it: until
        // then the last checks go on and no new scan starts. The database
        // awaits no acknowledgement of a refusal.
        std::string text = "Snmpcheck: error in select (" + std::to_string(reply.status);
        if (!reply.details.empty()) text += ", " + reply.details.front().msg;
        log_message(text + "): keeping the last " +
                        (e.inresponse == checkSelectId_ ? "checks" : "scan list"),
                    0);
        return;
    }
    if (e.inresponse == checkSelectId_) {
        checkResult_ = nullptr;
        if (reply.res.size() == 1) checkResult_ = std::move(reply.res.front());
        work_.reconfigureChecks(*this);
    } else if (!reply.res.empty() && reply.res.front()) {
        work_.initiateScans(*this, *reply.res.front());
    }
    queue_.send(queues::event_of<queues::TQL_ACKNOWLEDGE>(
        kDatabase, queue_.nextSerial(), dbms::Tql_Acknowledge_Data{e.inresponse}));
}

void SnmpChecker::shutdown() {
    log_message("Initiating shutdown", 0);
    for (int32_t serial : {checkSelectId_, mibSelectId_, scanSelectId_}) {
        queues::qdialog<queues::TQL_FORGET>(dbms::Tql_Forget_Data{serial});
    }
    queue_.initiateShutdown();
}

int snmp_main(Work& work) {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    metrics();
    try {
        io::SiblingMessenger sm(kSnmpQueue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        struct ClearParent {
            ~ClearParent() { queues::setParentQueue(nullptr); }
        } clearParent;
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        setStopOnLogMatch(config.stop_on_log_match);
        bool orderly = false;
        {
            SnmpChecker checker(q, config, work);
            checker.runLoop();
            checker.socket().close();
            orderly = sm.finishShutdown();
        }
        return orderly ? 0 : 1;
    } catch (const error::Exception& e) {
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace snmp
