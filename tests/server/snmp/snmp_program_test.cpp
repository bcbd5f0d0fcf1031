// The real kelvun-snmp beside the real kelvun-dbms, with the test in the
// daemon's place: the objects its checks read are created at the database
// through its query interface, the agents are Debian's snmpd and a scripted
// agent on loopback, and what the checker sends (measurements to the
// series server, tag rule matches at the database, probe results to the
// test) is read back where it arrives; a forged probe reply from another
// port is not taken. The last case runs the same world
// under the real kelvund.
#include <signal.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/ipv4.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/server/snmp/program_world.h"

namespace {

using namespace snmpprogram;

class SnmpProgram : public ProgramFixture {};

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

// The request ids of probes count up, so another local process can guess
// one: a host that the test plays on port 161 takes the probe, a socket of
// the test's on another port answers first with an identifier of its own
// and a wrong community, then the host answers. Only the host's answer is
// the result.
TEST_F(SnmpProgram, AForgedProbeReplyFromAnotherPortChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "a host on port 161 needs root";
    const int pid = ::getpid();
    const uint32_t host = 0x7fa10000u | (uint32_t(pid & 0xff) << 8) | 3;
    auto bound = [](uint32_t address, uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(address);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
        return fd;
    };
    const int agentFd = bound(host, 161);
    const int forgerFd = bound(INADDR_LOOPBACK, 0);
    startSnmp();
    snmp::Snmp_Oid_Probe_Data p;
    p.hostname = formatIPv4(host);
    p.community = kCommunity;
    p.version = 2;
    d.send(queues::event_of<queues::SNMP_OID_PROBE>(kSnmp, 91, p));

    // The probe as it reaches the host: its request id and its sender.
    pollfd wait{agentFd, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 20000), 1);
    std::vector<uint8_t> b(65536);
    sockaddr_in checker{};
    socklen_t n = sizeof checker;
    const ssize_t got =
        ::recvfrom(agentFd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&checker), &n);
    ASSERT_GT(got, 0);
    b.resize(static_cast<std::size_t>(got));
    std::size_t pos = 0, at = 0;
    ASSERT_FALSE(element(b, pos, &at).empty());
    element(b, at);  // version
    element(b, at);  // community
    std::size_t pduAt = 0;
    ASSERT_FALSE(element(b, at, &pduAt).empty());
    const std::vector<uint8_t> requestId = element(b, pduAt);
    ASSERT_FALSE(requestId.empty());
    // A GetResponse with sysObjectID.0 = 1.3.6.1.4.1 and the last arc.
    auto reply = [&](const std::string& community, std::vector<uint8_t> lastArc) {
        std::vector<uint8_t> value{0x2b, 0x06, 0x01, 0x04, 0x01};
        value.insert(value.end(), lastArc.begin(), lastArc.end());
        std::vector<uint8_t> binding = tlv(0x06, {0x2b, 0x06, 0x01, 0x02, 0x01, 0x01, 0x02, 0x00});
        const std::vector<uint8_t> v = tlv(0x06, value);
        binding.insert(binding.end(), v.begin(), v.end());
        std::vector<uint8_t> pdu = requestId;
        pdu.insert(pdu.end(), {0x02, 0x01, 0x00, 0x02, 0x01, 0x00});
        const std::vector<uint8_t> list = tlv(0x30, tlv(0x30, binding));
        pdu.insert(pdu.end(), list.begin(), list.end());
        std::vector<uint8_t> message{0x02, 0x01, 0x01};
        const std::vector<uint8_t> c =
            tlv(0x04, std::vector<uint8_t>(community.begin(), community.end()));
        message.insert(message.end(), c.begin(), c.end());
        const std::vector<uint8_t> response = tlv(0xA2, pdu);
        message.insert(message.end(), response.begin(), response.end());
        return tlv(0x30, message);
    };
    const std::vector<uint8_t> forged = reply("guessed", {0x85, 0x1a});  // .666
    ASSERT_EQ(::sendto(forgerFd, forged.data(), forged.size(), 0,
                       reinterpret_cast<sockaddr*>(&checker), n),
              static_cast<ssize_t>(forged.size()));
    const std::vector<uint8_t> genuine = reply(kCommunity, {0xbf, 0x08});  // .8072
    ASSERT_EQ(::sendto(agentFd, genuine.data(), genuine.size(), 0,
                       reinterpret_cast<sockaddr*>(&checker), n),
              static_cast<ssize_t>(genuine.size()));

    auto e = d.take(kSnmp, queues::SNMP_PROBE_RESULT);
    ASSERT_NE(e, nullptr);
    const auto& r = static_cast<queues::event_of<queues::SNMP_PROBE_RESULT>&>(*e).payload;
    EXPECT_EQ(e->inresponse, 91);
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.oid, (ObjId{1, 3, 6, 1, 4, 1, 8072}));
    ::close(agentFd);
    ::close(forgerFd);
}

// Under the real kelvund, beside the real database and series servers: the
// world is made first by a database server of the test's own on the same
// file, then the server comes up, the check runs against snmpd, its
// measurements reach the database, the node's scan ends marked done, and
// the orderly stop ends the checker.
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
    tql::id_t scanId;
    {
        FakeDaemon d;
        d.config.dbms_odb_file_path = odb;
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
        Builder build(d);
        const tql::id_t uptime = build.mibObject("sysUpTime", {1, 3, 6, 1, 2, 1, 1, 3, 0}, 14);
        const tql::id_t host = build.node("127.0.0.1", agent.port(), 2);
        build.check(build.group(host, uptime), uptime);
        std::vector<tql::property_ptr> scan;
        scan.push_back(tql::property_boolean_t::create(3350, false));
        scanId = build.create(host, classid::SnmpScan, std::move(scan)).id;
        ASSERT_EQ(d.stop(), 0) << d.stderrText();
    }

    server.start();
    ASSERT_TRUE(server.waitLog("All children up and running")) << server.log() << server.errors();
    ASSERT_TRUE(server.waitLog("[snmp]: SNMP logic running")) << server.log();
    ASSERT_TRUE(server.waitLog("[snmp]: Done updating check configuration (1 checks).")) << server.log();
    ASSERT_TRUE(server.waitLog("[snmp]: Uptime status: GOOD")) << server.log();
    // The node's scan walks snmpd beside the check and ends marked done.
    ASSERT_TRUE(server.waitLog("[snmp]: SNMP scanning of 127.0.0.1 started")) << server.log();
    ASSERT_TRUE(server.waitLog("[snmp]: Marking SnmpScan object " + tql::id_t::toString(scanId) +
                               " as done"))
        << server.log();
    server.signal(SIGINT);
    EXPECT_EQ(server.waitExit(), 0) << server.log() << server.errors();
    EXPECT_TRUE(server.logHas("[snmp]: Initiating shutdown")) << server.log();
    EXPECT_TRUE(server.logHas("Kelvun shutdown complete")) << server.log();
    EXPECT_FALSE(server.logHas("unknown snmp check")) << server.log();
    EXPECT_FALSE(server.logHas(kCommunity)) << server.log();
    EXPECT_FALSE(server.logHas("Error freeing SnmpScan")) << server.log();
    // The database server took the measurement (its trace is complete once
    // it has ended).
    EXPECT_NE(kelvund::daemontest::readFile(server.dir() + "/trace").find("DATA_SNMPCHECK_UPTIME"),
              std::string::npos);
}

}  // namespace
