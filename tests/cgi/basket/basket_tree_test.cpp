// The drawing of the basket selector against a scripted peer: the tree
// query, the rows of the containment tree (root, chain, children by class
// and label, excluded ones, rows already in the basket), auto-expansion,
// the single choice, the basket's entries, the layout of the form, the
// inheritance tree with its duplicates and connectors, and the whole entry
// from the first visit to the drawn selector.
#include "cgi/basket/basket_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>

#include "cgi/basket/basket_state.h"
#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/editor/editor_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/pattern_dump.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace {

using test::O;
using IdSet = std::set<std::string>;

// The attribute list that the expected containment query repeats for each class and level. It
// carries no brackets of its own, because the test sets it between them.
constexpr const char* kProps =
    "treeLabel, snmpType, remoteType, checkType, isSpecialArrayEntry, nodeClasses";

// Fills both label attributes with the same text, so one object can serve a tree answer, where
// rows show treeLabel, or a basket answer, where entries show longLabel.
O named(const char* className, const char* id, const char* label) {
    O object(className, id);
    object.text("treeLabel", label).text("longLabel", label);
    // Wrapping className in std::string compares characters; comparing two const char pointers
    // would compare addresses. A Node gets an explicit empty nodeClasses list, so the attribute is
    // present but names no class.
    if (std::string(className) == "Node") object.ids("nodeClasses", {});
    return object;
}

// Tag 1 mirrors the "=1" that the expected queries put on selectable classes, as in
// "Check=1[...]". The tests expect pick boxes on rows built this way, and none on rows built with
// named() alone.
O picked(const char* className, const char* id, const char* label) {
    O object = named(className, id, label);
    object.tag(1);
    return object;
}

// Each test scripts the answers first, then draws, then examines the sent queries and the HTML.
// Answers are addressed by request serial, counted from 0 for each peer: the tree query comes
// first, the label query for the basket second, and later queries of auto-expansion take the
// numbers after that. A change in the order or number of queries in the code under test therefore
// shifts the serials used here.
class BasketTree : public ::testing::Test {
  protected:
    // Session, style and page registries are set through free functions and not through the
    // fixture, so each test sets them again before drawing. The configuration here is the default
    // containment case: browse Domain and Node, pick Check, start at 1.1.
    void SetUp() override {
        cgi::setRequestSession(peer.session.get());
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::resetPageRegistries();
        edtest::post({});
        conf.root = "1.1";
        conf.browsing_classes = {"Domain", "Node"};
        conf.selectable_classes = {"Check"};
        conf.result_parameter = "checks";
    }
    // The request session is a raw pointer into peer, which is a member and dies after TearDown.
    // It has to be cleared here, or it would dangle until the next SetUp.
    void TearDown() override {
        cgi::setRequestSession(nullptr);
        edtest::post({});
    }

    // Scripts a tree answer with a single root object. take() gives up the built object to the
    // response, and the response itself goes to the peer; nothing is deleted here.
    void answer(int32_t serial, O&& root) {
        auto* response = new protocol::SelectResp;
        response->objects.push_back(root.take());
        peer.answer(serial, response);
    }
    // Lets a named variable such as root be passed without std::move. The object is consumed all
    // the same, so a test must build a new one for the next answer.
    void answer(int32_t serial, O& root) { answer(serial, std::move(root)); }
    // The label select of the basket, answered first so that the session
    // lets go of it also when no entry is named.
    void answerLabels(int32_t serial, std::vector<O> objects = {}) {
        // With the default empty list this is still an answer, one that names no entry, and it
        // uses up its serial like any other.
        auto* response = new protocol::SelectResp;
        for (O& object : objects) response->objects.push_back(object.take());
        peer.answer(serial, response);
    }
    // Gives one pair per select request in sending order: its first root id and its dumped
    // pattern. The tests count on each call covering just the messages since the call before; the
    // prefetched tree test, for one, discards a result and then expects exactly two selects.
    std::vector<std::pair<std::string, std::string>> sentSelects() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            // Other kinds of message fail the cast and are passed over, so the counts in the tests
            // are counts of select requests alone.
            if (request == nullptr) continue;
            if (const auto* select = dynamic_cast<const protocol::SelectReq*>(request->req.get())) {
                // front() on an empty list is undefined, so a query without root ids is reported
                // with an empty string.
                out.emplace_back(select->rootIds.empty() ? "" : select->rootIds.front(),
                                 test::dumpPattern(*select->pattern));
            }
        }
        return out;
    }
    // Runs the expected text through the parser and the same dump as the sent pattern, so both
    // sides of a comparison have one notation. The text must therefore be a valid query.
    static std::string pattern(const std::string& text) {
        return test::dumpPattern(*tqlquery::parseQuery(text));
    }

    // Draws one selector for a page given as a query string, with the fixture's conf, inAll and
    // inSome as they stand at the call. The answers must already be scripted, since drawing sends
    // the queries and needs their results.
    std::string draw(const std::string& query, bool autoexpand = false,
                     cgi::GenericButton* nextButton = nullptr) {
        const cgi::pagepath page = cgi::pagepath::fromQuery(query);
        try {
            widget = generic_basket(page, conf, next, nextButton, back, new cgi::joined, inAll,
                                    inSome, autoexpand);
        } catch (const error::Exception& e) {
            // Prints the text, which a bare test failure might not show, and rethrows with a plain
            // throw. That keeps the dynamic type, so the tests that expect EFatal still catch it.
            std::cerr << "raised: " << e.text() << "\n";
            throw;
        }
        return widgettest::body(widget);
    }
    // The labels of the tree rows as drawn, in order: every text of the
    // list between tags, the first occurrence after the previous one.
    static std::vector<std::string> labels(const std::string& html,
                                           const std::vector<std::string>& known) {
        // Pairs of offset and label. Hits are collected label by label, so the offsets are what
        // restores the order on the page.
        std::vector<std::pair<std::size_t, std::string>> found;
        for (const std::string& label : known) {
            static const std::regex spaces("\\s+");
            // The search resumes one character after each hit, so a label drawn twice is reported
            // twice.
            for (std::size_t at = html.find(label); at != std::string::npos;
                 at = html.find(label, at + 1)) {
                const std::size_t open = html.rfind('>', at);
                const std::size_t close = html.find('<', at);
                if (open == std::string::npos || close == std::string::npos) continue;
                const std::string inside = html.substr(open + 1, close - open - 1);
                // The whole text between the tags, with its whitespace removed, must equal the
                // label. "item1" is thus not found inside "item10". It also means that a known
                // label containing a space can never match, so callers pass labels without spaces.
                if (std::regex_replace(inside, spaces, "") == label) found.emplace_back(at, label);
            }
        }
        // Pairs compare by offset first, which turns the hits of all labels into page order.
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (const auto& [at, label] : found) out.push_back(label);
        return out;
    }

    test::MemoryPeer peer;
    basket_conf_t conf;
    // Ids held by every edited object; inSome has those held by only a part of them. With two
    // objects listing {3.1, 3.2} and {3.2}, 3.2 belongs here and 3.1 in inSome.
    IdSet inAll;
    IdSet inSome;
    cgi::content* widget = nullptr;
    cgi::pagepath next = cgi::pagepath::fromQuery("path=1.2.6.2");
    cgi::pagepath back = cgi::pagepath::fromQuery("path=1.2.6");
};

using cgitest::count;

TEST_F(BasketTree, TheTreeQueryListsBrowsingAndSelectableClasses) {
    // Two conditions for one class do not merge: the expected query has two Node alternatives, one
    // for each condition.
    conf.browse_conditions = {{"Node", "{active = true}"}, {"Node", "{managed = true}"}};
    conf.selectable_filter = "{active = true}";
    conf.browsing_classes.insert("Check");
    // Serial 1 is the label query, which is sent after the tree query with serial 0. Both are
    // scripted before draw().
    answerLabels(1);
    answer(0, named("Domain", "1.1", "Root"));
    // An empty gb_sel stands for the root, so conf.root supplies the id in the query.
    draw("path=1.2.6.8&gb_sel=");
    const auto selects = sentSelects();
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[0].first, "1.1");
    const std::string p = kProps;
    // Check is both: only its selectable form, so the filter limits its
    // browsing too.
    EXPECT_EQ(selects[0].second,
              pattern(".*[" + p + "] > .$[" + p + "]{id = \"1.1\"} > (Check=1[" + p +
                      "]{active = true} | Domain[" + p + "] | Node[" + p +
                      "]{active = true} | Node[" + p + "]{managed = true})"));
}

TEST_F(BasketTree, TheRootShowsItsChildrenByClassThenByLabel) {
    conf.excluded = {"3.4"};
    inAll = {"3.2"};
    int32_t serial = 0;
    // An empty selection and the root's own id must give the same drawing, so the loop runs the
    // same checks for both.
    for (const char* sel : {"", "1.1"}) {
        SCOPED_TRACE(sel);
        // The second drawing is a new page in the same test, so what the first one registered has
        // to go.
        cgi::resetPageRegistries();
        O root = named("Domain", "1.1", "Root");
        // The children are added out of order. The expected order puts the checks before the
        // domain and sorts labels without regard to case and with digits as numbers: item1, Item2,
        // item10, where a plain character comparison would put Item2 first and item10 before
        // item2.
        root.child(picked("Check", "3.1", "item10"))
            .child(picked("Check", "3.2", "Item2"))
            .child(picked("Check", "3.3", "item1"))
            .child(picked("Check", "3.4", "secret"))
            .child(named("Domain", "1.9", "Branch"));
        answerLabels(serial + 1);
        answer(serial, root);
        // Each drawing uses two serials, one for the tree and one for the labels: 0 and 1 on the
        // first pass, 2 and 3 on the second.
        serial += 2;
        const std::string html = draw(std::string("path=1.2.6.8&gb_sel=") + sel);
        const std::vector<std::string> expected = {"Root", "item1", "Item2", "item10", "Branch"};
        // The same vector serves as search list and as expected result. A lost, repeated or
        // misplaced row breaks the equality, but a row outside the list would go unnoticed, so the
        // excluded "secret" needs its own check.
        EXPECT_EQ(labels(html, expected), expected) << html;
        EXPECT_EQ(html.find("secret"), std::string::npos);
        // The root row is plain text; a browsing child posts the form with
        // its id and asks for auto-expansion; checks are not links.
        EXPECT_EQ(html.find("tmp.value='1.1"), std::string::npos);
        EXPECT_NE(html.find("tmp.value='1.9:autoexpand'"), std::string::npos);
        // The pattern leaves out the closing quote, so it also catches a link with the
        // ":autoexpand" suffix.
        EXPECT_EQ(html.find("tmp.value='3.1"), std::string::npos);
        // Pick boxes for the two checks not in the basket.
        EXPECT_NE(html.find("value=\"3.1\" name=\"gb_add_ids\""), std::string::npos) << html;
        EXPECT_NE(html.find("value=\"3.3\" name=\"gb_add_ids\""), std::string::npos);
        EXPECT_EQ(html.find("value=\"3.2\" name=\"gb_add_ids\""), std::string::npos);
        // The total rules out boxes on the rows not checked one by one, such as the domains.
        EXPECT_EQ(count(html, "name=\"gb_add_ids\""), 2u);
        sentSelects();
    }
}

TEST_F(BasketTree, TheChainKeepsItsPickBoxesAndLinksWithoutAutoExpansion) {
    // CheckGroup is both a browsing and a selectable class, so a group can lie on the chain and be
    // picked as well.
    conf.browsing_classes = {"Domain", "CheckGroup"};
    conf.selectable_classes = {"CheckGroup", "Check"};
    inAll = {"2.1"};
    O root = named("Domain", "1.1", "Root");
    // The answer holds the full chain from the root down to the asked node 2.1, followed by that
    // node's children.
    root.child(named("Domain", "1.2", "Sub").child(
        picked("CheckGroup", "2.1", "Group").child(picked("Check", "3.1", "disk"))));
    answerLabels(1);
    answer(0, root);
    const std::string html = draw("path=1.2.6.8&gb_sel=2.1");
    const auto selects = sentSelects();
    ASSERT_FALSE(selects.empty());
    EXPECT_NE(selects[0].second.find("2.1"), std::string::npos);
    const std::vector<std::string> expected = {"Root", "Sub", "Group", "disk"};
    EXPECT_EQ(labels(html, expected), expected) << html;
    // The closing quote directly after the id shows that links up the chain carry no
    // ":autoexpand". With it, a click on an ancestor could run down a single-child chain again.
    EXPECT_NE(html.find("tmp.value='1.1';"), std::string::npos);
    EXPECT_NE(html.find("tmp.value='1.2';"), std::string::npos);
    // The asked node is the page already shown, so its row has no link in either form.
    EXPECT_EQ(html.find("tmp.value='2.1"), std::string::npos);
    // On the chain the group keeps its box although it is in the basket.
    EXPECT_NE(html.find("value=\"2.1\" name=\"gb_add_ids\""), std::string::npos);
    EXPECT_NE(html.find("value=\"3.1\" name=\"gb_add_ids\""), std::string::npos);
}

TEST_F(BasketTree, AChainObjectWithoutExactlyOneChildEndsThePage) {
    O root = named("Domain", "1.1", "Root");
    // The asked node 1.5 is not the root, so the root lies on the chain and must have one child
    // leading on. Two children leave no single way down.
    root.child(named("Domain", "1.2", "A")).child(named("Domain", "1.3", "B"));
    answerLabels(1);
    answer(0, root);
    try {
        draw("path=1.2.6.8&gb_sel=1.5");
        // Reached only if nothing was thrown. An exception of another type is not caught below and
        // fails the test too.
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_NE(e.text().find("Not exactly 1 child in generic_basket()"), std::string::npos);
    }
}

TEST_F(BasketTree, AutoExpansionDescendsSingleChildChainsButThePathKeepsTheAskedNode) {
    // CheckGroup has to be a browsing class here, because the descent goes on from the node to a
    // group.
    conf.browsing_classes = {"Domain", "Node", "CheckGroup"};
    answerLabels(1);
    O first = named("Domain", "1.1", "Root");
    // The asked node 1.2 has the single child 4.1, so the descent asks again with 4.1. Each later
    // answer starts from the root again and is one level deeper.
    first.child(named("Domain", "1.2", "Sub").child(named("Node", "4.1", "host")));
    answer(0, first);
    O second = named("Domain", "1.1", "Root");
    second.child(named("Domain", "1.2", "Sub")
                     .child(named("Node", "4.1", "host")
                                .child(named("CheckGroup", "4.2", "agent"))));
    answer(2, second);
    O third = named("Domain", "1.1", "Root");
    // Node 4.2 has two children, cpu and disk, so the descent ends here and this answer is the one
    // drawn.
    third.child(named("Domain", "1.2", "Sub").child(
        named("Node", "4.1", "host")
            .child(named("CheckGroup", "4.2", "agent")
                       .child(picked("Check", "4.3", "cpu"))
                       .child(picked("Check", "4.4", "disk")))));
    answer(3, third);
    // The node classes of the node's domain, once.
    O classes("Domain", "1.1");
    classes.child(O("Domain", "1.2").child(
        O("NodeClass", "5.1")
            .text("longLabel", "Servers")
            .ids("inheritsFrom", {})
            .boolean("autoPromote", false)
            .boolean("hasIcon", false)));
    answer(4, classes);
    const std::string html = draw("path=1.2.6.8&gb_sel=1.2", true);
    const auto selects = sentSelects();
    // Three tree queries with serials 0, 2 and 3, the labels with 1, and the node classes with 4.
    // A query for the classes at each step would raise the count.
    ASSERT_EQ(selects.size(), 5u);
    EXPECT_NE(selects[2].second.find("4.1"), std::string::npos);
    EXPECT_NE(selects[3].second.find("4.2"), std::string::npos);
    const std::vector<std::string> expected = {"Root", "Sub", "host", "agent", "cpu", "disk"};
    EXPECT_EQ(labels(html, expected), expected) << html;
    // The form's path keeps 1.2, the node asked for, although the drawing has gone down to 4.2.
    EXPECT_NE(html.find("gb_sel=1.2"), std::string::npos);
    EXPECT_EQ(html.find("gb_sel=4.2"), std::string::npos);
}

TEST_F(BasketTree, AtTheRootAutoExpansionNeverDescends) {
    answerLabels(1);
    answer(0, named("Domain", "1.1", "Root").child(named("Domain", "1.2", "Only")));
    draw("path=1.2.6.8&gb_sel=", true);
    // The root has a single child that would qualify for descent, yet there is just the tree query
    // and the label query.
    EXPECT_EQ(sentSelects().size(), 2u);
}

TEST_F(BasketTree, ASingleChoiceHasNoFormAndPlainLinks) {
    conf.single_choice = true;
    O root = named("Domain", "1.1", "Root");
    root.child(named("Domain", "1.2", "Sub")).child(picked("Check", "3.1", "disk"));
    // A single choice has no basket to label, so only serial 0 is scripted.
    answer(0, root);
    const std::string html = draw("path=1.2.6.8&gb_sel=");
    EXPECT_EQ(sentSelects().size(), 1u);  // no label query
    EXPECT_EQ(html.find("gb_form"), std::string::npos);
    EXPECT_EQ(html.find("<input"), std::string::npos);
    // Without a form there is nothing to post, so the target travels in the link itself, and
    // auto-expansion becomes a parameter of its own instead of a suffix to the id.
    EXPECT_NE(html.find("gb_sel=1.2"), std::string::npos);
    EXPECT_NE(html.find("autoexpand=yes"), std::string::npos);
    // The pick is returned as a link that carries the id under the name in conf.result_parameter,
    // here "checks".
    EXPECT_NE(html.find("checks=3.1"), std::string::npos);
    EXPECT_NE(html.find("[Select]"), std::string::npos);
    EXPECT_NE(html.find("back.png"), std::string::npos);
}

TEST_F(BasketTree, TheBasketSortsItsEntriesGreysSomeAndSkipsDeletedOnes) {
    conf.browsing_classes = {"Domain"};
    // 3.9 is in the basket but gets no object in the label answer, which is how a deleted entry
    // appears to the selector.
    inAll = {"3.1", "3.2", "3.9"};
    inSome = {"3.3"};
    std::vector<O> found;
    found.push_back(O("Check", "3.1"));
    found.back().text("longLabel", "a10");
    found.push_back(O("Check", "3.2"));
    found.back().text("longLabel", "A9");
    found.push_back(O("Check", "3.3"));
    found.back().text("longLabel", "a9");
    answerLabels(1, std::move(found));
    answer(0, named("Domain", "1.1", "Root"));
    const std::string html = draw("path=1.2.6.8&gb_sel=");
    const auto selects = sentSelects();
    ASSERT_EQ(selects.size(), 2u);
    // Sorted by label without regard to case and with numbers by value: 9 comes before 10,
    // although the character '1' comes before '9'. A9 and a9 differ only in case, and A9 comes
    // first.
    const std::vector<std::string> expected = {"A9", "a9", "a10"};
    EXPECT_EQ(labels(html, expected), expected) << html;
    EXPECT_NE(html.find("#999999"), std::string::npos);
    // The grey entry 3.3 can be removed like the two full ones; only 3.9 has no box.
    EXPECT_EQ(count(html, "name=\"gb_remove_ids\""), 3u);
    EXPECT_EQ(html.find("value=\"3.9\""), std::string::npos);
}

TEST_F(BasketTree, TheLayoutPostsItsFormWithTheButtonsAndHeaders) {
    auto* hidden = new cgi::joined;
    hidden->add(new cgi::GenericHidden("gb", "gb"));
    auto* ok = new cgi::GenericButton("", &cgi::images::okButton, "OK");
    // The tree and basket contents are written in capitals, so the case-sensitive searches below
    // cannot hit class names such as "basketlayout" or the heading "Basket".
    cgi::content* form =
        basket_layout(new cgi::textfield("Name"), new cgi::textfield("TREE"),
                      new cgi::textfield("Basket"), new cgi::textfield("BASKET"), hidden,
                      cgi::pagepath::fromQuery("path=1.2.6.8&nodeclass=5.1&gb_sel=5.2"), ok);
    const std::string html = widgettest::body(form);
    EXPECT_NE(html.find("id=\"gb_form\""), std::string::npos);
    EXPECT_NE(html.find("gb_sel=5.2"), std::string::npos);
    EXPECT_NE(html.find("class=\"basketlayout\""), std::string::npos);
    EXPECT_NE(html.find("colspan=\"3\""), std::string::npos);
    EXPECT_NE(html.find("class=\"leftbordered\""), std::string::npos);
    EXPECT_NE(html.find("class=\"addremove\""), std::string::npos);
    EXPECT_NE(html.find("class=\"addremovebottom\""), std::string::npos);
    EXPECT_NE(html.find("widthconstraintnone"), std::string::npos);
    EXPECT_NE(html.find("id=\"basketmidtop\""), std::string::npos);
    EXPECT_NE(html.find("genbasketmid"), std::string::npos);
    EXPECT_NE(html.find("Click here to add the items from the tree on the left to the basket on "
                        "the right."),
              std::string::npos);
    EXPECT_NE(html.find("Click here to remove items from the basket on the right"),
              std::string::npos);
    // The caller's OK button submits as Next; no "next.png" of its own.
    EXPECT_NE(html.find("name=\"gb_next\""), std::string::npos);
    EXPECT_NE(html.find("ok.png"), std::string::npos);
    EXPECT_EQ(html.find("next.png"), std::string::npos);
    for (const char* name : {"gb_add", "gb_remove", "gb_back"}) {
        EXPECT_NE(html.find(std::string("name=\"") + name + "\""), std::string::npos) << name;
    }
    // The offsets establish the order on the page: tree, basket, Back, Next, and then the caller's
    // hidden field.
    const std::size_t tree = html.find("TREE");
    const std::size_t basket = html.find("BASKET");
    const std::size_t back = html.find("name=\"gb_back\"");
    EXPECT_LT(html.find("Name"), html.find(">Basket<"));
    EXPECT_LT(tree, basket);
    EXPECT_LT(basket, back);
    EXPECT_LT(back, html.find("name=\"gb_next\""));
    EXPECT_LT(html.find("name=\"gb_next\""), html.find("name=\"gb\""));
    // With a null button the layout supplies its own Next image, the counterpart to the check
    // above that a caller's button replaces it.
    const std::string own = widgettest::body(basket_layout(
        new cgi::nbsp, new cgi::nbsp, new cgi::nbsp, new cgi::nbsp, new cgi::joined,
        cgi::pagepath::fromQuery("path=1.2"), nullptr));
    EXPECT_NE(own.find("next.png"), std::string::npos);
}

TEST_F(BasketTree, PrefetchedTreesAreNavigatedWithoutQueries) {
    // The caller's tree: a class with its configuration below.
    auto* fetched = new protocol::SelectResp;
    // The shape covers each kind of row: 9.2 has a child and is a link, 9.3 has neither a label
    // nor children, and 9.4 is excluded further down.
    fetched->objects.push_back(
        O("NodeClass", "5.1")
            .text("treeLabel", "Servers")
            .child(O("NodeClassCheckGroupConfig", "9.1")
                       .text("treeLabel", "Agent")
                       .child(O("NodeClassCheckConfig", "9.2")
                                  .text("treeLabel", "Disk")
                                  .tag(1)
                                  .child(O("NodeClassCheckAccumulationConfig", "9.5")))
                       .child(O("NodeClassCheckConfig", "9.3").tag(1))
                       .child(O("NodeClassCheckConfig", "9.4").text("treeLabel", "Mine").tag(1)))
            .take());
    // Fetching this tree takes serial 0 of the session, so the two drawings below use 1 and 2,
    // then 3 and 4.
    peer.answer(0, fetched);
    tqlquery::Select tree("5.1", ".", 0u);
    peer.session->send(tree);
    peer.session->await(tree);
    sentSelects();
    // conf keeps only the address of the local tree, which must stay alive and already be answered
    // while the selector is drawn.
    conf.prefetched_trees = {&tree};
    conf.excluded = {"9.4"};
    conf.root_caption = "Everything";

    // At the root: the main tree, then the prefetched tree's root row.
    answerLabels(2);
    answer(1, named("Domain", "1.1", "Root"));
    std::string html = draw("path=1.2.6.9.4&gb_sel=");
    // One select for the main tree and one for the labels; a third would mean that the prefetched
    // tree was queried again.
    EXPECT_EQ(sentSelects().size(), 2u);
    std::vector<std::string> expected = {"Everything", "Servers"};
    EXPECT_EQ(labels(html, expected), expected) << html;
    EXPECT_NE(html.find("tmp.value='5.1:autoexpand'"), std::string::npos);
    // At the root, the prefetched tree shows its top row alone and not what lies below it.
    EXPECT_EQ(html.find("Agent"), std::string::npos);

    // A node of the prefetched tree: the main tree stays at its root and
    // the prefetched tree shows the chain and the node's children.
    answerLabels(4);
    answer(3, named("Domain", "1.1", "Root"));
    cgi::resetPageRegistries();
    html = draw("path=1.2.6.9.4&gb_sel=9.1");
    const auto selects = sentSelects();
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_NE(selects[0].second.find("1.1"), std::string::npos);
    // 9.3 has no treeLabel and is drawn with a placeholder, whose angle brackets appear escaped in
    // the HTML.
    expected = {"Everything", "Servers", "Agent", "Disk", "&lt;unnamed&gt;"};
    EXPECT_EQ(labels(html, expected), expected) << html;
    EXPECT_EQ(html.find("Mine"), std::string::npos);
    // A child with children is a link; one without is text.
    EXPECT_NE(html.find("tmp.value='9.2:autoexpand'"), std::string::npos);
    EXPECT_EQ(html.find("tmp.value='9.3"), std::string::npos);
    EXPECT_NE(html.find("value=\"9.3\" name=\"gb_add_ids\""), std::string::npos);
}

// ---- the inheritance tree ----

O nodeClass(const char* id, const char* label, const std::list<std::string>& parents) {
    // Parents are given as ids and not by nesting. Tag 1 makes the class pickable, as in picked().
    O object("NodeClass", id);
    object.text("longLabel", label).ids("inheritsFrom", parents).boolean("hasIcon", false).tag(1);
    return object;
}

// Uses the scripting and drawing of the base fixture with a configuration where
// conf.alternative_parent_property names the parents. Rows then nest by the ids in inheritsFrom,
// not by containment, and gb_sel holds the list of expanded classes in place of one node.
class InheritanceTree : public BasketTree {
  protected:
    void SetUp() override {
        BasketTree::SetUp();
        // Starts from a default configuration, so the classes and result parameter set by the base
        // fixture do not leak into these tests.
        conf = basket_conf_t{};
        conf.root = "1.1";
        conf.domain = "1.2";
        conf.browsing_classes = {"NodeClass"};
        conf.selectable_classes = {"NodeClass"};
        conf.alternative_parent_property = "inheritsFrom";
        conf.basket_property = "inheritsFrom";
    }
    // Draws a flat set of classes, all directly below domain 1.2; the hierarchy on the page comes
    // solely from their parent ids. The list of expanded ids has a space before each one, as in "
    // 5.1 5.2". The objects are used up by the answer, so a second drawing needs new ones.
    std::string drawClasses(std::vector<O> classes, const std::string& expanded) {
        O root("Domain", "1.1");
        O domain("Domain", "1.2");
        for (O& c : classes) domain.child(c);
        root.child(domain);
        answerLabels(serial_ + 1);
        answer(serial_, root);
        serial_ += 2;
        cgi::resetPageRegistries();
        return draw("path=1.2.6.8&gb_sel=" + expanded);
    }
    // The next free serial. It grows by two per drawing, for the tree and the labels, so a test
    // can draw more than once.
    int32_t serial_ = 0;
    // The rows as (label, connectors, duplicate) in order.
    struct Row {
        std::string label;
        // One character per connector image from left to right: '|' bar, ' ' spacer, '+' child
        // with siblings after it, '\' last child.
        std::string connectors;
        bool duplicate;
        bool operator==(const Row&) const = default;
        // Found by googletest through argument-dependent lookup, so a failed comparison shows
        // readable rows.
        friend void PrintTo(const Row& row, std::ostream* out) {
            *out << "{" << row.label << ", '" << row.connectors << "', " << row.duplicate << "}";
        }
    };
    // Walks the HTML link by link from the caption "All NodeClasses". Each label link closes a
    // row: the images before it are its connectors, and a "(duplicate)" mark after it belongs to
    // it. The caption must be on the page, since substr throws for an offset of npos.
    static std::vector<Row> rows(const std::string& html) {
        std::vector<Row> out;
        const std::size_t basket = html.find(">Basket<");
        std::size_t at = html.find("All NodeClasses");
        const std::string connectorNames[] = {"tree_bar.png", "tree_spacer.png", "tree_child.png",
                                              "tree_parent.png"};
        // Parallel to connectorNames: index k must mean the same image in both arrays.
        const char connectorCodes[] = {'|', ' ', '+', '\\'};
        // Captures the text between the click handler and the closing tag without surrounding
        // whitespace. Spaces within a label stay, so "below one" is matched as a whole.
        static const std::regex link("return false;\">\\s*([^<]+?)\\s*</a>");
        std::string pending;
        for (;;) {
            std::smatch m;
            // The match refers to positions in this string, so it needs a named copy that outlives
            // the search.
            const std::string rest = html.substr(at);
            if (!std::regex_search(rest, m, link)) break;
            const std::size_t start = at;
            // The match position counts from the start of rest, so the offset of rest within html
            // is added.
            const std::size_t end = at + static_cast<std::size_t>(m.position(0));
            if (basket != std::string::npos && start > basket) break;
            Row row{m[1], "", false};
            // The connectors of the row lie between the previous label and
            // this one.
            const std::string before = html.substr(start, end - start);
            for (std::size_t i = 0; i < before.size(); ++i) {
                for (int k = 0; k < 4; ++k) {
                    // A name counts only directly after a slash or quote, that is, as a complete
                    // file name; "x_tree_bar.png" would not match. Testing i first keeps the index
                    // i - 1 in range.
                    if (before.compare(i, connectorNames[k].size(), connectorNames[k]) == 0 &&
                        i > 0 && (before[i - 1] == '/' || before[i - 1] == '"')) {
                        row.connectors += connectorCodes[k];
                    }
                }
            }
            at = end + static_cast<std::size_t>(m.length(0));
            const std::size_t nextLink = html.find("return false;\">", at);
            const std::size_t dup = html.find("(duplicate)", at);
            // The mark belongs to this row only if it comes before the next link. After the last
            // link there is no such limit, and a mark anywhere later counts.
            row.duplicate = dup != std::string::npos && (nextLink == std::string::npos || dup < nextLink);
            out.push_back(row);
        }
        return out;
    }
};

TEST_F(InheritanceTree, TheQueryOfADomainAndOfOneBrowsingClass) {
    drawClasses({}, "");
    auto selects = sentSelects();
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[0].first, "1.1");
    const std::string labels =
        "[longLabel, inheritsFrom, snmpType, remoteType, checkType, isSpecialArrayEntry, hasIcon]";
    // NodeClass is listed twice, plain for browsing and with "=1" for picking. There is no filter
    // in this configuration that would limit the selectable form.
    const std::string list = "NodeClass" + labels + " | NodeClass=1" + labels;
    EXPECT_EQ(selects[0].second,
              pattern(".* > (.${id = \"1.2\"} > (" + list + ") : " + list + ")"));
    // Without a domain the query starts from the classes themselves and no longer asks for
    // hasIcon. The filter now follows the selectable form, which stands alone.
    conf.domain.clear();
    conf.selectable_filter = "{abstract = false}";
    // A comparison of the raw text, so spacing and attribute order count here, unlike in the check
    // above that goes through pattern().
    EXPECT_EQ(inheritance_query(conf),
              "NodeClass* > (NodeClass=1[longLabel, inheritsFrom, snmpType, remoteType, "
              "checkType, isSpecialArrayEntry]{abstract = false})");
    (void)tqlquery::parseQuery(inheritance_query(conf));
}

TEST_F(InheritanceTree, AClassWithTwoParentsIsDrawnOnceInFullThenAsDuplicate) {
    // A function and not a vector, because each drawing consumes its objects and this test draws
    // twice.
    const auto classes = [] {
        std::vector<O> out;
        out.push_back(nodeClass("5.1", "A", {}));
        out.push_back(nodeClass("5.2", "B", {}));
        out.push_back(nodeClass("5.3", "C", {"5.1", "5.2"}));
        out.push_back(nodeClass("5.4", "D", {"5.3"}));
        return out;
    };
    std::string html = drawClasses(classes(), " 5.1 5.2 5.3");
    // A is expanded and shows C in full, with D below it. Under B the same C is marked as a
    // duplicate and D is not repeated, although 5.3 is in the list. D's connectors are a spacer,
    // as C is the last child of A, and then its own last-child corner.
    std::vector<Row> expected = {{"A", "", false},
                                 {"C", "\\", false},
                                 {"D", " \\", false},
                                 {"B", "", false},
                                 {"C", "\\", true}};
    EXPECT_EQ(rows(html), expected) << html;
    // Clicking A's label collapses it: the list without A.
    EXPECT_NE(html.find("tmp.value=' 5.2 5.3:autoexpand'"), std::string::npos);
    // Clicking D's label expands it: the list with D appended.
    EXPECT_NE(html.find("tmp.value=' 5.1 5.2 5.3 5.4:autoexpand'"), std::string::npos);

    // A collapsed: C is drawn in full below B.
    html = drawClasses(classes(), " 5.2 5.3");
    // C hangs below both parents, but with A closed its first drawn place is under B, so that one
    // is the full row and no duplicate is left.
    expected = {{"A", "", false}, {"B", "", false}, {"C", "\\", false}, {"D", " \\", false}};
    EXPECT_EQ(rows(html), expected);
}

TEST_F(InheritanceTree, ConnectorsExclusionsAndBasketRows) {
    std::vector<O> classes;
    classes.push_back(nodeClass("5.1", "Root", {}));
    classes.push_back(nodeClass("5.2", "one", {"5.1"}));
    classes.push_back(nodeClass("5.3", "two", {"5.1"}));
    classes.push_back(nodeClass("5.4", "three", {"5.1"}));
    classes.push_back(nodeClass("5.5", "below one", {"5.2"}));
    classes.push_back(nodeClass("5.6", "below three", {"5.4"}));
    classes.push_back(nodeClass("5.7", "edited", {}));
    classes.push_back(nodeClass("5.8", "below edited", {"5.7"}));
    classes.push_back(nodeClass("5.9", "orphan", {"7.7"}));
    conf.excluded = {"5.7"};
    inAll = {"5.3"};
    // 5.7 is listed as expanded although it is excluded, so the test shows that expansion does not
    // bring its child back.
    const std::string html = drawClasses(std::move(classes), " 5.1 5.2 5.4 5.7");
    // The children of Root sort as one, three, two. The first two get '+' and the last one '\'.
    // "below one" has a bar in the first column because its parent still has siblings to come, and
    // then its own corner.
    const std::vector<Row> expected = {{"Root", "", false},       {"one", "+", false},
                                       {"below one", "|\\", false}, {"three", "+", false},
                                       {"below three", "|\\", false}, {"two", "\\", false}};
    EXPECT_EQ(rows(html), expected) << html;
    // The search also covers "below edited": excluding a class takes away what inherits from it
    // alone.
    EXPECT_EQ(html.find("edited"), std::string::npos);
    // Its parent 7.7 is not among the classes in the answer, so there is no row to hang it under.
    EXPECT_EQ(html.find("orphan"), std::string::npos);
    // A class already in the basket keeps its row, as "two" above shows, and loses only the pick
    // box.
    EXPECT_EQ(html.find("value=\"5.3\" name=\"gb_add_ids\""), std::string::npos);
    EXPECT_NE(html.find("value=\"5.2\" name=\"gb_add_ids\""), std::string::npos);
    EXPECT_NE(html.find("All NodeClasses"), std::string::npos);
}

TEST_F(InheritanceTree, AForgedExpansionListIsRefusedBeforeAnyRequest) {
    // The first lacks the leading space, the second goes on with query syntax after an id, and the
    // third is not an id. No answers are scripted, since no request should be sent.
    for (const char* forged : {"5.1", " 5.1\" | x", " a"}) {
        SCOPED_TRACE(forged);
        EXPECT_THROW(draw(std::string("path=1.2.6.8&gb_sel=") + forged), error::EFatal);
        EXPECT_TRUE(sentSelects().empty());
    }
}

// ---- the entry ----

TEST_F(BasketTree, TheEntryDrawsTheFirstVisitOfAPropertyBasket) {
    // This setting is not part of the fixture's SetUp or TearDown, so the last line of the test
    // switches it back.
    comquery::grantWrites(true);
    conf = basket_conf_t{};
    conf.root = "1.1";
    conf.browsing_classes = {"Domain"};
    conf.selectable_classes = {"Check"};
    // Two objects are edited together, and the basket holds the values of their dependsOn lists.
    conf.basket_objects = {"7.1", "7.2"};
    conf.basket_property = "dependsOn";
    auto* response = new protocol::SelectResp;
    // The lists are {3.1, 3.2} and {3.2}. Only 3.2 is on both, so it becomes gb_in_all, and 3.1
    // becomes gb_in_some. The ids and versions come back as gb_baskets, each with a comma before
    // it: ",7.1:4.1,7.2:4.2".
    response->objects.push_back(O("Check", "7.1").version("4.1").ids("dependsOn", {"3.1", "3.2"}).take());
    response->objects.push_back(O("Check", "7.2").version("4.2").ids("dependsOn", {"3.2"}).take());
    peer.answer(0, response);
    std::vector<O> entries;
    entries.push_back(O("Check", "3.1"));
    entries.back().text("longLabel", "cpu");
    entries.push_back(O("Check", "3.2"));
    entries.back().text("longLabel", "disk");
    // The query for the edited objects goes out first with serial 0, so tree and labels move up to
    // 1 and 2.
    answerLabels(2, std::move(entries));
    answer(1, named("Domain", "1.1", "Root").child(picked("Check", "3.1", "cpu")));
    cgi::content* shown =
        generic_basket_entry(cgi::pagepath::fromQuery("path=1.2.6.9.4&nodeclass=5.1"), conf, next,
                             back, nullptr);
    const std::string html = widgettest::body(shown);
    EXPECT_NE(html.find("id=\"gb_form\""), std::string::npos);
    EXPECT_NE(html.find("gb_sel="), std::string::npos);
    EXPECT_NE(html.find("nodeclass=5.1"), std::string::npos);
    const auto fields = edtest::hiddenInputs(html);
    const std::vector<std::pair<std::string, std::string>> hidden(
        fields.begin(), fields.end());
    std::vector<std::pair<std::string, std::string>> expected = {
        {"gb_baskets", ",7.1:4.1,7.2:4.2"}, {"gb_in_all", "3.2"}, {"gb_in_some", "3.1"},
        {"gb", "gb"}};
    std::vector<std::pair<std::string, std::string>> ours;
    // Keeps only the basket's own hidden fields, in page order, so other hidden inputs of the form
    // do not disturb the comparison.
    for (const auto& field : hidden) {
        for (const char* name : {"gb_baskets", "gb_in_all", "gb_in_some", "gb"}) {
            if (field.first == name) ours.push_back(field);
        }
    }
    EXPECT_EQ(ours, expected);
    // cpu is only on one object: grey in the basket, still pickable in
    // the tree.
    EXPECT_NE(html.find("#999999"), std::string::npos);
    EXPECT_NE(html.find("value=\"3.1\" name=\"gb_add_ids\""), std::string::npos);
    comquery::grantWrites(false);
}

}  // namespace
