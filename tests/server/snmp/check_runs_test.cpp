// Check runs through the checker's dispatch against Debian's snmpd on a
// loopback port: a due check queues its request, the spacing timer sends
// it, time-outs retransmit under new ids with back-off, replies are matched
// by id (one to an id already retransmitted counts as late, one from
// another sender than the agent asked is not taken, for checks, walks and
// probes alike), and a check whose
// retransmissions run out is evaluated without a value.
#include "server/snmp/check_runs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/property.h"
#include "queues/event_stream.h"
#include "server/snmp/snmp_checker.h"
#include "server/snmp/snmp_metrics.h"
#include "server/snmp/wire/snmp_codec.h"
#include "tests/queues/event_bytes.h"
#include "tests/queues/memory_streams.h"
#include "tests/support/snmpd_agent.h"

namespace {

using Tree = std::unique_ptr<tql::select_result_t>;

constexpr uint32_t kStation = 0x0a000001;
const std::string kCommunity = "runs-test-community";

Tree object(uint32_t class_, tql::id_t id) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = class_;
    n->id = std::move(id);
    return n;
}

// One node on loopback with one integer check of ifNumber.0.
Tree checkTree(uint16_t port, const std::string& community) {
    auto root = object(classid::Domain, tql::id_t{0, 1});
    auto node = object(classid::Node, tql::id_t{1, 2});
    node->properties[51] = tql::property_string_t::create(51, "127.0.0.1");
    node->properties[231] = tql::property_uint_t::create(231, port);
    node->properties[213] = tql::property_string_t::create(213, community);
    node->properties[226] = std::make_unique<tql::property_enum_t>(226, 2, 0);
    auto check = object(classid::Check, tql::id_t{1, 3});
    check->properties[502] = tql::property_boolean_t::create(502, true);
    check->properties[600] = tql::property_oid_t::create(600, {1, 3, 6, 1, 2, 1, 2, 1, 0});
    check->properties[2500] = std::make_unique<tql::property_enum_t>(2500, 2, 0);
    check->properties[501] = tql::property_uint_t::create(501, 60);
    node->children.emplace_back(std::move(check));
    root->children.emplace_back(std::move(node));
    return root;
}

class CheckRuns : public ::testing::Test {
  protected:
    CheckRuns() : link_(&in_, &out_), q_(link_) {
        queues::setParentQueue(&q_);
        queues::event_of<queues::RETURN_TQL_SELECT> gid(2, 2);
        auto root = object(classid::Domain, tql::rootDomainId());
        auto config = object(classid::GridConfig, tql::id_t{1, 7});
        config->properties[3400] = tql::property_gid_t::create(3400, kStation);
        root->children.emplace_back(std::move(config));
        gid.payload.res.emplace_back(std::move(root));
        in_.feed(testing_streams::encodeEvent(gid));
        config_.snmp_reconfig_delay = 30;
        config_.snmp_packet_spacing = 10000;
        config_.snmp_timeout_initial = utime(0, 500000);
        config_.snmp_timeout_max = utime(10, 0);
        config_.snmp_max_retrans = 3;
        checker = std::make_unique<snmp::SnmpChecker>(q_, config_, work);
        sent();
    }
    ~CheckRuns() override {
        checker.reset();
        queues::setParentQueue(nullptr);
    }
    // Started ahead of the checker's socket: the agent's port is read from
    // the descriptors of its process, which must not include ours.
    static void SetUpTestSuite() {
        agent = new testsupport::SnmpdAgent("rocommunity " + kCommunity + " 127.0.0.1\n");
    }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    static testsupport::SnmpdAgent* agent;

    std::vector<std::unique_ptr<queues::event>> sent() {
        testing_streams::MemoryIStream back(out_.bytes);
        out_.bytes.clear();
        fdio r(&back, nullptr);
        std::vector<std::unique_ptr<queues::event>> events;
        for (;;) {
            try {
                std::unique_ptr<queues::event> e;
                r >> e;
                if (e->type == queues::SYSTEM_LOG_REQUEST)
                    logs.push_back(
                        static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload.msg);
                else
                    events.push_back(std::move(e));
            } catch (const testing_streams::EndOfData&) {
                return events;
            }
        }
    }
    void configure(Tree root) {
        queues::event_of<queues::RETURN_TQL_SELECT> e(2, checker->checkSelectId());
        e.payload.res.emplace_back(std::move(root));
        in_.feed(testing_streams::encodeEvent(e));
        checker->handleReady(&q_.front());
        sent();  // the selection's acknowledgement
    }
    // The earliest timed event, handled as if its time had come.
    queues::event_t fireTimed() {
        std::unique_ptr<queues::event> e = checker->takeFirstTimedEvent();
        if (!e) return queues::event_t{};
        const queues::event_t type = e->type;
        checker->handleEvent(*e);
        return type;
    }
    void spacingExpires() { checker->handleReady(&checker->spacingTimer()); }
    void datagramArrives() { checker->handleReady(&checker->socket().receiver); }
    bool logged(const std::string& line) const {
        for (const auto& l : logs)
            if (l == line) return true;
        return false;
    }

    testing_streams::FeedIStream in_;
    testing_streams::MemoryOStream out_;
    fdio link_;
    queues::childqueue q_;
    control::Server_Configuration_Fields config_;
    snmp::CheckRuns work;
    std::unique_ptr<snmp::SnmpChecker> checker;
    std::vector<std::string> logs;
};

testsupport::SnmpdAgent* CheckRuns::agent = nullptr;

TEST(RequestTimeout, DoublesPerAttemptUpToTheLongest) {
    struct Case {
        int32_t attempt;
        utime timeout;
    } cases[] = {{0, utime(0, 500000)}, {1, utime(1, 0)},       {2, utime(2, 0)},
                 {3, utime(4, 0)},      {4, utime(8, 0)},       {5, utime(10, 0)},
                 {30, utime(10, 0)},    {31, utime(0, 500000)}, {32, utime(0, 500000)},
                 {-1, utime(0, 500000)}};
    for (const Case& c : cases) {
        const utime t = snmp::requestTimeout(utime(0, 500000), utime(10, 0), c.attempt);
        EXPECT_EQ(t.sec, c.timeout.sec) << c.attempt;
        EXPECT_EQ(t.usec, c.timeout.usec) << c.attempt;
    }
}

TEST(FailedSendIds, CountDownFromMinusTwoAndWrap) {
    snmp::CheckRequests requests;
    EXPECT_EQ(requests.nextFailedSendId(), -2);
    EXPECT_EQ(requests.nextFailedSendId(), -3);
}

TEST_F(CheckRuns, ADueCheckIsSentOneSpacingLaterAndMatchedByItsRequestId) {
    ASSERT_NE(agent->port(), 0) << agent->error();
    configure(checkTree(agent->port(), kCommunity));
    ASSERT_EQ(work.configuration().table().size(), 1u);
    // The first run comes one frequency after the reconfiguration.
    ASSERT_EQ(checker->timedEventCount(), 1u);
    const utime before = utime_now();
    ASSERT_EQ(fireTimed(), queues::SNMP_CHECK);
    EXPECT_EQ(checker->timedEventCount(), 0u);
    // Queued: the packet leaves one spacing interval later.
    const utime deadline = checker->spacingDeadline();
    EXPECT_GE(utime_diff(deadline, before).usec + utime_diff(deadline, before).sec * 1000000,
              10000);
    EXPECT_LE(
        utime_diff(deadline, utime_now()).sec * 1000000 + utime_diff(deadline, utime_now()).usec,
        10000);

    const uint64_t sentBefore = snmp::metrics().sent.value;
    spacingExpires();
    EXPECT_EQ(snmp::metrics().sent.value, sentBefore + 1);
    EXPECT_EQ(checker->spacingDeadline().sec, utime_never.sec);
    ASSERT_EQ(work.requests().outstanding().size(), 1u);
    const int32_t first = work.requests().outstanding().begin()->first;
    // Its time-out is the only timed event; firing it retransmits under a
    // new id, and the old id is forgotten.
    ASSERT_EQ(fireTimed(), queues::SNMP_TIMEOUT);
    EXPECT_TRUE(work.requests().outstanding().empty());
    EXPECT_EQ(work.requests().queued(), 1u);
    spacingExpires();
    ASSERT_EQ(work.requests().outstanding().size(), 1u);
    const int32_t second = work.requests().outstanding().begin()->first;
    EXPECT_NE(first, second);
    EXPECT_EQ(work.requests().outstanding().begin()->second.attempt, 1);

    // The agent answers both packets: the first answer is late.
    const uint64_t late = snmp::metrics().receivedLate.value;
    datagramArrives();
    EXPECT_EQ(snmp::metrics().receivedLate.value, late + 1);
    datagramArrives();
    EXPECT_TRUE(work.requests().outstanding().empty());
    std::vector<std::unique_ptr<queues::event>> events = sent();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0]->type, queues::DATA_SNMPCHECK_CONTINUOUS);
    const auto& m =
        static_cast<queues::event_of<queues::DATA_SNMPCHECK_CONTINUOUS>&>(*events[0]).payload;
    EXPECT_EQ(m.check_id, (tql::id_t{1, 3}));
    EXPECT_GE(m.stat.result, 1);
    EXPECT_EQ(m.stat.status, 0);
    // Rescheduled: the next run and the stale time-out are the timed events.
    EXPECT_EQ(checker->timedEventCount(), 2u);
    for (const std::string& l : logs) EXPECT_EQ(l.find(kCommunity), std::string::npos) << l;
}

// A GetResponse in version 2c with the request id (below 128) and one
// integer binding of ifNumber.0, sent from a socket of the test's to the
// checker's port.
void forgeReply(uint16_t to, uint8_t requestId, const std::string& community, uint8_t value) {
    auto tlv = [](uint8_t tag, const std::string& contents) {
        return std::string(1, static_cast<char>(tag)) +
               std::string(1, static_cast<char>(contents.size())) + contents;
    };
    const std::string id(1, static_cast<char>(requestId));
    const std::string binding =
        tlv(0x30, tlv(0x06, std::string("\x2b\x06\x01\x02\x01\x02\x01\x00", 8)) +
                      tlv(0x02, std::string(1, static_cast<char>(value))));
    const std::string pdu = tlv(0xA2, tlv(0x02, id) + tlv(0x02, std::string(1, '\0')) +
                                          tlv(0x02, std::string(1, '\0')) + tlv(0x30, binding));
    const std::string message =
        tlv(0x30, tlv(0x02, std::string(1, '\1')) + tlv(0x04, community) + pdu);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
        static_cast<ssize_t>(message.size()));
    ::close(fd);
}

uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// Request ids follow one another, so another local process can guess the
// next one: its answer, which arrives first, is no answer of the agent's.
TEST_F(CheckRuns, AReplyFromAnotherPortThanTheAgentsIsNotTaken) {
    ASSERT_NE(agent->port(), 0) << agent->error();
    configure(checkTree(agent->port(), kCommunity));
    ASSERT_EQ(fireTimed(), queues::SNMP_CHECK);
    snmp::setLastRequestId(99);
    forgeReply(localPort(checker->socket().descriptor()), 100, kCommunity, 42);
    spacingExpires();
    ASSERT_EQ(work.requests().outstanding().size(), 1u);
    ASSERT_EQ(work.requests().outstanding().begin()->first, 100);
    const uint64_t late = snmp::metrics().receivedLate.value;
    datagramArrives();
    EXPECT_EQ(snmp::metrics().receivedLate.value, late + 1);
    EXPECT_EQ(work.requests().outstanding().size(), 1u);
    EXPECT_TRUE(sent().empty());
    // The agent's own answer is taken.
    datagramArrives();
    EXPECT_TRUE(work.requests().outstanding().empty());
    std::vector<std::unique_ptr<queues::event>> events = sent();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0]->type, queues::DATA_SNMPCHECK_CONTINUOUS);
    EXPECT_NE(static_cast<queues::event_of<queues::DATA_SNMPCHECK_CONTINUOUS>&>(*events[0])
                  .payload.stat.result,
              42);
}

// The same for a scan's walk: a datagram with the walk's id from another
// port feeds the scan nothing and leaves the walk waiting for its agent.
TEST_F(CheckRuns, AWalkReplyFromAnotherPortThanTheAgentsIsNotTaken) {
    const tql::id_t node{4, 9};
    work.requests().walkOutstanding()[100] =
        snmp::WalkRequest{node, snmp::AgentAddress{htonl(INADDR_LOOPBACK), 161}};
    forgeReply(localPort(checker->socket().descriptor()), 100, kCommunity, 42);
    const uint64_t late = snmp::metrics().receivedLate.value;
    datagramArrives();
    EXPECT_EQ(snmp::metrics().receivedLate.value, late + 1);
    ASSERT_EQ(work.requests().walkOutstanding().count(100), 1u);
    EXPECT_EQ(work.requests().walkOutstanding().at(100).node, node);
    EXPECT_TRUE(sent().empty());
}

TEST_F(CheckRuns, ASilentAgentGivesNoValueAfterTheLastRetransmission) {
    // Nothing listens on this port: the requests go unanswered.
    configure(checkTree(9, kCommunity));
    ASSERT_EQ(fireTimed(), queues::SNMP_CHECK);
    const uint64_t final = snmp::metrics().checkTimeoutFinal.value;
    const uint64_t retry = snmp::metrics().checkTimeoutRetry.value;
    std::vector<utime> waits;
    for (int sends = 0; sends < 4; ++sends) {
        spacingExpires();
        ASSERT_EQ(work.requests().outstanding().size(), 1u) << sends;
        ASSERT_EQ(checker->timedEventCount(), 1u);
        ASSERT_EQ(fireTimed(), queues::SNMP_TIMEOUT);
    }
    EXPECT_EQ(snmp::metrics().checkTimeoutRetry.value, retry + 3);
    EXPECT_EQ(snmp::metrics().checkTimeoutFinal.value, final + 1);
    EXPECT_EQ(work.requests().queued(), 0u);
    std::vector<std::unique_ptr<queues::event>> events = sent();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0]->type, queues::DATA_SNMPCHECK_CONTINUOUS);
    EXPECT_EQ(static_cast<queues::event_of<queues::DATA_SNMPCHECK_CONTINUOUS>&>(*events[0])
                  .payload.stat.status,
              5);
    // The next run is scheduled again.
    EXPECT_EQ(checker->timedEventCount(), 1u);
    EXPECT_EQ(fireTimed(), queues::SNMP_CHECK);
}

TEST_F(CheckRuns, ASendThatFailsGetsItsOwnIdAndStillTimesOut) {
    // A community longer than a message may carry cannot be encoded.
    configure(checkTree(9, std::string(200, 'c')));
    setLogMask(snmp::SnmpChecker::kDebug);
    ASSERT_EQ(fireTimed(), queues::SNMP_CHECK);
    const uint64_t errors = snmp::metrics().sendErrors.value;
    spacingExpires();
    EXPECT_EQ(snmp::metrics().sendErrors.value, errors + 1);
    ASSERT_EQ(work.requests().outstanding().size(), 1u);
    EXPECT_EQ(work.requests().outstanding().begin()->first, -2);
    ASSERT_EQ(fireTimed(), queues::SNMP_TIMEOUT);
    spacingExpires();
    EXPECT_EQ(work.requests().outstanding().begin()->first, -3);
    sent();
    EXPECT_TRUE(logged("Failed to send request id -2 for check 1.3"));
    setLogMask(0xffffffff);
}

TEST_F(CheckRuns, TwoDueChecksLeaveOneSpacingApart) {
    Tree root = checkTree(9, kCommunity);
    auto second = std::make_unique<tql::select_result_t>(*root->children[0]->children[0]);
    second->id = tql::id_t{1, 4};
    root->children[0]->children.emplace_back(std::move(second));
    configure(std::move(root));
    ASSERT_EQ(fireTimed(), queues::SNMP_CHECK);
    const utime firstDeadline = checker->spacingDeadline();
    ASSERT_EQ(fireTimed(), queues::SNMP_CHECK);
    // The second request waits for its turn: the deadline stays.
    EXPECT_EQ(checker->spacingDeadline().sec, firstDeadline.sec);
    EXPECT_EQ(checker->spacingDeadline().usec, firstDeadline.usec);
    const utime sentAt = utime_now();
    spacingExpires();
    EXPECT_EQ(work.requests().queued(), 1u);
    const utime next = checker->spacingDeadline();
    const int64_t ahead =
        int64_t{utime_diff(next, sentAt).sec} * 1000000 + utime_diff(next, sentAt).usec;
    EXPECT_GE(ahead, 10000);
    spacingExpires();
    EXPECT_EQ(work.requests().outstanding().size(), 2u);
    EXPECT_EQ(checker->spacingDeadline().sec, utime_never.sec);
}

// Walk packets go before check packets that were queued earlier.
TEST_F(CheckRuns, AWalkPacketGoesBeforeQueuedChecks) {
    configure(checkTree(9, kCommunity));
    ASSERT_EQ(fireTimed(), queues::SNMP_CHECK);
    std::vector<std::string> order;
    work.requests().walkSendNext = [&](snmp::SnmpChecker&, const tql::id_t& node) {
        order.push_back("walk " + tql::id_t::toString(node));
    };
    work.requests().enqueueWalkRequest(*checker, tql::id_t{1, 50});
    spacingExpires();
    EXPECT_EQ(order, std::vector<std::string>{"walk 1.50"});
    EXPECT_TRUE(work.requests().outstanding().empty());
    spacingExpires();
    EXPECT_EQ(work.requests().outstanding().size(), 1u);
    work.requests().walkSendNext = nullptr;
}

// At most 20 creations of scans are unanswered at the database: the 21st is
// held and the walks are corked until the held ones have gone out.
TEST_F(CheckRuns, TwentyScanCreationsAtATime) {
    logs.clear();
    setLogMask(snmp::SnmpChecker::kDebug);
    auto& r = work.requests();
    std::vector<tql::id_t> woken;
    r.walkSendNext = [&](snmp::SnmpChecker&, const tql::id_t& node) { woken.push_back(node); };
    r.walkJobExists = [](const tql::id_t& node) { return node == tql::id_t{1, 60}; };
    auto creation = [&](int32_t serial) {
        auto e = std::make_unique<queues::event_of<queues::TQL_CREATE>>(2, serial);
        r.postTqlRequest(*checker, std::move(e), snmp::PendingCreation{{1, 60}, {{1, 3}, {}, ""}});
    };
    for (int32_t serial = 100; serial < 121; ++serial) creation(serial);
    auto creates = [&] {
        int n = 0;
        for (const auto& e : sent())
            if (e->type == queues::TQL_CREATE) ++n;
        return n;
    };
    EXPECT_EQ(creates(), 20);
    EXPECT_TRUE(r.corked());
    EXPECT_EQ(r.tqlHeld(), 1u);
    EXPECT_TRUE(logged("Corking SNMP packet output"));
    creation(121);
    EXPECT_EQ(creates(), 0);
    // A corked walk waits; a job gone meanwhile is not woken.
    r.enqueueWalkRequest(*checker, tql::id_t{1, 60});
    r.enqueueWalkRequest(*checker, tql::id_t{1, 61});
    spacingExpires();
    spacingExpires();
    EXPECT_TRUE(woken.empty());
    // Each answer sends one held request; the list emptied, the walks go on.
    r.releaseTqlSlot(*checker);
    EXPECT_EQ(creates(), 1);
    EXPECT_TRUE(r.corked());
    r.releaseTqlSlot(*checker);
    EXPECT_EQ(creates(), 1);
    r.releaseTqlSlot(*checker);
    EXPECT_EQ(creates(), 0);
    EXPECT_FALSE(r.corked());
    EXPECT_EQ(r.tqlOutstanding(), 19);
    EXPECT_TRUE(logged("Uncorking SNMP packet output"));
    EXPECT_EQ(r.walksQueued(), 1u);
    spacingExpires();
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0], (tql::id_t{1, 60}));
    EXPECT_EQ(r.pendingCreations().size(), 22u);
    EXPECT_DEATH(creation(100), "Trying to enqueue two requests with same inresponse.");
    r.walkSendNext = nullptr;
    r.walkJobExists = nullptr;
}

// Scans that are not this station's, or below a mount point out of sync,
// start no job.
TEST_F(CheckRuns, ScansOfOtherStationsAndUnsyncedMountPointsAreNotStarted) {
    auto root = object(classid::Domain, tql::id_t{0, 1});
    auto foreign = object(classid::Domain, tql::id_t{1, 10});
    foreign->properties[62] = tql::property_gid_t::create(62, 0x0a0000ff);
    auto node = object(classid::Node, tql::id_t{1, 11});
    node->children.emplace_back(object(classid::SnmpScan, tql::id_t{1, 12}));
    foreign->children.emplace_back(std::move(node));
    root->children.emplace_back(std::move(foreign));
    auto mount = object(classid::MountPoint, tql::id_t{1, 20});
    mount->properties[3806] = std::make_unique<tql::property_enum_t>(3806, 2, 0);
    mount->properties[3400] = tql::property_gid_t::create(3400, kStation);
    auto mounted = object(classid::Domain, tql::id_t{1, 21});
    auto mountedNode = object(classid::Node, tql::id_t{1, 22});
    mountedNode->children.emplace_back(object(classid::SnmpScan, tql::id_t{1, 23}));
    mounted->children.emplace_back(std::move(mountedNode));
    mount->children.emplace_back(std::move(mounted));
    root->children.emplace_back(std::move(mount));
    logs.clear();
    work.initiateScans(*checker, *root);
    sent();
    EXPECT_TRUE(logged("Not performing SnmpScan (id 1.12), destined for GID: 0a0000ff"));
    EXPECT_TRUE(logged(
        "Skipping possible scan jobs under mountpoint 1.20 because it is not currently in sync."));
    ASSERT_NE(work.scans(), nullptr);
    EXPECT_TRUE(work.scans()->jobs().empty());
    EXPECT_EQ(work.requests().walksQueued(), 0u);
}

// The database's answers to the tag rule requests: a refusal is logged, a
// serial of no tag rule request is left alone, and an unexpected deletion
// reply ends the program.
TEST_F(CheckRuns, TagRuleRepliesLogTheirRefusals) {
    auto& serials = work.configuration().tagRuleSerials();
    serials.insert({31, 32, 33});
    queues::event_of<queues::RETURN_TQL_CREATE> made(2, 31);
    checker->handleEvent(made);
    queues::event_of<queues::RETURN_TQL_CREATE> refused(2, 32);
    refused.payload.status = 4;
    refused.payload.details.push_back({3, "EXISTS{1.7} Duplicate value given for primary key"});
    checker->handleEvent(refused);
    queues::event_of<queues::RETURN_TQL_DELETE> gone(2, 33);
    gone.payload.status = 1;
    gone.payload.details.push_back({3, "Id 1.9 not found"});
    checker->handleEvent(gone);
    sent();
    EXPECT_TRUE(serials.empty());
    auto starts = [&](const std::string& prefix, const std::string& part) {
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
            return l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos;
        });
    };
    auto errors = [&] {
        return std::count_if(logs.begin(), logs.end(),
                             [](const std::string& l) { return l.rfind("Error ", 0) == 0; });
    };
    EXPECT_TRUE(starts("Error creating TagRuleMatch: ", "Duplicate value")) << logs.size();
    EXPECT_TRUE(starts("Error deleting TagRuleMatch: ", "not found"));
    EXPECT_EQ(errors(), 2);
    // Another serial's creation is no tag rule's.
    queues::event_of<queues::RETURN_TQL_CREATE> other(2, 34);
    other.payload.status = 4;
    checker->handleEvent(other);
    sent();
    EXPECT_EQ(errors(), 2);
    queues::event_of<queues::RETURN_TQL_DELETE> unexpected(2, 35);
    EXPECT_THROW(checker->handleEvent(unexpected), error::EFatal);
}

}  // namespace

namespace {

const ObjId kSysObjectId0{1, 3, 6, 1, 2, 1, 1, 2, 0};

class Probes : public CheckRuns {
  protected:
    void probe(const std::string& host, int32_t version, int32_t serial,
               const std::string& community = kCommunity) {
        queues::event_of<queues::SNMP_OID_PROBE> e(5, serial);
        e.payload.hostname = host;
        e.payload.community = community;
        e.payload.version = version;
        checker->handleEvent(e);
    }
    // The results sent: serial, version and identifier as text.
    std::vector<std::string> results() {
        std::vector<std::string> out;
        for (const auto& e : sent()) {
            if (e->type != queues::SNMP_PROBE_RESULT) continue;
            const auto& r = static_cast<queues::event_of<queues::SNMP_PROBE_RESULT>&>(*e).payload;
            std::string oid;
            for (uint32_t c : r.oid) oid += "." + std::to_string(c);
            out.push_back(std::to_string(e->inresponse) + " v" + std::to_string(r.version) + " " +
                          oid);
            EXPECT_EQ(e->dest, 5);
        }
        return out;
    }
    int32_t onlyProbeId() {
        EXPECT_EQ(work.probes().outstanding().size(), 1u);
        return work.probes().outstanding().begin()->first;
    }
    // A reply to the only probe from the host and port it asked.
    snmp::Response fromTheHost() {
        snmp::Response response;
        response.requestId = onlyProbeId();
        const snmp::AgentAddress& asked = work.probes().outstanding().begin()->second.address;
        response.from.address = asked.address;
        response.from.port = asked.port;
        return response;
    }
};

// A host where nothing listens is probed; a datagram with the probe's id
// from another local port, with another community, is no answer: the
// probe goes on to its time-outs and ends without an identifier.
TEST_F(Probes, AReplyFromAnotherPortThanTheHostsIsNotTaken) {
    snmp::setLastRequestId(99);
    probe("127.0.0.1", 2, 90);
    ASSERT_EQ(onlyProbeId(), 100);
    forgeReply(localPort(checker->socket().descriptor()), 100, "not-the-community", 42);
    const uint64_t late = snmp::metrics().receivedLate.value;
    datagramArrives();
    EXPECT_EQ(snmp::metrics().receivedLate.value, late + 1);
    EXPECT_TRUE(results().empty());
    ASSERT_EQ(onlyProbeId(), 100);
    // The same datagram handed over directly is no probe's either.
    snmp::Response forged = fromTheHost();
    forged.from.port = 40000;
    forged.bindings = {{kSysObjectId0, snmp::Value(ObjId{1, 3, 6, 1, 4, 1, 666})}};
    EXPECT_FALSE(work.probes().reply(*checker, forged));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(fireTimed(), queues::SNMP_PROBE_TIMEOUT);
    EXPECT_EQ(results(), (std::vector<std::string>{"90 v0 "}));
}

TEST_F(Probes, ASilentHostIsAskedFourTimesPerVersionThenFails) {
    struct Case {
        int32_t version;
        std::vector<int32_t> useV2;  // the version of each attempt
    } cases[] = {
        {0, {1, 1, 1, 1, 0, 0, 0, 0}},
        {1, {0, 0, 0, 0}},
        {2, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Nothing answers on loopback port 161 here.
        probe("127.0.0.1", c.version, 40 + c.version);
        for (std::size_t i = 0; i < c.useV2.size(); ++i) {
            ASSERT_EQ(work.probes().outstanding().size(), 1u);
            EXPECT_EQ(work.probes().outstanding().begin()->second.useV2, c.useV2[i]) << i;
            EXPECT_EQ(work.probes().outstanding().begin()->second.address.port, 161);
            EXPECT_TRUE(results().empty());
            ASSERT_EQ(fireTimed(), queues::SNMP_PROBE_TIMEOUT);
        }
        EXPECT_TRUE(work.probes().outstanding().empty());
        EXPECT_EQ(results(), (std::vector<std::string>{std::to_string(40 + c.version) + " v0 "}));
        EXPECT_EQ(checker->timedEventCount(), 0u);
    }
}

TEST_F(Probes, EveryProbeEndsWithOneResult) {
    // An unresolvable name answers at once.
    probe("no-such-host.invalid", 0, 7);
    EXPECT_EQ(results(), (std::vector<std::string>{"7 v0 "}));
    // Two probes whose sends fail wait under ids of their own.
    const std::string tooLong(200, 'c');
    probe("127.0.0.1", 2, 8, tooLong);
    probe("127.0.0.1", 2, 9, tooLong);
    ASSERT_EQ(work.probes().outstanding().size(), 2u);
    EXPECT_LT(work.probes().outstanding().rbegin()->first, -1);
    EXPECT_LT(work.probes().outstanding().begin()->first, -1);
    while (checker->timedEventCount() > 0) ASSERT_EQ(fireTimed(), queues::SNMP_PROBE_TIMEOUT);
    std::vector<std::string> r = results();
    std::sort(r.begin(), r.end());
    EXPECT_EQ(r, (std::vector<std::string>{"8 v0 ", "9 v0 "}));
    // A time-out of a probe already answered is ignored.
    queues::event_of<queues::SNMP_PROBE_TIMEOUT> stale(7, 0, snmp::Snmp_Probe_Timeout_Data{12345});
    checker->handleEvent(stale);
    EXPECT_TRUE(results().empty());
}

TEST_F(Probes, OnlyTheFirstBindingOfAReplyCounts) {
    struct Case {
        const char* name;
        std::vector<std::pair<ObjId, snmp::Value>> bindings;
        uint32_t errorStatus;
        std::string result;
        std::string log;
    } cases[] = {
        {"good",
         {{kSysObjectId0, snmp::Value(ObjId{1, 3, 6, 1, 4, 1, 8072})}},
         0,
         " v2 .1.3.6.1.4.1.8072",
         ""},
        {"error status ignored",
         {{kSysObjectId0, snmp::Value(ObjId{1, 3, 6})}},
         5,
         " v2 .1.3.6",
         ""},
        {"empty", {}, 0, " v0 ", "Error: got empty OID reply during probe of 127.0.0.1:161"},
        {"other OID",
         {{ObjId{1, 3, 6, 1, 2, 1, 1, 3, 0}, snmp::Value(ObjId{1})},
          {kSysObjectId0, snmp::Value(ObjId{1})}},
         0,
         " v0 ",
         "Error: got unexpected OID reply during probe of 127.0.0.1:161"},
        {"NULL value",
         {{kSysObjectId0, snmp::Value(snmp::Value::Null)}},
         0,
         " v0 ",
         "Error: got type 6 during probe of 127.0.0.1:161"},
        {"string value",
         {{kSysObjectId0, snmp::Value(snmp::Value::OctetString, std::string("x"))}},
         0,
         " v0 ",
         "Error: got type 4 during probe of 127.0.0.1:161"},
    };
    int32_t serial = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        probe("127.0.0.1", 2, ++serial);
        snmp::Response response = fromTheHost();
        response.bindings = c.bindings;
        response.errorStatus = c.errorStatus;
        EXPECT_TRUE(work.probes().reply(*checker, response));
        EXPECT_EQ(results(), (std::vector<std::string>{std::to_string(serial) + c.result}));
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(c.log));
        }
        // Its stale time-out finds nothing.
        ASSERT_EQ(fireTimed(), queues::SNMP_PROBE_TIMEOUT);
        EXPECT_TRUE(results().empty());
        // A second reply to the same id is no probe's.
        EXPECT_FALSE(work.probes().reply(*checker, response));
    }
}

TEST_F(Probes, AFallbackReplyInVersion1SaysVersion1) {
    probe("127.0.0.1", 0, 60);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(fireTimed(), queues::SNMP_PROBE_TIMEOUT);
    EXPECT_EQ(work.probes().outstanding().begin()->second.useV2, 0);
    snmp::Response response = fromTheHost();
    response.bindings = {{kSysObjectId0, snmp::Value(ObjId{1, 3, 6, 1, 4, 1, 9})}};
    EXPECT_TRUE(work.probes().reply(*checker, response));
    EXPECT_EQ(results(), (std::vector<std::string>{"60 v1 .1.3.6.1.4.1.9"}));
    for (const std::string& l : logs) EXPECT_EQ(l.find(kCommunity), std::string::npos) << l;
}

}  // namespace
