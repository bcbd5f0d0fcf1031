/*
 * Keeps one MountPoint object for each mount point the database selection reports, and brings it
 * from configuration to a running Sync. A mount point first asks the master station for the
 * identifier of the exported domain, repeats the question after a delay when that fails, and
 * starts a Sync once the identifier is known. Loss of endpoint security, a changed path or
 * station, or the death of the Sync sends it back to an earlier step. At any time it has at most
 * one of a Sync, a retry timer and an open root lookup, which check() enforces on entry and exit.
 */
#include "server/grid/gridsat/satellite.h"

#include <utility>

#include "common/errors.h"
#include "common/property.h"
#include "server/grid/gridsat/sync.h"
#include "tql/property_helpers.h"

namespace gridsat {

namespace {

const char* const kEntry = " on entry to ";
const char* const kExit = " on exit from ";

}  // namespace

MountPointSubscriber::~MountPointSubscriber() = default;

std::unique_ptr<tql::IncrementalSubscriber::Object> MountPointSubscriber::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    return std::make_unique<Domain>(satellite_, nullptr, std::move(node));
}

// The selection asks for nested domains and mount points alone, so any other class is a fatal
// error.
std::unique_ptr<tql::IncrementalSubscriber::Object> MountPointSubscriber::Domain::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    if (node->class_ == cls::domain)
        return std::make_unique<Domain>(satellite_, this, std::move(node));
    if (node->class_ == cls::mountPoint)
        return std::make_unique<MountPoint>(satellite_, this, std::move(node));
    throw error::EFatal("Got unexpected child of Domain: " + tql::className(node->class_));
}

// Registers the object and then runs onUpdate() by hand, so that a new mount point takes the same
// path as a reconfigured one.
MountPoint::MountPoint(Satellite& satellite, Object* parent,
                       std::unique_ptr<tql::select_result_t> node)
    : Object(parent, std::move(node)), satellite_(satellite) {
    record_.id = this->node->id;
    satellite_.mountPoints[record_.id] = this;
    onUpdate(true);
    check(" on exit from constructor ", "MountPoint::MountPoint");
}

// The timer and the open call hold callbacks that capture this object, so both are cancelled
// before it goes.
MountPoint::~MountPoint() {
    check(" in destructor", "");
    sync_.reset();
    if (retry_ != io::kNoTimer) io::cancelCallback(retry_);
    if (getRoot_) satellite_.cancelCall(*getRoot_);
    auto it = satellite_.mountPoints.find(record_.id);
    // A newer object for the same identifier may have overwritten the entry already; that one must
    // stay registered.
    if (it != satellite_.mountPoints.end() && it->second == this) satellite_.mountPoints.erase(it);
}

// All three being unset is legal: the mount point is then waiting for endpoint security.
void MountPoint::check(const char* where, const char* operation) const {
    const char* broken = nullptr;
    if (sync_ && retry_ != io::kNoTimer)
        broken = "sync and retry_callback both set";
    else if (sync_ && getRoot_)
        broken = "sync and handle_get_root both set";
    else if (retry_ != io::kNoTimer && getRoot_)
        broken = "retry_callback and handle_get_root both set";
    if (broken != nullptr)
        error::assertFail(std::string("Class MountPoint invariant broken") + where + operation +
                          ": " + broken);
}

void MountPoint::onUpdate(bool) {
    check(kEntry, "MountPoint::onUpdate");
    // A property that is absent, null or of another type reads as the empty string.
    auto textOf = [this](uint32_t id) {
        std::string text;
        const tql::property_t* p = node->findProperty(id);
        if (p != nullptr && !p->is_null) {
            if (auto* s = dynamic_cast<const tql::property_string_t*>(p)) text = s->value;
        }
        return text;
    };
    record_.name = textOf(prop::name);
    const std::string path = textOf(prop::exportPath);
    uint32_t gid = 0;
    if (const tql::property_t* p = node->findProperty(prop::gid); p != nullptr && !p->is_null) {
        if (auto* g = dynamic_cast<const tql::property_gid_t*>(p)) gid = g->value;
    }
    // The name is not compared: a mount point that is merely renamed keeps its Sync or its lookup.
    if (path == record_.exportPath && gid == record_.gid) {
        check(kExit, "MountPoint::onUpdate");
        return;
    }
    record_.exportPath = path;
    record_.gid = gid;
    if (sync_) {
        satellite_.logToStation(record_.gid,
                                "Stopping synchronization of \"" + record_.exportPath +
                                    "\" because of reconfiguration",
                                1);
        sync_.reset();
    }
    // The old identifier belongs to the old path or station. If it stayed, notifyEpsec() would
    // start a Sync on it instead of asking again.
    record_.masterRootId = NodeId{};
    cancelLookups();
    initiateGetRootId();
    check(kExit, "MountPoint::onUpdate");
}

void MountPoint::cancelLookups() {
    if (retry_ != io::kNoTimer) {
        io::cancelCallback(retry_);
        retry_ = io::kNoTimer;
    }
    if (getRoot_) {
        satellite_.cancelCall(*getRoot_);
        getRoot_.reset();
    }
}

// Expects no Sync, timer or open call. Without endpoint security it leaves nothing scheduled;
// notifyEpsec(true) calls it again later.
void MountPoint::initiateGetRootId() {
    check(kEntry, "MountPoint::initiateGetRootId");
    const std::string gid = tql::gidToString(record_.gid);
    if (!satellite_.hasEpsec(record_.gid)) {
        satellite_.log("Deferring mountpoint uptodate -> no EPSEC confirmation for " + gid);
        check(kExit, "MountPoint::initiateGetRootId");
        return;
    }
    satellite_.log("About to get root ID of mount \"" + record_.exportPath + "\" on " + gid);
    protocol::RPCARGS_getRoot args;
    args.path = record_.exportPath;
    // The handle marks the lookup as open. Each of the three outcomes clears it before doing
    // anything else.
    getRoot_ = satellite_.call<protocol::RPCARGS_getRoot, protocol::RPCRET_getRoot>(
        record_.gid, kGetRoot, args,
        [this](int32_t h, const protocol::RPCRET_getRoot& r) { getRootSuccess(h, r); },
        [this](int32_t h, int32_t code) { getRootFailure(h, code); },
        [this](int32_t, const std::string& text) { getRootBadReply(text); });
    check(kExit, "MountPoint::initiateGetRootId");
}

// Splits the scaled delay into whole seconds and microseconds: 2.5 seconds become sec 2 and usec
// 500000. The caller must have cleared getRoot_, or the invariant breaks.
void MountPoint::scheduleRetry() {
    const double seconds = kRootRetrySeconds * satellite_.timerScale();
    utime delay;
    delay.sec = static_cast<int32_t>(seconds);
    delay.usec = static_cast<int32_t>((seconds - delay.sec) * 1e6);
    retry_ = io::scheduleCallback(utime_add(satellite_.env().now(), delay), [this] { retry(); });
}

// Means that a reply was decoded, not that the master agreed: the result may still be a refusal.
// Whatever does not start a Sync falls through to scheduleRetry().
void MountPoint::getRootSuccess(int32_t, const protocol::RPCRET_getRoot& result) {
    check(kEntry, "MountPoint::getRootSuccess");
    getRoot_.reset();
    const std::string gid = tql::gidToString(record_.gid);
    if (auto* success = dynamic_cast<const protocol::GetRootSuccess*>(result.result.get())) {
        const tql::id_t root = parseDottedNumbers(success->rootId);
        // "7.42" parses to two numbers and becomes the root {7, 42}; "7.42.1" has three and is
        // refused as synthetic.
        if (root.size() == 2) {
            record_.masterRootId = toNodeId(root);
            satellite_.log("Root ID query returned grid-master TQL ID " +
                           nodeText(record_.masterRootId));
            if (sync_) error::assertFail("About to start a second Sync");
            startSync();
            check(kExit, "MountPoint::getRootSuccess");
            return;
        }
        // Not the identifier of a stored domain: a master's data never ends
        // the satellite, so it counts as a refusal.
        satellite_.log(root.size() == 3
                           ? "Got synthetic mountpoint ID: " + tql::id_t::toString(root)
                           : "Malformed mountpoint ID: \"" + success->rootId + "\"");
    } else if (auto* failure =
                   dynamic_cast<const protocol::GetRootFailure*>(result.result.get())) {
        satellite_.log("Cannot mount path \"" + record_.exportPath + "\" from " + gid +
                       ": griderror code " + std::to_string(failure->error));
    } else {
        satellite_.log("Unknown reply from root ID request");
    }
    scheduleRetry();
    check(kExit, "MountPoint::getRootSuccess");
}

void MountPoint::getRootFailure(int32_t, int32_t code) {
    check(kEntry, "MountPoint::getRootFailure");
    getRoot_.reset();
    satellite_.log("Error getting root ID of mount \"" + record_.exportPath + "\" on " +
                   tql::gidToString(record_.gid) + ": " + grpc::errorText(code));
    scheduleRetry();
    check(kExit, "MountPoint::getRootFailure");
}

// Reached from Satellite::handleEvent() when the master's reply cannot be decoded.
void MountPoint::getRootBadReply(const std::string& text) {
    check(kEntry, "MountPoint::getRootBadReply");
    getRoot_.reset();
    satellite_.log("Error getting root ID of mount \"" + record_.exportPath + "\" on " +
                   tql::gidToString(record_.gid) + ": " + text);
    scheduleRetry();
    check(kExit, "MountPoint::getRootBadReply");
}

void MountPoint::retry() {
    check(kEntry, "MountPoint::retry");
    // The timer has fired, so its handle is spent. Left set, it would clash with the lookup
    // started next.
    retry_ = io::kNoTimer;
    initiateGetRootId();
    check(kExit, "MountPoint::retry");
}

// Needs a known masterRootId. The Sync is stored before it starts, so the Satellite can already
// find it by mount point during startFullSync().
void MountPoint::startSync() {
    sync_ = std::make_unique<Sync>(satellite_, record_);
    sync_->startFullSync();
}

void MountPoint::notifyEpsec(bool up) {
    check(kEntry, "MountPoint::notifyEpsec");
    if (up) {
        // A waiting retry is dropped in favour of an immediate attempt. An existing Sync is left
        // running when security is confirmed again.
        cancelLookups();
        if (!sync_) {
            if (!record_.masterRootId.null())
                startSync();
            else
                initiateGetRootId();
        }
    } else {
        if (sync_) {
            satellite_.logToStation(record_.gid,
                                    "Stopping synchronization of \"" + record_.exportPath +
                                        "\" because of lost EPSEC",
                                    1);
            // masterRootId is kept, so the next confirmation can start a Sync without a new
            // lookup.
            sync_.reset();
        }
        cancelLookups();
    }
    check(kExit, "MountPoint::notifyEpsec");
}

// Called from processDeadSyncs(). With endpoint security a new Sync starts at once on the known
// root; without it the mount point waits for notifyEpsec(true).
void MountPoint::syncDead() {
    check(kEntry, "MountPoint::syncDead");
    const bool epsec = satellite_.hasEpsec(record_.gid);
    sync_.reset();
    if (epsec) {
        satellite_.log("Explicitly re-starting synchronization of mountpoint \"" +
                       record_.exportPath + "\" because we believe to still have EPSEC to the master");
        startSync();
    }
    check(kExit, "MountPoint::syncDead");
}

}  // namespace gridsat
