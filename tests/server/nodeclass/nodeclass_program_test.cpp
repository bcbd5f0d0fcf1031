// The program kelvun-nodeclass on a pool of the test's own, with the relay
// in kelvun-dbms's place: its start-up messages and their payloads, the
// shutdown order on SYS_EXIT, and its end on replies no request of its own
// asked for.
#include "queues/messages.h"
#include "server/nodeclass/frame.h"
#include "tests/server/nodeclass/nodeclass_harness.h"

namespace nodeclass::test {
namespace {

// Runs until the three standing queries have reached the database.
void startUp(ProgramHarness& h) { ASSERT_NE(h.request(2), nullptr) << h.errors(); }

TEST(NodeClassProgram, StartsAndKeepsItsStandingQueries) {
    ProgramHarness h;
    startUp(h);
    ASSERT_FALSE(h.logs.empty());
    EXPECT_EQ(h.logs[0], "NodeClass logic running");
    const queues::event* ready = nullptr;
    for (const auto& e : h.toDaemon) {
        if (e->type == queues::INIT_OK) ready = e.get();
    }
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(h.toDaemon.front()->type, queues::SUPPORTS_METRICS) << "before INIT_OK";
    EXPECT_EQ(ready->inresponse, 0);
    const auto& depends =
        static_cast<const queues::event_of<queues::INIT_OK>&>(*ready).payload.depend_on;
    ASSERT_EQ(depends.size(), 1u);
    EXPECT_EQ(depends.begin()->value, 2);

    ASSERT_EQ(h.toDbms[0]->type, queues::TQL_SELECT);
    EXPECT_EQ(h.toDbms[1]->type, queues::TQL_SIMPLE_SUBSCRIBE);
    EXPECT_EQ(h.toDbms[2]->type, queues::TQL_SIMPLE_SUBSCRIBE);
    // The configuration request took serial 2; each query the next.
    const int32_t first = h.toDbms[0]->inresponse;
    EXPECT_NE(first, 0);
    EXPECT_EQ(h.toDbms[1]->inresponse, first + 1);
    EXPECT_EQ(h.toDbms[2]->inresponse, first + 2);
    const auto& select =
        static_cast<const queues::event_of<queues::TQL_SELECT>&>(*h.toDbms[0]).payload;
    EXPECT_EQ(select.flags, 1);
    EXPECT_EQ(select.pattern->class_, 3u);
    const auto& objects =
        static_cast<const queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>&>(*h.toDbms[2]).payload;
    EXPECT_EQ(objects.classes.size(), 27u);

    // The domain tree arrives: the full run reads classes, nodes and
    // conflicts (an empty database here), then the loop goes on.
    queues::event_of<queues::RETURN_TQL_SELECT> tree(0, first);
    h.answer(tree);
    for (std::size_t i = 3; i < 6; ++i) {
        const queues::event* select = h.request(i);
        ASSERT_NE(select, nullptr) << h.errors();
        ASSERT_EQ(select->type, queues::TQL_SELECT);
        h.answer(queues::event_of<queues::RETURN_TQL_SELECT>(0, select->inresponse));
    }
    ASSERT_TRUE(h.until([&] {
        return h.hasLog("Done updating all 0 NodeClasses and 0 Nodes, ready for work");
    })) << h.errors();
    EXPECT_TRUE(h.hasLog("Initializing..."));

    h.tell(queues::event_of<queues::SYS_EXIT>(0, 0));
    // Two forgets answered one by one, then the third without a wait.
    for (std::size_t i = 6; i < 8; ++i) {
        const queues::event* forget = h.request(i);
        ASSERT_NE(forget, nullptr) << h.errors();
        ASSERT_EQ(forget->type, queues::TQL_FORGET);
        EXPECT_EQ(static_cast<const queues::event_of<queues::TQL_FORGET>&>(*forget)
                      .payload.req_id_to_forget,
                  first + static_cast<int32_t>(i) - 6);
        queues::event_of<queues::RETURN_TQL_FORGET> done(0, forget->inresponse);
        h.answer(done);
    }
    const queues::event* last = h.request(8);
    ASSERT_NE(last, nullptr) << h.errors();
    EXPECT_EQ(
        static_cast<const queues::event_of<queues::TQL_FORGET>&>(*last).payload.req_id_to_forget,
        first + 2);
    EXPECT_TRUE(h.hasLog("Initiating shutdown"));
    queues::event_of<queues::RETURN_TQL_FORGET> done(0, last->inresponse);
    h.answer(done);
    EXPECT_EQ(h.exitCode(), 0) << h.errors();
    EXPECT_EQ(h.errors(), "");
}

TEST(NodeClassProgram, ARepliesNoQueryAskedForEndsIt) {
    const struct {
        const char* text;
        std::function<std::unique_ptr<queues::event>(int32_t first)> reply;
    } cases[] = {
        {"Caught: Got unsolicited select reply\n",
         [](int32_t first) {
             return std::make_unique<queues::event_of<queues::RETURN_TQL_SELECT>>(0, first + 7);
         }},
        {"Caught: Got unsolicited subscription update\n",
         [](int32_t first) {
             return std::make_unique<queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>>(
                 0, first + 9);
         }},
    };
    for (const auto& c : cases) {
        ProgramHarness h;
        startUp(h);
        h.answer(*c.reply(h.toDbms[0]->inresponse));
        EXPECT_EQ(h.exitCode(), 1) << c.text;
        EXPECT_EQ(h.errors(), c.text);
    }
}

TEST(NodeClassProgram, AnswersMetricRequestsWithTheCommonHandler) {
    ProgramHarness h;
    startUp(h);
    h.tell(queues::event_of<queues::LIST_METRICS>(0, 41));
    ASSERT_TRUE(h.until([&] {
        for (const auto& e : h.toDaemon) {
            if (e->type == queues::RETURN_LIST_METRICS && e->inresponse == 41) return true;
        }
        return false;
    })) << h.errors();
    EXPECT_FALSE(h.hasLog("Got unexpected event LIST_METRICS"));
}

// A flood of changes from the database is taken in and collapsed into
// marks; the program goes on answering.
TEST(NodeClassProgram, AFloodOfSubscriptionUpdatesKeepsItServing) {
    ProgramHarness h(0x800000);
    startUp(h);
    const int32_t objects = h.toDbms[2]->inresponse;
    for (uint32_t i = 0; i < 5000; ++i) {
        queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE> u(0, objects);
        u.payload.operation = 1;
        tql::path_entry_t node;
        node.id = tql::id_t{4, i % 10};
        node.class_ = 4;
        tql::path_entry_t check;
        check.id = tql::id_t{1, i};
        check.class_ = 1;
        // As the database sends it: the changed object, then its parents.
        u.payload.obj_path = {check, node};
        h.answer(u);
    }
    h.tell(queues::event_of<queues::LIST_METRICS>(0, 42));
    ASSERT_TRUE(h.until([&] {
        for (const auto& e : h.toDaemon) {
            if (e->type == queues::RETURN_LIST_METRICS && e->inresponse == 42) return true;
        }
        return false;
    })) << h.errors();
    int marks = 0;
    for (const std::string& l : h.logs) marks += l.rfind("Must reconsider Node ", 0) == 0;
    EXPECT_EQ(marks, 10) << "one trace per node marked";
}

TEST(NodeClassProgram, AnExceptionReplyIsLoggedAndDropped) {
    ProgramHarness h;
    startUp(h);
    h.answer(queues::exevent(0, 99, "no such thing"));
    EXPECT_TRUE(h.until([&] { return h.hasLog("Got unexpected event MESSAGE_EXCEPTION"); }))
        << h.errors();
    h.tell(queues::event_of<queues::SYS_EXIT>(0, 0));
    ASSERT_NE(h.request(3), nullptr);
    EXPECT_EQ(h.toDbms[3]->type, queues::TQL_FORGET);
}

}  // namespace
}  // namespace nodeclass::test
