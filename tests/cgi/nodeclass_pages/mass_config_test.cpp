// The mass configuration of a node class: the class and node query texts
// of selection paths, the "Dependencies" redirect, the creation of the
// class configuration from the checks on the nodes (order, properties, a
// refused create), and template creation with its missing group
// configurations, against a scripted peer.
#include <gtest/gtest.h>

#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/request.h"
#include "cgi/widgets/page.h"
#include "protocol/messages_query.h"
#include "tests/cgi/config/config_support.h"

namespace {

using configtest::compact;
using configtest::has;
using configtest::O;
using nodeclasstest::klass;

cgi::pagepath at(const std::string& query) { return cgi::pagepath::fromQuery(query); }

// Builds the tags straight from their codes, without the dots and escapes that a ssel parameter in
// a page address needs.
std::vector<nodeclass_tag_t> items(std::initializer_list<const char*> codes) {
    std::vector<nodeclass_tag_t> out;
    for (const char* code : codes) out.emplace_back(code);
    return out;
}

// These texts are compared character by character with what the builders return, so the odd runs
// of blanks count. The order of the three definitions counts too: strings in one file are
// initialised from top to bottom, and the later ones are put together from kCtp.
const std::string kCtp = "snmpType, remoteType, checkType, isSpecialArrayEntry";
const std::string kLevel =
    "$[siblingName, isArray, isSpecialArrayEntry, treeLabel, inherits, " + kCtp + "]";
// The last step of each node query, which fetches what lies below the selected level. The forms
// with # and CheckGroup go without longLabel, active and inherits; the plain check classes ask for
// them.
const std::string kChildren =
    " > ( CheckGroup[siblingName, isSpecialArrayEntry, treeLabel, " + kCtp +
    "]   | Check[siblingName, isSpecialArrayEntry, treeLabel, longLabel, active, inherits, " +
    kCtp + "]   | Check#[siblingName, isSpecialArrayEntry, treeLabel, " + kCtp +
    "]   | CheckAccumulation[siblingName, isSpecialArrayEntry, treeLabel, longLabel, active, "
    "inherits, " +
    kCtp + "]   | CheckAccumulation#[siblingName, isSpecialArrayEntry, treeLabel, " + kCtp +
    "]   | MultiCheck[siblingName, isSpecialArrayEntry, treeLabel, longLabel, active, "
    "inherits, " +
    kCtp + "]   | MultiCheck#[siblingName, isSpecialArrayEntry, treeLabel, " + kCtp +
    "]   | Tag[siblingName, isSpecialArrayEntry, treeLabel, longLabel, active, inherits, " + kCtp +
    "]   | Tag#[siblingName, isSpecialArrayEntry, treeLabel, " + kCtp + "]   )";

TEST(MassConfigQueries, TextsOfTheSelectionPaths) {
    // Each row gives a path, the entry flag and the two expected texts. G1agentchecks becomes
    // forAll = false with tag "agentchecks" on the class side and a siblingName filter on the node
    // side. GT12.345* becomes forAll = true with tagId "12.345" and no filter on the nodes. C0disk
    // asks the nodes for Check# and leaves the class side at {true}. With entry set, the last step
    // gains a !, as in Check$!. Quotes and backslashes in a name come out escaped.
    const struct {
        std::vector<nodeclass_tag_t> items;
        bool entry;
        std::string classText;
        std::string nodeText;
    } cases[] = {
        {{}, false, "NodeClass$! > NodeClassNodeConfig$", "Node$[" + kCtp + "]" + kChildren},
        {items({"G1agentchecks", "C1cpu"}), true,
         "NodeClass$! > NodeClassNodeConfig$ > NodeClassCheckGroupConfig$[tag, forAll]{forAll = "
         "false and tag = \"agentchecks\" and tagId = \"\"I} > NodeClassCheckConfig!$[tag, "
         "forAll]{forAll = false and tag = \"cpu\"}",
         "Node$[" + kCtp + "] > CheckGroup" + kLevel +
             "{ siblingName = \"agentchecks\" } > Check$!{ siblingName = \"cpu\" }" + kChildren},
        {items({"C0disk"}), false,
         "NodeClass$! > NodeClassNodeConfig$ > NodeClassCheckConfig$[tag, forAll]{true}",
         "Node$[" + kCtp + "] > Check#" + kLevel + "{ siblingName = \"disk\" }" + kChildren},
        {items({"GT12.345*", "A*"}), false,
         "NodeClass$! > NodeClassNodeConfig$ > NodeClassCheckGroupConfig$[tag, forAll]{forAll = "
         "true and tagId = \"12.345\"I} > NodeClassCheckAccumulationConfig$[tag, forAll]{forAll "
         "= true}",
         "Node$[" + kCtp + "] > CheckGroup" + kLevel + " > CheckAccumulation" + kLevel + kChildren},
        {items({"G1a\"b\\c"}), false,
         "NodeClass$! > NodeClassNodeConfig$ > NodeClassCheckGroupConfig$[tag, forAll]{forAll = "
         "false and tag = \"a\\\"b\\\\c\" and tagId = \"\"I}",
         "Node$[" + kCtp + "] > CheckGroup" + kLevel + "{ siblingName = \"a\\\"b\\\\c\" }" +
             kChildren},
    };
    // The class text is parsed with a further step appended, since it serves as the front part of
    // a longer query; the node text is parsed as it stands.
    for (const auto& c : cases) {
        EXPECT_EQ(nodeclass_pages::class_config_query(c.items, c.entry), c.classText);
        EXPECT_EQ(nodeclass_pages::node_checks_query(c.items, c.entry), c.nodeText);
        // Both texts are queries the parser takes.
        EXPECT_NO_THROW(tqlquery::parseQuery(c.classText + " > (Tag!)"));
        EXPECT_NO_THROW(tqlquery::parseQuery(c.nodeText));
    }
    // A letter that stands for no class is an EFatal, unlike a malformed tag id below, which is an
    // EParseError.
    EXPECT_THROW(nodeclass_pages::class_config_query(items({"X1x"}), false), error::EFatal);
    // A tag id that names no identifier is refused before any request.
    for (const char* code : {"GT1.2.3.4*", "GT1..2*", "GT4294967296*", "GT.*"}) {
        try {
            nodeclass_pages::class_config_query(items({code}), false);
            ADD_FAILURE() << code << " was taken";
        } catch (const error::EParseError& e) {
            // rfind with position 0 can match at the very start only, so this is a prefix test;
            // the rest of the message is left open.
            EXPECT_EQ(e.text().rfind("Malformed object id", 0), 0u) << code << ": " << e.text();
        }
    }
    EXPECT_THROW(nodeclass_pages::node_checks_query(items({"X1x"}), false), error::EFatal);
}

class MassConfig : public configtest::PageTest {
  protected:
    // The road accepted the run's form token.
    void SetUp() override {
        PageTest::SetUp();
        comquery::grantWrites(true);
    }
    // The redirect test fills the form, which outlives the fixture. Left in place, depend.x would
    // still be there for the next test that opens a page.
    void TearDown() override {
        comquery::grantWrites(false);
        cgi::formFields().clear();
        nodeclass_pages::hooks() = nodeclass_pages::NodeClassPageHooks{};
        PageTest::TearDown();
    }
    void answerCreate(int32_t serial, const std::string& id) {
        auto* a = new protocol::CreateResp;
        a->newId = id;
        a->newVersion = "1";
        peer.answer(serial, a);
    }
    // Scripts a refusal. The code and the text both come back in the errors::tql that the caller
    // gets, the text behind a prefix that names the failed step.
    void answerError(int32_t serial, int32_t code, const std::string& text) {
        auto* a = new protocol::ErrorResp;
        a->code = code;
        a->messages.push_back(text);
        peer.answer(serial, a);
    }
    // One response with several roots, for a query that names several root ids. take() hands each
    // object over to the response, so the roots are used up afterwards.
    void answerAll(int32_t serial, std::vector<O> roots) {
        auto* response = new protocol::SelectResp;
        for (O& root : roots) response->objects.push_back(root.take());
        peer.answer(serial, response);
    }
    struct Created {
        std::string parent;
        std::string className;
        std::vector<std::string> properties;  // name=value
    };
    // Reduces each create to its parent, its class and the names of its properties. The values are
    // not kept; a test that needs them has to read the request itself.
    std::vector<Created> sentCreates() {
        std::vector<Created> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            if (request == nullptr) continue;
            if (const auto* c = dynamic_cast<const protocol::CreateReq*>(request->req.get())) {
                Created created{c->parentId, c->className, {}};
                for (const auto& p : c->properties) created.properties.push_back(p->name);
                out.push_back(created);
            }
        }
        return out;
    }
};

// A browser sends the click on an image input as name.x and name.y, hence depend.x. The redirect
// arrives as a thrown NewPage, so coming back normally from the call is the failure.
TEST_F(MassConfig, DependenciesRedirectsWithTheTickedTemplatesBeforeAnyQuery) {
    cgi::FormFields& form = cgi::formFields();
    form.clear();
    form.emplace("depend.x", "3");
    // The same key three times, and on purpose not in sorted order: the expected selection "9.1
    // 9.3 9.2" shows that the ids are passed on in form order.
    for (const char* id : {"9.1", "9.3", "9.2"}) form.emplace("sel", id);
    bool framed = false;
    try {
        nodeclass_pages::nodeclass_mass_config(at("path=1.2.6.9&nodeclass=5.1&ssel=.G1log"),
                                               framed);
        FAIL() << "no redirect";
    } catch (const cgi::NewPage& page) {
        EXPECT_EQ(page.path.depth(), 5);
        EXPECT_EQ(page.path.element(4), 4u);
        EXPECT_EQ(page.path.getParameter("selection"), "9.1 9.3 9.2");
        EXPECT_EQ(page.path.getParameter("nodeclass"), "5.1");
    }
    EXPECT_TRUE(peer.sent().empty());
}

// Three ways to be wrong: Q is no known letter, G1x lacks the dot that starts each code in ssel,
// and C%3Fx decodes to C?x, with a question mark where 0 or 1 belongs. All are EParseError and are
// raised before a request goes out, so no answer is scripted.
TEST_F(MassConfig, ABadSelectionCodeChangesNothing) {
    bool framed = false;
    for (const char* query :
         {"path=1.2.6.9&nodeclass=5.1&ssel=.Q", "path=1.2.6.9&nodeclass=5.1&ssel=G1x",
          "path=1.2.6.9.1&nodeclass=5.1&csib=C%3Fx"}) {
        EXPECT_THROW(nodeclass_pages::nodeclass_mass_config(at(query), framed), error::EParseError)
            << query;
    }
    EXPECT_TRUE(peer.sent().empty());
}

// A tag id of a selection path with a sign, a blank, a quote or a NUL in
// it names no identifier as much as "1.2.3.4" does: the not-found page
// ("Malformed object id"), never the failure page, and nothing is asked.
TEST_F(MassConfig, ATagIdWithASignBlankOrQuoteIsTheNotFoundPage) {
    bool framed = false;
    // Decoded, the ids hold a plus, a minus, a blank, a blank at the end, a quote and a NUL. In
    // ssel a dot separates codes, so a dot within an id is written with a backslash (%5C); csib
    // holds a single code and takes the dot plain. The last two rows place the bad id in a second
    // ssel step and in csib.
    for (const char* query :
         {"path=1.2.6.9&nodeclass=5.1&ssel=.GT%2B1*", "path=1.2.6.9&nodeclass=5.1&ssel=.GT-1*",
          "path=1.2.6.9&nodeclass=5.1&ssel=.GT%201*",
          "path=1.2.6.9&nodeclass=5.1&ssel=.GT1%5C.2%20*",
          "path=1.2.6.9&nodeclass=5.1&ssel=.GT1%5C.2%22*",
          "path=1.2.6.9&nodeclass=5.1&ssel=.GT1%5C.2%00*",
          "path=1.2.6.9&nodeclass=5.1&ssel=.G1log.GT%2B1*",
          "path=1.2.6.9.2&nodeclass=5.1&ssel=.G1log&csib=GT1.2%20*"}) {
        try {
            nodeclass_pages::nodeclass_mass_config(at(query), framed);
            ADD_FAILURE() << query << " was taken";
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.text().rfind("Malformed object id", 0), 0u) << query << ": " << e.text();
        }
    }
    EXPECT_TRUE(peer.sent().empty());
}

// Two nodes with cpu and disk below agentchecks > log; the second node's
// disk lacks its snmpType.
O nodeChecks(const std::string& node, bool withDisk) {
    // Object ids are derived from the node id, such as 3.1.3 for cpu on 3.1, so the answers for
    // two nodes never share an id.
    O log("CheckGroup", node + ".2");
    log.text("siblingName", "log").text("treeLabel", "Log");
    // The label contains the node id so that the sync test can tell which node a label was taken
    // from. No longLabel is set, which matters for the expected value there.
    log.child(O("Check", node + ".3")
                  .text("siblingName", "cpu")
                  .text("treeLabel", "CPU on " + node)
                  .enumeration("checkType", 0x10012, 3)
                  .enumeration("snmpType", 0x10008, 1));
    // The null snmpType is what makes the create for disk carry one property fewer than the one
    // for cpu.
    if (withDisk) {
        log.child(O("Check", node + ".4")
                      .text("siblingName", "disk")
                      .text("treeLabel", "Disk")
                      .enumeration("checkType", 0x10012, 4)
                      .null("snmpType", 0x10008));
    }
    O n("Node", node);
    n.child(O("CheckGroup", node + ".1")
                .text("siblingName", "agentchecks")
                .text("treeLabel", "Agent")
                .child(log));
    return n;
}

O emptyClass() {
    // Holds the node configuration 6.1 and nothing below it, so every group on the way has to be
    // created, the first one under 6.1.
    O c("NodeClass", "5.1");
    c.child(O("NodeClassNodeConfig", "6.1"));
    return c;
}

TEST_F(MassConfig, SyncCreatesTheMissingGroupsThenTheChecksInOrder) {
    answer(0, emptyClass());
    std::vector<O> nodes;
    nodes.push_back(nodeChecks("3.1", false));
    nodes.push_back(nodeChecks("3.2", true));
    answerAll(1, std::move(nodes));
    answerCreate(2, "7.1");
    answerCreate(3, "7.2");
    answerCreate(4, "7.3");
    answerCreate(5, "7.4");
    nodeclass_pages::sync_group_checks("5.1", {"3.1", "3.2"}, "log");
    // The class and node queries both went out before either answer.
    EXPECT_GT(peer.stream().writtenBeforeFirstRead, 0u);
    // Kept in a variable for the whole test because the query and create pointers collected below
    // point into these messages.
    const auto messages = peer.sent();
    std::vector<std::string> order;
    const protocol::SelectReq* classQuery = nullptr;
    const protocol::SelectReq* nodeQuery = nullptr;
    std::vector<const protocol::CreateReq*> creates;
    for (const auto& message : messages) {
        const auto* request = dynamic_cast<const protocol::Request*>(message.get());
        ASSERT_NE(request, nullptr);
        // The conditional on the left yields the pointer variable itself, so the first select is
        // stored in classQuery and a later one in nodeQuery.
        if (const auto* s = dynamic_cast<const protocol::SelectReq*>(request->req.get())) {
            (classQuery == nullptr ? classQuery : nodeQuery) = s;
        } else if (const auto* c = dynamic_cast<const protocol::CreateReq*>(request->req.get())) {
            creates.push_back(c);
        }
    }
    // Covers both pointers: nodeQuery is set only once classQuery has been.
    ASSERT_NE(nodeQuery, nullptr);
    EXPECT_EQ(std::vector<std::string>(classQuery->rootIds.begin(), classQuery->rootIds.end()),
              std::vector<std::string>{"5.1"});
    EXPECT_EQ(std::vector<std::string>(nodeQuery->rootIds.begin(), nodeQuery->rootIds.end()),
              (std::vector<std::string>{"3.1", "3.2"}));
    // The call names just the group log; the agentchecks level above it is supplied by the
    // function. Groups below log are fetched at any depth.
    EXPECT_EQ(test::dumpPattern(*classQuery->pattern),
              pattern("NodeClass > NodeClassNodeConfig$ > NodeClassCheckGroupConfig$[tag, "
                      "forAll]{tag=\"agentchecks\"} > NodeClassCheckGroupConfig$[tag, forAll]     "
                      "{tag=\"log\"} > NodeClassCheckGroupConfig$*[tag, forAll] > "
                      "NodeClassCheckConfig$[tag, forAll]"));
    // Must hold before the loop, which uses the index of each create to read the four rows of
    // expected.
    ASSERT_EQ(creates.size(), 4u);
    // cpu is on both nodes but appears once, and disk, found on the second node alone, comes after
    // it. The names are compared in order, so a change in the sequence of properties fails the
    // test as well.
    const struct {
        const char* parent;
        const char* className;
        std::vector<std::string> names;
        const char* tag;
    } expected[] = {
        {"6.1", "NodeClassCheckGroupConfig", {"forAll", "tag"}, "agentchecks"},
        {"7.1", "NodeClassCheckGroupConfig", {"forAll", "tag"}, "log"},
        {"7.2",
         "NodeClassCheckConfig",
         {"forAll", "tag", "hasConfiguration", "active", "treeLabel", "longLabel", "checkType",
          "snmpType"},
         "cpu"},
        {"7.2",
         "NodeClassCheckConfig",
         {"forAll", "tag", "hasConfiguration", "active", "treeLabel", "longLabel", "checkType"},
         "disk"},
    };
    for (std::size_t i = 0; i < creates.size(); ++i) {
        EXPECT_EQ(creates[i]->parentId, expected[i].parent) << i;
        EXPECT_EQ(creates[i]->className, expected[i].className) << i;
        std::vector<std::string> names;
        for (const auto& p : creates[i]->properties) names.push_back(p->name);
        EXPECT_EQ(names, expected[i].names) << i;
        // The properties are copied into an object of their own so that the values can be read
        // with the typed getters of tqlquery::Object. Copies are needed because the request still
        // owns the originals.
        protocol::Object holder;
        for (const auto& p : creates[i]->properties) {
            holder.properties.push_back(std::make_unique<protocol::Property>(*p));
        }
        const tqlquery::Object read(holder);
        EXPECT_EQ(read.get_text("tag"), expected[i].tag) << i;
        EXPECT_FALSE(read.get_bool("forAll"));
        if (i == 2) {
            // Both labels from the first node that has the check.
            EXPECT_EQ(read.get_text("treeLabel"), "CPU on 3.1");
            // The node's check has no longLabel, so the expected value is the same as its
            // treeLabel.
            EXPECT_EQ(read.get_text("longLabel"), "CPU on 3.1");
            EXPECT_FALSE(read.get_bool("hasConfiguration"));
            EXPECT_FALSE(read.get_bool("active"));
        }
    }
}

// A class answered without its one node configuration ends the request
// with the error page, never the process.
TEST_F(MassConfig, SyncOfAClassWithoutItsConfigurationGetsTheErrorPage) {
    answer(0, O("NodeClass", "5.1"));
    std::vector<O> nodes;
    nodes.push_back(nodeChecks("3.1", false));
    answerAll(1, std::move(nodes));
    // The call runs in a child process, as it ends by exiting with status 1. The answers are
    // scripted beforehand so that the child has them; the empty pattern puts no condition on the
    // error output.
    EXPECT_EXIT(nodeclass_pages::sync_group_checks("5.1", {"3.1"}, "log"),
                ::testing::ExitedWithCode(1), "");
}

TEST_F(MassConfig, SyncFindsWhatTheClassHasAndStopsAtARefusal) {
    // The class already holds agentchecks > log > cpu.
    O c("NodeClass", "5.1");
    // Tags and forAll false match the sibling names on the node, so 7.1, 7.2 and 7.3 are
    // recognised and disk is the one thing left to create.
    c.child(O("NodeClassNodeConfig", "6.1")
                .child(O("NodeClassCheckGroupConfig", "7.1")
                           .text("tag", "agentchecks")
                           .boolean("forAll", false)
                           .child(O("NodeClassCheckGroupConfig", "7.2")
                                      .text("tag", "log")
                                      .boolean("forAll", false)
                                      .child(O("NodeClassCheckConfig", "7.3")
                                                 .text("tag", "cpu")
                                                 .boolean("forAll", false)))));
    answer(0, std::move(c));
    std::vector<O> nodes;
    nodes.push_back(nodeChecks("3.2", true));
    answerAll(1, std::move(nodes));
    // Serial 2 is already the create for disk, since no group or cpu create comes before it.
    answerError(2, 4, "duplicate");
    try {
        nodeclass_pages::sync_group_checks("5.1", {"3.2"}, "log");
        FAIL() << "no error";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 4);
        EXPECT_TRUE(has(e.message(), "Error creating nodeclass configuration: duplicate"))
            << e.message();
    }
    // A single create, placed below the existing group 7.2, shows that the groups found were used
    // as parents and not made a second time.
    const auto creates = sentCreates();
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].parent, "7.2");
    EXPECT_EQ(creates[0].className, "NodeClassCheckConfig");
}

}  // namespace
