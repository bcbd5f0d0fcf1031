/*
 * Holds the router's view of the grid and keeps it in step with the configuration stored in the
 * database. handleEvent takes the incoming events: subscription results pass through
 * subscriptionUpdate and applyResults to extract_link_conf, which builds new station and link
 * maps, carries over what survived and replaces the old maps. Link reports from the front end go
 * to the link state machine, negotiation packets and grid messages to their own handlers. Timer
 * callbacks find links by id, because a configuration update replaces the link objects.
 */
#include "server/grid/router/router.h"

#include <utility>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/type_name.h"
#include "io/socket.h"
#include "queues/metric_requests.h"

namespace router {

namespace {

// Properties of the grid configuration objects.
constexpr uint32_t kName = 51;
constexpr uint32_t kActive = 502;
constexpr uint32_t kPort = 508;
constexpr uint32_t kGid = 3400;
constexpr uint32_t kSignN = 3410;
constexpr uint32_t kSignE = 3411;
constexpr uint32_t kSignD = 3412;
constexpr uint32_t kCryptN = 3415;
constexpr uint32_t kCryptE = 3416;
constexpr uint32_t kCryptD = 3417;
constexpr uint32_t kMayInitiate = 3431;
constexpr uint32_t kPeerAddress = 3432;
constexpr uint32_t kLinkKeepAlive = 3433;

const tql::id_t kRootDomain{0, 1};

// The reference points into the object, so a value needed after the select result is gone has to
// be copied. P must be the property's actual type.
template <typename P>
const P& property(const tql::select_result_t& object, uint32_t id) {
    return *checked_cast<const P>(&object.getProperty(id));
}

// A null big number is 0.
security::BigNum number(const tql::select_result_t& object, uint32_t id) {
    const auto& p = property<tql::property_bignum_t>(object, id);
    return p.is_null ? security::BigNum() : p.value;
}

bool sameKey(const security::RsaKey& a, const security::RsaKey& b) {
    return a.n == b.n && a.e == b.e && a.d == b.d;
}

}  // namespace

std::string link_state_name(int32_t state) {
    switch (state) {
        case kDown:
            return "down";
        case kConnecting:
            return "connecting";
        case kHandshaking:
            return "handshaking";
        case kEstablished:
            return "established";
        default:
            return "(unknown)";
    }
}

// A factory that hands the local station's name to each handler.
class StationInfoFactory final : public grpc::rpc_handler_factory_base_t {
  public:
    explicit StationInfoFactory(const Router& router) : router_(router) {}
    std::unique_ptr<grpc::RPCHandlerBase> create(int32_t inresponse, uint32_t caller_gid,
                                                 const std::string& args) override {
        // The name is read from the router at each call, so a handler created after a
        // configuration update reports the new name.
        return std::make_unique<RPCgetStationInfo>(inresponse, caller_gid, args,
                                                   router_.local_name);
    }

  private:
    const Router& router_;
};

Router::Router(Environment& env, const control::Server_Configuration_Fields& config,
               double timerScale)
    : env_(env),
      config_(config),
      timer_scale_(timerScale),
      station_info_factory_(std::make_unique<StationInfoFactory>(*this)) {}

// The body runs before any member is destroyed, so stations and links go while the rest of the
// router, which each station was given at construction, still exists.
Router::~Router() {
    stations_.clear();
    links_.clear();
    // The timed callbacks left point into this router.
    io::clearTimedCallbacks();
}

// The tree mirrors what extract_link_conf walks: a domain, its grid configuration, then the
// station and link objects below it. A property that extract_link_conf reads from the grid
// configuration has to be named in the list here.
dbms::Tql_Select_Data Router::gridConfigurationSelect() {
    // The private exponents are secret properties that an all-properties
    // select leaves out: they are named beside the gid and the public keys.
    auto children = tql::select_node_t::create(classid::Dot, 2);
    auto gridConfig = tql::select_node_t::createWithProperties(
        classid::GridConfig, {kGid, kName, kSignN, kSignE, kSignD, kCryptN, kCryptE, kCryptD}, 6);
    gridConfig->addNext(std::move(children));
    auto root = tql::select_node_t::create(classid::Domain, 0);
    root->addNext(std::move(gridConfig));
    dbms::Tql_Select_Data select;
    select.root_ids = {kRootDomain};
    select.pattern = deep_ptr<tql::select_node_t>(std::move(root));
    select.flags = 1;
    select.min_eval_interval = 15;
    return select;
}

void Router::registerProcedures() {
    grpc::registerProcedure(kGetStationInfo, station_info_factory_.get(), env_);
}

// No result means there is no grid configuration, which clears the links. More than one breaks an
// assumption, as the select names a single root.
void Router::applyResults(const tql::select_result_list& results) {
    if (results.empty()) return extract_link_conf(nullptr);
    if (results.size() > 1) error::assertFail("More than one result");
    extract_link_conf(results.front().get());
}

void Router::subscriptionUpdate(const queues::event& e) {
    // subscription_serial_ ties replies to the router's own subscription. Any other reply is
    // fatal, as applying it would replace the grid configuration with unrelated data.
    if (e.inresponse != subscription_serial_) throw error::EFatal("Got unsolicited select reply");
    const auto& reply = static_cast<const queues::event_of<queues::RETURN_TQL_SELECT>&>(e).payload;
    if (reply.status != 0) {
        // A tree the database cannot send (one nested too deep) is mended
        // by moving a branch, after which the subscription brings it: until
        // then the last configuration holds.
        const auto texts = tql::messageTexts(reply.details);
        log("Error in select (" + std::to_string(reply.status) +
            (texts.empty() ? "" : ", " + texts.front()) + "): keeping the last configuration");
        return;
    }
    log("Got new subscription update");
    applyResults(reply.res);
}

void Router::handleEvent(const queues::event& e) {
    if (grpc::dispatch(e, env_)) return;
    if (meter::handleMetricRequest(e)) return;
    using namespace queues;
    switch (e.type) {
        // Shutdown goes one step per reply: forget the subscription, on RETURN_TQL_FORGET shut
        // down the grid system, on RETURN_GRIDSYSTEMSHUTDOWN call initiateShutdown. Setting
        // shutting_down_ first keeps supervise_link from initiating or re-arming links meanwhile.
        case SYS_EXIT: {
            log("Initiating shutdown");
            shutting_down_ = true;
            dbms::Tql_Forget_Data forget;
            forget.req_id_to_forget = subscription_serial_;
            env_.send(event_of<TQL_FORGET>(kDatabase, env_.nextSerial(), forget));
            return;
        }
        case RETURN_TQL_SELECT:
            return subscriptionUpdate(e);
        case RETURN_TQL_FORGET:
            env_.send(event_of<GRIDSYSTEMSHUTDOWN>(kFrontEnd, env_.nextSerial()));
            return;
        case GRIDLINKSTATUSCHANGE: {
            const auto& change = static_cast<const event_of<GRIDLINKSTATUSCHANGE>&>(e).payload;
            link_t* link = findLink(change.linkconfig);
            if (link == nullptr) return log("Got link status change for unknown link. Odd...");
            return change_link_state(*link, change.state, change.supports_keep_alive);
        }
        case GRIDLINKKEEPALIVE: {
            const auto& keepalive = static_cast<const event_of<GRIDLINKKEEPALIVE>&>(e).payload;
            link_t* link = findLink(keepalive.linkconfig);
            if (link == nullptr) return;
            link_log(*link, "Received keep-alive message", 1, true);
            // The front end carries the interval as whole seconds.
            link->peer_interval = utime(static_cast<int32_t>(keepalive.interval), 0);
            return arm_keepalive_timeout(*link);
        }
        case GRIDLINKACTIVITY: {
            const auto& activity = static_cast<const event_of<GRIDLINKACTIVITY>&>(e).payload;
            link_t* link = findLink(activity.linkconfig);
            if (link == nullptr) return;
            // Traffic extends the timeout only once the peer has announced an interval; with 0 the
            // timeout would fall due at once and take a working link down.
            if (link->peer_interval.sec > 0 || link->peer_interval.usec > 0)
                arm_keepalive_timeout(*link);
            return;
        }
        case RETURN_GRIDSYSTEMSHUTDOWN:
            return env_.initiateShutdown();
        case GRIDNSINCOMING: {
            const auto& incoming = static_cast<const event_of<GRIDNSINCOMING>&>(e).payload;
            station_t* station = findStation(incoming.peer_gid);
            if (station == nullptr)
                return log("Received secret negotiation for unknown station... Ignoring.");
            return handle_negotiation_packet(*station, incoming.package);
        }
        case GRIDRECEIVEDMESSAGE: {
            const auto& received = static_cast<const event_of<GRIDRECEIVEDMESSAGE>&>(e).payload;
            return handle_grid_message(received.source_gid, received.payload);
        }
        case SUBSCRIBEEPSECCHANGE:
            subscribers_.insert(e.dest);
            if (debugOn(kStationDebug))
                log("Registered queue " + queueName(e.dest) + " for EPSEC notifications",
                    kStationDebug);
            return;
        default:
            log("Got unexpected event " + eventTypeName(e.type));
    }
}

// ---------------------------------------------------------------------------
// Link configuration.

link_t* Router::findLink(const tql::id_t& id) {
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : it->second.get();
}

station_t* Router::findStation(uint32_t gid) {
    auto it = stations_.find(gid);
    return it == stations_.end() ? nullptr : it->second.get();
}

void Router::extract_link_conf(const tql::select_result_t* root) {
    // An empty result drops the links and resets configured, so the next configuration is handled
    // like the first one, set_local_station included, even if the GID is the same.
    if (root == nullptr || root->children.empty()) {
        configured = false;
        return clear_link_conf();
    }
    if (root->children.size() > 1)
        error::assertFail("More than one domain child in extract_link_conf()");
    const tql::select_result_t& grid = *root->children.front();
    local_sign_key = {number(grid, kSignN), number(grid, kSignE), number(grid, kSignD)};
    local_crypt_key = {number(grid, kCryptN), number(grid, kCryptE), number(grid, kCryptD)};
    const uint32_t previousGid = local_gid;
    local_gid = property<tql::property_gid_t>(grid, kGid).value;
    local_name = property<tql::property_string_t>(grid, kName).value;

    // A null modulus arrives as 0 through number(), so unset and zero keys both lead to the
    // generator request. The update does not wait for the generator and goes on with the empty
    // key.
    if (local_sign_key.n.bitLength() == 0) {
        log("Local station had no signature key - starting key generator");
        env_.send(queues::event_of<queues::REQUEST_SPAWN_PROCESS>(
            kDaemon, env_.nextSerial(), queues::queue_value{kKeyGenerator}));
    }
    if (!configured || local_gid != previousGid) {
        configured = true;
        set_local_station(local_gid);
        // Under a new GID no link state carries over: with the old map empty, the links below take
        // the link_enabled path and start from down.
        links_.clear();
    }

    // The old maps serve as the remainder: whatever is matched is moved out or erased, so what is
    // left after both loops is no longer in the configuration. Until the final assignments,
    // findLink and findStation still look in the old maps.
    std::map<uint32_t, std::unique_ptr<station_t>> newStations;
    std::map<tql::id_t, std::unique_ptr<link_t>> newLinks;
    for (const auto& child : grid.children) {
        if (child->class_ != classid::GridStationConfig) continue;
        const uint32_t g = property<tql::property_gid_t>(*child, kGid).value;
        station_t* station = nullptr;
        bool added = true;
        auto current = stations_.find(g);
        // A station survives only if GID and object id both match. If GID 7 now belongs to another
        // object, a fresh station is made and the old one stays behind for station_deleted.
        if (current != stations_.end() && current->second->object_id == child->id) {
            auto [it, inserted] = newStations.emplace(g, std::move(current->second));
            if (!inserted)
                error::assertFail("Failed to move station GID " + tql::gidToString(g) +
                                  " to new map");
            stations_.erase(current);
            station = it->second.get();
            added = false;
        } else {
            auto& slot = newStations[g];
            if (!slot) slot = std::make_unique<station_t>(*this, g, child->id);
            station = slot.get();
        }
        const security::RsaKey crypt{number(*child, kCryptN), number(*child, kCryptE), {}};
        const security::RsaKey sign{number(*child, kSignN), number(*child, kSignE), {}};
        // Has to be worked out before the assignments below, which would make the old and new keys
        // equal.
        const bool keysChanged =
            !sameKey(crypt, station->crypt_key) || !sameKey(sign, station->sign_key);
        station->crypt_key = crypt;
        station->sign_key = sign;
        if (added)
            station_added(*station);
        else
            station_updated(*station, keysChanged);
    }
    for (const auto& child : grid.children) {
        if (child->class_ != classid::GridLinkConfig) continue;
        // A link to ourselves would make us our own next hop.
        if (property<tql::property_gid_t>(*child, kGid).value == local_gid) {
            log("Ignoring grid link " + property<tql::property_string_t>(*child, kName).value +
                " whose peer is the local station " + tql::gidToString(local_gid));
            continue;
        }
        auto& slot = newLinks[child->id];
        if (!slot) slot = std::make_unique<link_t>();
        link_t& link = *slot;
        link.id = child->id;
        link.name = property<tql::property_string_t>(*child, kName).value;
        link.peer_gid = property<tql::property_gid_t>(*child, kGid).value;
        link.active = property<tql::property_boolean_t>(*child, kActive).value;
        link.may_initiate = property<tql::property_boolean_t>(*child, kMayInitiate).value;
        if (link.may_initiate) {
            const std::string& address =
                property<tql::property_string_t>(*child, kPeerAddress).value;
            (void)property<tql::property_uint_t>(*child, kPort);
            // The lookup result is dropped: the call only gets an unresolvable address into the
            // log, and the link is configured either way.
            try {
                (void)io::resolve(address);
            } catch (const io::EResolv& e) {
                log("When resolving peer address: " + e.text());
            }
        }
        link.keepalive_interval = utime(
            static_cast<int32_t>(property<tql::property_uint_t>(*child, kLinkKeepAlive).value), 0);
        // Matching is by object id, so a renamed link keeps its state and timers.
        auto old = links_.find(child->id);
        if (old == links_.end()) {
            link_enabled(link);
        } else {
            link_updated(*old->second, link);
            links_.erase(old);
        }
    }
    for (auto& [gid, station] : stations_) station_deleted(*station);
    stations_.clear();
    for (auto& [id, link] : links_) link_deleted(*link);
    stations_ = std::move(newStations);
    links_ = std::move(newLinks);
}

// The front end is told nothing here; a link's pending supervision callback later finds its id
// gone and sends the shutdown.
void Router::clear_link_conf() {
    for (auto& [id, link] : links_) link_deleted(*link);
    links_.clear();
}

void Router::link_enabled(link_t& link) {
    log("Link \"" + link.name + "\" enabled");
    link.state = kDown;
    const tql::id_t id = link.id;
    // Supervision is put on a timer due now instead of being called directly: the link is still
    // only in the new map, so supervise_link would take its id for an old link and shut it down.
    add_timer(now(), [this, id] { supervise_link(id); });
}

// Takes over the running state, so an update does not interrupt a link. Supervision is not
// restarted, as the pending callback finds the fresh object by id. The timer handles must move
// along, or going down could no longer cancel those timers.
void Router::link_updated(const link_t& old, link_t& fresh) {
    log("Link \"" + fresh.name + "\" updated");
    fresh.state = old.state;
    fresh.supports_keepalive = old.supports_keepalive;
    fresh.keepalive_timer = old.keepalive_timer;
    fresh.timeout_timer = old.timeout_timer;
}

void Router::link_deleted(const link_t& link) { log("Link \"" + link.name + "\" deleted"); }

// ---------------------------------------------------------------------------
// Shared helpers.

void Router::send(queues::event&& e, queues::queue_t to) {
    e.dest = to;
    env_.send(e);
}

void Router::log(const std::string& text, uint32_t category) const { env_.log(text, category); }

bool Router::debugOn(uint32_t bit) const { return (env_.debugLogMask() & bit) != 0; }

// The scale applies to the duration, not to the clock: with 0.5, the 120 second establishment
// timeout falls due 60 seconds from now.
utime Router::after(const utime& duration) const {
    return utime_add(now(), timer_scale_ == 1.0 ? duration : timevalScale(duration, timer_scale_));
}

io::TimerHandle Router::add_timer(const utime& due, io::TimedCallback callback) {
    return io::scheduleCallback(due, std::move(callback));
}

// Resets the caller's handle, so a later check against kNoTimer does not lead to cancelling the
// same timer twice.
void Router::cancel_timer(io::TimerHandle& handle) {
    io::cancelCallback(handle);
    handle = io::kNoTimer;
}

void Router::putIncident(const tql::id_t& object, const std::string& text, int32_t level) {
    dbms::Put_IncidentLog_Data incident;
    incident.time = now().sec;
    incident.host_id = object;
    incident.text = text;
    incident.level = level;
    env_.send(queues::event_of<queues::PUT_INCIDENTLOG>(kDatabase, 0, incident));
}

}  // namespace router
