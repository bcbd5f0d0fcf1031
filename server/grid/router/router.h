// The grid router's state and work: the local station and its keys, the
// link table and each link's state machine with its keep-alive, the
// routing graph that kelvun-socketio's routing table mirrors, the station
// table with its ping, the endpoint-security (EPSEC) negotiation with every
// configured station and the grid messages addressed to the router.
//
// Everything runs on the event loop's thread: one incoming event at a time
// (handleEvent) or one due timed callback (io/timed_callbacks.h). What the
// router needs of its process (sending, the clock, the database dialogs,
// the log) comes through Environment, so that a test can drive it on a
// clock of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/identifiers.h"
#include "common/meter.h"
#include "common/select_tree.h"
#include "common/utime.h"
#include "io/timed_callbacks.h"
#include "protocol/grid_protocol.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"
#include "server/grid/router/rsa.h"
#include "tql/grpc_registry.h"

namespace router {

constexpr queues::queue_t kDaemon = 0;
constexpr queues::queue_t kDatabase = 2;
constexpr queues::queue_t kFrontEnd = 4;
constexpr queues::queue_t kKeyGenerator = 11;
constexpr queues::queue_t kRouterQueue = 16;

// The debug bits of link lines and of station, endpoint-security and
// transmission lines.
constexpr uint32_t kLinkDebug = 0x80000;
constexpr uint32_t kStationDebug = 0x100000;

// The version the router reports of its own station.
constexpr uint32_t kVersionMajor = 3;
constexpr uint32_t kVersionMinor = 8;
constexpr uint32_t kVersionRelease = 0;
constexpr uint32_t kBuildNumber = 5153;

// The procedure the router serves and calls.
constexpr uint16_t kGetStationInfo = 9;

// What the router needs of its process.
class Environment : public grpc::Environment {
  public:
    virtual utime now() const = 0;
    // The synchronous requests to the object database.
    virtual tqlutil::dbms_link& database() = 0;
    // Starts the messenger's shutdown handshake with the daemon.
    virtual void initiateShutdown() = 0;
};

// Link states as kelvun-socketio reports them.
enum LinkState : int32_t { kDown = 0, kConnecting = 1, kHandshaking = 2, kEstablished = 3 };
std::string link_state_name(int32_t state);

struct link_t {
    tql::id_t id;
    std::string name;
    uint32_t peer_gid = 0;
    bool active = false;
    bool may_initiate = false;
    utime keepalive_interval;
    int32_t state = kDown;
    bool supports_keepalive = false;
    // The peer's interval from its last keep-alive; 0 = not known.
    utime peer_interval;
    io::TimerHandle keepalive_timer = io::kNoTimer;
    io::TimerHandle timeout_timer = io::kNoTimer;
};

// EPSEC states.
enum EpsecState : int32_t {
    kNotSecured = 0,
    kNonceSent = 1,
    kNonceAccepted = 2,
    kOfferSent = 3,
    kEstablishedEpsec = 4,
    kConfirmed = 5
};

// The shared secret: key size class 0, 1 or 2 for at most 128, 192 or 256
// bits.
struct endpoint_key_t {
    int32_t key_size = 0;
    security::BigNum key;
};
endpoint_key_t guessKeySize(const security::BigNum& secret);

struct echo_entry_t {
    std::string cookie;
    utime sent;
    int32_t seq = 0;
};

class Router;

// One configured remote station.
class station_t {
  public:
    station_t(Router& router, uint32_t gid, const tql::id_t& object_id);
    // Cancels the retransmissions of the packets still under way.
    ~station_t();
    station_t(const station_t&) = delete;
    station_t& operator=(const station_t&) = delete;

    security::RsaKey crypt_key;
    security::RsaKey sign_key;
    endpoint_key_t endpoint_key;
    uint32_t gid;
    tql::id_t object_id;
    int32_t epsec_state = kNotSecured;
    int64_t state_time = 0;
    security::BigNum nonce;
    uint32_t itime = 0;
    security::BigNum peer_nonce;
    uint32_t peer_itime = 0;
    uint32_t last_time = 0;
    security::BigNum offer;
    std::string nonce_packet;
    std::string offer_packet;
    int32_t echo_seq = 0;
    std::deque<echo_entry_t> echoes;
    int64_t last_activity = 0;
    meter::TimingRecord ping_stats;

    void startEpsecNegotiation();
    void nonceReceived(uint32_t itime, const security::BigNum& nonce);
    void acceptNonceReceived(uint32_t itime, uint32_t rtime, const security::BigNum& nonce);
    void nonceAckReceived(uint32_t irtime);
    void offerReceived(const security::BigNum& offer, const security::BigNum& signature);
    void offerAckReceived(const security::BigNum& offer, const security::BigNum& signature);
    void sendOffer();
    void setEpsecState(int32_t state, uint32_t major, uint32_t minor, uint32_t release,
                       uint32_t buildno);
    void invalidateEpsec();

    void sendEchoRequest();
    void echoReplyReceived(const std::string& cookie);
    void logIncident(const std::string& text, int32_t level);
    void getStationInfoSuccess(int32_t handle, const protocol::RPCRET_getStationInfo& reply);
    void getStationInfoFailure(int32_t handle, int32_t code);

  private:
    void debug(const std::string& text) const;
    // The message padded and enciphered under the station's public key.
    std::string packet(const protocol::BerValue& message) const;
    void callGetStationInfo();
    void notifySubscribers(bool confirmed, uint32_t major, uint32_t minor, uint32_t release,
                           uint32_t buildno);
    uint32_t nowSeconds() const;

    Router& router_;
};

class Router {
  public:
    // The timer durations are multiplied by timerScale (1 in service).
    Router(Environment& env, const control::Server_Configuration_Fields& config,
           double timerScale = 1.0);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    Environment& env() { return env_; }
    const control::Server_Configuration_Fields& config() const { return config_; }

    // ---- the process (router_main) ----
    // The grid configuration's subscription.
    static dbms::Tql_Select_Data gridConfigurationSelect();
    void setSubscriptionSerial(int32_t serial) { subscription_serial_ = serial; }
    int32_t subscriptionSerial() const { return subscription_serial_; }
    // The results of the subscription's reply: none, one, or an assertion.
    void applyResults(const tql::select_result_list& results);
    // Registers getStationInfo with the station's call transport.
    void registerProcedures();
    // One event from the queue.
    void handleEvent(const queues::event& e);
    bool shuttingDown() const { return shutting_down_; }

    // ---- link configuration ----
    void extract_link_conf(const tql::select_result_t* root);
    void clear_link_conf();
    const std::map<tql::id_t, std::unique_ptr<link_t>>& links() const { return links_; }
    link_t* findLink(const tql::id_t& id);

    // ---- link state machine ----
    void supervise_link(const tql::id_t& id);
    void change_link_state(link_t& link, int32_t state, bool supportsKeepAlive);
    void send_keepalive(const tql::id_t& id);
    void arm_keepalive_timeout(link_t& link);
    void keepalive_timeout(const tql::id_t& id);
    bool link_is_up(int32_t state);
    void link_log(const link_t& link, const std::string& text, int32_t level, bool debugOnly);

    // ---- routes and transmission ----
    void set_local_station(uint32_t gid);
    void link_from_down(const tql::id_t& id, const link_t& link);
    void link_to_down(const tql::id_t& id, const link_t& link);
    void transmit_packet(uint32_t gid, const std::string& bytes);
    void retransmit_packet(uint32_t gid, const std::string& bytes);
    void cancel_retransmit(uint32_t gid, const std::string& bytes);
    void handle_negotiation_packet(station_t& station, const std::string& bytes);
    // The destinations routed over each established link, by link.
    std::map<tql::id_t, std::set<uint32_t>> routes() const;

    // ---- stations ----
    const std::map<uint32_t, std::unique_ptr<station_t>>& stations() const { return stations_; }
    station_t* findStation(uint32_t gid);
    void station_keepalive(uint32_t gid);
    const std::set<queues::queue_t>& subscribers() const { return subscribers_; }

    // ---- reception ----
    void handle_grid_message(uint32_t gid, const std::string& payload);
    void send_echo_reply(uint32_t gid, const std::string& cookie);
    // The rows and values of the "stations" metric table.
    std::vector<std::string> stationRows() const;
    meter::TimingRecord pingTime(const meter::InstanceStack& instances) const;

    // ---- the local station ----
    uint32_t local_gid = 0;
    std::string local_name;
    security::RsaKey local_sign_key;
    security::RsaKey local_crypt_key;
    bool configured = false;

    // ---- shared helpers ----
    void send(queues::event&& e, queues::queue_t to);
    void log(const std::string& text, uint32_t category = 0) const;
    bool debugOn(uint32_t bit) const;
    // now + seconds, scaled.
    utime after(const utime& duration) const;
    utime now() const { return env_.now(); }
    io::TimerHandle add_timer(const utime& due, io::TimedCallback callback);
    void cancel_timer(io::TimerHandle& handle);
    void putIncident(const tql::id_t& object, const std::string& text, int32_t level);

  private:
    struct route_link_t;
    struct route_station_t {
        uint32_t gid = 0;
        std::set<route_link_t*> links;
    };
    struct route_link_t {
        tql::id_t id;
        route_station_t* end_a = nullptr;
        route_station_t* end_b = nullptr;
        std::set<route_station_t*> routes;
    };

    void subscriptionUpdate(const queues::event& e);
    void station_added(station_t& station);
    void station_updated(station_t& station, bool keysChanged);
    void station_deleted(station_t& station);
    void link_enabled(link_t& link);
    void link_updated(const link_t& old, link_t& fresh);
    void link_deleted(const link_t& link);
    void ensure_active_route_to(route_station_t& destination);
    route_link_t* localLink(const tql::id_t& id) const;
    route_station_t& routeStation(uint32_t gid);

    Environment& env_;
    control::Server_Configuration_Fields config_;
    double timer_scale_;
    int32_t subscription_serial_ = 0;
    bool shutting_down_ = false;
    std::set<queues::queue_t> subscribers_;
    std::map<uint32_t, std::unique_ptr<station_t>> stations_;
    std::map<tql::id_t, std::unique_ptr<link_t>> links_;
    // Route stations are never removed; the local one is created by
    // set_local_station.
    std::map<uint32_t, std::unique_ptr<route_station_t>> route_stations_;
    std::unique_ptr<route_station_t> local_station_holder_;
    route_station_t* local_route_station_ = nullptr;
    std::set<std::unique_ptr<route_link_t>> route_links_;
    // The pending retransmissions by timer handle (insertion order), with
    // their destination and bytes, so that a cancellation finds its entry
    // without searching the timer queue.
    struct pending_t {
        uint32_t gid;
        std::string bytes;
    };
    std::map<io::TimerHandle, pending_t> retransmissions_;
    std::unique_ptr<grpc::rpc_handler_factory_base_t> station_info_factory_;
    // friend for the handler of getStationInfo and the stations.
    friend class station_t;
    friend class RPCgetStationInfo;
};

// The server-side handler of getStationInfo: the local station's name and
// the router's version, answered at once.
class RPCgetStationInfo final
    : public grpc::RPCHandler<protocol::RPCRET_getStationInfo, protocol::RPCARGS_getStationInfo> {
  public:
    RPCgetStationInfo(int32_t inr, uint32_t callerGid, const std::string& args,
                      const std::string& localName);
    grpc::progress_t start() override;
    grpc::progress_t next(const grpc::progress_t& key, const queues::event& e) override;

  private:
    std::string local_name_;
};

}  // namespace router
