// The real kelvun-snmp beside the real kelvun-dbms, with the test in the
// daemon's place: the objects its checks read are created at the database
// through its query interface, the agents are Debian's snmpd and a scripted
// agent on loopback, and what the checker sends (measurements to the
// series server, tag rule matches at the database, probe results to the
// test) is read back where it arrives. The last case runs the same world
// under the real kelvund.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/class_names.h"
#include "common/property.h"
#include "server/snmp/wire/obj_id.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/snmpd_agent.h"

namespace {

using dbmstest::FakeDaemon;
using dbmstest::kDbms;
using dbmstest::kTsdb;

constexpr queues::queue_t kSnmp = 7;
const std::string kCommunity = "program-test-community";
const tql::id_t kRoot{0, 1};

constexpr uint32_t kSnmpTypeEnum = 0x10008;
constexpr uint32_t kSnmpVersionEnum = 0x10014;
constexpr uint32_t kStateActionEnum = 0x10002;

// ---- a scripted agent: every Get is answered from a table the test sets ----

std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t>& contents) {
    std::vector<uint8_t> out{tag};
    const std::size_t n = contents.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// One element of a BER buffer at pos: its whole octets, pos moved past it.
// Empty when the buffer ends first.
std::vector<uint8_t> element(const std::vector<uint8_t>& b, std::size_t& pos,
                             std::size_t* contentStart = nullptr) {
    if (pos + 2 > b.size()) return {};
    std::size_t at = pos + 1;
    std::size_t n = b[at++];
    if (n & 0x80) {
        const std::size_t k = n & 0x7f;
        n = 0;
        for (std::size_t i = 0; i < k && at < b.size(); ++i) n = n << 8 | b[at++];
    }
    if (at + n > b.size()) return {};
    if (contentStart != nullptr) *contentStart = at;
    std::vector<uint8_t> out(b.begin() + pos, b.begin() + at + n);
    pos = at + n;
    return out;
}

// Answers the Get requests that reach its port on 127.0.0.2: each asked OID
// with the INTEGER the test has set for it, noSuchObject for any other.
class ScriptedAgent {
  public:
    ScriptedAgent() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Beside snmpd's node, under a name of its own.
        a.sin_addr.s_addr = htonl(0x7f000002);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedAgent() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // The value every later Get of the encoded OID gets.
    void set(int32_t value) { value_ = value; }
    int answered() const { return answered_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            std::vector<uint8_t> b(65536);
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got <= 0) continue;
            b.resize(static_cast<std::size_t>(got));
            const std::vector<uint8_t> reply = answer(b);
            if (reply.empty()) continue;
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
            ++answered_;
        }
    }
    std::vector<uint8_t> answer(const std::vector<uint8_t>& b) const {
        std::size_t pos = 0, at = 0;
        if (element(b, pos, &at).empty()) return {};
        const std::vector<uint8_t> version = element(b, at);
        const std::vector<uint8_t> community = element(b, at);
        std::size_t pduAt = 0;
        if (at >= b.size() || b[at] != 0xA0 || element(b, at, &pduAt).empty()) return {};
        const std::vector<uint8_t> requestId = element(b, pduAt);
        element(b, pduAt);
        element(b, pduAt);
        std::size_t listAt = 0;
        if (element(b, pduAt, &listAt).empty()) return {};
        std::vector<uint8_t> bindings;
        for (;;) {
            std::size_t bindAt = 0;
            if (element(b, listAt, &bindAt).empty()) break;
            const std::vector<uint8_t> name = element(b, bindAt);
            std::vector<uint8_t> binding = name;
            const int32_t v = value_;
            binding.insert(binding.end(),
                           {0x02, 0x04, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
            const std::vector<uint8_t> one = tlv(0x30, binding);
            bindings.insert(bindings.end(), one.begin(), one.end());
        }
        std::vector<uint8_t> pdu = requestId;
        pdu.insert(pdu.end(), {0x02, 0x01, 0x00, 0x02, 0x01, 0x00});
        const std::vector<uint8_t> list = tlv(0x30, bindings);
        pdu.insert(pdu.end(), list.begin(), list.end());
        std::vector<uint8_t> message = version;
        message.insert(message.end(), community.begin(), community.end());
        const std::vector<uint8_t> response = tlv(0xA2, pdu);
        message.insert(message.end(), response.begin(), response.end());
        return tlv(0x30, message);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> value_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// ---- the world at the database ----

tql::property_ptr text(uint32_t id, const std::string& value) {
    return tql::property_string_t::create(id, value);
}
tql::property_ptr oid(uint32_t id, std::vector<uint32_t> numbers) {
    return tql::property_oid_t::create(id, std::move(numbers));
}
tql::property_ptr reference(uint32_t id, const tql::id_t& target) {
    return std::make_unique<tql::property_object_t>(id, tql::object_ref_t{target, {}});
}
tql::property_ptr enumeration(uint32_t id, uint32_t value, uint32_t type) {
    return std::make_unique<tql::property_enum_t>(id, value, type);
}

struct Created {
    tql::id_t id;
    tql::version_t version;
};

// Creates objects at the database as a sibling would.
class Builder {
  public:
    explicit Builder(FakeDaemon& d) : d_(d) {}

    Created create(const tql::id_t& parent, uint32_t class_, std::vector<tql::property_ptr> values) {
        dbms::Tql_Create_Data r;
        r.parent_id = parent;
        r.class_ = class_;
        for (auto& v : values) r.properties.push_back(std::move(v));
        auto reply = d_.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial_, std::move(r));
        EXPECT_EQ(reply.status, 0) << (reply.details.empty() ? "" : reply.details.front().msg)
                                   << " creating class " << class_;
        return {reply.new_id, reply.new_version};
    }
    tql::id_t node(const std::string& host, uint16_t port, uint32_t version) {
        std::vector<tql::property_ptr> v;
        v.push_back(text(51, host));
        v.push_back(tql::property_uint_t::create(231, port));
        v.push_back(text(213, kCommunity));
        v.push_back(enumeration(226, version, kSnmpVersionEnum));
        return create(kRoot, classid::Node, std::move(v)).id;
    }
    tql::id_t mibObject(const std::string& name, std::vector<uint32_t> id, uint32_t type,
                        const std::map<int32_t, std::string>& values = {}) {
        std::vector<tql::property_ptr> v;
        v.push_back(oid(600, std::move(id)));
        v.push_back(text(51, name));
        v.push_back(enumeration(2500, type, kSnmpTypeEnum));
        const tql::id_t made = create(kRoot, classid::MibObject, std::move(v)).id;
        for (const auto& [value, label] : values) {
            std::vector<tql::property_ptr> e;
            e.push_back(tql::property_int_t::create(2000, value));
            e.push_back(text(1700, label));
            create(made, classid::MibTypeEnum, std::move(e));
        }
        return made;
    }
    // The SNMP check group of a scalar (its MIB object names the instance) below the node's "snmpchecks".
    tql::id_t group(const tql::id_t& node, const tql::id_t& mib) {
        tql::id_t snmpChecks = node;
        snmpChecks.push_back(2);
        std::vector<tql::property_ptr> v;
        v.push_back(reference(530, mib));
        v.push_back(oid(601, {}));
        v.push_back(text(1600, ""));
        return create(snmpChecks, classid::CheckGroup, std::move(v)).id;
    }
    tql::id_t check(const tql::id_t& group, const tql::id_t& mib,
                    std::vector<tql::property_ptr> more = {}) {
        std::vector<tql::property_ptr> v;
        v.push_back(reference(530, mib));
        v.push_back(tql::property_boolean_t::create(502, true));
        v.push_back(tql::property_uint_t::create(501, 1));
        for (auto& p : more) v.push_back(std::move(p));
        return create(group, classid::Check, std::move(v)).id;
    }

  private:
    FakeDaemon& d_;
    int32_t serial_ = 1000;
};

// A database as the creation tool makes one, in dir.
int createdb(const std::string& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open("/dev/null", O_RDWR);
        ::dup2(out, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string program = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
        ::execl(program.c_str(), program.c_str(), "-d", dir.c_str(), "-f", "-n", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class SnmpProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(agent.port(), 0) << agent.error();
        ASSERT_EQ(createdb(d.dir()), 0);
        d.config.log_mask = 0x80;
        d.config.snmp_packet_spacing = 1000;
        d.config.snmp_timeout_initial = utime(0, 100000);
        d.config.snmp_timeout_max = utime(1, 0);
        d.config.snmp_max_retrans = 3;
        d.config.snmp_max_retrans_walk = 5;
        d.config.snmp_reconfig_delay = 15;
        d.config.max_snmp_table_entries = 500;
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& l : d.textsFrom(kSnmp)) std::fprintf(stderr, "snmp: %s\n", l.c_str());
            std::fprintf(stderr, "snmp stderr: %s\n", d.stderrText(kSnmp).c_str());
        }
        if (d.children.count(kSnmp) != 0 && !d.children[kSnmp].ended) {
            d.send(queues::event_of<queues::SYS_EXIT>(kSnmp, 0));
            EXPECT_EQ(d.exitCode(kSnmp), 0) << d.stderrText(kSnmp);
        }
        EXPECT_EQ(d.stop(), 0) << d.stderrText();
    }

    void startSnmp() {
        d.spawn(kSnmp, std::string(KELVUN_BIN_DIR) + "/kelvun-snmp", {}, false);
        ASSERT_TRUE(d.runUntil([&] {
            for (const auto& r : d.recorded)
                if (r.from == kSnmp && r.what == "INIT_OK") return true;
            return d.children[kSnmp].ended;
        }));
        ASSERT_FALSE(d.children[kSnmp].ended) << d.stderrText(kSnmp);
    }
    // Waits until the checker has logged the line count times.
    bool snmpLogged(const std::string& text, int count = 1) {
        return d.runUntil([&] {
            int seen = 0;
            for (const std::string& l : d.textsFrom(kSnmp))
                if (l == text) ++seen;
            return seen >= count;
        }, 60);
    }
    // The TagRuleMatch objects below the group: the rules they name.
    std::vector<tql::id_t> matchedRules(const tql::id_t& group) {
        dbms::Tql_Select_Data r;
        r.root_ids = {group};
        auto top = std::make_unique<tql::select_node_t>();
        top->class_ = classid::CheckGroup;
        auto m = std::make_unique<tql::select_node_t>();
        m->class_ = classid::TagRuleMatch;
        m->wanted_properties.insert(3558);
        top->next.emplace_back(std::move(m));
        r.pattern = deep_ptr<tql::select_node_t>(top.release());
        auto reply = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(r));
        EXPECT_EQ(reply.status, 0);
        std::vector<tql::id_t> rules;
        for (const auto& root : reply.res)
            for (const auto& child : root->children)
                if (const auto* p = dynamic_cast<const tql::property_object_t*>(child->findProperty(3558)))
                    rules.push_back(p->value.id);
        return rules;
    }

    testsupport::SnmpdAgent agent{"rocommunity " + kCommunity + " 127.0.0.1\n"};
    FakeDaemon d;
    Builder build{d};
    int32_t serial = 5000;
};

TEST_F(SnmpProgram, RunsItsChecksAndKeepsTagRuleMatchesInStepWithTheState) {
    ScriptedAgent enumAgent;
    enumAgent.set(2);
    const tql::id_t uptime = build.mibObject("sysUpTime", {1, 3, 6, 1, 2, 1, 1, 3, 0}, 14);
    const tql::id_t number = build.mibObject("ifNumber", {1, 3, 6, 1, 2, 1, 2, 1, 0}, 2);
    const tql::id_t state =
        build.mibObject("kvState", {1, 3, 6, 1, 4, 1, 99999, 1, 0}, 12, {{1, "up"}, {2, "down"}});

    const tql::id_t host = build.node("127.0.0.1", agent.port(), 2);
    const tql::id_t uptimeCheck = build.check(build.group(host, uptime), uptime);
    const tql::id_t numberCheck = build.check(build.group(host, number), number);

    const tql::id_t device = build.node("127.0.0.2", enumAgent.port(), 2);
    const tql::id_t stateGroup = build.group(device, state);
    const tql::id_t tag = build.create(stateGroup, classid::Tag, [] {
                                           std::vector<tql::property_ptr> v;
                                           v.push_back(text(51, "down-tag"));
                                           return v;
                                       }()).id;
    std::vector<tql::property_ptr> actions;
    actions.push_back(enumeration(2701, 0, kStateActionEnum));
    actions.push_back(enumeration(2702, 2, kStateActionEnum));
    const tql::id_t stateCheck = build.check(stateGroup, state, std::move(actions));
    auto rule = [&](int32_t s) {
        std::vector<tql::property_ptr> v;
        v.push_back(tql::property_int_t::create(808, s));
        v.push_back(reference(3557, tag));
        return build.create(stateCheck, classid::EnumCheckTagRule, std::move(v)).id;
    };
    const tql::id_t upRule = rule(1);
    const tql::id_t downRule = rule(2);
    // A match left from a time when the device was up.
    {
        std::vector<tql::property_ptr> v;
        v.push_back(reference(3558, upRule));
        v.push_back(reference(3557, tag));
        build.create(stateGroup, classid::TagRuleMatch, std::move(v));
    }
    ASSERT_EQ(matchedRules(stateGroup), std::vector<tql::id_t>{upRule});

    startSnmp();
    ASSERT_TRUE(snmpLogged("Done updating check configuration (3 checks).")) << d.stderrText(kSnmp);
    // Each check runs a frequency after it was first seen; its measurement
    // reaches the series server through the database.
    std::set<uint32_t> handles;
    while (handles.size() < 3) {
        auto e = d.take(kTsdb, queues::PUT_DATA);
        ASSERT_TRUE(e) << handles.size();
        handles.insert(static_cast<queues::event_of<queues::PUT_DATA>&>(*e).payload.handle);
    }
    for (const std::string& l : d.lines())
        EXPECT_EQ(l.find("unknown snmp check"), std::string::npos) << l;

    // The device is down: the up rule's match goes, the down rule's comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (matchedRules(stateGroup) != std::vector<tql::id_t>{downRule})
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << matchedRules(stateGroup).size();
    // Up again, once the database has told the checker of the new match.
    ASSERT_TRUE(snmpLogged("Done updating check configuration (3 checks).", 2));
    enumAgent.set(1);
    while (matchedRules(stateGroup) != std::vector<tql::id_t>{upRule})
        ASSERT_LT(std::chrono::steady_clock::now(), deadline + std::chrono::seconds(30))
            << matchedRules(stateGroup).size();
    for (const std::string& l : d.textsFrom(kSnmp)) {
        EXPECT_EQ(l.find("Deleting orphaned"), std::string::npos) << l;
        EXPECT_EQ(l.find("Error creating TagRuleMatch"), std::string::npos) << l;
        EXPECT_EQ(l.find("Error deleting TagRuleMatch"), std::string::npos) << l;
        EXPECT_EQ(l.find(kCommunity), std::string::npos) << l;
    }
    EXPECT_GT(enumAgent.answered(), 0);
    (void)uptimeCheck;
    (void)numberCheck;
}

// Probes go to port 161: an agent there needs root and a loopback address
// that no parallel run uses.
TEST_F(SnmpProgram, AnswersEveryOidProbeOnce) {
    std::unique_ptr<testsupport::SnmpdAgent> v1Only;
    const int pid = ::getpid();
    const std::string host = "127.161." + std::to_string((pid >> 8) & 0xff) + "." +
                             std::to_string((pid & 0xff) | 1);
    if (::geteuid() == 0) {
        // It answers SNMPv1 only: a request in SNMPv2c goes unanswered.
        v1Only = std::make_unique<testsupport::SnmpdAgent>(
            "com2sec kvro default " + kCommunity +
                "\ngroup kvg v1 kvro\nview kvall included .1\n"
                "access kvg \"\" v1 noauth exact kvall none none\n",
            "udp:" + host + ":161");
        ASSERT_EQ(v1Only->port(), 161) << v1Only->error();
    }
    startSnmp();
    auto probe = [&](const std::string& hostname, int32_t version, int32_t serial) {
        snmp::Snmp_Oid_Probe_Data p;
        p.hostname = hostname;
        p.community = kCommunity;
        p.version = version;
        d.send(queues::event_of<queues::SNMP_OID_PROBE>(kSnmp, serial, p));
    };
    struct Result {
        int32_t serial;
        int32_t version;
        ObjId oid;
    };
    auto result = [&]() -> Result {
        auto e = d.take(kSnmp, queues::SNMP_PROBE_RESULT);
        if (!e) return {0, -1, {}};
        const auto& r = static_cast<queues::event_of<queues::SNMP_PROBE_RESULT>&>(*e).payload;
        return {e->inresponse, r.version, r.oid};
    };
    probe("no-such-host.invalid", 0, 71);
    Result r = result();
    EXPECT_EQ(r.serial, 71);
    EXPECT_EQ(r.version, 0);
    EXPECT_TRUE(r.oid.empty());
    if (!v1Only) GTEST_SKIP() << "an agent on port 161 needs root";

    // Four unanswered SNMPv2c requests, then SNMPv1.
    probe(host, 0, 72);
    r = result();
    EXPECT_EQ(r.serial, 72);
    EXPECT_EQ(r.version, 1);
    // Net-SNMP's own enterprise number leads its sysObjectID.
    const ObjId netSnmp{1, 3, 6, 1, 4, 1, 8072};
    EXPECT_TRUE(r.oid.size() > netSnmp.size() &&
                std::equal(netSnmp.begin(), netSnmp.end(), r.oid.begin()))
        << r.oid.size();
    EXPECT_TRUE(snmpLogged("Probing " + host + ":161 with SNMP version 1 instead"));
    // SNMPv2c only: no answer ever, one failure.
    probe(host, 2, 73);
    r = result();
    EXPECT_EQ(r.serial, 73);
    EXPECT_EQ(r.version, 0);
    EXPECT_TRUE(r.oid.empty());
    EXPECT_TRUE(snmpLogged("No more retries of SNMP probe on " + host + ":161"));
    for (const std::string& l : d.textsFrom(kSnmp))
        EXPECT_EQ(l.find(kCommunity), std::string::npos) << l;
}

// Under the real kelvund, beside the real database and series servers: the
// world is made first by a database server of the test's own on the same
// file, then the server comes up, the check runs against snmpd, its
// measurements reach the database, and the orderly stop ends the checker.
TEST(SnmpInServer, RunsItsChecksUnderTheDaemon) {
    testsupport::SnmpdAgent agent("rocommunity " + kCommunity + " 127.0.0.1\n");
    ASSERT_NE(agent.port(), 0) << agent.error();
    using kelvund::daemontest::Daemon;
    Daemon server(Daemon::allPrograms());
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-snmp"}) server.linkReal(p);
    ASSERT_EQ(createdb(server.dir()), 0);
    const std::string odb = server.dir() + "/main.odb";
    server.setSetting("dbms_odb", "\"" + odb + "\"");
    server.setSetting("dbms_tsdb", "\"" + server.dir() + "/main.tsdb\"");
    server.addSetting("dbms_event_tracefile = \"" + server.dir() + "/trace\"");
    server.addSetting("log_snmp_debug = true");
    server.addSetting("snmp_packet_spacing = 1000");
    {
        FakeDaemon d;
        d.config.dbms_odb_file_path = odb;
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
        Builder build(d);
        const tql::id_t uptime = build.mibObject("sysUpTime", {1, 3, 6, 1, 2, 1, 1, 3, 0}, 14);
        const tql::id_t host = build.node("127.0.0.1", agent.port(), 2);
        build.check(build.group(host, uptime), uptime);
        ASSERT_EQ(d.stop(), 0) << d.stderrText();
    }

    server.start();
    ASSERT_TRUE(server.waitLog("All children up and running")) << server.log() << server.errors();
    ASSERT_TRUE(server.waitLog("[snmp]: SNMP logic running")) << server.log();
    ASSERT_TRUE(server.waitLog("[snmp]: Done updating check configuration (1 checks).")) << server.log();
    ASSERT_TRUE(server.waitLog("[snmp]: Uptime status: GOOD")) << server.log();
    server.signal(SIGINT);
    EXPECT_EQ(server.waitExit(), 0) << server.log() << server.errors();
    EXPECT_TRUE(server.logHas("[snmp]: Initiating shutdown")) << server.log();
    EXPECT_TRUE(server.logHas("Kelvun shutdown complete")) << server.log();
    EXPECT_FALSE(server.logHas("unknown snmp check")) << server.log();
    EXPECT_FALSE(server.logHas(kCommunity)) << server.log();
    // The database server took the measurement (its trace is complete once
    // it has ended).
    EXPECT_NE(kelvund::daemontest::readFile(server.dir() + "/trace").find("DATA_SNMPCHECK_UPTIME"),
              std::string::npos);
}

}  // namespace
