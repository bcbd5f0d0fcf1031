// The check pages that talk to the server, against a scripted peer: the
// inherited notes (three selects sent before any is awaited, notes 1 to
// 4), and the agent-action page (confirmation, the guarded update, its
// redirect or failure box, forged ids).
#include <gtest/gtest.h>

#include <sstream>

#include "cgi/checks/agent_action.h"
#include "cgi/checks/inherited_notes.h"
#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/checks/check_pages_support.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/pattern_dump.h"
#include "tests/cgi/widgets/widget_test_support.h"
#include "tql/value_codec.h"

namespace {

using checkstest::contains;
using checkstest::hrefs;
using test::O;
using widgettest::body;

// Puts an in-memory peer behind the request session, so a page function runs here as it would
// within a request. A test first scripts its answers by serial, then calls the page, then reads
// back what was sent. Serials start at 0 and run on over several page calls within one test.
class CheckRequests : public ::testing::Test {
  protected:
    // These settings are made through free functions and not kept in the fixture, so they would
    // carry over from one test to the next. Writes start refused; a test that expects an update
    // has to grant them itself.
    void SetUp() override {
        cgi::setRequestSession(peer.session.get());
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setLinkSession(cgi::LinkSession{});
        comquery::grantWrites(false);
    }
    void TearDown() override {
        // The peer is a member and is destroyed soon after this, so the request session has to let
        // go of its pointer first.
        cgi::setRequestSession(nullptr);
        comquery::grantWrites(false);
    }

    // Wraps one root object into the select answer for the given serial. The builder gives up its
    // object through take(), so it must not be used for a second answer.
    void answer(int32_t serial, O&& root) {
        auto* response = new protocol::SelectResp;
        response->objects.push_back(root.take());
        peer.answer(serial, response);
    }
    // A chain of builder calls ends in an lvalue, which does not bind to the overload above. This
    // one moves it on, leaving the caller's builder used up.
    void answer(int32_t serial, O& root) { answer(serial, std::move(root)); }

    // The selects sent since the last call: root and pattern text.
    std::vector<std::pair<std::string, std::string>> sentSelects() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            // Other messages, and requests that are not selects, are passed over. An index into
            // the result therefore counts selects and need not equal a serial.
            if (request == nullptr) continue;
            if (const auto* select = dynamic_cast<const protocol::SelectReq*>(request->req.get())) {
                // A select with several roots is recorded by its first one, and one without roots
                // gets an empty text instead of a read past the end.
                out.emplace_back(select->rootIds.empty() ? "" : select->rootIds.front(),
                                 test::dumpPattern(*select->pattern));
            }
        }
        return out;
    }
    // Expected text goes through the same parser and the same dump as the sent pattern, so a
    // difference in spacing does not fail a test while a difference in steps or conditions does.
    static std::string pattern(const std::string& text) {
        return test::dumpPattern(*tqlquery::parseQuery(text));
    }

    test::MemoryPeer peer;
};

// ---- inherited notes ----

O classCheckAnswer(bool withConfiguration) {
    // The first answer places class check 9.1 below class 5.1. Its tag "disk" is what the links of
    // the notes show as csib=C1disk. Without the configuration the root comes back bare, and 9.1
    // cannot be traced to a class.
    O root("Domain", "1.1");
    if (withConfiguration) {
        O config("NodeClassCheckConfig", "9.1");
        config.text("tag", "disk").boolean("forAll", false).boolean("final", false);
        root.child(
            O("Domain", "1")
                .child(O("NodeClass", "5.1").child(O("NodeClassNodeConfig", "6.1").child(config))));
    }
    return root;
}

// The second answer gives class 5.1 its name. Without it the notes know the class by the id from
// the first answer and have to do without "Servers".
O hierarchyAnswer(bool withClass) {
    O root("Domain", "1");
    if (withClass) root.child(nodeclasstest::klass("5.1", "Servers"));
    return root;
}

// An empty id stands for no conflict at all. Any other id becomes the object reference of the
// conflict, so a test can also name an object that is not the edited one.
O conflictAnswer(const std::string& object) {
    O root("Domain", "1");
    if (!object.empty()) root.child(O("NodeClassConflict", "8.1").ref("object", object));
    return root;
}

// Two values steer the selects: the domain "1", which roots the conflict query and appears in the
// hierarchy's condition, and "9.1", which comes from the inherits reference of the edited check.
TEST_F(CheckRequests, NotesSendTheirThreeSelectsBeforeAwaitingAny) {
    answer(0, classCheckAnswer(true));
    answer(1, hierarchyAnswer(true));
    answer(2, conflictAnswer(""));
    auto node = nodeclasstest::object(O("Node", "3.1"));
    auto edited = nodeclasstest::object(
        O("Check", "3.1.4").ref("inherits", "9.1").boolean("anyOverridden", false));
    ASSERT_NE(
        inherited_check_notes(cgi::pagepath("1.2.2.4.2", cgi::pagepath()), "1", *node, *edited),
        nullptr);
    // Every byte of the three selects was written before the first answer
    // was read.
    EXPECT_TRUE(peer.stream().readYet);
    // A select written after the first read would make the total longer than the part counted
    // before it, so equality rules out a late one.
    EXPECT_EQ(peer.stream().writtenBeforeFirstRead, peer.stream().written.size());
    const auto sent = sentSelects();
    ASSERT_EQ(sent.size(), 3u);
    // The inherited id may belong to a check, to an accumulation below a check or to a
    // multi-check, so the same condition closes each of the three alternatives.
    const std::string in = "{id in {\"9.1\"}}";
    EXPECT_EQ(sent[0], std::make_pair(
                           std::string("1.1"),
                           pattern("Domain* > NodeClass > NodeClassNodeConfig > "
                                   "NodeClassCheckGroupConfig*[tag, forAll, tagId] > "
                                   "(NodeClassCheckConfig[tag, forAll, tagId, final]" +
                                   in +
                                   " | NodeClassCheckConfig[tag, forAll, tagId] > "
                                   "NodeClassCheckAccumulationConfig[tag, forAll, tagId, final]" +
                                   in + " | NodeClassMultiCheckConfig[tag, forAll, tagId, final]" +
                                   in + ")")));
    EXPECT_EQ(sent[1].first, "1.1");
    EXPECT_EQ(sent[1].second, pattern("Domain* > (Domain${id=\"1\"} > NodeClass[longLabel, "
                                      "inheritsFrom, hasIcon] : NodeClass[longLabel, "
                                      "inheritsFrom, hasIcon])"));
    EXPECT_EQ(sent[2], std::make_pair(std::string("1"),
                                      pattern("Domain > NodeClassConflict[object]{node=\"3.1\"I  "
                                              "& object =\"3.1.4\"I}")));
}

// The case in which all four notes appear: the conflict names the edited check 3.1.4 itself, and
// anyOverridden is true.
TEST_F(CheckRequests, NotesOfAClassMadeCheck) {
    answer(0, classCheckAnswer(true));
    answer(1, hierarchyAnswer(true));
    answer(2, conflictAnswer("3.1.4"));
    auto node = nodeclasstest::object(O("Node", "3.1"));
    auto edited = nodeclasstest::object(
        O("Check", "3.1.4").ref("inherits", "9.1").boolean("anyOverridden", true));
    cgi::content* notes =
        inherited_check_notes(cgi::pagepath("1.2.2.4.2", cgi::pagepath()), "1", *node, *edited);
    ASSERT_NE(notes, nullptr);
    const std::string html = body(notes);
    // The first link is put together from the answers: class 5.1 and the key C1disk for a check
    // with the tag "disk". Its ssel is empty because no check group lies between the node
    // configuration and the check.
    EXPECT_EQ(hrefs(html),
              (std::vector<std::string>{"index.cgi?path=1.2.6.9.2&csib=C1disk&nodeclass=5.1&ssel=",
                                        "index.cgi?path=1.2.2.9"}));
    const std::size_t one = html.find(" This check is defined in the NodeClass Servers");
    const std::size_t two = html.find("This node has several NodeClasses assigned");
    const std::size_t three = html.find("This node has some of its properties overridden.");
    const std::size_t four = html.find("You can override some of the properties of this check");
    // One check for npos at each end is enough. npos is the largest value of its type, so one <
    // two < three < four with four found means that the two in the middle were found as well.
    ASSERT_NE(one, std::string::npos);
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_LT(three, four);
    EXPECT_NE(four, std::string::npos);
}

TEST_F(CheckRequests, NotesOfAMultiCheckWithoutConflictOrOverride) {
    answer(0, classCheckAnswer(true));
    answer(1, hierarchyAnswer(true));
    // The conflict is about 3.1.5 while the edited object is 3.1.4, so the page has to compare the
    // ids and must not take any returned conflict as its own.
    answer(2, conflictAnswer("3.1.5"));
    auto node = nodeclasstest::object(O("Node", "3.1"));
    auto edited = nodeclasstest::object(
        O("MultiCheck", "3.1.4").ref("inherits", "9.1").boolean("anyOverridden", false));
    const std::string html = body(
        inherited_check_notes(cgi::pagepath("1.2.2.4.12", cgi::pagepath()), "1", *node, *edited));
    // For a multi-check the link goes to element 5 instead of 2. The key stays C1disk, since the
    // class check in the answer is the same as in the test before.
    EXPECT_EQ(
        hrefs(html),
        (std::vector<std::string>{"index.cgi?path=1.2.6.9.5&csib=C1disk&nodeclass=5.1&ssel="}));
    EXPECT_TRUE(contains(html, " This MultiCheck is defined in the NodeClass Servers"));
    EXPECT_TRUE(contains(html, "You cannot override any settings on this particular Node."));
    EXPECT_FALSE(contains(html, "several NodeClasses"));
    EXPECT_FALSE(contains(html, "overridden."));
}

TEST_F(CheckRequests, NotesOfAVanishedOrForeignClass) {
    answer(0, classCheckAnswer(false));
    answer(1, hierarchyAnswer(true));
    answer(2, conflictAnswer(""));
    auto node = nodeclasstest::object(O("Node", "3.1"));
    auto edited = nodeclasstest::object(
        O("Check", "3.1.4").ref("inherits", "9.1").boolean("anyOverridden", true));
    // With the class check gone, the note about the unknown class stands alone. The override note
    // stays out although anyOverridden is true, and there is no class to link to.
    const std::string gone = body(
        inherited_check_notes(cgi::pagepath("1.2.2.4.2", cgi::pagepath()), "1", *node, *edited));
    EXPECT_TRUE(contains(gone, "This check is a member of a unknown NodeClass with id 9.1"));
    EXPECT_TRUE(contains(gone, "It has probably been deleted."));
    EXPECT_FALSE(contains(gone, "overridden"));
    EXPECT_TRUE(hrefs(gone).empty());

    // A class of another domain: its id and the built-in icon, then the rest.
    answer(3, classCheckAnswer(true));
    // The class check is found this time, but the hierarchy lacks its class. The serials go on
    // from the first call, hence 3 to 5.
    answer(4, hierarchyAnswer(false));
    answer(5, conflictAnswer(""));
    const std::string foreign = body(
        inherited_check_notes(cgi::pagepath("1.2.2.4.2", cgi::pagepath()), "1", *node, *edited));
    EXPECT_TRUE(contains(foreign, " This check is defined in the NodeClass 5.1"));
    EXPECT_TRUE(contains(foreign, "tree_nodeclass.png"));
    EXPECT_TRUE(contains(foreign, "This node has some of its properties overridden."));
}

TEST_F(CheckRequests, NotesOfAnObjectThatDoesNotInheritSendNothing) {
    auto node = nodeclasstest::object(O("Node", "3.1"));
    // An inherits property that is null counts the same as one that is not there. No answer is
    // scripted, since the page must return before it asks for anything.
    for (auto& edited : {nodeclasstest::object(O("Check", "3.1.4")),
                         nodeclasstest::object(O("Check", "3.1.4").null("inherits", 7))}) {
        EXPECT_EQ(inherited_check_notes(cgi::pagepath(), "1", *node, *edited), nullptr);
    }
    EXPECT_TRUE(peer.sent().empty());
}

// ---- agent actions ----

const cgi::pagepath kActionPage = cgi::pagepath("1.2.2.4.6", cgi::pagepath())
                                      .setParameter("check", "3.1.8")
                                      .setParameter("node", "3.1");

// Without a sixth path element the page just asks. The label is read from the server and must be
// escaped in the question, as the angle brackets in "reboot <now>" show.
TEST_F(CheckRequests, AgentActionAsksFirst) {
    answer(0, O("Check", "3.1.8").text("treeLabel", "reboot <now>"));
    const std::string html = body(agent_action_execute_page(kActionPage));
    EXPECT_EQ(
        sentSelects(),
        (std::vector<std::pair<std::string, std::string>>{{"3.1.8", pattern(".[treeLabel]")}}));
    EXPECT_TRUE(contains(html, "Are you sure?"));
    EXPECT_TRUE(contains(
        html,
        "Are you sure you wish to execute the AgentAction called &quot;reboot &lt;now&gt;&quot;"));
    // OK posts the box's form (with the form token) to the execution page.
    EXPECT_TRUE(
        contains(html, "action=\"index.cgi?path=1.2.2.4.6.1&amp;check=3.1.8&amp;node=3.1\""));
    EXPECT_EQ(hrefs(html),
              (std::vector<std::string>{"index.cgi?path=1.2.2.4&check=3.1.8&node=3.1"}));
    EXPECT_EQ(cgi::thePage.refresh(), -1);
}

// Granting writes stands in for a valid form token. Serial 0 answers the select of the check and
// serial 1 the update, so the page reads before it writes.
TEST_F(CheckRequests, AgentActionRunsWithTheFormTokenAndRedirects) {
    comquery::grantWrites(true);
    answer(0, O("Check", "3.1.8").text("treeLabel", "reboot"));
    auto* updated = new protocol::UpdateResp;
    updated->newVersion = "v2";
    peer.answer(1, updated);
    const cgi::pagepath run = cgi::pagepath("1.2.2.4.6.1", kActionPage);
    const std::string html = body(agent_action_execute_page(run));
    EXPECT_TRUE(
        contains(html, "Kelvun will execute the AgentAction the next time the agent checks in."));
    // A refresh of 0 means leaving at once, which the headers then express as status 303.
    EXPECT_EQ(cgi::thePage.refresh(), 0);
    std::ostringstream headers;
    cgi::thePage.writeHeaders(headers, run);
    EXPECT_TRUE(contains(headers.str(), "Status: 303")) << headers.str();
    EXPECT_TRUE(contains(headers.str(), "path=1.2.2.4")) << headers.str();
}

TEST_F(CheckRequests, AgentActionUpdateIsANullOfTypeNine) {
    comquery::grantWrites(true);
    answer(0, O("Check", "3.1.8"));
    auto* refused = new protocol::ErrorResp;
    refused->code = 15;
    peer.answer(1, refused);
    // A refresh set beforehand shows that a refused update leaves it alone: it is still 60
    // afterwards, where a successful run would have made it 0 and taken the failure box away from
    // the user.
    cgi::thePage.setRefresh(60, "");
    const std::string html =
        body(agent_action_execute_page(cgi::pagepath("1.2.2.4.6.1", kActionPage)));
    EXPECT_TRUE(contains(html, "Execution of AgentAction failed!"));
    EXPECT_TRUE(contains(html, "The operation failed with the following error:"));
    EXPECT_TRUE(contains(html, "Operation failed: Access denied"));
    EXPECT_EQ(cgi::thePage.refresh(), 60);

    // The list has to stay in a variable, because request and update below point into the messages
    // it owns.
    const auto messages = peer.sent();
    ASSERT_EQ(messages.size(), 2u);
    const auto* request = dynamic_cast<const protocol::Request*>(messages[1].get());
    ASSERT_NE(request, nullptr);
    const auto* update = dynamic_cast<const protocol::UpdateReq*>(request->req.get());
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->id, "3.1.8");
    // The version goes along with the id, which ties the update to the state of the check that the
    // select brought.
    EXPECT_EQ(update->version, "v");
    ASSERT_EQ(update->properties.size(), 1u);
    EXPECT_EQ(update->properties.front()->name, "executeAction");
    EXPECT_EQ(update->properties.front()->type, 9u);
    EXPECT_TRUE(tql::holdsNull(*update->properties.front()));
}

// SetUp left writes refused. The select may still go out, so the test looks through what was sent
// for an update instead of expecting silence.
TEST_F(CheckRequests, AgentActionWithoutTheFormTokenChangesNothing) {
    answer(0, O("Check", "3.1.8"));
    EXPECT_THROW((void)agent_action_execute_page(cgi::pagepath("1.2.2.4.6.1", kActionPage)),
                 error::EFatal);
    for (const auto& message : peer.sent()) {
        const auto* request = dynamic_cast<const protocol::Request*>(message.get());
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(dynamic_cast<const protocol::UpdateReq*>(request->req.get()), nullptr);
    }
}

TEST_F(CheckRequests, AgentActionOfAForgedIdSendsNothing) {
    // Each value is either empty or holds characters that mean something in a pattern, such as a
    // quote, a brace or a bar. It must fail as a parse error before a select is built from it.
    for (const char* forged : {"3.1\"} | Node", "", "1}", "1|2"}) {
        cgi::pagepath page = kActionPage;
        page.setParameter("check", forged);
        EXPECT_THROW((void)agent_action_execute_page(page), error::EParseError) << forged;
    }
    EXPECT_TRUE(peer.sent().empty());
}

// An answer without objects is a valid reply, so the page itself has to notice that the check does
// not exist. The error type differs from that of a malformed id.
TEST_F(CheckRequests, AgentActionOfAnUnknownIdIsASelectError) {
    peer.answer(0, new protocol::SelectResp);
    EXPECT_THROW((void)agent_action_execute_page(kActionPage), errors::selecterror);
}

using CheckRequestsDeathTest = CheckRequests;

// The path may end after 6 or go on with 1; a 2 there ends the process with code 1. EXPECT_EXIT
// runs the call in a child process, so the test program itself lives on. GoogleTest runs suites
// named with DeathTest ahead of the others.
TEST_F(CheckRequestsDeathTest, AgentActionPathOfAnotherSixthElementIsAnInterfaceError) {
    EXPECT_EXIT((void)agent_action_execute_page(cgi::pagepath("1.2.2.4.6.2", kActionPage)),
                ::testing::ExitedWithCode(1), "");
}

}  // namespace
