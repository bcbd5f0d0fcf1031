// The router's tables on a clock of the test's own: a recording
// environment in the process's place, grid configurations built from small
// descriptions, and a scripted peer station that reads what the router
// sends it and answers with packets of its own keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "io/timed_callbacks.h"
#include "server/grid/router/router.h"
#include "tests/server/grid/router/test_keys.h"
#include "tql/random.h"

namespace routertest {

// Stands between the router and the process: whatever the router sends or logs is kept for the
// tests, and time and serials come from plain members. Nothing leaves the test, so answers have to
// be played in by hand.
class FakeEnvironment final : public router::Environment {
  public:
    // The event belongs to the caller, so a copy is kept that outlives the call.
    void send(const queues::event& e) override { sent.push_back(e.clone()); }
    void log(const std::string& text, uint32_t logClass) override {
        logs.push_back({text, logClass});
    }
    uint32_t debugLogMask() const override { return mask; }
    // The first serial is 1, which lets tests name the serial of an answer in advance.
    int32_t nextSerial() override { return ++serial; }
    // Time stands still unless a test moves it, normally through RouterFixture::advance().
    utime now() const override { return clock; }
    tqlutil::dbms_link& database() override { return db; }
    void initiateShutdown() override { shutdownStarted = true; }

    struct Line {
        std::string text;
        uint32_t category;
    };
    // Each event has its own allocation, so pointers handed out by sentOf() stay valid while the
    // vector grows, until clearRecords().
    std::vector<std::unique_ptr<queues::event>> sent;
    std::vector<Line> logs;
    uint32_t mask = 0;
    int32_t serial = 0;
    utime clock{1700000000, 0};
    tqlutil::dbms_link db;
    bool shutdownStarted = false;
};

// The cast is unchecked: the caller must know that the event is of this type, for example from
// sentOf(). The reference lives as long as the event.
template <queues::event_t Type>
const typename queues::message<Type>::data& payloadOf(const queues::event& e) {
    return static_cast<const queues::event_of<Type>&>(e).payload;
}

// Tests fill this by position, as in {kLinkA, "A", kPeer, true, false, 0}, so a field added in the
// middle would shift their values.
struct LinkSpec {
    tql::id_t id;
    std::string name;
    uint32_t peer;
    bool active = true;
    bool mayInitiate = true;
    uint32_t keepAlive = 60;
};

// The keys are borrowed, must outlive the description and may not be null: gridRoot() reads them
// without a check.
struct StationSpec {
    tql::id_t id;
    uint32_t gid;
    const security::RsaKey* sign;
    const security::RsaKey* crypt;
};

inline void addBignum(tql::select_result_t& o, uint32_t id, const security::BigNum& value) {
    o.properties[id] = tql::property_bignum_t::create(id, value);
}

// The root domain with the station's GridConfig (keys may be null: a
// station without keys) and its children.
inline std::unique_ptr<tql::select_result_t> gridRoot(uint32_t gid, const security::RsaKey* sign,
                                                      const security::RsaKey* crypt,
                                                      const std::vector<StationSpec>& stations,
                                                      const std::vector<LinkSpec>& links) {
    auto grid = std::make_unique<tql::select_result_t>();
    grid->class_ = classid::GridConfig;
    grid->id = tql::id_t{7, 1};
    // Property 3400 holds a GID in all three kinds of object: the local station's here, the
    // station's own in a station object and the peer's in a link object.
    grid->properties[3400] = tql::property_gid_t::create(3400, gid);
    grid->properties[51] = tql::property_string_t::create(51, "station " + std::to_string(gid));
    // A default key takes the place of a missing one, so the key properties are present in either
    // case and only their values differ.
    const security::RsaKey none;
    // Each key takes three consecutive ids for n, e and d: 3410 to 3412 for the signature key,
    // 3415 to 3417 for the encryption key.
    for (auto [base, key] : {std::pair{3410u, sign}, std::pair{3415u, crypt}}) {
        const security::RsaKey& k = key == nullptr ? none : *key;
        addBignum(*grid, base, k.n);
        addBignum(*grid, base + 1, k.e);
        addBignum(*grid, base + 2, k.d);
    }
    for (const StationSpec& s : stations) {
        auto o = std::make_unique<tql::select_result_t>();
        o->class_ = classid::GridStationConfig;
        o->id = s.id;
        o->properties[3400] = tql::property_gid_t::create(3400, s.gid);
        // Other stations get only n and e; the private d at base + 2 is written for the local
        // station alone.
        addBignum(*o, 3410, s.sign->n);
        addBignum(*o, 3411, s.sign->e);
        addBignum(*o, 3415, s.crypt->n);
        addBignum(*o, 3416, s.crypt->e);
        grid->children.emplace_back(std::move(o));
    }
    for (const LinkSpec& l : links) {
        auto o = std::make_unique<tql::select_result_t>();
        o->class_ = classid::GridLinkConfig;
        o->id = l.id;
        o->properties[51] = tql::property_string_t::create(51, l.name);
        o->properties[3400] = tql::property_gid_t::create(3400, l.peer);
        o->properties[502] = tql::property_boolean_t::create(502, l.active);
        o->properties[3431] = tql::property_boolean_t::create(3431, l.mayInitiate);
        // The address and port are the same for every link. The recording environment opens no
        // connection, so they need not lead anywhere.
        o->properties[3432] = tql::property_string_t::create(3432, "127.0.0.1");
        o->properties[508] = tql::property_uint_t::create(508, 3241);
        o->properties[3433] = tql::property_uint_t::create(3433, l.keepAlive);
        grid->children.emplace_back(std::move(o));
    }
    auto root = std::make_unique<tql::select_result_t>();
    root->class_ = classid::Domain;
    root->id = tql::id_t{0, 1};
    root->children.emplace_back(std::move(grid));
    return root;
}

// Holds one router and all it depends on. A test sets config if needed, calls start(), then
// alternates between input through handle(), status() or deliver() and time through advance(), and
// reads the outcome from env. The scripted peer uses the same records: toPeer() decrypts what was
// sent and deliver() answers it.
class RouterFixture : public ::testing::Test {
  protected:
    static constexpr uint32_t kLocal = 1;
    static constexpr uint32_t kPeer = 2;

    void SetUp() override {
        // Timers and continuations live in process-wide tables, so what an earlier test left there
        // would otherwise run against this test's router.
        io::clearTimedCallbacks();
        grpc::continuationTable().clear();
        config.ssec_secret_keylength = 256;
        config.passive = false;
    }
    void TearDown() override {
        // The router goes first, so that whatever it does on its way out cannot leave entries in
        // tables already cleared.
        r.reset();
        grpc::continuationTable().clear();
        grpc::inProgressTable().clear();
    }

    // A router whose station gid has the keys of seeds 10 (signature) and 11
    // (encryption), configured with the given stations and links.
    void start(uint32_t gid, std::vector<StationSpec> stations, std::vector<LinkSpec> links) {
        r = std::make_unique<router::Router>(env, config);
        r->registerProcedures();
        // Kept in the fixture so that later configure() calls describe the same station. A test
        // that changes it before configure() plays a change of the local GID.
        localGid = gid;
        configure(stations, links);
    }
    void configure(std::vector<StationSpec> stations, std::vector<LinkSpec> links) {
        auto root = gridRoot(localGid, &localSign(), &localCrypt(), stations, links);
        // The tree is freed when configure() returns, so the router must copy what it needs during
        // this call.
        r->extract_link_conf(root.get());
    }
    // The peer station of the scripted exchanges (seeds 20 and 21).
    StationSpec peerSpec(uint32_t gid = kPeer) const {
        // The object id follows from the GID, so describing the same GID again means the same
        // object, an update rather than a new station. Every GID gets the same pair of keys.
        return {tql::id_t{8, gid}, gid, &peerSignPublic, &peerCryptPublic};
    }

    static const security::RsaKey& localSign() { return fixedKey(512, 10); }
    static const security::RsaKey& localCrypt() { return fixedKey(512, 11); }
    static const security::RsaKey& peerSign() { return fixedKey(512, 20); }
    static const security::RsaKey& peerCrypt() { return fixedKey(512, 21); }

    // Moves the clock on, stopping at every due time on the way so that each
    // callback runs at its own time and schedules from there.
    void advance(int32_t seconds, int32_t micros = 0) {
        const utime target = utime_add(env.clock, utime(seconds, micros));
        // The next due time is asked for again after each run, because a callback may schedule
        // another one before target. With a 60 s timer, advance(120) stops at 60 and 120.
        for (utime due = io::nextCallbackDue(); utime_less_equal(due, target);
             due = io::nextCallbackDue()) {
            // A callback that is overdue runs at the current time; the clock is never set back.
            if (utime_greater(due, env.clock)) env.clock = due;
            io::runDueCallbacks(env.clock);
        }
        // Covers the rest of the way after the last callback, or all of it when none was due.
        env.clock = target;
    }
    void runDue() { io::runDueCallbacks(env.clock); }

    void handle(queues::event&& e, queues::queue_t from = router::kFrontEnd) {
        // On an incoming event dest names the sender, so it is overwritten whatever the event was
        // built with.
        e.dest = from;
        r->handleEvent(e);
    }
    void status(const tql::id_t& link, int32_t state, bool keepAlive = true) {
        handle(queues::event_of<queues::GRIDLINKSTATUSCHANGE>(
            0, 0, socketio::GridLinkStatusChange_Data{link, state, keepAlive}));
    }

    // The pointers refer to the events in env.sent and are invalid after clearRecords().
    std::vector<const queues::event*> sentOf(queues::event_t type) const {
        std::vector<const queues::event*> out;
        for (const auto& e : env.sent)
            if (e->type == type) out.push_back(e.get());
        return out;
    }
    std::vector<std::string> incidents() const {
        std::vector<std::string> out;
        for (const queues::event* e : sentOf(queues::PUT_INCIDENTLOG))
            out.push_back(payloadOf<queues::PUT_INCIDENTLOG>(*e).text);
        return out;
    }
    bool hasIncident(const std::string& text, int32_t level) const {
        for (const queues::event* e : sentOf(queues::PUT_INCIDENTLOG)) {
            const auto& p = payloadOf<queues::PUT_INCIDENTLOG>(*e);
            // Text and level must both match; the same text at another level does not count.
            if (p.text == text && p.level == level) return true;
        }
        return false;
    }
    int countLog(const std::string& text) const {
        int n = 0;
        // Compares the whole line and ignores its log class.
        for (const auto& l : env.logs) n += l.text == text ? 1 : 0;
        return n;
    }
    bool hasLog(const std::string& text) const { return countLog(text) > 0; }
    bool hasLogStartingWith(const std::string& prefix) const {
        for (const auto& l : env.logs)
            if (l.text.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    void clearRecords() {
        env.sent.clear();
        env.logs.clear();
        // read_ counts within the recorded sends, so it has to go back with them. If it stayed at
        // 3, the next three messages to the peer would be skipped.
        read_ = 0;
    }

    // ---- the scripted peer ----
    // A packet of the peer: padded and enciphered under the router's key.
    void deliver(const protocol::BerValue& message, uint32_t from = kPeer) {
        std::string text = protocol::encodeGridMessage(message);
        // The padding is part of the plain text and its length depends on the text and the key, so
        // it is added before enciphering.
        text += randomPadding(security::rsaPadLength(text.size(), localCrypt()));
        std::string packet;
        security::rsaEncrypt(packet, text, publicKey(localCrypt()), 0);
        handle(queues::event_of<queues::GRIDNSINCOMING>(
            0, 0, skiogrid::GridNSIncoming_Data{packet, from}));
    }
    // The negotiation messages the router sent the peer since the last
    // call, decrypted with the peer's key.
    std::vector<std::unique_ptr<protocol::BerValue>> toPeer() {
        std::vector<std::unique_ptr<protocol::BerValue>> out;
        const auto sends = sentOf(queues::GRIDCLEARTEXTSEND);
        // read_ is kept between calls, so each message is returned once. It indexes the clear-text
        // sends only, not all of env.sent.
        for (; read_ < sends.size(); ++read_) {
            std::string clear;
            security::rsaDecrypt(clear, payloadOf<queues::GRIDCLEARTEXTSEND>(*sends[read_]).payload,
                                 peerCrypt(), 0);
            out.push_back(protocol::decodeGridMessage(clear, protocol::gridProtocol::instance()));
        }
        return out;
    }
    template <typename M>
    const M* last(const std::vector<std::unique_ptr<protocol::BerValue>>& messages) const {
        // Searches from the newest message back and gives null when none has the type. The result
        // points into the vector passed in, which must therefore be kept alive.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (auto* m = dynamic_cast<const M*>(it->get())) return m;
        return nullptr;
    }
    // The station must be configured, since the result of findStation() is used unchecked.
    router::station_t& station(uint32_t gid = kPeer) { return *r->findStation(gid); }

    // Declared before r, as is config, so both are destroyed after the router that was built with
    // them.
    FakeEnvironment env;
    control::Server_Configuration_Fields config;
    std::unique_ptr<router::Router> r;
    uint32_t localGid = kLocal;
    // Stations are described by public halves only, and StationSpec points at these members, which
    // last as long as the test.
    security::RsaKey peerSignPublic = publicKey(peerSign());
    security::RsaKey peerCryptPublic = publicKey(peerCrypt());
    std::size_t read_ = 0;
};

}  // namespace routertest
