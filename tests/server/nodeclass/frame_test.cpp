// The frame's handlers on a clock and link of the test's own: the standing
// queries, the marking table, the timer (quiet delay, cap, tie), the domain
// select, the shutdown order and the texts of its fatal errors.
#include "server/nodeclass/frame.h"

#include "queues/messages.h"
#include "tests/server/nodeclass/engine_fixture.h"

namespace nodeclass::test {
namespace {

using Update = queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>;
using SelectReply = queues::event_of<queues::RETURN_TQL_SELECT>;

// A path entry of this class keeps a node below it from being marked, even though the node is met
// first on the way up.
constexpr int32_t kMount = 74;

// Everything the frame does to the outside lands in sent or calls, and its time comes from now, so
// a test moves the clock by assignment and never waits.
class FrameTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Draws the three serials that the update and reply helpers below read back from the
        // frame, so it has to come before any event is built.
        frame.subscribe();
    }

    // The path is written from the root down; it goes as the database
    // sends it, the changed object first and then each parent up to the
    // root.
    Update update(int32_t serial, std::vector<std::pair<id_t, uint32_t>> path, int32_t op = 1) {
        Update u(2, serial);
        u.payload.operation = op;
        // Walks the path backwards: root, node, check goes out as check, node, root.
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            tql::path_entry_t entry;
            entry.id = it->first;
            entry.class_ = static_cast<int32_t>(it->second);
            u.payload.obj_path.push_back(entry);
        }
        return u;
    }
    // An update under the serial of the configuration objects' subscription; tests of the node
    // subscription call update() with that serial instead.
    Update objectUpdate(std::vector<std::pair<id_t, uint32_t>> path, int32_t op = 1) {
        return update(frame.object_subscription_serial(), std::move(path), op);
    }
    // Answers the frame's own domain select with one result for each tree given, so a test can
    // send none, one or two roots.
    SelectReply domains(std::vector<Obj> trees) {
        SelectReply r(2, frame.domain_select_serial());
        for (const Obj& t : trees) r.payload.res.emplace_back(t.build());
        return r;
    }
    // Returns the text of the fatal error, or an empty string when the event was handled normally.
    // Exceptions of other types pass through and fail the test.
    std::string fatal(const queues::event& e) {
        try {
            frame.handle_event(e);
        } catch (const error::EFatal& f) {
            return f.text();
        }
        return "";
    }

    utime now{1000000, 0};
    // Raised before it is returned, so the first serial handed out is 2.
    int32_t serial = 1;
    // Clones, because the frame passes its events by reference and they need not live on after the
    // call.
    std::vector<std::unique_ptr<queues::event>> sent;
    // One list for the runs, the synchronous forgets and the shutdown, so that their order among
    // each other can be checked.
    std::vector<std::string> calls;
    // Last member, so that the clock, counter and lists its functions use are ready before it and
    // are destroyed after it.
    Frame frame{engine,
                Frame::Link{[this](const queues::event& e) { sent.push_back(e.clone()); },
                            [this] { return ++serial; },
                            [this](int32_t s) { calls.push_back("forget " + std::to_string(s)); },
                            [this] { calls.push_back("shutdown"); }},
                Frame::Runs{[this](Frame&) { calls.push_back("all"); },
                            [this](Frame&) { calls.push_back("marked"); }},
                [this] { return now; }};
};

const id_t root = ident(0, 1), domain = ident(2, 1), node = ident(4, 7), cls = ident(49, 3);

TEST_F(FrameTest, SubscribesTheDomainTreeNodesAndConfigurationObjects) {
    // An assertion and not an expectation, since the casts below index sent and rely on the order
    // domain select, nodes, objects.
    ASSERT_EQ(sent.size(), 3u);
    // The order of the serials is the order of the requests; the shutdown test counts on 2, 3 and
    // 4 too.
    EXPECT_EQ(frame.domain_select_serial(), 2);
    EXPECT_EQ(frame.node_subscription_serial(), 3);
    EXPECT_EQ(frame.object_subscription_serial(), 4);

    const auto& select = static_cast<const queues::event_of<queues::TQL_SELECT>&>(*sent[0]);
    EXPECT_EQ(select.type, queues::TQL_SELECT);
    EXPECT_EQ(select.dest, 2);
    EXPECT_EQ(select.inresponse, 2);
    EXPECT_EQ(select.payload.root_ids, (queues::id_list{root}));
    EXPECT_EQ(select.payload.flags, 1);
    EXPECT_EQ(select.payload.min_eval_interval, 0);
    EXPECT_EQ(select.payload.pattern->class_, classid::Domain);
    EXPECT_EQ(select.payload.pattern->flags, 1);
    EXPECT_EQ(select.payload.pattern->wanted_properties, (std::set<uint32_t>{prop::name}));
    EXPECT_TRUE(select.payload.pattern->next.empty());

    const auto& nodes =
        static_cast<const queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>&>(*sent[1]);
    // Each request carries its serial here, and updates are told apart by that same number when
    // they come back.
    EXPECT_EQ(nodes.inresponse, 3);
    EXPECT_EQ(nodes.payload.root, root);
    EXPECT_EQ(nodes.payload.classes, (queues::uint_set{4}));
    // 0 is a creation and 2 a deletion. Timeseries data (3) and check-ins (4) are left out, so
    // they do not cause a reconsideration.
    EXPECT_EQ(nodes.payload.operations, (queues::uint_set{0, 1, 2}));
    EXPECT_FALSE(nodes.payload.include_own_operations);

    const auto& objects =
        static_cast<const queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>&>(*sent[2]);
    // Class 4 is missing because nodes have the subscription above. Checks (1), classes (49) and
    // their configurations (68, 70) are here, and the marking tests send them under this serial.
    EXPECT_EQ(objects.payload.classes,
              (queues::uint_set{1,  22, 33, 34, 35, 36, 37, 42, 45, 49, 57, 68, 69, 70,
                                71, 79, 80, 81, 82, 83, 84, 86, 87, 88, 90, 91, 92}));
    EXPECT_EQ(objects.payload.operations, (queues::uint_set{0, 1, 2}));
    EXPECT_FALSE(objects.payload.include_own_operations);
}

// The frame climbs from the changed object towards the root. In the second case it passes
// configurations 70.1 and 68.1 and marks class 49.3; a path with neither node nor class marks
// nothing.
TEST_F(FrameTest, MarksTheNearestNodeOrClassUpThePath) {
    const struct {
        const char* what;
        std::vector<std::pair<id_t, uint32_t>> path;
        std::set<id_t> nodes;
        std::set<id_t> classes;
    } cases[] = {
        {"check below a node", {{root, 3}, {node, 4}, {ident(1, 1), 1}}, {node}, {}},
        {"configuration below a class",
         {{root, 3}, {cls, 49}, {ident(68, 1), 68}, {ident(70, 1), 70}},
         {},
         {cls}},
        {"the class itself", {{root, 3}, {domain, 3}, {cls, 49}}, {}, {cls}},
        {"below a mount point",
         {{root, 3}, {ident(74, 1), kMount}, {node, 4}, {ident(1, 1), 1}},
         {},
         {}},
        {"a domain", {{root, 3}, {domain, 3}}, {}, {}},
        {"an empty path", {}, {}, {}},
    };
    for (const auto& c : cases) {
        // Marks pile up until someone removes them, so both sets are emptied or a case would see
        // the marks of the one before.
        frame.nodes_to_reconsider().clear();
        frame.classes_to_reconsider().clear();
        frame.handle_event(objectUpdate(c.path));
        EXPECT_EQ(frame.nodes_to_reconsider(), c.nodes) << c.what;
        EXPECT_EQ(frame.classes_to_reconsider(), c.classes) << c.what;
    }
    frame.nodes_to_reconsider().clear();
    // Here the node is itself the changed object and stands first in the path.
    frame.handle_event(update(frame.node_subscription_serial(), {{root, 3}, {node, 4}}));
    EXPECT_EQ(frame.nodes_to_reconsider(), (std::set<id_t>{node}));
    frame.nodes_to_reconsider().clear();
    // The mount point rule holds for the node subscription as well, and the path need not reach up
    // to the root.
    frame.handle_event(
        update(frame.node_subscription_serial(), {{ident(74, 1), kMount}, {node, 4}}));
    EXPECT_TRUE(frame.nodes_to_reconsider().empty());
    EXPECT_TRUE(log.lines.empty()) << "no trace lines without the category";
}

TEST_F(FrameTest, TracesOnlyTheFirstMarkOfEachNodeOrClass) {
    setLogMask(kTrace);
    // Three operations on one node leave a single line, "node created", from operation 0; the
    // later two find the node already marked.
    for (int op : {0, 1, 2})
        frame.handle_event(update(frame.node_subscription_serial(), {{root, 3}, {node, 4}}, op));
    // Through the object subscription the line names the changed object as well as the node it led
    // to: check 1.1 below node 4.8.
    frame.handle_event(objectUpdate({{root, 3}, {ident(4, 8), 4}, {ident(1, 1), 1}}, 2));
    frame.handle_event(objectUpdate({{root, 3}, {cls, 49}, {ident(68, 1), 68}}, 0));
    // Neither an operation nor a class without a known name stops the marking: 9 and class 400 get
    // placeholder texts, and nodes 4.9 and 4.10 are marked all the same.
    frame.handle_event(objectUpdate({{root, 3}, {ident(4, 9), 4}, {ident(1, 2), 1}}, 9));
    frame.handle_event(objectUpdate({{root, 3}, {ident(4, 10), 4}, {ident(1, 3), 400}}, 4));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "Must reconsider Node 4.7: node created",
                               "Must reconsider Node 4.8: Check 1.1 deleted",
                               "Must reconsider NodeClass 49.3: NodeClassNodeConfig 68.1 created",
                               "Must reconsider Node 4.9: Check 1.2 <unknown operation>",
                               "Must reconsider Node 4.10: <unknown class: 400> 1.3 checked in",
                           }));
    EXPECT_EQ(log.lines[0].category, static_cast<int32_t>(kTrace));
    // Tested directly because neither subscription asks for operation 3.
    EXPECT_EQ(operationText(3), "got timeseries data");
}

TEST_F(FrameTest, AnUpdateOfNeitherSubscriptionIsFatal) {
    EXPECT_EQ(fatal(update(99, {{root, 3}, {node, 4}})), "Got unsolicited subscription update");
    // Even an empty path is fatal here, while under a known serial it is ignored; the serial
    // decides before the path matters.
    EXPECT_EQ(fatal(update(99, {})), "Got unsolicited subscription update");
}

// Two limits meet in armTimer(): 10 seconds of quiet, and 120 seconds counted from the first mark.
// The earlier one is the time of the run.
TEST_F(FrameTest, TheRunWaitsForQuietAndAtMostTheCap) {
    // With no marks there is nothing to wait for, and both the due time and the cap stand at
    // never.
    EXPECT_EQ(frame.armTimer().sec, utime_never.sec) << "nothing marked: never";
    EXPECT_EQ(frame.update_deadline().sec, utime_never.sec);

    frame.handle_event(objectUpdate({{root, 3}, {node, 4}}));
    EXPECT_EQ(frame.armTimer().sec, now.sec + 10);
    EXPECT_EQ(frame.update_deadline().sec, now.sec + 120);
    // Events every 5 s push the run on, but not past the cap.
    const int32_t first = now.sec;
    // Each round marks another node. The first gives first + 15; in the last, at first + 110,
    // quiet and cap meet at first + 120.
    for (int i = 0; i < 22; ++i) {
        now.sec += 5;
        frame.handle_event(objectUpdate({{root, 3}, {ident(4, 100 + i), 4}}));
        const utime due = frame.armTimer();
        EXPECT_EQ(due.sec, std::min(now.sec + 10, first + 120)) << i;
    }
    // 110 s in: quiet would be 120 s, the cap too; the tie takes the cap.
    now = utime(first + 110, 0);
    EXPECT_EQ(frame.armTimer().sec, first + 120);
    // Five microseconds later, ten seconds of quiet would end at first + 120 s and 5 us. The
    // seconds alone look equal, so the microseconds must be compared for the cap to win.
    now = utime(first + 110, 5);
    const utime tie = frame.armTimer();
    EXPECT_EQ(tie.sec, first + 120);
    EXPECT_EQ(tie.usec, 0) << "the earlier of the two by microseconds";

    frame.timerDue();
    EXPECT_EQ(calls, (std::vector<std::string>{"marked"}));
    EXPECT_EQ(frame.update_deadline().sec, utime_never.sec);
    // The driver empties the marks; with none left the timer is off again.
    frame.nodes_to_reconsider().clear();
    EXPECT_EQ(frame.armTimer().sec, utime_never.sec);
}

TEST_F(FrameTest, TheDomainSelectRebuildsTheParentsAndStartsTheFullRunOnce) {
    Obj tree{classid::Domain,
             root,
             {},
             {Obj{classid::Domain, domain, {}, {Obj{classid::Domain, ident(2, 2), {}, {}}}}}};
    frame.handle_event(domains({tree}));
    EXPECT_TRUE(frame.initialized());
    // The map leads from child to parent. The root has no entry, so a walk upwards ends there.
    EXPECT_EQ(engine.domain_parents, (std::map<id_t, id_t>{{domain, root}, {ident(2, 2), domain}}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Initializing..."}));
    EXPECT_EQ(calls, (std::vector<std::string>{"all"}));

    // The second tree replaces the first: 2.1 and 2.2 are gone, not merged with 2.5.
    frame.handle_event(
        domains({Obj{classid::Domain, root, {}, {Obj{classid::Domain, ident(2, 5), {}, {}}}}}));
    EXPECT_EQ(engine.domain_parents, (std::map<id_t, id_t>{{ident(2, 5), root}}));
    EXPECT_EQ(calls, (std::vector<std::string>{"all"})) << "the full run comes once";

    // A good reply must hold exactly one root. None empties the map, and so do two, which is why a
    // proper tree is sent in between to fill it again.
    frame.handle_event(domains({}));
    EXPECT_TRUE(engine.domain_parents.empty());
    frame.handle_event(domains({tree}));
    frame.handle_event(domains({tree, tree}));
    EXPECT_TRUE(engine.domain_parents.empty());

    frame.handle_event(domains({tree}));
    // Carries the right serial but is of a kind the frame does not take: it is logged and the two
    // parents stay.
    queues::event_of<queues::RETURN_TQL_SELECT_PATCH> patch(2, frame.domain_select_serial());
    frame.handle_event(patch);
    EXPECT_EQ(engine.domain_parents.size(), 2u);
    EXPECT_EQ(log.texts().back(), "Got unexpected event RETURN_TQL_SELECT_PATCH");
}

// A refused domain select (a tree the database cannot send) is logged and
// the program goes on without initializing; a foreign reply is fatal.
TEST_F(FrameTest, SelectRepliesThatAreNotOursAreFatalRefusedOnesAreLogged) {
    // Serial 77 was never handed out by this frame, so the reply cannot belong to its select.
    SelectReply other(2, 77);
    EXPECT_EQ(fatal(other), "Got unsolicited select reply");
    SelectReply failed = domains({});
    failed.payload.status = 5;
    // Unlike an empty reply with status 0, which clears the parents, a failed one leaves them as
    // they were.
    EXPECT_NO_THROW(frame.handle_event(failed));
    EXPECT_EQ(log.texts().back(), "Error in select (5): keeping the last domain tree");
    // The failed reply was the first one, so the full run has not been started either.
    EXPECT_FALSE(frame.initialized());
}

TEST_F(FrameTest, SystemExitForgetsTwoSynchronouslyAndTheObjectsAsynchronously) {
    frame.handle_event(objectUpdate({{root, 3}, {node, 4}}));
    // Drops the three requests made by subscribe(), so that the forget is the first event in the
    // list.
    sent.clear();
    frame.handle_event(queues::event_of<queues::SYS_EXIT>(17, 0));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Initiating shutdown"}));
    // The domain select and the node subscription are ended through the link's call, in the order
    // they were made.
    EXPECT_EQ(calls, (std::vector<std::string>{"forget 2", "forget 3"}));
    ASSERT_EQ(sent.size(), 1u);
    const auto& forget = static_cast<const queues::event_of<queues::TQL_FORGET>&>(*sent[0]);
    EXPECT_EQ(forget.type, queues::TQL_FORGET);
    EXPECT_EQ(forget.dest, 2);
    // The forget has a new serial of its own, 5, by which its reply is recognized; the payload
    // names the subscription to end, 4.
    EXPECT_EQ(forget.inresponse, 5);
    EXPECT_EQ(forget.payload.req_id_to_forget, 4);
    // The marks stay, and a due timer still runs.
    EXPECT_EQ(frame.nodes_to_reconsider().size(), 1u);
    // The run falls between the exit event and the reply to the forget, so marked comes before
    // shutdown in calls.
    frame.armTimer();
    frame.timerDue();
    queues::event_of<queues::RETURN_TQL_FORGET> done(2, 5);
    // Shutdown hangs on this reply and not on SYS_EXIT itself. Each such reply calls it, hence two
    // entries for two replies.
    frame.handle_event(done);
    frame.handle_event(done);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"forget 2", "forget 3", "marked", "shutdown", "shutdown"}));
}

// Both events have types the frame has no handler for; they leave a line with the type's name and
// start neither a run nor a shutdown.
TEST_F(FrameTest, OtherEventsAreLoggedAndDropped) {
    frame.handle_event(queues::exevent(2, 9, "refused"));
    frame.handle_event(queues::event_of<queues::INIT_OK>(0, 0));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Got unexpected event MESSAGE_EXCEPTION",
                                                     "Got unexpected event INIT_OK"}));
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace nodeclass::test
