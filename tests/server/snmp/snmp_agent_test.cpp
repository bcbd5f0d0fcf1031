// Get and GetNext in SNMPv1 and SNMPv2c against Debian's snmpd on a
// loopback port, with a read community of the test's own: every value kind
// that the agent serves decodes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "server/snmp/wire/snmp_codec.h"
#include "tests/server/snmp/scripted_peer.h"
#include "tests/support/snmpd_agent.h"

namespace {

using snmp::Value;

const std::string kCommunity = "kv-t3st-community";
// Sees the system group only: beyond it the agent's view ends.
const std::string kSystemOnly = "kv-system-only";

// One snmpd serves the whole suite, while each test gets a fixture, and so a client socket, of its
// own. Tests talk to the agent through ask(), which carries a request through to its decoded
// response.
class Agent : public ::testing::Test {
  protected:
    // The first community reads everything; the second is limited to the subtree 1.3.6.1.2.1.1,
    // which lets TheEndOfTheView reach the end of a view without walking the whole agent.
    static void SetUpTestSuite() {
        agent =
            new testsupport::SnmpdAgent("rocommunity " + kCommunity + " 127.0.0.1\nrocommunity " +
                                        kSystemOnly + " 127.0.0.1 .1.3.6.1.2.1.1\n");
    }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so an agent that did not start
    // shows up as its own error text and not as a row of time-outs.
    void SetUp() override { ASSERT_NE(agent->port(), 0) << agent->error(); }

    io::UDPAddress address() const {
        io::UDPAddress a;
        // The address is kept in network byte order, hence htonl here and again where ask()
        // compares the sender.
        a.address = htonl(INADDR_LOOPBACK);
        a.port = agent->port();
        return a;
    }

    // Sends one request, waits for a datagram and decodes it, then checks that the response
    // carries the id the send returned and comes from the agent's address and port. Error status
    // and bindings are left to the caller, as some tests expect an error.
    snmp::Response ask(bool next, uint32_t version, const std::vector<ObjId>& ids,
                       const std::string& community = kCommunity) {
        const int32_t id =
            next ? snmp::sendGetNextRequest(socket, address(), version, community, ids)
                 : snmp::sendGetRequest(socket, address(), version, community, ids);
        snmp::Response r;
        // ASSERT macros need a function that returns void, so inside ask() a failed wait can only
        // be recorded with EXPECT.
        EXPECT_TRUE(snmptest::datagramArrives(socket));
        snmp::readResponse(socket, r);
        EXPECT_EQ(r.requestId, id);
        EXPECT_EQ(r.from.port, agent->port());
        EXPECT_EQ(r.from.address, htonl(INADDR_LOOPBACK));
        return r;
    }

    // Static because SetUpTestSuite runs before any fixture object exists; TearDownTestSuite
    // deletes it and resets the pointer.
    static testsupport::SnmpdAgent* agent;
    io::UDPClientSocket socket{snmp::kDatagramSize};
};

testsupport::SnmpdAgent* Agent::agent = nullptr;

const ObjId sysDescr0{1, 3, 6, 1, 2, 1, 1, 1, 0};
const ObjId sysObjectID0{1, 3, 6, 1, 2, 1, 1, 2, 0};
// Without the trailing 0 this names the object and not its instance, which makes it the starting
// point for GetNext: the next identifier after it is sysUpTime0.
const ObjId sysUpTime{1, 3, 6, 1, 2, 1, 1, 3};
const ObjId sysUpTime0{1, 3, 6, 1, 2, 1, 1, 3, 0};
const ObjId ifNumber0{1, 3, 6, 1, 2, 1, 2, 1, 0};
const ObjId ifSpeed1{1, 3, 6, 1, 2, 1, 2, 2, 1, 5, 1};
const ObjId ifInOctets1{1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1};
// This table is indexed by the address itself, so the last four numbers are 127.0.0.1.
const ObjId ipAdEntAddrLoopback{1, 3, 6, 1, 2, 1, 4, 20, 1, 1, 127, 0, 0, 1};
const ObjId ifHCInOctets1{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 1};
// The two missing identifiers fail in different ways: here the agent has no object 99 at all,
// while missingInstance names an existing object, sysUpTime, with an instance 5 that it does not
// have. Version 2c reports them as NoSuchObject and NoSuchInstance.
const ObjId missingObject{1, 3, 6, 1, 2, 1, 1, 99, 0};
const ObjId missingInstance{1, 3, 6, 1, 2, 1, 1, 3, 5};

TEST_F(Agent, GetInVersion2cDecodesEveryKind) {
    // The order ties three things together: kinds below lists the expected kind for the same
    // positions, and the numbered bindings after it (0, 1, 3, 5, 6, 7) refer to this list. A new
    // identifier is best added at the end.
    const std::vector<ObjId> ids{sysDescr0,     sysObjectID0,   sysUpTime0,          ifNumber0,
                                 ifSpeed1,      ifInOctets1,    ipAdEntAddrLoopback, ifHCInOctets1,
                                 missingObject, missingInstance};
    const snmp::Response r = ask(false, snmp::kVersion2c, ids);
    EXPECT_EQ(r.errorStatus, 0u);
    // Fatal, because the lines below index the bindings by position.
    ASSERT_EQ(r.bindings.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(r.bindings[i].first, ids[i]);
    const std::vector<Value::Kind> kinds{
        Value::OctetString,  Value::ObjectId,      Value::TimeTicks, Value::Integer,
        Value::Gauge32,      Value::Counter32,     Value::IpAddress, Value::Counter64,
        Value::NoSuchObject, Value::NoSuchInstance};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(oidToString(ids[i]));
        EXPECT_EQ(r.bindings[i].second.kind(), kinds[i]);
    }
    EXPECT_FALSE(r.bindings[0].second.toString().empty());
    EXPECT_TRUE(isPrefixOf({1, 3, 6, 1, 4, 1}, r.bindings[1].second.toObjId()));
    EXPECT_GE(r.bindings[3].second.toInt(), 1u);
    // The explicit length of 4 is needed: built from the literal alone, the string would end at
    // the first zero octet and hold just 7F.
    EXPECT_EQ(r.bindings[6].second.toString(), std::string("\x7f\0\0\x01", 4));
    // The loopback interface's octets, both as 32 and as 64 bits: the 64-bit
    // count is never below the 32-bit one read earlier.
    EXPECT_GE(r.bindings[7].second.toInt64(), r.bindings[5].second.toInt());
}

// The second request mixes a good and a missing variable. Version 1 has no per-variable exception
// values, so the whole request fails with status 2.
TEST_F(Agent, GetInVersion1) {
    const snmp::Response r = ask(false, snmp::kVersion1, {sysUpTime0, ifNumber0});
    EXPECT_EQ(r.errorStatus, 0u);
    ASSERT_EQ(r.bindings.size(), 2u);
    EXPECT_EQ(r.bindings[0].second.kind(), Value::TimeTicks);
    EXPECT_EQ(r.bindings[1].second.kind(), Value::Integer);

    // Version 1 names the first missing variable by error status and index.
    const snmp::Response missing = ask(false, snmp::kVersion1, {sysUpTime0, missingObject});
    EXPECT_EQ(missing.errorStatus, 2u);
    EXPECT_STREQ(snmp::errorStatusName(missing.errorStatus), "No such name");
    // The index counts from 1, so the second variable asked for is reported as 2 and not as 1.
    EXPECT_EQ(missing.errorIndex, 2);
}

// Starting from the bare object, both versions must step to its instance .0 and return the value
// with it.
TEST_F(Agent, GetNextInBothVersions) {
    for (uint32_t version : {snmp::kVersion1, snmp::kVersion2c}) {
        SCOPED_TRACE(version);
        const snmp::Response r = ask(true, version, {sysUpTime});
        EXPECT_EQ(r.errorStatus, 0u);
        ASSERT_EQ(r.bindings.size(), 1u);
        EXPECT_EQ(r.bindings[0].first, sysUpTime0);
        EXPECT_EQ(r.bindings[0].second.kind(), Value::TimeTicks);
    }
}

// The interfaces group, 1.3.6.1.2.1.2, comes right after the system group, so for the restricted
// community nothing follows it. Version 2c answers without an error and with an EndOfMibView value
// in the binding; version 1 has no such value and reports status 2, the same as for a missing
// name. A walk has to know both forms.
TEST_F(Agent, TheEndOfTheView) {
    const ObjId interfaces{1, 3, 6, 1, 2, 1, 2};
    const snmp::Response v2 = ask(true, snmp::kVersion2c, {interfaces}, kSystemOnly);
    EXPECT_EQ(v2.errorStatus, 0u);
    ASSERT_EQ(v2.bindings.size(), 1u);
    EXPECT_EQ(v2.bindings[0].second.kind(), Value::EndOfMibView);

    const snmp::Response v1 = ask(true, snmp::kVersion1, {interfaces}, kSystemOnly);
    EXPECT_EQ(v1.errorStatus, 2u);
}

}  // namespace

namespace {

// snmpsim serves records of our own making: the kinds that snmpd has no
// object for (Opaque) and the extremes of the others.
class Simulated : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Each record is identifier, type tag and value, with bars between them. The x after a tag
        // says the value is in hexadecimal, so 9f78 is the two octets 9F 78. The records are in
        // ascending order of identifier, and the one ending in 99999.6.0 is the last.
        agent = new testsupport::SnmpsimAgent("kv-sim-community",
                                              "1.3.6.1.2.1.1.3.0|67|12345\n"
                                              "1.3.6.1.4.1.99999.1.0|68x|9f78\n"
                                              "1.3.6.1.4.1.99999.2.0|70|18446744073709551615\n"
                                              "1.3.6.1.4.1.99999.3.0|64|10.1.2.3\n"
                                              "1.3.6.1.4.1.99999.4.0|129|\n"
                                              "1.3.6.1.4.1.99999.5.0|2|-2\n"
                                              "1.3.6.1.4.1.99999.6.0|66|4294967295\n");
    }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    void SetUp() override { ASSERT_NE(agent->port(), 0) << agent->error(); }

    // The same exchange as in Agent, fixed to version 2c and the one community of this agent.
    snmp::Response ask(bool next, const std::vector<ObjId>& ids) {
        io::UDPAddress a;
        a.address = htonl(INADDR_LOOPBACK);
        a.port = agent->port();
        const int32_t id =
            next ? snmp::sendGetNextRequest(socket, a, snmp::kVersion2c, "kv-sim-community", ids)
                 : snmp::sendGetRequest(socket, a, snmp::kVersion2c, "kv-sim-community", ids);
        snmp::Response r;
        EXPECT_TRUE(snmptest::datagramArrives(socket));
        snmp::readResponse(socket, r);
        EXPECT_EQ(r.requestId, id);
        return r;
    }

    static testsupport::SnmpsimAgent* agent;
    io::UDPClientSocket socket{snmp::kDatagramSize};
};

testsupport::SnmpsimAgent* Simulated::agent = nullptr;

TEST_F(Simulated, EveryRecordDecodes) {
    const ObjId base{1, 3, 6, 1, 4, 1, 99999};
    // Builds the instance of the n-th private record: at(3) is 1.3.6.1.4.1.99999.3.0.
    const auto at = [&](uint32_t n) {
        ObjId id = base;
        id.insert(id.end(), {n, 0});
        return id;
    };
    const snmp::Response r = ask(false, {sysUpTime0, at(1), at(2), at(3), at(4), at(5), at(6)});
    ASSERT_EQ(r.bindings.size(), 7u);
    // In the order of the request, and compared as whole values, so kind and content must both
    // match. The extremes are here on purpose to be checked at full width: Counter64 with all 64
    // bits set and Gauge32 at 4294967295.
    const Value expected[] = {
        Value(Value::TimeTicks, uint32_t(12345)),
        Value(Value::Opaque, std::string("\x9f\x78")),
        Value(Value::Counter64, ~uint64_t(0)),
        Value(Value::IpAddress, std::string("\x0a\x01\x02\x03")),
        Value(Value::NoSuchInstance),
        // INTEGER is its content octets unsigned, without sign extension:
        // the agent's -2 (FE) reads as 254.
        Value(Value::Integer, uint32_t(254)),
        Value(Value::Gauge32, uint32_t(4294967295u)),
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.bindings[i].second, expected[i]);
    }
}

// The request starts from the highest identifier the agent serves, so there is no next one to
// return.
TEST_F(Simulated, GetNextPastTheLastRecordEndsTheView) {
    const snmp::Response r = ask(true, {{1, 3, 6, 1, 4, 1, 99999, 6, 0}});
    ASSERT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(r.bindings[0].second.kind(), Value::EndOfMibView);
}

}  // namespace
