// Two stations for the tests and benchmarks that run real kelvun-socketio
// programs: each under a daemon of the test's own that answers for its
// database and its grid router, linked over loopback; and, once linked and
// routed, grid procedure calls between them with the routers handing every
// received message back as an RPC envelope.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "common/class_names.h"
#include "protocol/grid_protocol.h"
#include "tests/server/socketio/grid_harness.h"
#include "tests/server/socketio/program_harness.h"

namespace gridtest {

using sockettest::FrontEndDaemon;
using sockettest::kRouter;

constexpr uint32_t kGidA = 1;
constexpr uint32_t kGidB = 2;

struct StationKeys {
    security::BigNum signN, signE, cryptN, cryptE;
};

inline StationKeys keysOf(uint32_t seed) {
    return {gridtest::modulus(1024, seed), security::BigNum(65537),
            gridtest::modulus(1024, seed + 1), security::BigNum(65537)};
}

// What one station's database holds: its GridConfig with its keys, the
// link to the other station and that station's configuration.
struct Station {
    uint32_t gid;
    uint32_t peerGid;
    tql::id_t linkId;
    StationKeys keys;
    // The peer's keys as stored; none before the first link.
    std::optional<StationKeys> storedPeerKeys;
    uint16_t peerPort = 0;
    int updates = 0;

    std::unique_ptr<tql::select_result_t> gridConfig() const {
        auto o = std::make_unique<tql::select_result_t>();
        o->class_ = classid::GridConfig;
        o->id = tql::id_t{7, gid};
        o->properties[3400] = tql::property_gid_t::create(3400, gid);
        gridtest::addBignum(*o, 3410, keys.signN);
        gridtest::addBignum(*o, 3411, keys.signE);
        gridtest::addBignum(*o, 3412, security::BigNum(5));
        gridtest::addBignum(*o, 3415, keys.cryptN);
        gridtest::addBignum(*o, 3416, keys.cryptE);
        gridtest::addBignum(*o, 3417, security::BigNum(7));
        return o;
    }
    std::unique_ptr<tql::select_result_t> link() const {
        auto o = std::make_unique<tql::select_result_t>();
        o->class_ = classid::GridLinkConfig;
        o->id = linkId;
        o->properties[3400] = tql::property_gid_t::create(3400, peerGid);
        o->properties[3430] = tql::property_boolean_t::create(3430, true);
        o->properties[502] = tql::property_boolean_t::create(502, true);
        o->properties[3432] = tql::property_string_t::create(3432, "127.0.0.1");
        o->properties[508] = tql::property_uint_t::create(508, peerPort);
        return o;
    }
    std::unique_ptr<tql::select_result_t> peerStation() const {
        auto o = std::make_unique<tql::select_result_t>();
        o->class_ = classid::GridStationConfig;
        o->id = tql::id_t{8, peerGid};
        o->properties[3400] = tql::property_gid_t::create(3400, peerGid);
        if (storedPeerKeys) {
            gridtest::addBignum(*o, 3410, storedPeerKeys->signN);
            gridtest::addBignum(*o, 3411, storedPeerKeys->signE);
            gridtest::addBignum(*o, 3415, storedPeerKeys->cryptN);
            gridtest::addBignum(*o, 3416, storedPeerKeys->cryptE);
        }
        return o;
    }
    // The database's answers to the link's selects, by the classes asked.
    bool answer(const queues::event& e, queues::event_of<queues::RETURN_TQL_SELECT>& reply) {
        const auto& select = FrontEndDaemon::payload<queues::TQL_SELECT>(e);
        const tql::select_node_t& pattern = *select.pattern;
        if (pattern.class_ == classid::GridLinkConfig) {
            reply.payload.res.emplace_back(link());
            return true;
        }
        if (pattern.class_ != classid::Domain || pattern.next.size() != 1 ||
            pattern.next[0]->class_ != classid::GridConfig)
            return false;
        auto config = gridConfig();
        for (const auto& child : pattern.next[0]->next) {
            if (child->class_ == classid::GridStationConfig)
                config->children.emplace_back(peerStation());
            if (child->class_ == classid::GridLinkConfig) config->children.emplace_back(link());
        }
        reply.payload.res = gridtest::underRoot(std::move(config));
        return true;
    }
    // The key update of the peer's station configuration.
    std::unique_ptr<queues::event> change(const queues::event& e) {
        if (e.type != queues::TQL_UPDATE) return nullptr;
        const auto& update = FrontEndDaemon::payload<queues::TQL_UPDATE>(e);
        StationKeys stored;
        for (const auto& p : update.properties) {
            const security::BigNum value = static_cast<const tql::property_bignum_t&>(*p).value;
            if (p->name == 3410) stored.signN = value;
            if (p->name == 3411) stored.signE = value;
            if (p->name == 3415) stored.cryptN = value;
            if (p->name == 3416) stored.cryptE = value;
        }
        storedPeerKeys = stored;
        ++updates;
        return std::make_unique<queues::event_of<queues::RETURN_TQL_UPDATE>>(0, e.inresponse);
    }
};

class TwoStations : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto [daemon, station] : {std::pair{&a, &stationA}, std::pair{&b, &stationB}}) {
            daemon->withRouter = true;
            daemon->config.ssec_min_keylength = 1024;
            daemon->config.grid_default_ttl = 8;
            daemon->gridConfiguration = gridtest::underRoot(station->gridConfig());
            daemon->select = [station](const queues::event& e, auto& reply) {
                return station->answer(e, reply);
            };
            daemon->change = [station](const queues::event& e) { return station->change(e); };
        }
        stationA.peerPort = static_cast<uint16_t>(b.config.socketio_bind_port);
        stationB.peerPort = static_cast<uint16_t>(a.config.socketio_bind_port);
        ASSERT_TRUE(a.startUp());
        ASSERT_TRUE(b.startUp());
    }

    // Runs both daemons in turn until the condition holds; false when it
    // does not in time.
    bool bothUntil(const std::function<bool()>& done) {
        for (int turns = 0; turns < 20000; ++turns) {
            if (done()) return true;
            for (FrontEndDaemon* d : {&a, &b}) {
                bool once = false;
                d->runUntil([&] { return std::exchange(once, true); });
            }
        }
        return done();
    }

    // The last link state the front end reported to its router; -1 for
    // none.
    static int32_t reported(FrontEndDaemon& d, const tql::id_t& link) {
        int32_t state = -1;
        for (const queues::event* e : d.sentTo(kRouter, queues::GRIDLINKSTATUSCHANGE)) {
            const auto& change = FrontEndDaemon::payload<queues::GRIDLINKSTATUSCHANGE>(*e);
            if (change.linkconfig == link) state = change.state;
        }
        return state;
    }
    bool linked() {
        return bothUntil(
            [&] { return reported(a, stationA.linkId) == 3 && reported(b, stationB.linkId) == 3; });
    }
    bool down() {
        return bothUntil(
            [&] { return reported(a, stationA.linkId) == 0 && reported(b, stationB.linkId) == 0; });
    }
    void initiate() {
        queues::event_of<queues::GRIDLINKINITIATE> e(
            0, 0, socketio::GridLinkInitiate_Data{stationA.linkId});
        a.sendAs(kRouter, e);
    }
    // The router's commands of both stations once linked: routes and, with
    // a length code, the endpoint secret.
    void route(int secretCode) {
        const std::pair<FrontEndDaemon*, Station*> sides[] = {{&a, &stationA}, {&b, &stationB}};
        for (auto [daemon, station] : sides) {
            queues::event_of<queues::ROUTINGTABLEADD_NHL> add(
                0, 0, socketio::RoutingTableAdd_NHL_Data{station->peerGid, station->linkId});
            daemon->sendAs(kRouter, add);
            if (secretCode < 0) continue;
            queues::event_of<queues::GRIDSETENDPOINTSECRET> secret(
                0, 0,
                skiogrid::GridSetEndpointSecret_Data{{secretCode, security::BigNum(0xfeedbeef)},
                                                     station->peerGid});
            daemon->sendAs(kRouter, secret);
        }
    }

    Station stationA{kGidA, kGidB, tql::id_t{9, 1}, keysOf(100), std::nullopt};
    Station stationB{kGidB, kGidA, tql::id_t{9, 2}, keysOf(200), std::nullopt};
    FrontEndDaemon a;
    FrontEndDaemon b;
};

// Grid procedure calls between the two stations: the routers hand every
// message a station receives back to it as an RPC envelope.
class CallsBetweenStations : public TwoStations {
  protected:
    // A station drops a secured message from a peer it holds no secret
    // for, so both hold theirs (logged under the grid message bit) before
    // a call starts.
    void SetUp() override {
        for (FrontEndDaemon* daemon : {&a, &b})
            daemon->config.log_mask = socketio::kLogGridMessageDebug;
        TwoStations::SetUp();
        initiate();
        ASSERT_TRUE(linked());
        route(0);
        ASSERT_TRUE(bothUntil([&] {
            return a.hasLog("Endpoint security update for peer 00:00:00:02") &&
                   b.hasLog("Endpoint security update for peer 00:00:00:01");
        }));
    }
    // Relays what arrived since the last turn; copies > 1 repeats the
    // envelopes the serving station receives.
    void relay(int copiesToB = 1) {
        for (auto [daemon, done, copies] :
             {std::tuple{&a, &relayedA, 1}, std::tuple{&b, &relayedB, copiesToB}}) {
            const auto received = daemon->sentTo(kRouter, queues::GRIDRECEIVEDMESSAGE);
            for (; *done < received.size(); ++*done) {
                const auto& m =
                    FrontEndDaemon::payload<queues::GRIDRECEIVEDMESSAGE>(*received[*done]);
                for (int n = 0; n < copies; ++n) {
                    queues::event_of<queues::RPC_MESSAGEFORWARD> forward(
                        0, 0, socketio::RPC_MessageForward_Data{m.source_gid, m.payload});
                    daemon->sendAs(kRouter, forward);
                }
            }
        }
    }
    bool relayUntil(const std::function<bool()>& done, int copiesToB = 1) {
        return bothUntil([&] {
            relay(copiesToB);
            return done();
        });
    }
    // A call from station A's router queue to station B.
    void call(int32_t serial, uint32_t function, const std::string& args) {
        queues::event_of<queues::RPC_CLIENTCALLREQUEST> e(
            0, serial, socketio::RPC_ClientCallRequest_Data{kGidB, function, args, false});
        a.sendAs(kRouter, e);
    }
    static std::string versionArgs() {
        return protocol::encodeGridMessage(protocol::RPCARGS_getVersion{});
    }
    // The first call knows no cookie: it fails with error 1 and A asks B for
    // its cookie.
    void learnCookie() {
        call(70, 0, versionArgs());
        ASSERT_TRUE(relayUntil([&] {
            return !a.sentTo(kRouter, queues::RPC_CLIENTCALLERROR).empty() && relayedA >= 2;
        })) << a.errors()
            << b.errors();
        const auto& error = FrontEndDaemon::payload<queues::RPC_CLIENTCALLERROR>(
            *a.sentTo(kRouter, queues::RPC_CLIENTCALLERROR)[0]);
        EXPECT_EQ(error.error, 1);
        EXPECT_EQ(a.sentTo(kRouter, queues::RPC_CLIENTCALLERROR)[0]->inresponse, 70);
    }
    const socketio::RPC_ClientCallReply_Data* replyTo(int32_t serial) {
        for (const queues::event* e : a.sentTo(kRouter, queues::RPC_CLIENTCALLREPLY))
            if (e->inresponse == serial)
                return &FrontEndDaemon::payload<queues::RPC_CLIENTCALLREPLY>(*e);
        return nullptr;
    }
    std::size_t relayedA = 0;
    std::size_t relayedB = 0;
};

}  // namespace gridtest
