#include "server/netscan/netscan_main.h"

#include <cstdio>
#include <deque>
#include <memory>

#include "common/crash.h"
#include "common/errors.h"
#include "common/logging.h"
#include "io/selector.h"
#include "io/sibling_messenger.h"
#include "io/socket.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"
#include "server/netscan/scan_driver.h"
#include "server/netscan/scan_log.h"
#include "server/netscan/snmp_job.h"
#include "tql/subscriber.h"

namespace netscan {

namespace {

constexpr int kNetscanQueue = 15;
constexpr queues::queue_t kDaemon = 0;
constexpr queues::queue_t kDatabase = 2;
constexpr queues::queue_t kSnmp = 7;
constexpr queues::queue_t kBroadcast = 8;

constexpr uint32_t kClassDomain = 3;
constexpr uint32_t kClassNetworkScan = 50;
constexpr uint32_t kClassNetworkScanWork = 59;
constexpr uint32_t kClassMountPoint = 74;
constexpr uint32_t kPropStationLocale = 62;
constexpr uint32_t kPropGid = 3400;

// The scans of every domain with their work objects, also below the mount
// points of the root.
dbms::Tql_Select_Data scansSelect() {
    auto scans = [] {
        auto scan = tql::select_node_t::create(kClassNetworkScan, 6);
        scan->addNext(tql::select_node_t::create(kClassNetworkScanWork, 2));
        return scan;
    };
    auto root = tql::select_node_t::createWithProperties(kClassDomain, {kPropStationLocale}, 1);
    root->addNext(scans());
    auto mount = tql::select_node_t::createWithProperties(kClassMountPoint, {kPropGid}, 0);
    auto mounted = tql::select_node_t::createWithProperties(kClassDomain, {kPropStationLocale}, 1);
    mounted->addNext(scans());
    mount->addNext(std::move(mounted));
    root->addNext(std::move(mount));
    dbms::Tql_Select_Data select;
    select.root_ids = {tql::rootDomainId()};
    select.pattern = std::move(root);
    select.flags = 5;
    select.min_eval_interval = 15;
    return select;
}

class Scanner {
  public:
    Scanner(queues::childqueue& queue, const control::Server_Configuration_Fields& config)
        : queue_(queue), link_(tqlutil::queueLink(queue)), env_(link_) {
        env_.config = config;
        env_.maxScanProcesses = config.max_scan_processes;
        env_.parentQueue = &queue_.front();
        env_.onParentReady = [this] { queueEventDuringScan(); };
        env_.resolve = [](const std::string& name) { return io::resolve(name); };
        env_.sendSnmpProbe = [this](const snmp::Snmp_Oid_Probe_Data& probe) {
            int32_t serial = queue_.nextSerial();
            queue_.send(queues::event_of<queues::SNMP_OID_PROBE>(kSnmp, serial, probe));
            return serial;
        };
    }

    void subscribeNetworkScans() {
        scanSubscription_ = queue_.nextSerial();
        queue_.send(
            queues::event_of<queues::TQL_SELECT>(kDatabase, scanSubscription_, scansSelect()));
    }

    // The main loop; returns when the stream from the daemon has ended.
    void run() {
        io::BareSelector selector;
        selector.add(&queue_.front(), nullptr);
        for (;;) {
            if (!pendingEvents_.empty()) {
                std::unique_ptr<queues::event> e = std::move(pendingEvents_.front());
                pendingEvents_.pop_front();
                handleEvent(*e);
                continue;
            }
            std::unique_ptr<queues::event> e = queue_.receive();
            if (e == nullptr) {
                if (queue_.deadPeer(kDaemon)) return;
                io::waitReady(&queue_.front());
                continue;
            }
            if (meter::handleMetricRequest(*e)) continue;
            handleEvent(*e);
        }
    }

  private:
    void handleEvent(queues::event& e) {
        switch (e.type) {
            case queues::SYS_EXIT:
                log_message("Initiating shutdown");
                queue_.send(queues::event_of<queues::TQL_FORGET>(
                    kDatabase, queue_.nextSerial(), dbms::Tql_Forget_Data{scanSubscription_}));
                break;
            case queues::RETURN_TQL_SELECT:
                selectReply(e);
                break;
            case queues::RETURN_TQL_FORGET:
                queue_.initiateShutdown();
                break;
            default:
                log_message("Got unexpected event " + queues::eventTypeName(e.type));
                break;
        }
    }

    void selectReply(queues::event& e) {
        auto* reply = dynamic_cast<queues::event_of<queues::RETURN_TQL_SELECT>*>(&e);
        if (reply == nullptr) error::assertFail("Dynamic cast failed");
        if (tql::Subscriber::dispatch(e)) return;
        if (e.inresponse != scanSubscription_) {
            log_message("Got unsolicited (or late) select reply");
            return;
        }
        const dbms::Return_Tql_Select_Data& r = reply->payload;
        if (r.status != 0) {
            std::string text = "Error in select (" + std::to_string(r.status);
            if (!r.details.empty()) text += ", " + r.details.front().msg;
            // A tree the database cannot send (one nested too deep) is
            // mended by moving a branch, after which the subscription
            // brings it: until then no new scan starts.
            log_message(text + "): keeping the last scan list");
            return;
        }
        if (logEnabled(kScanDebug)) log_message("Got new subscription update", kScanDebug);
        if (r.res.size() > 1) error::assertFail("More than one result");
        if (r.res.size() == 1 && r.res.front() != nullptr) {
            ScanClaim claim;
            claim.refused = &env_.refused;
            const uint32_t gid = gid_.gid();
            scan_todo(*r.res.front(), claim, gid, gid, link_);
            if (claim.scan != nullptr) do_network_scan(claim, env_);
        }
        queue_.send(queues::event_of<queues::TQL_ACKNOWLEDGE>(
            kDatabase, 0, dbms::Tql_Acknowledge_Data{scanSubscription_}));
    }

    void queueEventDuringScan() {
        std::unique_ptr<queues::event> e = queue_.receive();
        if (e == nullptr) return;
        if (meter::handleMetricRequest(*e)) return;
        if (e->type == queues::SNMP_PROBE_RESULT) {
            handleSnmpProbeResult(
                e->inresponse,
                static_cast<queues::event_of<queues::SNMP_PROBE_RESULT>&>(*e).payload);
            return;
        }
        log_message("Got " + queues::eventTypeName(e->type) + " during scan -> queueing");
        pendingEvents_.push_back(std::move(e));
    }

    queues::childqueue& queue_;
    tqlutil::dbms_link link_;
    ScanEnvironment env_;
    tql::GIDSubscriber gid_;
    int32_t scanSubscription_ = 0;
    std::deque<std::unique_ptr<queues::event>> pendingEvents_;
};

}  // namespace

int netscan_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        io::SiblingMessenger sm(kNetscanQueue, "smem");
        queues::childqueue q(sm);
        queues::setParentQueue(&q);
        io::winsock_init();
        control::Server_Configuration_Fields config;
        queues::getServerConfiguration(config);
        setLogMask(static_cast<uint32_t>(config.log_mask));
        setStopOnLogMatch(config.stop_on_log_match);
        meter::publishMetrics();
        bool orderly = false;
        {
            Scanner scanner(q, config);
            scanner.subscribeNetworkScans();
            log_message("AutoDiscovery logic running");
            control::Init_Ok_Data dependsOn;
            dependsOn.depend_on = {queues::queue_value{kDatabase}, queues::queue_value{kSnmp},
                                   queues::queue_value{kBroadcast}};
            q.send(queues::event_of<queues::INIT_OK>(kDaemon, 0, dependsOn));
            scanner.run();
            orderly = sm.finishShutdown();
        }
        queues::setParentQueue(nullptr);
        return orderly ? 0 : 1;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace netscan
