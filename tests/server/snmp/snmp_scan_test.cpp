// SNMP scans by the real kelvun-snmp beside the real kelvun-dbms: an
// SnmpScan object below a node starts a walk of the node's agent (snmpsim,
// Debian's snmpd, a silent address, a scripted agent refusing all-column
// requests), and the found values become groups and inactive checks below
// the node's "snmpchecks" group; the node's detected version is recorded
// and the scan object is marked done. Replies forged from another port are
// not walked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "tests/server/snmp/program_world.h"

namespace {

using namespace snmpprogram;

constexpr uint32_t kTableType = 8;
constexpr uint32_t kEntryType = 9;

// The system group's uptime and a four-column interface table.
struct ScanMib {
    tql::id_t uptime, ifTable, ifEntry, ifIndex, ifDescr, ifOperStatus, ifInOctets;
};

ScanMib storeScanMib(Builder& build) {
    const ObjId table{1, 3, 6, 1, 2, 1, 2, 2};
    auto column = [&](const std::string& name, uint32_t n, uint32_t type,
                      std::map<int32_t, std::string> values = {}) {
        return build.mibObject(name, {1, 3, 6, 1, 2, 1, 2, 2, 1, n}, type, values, table);
    };
    ScanMib m;
    m.uptime = build.mibObject("sysUpTime", {1, 3, 6, 1, 2, 1, 1, 3}, 14);
    m.ifTable = build.mibObject("ifTable", table, kTableType);
    m.ifEntry = build.mibObject("ifEntry", {1, 3, 6, 1, 2, 1, 2, 2, 1}, kEntryType);
    m.ifIndex = column("ifIndex", 1, 2);
    m.ifDescr = column("ifDescr", 2, 4);
    m.ifOperStatus = column("ifOperStatus", 8, 12, {{1, "up"}, {2, "down"}});
    m.ifInOctets = column("ifInOctets", 10, 0);
    return m;
}

std::string tableRecords(int rows) {
    std::string r = "1.3.6.1.2.1.1.3.0|67|12345\n";
    for (const auto& [column, tag] :
         std::vector<std::pair<int, std::string>>{{1, "2"}, {2, "4"}, {8, "2"}, {10, "65"}})
        for (int row = 1; row <= rows; ++row) {
            std::string value = column == 1 ? std::to_string(row)
                                : column == 2 ? "eth" + std::to_string(row)
                                : column == 8 ? "1"
                                              : std::to_string(1000 * row);
            r += "1.3.6.1.2.1.2.2.1." + std::to_string(column) + "." + std::to_string(row) + "|" +
                 tag + "|" + value + "\n";
        }
    return r;
}

// Stands in front of an agent on a loopback port of its own: every request
// that reaches it goes on to the agent and the agent's answer comes back
// from the relay's port, as from the agent itself; before each, a socket
// on another port answers the request first, with its request id, a
// community of its own and a value at an identifier the agent does not
// have.
class ForgingRelay {
  public:
    ForgingRelay(uint16_t agentPort, std::vector<uint8_t> forgedOid)
        : agentPort_(agentPort), forgedOid_(std::move(forgedOid)) {
        front_ = bound();
        back_ = bound();
        forger_ = bound();
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ForgingRelay() {
        stop_ = true;
        thread_.join();
        for (int fd : {front_, back_, forger_}) ::close(fd);
    }
    uint16_t port() const { return port_; }
    int forged() const { return forged_; }
    int relayed() const { return relayed_; }

  private:
    static int bound() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }
    void serve() {
        sockaddr_in checker{};
        socklen_t checkerLength = 0;
        while (!stop_) {
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            std::vector<uint8_t> b(65536);
            if (p[0].revents & POLLIN) {
                checkerLength = sizeof checker;
                const ssize_t got =
                    ::recvfrom(front_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&checker),
                               &checkerLength);
                if (got <= 0) continue;
                b.resize(static_cast<std::size_t>(got));
                const std::vector<uint8_t> forgery = forge(b);
                if (!forgery.empty() &&
                    ::sendto(forger_, forgery.data(), forgery.size(), 0,
                             reinterpret_cast<sockaddr*>(&checker), checkerLength) > 0)
                    ++forged_;
                sockaddr_in agent{};
                agent.sin_family = AF_INET;
                agent.sin_port = htons(agentPort_);
                agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ::sendto(back_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&agent),
                         sizeof agent);
            } else if (p[1].revents & POLLIN) {
                const ssize_t got = ::recv(back_, b.data(), b.size(), 0);
                if (got <= 0 || checkerLength == 0) continue;
                if (::sendto(front_, b.data(), static_cast<std::size_t>(got), 0,
                             reinterpret_cast<sockaddr*>(&checker), checkerLength) > 0)
                    ++relayed_;
            }
        }
    }
    // A GetResponse to the request: its version and request id, the
    // forger's community, and the INTEGER 7 at the forged identifier.
    std::vector<uint8_t> forge(const std::vector<uint8_t>& b) const {
        std::size_t pos = 0, at = 0;
        if (element(b, pos, &at).empty()) return {};
        const std::vector<uint8_t> version = element(b, at);
        element(b, at);  // community
        std::size_t pduAt = 0;
        if (element(b, at, &pduAt).empty()) return {};
        const std::vector<uint8_t> requestId = element(b, pduAt);
        if (version.empty() || requestId.empty()) return {};
        std::vector<uint8_t> binding = tlv(0x06, forgedOid_);
        binding.insert(binding.end(), {0x02, 0x01, 0x07});
        std::vector<uint8_t> pdu = requestId;
        pdu.insert(pdu.end(), {0x02, 0x01, 0x00, 0x02, 0x01, 0x00});
        const std::vector<uint8_t> list = tlv(0x30, tlv(0x30, binding));
        pdu.insert(pdu.end(), list.begin(), list.end());
        std::vector<uint8_t> message = version;
        const std::string guessed = "guessed";
        const std::vector<uint8_t> c =
            tlv(0x04, std::vector<uint8_t>(guessed.begin(), guessed.end()));
        message.insert(message.end(), c.begin(), c.end());
        const std::vector<uint8_t> response = tlv(0xA2, pdu);
        message.insert(message.end(), response.begin(), response.end());
        return tlv(0x30, message);
    }

    uint16_t agentPort_;
    std::vector<uint8_t> forgedOid_;
    int front_ = -1, back_ = -1, forger_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> forged_{0};
    std::atomic<int> relayed_{0};
    std::thread thread_;
};

class SnmpScanJobs : public ProgramFixture {
  protected:
    tql::id_t scanObject(const tql::id_t& node) {
        std::vector<tql::property_ptr> v;
        v.push_back(tql::property_boolean_t::create(3350, false));
        return build.create(node, classid::SnmpScan, std::move(v)).id;
    }
    bool scanDone(const tql::id_t& scan) {
        auto object = getObject(scan, classid::SnmpScan, {3350});
        const auto* done =
            object ? dynamic_cast<const tql::property_boolean_t*>(object->findProperty(3350)) : nullptr;
        return done != nullptr && done->value;
    }
    // Sets the values on the stored object; false when it is gone or the
    // database refuses.
    bool update(const tql::id_t& id, uint32_t class_, tql::property_vector values) {
        auto stored = getObject(id, class_, {});
        if (!stored) return false;
        dbms::Tql_Update_Data r;
        r.id = id;
        r.version = stored->version;
        r.properties = std::move(values);
        auto reply =
            d.request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(++serial, std::move(r));
        EXPECT_EQ(reply.status, 0) << (reply.details.empty() ? "" : reply.details.front().msg);
        return reply.status == 0;
    }
    // Waits, asking the database, until the scan object is marked done.
    bool waitScanDone(const tql::id_t& scan, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!scanDone(scan))
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    }
    struct Found {
        int checks = 0;
        int active = 0;
        std::vector<std::string> tags;
        std::set<std::string> checkIds;
        // The checks by the identifier they read.
        std::map<std::string, std::vector<tql::id_t>> checksById;
    };
    // The groups and checks below the node's "snmpchecks".
    Found tree(const tql::id_t& node) {
        Found out;
        std::function<void(const tql::select_result_t&)> walk = [&](const tql::select_result_t& n) {
            for (const auto& child : n.children) {
                if (child->class_ == classid::Check) {
                    ++out.checks;
                    const auto* a =
                        dynamic_cast<const tql::property_boolean_t*>(child->findProperty(502));
                    if (a != nullptr && a->value) ++out.active;
                    if (const auto* id =
                            dynamic_cast<const tql::property_oid_t*>(child->findProperty(600))) {
                        out.checkIds.insert(oidToString(id->value));
                        out.checksById[oidToString(id->value)].push_back(child->id);
                    }
                } else if (child->class_ == classid::CheckGroup) {
                    const auto* t =
                        dynamic_cast<const tql::property_string_t*>(child->findProperty(1600));
                    if (t != nullptr && !t->value.empty()) out.tags.push_back(t->value);
                    walk(*child);
                }
            }
        };
        if (auto root = snmpChecks(node)) walk(*root);
        std::sort(out.tags.begin(), out.tags.end());
        return out;
    }
};

TEST_F(SnmpScanJobs, WalksTheAgentAndPlacesWhatItFinds) {
    testsupport::SnmpsimAgent sim(kCommunity, tableRecords(3));
    ASSERT_NE(sim.port(), 0) << sim.error();
    storeScanMib(build);
    const tql::id_t node = build.node("127.0.0.1", sim.port(), 0);
    const tql::id_t scan = scanObject(node);
    startSnmp();
    ASSERT_TRUE(waitScanDone(scan)) << d.stderrText(kSnmp);
    const Found found = tree(node);
    // The uptime, three columns of each of three rows, and the enumerated
    // column once more in the table's "Worst" group; all switched off.
    EXPECT_EQ(found.checks, 11);
    EXPECT_EQ(found.active, 0);
    EXPECT_EQ(found.tags, (std::vector<std::string>{"1: eth1", "2: eth2", "3: eth3", "Worst"}));
    EXPECT_TRUE(found.checkIds.count("1.3.6.1.2.1.2.2.1.8.2")) << found.checkIds.size();
    // The agent answered in SNMPv2c: the node now says so.
    EXPECT_EQ(enumOf(getObject(node, classid::Node, {226}), 226), 2u);
    EXPECT_TRUE(snmpLogged("SNMP scanning of 127.0.0.1 started"));
    EXPECT_TRUE(snmpLogged("Marking SnmpScan object " + tql::id_t::toString(scan) + " as done"));
    for (const std::string& l : d.textsFrom(kSnmp)) {
        EXPECT_EQ(l.find("Error creating"), std::string::npos) << l;
        EXPECT_EQ(l.find(kCommunity), std::string::npos) << l;
    }
}

// Debian's snmpd walked with the MIB as the importer files it (sysUpTime
// without an instance): the scan's uptime check reads sysUpTime.0, and
// once switched on it gets snmpd's uptime. A second scan keeps that active
// check as the only one of its object and makes the others anew.
TEST_F(SnmpScanJobs, AScalarIsCheckedAtItsInstanceAndARescanKeepsItsCheck) {
    // The system and interfaces groups alone: snmpd's TCP and UDP tables
    // grow with every loopback connection of the machine, and a walk of
    // them would take as long as the machine is busy.
    testsupport::SnmpdAgent host("com2sec kvro default " + kCommunity +
                                 "\ngroup kvg v2c kvro\ngroup kvg v1 kvro\n"
                                 "view kvsys included .1.3.6.1.2.1.1\n"
                                 "view kvsys included .1.3.6.1.2.1.2\n"
                                 "access kvg \"\" any noauth exact kvsys none none\n");
    ASSERT_NE(host.port(), 0) << host.error();
    storeScanMib(build);
    const tql::id_t node = build.node("127.0.0.1", host.port(), 0);
    const tql::id_t first = scanObject(node);
    startSnmp();
    ASSERT_TRUE(waitScanDone(first)) << d.stderrText(kSnmp);
    const Found before = tree(node);
    EXPECT_EQ(before.checkIds.count("1.3.6.1.2.1.1.3"), 0u);
    ASSERT_EQ(before.checksById.count("1.3.6.1.2.1.1.3.0"), 1u) << before.checkIds.size();
    ASSERT_EQ(before.checksById.at("1.3.6.1.2.1.1.3.0").size(), 1u);
    const tql::id_t uptimeCheck = before.checksById.at("1.3.6.1.2.1.1.3.0").front();
    EXPECT_GT(before.checks, 1);

    ASSERT_TRUE(update(uptimeCheck, classid::Check, [] {
        tql::property_vector v;
        v.push_back(tql::property_boolean_t::create(502, true));
        v.push_back(tql::property_uint_t::create(501, 1));
        return v;
    }()));
    ASSERT_TRUE(snmpLogged("Done updating check configuration (1 checks).")) << d.stderrText(kSnmp);
    EXPECT_TRUE(snmpLogged("Uptime status: GOOD")) << d.stderrText(kSnmp);

    // A node has one scan object: asking again is making it not done.
    ASSERT_TRUE(update(first, classid::SnmpScan, [] {
        tql::property_vector v;
        v.push_back(tql::property_boolean_t::create(3350, false));
        return v;
    }()));
    ASSERT_TRUE(waitScanDone(first)) << d.stderrText(kSnmp);
    ASSERT_TRUE(
        snmpLogged("Marking SnmpScan object " + tql::id_t::toString(first) + " as done", 2));
    const Found after = tree(node);
    ASSERT_EQ(after.checksById.count("1.3.6.1.2.1.1.3.0"), 1u);
    EXPECT_EQ(after.checksById.at("1.3.6.1.2.1.1.3.0"), std::vector<tql::id_t>{uptimeCheck});
    EXPECT_EQ(after.checks, before.checks);
    EXPECT_EQ(after.active, 1);
    for (const std::string& l : d.textsFrom(kSnmp)) {
        EXPECT_EQ(l.find("Error creating"), std::string::npos) << l;
        EXPECT_EQ(l.find(kCommunity), std::string::npos) << l;
    }
}

// A table longer than the limit gives as many row groups as the limit
// allows; a subtree on the blacklist is passed over, what follows it is
// taken.
TEST_F(SnmpScanJobs, ATableStopsAtTheLimitAndTheBlacklistIsPassedOver) {
    d.config.max_snmp_table_entries = 20;
    testsupport::SnmpsimAgent sim(kCommunity, tableRecords(30) +
                                                  "1.3.6.1.4.1.3224.7.9.5.1.0|2|5\n"
                                                  "1.3.6.1.4.1.3224.7.9.6.1.0|2|6");
    ASSERT_NE(sim.port(), 0) << sim.error();
    storeScanMib(build);
    build.mibObject("blacklisted", {1, 3, 6, 1, 4, 1, 3224, 7, 9, 5, 1}, 2);
    build.mibObject("afterBlacklist", {1, 3, 6, 1, 4, 1, 3224, 7, 9, 6, 1}, 2);
    const tql::id_t node = build.node("127.0.0.1", sim.port(), 2);
    const tql::id_t scan = scanObject(node);
    startSnmp();
    ASSERT_TRUE(waitScanDone(scan)) << d.stderrText(kSnmp);
    const Found found = tree(node);
    int rows = 0;
    for (const std::string& t : found.tags) rows += t != "Worst";
    EXPECT_EQ(rows, 20);
    EXPECT_TRUE(snmpLogged(
        "More than 20 entries, skipping rest of table: ifTable (1.3.6.1.2.1.2.2)"));
    EXPECT_TRUE(snmpLogged(
        "Skipping blacklisted OID: blacklisted.0 (1.3.6.1.4.1.3224.7.9.5.1.0)"));
    EXPECT_TRUE(found.checkIds.count("1.3.6.1.4.1.3224.7.9.6.1.0")) << found.checkIds.size();
    EXPECT_FALSE(found.checkIds.count("1.3.6.1.4.1.3224.7.9.5.1.0"));
    // The node's version was set already: it stays.
    EXPECT_EQ(enumOf(getObject(node, classid::Node, {226}), 226), 2u);
}

// An agent that answers SNMPv1 only, on a node whose version is not known
// yet: SNMPv2c goes unanswered, the walk goes on in SNMPv1 and the node is
// marked SNMPv1.
TEST_F(SnmpScanJobs, AnAgentOfSnmpV1OnlyIsWalkedInVersion1) {
    d.config.snmp_max_retrans_walk = 1;
    testsupport::SnmpdAgent v1("com2sec kvro default " + kCommunity +
                               "\ngroup kvg v1 kvro\nview kvsys included .1.3.6.1.2.1.1\n"
                               "access kvg \"\" v1 noauth exact kvsys none none\n");
    ASSERT_NE(v1.port(), 0) << v1.error();
    storeScanMib(build);
    const tql::id_t node = build.node("127.0.0.1", v1.port(), 0);
    const tql::id_t scan = scanObject(node);
    startSnmp();
    ASSERT_TRUE(waitScanDone(scan)) << d.stderrText(kSnmp);
    EXPECT_TRUE(snmpLogged("No reply on SNMP version 2c from 127.0.0.1:" + std::to_string(v1.port())));
    EXPECT_EQ(enumOf(getObject(node, classid::Node, {226}), 226), 1u);
    EXPECT_TRUE(tree(node).checkIds.count("1.3.6.1.2.1.1.3.0")) << tree(node).checks;
}

// A scan still walking when the program is told to end is dropped with it:
// the program ends in order and the scan object stays as it was.
TEST_F(SnmpScanJobs, AScanRunningAtTheEndIsDroppedWithTheProgram) {
    d.config.snmp_max_retrans_walk = 25;
    storeScanMib(build);
    const tql::id_t node = build.node("127.0.0.3", 161, 2);
    const tql::id_t scan = scanObject(node);
    startSnmp();
    ASSERT_TRUE(snmpLogged("SNMP scanning of 127.0.0.3 started"));
    d.send(queues::event_of<queues::SYS_EXIT>(kSnmp, 0));
    EXPECT_EQ(d.exitCode(kSnmp), 0) << d.stderrText(kSnmp);
    EXPECT_FALSE(scanDone(scan));
    for (const std::string& l : d.textsFrom(kSnmp))
        EXPECT_EQ(l.find("Marking SnmpScan object"), std::string::npos) << l;
}

// 127.0.0.3 has no agent: two versions are tried, then the scan ends.
TEST_F(SnmpScanJobs, ASilentAgentEndsTheScanAfterBothVersions) {
    d.config.snmp_max_retrans_walk = 1;
    storeScanMib(build);
    const tql::id_t node = build.node("127.0.0.3", 161, 0);
    const tql::id_t scan = scanObject(node);
    startSnmp();
    ASSERT_TRUE(waitScanDone(scan)) << d.stderrText(kSnmp);
    EXPECT_TRUE(snmpLogged("No reply on SNMP version 2c from 127.0.0.3:161"));
    EXPECT_TRUE(snmpLogged("No reply on SNMP version 1 from 127.0.0.3:161"));
    EXPECT_EQ(tree(node).checks, 0);
    EXPECT_EQ(enumOf(getObject(node, classid::Node, {226}), 226), 0u);
}

// ---- a scripted agent that refuses all-column requests ----

std::vector<uint8_t> encodeOid(const ObjId& oid) {
    std::vector<uint8_t> out;
    if (oid.size() >= 2) {
        out.push_back(static_cast<uint8_t>(oid[0] * 40 + oid[1]));
    }
    for (std::size_t i = 2; i < oid.size(); ++i) {
        uint32_t c = oid[i];
        std::vector<uint8_t> part{static_cast<uint8_t>(c & 0x7f)};
        while (c >>= 7) part.insert(part.begin(), static_cast<uint8_t>(0x80 | (c & 0x7f)));
        out.insert(out.end(), part.begin(), part.end());
    }
    return tlv(0x06, out);
}

ObjId decodeOid(const std::vector<uint8_t>& element) {
    std::size_t pos = 0, at = 0;
    std::vector<uint8_t> copy = element;
    if (snmpprogram::element(copy, pos, &at).empty()) return {};
    ObjId out;
    if (at < copy.size()) {
        out.push_back(copy[at] / 40);
        out.push_back(copy[at] % 40);
        ++at;
    }
    uint32_t c = 0;
    for (; at < copy.size(); ++at) {
        c = c << 7 | (copy[at] & 0x7f);
        if ((copy[at] & 0x80) == 0) {
            out.push_back(c);
            c = 0;
        }
    }
    return out;
}

// Answers GetNext from a table of INTEGER values; a request for more than
// one OID gets tooBig while refuse() says so.
class TooBigAgent {
  public:
    TooBigAgent(uint32_t address, std::map<ObjId, int32_t> values) : values_(std::move(values)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TooBigAgent() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Which all-column requests (counted from 1) are refused.
    std::function<bool(int)> refuse = [](int) { return true; };
    // The number of OIDs of each request, in order.
    std::vector<int> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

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
            if (!reply.empty())
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    }
    std::vector<uint8_t> answer(const std::vector<uint8_t>& b) {
        std::size_t pos = 0, at = 0;
        if (element(b, pos, &at).empty()) return {};
        const std::vector<uint8_t> version = element(b, at);
        const std::vector<uint8_t> community = element(b, at);
        std::size_t pduAt = 0;
        if (at >= b.size() || b[at] != 0xA1 || element(b, at, &pduAt).empty()) return {};
        const std::vector<uint8_t> requestId = element(b, pduAt);
        element(b, pduAt);
        element(b, pduAt);
        std::size_t listAt = 0;
        if (element(b, pduAt, &listAt).empty()) return {};
        std::vector<ObjId> asked;
        for (;;) {
            std::size_t bindAt = 0;
            if (element(b, listAt, &bindAt).empty()) break;
            asked.push_back(decodeOid(element(b, bindAt)));
        }
        int allColumn = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(static_cast<int>(asked.size()));
            if (asked.size() > 1) allColumn = ++allColumnRequests_;
        }
        const bool tooBig = allColumn > 0 && refuse(allColumn);
        std::vector<uint8_t> bindings;
        for (const ObjId& oid : asked) {
            std::vector<uint8_t> binding;
            auto next = values_.upper_bound(oid);
            if (tooBig || next == values_.end()) {
                binding = encodeOid(oid);
                if (tooBig)
                    binding.insert(binding.end(), {0x05, 0x00});
                else
                    binding.insert(binding.end(), {0x82, 0x00});  // endOfMibView
            } else {
                binding = encodeOid(next->first);
                binding.insert(binding.end(), {0x02, 0x01, static_cast<uint8_t>(next->second)});
            }
            const std::vector<uint8_t> one = tlv(0x30, binding);
            bindings.insert(bindings.end(), one.begin(), one.end());
        }
        std::vector<uint8_t> pdu = requestId;
        pdu.insert(pdu.end(), {0x02, 0x01, static_cast<uint8_t>(tooBig ? 1 : 0), 0x02, 0x01, 0x00});
        const std::vector<uint8_t> list = tlv(0x30, bindings);
        pdu.insert(pdu.end(), list.begin(), list.end());
        std::vector<uint8_t> message = version;
        message.insert(message.end(), community.begin(), community.end());
        const std::vector<uint8_t> response = tlv(0xA2, pdu);
        message.insert(message.end(), response.begin(), response.end());
        return tlv(0x30, message);
    }

    std::map<ObjId, int32_t> values_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> requests_;
    int allColumnRequests_ = 0;
    std::thread thread_;
};

std::string formatAddress(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

// Six rows of the four columns.
std::map<ObjId, int32_t> sixRows() {
    std::map<ObjId, int32_t> values;
    for (uint32_t column : {1u, 2u, 8u, 10u})
        for (uint32_t row = 1; row <= 6; ++row)
            values[{1, 3, 6, 1, 2, 1, 2, 2, 1, column, row}] = static_cast<int32_t>(row);
    return values;
}

TEST_F(SnmpScanJobs, AnAgentRefusingAllColumnsIsAskedColumnByColumn) {
    const std::vector<int> row4{4, 1, 1, 1, 1};
    const std::vector<int> row1{1, 1, 1, 1};
    auto sequence = [](std::initializer_list<std::vector<int>> rows) {
        // Into the table first; after the last row one more GetNext ends it.
        std::vector<int> out{1};
        for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
        out.push_back(1);
        return out;
    };
    struct Case {
        const char* name;
        std::function<bool(int)> refuse;
        std::vector<int> requests;
    } cases[] = {
        // After three fallbacks every row is asked column by column at once.
        {"always", [](int) { return true; },
         sequence({row4, row4, row4, row1, row1, row1, row1})},
        // A status-0 all-column reply (the third) resets the count: row 6 is
        // still asked with all columns first.
        {"third answered", [](int n) { return n != 3; },
         sequence({row4, row4, {4}, row4, row4, row4, row1})},
    };
    storeScanMib(build);
    std::vector<std::unique_ptr<TooBigAgent>> agents;
    std::vector<tql::id_t> nodes, scans;
    uint32_t address = 0x7f000004;
    for (Case& c : cases) {
        agents.push_back(std::make_unique<TooBigAgent>(address, sixRows()));
        agents.back()->refuse = c.refuse;
        nodes.push_back(build.node(formatAddress(address), agents.back()->port(), 2));
        scans.push_back(scanObject(nodes.back()));
        ++address;
    }
    startSnmp();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(waitScanDone(scans[i])) << d.stderrText(kSnmp);
        EXPECT_EQ(agents[i]->requests(), cases[i].requests);
        EXPECT_EQ(tree(nodes[i]).checks, 6 * 3 + 1);
    }
}

// A walk of Debian's snmpd through a relay, each request answered first by
// a socket on another port with a value at an identifier of the MIB that
// snmpd does not serve: only snmpd's answers are walked, so nothing is
// filed at that identifier and the walk takes what snmpd has.
TEST_F(SnmpScanJobs, AForgedWalkReplyFromAnotherPortFilesNothing) {
    storeScanMib(build);
    // 1.3.6.1.4.1.99999.1, a scalar only the forger answers for.
    build.mibObject("kvForged", {1, 3, 6, 1, 4, 1, 99999, 1}, 2);
    // An agent that shows its system group alone: every request of the walk
    // is forged once, and a walk of the whole of snmpd's tree through the
    // relay took 20 to 60 s, past its deadline beside a loaded machine.
    testsupport::SnmpdAgent small("view kvsystem included .1.3.6.1.2.1.1\nrocommunity " +
                                  kCommunity + " 127.0.0.1 -V kvsystem\n");
    ASSERT_NE(small.port(), 0) << small.error();
    ForgingRelay relay(small.port(), {0x2b, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8d, 0x1f, 0x01, 0x00});
    const tql::id_t node = build.node("127.0.0.1", relay.port(), 2);
    const tql::id_t scan = scanObject(node);
    startSnmp();
    ASSERT_TRUE(waitScanDone(scan, 240)) << d.stderrText(kSnmp);
    EXPECT_GT(relay.forged(), 0);
    EXPECT_GT(relay.relayed(), 0);
    const Found found = tree(node);
    EXPECT_EQ(found.checksById.count("1.3.6.1.2.1.1.3.0"), 1u) << found.checkIds.size();
    for (const std::string& id : found.checkIds)
        EXPECT_NE(id.rfind("1.3.6.1.4.1.99999", 0), 0u) << id;
    for (const std::string& l : d.textsFrom(kSnmp))
        EXPECT_EQ(l.find(kCommunity), std::string::npos) << l;
}

}  // namespace
