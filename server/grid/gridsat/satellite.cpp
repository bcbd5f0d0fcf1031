/*
 * Connects the satellite's Syncs and mount points to the database, the router and the masters.
 * Once started, it selects the mount points, subscribes to local changes and to endpoint security,
 * and registers the notify procedure. Incoming events pass through handleEvent(), which finds the
 * receiver by the serial of the request being answered; local changes are traced to a Sync through
 * the mount point above the changed object. The serial tables shared with the Syncs therefore have
 * to be updated before a handler runs, as it may send new requests.
 */
#include "server/grid/gridsat/satellite.h"

#include <utility>

#include "common/errors.h"
#include "queues/metric_requests.h"
#include "queues/queue_names.h"
#include "tql/property_helpers.h"
#include "server/grid/gridsat/sync.h"
#include "tql/grid_objects.h"

namespace gridsat {

namespace {

// The process metrics of the mount points; each Sync adds its sub-group.
meter::Group mountpointGroup(nullptr, "mountpoint");

}  // namespace

meter::MilliSecondTiming getNexts(&mountpointGroup, "get_nexts", "ms",
                                  "RPC calls to master during stage I");
meter::IntegerCounter getNextObjs(&mountpointGroup, "get_next_objs", "",
                                  "The number of objects enumerated by the master during stage I");
meter::MilliSecondTiming gets(&mountpointGroup, "gets", "ms", "RPC get calls to master");
meter::MilliSecondTiming puts(&mountpointGroup, "puts", "ms", "RPC put calls to master");

// The dotted form used in logs: {7, 42} gives "7.42".
std::string nodeText(const NodeId& id) {
    return std::to_string(id.first) + "." + std::to_string(id.second);
}

// An empty identifier gives the null node. Any other length than two throws unless lenient is set;
// then {7} gives the null node and {7, 42, 3} is cut to {7, 42}.
NodeId toNodeId(const tql::id_t& id, bool lenient) {
    if (id.size() == 2) return NodeId{id[0], id[1]};
    if (id.empty()) return NodeId{};
    if (!lenient) throw errors::db_anomaly("toNodeId invoked on an id_t of size != 2");
    if (id.size() < 2) return NodeId{};
    return NodeId{id[0], id[1]};
}

// The reverse of toNodeId(): the null node becomes the empty identifier, not {0, 0}.
tql::id_t toId(const NodeId& id) {
    if (id.null()) return {};
    return tql::id_t{id.first, id.second};
}

namespace {

// Makes a separate RPCnotify for each incoming call. The Satellite owns the factory, while the
// registration holds a plain pointer to it.
class NotifyFactory final : public grpc::rpc_handler_factory_base_t {
  public:
    explicit NotifyFactory(Satellite& satellite) : satellite_(satellite) {}
    std::unique_ptr<grpc::RPCHandlerBase> create(int32_t inresponse, uint32_t callerGid,
                                                 const std::string& args) override {
        return std::make_unique<RPCnotify>(satellite_, inresponse, callerGid, args);
    }

  private:
    Satellite& satellite_;
};

std::string typeName(queues::event_t type) { return queues::eventTypeName(type); }

}  // namespace

Satellite::Satellite(Environment& env, const control::Server_Configuration_Fields& config,
                     double timerScale)
    : env_(env),
      config_(config),
      timerScale_(timerScale),
      subscriber_(std::make_unique<MountPointSubscriber>(*this)),
      notifyFactory_(std::make_unique<NotifyFactory>(*this)) {}

Satellite::~Satellite() {
    // Mount points (and their Syncs) go before the tables they use.
    subscriber_.reset();
}

meter::Group& Satellite::metricGroup() { return mountpointGroup; }

// Mount points may appear before the router has confirmed any station. Their lookups are then
// deferred, and the confirmation arriving through epsecChange() sets them going.
void Satellite::start(const std::set<uint32_t>& reparentable) {
    reparentableClasses = reparentable;
    setSyncEnabled(true);
    env_.send(queues::event_of<queues::SUBSCRIBEEPSECCHANGE>(kRouter, 0,
                                                             router::SubscribeEpsecChange_Data{}));
    grpc::registerProcedure(kNotify, notifyFactory_.get(), env_);
}

void Satellite::setSyncEnabled(bool enabled) {
    syncEnabled_ = enabled;
    applySyncEnabled();
}

void Satellite::applySyncEnabled() {
    // applied_ remembers what has been carried out, so a repeated request, such as a second
    // SYS_EXIT, neither subscribes nor forgets twice.
    if (syncEnabled_ == applied_) return;
    applied_ = syncEnabled_;
    if (applied_) {
        startMountPointSelection();
        subscribeObjectChanges();
        subscribeAllTsdbUpdates();
    } else {
        stopMountPointSelection();
        if (objectChangeSerial_ != 0) env_.forget(objectChangeSerial_);
        // With the serial at zero, a change report still under way is logged as unsolicited and
        // dropped.
        objectChangeSerial_ = 0;
        unsubscribeAllTsdbUpdates();
    }
}

// One serial goes to both the request and the subscriber; that is how
// IncrementalSubscriber::dispatch() can match the results to the mount point tree.
void Satellite::startMountPointSelection() {
    selectionSerial_ = env_.nextSerial();
    dbms::Tql_Select_Data select;
    select.root_ids = {tql::id_t{0, 1}};
    auto domain = tql::select_node_t::create(cls::domain, 1);
    // These are the three properties MountPoint::onUpdate() reads. One left out here would look
    // empty or zero there.
    domain->addNext(tql::select_node_t::createWithProperties(
        cls::mountPoint, {prop::name, prop::gid, prop::exportPath}, 0));
    select.pattern = deep_ptr<tql::select_node_t>(std::move(domain));
    select.flags = 17;
    select.min_eval_interval = 15;
    env_.send(queues::event_of<queues::TQL_SELECT>(kDatabase, selectionSerial_, select));
    subscriber_->setInResponse(selectionSerial_);
}

void Satellite::stopMountPointSelection() {
    if (selectionSerial_ != 0) env_.forget(selectionSerial_);
    selectionSerial_ = 0;
    subscriber_->setInResponse(0);
}

// The bad-reply handler goes too, since it captures the caller, which may be about to be
// destroyed.
void Satellite::cancelCall(int32_t handle) {
    badReplies_.erase(handle);
    grpc::cancel(handle, true, env_);
}

// Offers the event to the RPC layer, the metrics and the mount point selection in turn, and
// handles by type what none of them takes. An event nobody expects is logged and dropped.
void Satellite::handleEvent(queues::event& e) {
    try {
        if (grpc::dispatch(e, env_)) return;
    } catch (const errors::rpc_error& error) {
        // A reply the master sent that does not decode fails the call that
        // waited for it, not the program.
        auto it = badReplies_.find(e.inresponse);
        // Without a waiting call there is nothing to fail, so the error goes on to the caller.
        if (it == badReplies_.end()) throw;
        // Moved out and erased before it runs, so the handler may change the table and cannot be
        // called twice.
        auto handler = std::move(it->second);
        badReplies_.erase(it);
        handler(e.inresponse, error.message());
        return;
    }
    if (meter::handleMetricRequest(e)) return;
    if (tql::IncrementalSubscriber::dispatch(e)) return;
    switch (e.type) {
        case queues::SYS_EXIT:
            log("Initiating shutdown");
            // Synchronisation is switched off first, while the database can still be told to
            // forget the subscriptions.
            setSyncEnabled(false);
            env_.initiateShutdown();
            return;
        case queues::RETURN_TQL_SELECT:
            if (!offerToReplyTables(e)) log("Got unexpected event " + typeName(e.type));
            return;
        case queues::RETURN_TQL_CREATE:
        case queues::RETURN_TQL_UPDATE:
        case queues::RETURN_TQL_DELETE:
            if (!offerToReplyTables(e)) log("Got unexpected TQL reply: " + typeName(e.type));
            return;
        case queues::RETURN_TQL_SIMPLE_SUBSCRIBE:
            updateNotification(e);
            return;
        case queues::RETURN_ID: {
            auto it = stageTwoRequests.find(e.inresponse);
            if (it == stageTwoRequests.end()) {
                log("Got unexpected Return_Id event");
                return;
            }
            Sync* sync = it->second;
            // Both records of the request are cleared before the reply is handled, so
            // stageTwoReply() is free to register the next request.
            stageTwoRequests.erase(it);
            sync->stage_two_request = 0;
            sync->stageTwoReply(static_cast<queues::event_of<queues::RETURN_ID>&>(e).payload);
            return;
        }
        case queues::EPSECCHANGENOTIFICATION:
            epsecChange(static_cast<queues::event_of<queues::EPSECCHANGENOTIFICATION>&>(e).payload);
            return;
        default:
            if (!offerToReplyTables(e)) log("Got unexpected event " + typeName(e.type));
            return;
    }
}

// Looks the reply's serial up in the get, put and delete tables and passes it to the matching Sync
// method. True means the event was consumed, even if its Sync has gone.
bool Satellite::offerToReplyTables(queues::event& e) {
    using Handler = void (Sync::*)(const NodeId&, queues::event&);
    const std::pair<std::map<int32_t, ReplyEntry>*, Handler> tables[] = {
        {&getReplies, &Sync::localGetReply},
        {&putReplies, &Sync::localPutReply},
        {&deleteReplies, &Sync::localDeleteReply},
    };
    for (const auto& [table, handler] : tables) {
        auto it = table->find(e.inresponse);
        if (it == table->end()) continue;
        // A reply for a Sync that has gone is swallowed; its entry stays.
        if (it->second.sync == nullptr) return true;
        // Copied because the erase destroys the entry, and erased first because the handler may
        // add entries to the same table.
        ReplyEntry entry = it->second;
        table->erase(it);
        (entry.sync->*handler)(entry.key, e);
        return true;
    }
    return false;
}

// Covers everything below the root except operation 3, which sendTsdbSubscription() requests per
// mount. Operation 4 is the one updateNotification() treats as a check-in.
void Satellite::subscribeObjectChanges() {
    objectChangeSerial_ = env_.nextSerial();
    dbms::Tql_Simple_Subscribe_Data s;
    s.root = tql::id_t{0, 1};
    s.classes = {cls::any};
    s.operations = {0, 1, 2, 4};
    // Changes made by this process are left out; otherwise what a Sync stores locally would come
    // back as a local change to propagate.
    s.include_own_operations = false;
    env_.send(queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>(kDatabase, objectChangeSerial_, s));
}

int32_t Satellite::sendTsdbSubscription(const tql::id_t& mount) {
    const int32_t serial = env_.nextSerial();
    dbms::Tql_Simple_Subscribe_Data s;
    s.root = mount;
    s.classes = {cls::any};
    s.operations = {3};
    s.include_own_operations = false;
    env_.send(queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>(kDatabase, serial, s));
    // updateNotification() recognises time-series reports by this table, and unsubscribing finds
    // the serial to forget in it.
    tsdbSubscriptions_[serial] = mount;
    return serial;
}

void Satellite::subscribeTsdbUpdates(const tql::id_t& mount) {
    // This set records which mounts want updates and survives unsubscribeAllTsdbUpdates(), so that
    // subscribeAllTsdbUpdates() can open them again.
    tsdbMounts_.insert(mount);
    trace("Subscribing for TSDB updates under mount " + tql::id_t::toString(mount));
    sendTsdbSubscription(mount);
}

void Satellite::subscribeAllTsdbUpdates() {
    for (const tql::id_t& mount : tsdbMounts_) {
        // A mount may have one open subscription at most. With two, unsubscribeTsdbUpdates() would
        // forget just the first.
        for (const auto& [serial, id] : tsdbSubscriptions_)
            if (id == mount) error::assertFail("Subscription already active...");
        trace("Bulk subscribing for TSDB updates under mount " + tql::id_t::toString(mount));
        sendTsdbSubscription(mount);
    }
}

void Satellite::unsubscribeTsdbUpdates(const tql::id_t& mount) {
    tsdbMounts_.erase(mount);
    for (auto it = tsdbSubscriptions_.begin(); it != tsdbSubscriptions_.end(); ++it) {
        if (it->second != mount) continue;
        trace("Unsubscribing from TSDB updates under mount " + tql::id_t::toString(mount));
        // Saved before the erase invalidates the iterator. The return below also keeps the loop
        // from advancing it.
        const int32_t serial = it->first;
        tsdbSubscriptions_.erase(it);
        env_.forget(serial);
        return;
    }
}

void Satellite::unsubscribeAllTsdbUpdates() {
    const std::map<int32_t, tql::id_t> open = std::move(tsdbSubscriptions_);
    // A moved-from map has unspecified contents, so it is cleared explicitly.
    tsdbSubscriptions_.clear();
    for (const auto& [serial, mount] : open) {
        trace("Bulk unsubscribing from TSDB updates under mount " + tql::id_t::toString(mount));
        env_.forget(serial);
    }
}

// The serial decides what kind of report this is, and the object's path decides which Sync
// receives it. Changes outside a mount point, or below one without a Sync, are dropped.
void Satellite::updateNotification(queues::event& e) {
    auto& n = static_cast<queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>&>(e).payload;
    enum class Kind { objectChange, timeSeries, checkin } kind;
    if (objectChangeSerial_ != 0 && e.inresponse == objectChangeSerial_)
        kind = n.operation == 4 ? Kind::checkin : Kind::objectChange;
    else if (tsdbSubscriptions_.count(e.inresponse) != 0)
        kind = Kind::timeSeries;
    else {
        log("Got unsolicited simple subscription");
        return;
    }
    // The database reports the object first, then each parent up to the
    // root: the mount point is one of the object's ancestors.
    if (n.obj_path.empty()) return;
    const tql::id_t changed = n.obj_path.front().id;
    const tql::path_entry_t* mount = nullptr;
    // Starts at 1 to skip the object itself, so a change to a mount point does not count as a
    // change below it. For a path of object, domain, mount point, domain the search stops at index
    // 2; with nested mounts the nearest wins.
    for (std::size_t i = 1; i < n.obj_path.size(); ++i)
        if (static_cast<uint32_t>(n.obj_path[i].class_) == cls::mountPoint) {
            mount = &n.obj_path[i];
            break;
        }
    if (mount == nullptr) return;
    Sync* sync = findSyncByMount(mount->id);
    if (sync == nullptr) return;
    switch (kind) {
        case Kind::objectChange:
            // Lenient, so a change reported for {7, 42, 3} marks the node {7, 42}. The other two
            // kinds pass the full identifier on.
            sync->markForPropagation(toNodeId(changed, true));
            return;
        case Kind::timeSeries:
            sync->timeSeriesUpdated(changed);
            return;
        case Kind::checkin:
            sync->propagateCheckin(changed);
            return;
    }
}

// The set of confirmed stations is updated before the mount points are told, because their lookup
// asks hasEpsec() and is deferred if the answer is no.
void Satellite::epsecChange(const router::EpsecChangeNotification_Data& n) {
    gridobj::setStationVersion(n);
    if (n.confirmed)
        epsecStations_.insert(n.gid);
    else
        epsecStations_.erase(n.gid);
    // notifyEpsec may destroy and create Syncs but never mount points.
    std::vector<MountPoint*> affected;
    for (const auto& [id, mp] : mountPoints)
        if (mp->record().gid == n.gid) affected.push_back(mp);
    for (MountPoint* mp : affected) {
        trace("Endpoint security changed - checking that mountpoint is up to date");
        mp->notifyEpsec(n.confirmed != 0);
    }
}

void Satellite::processDeadSyncs() {
    while (!deadSyncs.empty()) {
        const tql::id_t id = *deadSyncs.begin();
        // Removed before syncDead(), which may start a new Sync for the same mount point. Should
        // that one die at once, its new entry is kept and the loop picks it up.
        deadSyncs.erase(deadSyncs.begin());
        auto it = mountPoints.find(id);
        if (it != mountPoints.end())
            it->second->syncDead();
        else
            log("Synchronization object for mountpoint " + tql::id_t::toString(id) +
                " failed, but now we lost it?!?");
    }
}

// Null both for an unknown mount point and for one that has no Sync at the moment.
Sync* Satellite::findSyncByMount(const tql::id_t& id) const {
    auto it = mountPoints.find(id);
    return it == mountPoints.end() ? nullptr : it->second->sync();
}

// Matches on station and root together, since root identifiers from different masters may
// coincide. The result is null as well when the mount point matches but has no Sync.
Sync* Satellite::findSyncByMasterRoot(uint32_t gid, const NodeId& root) const {
    for (const auto& [id, mp] : mountPoints)
        if (mp->record().gid == gid && mp->record().masterRootId == root) return mp->sync();
    return nullptr;
}

// Finds the station's configuration object under the root's grid configuration by its gid and
// attaches the incident to it. If there is none, the text goes to the process log so that it is
// not lost.
void Satellite::logToStation(uint32_t gid, const std::string& text, int32_t level) {
    auto domain = tql::select_node_t::create(cls::domain, 0);
    auto config = tql::select_node_t::create(cls::gridConfig, 0);
    tql::condition_list where;
    where.push_back(
        tql::condition_t{tql::property_ptr(std::make_unique<tql::property_gid_t>(prop::gid, gid)),
                         tql::REL_EQ});
    config->addNext(tql::select_node_t::createWithWhere(cls::gridStationConfig, where, 0));
    domain->addNext(std::move(config));
    std::unique_ptr<tql::select_result_t> root =
        tqlutil::selectOne(tql::id_t{0, 1}, std::move(domain), 0, env_.database());
    const tql::select_result_t* station = nullptr;
    // The result mirrors the pattern: domain, grid configuration, station. Either of the lower
    // levels may be missing.
    if (root && !root->children.empty() && root->children.front() &&
        !root->children.front()->children.empty())
        station = root->children.front()->children.front().get();
    if (station == nullptr) {
        log("Unable to get gridconfig object for log to station GID " + tql::gidToString(gid));
        log("Would have logged: \"" + text + "\"");
        return;
    }
    dbms::Put_IncidentLog_Data line;
    line.time = env_.now().sec;
    line.host_id = station->id;
    line.text = text;
    line.level = level;
    env_.send(queues::event_of<queues::PUT_INCIDENTLOG>(kDatabase, 0, line));
    log(tql::gidToString(gid) + ": " + text);
}

// Answers a master's notice that an object changed: 0 when a Sync took it, 1 when no Sync matches,
// 2 when an identifier is malformed. With id "7.42" and mountId "3.9", the Sync for root {3, 9} at
// the calling station is told about {7, 42}.
grpc::progress_t RPCnotify::start() {
    const std::string& idText = args->id;
    const std::string& mridText = args->mountId;
    const std::string caller = tql::gidToString(callerGid);
    result->error = 0;
    try {
        const tql::id_t id = parseDottedNumbers(idText);
        const tql::id_t mrid = parseDottedNumbers(mridText);
        satellite_.trace("Received notify on ID " + idText + ", MRID:" + mridText +
                         " allegedly mounted from " + caller);
        // A one-number mrid is malformed too: the master's data never ends
        // the satellite.
        if (id.empty() || mrid.size() != 2) {
            satellite_.log("Ignoring malformed id/mrid pair: (" + idText + "/" + mridText +
                           ") from " + caller);
            result->error = 2;
            return grpc::kFinished;
        }
        Sync* sync = satellite_.findSyncByMasterRoot(callerGid, toNodeId(mrid));
        if (sync != nullptr) {
            sync->masterNotify(id);
            result->error = 0;
        } else {
            satellite_.log("No Sync object for GID:" + caller + ",MRID:" + mridText + " (for id " +
                           idText + ")");
            result->error = 1;
        }
    } catch (const error::EParseError& e) {
        satellite_.log("In handle_rpc_notify(master=" + caller + "): " + e.message());
        result->error = 2;
    }
    return grpc::kFinished;
}

// start() finishes the call on all its paths, so no further step is expected and reaching this is
// fatal.
grpc::progress_t RPCnotify::next(const grpc::progress_t&, const queues::event&) {
    throw error::EFatal("notify next called");
}

}  // namespace gridsat
