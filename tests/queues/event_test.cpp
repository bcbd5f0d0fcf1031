/*
 * Checks events held in memory: cloning, copying and assigning must leave an event's data pointer
 * on its own payload, and queues::dump must give an exact text for the values tried here. Whole
 * events are dumped through dumpOf, single records and containers straight into a stream. The dump
 * tests compare complete strings, so a change in indentation, escaping or element order fails
 * them.
 */
#include "queues/event.h"

#include <gtest/gtest.h>

#include <sstream>

#include "queues/messages.h"

namespace {

std::string dumpOf(const queues::event& e, unsigned depth = 0) {
    std::ostringstream os;
    queues::dump(os, e, depth);
    return os.str();
}

TEST(Events, CloneOwnsItsPayload) {
    auto original = std::make_unique<queues::event_of<queues::GRIDSENDMESSAGE>>(16, 3);
    original->payload.dest_gid = 7;
    original->payload.payload = "abc";
    std::unique_ptr<queues::event> copy = original->clone();
    // The original is destroyed before the clone is looked at, so a clone that shared the payload
    // would now refer to freed memory.
    original.reset();
    ASSERT_EQ(copy->type, queues::GRIDSENDMESSAGE);
    EXPECT_EQ(copy->dest, 16);
    EXPECT_EQ(copy->inresponse, 3);
    auto* typed = dynamic_cast<queues::event_of<queues::GRIDSENDMESSAGE>*>(copy.get());
    ASSERT_NE(typed, nullptr);
    // The untyped data pointer must lead into the clone itself; a plain memberwise copy would
    // leave it on the original's payload.
    EXPECT_EQ(copy->data, &typed->payload);
    EXPECT_EQ(typed->payload.payload, "abc");
}

TEST(Events, CopyConstructionPointsAtItsOwnPayload) {
    queues::event_of<queues::IMMEDIATE_STATES> a(5, 0);
    a.payload.states.push_back({tql::id_t{1, 2}, 3});
    queues::event_of<queues::IMMEDIATE_STATES> b(a);
    EXPECT_EQ(b.data, &b.payload);
    // Emptying b's list while a keeps its one entry shows that the payload was copied and not
    // shared.
    b.payload.states.clear();
    EXPECT_EQ(a.payload.states.size(), 1u);
    // Assignment has the same duty as construction: a.data must stay on a.payload and not take
    // over b.data.
    a = b;
    EXPECT_EQ(a.data, &a.payload);
}

TEST(Events, ExceptionEventHasNoPayload) {
    queues::exevent e(2, 9, "why");
    EXPECT_EQ(e.type, 195);
    EXPECT_TRUE(e.exception);
    EXPECT_EQ(e.data, nullptr);
    auto c = e.clone();
    EXPECT_TRUE(c->exception);
    EXPECT_EQ(c->data, nullptr);
    // The cast relies on clone() keeping the dynamic type exevent, which holds its text outside
    // data.
    EXPECT_EQ(static_cast<queues::exevent&>(*c).text, "why");
}

TEST(Events, PlaceholdersLeft) {
    const std::vector<queues::event_t> expected = {};
    // The expected list is empty, so a message type that falls back to a placeholder payload fails
    // here.
    EXPECT_EQ(queues::placeholderTypes(), expected);
}

TEST(Events, PlaceholderPayloadCannotTravel) {
    // An event class over a placeholder payload, whichever types still have one.
    queues::devent<2, queues::placeholder<2>> e(0, 0);
    // The statement runs in a child process, so the failed assertion ends only that child. Both
    // streams are null: the assertion has to come before any byte is moved.
    EXPECT_DEATH(
        {
            fdio w(nullptr, nullptr);
            e.writePayload(w);
        },
        "Assertion failed: payload of type 2 not implemented");
    EXPECT_DEATH(
        {
            fdio r(nullptr, nullptr);
            queues::readValue(r, e.payload);
        },
        "Assertion failed: payload of type 2 not implemented");
}

TEST(Dumps, EventDump) {
    queues::event_of<queues::IMMEDIATE_STATE> e(2, 7);
    e.payload.id = tql::id_t{7, 2};
    e.payload.state = 3;
    // The identifier is dumped at depth 2 after "id: " and begins with its own four spaces, which
    // makes five before val. Its components then stand at eight spaces and the closing brace at
    // six.
    EXPECT_EQ(dumpOf(e),
              "IMMEDIATE_STATE {\n"
              "  dest: dbms\n"
              "  inresponse: 7\n"
              "  id:     val: small_vector<3> {\n"
              "        7\n"
              "        2\n"
              "      }\n"
              "  state: 3\n"
              "}\n");
}

TEST(Dumps, IdentifierAndStateRecordAtDepthZero) {
    alarms::Immediate_State_Data r{tql::id_t{7, 2}, 3};
    std::ostringstream os;
    queues::dump(os, r, 0);
    // The same layout one level less deep: three spaces before val, components at six, brace at
    // four.
    EXPECT_EQ(os.str(),
              "id:   val: small_vector<3> {\n"
              "      7\n"
              "      2\n"
              "    }\n"
              "state: 3\n");
}

TEST(Dumps, IdentifierAndItsComponentBlock) {
    std::ostringstream id;
    queues::dump(id, tql::id_t{1, 2}, 1);
    EXPECT_EQ(id.str(), "  val: small_vector<3> {\n      1\n      2\n    }\n");
    std::ostringstream block;
    queues::dump(block, small_vector<uint32_t, 3>{9}, 0);
    EXPECT_EQ(block.str(), "small_vector<3> {\n  9\n}\n");
}

TEST(Dumps, ContainersAndPlainValues) {
    std::ostringstream list;
    queues::dump(list, queues::string_list{}, 2);
    // The opening word gets no indentation, but the closing brace gets two spaces per depth, four
    // here, even without elements.
    EXPECT_EQ(list.str(), "list {\n    }\n");

    std::ostringstream strings;
    // A tab and a quote get a backslash escape and byte 1 becomes three octal digits, while the
    // two bytes above 127 pass unchanged.
    queues::dump(strings, queues::string_list{"a\tb\"", std::string("\x01\xc3\xa9", 3)}, 0);
    EXPECT_EQ(strings.str(), "list {\n  \"a\\tb\\\"\"\n  \"\\001\xc3\xa9\"\n}\n");

    std::ostringstream map;
    queues::dump(map, queues::string_map{{"k", "v"}}, 1);
    EXPECT_EQ(map.str(), "map {\n    key: \"k\"\n    value: \"v\"\n  }\n");

    std::ostringstream set;
    // Given as 4, 1, the elements are printed in ascending order.
    queues::dump(set, queues::uint_set{4, 1}, 0);
    EXPECT_EQ(set.str(), "set {\n  1\n  4\n}\n");

    // A payload that is a bare value has no label and starts at the margin, although it stands
    // inside the braces; 22 is printed by its name, extra.
    queues::event_of<queues::REQUEST_SPAWN_PROCESS> spawn(0, 0, queues::queue_value{22});
    EXPECT_EQ(dumpOf(spawn), "REQUEST_SPAWN_PROCESS {\n  dest: main\n  inresponse: 0\nextra\n}\n");
    queues::event_of<queues::GET_NETCHECK_INFO> text(3, 0, "x\n");
    EXPECT_EQ(dumpOf(text), "GET_NETCHECK_INFO {\n  dest: rmch\n  inresponse: 0\n\"x\\n\"\n}\n");
}

TEST(Dumps, EmptyRecordsPrintNothing) {
    queues::event_of<queues::GRIDSYSTEMSHUTDOWN> e(4, 0);
    std::ostringstream os;
    // Depth 3 would show up as stray spaces if an empty record still wrote its indentation.
    e.printPayload(os, 3);
    EXPECT_EQ(os.str(), "");
    std::ostringstream empty;
    queues::dump(empty, router::SubscribeEpsecChange_Data{}, 0);
    EXPECT_EQ(empty.str(), "");
}

TEST(Dumps, ExceptionEvent) {
    queues::exevent e(1, 4, "bad \"x\"");
    std::ostringstream os;
    // The exception line ignores the depth: it starts at the margin even at 3.
    e.printPayload(os, 3);
    EXPECT_EQ(os.str(), "Exception: \"bad \\\"x\\\"\"\n");
    EXPECT_EQ(dumpOf(e),
              "MESSAGE_EXCEPTION {\n  dest: schd\n  inresponse: 4\nException: \"bad "
              "\\\"x\\\"\"\n}\n");
}

}  // namespace
