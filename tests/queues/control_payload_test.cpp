// The control payloads, the stream form of the server configuration record,
// and the serials and texts of the synchronous requests.
#include <gtest/gtest.h>

#include <sstream>

#include "memory_streams.h"
#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "queues/qdialog.h"

namespace {

using namespace testing_streams;

template <typename T>
std::string encodeValue(const T& v) {
    MemoryOStream out;
    fdio w(nullptr, &out);
    queues::writeValue(w, v);
    // fdio buffers its output, so the bytes are complete only after the flush.
    w.flush();
    return out.bytes;
}

template <typename T>
T decodeValue(const std::string& data, T into = T{}) {
    // Areas of 3 bytes are shorter than a word, so each 4-byte or 8-byte value is split across
    // areas. The caller's into may already hold data, which shows whether reading replaces or
    // adds.
    MemoryIStream in(data, 3);
    fdio r(&in, nullptr);
    queues::readValue(r, into);
    // Every byte must be taken: a reader that stops short would leave the rest to be read as the
    // next value.
    EXPECT_EQ(in.position(), data.size());
    return into;
}

// A text is its length in 8 bytes, then its characters: "why" takes 11 bytes.
std::string str(const std::string& s) { return le64(s.size()) + s; }

control::Metric_Group group(std::string name) {
    control::Metric_Group g;
    g.name = std::move(name);
    return g;
}

// The counts are of subgroups, tables and metrics, in that order.
TEST(ControlPayloads, EmptyGroupIsItsNameAndThreeZeroCounts) {
    EXPECT_EQ(encodeValue(group("g")), str("g") + le32(0) + le32(0) + le32(0));
}

// push_back copies, so the groups are filled from the innermost out; a metric added to c after b
// took it would be lost.
TEST(ControlPayloads, GroupsThreeLevelsDeepWithTablesAndMetrics) {
    control::Metric_Group root = group("");
    control::Metric_Group a = group("a");
    control::Metric_Group b = group("b");
    control::Metric_Group c = group("c");
    c.metrics.push_back({"time", "us", "Time spent", 3});
    b.groups.push_back(c);
    a.groups.push_back(b);
    root.groups.push_back(a);
    control::Metric_Table table;
    table.group = group("row");
    table.group.metrics.push_back({"n", "", "", 2});
    table.rows = {"first", "second"};
    root.tables.push_back(table);
    const std::string bytes = encodeValue(root);
    EXPECT_EQ(decodeValue<control::Metric_Group>(bytes), root);
    // A table description: the whole row group, then the count and the names.
    EXPECT_EQ(encodeValue(table), str("row") + le32(0) + le32(0) + le32(1) + str("n") + str("") +
                                      str("") + le32(2) + le32(2) + str("first") + str("second"));
    // Reading replaces what the record held.
    control::Metric_Group stale = group("stale");
    // root has no metrics of its own, so a reader that appended would leave x behind and the
    // comparison would fail.
    stale.metrics.push_back({"x", "", "", 0});
    EXPECT_EQ(decodeValue(bytes, stale), root);
}

TEST(ControlPayloads, GroupsNestedBeyondTheBoundAreRefused) {
    std::string bytes;
    // Each of the 70 groups announces one subgroup, the leaf closes the chain, and the next loop
    // gives every group its zero tables and metrics. The bytes are thus well formed, and the depth
    // is the one thing to refuse.
    for (int i = 0; i < 70; ++i) bytes += str("g") + le32(1);
    bytes += str("leaf") + le32(0) + le32(0) + le32(0);
    for (int i = 0; i < 70; ++i) bytes += le32(0) + le32(0);
    MemoryIStream in(bytes);
    fdio r(&in, nullptr);
    control::Metric_Group g;
    EXPECT_THROW(queues::readValue(r, g), error::EParseError);
}

TEST(ControlPayloads, LayoutsOfTheSmallRecords) {
    EXPECT_EQ(encodeValue(control::Init_Ok_Data{}), le32(0));
    // The ids 2, 0, 20 go out as 0, 2, 20, and the variables below as a before b: both are written
    // in key order, whatever the order of insertion.
    EXPECT_EQ(encodeValue(control::Init_Ok_Data{{{2}, {0}, {20}}}),
              le32(3) + le32(0) + le32(2) + le32(20));
    EXPECT_EQ(encodeValue(control::Sys_Exit_Data{7, {3}, "why"}), le32(7) + le32(3) + str("why"));
    EXPECT_EQ(encodeValue(control::Log_Request_Data{"line", 4096}), str("line") + le32(4096));
    EXPECT_EQ(encodeValue(control::Get_Pseudo_Random_Data{16, true}), le32(16) + le32(1));
    EXPECT_EQ(encodeValue(control::Get_Metric_Data{{"metering", "time"}}),
              le32(2) + str("metering") + str("time"));
    EXPECT_EQ(encodeValue(control::Return_Metric_Timing_Data{1, 2, 3, 4, 5}),
              le64(1) + le64(2) + le64(3) + le64(4) + le64(5));
    EXPECT_EQ(encodeValue(control::Metric{"n", "u", "d", 2}),
              str("n") + str("u") + str("d") + le32(2));
    EXPECT_EQ(encodeValue(control::Server_Variable_Fields{{{"b", ""}, {"a", "1"}}}),
              le32(2) + str("a") + str("1") + str("b") + str(""));
}

TEST(ControlPayloads, NewEventsOfTypes4And23AreEmpty) {
    queues::event_of<queues::SYSTEM_LOG_REQUEST> log(0, 5);
    EXPECT_EQ(log.payload.msg, "");
    EXPECT_EQ(log.payload.log_type, 0);
    queues::event_of<queues::RETURN_GET_METRIC_TYPE> type(3, 9);
    EXPECT_EQ(type.payload, control::Metric{});
    EXPECT_EQ(type.dest, 3);
    EXPECT_EQ(type.inresponse, 9);
}

TEST(ControlPayloads, Dumps) {
    std::ostringstream os;
    queues::dump(os, control::Server_Variable_Fields{{{"k", "v\n"}}}, 0);
    // The map one depth further in.
    EXPECT_EQ(os.str(), "vars: map {\n    key: \"k\"\n    value: \"v\\n\"\n  }\n");
    std::ostringstream exit;
    queues::dump(exit, control::Sys_Exit_Data{0, {0}, ""}, 0);
    EXPECT_EQ(exit.str(), "reason: 0\nrequested_by: main\nerror_msg: \"\"\n");
}

// ---- the server configuration record on the stream ----

std::string configBytes(const control::Server_Configuration_Fields& r) { return encodeValue(r); }

// The offset of a field in the stream form of r.
std::size_t offsetOf(const control::Server_Configuration_Fields& r, const char* field) {
    // A field's offset is the summed encoded size of the fields before it. Texts and sets vary in
    // length, so the result holds for bytes made from this same r, not for another record.
    std::size_t offset = 0;
    bool found = false;
    // forEachField goes on to the last field, so found turns the remaining calls into no-ops.
    control::forEachField(r, [&](const char* name, control::ConfigWire, const auto& v) {
        if (found) return;
        if (std::string(name) == field) {
            found = true;
            return;
        }
        offset += encodeValue(v).size();
    });
    // A misspelt name would otherwise return the size of the whole record.
    EXPECT_TRUE(found) << field;
    return offset;
}

TEST(ServerConfigurationStream, KindsOnTheStream) {
    control::Server_Configuration_Fields r;
    r.netcheck_process_pool_size = 500;
    r.passive = true;
    r.snmp_timeout_initial = utime(1, 500000);
    std::string bytes = configBytes(r);
    EXPECT_EQ(bytes.substr(offsetOf(r, "netcheck_process_pool_size"), 4), le32(500));
    EXPECT_EQ(bytes.substr(offsetOf(r, "passive"), 4), le32(1));
    // A time is two words, seconds and then microseconds.
    EXPECT_EQ(bytes.substr(offsetOf(r, "snmp_timeout_initial"), 8), le32(1) + le32(500000));
    EXPECT_EQ(bytes.substr(offsetOf(r, "modem_options"), 4), le32(0));

    // A pool size above 65535 keeps its low 16 bits; a yes/no of 2 reads as
    // yes and is written back as 1.
    bytes.replace(offsetOf(r, "netcheck_process_pool_size"), 4, le32(65536 + 12));
    // Both replacements put 4 bytes in the place of 4, so offsets taken from r still fit.
    bytes.replace(offsetOf(r, "passive"), 4, le32(2));
    control::Server_Configuration_Fields back =
        decodeValue<control::Server_Configuration_Fields>(bytes);
    EXPECT_EQ(back.netcheck_process_pool_size, 12);
    EXPECT_TRUE(back.passive);
    EXPECT_EQ(configBytes(back).substr(offsetOf(back, "passive"), 4), le32(1));
    EXPECT_TRUE(back.modem_options.empty());
}

TEST(ServerConfigurationStream, TheSetIsReplacedAndKeepsOneOfEqualTexts) {
    control::Server_Configuration_Fields r;
    r.modem_options = {"page"};
    std::string bytes = configBytes(r);
    const std::size_t at = offsetOf(r, "modem_options");
    // 4 + 8 + 4 is the encoded set {"page"}: the count, the length and the four letters. Its
    // replacement announces three texts, of which two are equal.
    bytes.replace(at, 4 + 8 + 4, le32(3) + str("sms") + str("fax") + str("sms"));
    control::Server_Configuration_Fields into;
    // Neither text may survive: page was in r, but the edited bytes no longer hold it.
    into.modem_options = {"old", "page"};
    control::Server_Configuration_Fields back = decodeValue(bytes, into);
    EXPECT_EQ(back.modem_options, (std::set<std::string>{"fax", "sms"}));
}

TEST(ServerConfigurationStream, TheEventCarriesTheRecord) {
    queues::event_of<queues::SERVER_CONFIGURATION> e(3, 17);
    e.payload.host_name = "h";
    e.payload.snmp_default_community = "c";
    MemoryOStream out;
    fdio w(nullptr, &out);
    w << e;
    w.flush();
    MemoryIStream in(out.bytes, 7);
    fdio r(&in, nullptr);
    std::unique_ptr<queues::event> got;
    r >> got;
    // The cast below is valid only for this type, so a mismatch has to end the test here.
    ASSERT_EQ(got->type, queues::SERVER_CONFIGURATION);
    EXPECT_EQ(got->inresponse, 17);
    auto& record = static_cast<queues::event_of<queues::SERVER_CONFIGURATION>&>(*got).payload;
    EXPECT_EQ(record.host_name, "h");
    EXPECT_EQ(record.snmp_default_community, "c");
}

// ---- synchronous requests ----

TEST(Dialog, SerialsSkipZeroAndWrapUnsigned) {
    MemoryIStream in("");
    MemoryOStream out;
    fdio parent(&in, &out);
    queues::childqueue q(parent);
    // A new queue starts at 1, so its first request carries 2.
    EXPECT_EQ(q.serial(), 1);
    EXPECT_EQ(q.nextSerial(), 2);
    // Adding 1 to -1 would give 0, which is skipped in favour of 1. The largest int32_t goes on to
    // the smallest, written as -2147483647 - 1 because 2147483648 does not fit an int.
    struct {
        int32_t from;
        int32_t next;
    } cases[] = {{-1, 1}, {2147483647, -2147483647 - 1}, {-2147483647 - 1, -2147483647}, {0, 1}};
    for (const auto& c : cases) {
        q.setSerial(c.from);
        EXPECT_EQ(q.nextSerial(), c.next) << c.from;
    }
}

// The request type alone, as a template argument, selects the peer, the expected reply and the
// text for an end of stream.
TEST(Dialog, TheInstancesTable) {
    EXPECT_EQ(queues::dialog<queues::REQUEST_SERVER_CONFIGURATION>::to, 0);
    EXPECT_EQ(queues::dialog<queues::REQUEST_SERVER_CONFIGURATION>::reply_type,
              queues::SERVER_CONFIGURATION);
    EXPECT_TRUE(queues::dialog<queues::REQUEST_SERVER_CONFIGURATION>::uses_process_queue);
    EXPECT_FALSE(queues::dialog<queues::TQL_SELECT>::uses_process_queue);
    EXPECT_STREQ(queues::dialog<queues::TQL_SELECT>::eos_text,
                 "Peer DBMS returned EOS when waiting for dbms::Return_Tql_Select");
    EXPECT_STREQ(queues::dialog<queues::REQUEST_SERVER_CONFIGURATION>::eos_text,
                 "Peer MAIN returned EOS when waiting for control::Server_Configuration");
}

// The arguments are the peer, the type sent, the type expected, the type received and the uid. A
// received type of 0 prints as null event, and the uid may be negative.
TEST(Dialog, MismatchTexts) {
    EXPECT_EQ(queues::dialogMismatchText(2, queues::TQL_SELECT, queues::RETURN_TQL_SELECT,
                                         queues::RETURN_TQL_CREATE, 2),
              "Dialog to dbms, sent TQL_SELECT expected RETURN_TQL_SELECT got RETURN_TQL_CREATE "
              "uid=2");
    EXPECT_EQ(queues::dialogMismatchText(2, queues::TQL_SELECT, queues::RETURN_TQL_SELECT, 0, -5),
              "Dialog to dbms, sent TQL_SELECT expected RETURN_TQL_SELECT got null event uid=-5");
}

TEST(DialogDeath, WithoutAProcessQueue) {
    // The queue pointer is process-wide; clearing it here makes the outcome independent of the
    // tests run before.
    queues::setParentQueue(nullptr);
    EXPECT_DEATH((void)queues::qdialog<queues::REQUEST_SERVER_CONFIGURATION>(0),
                 "Assertion failed: No cqueue for qdialog");
}

TEST(DialogDeath, ShutdownNeedsAMessenger) {
    MemoryIStream in("");
    MemoryOStream out;
    fdio parent(&in, &out);
    queues::childqueue q(parent);
    EXPECT_DEATH(q.initiateShutdown(), "Assertion failed: Queue shutdown with no messenger");
}

TEST(ChildQueue, LogLinesGoToTheParentUnderConsecutiveSerials) {
    MemoryIStream in("");
    MemoryOStream out;
    fdio parent(&in, &out);
    queues::childqueue q(parent);
    // log_message finds its queue through this pointer. It is cleared again before q goes out of
    // scope, or later log lines would reach a destroyed queue.
    queues::setParentQueue(&q);
    log_message("one");
    log_message("");
    queues::setParentQueue(nullptr);
    MemoryIStream back(out.bytes);
    fdio r(&back, nullptr);
    std::unique_ptr<queues::event> a, b;
    r >> a >> b;
    ASSERT_EQ(a->type, queues::SYSTEM_LOG_REQUEST);
    ASSERT_EQ(b->type, queues::SYSTEM_LOG_REQUEST);
    EXPECT_EQ(a->dest, 0);
    EXPECT_EQ(a->inresponse, 2);
    EXPECT_EQ(b->inresponse, 3);
    EXPECT_EQ(static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*a).payload.msg, "one");
    EXPECT_EQ(static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*b).payload.msg, "");
    // Flushed at once: every event was committed by itself.
    EXPECT_EQ(out.commits.size(), 2u);
}

}  // namespace

namespace {

std::string eventBytes(std::initializer_list<const queues::event*> events) {
    MemoryOStream out;
    fdio w(nullptr, &out);
    // The events go back to back under one flush; the list holds plain pointers, so the events
    // must outlive the call.
    for (const queues::event* e : events) w << *e;
    w.flush();
    return out.bytes;
}

// The two numbers of each event are the peer and the serial, and waitForReply takes them the other
// way round. A reply must match both: waitForReply(2, 0) passes over first, early and otherPeer,
// which stay waiting in the queue, and takes reply.
TEST(ChildQueue, EventsPutAsideComeOutInArrivalOrderWithoutReadingTheChannel) {
    queues::event_of<queues::RETURN_PSEUDO_RANDOM> first(0, 7, "first");
    queues::event_of<queues::RETURN_PSEUDO_RANDOM> early(0, 3, "early reply");
    queues::event_of<queues::RETURN_PSEUDO_RANDOM> otherPeer(5, 2, "right serial, other peer");
    queues::event_of<queues::RETURN_PSEUDO_RANDOM> reply(0, 2, "reply");
    queues::event_of<queues::RETURN_PSEUDO_RANDOM> later(0, 9, "later");
    const std::string prefix = eventBytes({&first, &early, &otherPeer, &reply});
    // One byte per area: every byte taken is committed at once.
    MemoryIStream in(prefix + eventBytes({&later}), 1);
    MemoryOStream out;
    fdio parent(&in, &out);
    queues::childqueue q(parent);
    auto text = [](const std::unique_ptr<queues::event>& e) {
        return static_cast<queues::event_of<queues::RETURN_PSEUDO_RANDOM>&>(*e).payload;
    };

    auto got = q.waitForReply(2, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(text(got), "reply");
    // Reading stops at the end of the reply, so later is still in the channel.
    EXPECT_EQ(in.position(), prefix.size());
    EXPECT_TRUE(q.front().ready);
    // Already waiting: taken without reading.
    auto found = q.waitForReply(3, 0);
    ASSERT_TRUE(found);
    // Taken from the middle of the waiting events; first and otherPeer keep their order around it.
    EXPECT_EQ(text(found), "early reply");
    EXPECT_EQ(text(q.receive()), "first");
    EXPECT_TRUE(q.front().ready);
    EXPECT_EQ(text(q.receive()), "right serial, other peer");
    // front does not read: later sits in the channel, yet nothing is ready.
    EXPECT_FALSE(q.front().ready);
    EXPECT_FALSE(q.hasPending());
    EXPECT_EQ(in.position(), prefix.size());
    // Now the channel again.
    EXPECT_EQ(text(q.receive()), "later");
}

TEST(ChildQueueDeath, TheWrongSelectableIsAnAssertion) {
    MemoryIStream in("");
    MemoryOStream out;
    fdio parent(&in, &out);
    queues::childqueue q(parent);
    EXPECT_DEATH(q.underlyingIsReady(&out),
                 "Assertion failed: childqueue::underlyingIsReady got wrong Selectable");
}

}  // namespace
