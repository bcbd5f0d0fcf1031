// The basket selector's form protocol and state against a scripted peer:
// the kind of a configuration, the hidden fields and "gb_baskets", round
// trips of a property basket (first visit, Add, Remove, Next, Back), the
// conflict and error counts of the mass update, forged fields, a parameter
// basket, and the default label providers.
#include "cgi/basket/basket_state.h"

#include <gtest/gtest.h>

#include <list>
#include <map>

#include "cgi/basket/basket_conf.h"
#include "cgi/basket/basket_names.h"
#include "cgi/comquery.h"
#include "cgi/query_requests.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/page.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/editor/editor_support.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/widgets/widget_test_support.h"
#include "tql/value_codec.h"

namespace {

using test::O;
using Fields = std::vector<std::pair<std::string, std::string>>;
using IdSet = std::set<std::string>;

class Basket : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setRequestSession(peer.session.get());
        cgi::presetStyle(cgi::kNormalStyle);
        comquery::grantWrites(true);
        edtest::post({});
        conf.basket_property = "dependsOn";
    }
    void TearDown() override {
        cgi::setRequestSession(nullptr);
        comquery::grantWrites(false);
        edtest::post({});
    }

    // Answers the next select with the objects and their property sets
    // (a missing entry: null).
    void answerSets(const std::map<std::string, std::list<std::string>>& sets,
                    const std::set<std::string>& nulls = {}) {
        auto* response = new protocol::SelectResp;
        for (const auto& [id, held] : sets) {
            O object("Check", id);
            object.version("1.1." + id);
            if (nulls.count(id) != 0) {
                object.null("dependsOn", 8);
            } else {
                object.ids("dependsOn", held);
            }
            response->objects.push_back(object.take());
        }
        peer.answer(serial++, response);
    }
    void answerUpdate(int32_t code) {
        if (code == 0) {
            auto* ok = new protocol::UpdateResp;
            ok->newVersion = "2.1.1";
            peer.answer(serial++, ok);
        } else {
            auto* error = new protocol::ErrorResp;
            error->code = code;
            peer.answer(serial++, error);
        }
    }

    // One request of the selector; the hidden fields it wrote.
    Fields visit(const Fields& posted, const std::string& query = "path=1.2.6.8") {
        edtest::post(posted);
        state = basket_state_t{};
        box = basket_restore(cgi::pagepath::fromQuery(query), conf, next, back, state);
        if (state.hidden == nullptr) return {};
        return edtest::hiddenInputs(widgettest::body(state.hidden));
    }
    // The hidden fields posted back with the button and ticked rows.
    static Fields with(Fields fields, const Fields& more) {
        fields.insert(fields.end(), more.begin(), more.end());
        return fields;
    }
    // The updates sent since the last call: id, version and the new set.
    struct SentUpdate {
        std::string id;
        std::string version;
        std::list<std::string> set;
    };
    std::vector<SentUpdate> sentUpdates() {
        std::vector<SentUpdate> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            if (request == nullptr) continue;
            const auto* update = dynamic_cast<const protocol::UpdateReq*>(request->req.get());
            if (update == nullptr) continue;
            SentUpdate u{update->id, update->version, {}};
            tql::decode(*update->properties.front(), 8, u.set);
            EXPECT_EQ(update->properties.front()->name, "dependsOn");
            out.push_back(u);
        }
        return out;
    }

    test::MemoryPeer peer;
    int32_t serial = 0;
    basket_conf_t conf;
    basket_state_t state;
    cgi::content* box = nullptr;
    cgi::pagepath next = cgi::pagepath::fromQuery("path=1.2.6.2");
    cgi::pagepath back = cgi::pagepath::fromQuery("path=1.2.6.9");
};

TEST(BasketConfiguration, KindsAndTheUnsupportedOne) {
    basket_conf_t conf;
    EXPECT_THROW(basket_kind(conf), error::EFatal);
    conf.single_choice = true;
    EXPECT_THROW(basket_kind(conf), error::EFatal);
    conf.result_parameter = "chk";
    EXPECT_EQ(basket_kind(conf), BasketKind::single_choice);
    conf.single_choice = false;
    EXPECT_EQ(basket_kind(conf), BasketKind::parameter);
    conf.basket_property = "inheritsFrom";
    EXPECT_EQ(basket_kind(conf), BasketKind::property);
    try {
        basket_kind(basket_conf_t{});
    } catch (const error::EFatal& e) {
        EXPECT_NE(e.text().find("Unsupported basket type"), std::string::npos);
    }
}

TEST(BasketConfiguration, BasketEntriesRoundTripAndForgedOnesAreRefused) {
    const std::vector<basket_entry_t> entries = {{"7.1", "3.1.9"}, {"7.12", "4.1.2"}};
    const std::string text = join_basket_entries(entries);
    EXPECT_EQ(text, ",7.1:3.1.9,7.12:4.1.2");
    const auto back = split_basket_entries(text);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].id, "7.12");
    EXPECT_EQ(back[1].version, "4.1.2");
    EXPECT_TRUE(split_basket_entries("").empty());
    for (const char* forged :
         {"7.1:3", ",7.1", ",7.1:3:4", ",7\"1:3", ",7.1:x", ",:3", ",7.1:", ",7.1:3\\,7.2:4"}) {
        SCOPED_TRACE(forged);
        EXPECT_THROW(split_basket_entries(forged), error::EFatal);
    }
}

TEST(BasketConfiguration, HiddenFieldsInProtocolOrder) {
    cgi::joined container;
    const std::string baskets = ",7.1:1";
    add_basket_hidden_fields(container, &baskets, {"9.2", "9.10", "9.1"}, {"8.3", "8.1"});
    const Fields fields = edtest::hiddenInputs(widgettest::body(&container));
    const Fields expected = {{"gb_baskets", ",7.1:1"},
                             {"gb_in_all", "9.1"},
                             {"gb_in_all", "9.10"},
                             {"gb_in_all", "9.2"},
                             {"gb_in_some", "8.1"},
                             {"gb_in_some", "8.3"},
                             {"gb", "gb"}};
    EXPECT_EQ(fields, expected);
}

TEST_F(Basket, FirstVisitSplitsWhatAllAndWhatSomeObjectsHold) {
    struct Case {
        std::map<std::string, std::list<std::string>> sets;
        std::set<std::string> nulls;
        IdSet inAll;
        IdSet inSome;
    } cases[] = {
        {{{"7.1", {"5.1", "5.2"}}, {"7.2", {"5.2", "5.3"}}}, {}, {"5.2"}, {"5.1", "5.3"}},
        {{{"7.1", {"5.1", "5.2"}}, {"7.2", {"5.2", "5.3"}}, {"7.3", {"5.1", "5.2"}}},
         {},
         {"5.2"},
         {"5.1", "5.3"}},
        {{{"7.1", {"5.1", "5.2"}}}, {}, {"5.1", "5.2"}, {}},
        {{{"7.1", {}}, {"7.2", {"5.1"}}}, {"7.1"}, {}, {"5.1"}},
    };
    for (const Case& c : cases) {
        conf.basket_objects.clear();
        for (const auto& [id, held] : c.sets) conf.basket_objects.insert(id);
        answerSets(c.sets, c.nulls);
        const Fields fields = visit({});
        EXPECT_EQ(box, nullptr);
        EXPECT_EQ(state.inAll, c.inAll);
        EXPECT_EQ(state.inSome, c.inSome);
        ASSERT_FALSE(fields.empty());
        EXPECT_EQ(fields.front().first, "gb_baskets");
        EXPECT_EQ(fields.back(), (std::pair<std::string, std::string>("gb", "gb")));
        EXPECT_TRUE(state.page.hasParameter("gb_sel"));
        peer.sent();
    }
}

// {a,b}/{b,c} (and a third {a,b}): Next without changes, after removing a,
// after adding a (by Add, and ticked while pressing Next).
TEST_F(Basket, RoundTripsOfAPropertyBasket) {
    const std::map<std::string, std::list<std::string>> two = {{"7.1", {"5.1", "5.2"}},
                                                               {"7.2", {"5.2", "5.3"}}};
    const std::map<std::string, std::list<std::string>> three = {
        {"7.1", {"5.1", "5.2"}}, {"7.2", {"5.2", "5.3"}}, {"7.3", {"5.1", "5.2"}}};
    struct Case {
        const char* name;
        std::map<std::string, std::list<std::string>> sets;
        Fields action;  // the request between the first visit and Next
        Fields nextExtra;
        std::vector<std::list<std::string>> stored;
    } cases[] = {
        {"unchanged", two, {}, {}, {{"5.1", "5.2"}, {"5.2", "5.3"}}},
        {"unchanged three", three, {}, {}, {{"5.1", "5.2"}, {"5.2", "5.3"}, {"5.1", "5.2"}}},
        {"remove a",
         two,
         {{"gb_remove", "x"}, {"gb_remove_ids", "5.1"}},
         {},
         {{"5.2"}, {"5.2", "5.3"}}},
        {"add a",
         two,
         {{"gb_add.x", "3"}, {"gb_add_ids", "5.1"}},
         {},
         {{"5.1", "5.2"}, {"5.1", "5.2", "5.3"}}},
        {"ticked on Next",
         two,
         {},
         {{"gb_add_ids", "5.1"}},
         {{"5.1", "5.2"}, {"5.1", "5.2", "5.3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        conf.basket_objects.clear();
        for (const auto& [id, held] : c.sets) conf.basket_objects.insert(id);

        answerSets(c.sets);
        Fields fields = visit({});
        peer.sent();
        if (!c.action.empty()) {
            fields = visit(with(fields, c.action), "path=1.2.6.8&gb_sel=");
            EXPECT_EQ(box, nullptr);
        }
        answerSets(c.sets);
        for (std::size_t i = 0; i < c.sets.size(); ++i) answerUpdate(0);
        try {
            visit(with(fields, with({{"gb_next.y", "1"}}, c.nextExtra)), "path=1.2.6.8&gb_sel=");
            FAIL() << "Next did not switch pages";
        } catch (const cgi::NewPage& page) {
            EXPECT_EQ(page.path.element(3), 2u);
        }
        const auto updates = sentUpdates();
        ASSERT_EQ(updates.size(), c.stored.size());
        std::size_t i = 0;
        for (const auto& [id, held] : c.sets) {
            EXPECT_EQ(updates[i].id, id);
            EXPECT_EQ(updates[i].version, "1.1." + id);
            EXPECT_EQ(updates[i].set, c.stored[i]);
            ++i;
        }
    }
}

TEST_F(Basket, ConflictsAndUnexpectedErrorsAreCountedInTheBox) {
    conf.basket_objects = {"7.1", "7.2", "7.3"};
    const std::map<std::string, std::list<std::string>> sets = {
        {"7.1", {"5.1"}}, {"7.2", {"5.1"}}, {"7.3", {"5.1"}}};
    struct Case {
        std::vector<int32_t> codes;
        std::vector<std::string> messages;
    } cases[] = {
        {{0, 3, 0},
         {"Updating of 1 object(s) failed because the object(s) was modified by another user."}},
        {{5, 3, 1},
         {"Updating of 2 object(s) failed with unexpected errors.",
          "Updating of 1 object(s) failed because the object(s) was modified by another user."}},
    };
    for (const Case& c : cases) {
        answerSets(sets);
        const Fields fields = visit({});
        answerSets(sets);
        for (int32_t code : c.codes) answerUpdate(code);
        visit(with(fields, {{"gb_next", "1"}}), "path=1.2.6.8&gb_sel=");
        ASSERT_NE(box, nullptr);
        const std::string html = widgettest::body(box);
        EXPECT_NE(html.find("Update failed!"), std::string::npos);
        EXPECT_NE(html.find("The operation failed with the following error:"), std::string::npos);
        std::size_t at = 0;
        for (const std::string& message : c.messages) {
            const std::size_t found = html.find(message, at);
            ASSERT_NE(found, std::string::npos) << message;
            at = found;
        }
        if (c.messages.size() == 1) {
            EXPECT_EQ(html.find("unexpected errors"), std::string::npos);
        }
    }
}

TEST_F(Basket, BackStoresNothingEvenAfterChanges) {
    conf.basket_objects = {"7.1"};
    answerSets({{"7.1", {"5.1"}}});
    Fields fields = visit({});
    fields =
        visit(with(fields, {{"gb_remove", "x"}, {"gb_remove_ids", "5.1"}}), "path=1.2.6.8&gb_sel=");
    EXPECT_TRUE(state.inAll.empty());
    peer.sent();
    try {
        visit(with(fields, {{"gb_back.x", "1"}}), "path=1.2.6.8&gb_sel=");
        FAIL();
    } catch (const cgi::NewPage& page) {
        EXPECT_EQ(page.path.element(3), 9u);
    }
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(Basket, AddingWhatIsThereAndRemovingWhatIsNotChangeNothing) {
    conf.basket_objects = {"7.1", "7.2"};
    answerSets({{"7.1", {"5.1", "5.2"}}, {"7.2", {"5.2"}}});
    const Fields fields = visit({});
    visit(with(fields, {{"gb_add", "1"}, {"gb_add_ids", "5.2"}}), "path=1.2.6.8&gb_sel=");
    EXPECT_EQ(state.inAll, IdSet({"5.2"}));
    EXPECT_EQ(state.inSome, IdSet({"5.1"}));
    visit(with(fields, {{"gb_remove", "1"}, {"gb_remove_ids", "5.9"}}), "path=1.2.6.8&gb_sel=");
    EXPECT_EQ(state.inAll, IdSet({"5.2"}));
    EXPECT_EQ(state.inSome, IdSet({"5.1"}));
    // Adding a grey id makes it common.
    visit(with(fields, {{"gb_add", "1"}, {"gb_add_ids", "5.1"}}), "path=1.2.6.8&gb_sel=");
    EXPECT_EQ(state.inAll, IdSet({"5.1", "5.2"}));
    EXPECT_TRUE(state.inSome.empty());
}

TEST_F(Basket, ForgedFieldsEndThePageBeforeAnyRequest) {
    conf.basket_objects = {"7.1"};
    const Fields cases[] = {
        {{"gb", "gb"}, {"gb_baskets", ",7.1:1"}, {"gb_in_all", "5.1\" | x"}},
        {{"gb", "gb"}, {"gb_baskets", ",7.1:1"}, {"gb_in_some", "5.1}"}},
        {{"gb", "gb"}, {"gb_baskets", ",7.1:1"}, {"gb_add", "1"}, {"gb_add_ids", "\""}},
        {{"gb", "gb"}, {"gb_baskets", ",7.1:1"}, {"gb_remove", "1"}, {"gb_remove_ids", "a"}},
        {{"gb", "gb"}, {"gb_baskets", ",7.1:1"}, {"gb_formlink", "5\"1:autoexpand"}},
        // An object the page does not edit, and a forged version.
        {{"gb", "gb"}, {"gb_baskets", ",7.1:1,7.9:1"}, {"gb_next", "1"}},
        {{"gb", "gb"}, {"gb_baskets", ",7.1:1\""}, {"gb_next", "1"}},
    };
    for (const Fields& posted : cases) {
        SCOPED_TRACE(posted.back().second);
        try {
            visit(posted, "path=1.2.6.8&gb_sel=");
            FAIL() << "accepted";
        } catch (const error::EFatal& e) {
            EXPECT_NE(e.text().find("Malformed basket"), std::string::npos) << e.text();
        }
        EXPECT_TRUE(peer.sent().empty());
    }
    EXPECT_THROW(visit({{"gb", "gb"}}, "path=1.2.6.8&gb_sel=1\"2"), error::EFatal);
}

TEST_F(Basket, AnObjectWithoutThePropertyEndsThePage) {
    conf.basket_objects = {"7.1"};
    auto* response = new protocol::SelectResp;
    response->objects.push_back(O("Check", "7.1").take());
    peer.answer(serial++, response);
    try {
        visit({});
        FAIL();
    } catch (const errors::resultnotfound& e) {
        EXPECT_NE(e.text().find("Basket object 7.1 does not have property dependsOn"),
                  std::string::npos);
    }
}

TEST_F(Basket, TheMassUpdateNeedsTheFormToken) {
    conf.basket_objects = {"7.1"};
    answerSets({{"7.1", {"5.1"}}});
    const Fields fields = visit({});
    peer.sent();
    comquery::grantWrites(false);
    answerSets({{"7.1", {"5.1"}}});
    EXPECT_THROW(visit(with(fields, {{"gb_next", "1"}}), "path=1.2.6.8&gb_sel="), error::EFatal);
    EXPECT_TRUE(sentUpdates().empty());
}

TEST_F(Basket, ParameterBasketHandsTheIdsOn) {
    conf.basket_property.clear();
    conf.result_parameter = "checks";
    conf.initial_contents = {"9.2", "9.1"};
    conf.initial_selection = "1.7";
    Fields fields = visit({});
    EXPECT_EQ(state.page.getParameter("gb_sel"), "1.7");
    EXPECT_EQ(fields.front().first, "gb_in_all");
    EXPECT_TRUE(peer.sent().empty());
    try {
        visit(with(fields, {{"gb_next", "1"}, {"gb_add_ids", "9.10"}}), "path=1.2.6.8&gb_sel=1.7");
        FAIL();
    } catch (const cgi::NewPage& page) {
        EXPECT_EQ(page.path.getParameter("checks"), "9.1,9.10,9.2");
    }
    fields = visit(
        with(fields, {{"gb_remove", "1"}, {"gb_remove_ids", "9.1"}, {"gb_remove_ids", "9.2"}}),
        "path=1.2.6.8&gb_sel=1.7");
    try {
        visit(with(fields, {{"gb_next", "1"}}), "path=1.2.6.8&gb_sel=1.7");
        FAIL();
    } catch (const cgi::NewPage& page) {
        EXPECT_TRUE(page.path.hasParameter("checks"));
        EXPECT_EQ(page.path.getParameter("checks"), "");
    }
}

TEST_F(Basket, TreeLinksSelectAndAskForAutoExpansion) {
    conf.basket_property.clear();
    conf.result_parameter = "checks";
    visit({{"gb", "gb"}, {"gb_formlink", "4.2:autoexpand"}}, "path=1.2.6.8&gb_sel=1");
    EXPECT_EQ(state.page.getParameter("gb_sel"), "4.2");
    EXPECT_TRUE(state.autoexpand);
    visit({{"gb", "gb"}, {"gb_formlink", "4.3"}}, "path=1.2.6.8&gb_sel=1&autoexpand=yes");
    EXPECT_EQ(state.page.getParameter("gb_sel"), "4.3");
    EXPECT_TRUE(state.autoexpand);
    EXPECT_FALSE(state.page.hasParameter("autoexpand"));
    visit({{"gb", "gb"}}, "path=1.2.6.8&gb_sel=4.4");
    EXPECT_FALSE(state.autoexpand);
    EXPECT_EQ(state.page.getParameter("gb_sel"), "4.4");
}

TEST(BasketNames, SeparatorsAndTheDefaultProperties) {
    bool first = true;
    EXPECT_EQ(next_separator(first), "");
    EXPECT_FALSE(first);
    EXPECT_EQ(next_separator(first), " | ");
    TreeLabelNames names;
    EXPECT_EQ(names.properties(),
              "treeLabel, snmpType, remoteType, checkType, isSpecialArrayEntry, nodeClasses");
}

TEST_F(Basket, LongLabelsWaitOnlyWhenAnEntryIsNamed) {
    NodeClassHierarchy hierarchy;
    const cgi::pagepath page = cgi::pagepath::fromQuery("path=1.2");
    {
        LongLabelNames names;
        names.select({});
        ++serial;
        EXPECT_EQ(peer.sent().size(), 1u);
        // Never named: never awaited, so nothing is read.
    }
    EXPECT_FALSE(peer.stream().readYet);

    // The first request's answer comes on the way to the second's.
    peer.answer(0, new protocol::SelectResp);
    LongLabelNames names;
    names.select({"9.1", "9.2"});
    auto* response = new protocol::SelectResp;
    O check("Check", "9.1");
    check.text("longLabel", "Disk C");
    response->objects.push_back(check.take());
    peer.answer(serial++, response);
    const basket_name_t found = names.name("9.1", page, hierarchy);
    EXPECT_EQ(found.id, "9.1");
    EXPECT_EQ(found.label, "Disk C");
    EXPECT_NE(found.icon, nullptr);
    // The deleted object: an empty name without icon.
    const basket_name_t gone = names.name("9.2", page, hierarchy);
    EXPECT_EQ(gone.id, "");
    EXPECT_EQ(gone.icon, nullptr);
}

TEST_F(Basket, TreeRowsWithoutTreeLabelFailTheRequest) {
    NodeClassHierarchy hierarchy;
    auto* response = new protocol::SelectResp;
    response->objects.push_back(O("Check", "9.1").take());
    peer.answer(0, response);
    tqlquery::Select select("9.1", ".", 0u);
    peer.session->send(select);
    peer.session->await(select);
    TreeLabelNames names;
    EXPECT_ANY_THROW(names.name(select.find_result("9.1"), cgi::pagepath(), hierarchy));
}

}  // namespace

namespace {

TEST_F(Basket, NodeClassesLoadOncePerRequest) {
    NodeClassHierarchy hierarchy;
    auto* response = new protocol::SelectResp;
    O root("Domain", "1");
    root.child(
        O("Domain", "1.2")
            .child(O("NodeClass", "5.1").text("longLabel", "Servers").ids("inheritsFrom", {})));
    response->objects.push_back(root.take());
    peer.answer(serial++, response);
    try {
        load_domain_nodeclasses(hierarchy, "1.2");
    } catch (const error::Exception& e) {
        FAIL() << e.text();
    }
    const auto sent = peer.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* request = dynamic_cast<const protocol::Request*>(sent.front().get());
    const auto* select = dynamic_cast<const protocol::SelectReq*>(request->req.get());
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->rootIds.front(), "1.1");
    EXPECT_EQ(hierarchy.classes.count("5.1"), 1u);
    // Classes found: a later load for another domain sends nothing.
    load_domain_nodeclasses(hierarchy, "1.7");
    EXPECT_TRUE(peer.sent().empty());
    NodeClassHierarchy fresh;
    EXPECT_THROW(load_domain_nodeclasses(fresh, "1\"} | x"), error::Exception);
    EXPECT_TRUE(peer.sent().empty());
}

}  // namespace
