// The checker in the test's hands: its queue runs over memory, so the test
// writes the database's answers into its input and reads what it sent from
// its output; the work behind the dispatch is a recorder.
#include "server/snmp/snmp_checker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/property.h"
#include "queues/event_stream.h"
#include "queues/metric_requests.h"
#include "server/snmp/snmp_metrics.h"
#include "tests/queues/event_bytes.h"
#include "tests/queues/memory_streams.h"

namespace {

using Tree = std::unique_ptr<tql::select_result_t>;

// The first part of the id is fixed at 1, so object(classid::Domain, 9) shows up as "1.9" in the
// recorded calls.
Tree object(uint32_t class_, uint32_t number) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = class_;
    n->id = tql::id_t{1, number};
    return n;
}

// Stands in for the work behind the checker and turns each call into a line of text. The tests
// compare the whole list, so a missing call, an extra one or a wrong order fails as well as a
// wrong argument.
struct Recorder : snmp::Work {
    std::vector<std::string> calls;
    // Reads the selection back from the checker and not from an argument, so the recorded id also
    // shows that the checker had already stored the new tree when it called.
    void reconfigureChecks(snmp::SnmpChecker& c) override {
        calls.push_back(c.checkSelection()
                            ? "reconfigure " + tql::id_t::toString(c.checkSelection()->id)
                            : "reconfigure none");
    }
    void initiateScans(snmp::SnmpChecker&, const tql::select_result_t& root) override {
        calls.push_back("scans " + tql::id_t::toString(root.id));
    }
    void snmpCheck(snmp::SnmpChecker&, const snmp::Snmp_Check_Data& check) override {
        calls.push_back("check " + tql::id_t::toString(check.id));
    }
    void snmpTimeout(snmp::SnmpChecker&, int32_t id) override {
        calls.push_back("timeout " + std::to_string(id));
    }
    // The serial and the sender are recorded because an answer to the probe would need both.
    void oidProbe(snmp::SnmpChecker&, const snmp::Snmp_Oid_Probe_Data& p, int32_t serial,
                  queues::queue_t from) override {
        calls.push_back("probe " + p.hostname + " " + std::to_string(serial) + " from " +
                        std::to_string(from));
    }
    void probeTimeout(snmp::SnmpChecker&, int32_t id) override {
        calls.push_back("probe timeout " + std::to_string(id));
    }
    void created(snmp::SnmpChecker&, int32_t serial, const dbms::Return_Tql_Create_Data&) override {
        calls.push_back("created " + std::to_string(serial));
    }
    void deleted(snmp::SnmpChecker&, int32_t serial, const dbms::Return_Tql_Delete_Data&) override {
        calls.push_back("deleted " + std::to_string(serial));
    }
    void datagram(snmp::SnmpChecker&) override { calls.push_back("datagram"); }
    void spacingDue(snmp::SnmpChecker&) override { calls.push_back("spacing"); }
};

constexpr uint32_t kStation = 0x0a000001;

// Runs a real SnmpChecker against in-memory streams. A test feeds an event with deliver() or
// reply(), which encode it and make the checker read it, then looks at the calls in work and at
// the messages that sent() decodes from the output. Nothing runs by itself: each step of the loop
// is one handleReady call by the test.
class Checker : public ::testing::Test {
  protected:
    Checker() : link_(&in_, &out_), q_(link_) {
        queues::setParentQueue(&q_);
        // The GID subscription (serial 2) is answered ahead.
        queues::event_of<queues::RETURN_TQL_SELECT> gid(2, 2);
        auto root = object(classid::Domain, 1);
        // Replaces the id that object() gave with that of the root domain.
        root->id = tql::rootDomainId();
        auto config = object(classid::GridConfig, 7);
        config->properties[3400] = tql::property_gid_t::create(3400, kStation);
        root->children.emplace_back(std::move(config));
        gid.payload.res.emplace_back(std::move(root));
        // Has to be fed before the checker is made: the station's GID is already known once
        // construction is over, with no further event delivered.
        in_.feed(testing_streams::encodeEvent(gid));
        // Differs from the 15 of the other selections, so StartsWithTheThreeSelections can tell
        // that the check selection alone takes its interval from the configuration.
        config_.snmp_reconfig_delay = 45;
        checker = std::make_unique<snmp::SnmpChecker>(q_, config_, work);
    }
    ~Checker() override {
        // Destroyed by hand so that the checker goes while the parent queue is still set; only
        // then is the global pointer cleared.
        checker.reset();
        queues::setParentQueue(nullptr);
    }

    // Decodes everything written since the last call and empties the buffer, so each call sees
    // only newer messages. Log requests do not appear in the result: they are set aside in logs,
    // which keeps growing until a test clears it.
    std::vector<std::unique_ptr<queues::event>> sent() {
        testing_streams::MemoryIStream back(out_.bytes);
        out_.bytes.clear();
        fdio r(&back, nullptr);
        std::vector<std::unique_ptr<queues::event>> events;
        for (;;) {
            try {
                std::unique_ptr<queues::event> e;
                r >> e;
                if (e->type == queues::SYSTEM_LOG_REQUEST) {
                    logs.push_back(
                        static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload.msg);
                } else {
                    events.push_back(std::move(e));
                }
            } catch (const testing_streams::EndOfData&) {
                return events;
            }
        }
    }
    // Hands the event to the checker as if the loop had read it.
    void deliver(const queues::event& e) {
        // The event passes through the encoding and the checker's own decoding, so these tests
        // cover the message format as well as the dispatch.
        in_.feed(testing_streams::encodeEvent(e));
        checker->handleReady(&q_.front());
    }
    // Answers as the database does: a select result for the given serial, with the roots moved
    // into it. The serial is what tells the checker which selection is meant: 3 checks, 4 MIB, 5
    // scans.
    void reply(int32_t serial, std::vector<Tree> roots, int32_t status = 0) {
        queues::event_of<queues::RETURN_TQL_SELECT> e(2, serial);
        e.payload.status = status;
        for (Tree& r : roots) e.payload.res.emplace_back(std::move(r));
        deliver(e);
    }
    // The text of the failure that handling the event raised.
    std::string failureOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const error::Exception& e) {
            return e.text();
        }
        // Returned as text so that a comparison with the expected message fails readably when
        // nothing was thrown.
        return "no failure";
    }
    // The serials of the acknowledgements sent.
    std::vector<int32_t> acknowledged() {
        // Goes through sent(), so it drains the output: other events waiting there are dropped,
        // and log texts move to logs.
        std::vector<int32_t> out;
        for (auto& e : sent())
            if (e->type == queues::TQL_ACKNOWLEDGE)
                out.push_back(static_cast<queues::event_of<queues::TQL_ACKNOWLEDGE>&>(*e)
                                  .payload.req_id_to_ack);
        return out;
    }

    // The declaration order is the construction order: the streams, the link, the queue, then the
    // configuration and recorder that the checker is given. The checker comes after all of them
    // and is created last.
    testing_streams::FeedIStream in_;
    testing_streams::MemoryOStream out_;
    fdio link_;
    queues::childqueue q_;
    control::Server_Configuration_Fields config_;
    Recorder work;
    std::unique_ptr<snmp::SnmpChecker> checker;
    std::vector<std::string> logs;
};

// A select pattern as text: Class/flags{wanted}(where)<cond_next>[next...].
std::string render(const tql::select_node_t& n) {
    std::string s = tql::className(n.class_) + "/" + std::to_string(n.flags);
    if (!n.wanted_properties.empty()) {
        s += "{";
        for (uint32_t p : n.wanted_properties)
            s += (s.back() == '{' ? "" : ",") + tql::propertyName(p);
        s += "}";
    }
    for (const auto& c : n.where) {
        s += "(" + tql::propertyName(c.prop->name) + " " + std::to_string(c.rel_op) + " ";
        // Only boolean and string values are written out; with another kind of property the
        // condition ends after the operator.
        if (const auto* b = dynamic_cast<const tql::property_boolean_t*>(c.prop.get()))
            s += b->value ? "true" : "false";
        else if (const auto* t = dynamic_cast<const tql::property_string_t*>(c.prop.get()))
            s += t->value;
        s += ")";
    }
    for (const auto& c : n.cond_next) s += "<" + render(*c) + ">";
    if (!n.next.empty()) {
        s += "[";
        for (std::size_t i = 0; i < n.next.size(); ++i) s += (i ? " " : "") + render(*n.next[i]);
        s += "]";
    }
    return s;
}

TEST_F(Checker, StartsWithTheThreeSelections) {
    // The GID subscription and its acknowledgement come first.
    std::vector<std::unique_ptr<queues::event>> events;
    for (auto& e : sent())
        if (e->type == queues::TQL_SELECT && e->inresponse != 2) events.push_back(std::move(e));
    ASSERT_EQ(events.size(), 3u);
    std::string states;
    // Builds the names stateAction0 to stateAction31, each with a leading comma because they
    // follow snmpType in the list.
    for (int i = 0; i < 32; ++i) states += ",stateAction" + std::to_string(i);
    // The node pattern occurs twice in the check selection: once directly below the root domain
    // and once below a domain reached through a mount point.
    const std::string node =
        "Node/0{name,stationLocale,snmpCommunity,snmpVersion,snmpPort}"
        "[CheckGroup/0(siblingName 1 snmpchecks)[CheckGroup/1{tag}<Tag/0>"
        "[Check/4{stationLocale,frequency,active,warnIfAbove,alertIfAbove,warnIfBelow,"
        "alertIfBelow,snmpId,snmpType" +
        states + "}(active 1 true)[EnumCheckTagRule/4{state,tagId}] TagRuleMatch/0{tagId,rule}]]]";
    struct Expected {
        int32_t serial, flags;
        int64_t interval;
        std::string pattern;
    } expected[] = {
        {3, 21, 45,
         "Domain/1{stationLocale}[" + node + " MountPoint/0{gid}[Domain/1{stationLocale}[" + node +
             "]]]"},
        {4, 21, 15, "Domain/1[MibObject/2 MountPoint/0[Domain/1[MibObject/2]]]"},
        {5, 5, 15,
         "Domain/1{stationLocale}[Node/0{stationLocale}[SnmpScan/2(done 1 false)] "
         "MountPoint/0{gid,syncStatus}[Domain/1{stationLocale}[Node/0{stationLocale}[SnmpScan/2("
         "done 1 false)]]]]"},
    };
    // The selections must also be sent in this order, since the events are compared by position.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& e = *events[static_cast<std::size_t>(i)];
        ASSERT_EQ(e.type, queues::TQL_SELECT);
        EXPECT_EQ(e.dest, 2);
        EXPECT_EQ(e.inresponse, expected[i].serial);
        const auto& select = static_cast<const queues::event_of<queues::TQL_SELECT>&>(e).payload;
        EXPECT_EQ(select.flags, expected[i].flags);
        EXPECT_EQ(select.min_eval_interval, expected[i].interval);
        ASSERT_EQ(select.root_ids.size(), 1u);
        EXPECT_EQ(tql::id_t::toString(select.root_ids[0]), "0.1");
        EXPECT_EQ(render(*select.pattern), expected[i].pattern);
    }
    EXPECT_EQ(checker->checkSelectId(), 3);
    EXPECT_EQ(checker->mibSelectId(), 4);
    EXPECT_EQ(checker->scanSelectId(), 5);
    EXPECT_EQ(checker->mibSubscriber().inResponse(), 4);
    // Comes from the answer that the fixture fed in ahead of the checker's construction.
    EXPECT_EQ(checker->stationGid(), kStation);
    EXPECT_EQ(checker->oidBlacklist(), std::set<ObjId>({{1, 3, 6, 1, 4, 1, 3224, 7, 9, 5}}));
    // logs is filled by the sent() call at the top of the test; without a drain it would be empty.
    EXPECT_EQ(logs, std::vector<std::string>{"SNMP logic running"});
}

// A result is usable with exactly one root. None and two both leave the checker without a
// selection, and it still reconfigures each time so that old checks are dropped. All three answers
// are acknowledged, including the unusable ones.
TEST_F(Checker, CheckSelectionKeepsOneRootOrNone) {
    // Drains what was sent at start-up; otherwise the acknowledgement of the GID subscription
    // would show up in acknowledged().
    sent();
    reply(3, {});
    std::vector<Tree> two;
    two.push_back(object(classid::Domain, 1));
    two.push_back(object(classid::Domain, 2));
    reply(3, std::move(two));
    std::vector<Tree> one;
    one.push_back(object(classid::Domain, 9));
    reply(3, std::move(one));
    EXPECT_EQ(work.calls, (std::vector<std::string>{"reconfigure none", "reconfigure none",
                                                    "reconfigure 1.9"}));
    EXPECT_EQ(acknowledged(), (std::vector<int32_t>{3, 3, 3}));
}

// Unlike the check selection, extra roots are tolerated here: of 1.4 and 1.5 the first is used. An
// empty answer starts nothing but is acknowledged all the same.
TEST_F(Checker, ScanSelectionStartsScansFromItsFirstRoot) {
    sent();
    reply(5, {});
    std::vector<Tree> roots;
    roots.push_back(object(classid::Domain, 4));
    roots.push_back(object(classid::Domain, 5));
    reply(5, std::move(roots));
    EXPECT_EQ(work.calls, std::vector<std::string>{"scans 1.4"});
    EXPECT_EQ(acknowledged(), (std::vector<int32_t>{5, 5}));
}

// A refused select (a tree the database cannot send, say) is logged, the
// checks it had stay and nothing is acknowledged; a later answer of the
// same selection is taken as ever.
TEST_F(Checker, ARefusedSelectIsLoggedAndTheLastChecksStay) {
    sent();
    std::vector<Tree> one;
    one.push_back(object(classid::Domain, 1));
    reply(3, std::move(one));
    EXPECT_EQ(acknowledged(), std::vector<int32_t>{3});
    // Drops the start-up text, so that the comparison below covers just the two refusals.
    logs.clear();
    // Both selections are refused in turn, as each has a log text of its own for what is kept.
    for (int32_t serial : {3, 5}) {
        queues::event_of<queues::RETURN_TQL_SELECT> refused(2, serial);
        refused.payload.status = 14;
        refused.payload.details.push_back(tql::message_t{1, "Select result nested deeper than 64"});
        EXPECT_NO_THROW(deliver(refused)) << serial;
    }
    // Has to come before the check of logs: this call is the one that drains the output and moves
    // the log texts over.
    EXPECT_TRUE(acknowledged().empty());
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "Snmpcheck: error in select (14, Select result nested deeper than 64): "
                        "keeping the last checks",
                        "Snmpcheck: error in select (14, Select result nested deeper than 64): "
                        "keeping the last scan list"}));
    ASSERT_NE(checker->checkSelection(), nullptr);
    EXPECT_EQ(tql::id_t::toString(checker->checkSelection()->id), "1.1");
    // Still the single call from the first answer, so neither refusal triggered a reconfiguration
    // or a scan.
    EXPECT_EQ(work.calls, std::vector<std::string>{"reconfigure 1.1"});

    std::vector<Tree> whole;
    whole.push_back(object(classid::Domain, 2));
    reply(3, std::move(whole));
    std::vector<Tree> scans;
    scans.push_back(object(classid::Domain, 4));
    reply(5, std::move(scans));
    EXPECT_EQ(work.calls,
              (std::vector<std::string>{"reconfigure 1.1", "reconfigure 1.2", "scans 1.4"}));
    EXPECT_EQ(acknowledged(), (std::vector<int32_t>{3, 5}));
}

TEST_F(Checker, FatalReplies) {
    sent();
    EXPECT_EQ(failureOf([&] { reply(77, {}); }), "Snmpcheck got unsolicited select reply");
    // The same failure with a status of 9 shows that the serial is looked at before the status: an
    // unknown serial is fatal and not merely logged as a refused select.
    EXPECT_EQ(failureOf([&] { reply(77, {}, 9); }), "Snmpcheck got unsolicited select reply");
    // 77 belongs to no selection. 5 is the scan selection, which does exist but takes whole
    // answers only, so a patch for it is just as fatal.
    for (int32_t serial : {5, 77}) {
        queues::event_of<queues::RETURN_TQL_SELECT_PATCH> patch(2, serial);
        patch.payload.id = tql::id_t{1, 1};
        patch.payload.patch = deep_ptr<tql::select_result_t>(object(classid::Domain, 1));
        EXPECT_EQ(failureOf([&] { deliver(patch); }), "Alert got unsolicited select patch");
        queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH> del(2, serial);
        EXPECT_EQ(failureOf([&] { deliver(del); }), "Alert got unsolicited select patch");
    }
    EXPECT_TRUE(acknowledged().empty());
}

TEST_F(Checker, PatchesOfTheCheckSelection) {
    sent();
    std::vector<Tree> one;
    auto root = object(classid::Domain, 1);
    // The child is there to be lost: the patch below has none, so an empty list of children proves
    // that the tree was replaced and not merged.
    root->children.emplace_back(object(classid::Node, 2));
    one.push_back(std::move(root));
    reply(3, std::move(one));
    // A patch whose root is the patched object replaces the tree.
    queues::event_of<queues::RETURN_TQL_SELECT_PATCH> patch(2, 3);
    patch.payload.id = tql::id_t{1, 1};
    patch.payload.patch = deep_ptr<tql::select_result_t>(object(classid::Domain, 1));
    deliver(patch);
    EXPECT_TRUE(checker->checkSelection()->children.empty());
    // Deleting what is not there changes nothing and reconfigures nothing.
    queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH> missing(2, 3);
    missing.payload.id = tql::id_t{1, 55};
    deliver(missing);
    queues::event_of<queues::RETURN_TQL_SELECT_DELETE_PATCH> whole(2, 3);
    whole.payload.id = tql::id_t{1, 1};
    deliver(whole);
    // Deleting the root leaves no selection at all, and the work is told so with "reconfigure
    // none".
    EXPECT_EQ(checker->checkSelection(), nullptr);
    EXPECT_EQ(work.calls,
              (std::vector<std::string>{"reconfigure 1.1", "reconfigure 1.1", "reconfigure none"}));
}

// One message of each kind, sent to the checker in turn; the recorded list then shows that each
// reached its own method with its serial or id intact.
TEST_F(Checker, MessagesGoToTheirWork) {
    sent();
    queues::event_of<queues::SNMP_CHECK> check(7, 0, snmp::Snmp_Check_Data{tql::id_t{1, 8}});
    deliver(check);
    // The two numbers are sender and serial, and come back as "probe router 31 from 15".
    queues::event_of<queues::SNMP_OID_PROBE> probe(15, 31);
    probe.payload.hostname = "router";
    deliver(probe);
    queues::event_of<queues::RETURN_TQL_CREATE> created(2, 40);
    deliver(created);
    queues::event_of<queues::RETURN_TQL_DELETE> deleted(2, 41);
    deliver(deleted);
    // An exception event reaches no method of the work: it is missing from the recorded calls and
    // leaves only a log line.
    queues::exevent refusal(2, 42, "no such object");
    deliver(refusal);
    // The process's own time-outs come through the timed events.
    checker->addTimedEvent(utime(100, 0), std::make_unique<queues::event_of<queues::SNMP_TIMEOUT>>(
                                              7, 0, snmp::Snmp_Timeout_Data{12}));
    // Added second but due first, at 50 against 100, so it must be handled first. Each handleReady
    // call on the timer takes one event, hence the two calls below.
    checker->addTimedEvent(utime(50, 0),
                           std::make_unique<queues::event_of<queues::SNMP_PROBE_TIMEOUT>>(
                               7, 0, snmp::Snmp_Timeout_Data{13}));
    checker->handleReady(&checker->timedEventTimer());
    checker->handleReady(&checker->timedEventTimer());
    checker->handleReady(&checker->socket().receiver);
    checker->handleReady(&checker->spacingTimer());
    EXPECT_EQ(work.calls, (std::vector<std::string>{"check 1.8", "probe router 31 from 15",
                                                    "created 40", "deleted 41", "probe timeout 13",
                                                    "timeout 12", "datagram", "spacing"}));
    // Moves the refusal's log text into logs for the line below.
    sent();
    EXPECT_EQ(logs.back(), "SNMP received exevent: no such object");
}

// The event with id 0 is added last but is one microsecond earlier, so it has to come out first.
// The three with equal times follow in the order they were added, which a container that sorts by
// time alone would not promise.
TEST_F(Checker, TimedEventsOfEqualTimeKeepTheirOrder) {
    for (int32_t id : {1, 2, 3})
        checker->addTimedEvent(utime(20, 5),
                               std::make_unique<queues::event_of<queues::SNMP_TIMEOUT>>(
                                   7, 0, snmp::Snmp_Timeout_Data{id}));
    checker->addTimedEvent(utime(20, 4), std::make_unique<queues::event_of<queues::SNMP_TIMEOUT>>(
                                             7, 0, snmp::Snmp_Timeout_Data{0}));
    std::vector<int32_t> order;
    // takeFirstTimedEvent removes what it returns and gives null once nothing is left, which ends
    // the loop.
    while (auto e = checker->takeFirstTimedEvent())
        order.push_back(static_cast<queues::event_of<queues::SNMP_TIMEOUT>&>(*e).payload.req_id);
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST_F(Checker, MetricRequestsAreAnswered) {
    sent();
    queues::event_of<queues::LIST_METRICS> list(0, 60);
    deliver(list);
    const auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    // The answer carries the serial of the request, which is how the asker matches the two.
    EXPECT_EQ(answers[0]->inresponse, 60);
}

using CheckerDeathTest = Checker;

TEST_F(CheckerDeathTest, AnUnexpectedEventIsAnAssertion) {
    queues::event_of<queues::TQL_SELECT> stray(7, 0);
    // The statement runs in a child process, so the abort does not end the test program. The event
    // goes straight to handleEvent, past the queue.
    EXPECT_DEATH(checker->handleEvent(stray), "Assertion failed: snmpcheck got unexpected event: ");
}

// The table holds seven metrics in udp, two each in check and scan, and three in config. Each is
// looked up by its path, so a changed name, unit, type or description fails here.
TEST(Metrics, FourteenInFourGroupsAtZero) {
    meter::publishPending();
    struct Row {
        const char *group, *name, *unit, *description;
        int32_t type;
    } rows[] = {
        {"udp", "sent", "", "The total number of datagrams sent", meter::INTEGER_COUNTER},
        {"udp", "sent_get", "", "The number of Get datagrams sent", meter::INTEGER_COUNTER},
        {"udp", "sent_getnext", "", "The number of GetNext datagrams sent", meter::INTEGER_COUNTER},
        {"udp", "send_err", "", "The number of error while sending datagrams",
         meter::INTEGER_COUNTER},
        {"udp", "recv", "", "The total number of datagrams received", meter::INTEGER_COUNTER},
        {"udp", "recv_err", "", "The number of datagrams received containing errors",
         meter::INTEGER_COUNTER},
        {"udp", "recv_late", "", "The number of datagrams received after timeout",
         meter::INTEGER_COUNTER},
        {"check", "timeout_retry", "", "Number of timeouts resulting in retransmission",
         meter::INTEGER_COUNTER},
        {"check", "timeout_final", "", "Number of timeouts after final retransmission",
         meter::INTEGER_COUNTER},
        {"scan", "timeout_retry", "", "Number of timeouts resulting in retransmission",
         meter::INTEGER_COUNTER},
        {"scan", "timeout_final", "", "Number of timeouts after final retransmission",
         meter::INTEGER_COUNTER},
        {"config", "checks", "", "Total number of active SNMP checks configured",
         meter::INTEGER_GAUGE},
        {"config", "check_reconfig", "ms", "Time spent processing check reconfigurations",
         meter::TIMING},
        {"config", "tagrule", "", "Number of tag rule entries created or deleted",
         meter::INTEGER_COUNTER},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.group) + "/" + r.name);
        std::unique_ptr<meter::Instance> instance;
        const meter::Path path{r.group, r.name};
        meter::Metric* m = meter::root().find(instance, path.begin(), path.end());
        // Fatal, because the pointer is used in the next lines.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type(), r.type);
        EXPECT_EQ(m->unit(), r.unit);
        EXPECT_EQ(m->description(), r.description);
    }
    // The metrics are shared by the whole process, so these zeros also depend on the tests that
    // ran before. The recorder helps with that: its datagram method reads and counts nothing.
    EXPECT_EQ(snmp::metrics().received.value, 0u);
    EXPECT_EQ(snmp::metrics().checkReconfig.count, 0u);
    // The two groups' time-out counters are apart.
    ++snmp::metrics().checkTimeoutRetry;
    EXPECT_EQ(snmp::metrics().scanTimeoutRetry.value, 0u);
    // Takes the increment back, as the counter outlives this test.
    --snmp::metrics().checkTimeoutRetry.value;
}

// Samples are rounded to the nearest millisecond and not cut off: 1.4996 s is 1499.6 ms and gives
// 1500, while 499 microseconds is 0.499 ms and gives 0.
TEST(Metrics, ReconfigurationTimeInWholeMilliseconds) {
    meter::MilliSecondTiming timing(nullptr, "snmp-test-timing", "ms", "");
    timing.sample(utime(1, 499600));
    timing.sample(utime(0, 499));
    EXPECT_EQ(timing.maximum, 1500u);
    EXPECT_EQ(timing.minimum, 0u);
}

// The microseconds are never negative, so negative times round down to the whole second below:
// -1.25 becomes -2 s plus 750000, and -0.5 becomes -1 s plus 500000. In 1.0000004 the fraction is
// 0.4 microseconds, too little to count, and gives 0.
TEST(TimeConversion, SecondsAndMicroseconds) {
    struct Case {
        double seconds;
        int32_t sec, usec;
    } cases[] = {{2.5, 2, 500000}, {-1.25, -2, 750000}, {1.0000004, 1, 0},
                 {0, 0, 0},        {10.25, 10, 250000}, {-0.5, -1, 500000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const utime t = snmp::timevalFromDouble(c.seconds);
        EXPECT_EQ(t.sec, c.sec);
        EXPECT_EQ(t.usec, c.usec);
    }
}

}  // namespace
