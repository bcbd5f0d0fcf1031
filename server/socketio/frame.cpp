#include "server/socketio/frame.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "common/crash.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/port_number.h"
#include "io/sibling_messenger.h"
#include "platform/process_init.h"
#include "platform/spawn.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "queues/qdialog.h"
#include "queues/queue_names.h"
#include "queues/tql_codec.h"
#include "server/socketio/admission.h"
#include "server/socketio/agent_checkin.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/connection.h"
#include "server/socketio/front_end.h"
#include "server/socketio/grid_hooks.h"
#include "server/socketio/handlers.h"
#include "server/socketio/hierarchy.h"
#include "server/socketio/sessions.h"
#include "server/socketio/timed_callbacks.h"
#include "tql/frontend_tables.h"
#include "tql/incremental_subscriber.h"
#include "tql/sibling_requests.h"

namespace socketio {

namespace {

// The loop's wakes are gathered two milliseconds at a time once it wakes
// more than 3,000 times a second: some hundreds of check-ins a second, where
// one wake then finds several agents' messages and siblings' answers. A few
// agents checking in, or one client however busy, leave it below that, and
// waits that answer them at once.
constexpr std::chrono::microseconds kGatherPeriod{2000};
constexpr unsigned kGatherRate = 3000;
// A user's client (the web interface's programs, kvquery) or another server
// of the grid asks again as soon as it is answered, each round trip in turn:
// for this long after each of its messages the loop does not pause, so that
// agents' load does not slow every page and script by a pause a request.
constexpr std::chrono::microseconds kClientHold{10000};

// The front end's sibling events go to these queues; its INIT_OK names
// the programs it needs: the scheduler, the database, the alarm keeper and
// the broadcaster.
constexpr queues::queue_t kDaemon = 0;
constexpr queues::queue_t kScheduler = 1;
constexpr queues::queue_t kDatabase = 2;
constexpr queues::queue_t kTimeSeriesQueue = 20;
constexpr queues::queue_t kDependencies[] = {1, 2, 5, 8};
// comment, stationLocale.
constexpr uint32_t kSelfServiceProperties[] = {524, 62};

// The descriptors the loop keeps beside those of its connections, and the
// refused newcomers it holds however few descriptors the places leave.
constexpr std::size_t kLoopDescriptors = 64;
constexpr std::size_t kLeastHeld = 16;

std::unique_ptr<PackageLibrary>& library() {
    static std::unique_ptr<PackageLibrary> current;
    return current;
}

void debug(const std::string& text) {
    if (debugEnabled()) logDebug(text);
}

const tql::select_result_list& selectResults(const queues::event& e, int32_t& status) {
    const auto& payload =
        static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(e).payload;
    status = payload.status;
    return payload.res;
}

void forget(int32_t serial) { queues::qdialog<queues::TQL_FORGET>(dbms::Tql_Forget_Data{serial}); }

}  // namespace

NameTables& nameTables() {
    static NameTables tables;
    return tables;
}

std::set<uint32_t>& domainSelfServiceProperties() {
    static std::set<uint32_t> properties;
    return properties;
}

const PackageLibrary* currentPackageLibrary() { return library().get(); }

int64_t runExpirySweep() {
    const int64_t now = utime_now().sec;
    int64_t earliest = std::numeric_limits<int64_t>::max();
    frontend::ConnectionList& states = frontend::connectionList();
    for (auto it = states.begin(); it != states.end();) {
        ProtocolState* state = *it;
        // A killed state leaves the list: step on first.
        ++it;
        if (state->mayPeerWaitExpire(now) || state->mayIdleExpire(now))
            killConnection(state);
        else
            earliest = std::min(earliest, state->expiryTime());
    }
    return earliest;
}

Frame::Frame(queues::childqueue* queue, std::function<utime()> now)
    : queue_(queue), refused_(std::move(now)) {}

Frame::~Frame() {
    if (hierarchyLinkSet_) hierarchyManager().setLink(nullptr);
    if (!inSelector_) return;
    FrontEndSelector& s = selector();
    s.remove(&callbackTimer_);
    s.remove(&expiryTimer_);
    s.remove(&refused_.timer);
    s.remove(&frontend::housekeepingTimer());
    if (listener_ != nullptr) s.remove(listener_.get());
    if (queue_ != nullptr) s.remove(&queue_->front());
}

void Frame::listen(uint16_t port, uint32_t address) {
    listener_ = std::make_unique<io::ListenSocket>(port, address, kListenBacklog);
}

void Frame::addToSelector() {
    FrontEndSelector& s = selector();
    if (queue_ != nullptr) s.add(&queue_->front(), nullptr, 1);
    if (listener_ != nullptr) s.add(listener_.get(), nullptr, listenerRank_);
    s.add(&frontend::housekeepingTimer(), nullptr, 3);
    s.add(&callbackTimer_, nullptr, 3);
    s.add(&expiryTimer_, nullptr, 3);
    s.add(&refused_.timer, nullptr, 3);
    inSelector_ = true;
}

void Frame::setUpFrontEnd() {
    control::Server_Configuration_Fields& config = configuration();
    queues::getServerConfiguration(config);
    setLogMask(static_cast<uint32_t>(config.log_mask));
    setStopOnLogMatch(config.stop_on_log_match);
    storeCurrentTime();
    startAgentConfRateLimiter();

    log_message("Attempt bind on port " + std::to_string(config.socketio_bind_port));
    try {
        const std::optional<uint16_t> port = ports::portOf(config.socketio_bind_port);
        if (!port) throw error::EFatal("bind: " + ports::notAPortText(config.socketio_bind_port));
        listen(*port, htonl(INADDR_ANY));
    } catch (const error::Exception& e) {
        // The socket's text names neither the port nor where it was chosen;
        // the one who started the server needs both to pick another. The
        // system's text is what follows the failed step's name.
        const std::string text = e.message();
        const std::size_t cause = text.find(": ");
        log_message("The front end cannot listen on port " +
                    std::to_string(config.socketio_bind_port) + " (socketio_bind_port): " +
                    (cause == std::string::npos ? text : text.substr(cause + 2)));
        throw;
    }

    debug("Subscribing to domain user hierarchy etc.");
    hierarchySerial_ = subscribeHierarchy(*queue_);
    gridSerial_ = subscribeGridConfiguration(*queue_);
    // A domain made a moment ago is not in the hierarchy until the
    // database has sent it again: a create below it is checked by asking
    // the database for the missing parents instead of being refused.
    hierarchyLink_ = tqlutil::queueLink(*queue_);
    hierarchyManager().setLink(&hierarchyLink_);
    hierarchyLinkSet_ = true;

    debug("Scheduling cleanup jobs");
    scheduleTidy(-1);

    library() = std::make_unique<PackageLibrary>(config.agent_package_path);
    frontend::housekeepingTimer().deadline =
        utime_add(utime_now(), frontend::interval(frontend::Interval::housekeeping));

    buildOldAgentTables();
    meter::publishMetrics();

    queues::event_of<queues::INIT_OK> init(kDaemon, 0);
    for (queues::queue_t q : kDependencies) init.payload.depend_on.insert({q});
    queue_->send(init);

    fetchNames();
    fillUserCapabilityProperties();
    domainSelfServiceProperties().insert(std::begin(kSelfServiceProperties),
                                         std::end(kSelfServiceProperties));

    std::unique_ptr<queues::event> reply = queue_->waitForReply(hierarchySerial_, kDatabase);
    if (reply == nullptr) throw error::EFatal("await returning null event");
    if (reply->type != queues::RETURN_TQL_SELECT)
        throw error::EFatal("Unexpected answer to the hierarchy select: " +
                            queues::eventTypeName(reply->type));
    applyHierarchy(*reply);

    subscribeAgentChecks("agentchecks");
}

void Frame::fetchNames() {
    NameTables& names = nameTables();
    names = NameTables{};
    names.classNames = tql::requestClassNames();
    for (std::size_t n = 0; n < names.classNames.size(); ++n)
        names.classNumbers.emplace(names.classNames[n], static_cast<uint32_t>(n));
    const std::vector<dbms::Tql_Property_Name> properties = tql::requestPropertyNames();
    for (const auto& p : properties) {
        names.propertyNames.emplace(p.id, p.name);
        names.propertyNumbers.emplace(p.name, p.id);
    }
    log_message("Received " + std::to_string(properties.size()) + " properties from dbms");
}

io::Selectable* Frame::turn() {
    // Expiry counts whole seconds: one sweep a second finds every state that
    // has come due. A turn within the second of the last sweep wakes the
    // loop at the next second at the latest, for a state that this second
    // made due sooner than the sweep knew.
    const int64_t now = utime_now().sec;
    int64_t expiry = std::numeric_limits<int64_t>::max();
    if (now != lastSweep_ || now >= nextExpiry_) {
        nextExpiry_ = expiry = runExpirySweep();
        lastSweep_ = now;
    } else {
        expiry = std::min(nextExpiry_, lastSweep_ + 1);
    }
    expiryTimer_.deadline = expiry == std::numeric_limits<int64_t>::max()
                                ? utime_never
                                : utime(static_cast<int32_t>(expiry), 0);
    callbackTimer_.deadline = nextCallbackDue();
    auto [ready, state] = selector().wait();
    storeCurrentTime();
    io::Selectable* other = nullptr;
    if (state != nullptr) {
        const ConnectionKind kind = state->connectionKind();
        if (kind == ConnectionKind::client || kind == ConnectionKind::gridLink)
            io::holdGathering(kClientHold);
        state->onActivity(ready);
        if (state->isDone()) delete state;
    } else if (queue_ != nullptr && ready == &queue_->front()) {
        handleParentEvent();
    } else if (listener_ != nullptr && ready == listener_.get()) {
        accept();
    } else if (ready == &frontend::housekeepingTimer()) {
        rescanPackages();
    } else if (ready == &refused_.timer) {
        refused_.releaseDue();
    } else if (ready != &callbackTimer_ && ready != &expiryTimer_) {
        other = ready;
    }
    runDueCallbacks();
    return other;
}

void Frame::run() {
    // Every turn ends in the selector's wait: what a check-in sends its
    // siblings leaves in one write per sibling, not one per message.
    io::setTurnsEndInWaits(true);
    // Under a crowd of agents their messages and the siblings' answers come
    // one by one, each of which would wake the loop on its own.
    io::gatherWaits(kGatherPeriod, kGatherRate);
    while (!leave_) turn();
    refused_.clear();
    io::gatherWaits(std::chrono::microseconds(0), 0);
    io::setTurnsEndInWaits(false);
}

void closeAllConnections() {
    frontend::ConnectionList& states = frontend::connectionList();
    while (!states.empty()) {
        ProtocolState* state = states.front();
        // The messenger no longer carries messages: the database learns of
        // an unfinished check-in from its own end of the shutdown.
        if (auto* ber = dynamic_cast<BerProtocolState*>(state)) ber->checkinActive = false;
        state->abort();
        delete state;
    }
}

namespace {

// The places of the connections that have not finished negotiating that
// one sharer (a local owner, or a remote peer's address) holds before,
// while they are all held, its newcomers take only its own: a part of
// their third.
std::size_t placesPerSharer(std::size_t newcomers) {
    return std::max<std::size_t>(1, newcomers / 4);
}

// The newcomers refused for want of a place, and the connections still
// negotiating closed for newcomers, told to the operator in one line at
// the end of kNewcomersFolded seconds from the first of them, with the
// sharers of those newcomers (a refusal is the refused newcomer's, a close
// the newcomer's that took the place; a local one by its owner, "uid N",
// as its other lines are counted): a flood of them writes a line every
// few seconds at most.
class NewcomerLines {
  public:
    static constexpr int32_t kNewcomersFolded = 10;

    void refused(const std::string& sharer, const utime& now) {
        ++refused_;
        count(sharer, now);
    }
    void closed(const std::string& sharer, const utime& now) {
        ++closed_;
        count(sharer, now);
    }

  private:
    void count(const std::string& sharer, const utime& now) {
        std::string source = sharer;
        if (source.size() >= 2 && source.front() == '[' && source.back() == ']')
            source = source.substr(1, source.size() - 2);
        sources_.add(source);
        if (!armed_) {
            armed_ = true;
            io::scheduleCallback(utime(now.sec + kNewcomersFolded, now.usec), [this] { write(); });
        }
    }
    void write() {
        log_message(std::to_string(refused_) + " newcomers refused, " + std::to_string(closed_) +
                        " negotiating connections closed for newcomers in " +
                        std::to_string(kNewcomersFolded) + " s; " + sources_.describe(),
                    0);
        refused_ = 0;
        closed_ = 0;
        sources_.clear();
        armed_ = false;
    }
    int64_t refused_ = 0;
    int64_t closed_ = 0;
    logging::SourceTally sources_;
    bool armed_ = false;
};

NewcomerLines& newcomerLines() {
    static NewcomerLines lines;
    return lines;
}

}  // namespace

void Frame::accept() {
    try {
        auto connection = std::make_unique<SocketConnection>(*listener_);
        const std::string peer = connection->describe();
        // The local accounts all connect from the loopback or the host's
        // own addresses: one's crowd of silent sockets must not take the
        // places of another's newcomers, so they share by owner; the lines
        // still name the newcomers by address.
        const std::string sharer = socketio::sharerOf(peer, connection->localOwner());
        // Peers that have not finished negotiating get a third of the
        // places (at least one), so that silent sockets never take them
        // all; once that third is held, a newcomer takes the place of the
        // one that has waited longest for its peer.
        const std::size_t limit = configuration().socketio_max_connections;
        const std::size_t newcomers = std::max<std::size_t>(1, limit / 3);
        const bool full = frontend::connectionList().size() >= limit;
        // With every place held (by logins that wait for their check, and
        // by clients that negotiated and have yet to say what they want), a
        // newcomer still takes the place of one of those that keeps
        // silent, so that a flood of local clients cycling through
        // their logins never shuts an agent or a user out.
        const socketio::NewcomerPlace place =
            socketio::placeForNewcomer(sharer, newcomers, placesPerSharer(newcomers), full);
        // Refusals, like displacements, wait their turn behind the
        // connections' traffic: a flood of newcomers refused at once would
        // otherwise keep the loop from serving those that have a place.
        rankListener(!place.taken || place.displaced != nullptr || full);
        if (!place.taken || (full && place.displaced == nullptr)) {
            debug("socketio_max_connections reached");
            newcomerLines().refused(sharer, utime_now());
            holdRefused(std::move(connection));
            return;
        }
        if (place.displaced != nullptr) {
            debug("Closing the oldest connection still negotiating from " +
                  place.displaced->describe() + " for a newcomer");
            newcomerLines().closed(sharer, utime_now());
            killConnection(place.displaced);
        }
        new BerProtocolState(std::move(connection), nullptr);
    } catch (const error::Exception& e) {
        debug("accept has failed: " + e.text());
    }
}

void Frame::holdRefused(std::unique_ptr<SocketConnection> c) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        files.rlim_cur = 1024;
    // Each place holds its socket; the loop holds its listener, logs,
    // selector and the messenger's pool and signals.
    const std::size_t reserve = configuration().socketio_max_connections + kLoopDescriptors;
    const auto limit = static_cast<std::size_t>(files.rlim_cur);
    refused_.hold(std::move(c), limit > reserve + kLeastHeld ? limit - reserve : kLeastHeld);
}

void Frame::rankListener(bool contended) {
    const unsigned rank = contended ? CONNECTION_PRIORITY : 0;
    if (rank == listenerRank_) return;
    listenerRank_ = rank;
    if (!inSelector_ || listener_ == nullptr) return;
    FrontEndSelector& s = selector();
    s.remove(listener_.get());
    s.add(listener_.get(), nullptr, rank);
}

void Frame::rescanPackages() {
    library().reset();
    library() = std::make_unique<PackageLibrary>(configuration().agent_package_path);
    frontend::housekeepingTimer().deadline =
        utime_add(utime_now(), frontend::interval(frontend::Interval::housekeeping));
}

void Frame::scheduleTidy(int32_t payload) {
    scheduler::Schedule_Event_Relative_Data request;
    request.time = utime(kTidyDelaySeconds, 0);
    request.ev =
        deep_ptr<queues::event>(std::make_unique<queues::event_of<queues::SOCKETIO_TIDY_CACHES>>(
            kFrontEndQueue, 0, payload));
    queue_->send(queues::event_of<queues::SCHEDULE_EVENT_RELATIVE>(kScheduler, 0, request));
}

void Frame::handleParentEvent() {
    std::unique_ptr<queues::event> e = queue_->receive();
    if (e == nullptr) {
        if (queue_->deadPeer(kDaemon)) leave_ = true;
        return;
    }
    if (tql::IncrementalSubscriber::dispatch(*e)) return;
    if (meter::handleMetricRequest(*e)) return;
    if (grpc::dispatchRpcReply(*e)) return;
    handleEvent(*e);
}

void Frame::applyHierarchy(const queues::event& e) {
    int32_t status = 0;
    const tql::select_result_list& results = selectResults(e, status);
    if (status != 0) {
        // A tree the database cannot send (one nested too deep, say, made
        // before such trees were refused) is mended by moving a branch up:
        // the front end goes on serving with the tree it has (the root
        // domain alone at start, so that its administrator can log in to
        // mend it), as the subscription stays and a later change sends the
        // whole tree again.
        const auto& payload =
            static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(e).payload;
        log_message("Domain hierarchy update failed with status " + std::to_string(status) + " (" +
                    joinMessages(tql::messageTexts(payload.details)) +
                    "): keeping the last hierarchy");
        enterRootAlone(hierarchyRoot(), hierarchyManager());
        return;
    }
    if (results.size() != 1)
        throw error::EFatal("Select returned " + std::to_string(results.size()) + " results");
    rebuildDomainExports(*results.front());
    rebuildHierarchy(*results.front());
}

void Frame::applyGridConfiguration(const queues::event& e) {
    int32_t status = 0;
    const tql::select_result_list& results = selectResults(e, status);
    if (status != 0)
        throw errors::tql(status,
                          "Grid configuration select returned status " + std::to_string(status));
    if (results.empty()) {
        gridConfiguration().reset();
    } else if (results.size() == 1) {
        const tql::select_result_t& root = *results.front();
        if (root.children.size() == 1) {
            gridConfiguration() = std::make_unique<tql::select_result_t>(*root.children.front());
        } else {
            log_message("Got " + std::to_string(root.children.size()) +
                        " grid configuration objects. Expected one.");
        }
    } else {
        throw error::EFatal("Grid configuration select returned " + std::to_string(results.size()) +
                            " results");
    }
}

void Frame::shutDown() {
    log_message("Initiating shutdown");
    forget(hierarchySerial_);
    forget(gridSerial_);
    queue_->initiateShutdown();
}

void Frame::handleEvent(const queues::event& e) {
    using namespace queues;
    switch (e.type) {
        case SYS_EXIT:
            shutDown();
            return;
        case RETURN_TQL_SELECT:
            if (e.inresponse == hierarchySerial_) return applyHierarchy(e);
            if (e.inresponse == gridSerial_) return applyGridConfiguration(e);
            break;
        case SOCKETIO_TIDY_CACHES:
            expireStaleSessions();
            runExpirySweep();
            scheduleTidy(0);
            return;
        case GRIDLINKINITIATE:
            return initiateLinkByConfig(
                e.dest, static_cast<const event_of<GRIDLINKINITIATE>&>(e).payload.linkconfig);
        case GRIDLINKSHUTDOWN:
            return shutdownGridLink(e);
        case GRIDLINKKEEPALIVE:
            return keepAliveGridLink(e);
        case GRIDSYSTEMSHUTDOWN:
            log_message("Router requested grid protocol shutdown");
            setGridProtocolShutDown();
            abortAllGridLinks();
            gridConfiguration().reset();
            queue_->send(event_of<RETURN_GRIDSYSTEMSHUTDOWN>(e.dest, e.inresponse));
            return;
        case ROUTINGTABLEADD_NHL:
            return routingTableAddNextHop(e);
        case ROUTINGTABLEREMOVE_NHL:
            return routingTableRemoveNextHop(e);
        case ROUTINGTABLEADD_CM:
            return routingTableAddClusterMember(e);
        case ROUTINGTABLEREMOVE_CM:
            return routingTableRemoveClusterMember(e);
        case RPC_CLIENTCALLREQUEST:
            return rpcClientCallRequest(e);
        case RPC_HANDLERREGISTER:
            return rpcHandlerRegister(e);
        case RPC_HANDLERUNREGISTER:
            return rpcHandlerUnregister(e);
        case RPC_PROCEDURECALLREPLY:
            return rpcProcedureCallReply(e);
        case RPC_PROCEDURECALLFAILED:
            return rpcProcedureCallFailed(e);
        case RPC_MESSAGEFORWARD:
            return rpcMessageForward(e);
        case GRIDCLEARTEXTSEND:
        case GRIDSENDMESSAGE: {
            // Both carry the same record.
            const auto& send = static_cast<const event_of<GRIDCLEARTEXTSEND>&>(e).payload;
            if (routingTableReachesDirectly(send.dest_gid)) {
                if (e.type == GRIDCLEARTEXTSEND)
                    gridCleartextSend(send.dest_gid, send.payload);
                else
                    gridSendMessage(send.dest_gid, send.payload);
            } else {
                log_message("Got cleartext send request to GID " + tql::gidToString(send.dest_gid) +
                            " but local node is not transmitter to that GID. Ignoring request");
                dumpRoutingTable();
            }
            return;
        }
        case GRIDSETENDPOINTSECRET:
            return gridSetEndpointSecret(e);
        case GRIDCLEARENDPOINTSECRET:
            return gridClearEndpointSecret(e);
        default:
            break;
    }
    if (dispatchAsyncReply(e) || dispatchParentBlock(e)) return;
    // The store's answer to a check-in whose agent has gone since: nobody
    // takes it, but the store answers again all the same.
    if (e.dest == kTimeSeriesQueue) storeWaits().answered(utime_now());
    debug("Got unhandled event (id=" + std::to_string(e.inresponse) +
          " type=" + eventTypeName(e.type) + ")!");
}

namespace {

grpc::rpc_handler_factory_t<RPCgetVersion> getVersionFactory;

}  // namespace

int socketio_main() {
    platform::initProcess();
    error::installCrashHandler(nullptr);
    if (!io::joinServer("smem")) return 1;
    try {
        frontend::ConnectionMetrics metrics;
        io::SiblingMessenger messenger(kFrontEndQueue, "smem");
        queues::childqueue queue(messenger);
        queues::setParentQueue(&queue);

        log_message("Socket I/O Process is running");
        grpc::registerHandlerFactory(0, &getVersionFactory);
        Frame frame(&queue);
        frame.setUpFrontEnd();
        frame.addToSelector();
        frame.run();

        queues::setParentQueue(nullptr);
        // The daemon's stream ends without our handshake only when the
        // daemon has gone: there is nothing left to complete.
        const bool acknowledged = messenger.shutdownAcknowledged();
        if (acknowledged) messenger.completeShutdown();
        closeAllConnections();
        return acknowledged ? 0 : 1;
    } catch (const error::Exception& e) {
        queues::setParentQueue(nullptr);
        std::fprintf(stderr, "Caught: %s\n", e.text().c_str());
        return 1;
    }
}

}  // namespace socketio
