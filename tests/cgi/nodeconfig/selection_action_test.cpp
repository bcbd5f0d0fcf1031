// The bulk actions on a node's selected checks against a scripted server:
// the button and selection handling of the first post, the discarding of
// overrides per check, and forged selections.
#include "cgi/nodeconfig/selection_action.h"

#include "cgi/nodeconfig/discard.h"
#include "common/errors.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"
#include "tql/value_codec.h"

namespace {

using namespace nodeconfigtest;

// The page has five path elements. The tests reach its sub pages with child(n), which adds a
// sixth, so kBulk.child(1) is 1.2.2.4.10.1, and the way back drops the last element and gives
// 1.2.2.4.
const cgi::pagepath kBulk =
    cgi::pagepath::fromQuery("path=1.2.2.4.10&node=1.30&chkroot=1.32&tree=yes");

class SelectionAction : public NodeConfigTest {};

TEST_F(SelectionAction, SelectionPhrase) {
    EXPECT_EQ(nodeconfig::selection_phrase(1), "the one selected check");
    EXPECT_EQ(nodeconfig::selection_phrase(3), "all of the 3 selected checks");
    // Only 1 takes the singular wording; 0 falls to the plural like other numbers.
    EXPECT_EQ(nodeconfig::selection_phrase(0), "all of the 0 selected checks");
}

TEST_F(SelectionAction, NothingTickedAsksForASelectionWhicheverButton) {
    // "nothing" is no known button, yet it gets the same page as the real ones: the empty
    // selection is noticed before the button is looked at. With a check selected, a missing button
    // is an EFatal instead, see NoButtonIsAnInternalError.
    for (const char* button : {"dis_ovr", "del_sel", "depend", "tags", "to_class", "nothing"}) {
        // Posted fields add up, so each round has to start from an empty form.
        cgi::formFields().clear();
        post(button, "");
        const std::string out = html(nodeconfig::node_check_selection_action(kBulk));
        EXPECT_TRUE(contains(out, "Select checks first")) << button;
        EXPECT_TRUE(contains(
            out, "Please go back and select one or more checks before retrying this action."));
        EXPECT_TRUE(contains(out, "back.png")) << out;
        // The back link drops the .10 of kBulk but keeps node and chkroot, so the user returns to
        // the same place in the tree.
        EXPECT_TRUE(contains(out, "index.cgi?path=1.2.2.4&amp;chkroot=1.32&amp;node=1.30")) << out;
    }
    // The page is made from the form alone; no query is sent for an empty selection.
    EXPECT_TRUE(server.log.empty());
}

TEST_F(SelectionAction, DiscardAsksFirstWithTheSelectionInHiddenFields) {
    struct Case {
        std::vector<std::string> ids;
        std::string button;  // as posted: the name or an image button's click
        std::string phrase;
    };
    // A browser posts the click on an image button as name.x and name.y. Either one alone has to
    // count as the button, as does the plain name.
    const Case cases[] = {
        {{"1.30.1"}, "dis_ovr", "the one selected check"},
        {{"1.30.1", "1.30.2", "1.30.3"}, "dis_ovr.x", "all of the 3 selected checks"},
        {{"1.30.1", "1.30.2"}, "dis_ovr.y", "all of the 2 selected checks"},
    };
    for (const Case& c : cases) {
        cgi::formFields().clear();
        post(c.button, "4");
        for (const std::string& id : c.ids) post("sel", id);
        const std::string out = html(nodeconfig::node_check_selection_action(kBulk));
        EXPECT_TRUE(contains(out, "Please confirm")) << out;
        EXPECT_TRUE(
            contains(out, "Do you want to discard all overridden settings on " + c.phrase + "?"))
            << out;
        // One hidden field per check: counting them shows that no id is lost or doubled on the way
        // to the confirming post.
        EXPECT_EQ(occurrences(out, "name=\"sel\""), static_cast<int>(c.ids.size())) << out;
        // The form posts to sixth element 1, the sub page that does the discarding in the tests
        // further down. The link in the next check leads out to the page above without changing
        // anything.
        EXPECT_TRUE(contains(out, "action=\"index.cgi?path=1.2.2.4.10.1&amp;")) << out;
        EXPECT_TRUE(contains(out, "href=\"index.cgi?path=1.2.2.4&amp;")) << out;
    }
    EXPECT_TRUE(server.log.empty());
}

TEST_F(SelectionAction, DependAndTagsRedirectWithTheSelectionInPostedOrder) {
    // Objects that carry tags, as the groups of SNMP checks do.
    server.handler = [](const Seen&) -> protocol::BerValue* {
        std::vector<O> checks;
        for (const char* id : {"1.30.9", "1.30.1", "1.30.5"}) {
            // The property is there but null, which is enough to count as a check with tags. The
            // setter returns an lvalue and O holds a unique_ptr, so the move is needed to get it
            // into the vector.
            checks.push_back(std::move(O("Check", id).null("manualTags", 8)));
        }
        return selectAnswer(std::move(checks));
    };
    // Each button has its own sixth element, 3 for the dependencies and 4 for the tags.
    for (const auto& [button, element] :
         std::vector<std::pair<std::string, std::string>>{{"depend", "3"}, {"tags.x", "4"}}) {
        cgi::formFields().clear();
        post(button, "1");
        for (const char* id : {"1.30.9", "1.30.1", "1.30.5"}) post("sel", id);
        const std::string target =
            redirectOf([&] { nodeconfig::node_check_selection_action(kBulk); });
        // The ids are joined by blanks, which the URL carries as "+". They stay in posted order,
        // 9, 1, 5, and are not sorted; tree=yes is carried along from kBulk.
        EXPECT_EQ(target, "index.cgi?path=1.2.2.4.10." + element +
                              "&chkroot=1.32&node=1.30&selection=1.30.9+1.30.1+1.30.5&tree=yes");
    }
}

// A network check has no tags: the page says so in place of a basket it
// could not write.
TEST_F(SelectionAction, TagsOfAnotherCheckAreRefusedOnThePage) {
    server.handler = [](const Seen&) -> protocol::BerValue* {
        std::vector<O> checks;
        checks.push_back(std::move(O("Check", "1.30.1").null("manualTags", 8)));
        // This check lacks manualTags altogether, while 1.30.1 has it as null. One such check in
        // the selection is enough to refuse the whole page.
        checks.push_back(std::move(O("Check", "1.30.2")));
        return selectAnswer(std::move(checks));
    };
    post("tags.x", "1");
    for (const char* id : {"1.30.1", "1.30.2"}) post("sel", id);
    const std::string out = html(nodeconfig::node_check_selection_action(kBulk));
    EXPECT_TRUE(contains(out, "No tags for these checks")) << out;
    EXPECT_TRUE(contains(out, "Tags can only be set on the groups of SNMP checks")) << out;
}

TEST_F(SelectionAction, NoButtonIsAnInternalError) {
    // With a check selected the request gets past the "Select checks first" page and reaches the
    // choice by button, where nothing matches.
    post("sel", "1.30.1");
    try {
        nodeconfig::node_check_selection_action(kBulk);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "No button pressed in node_check_selection_action");
    }
}

TEST_F(SelectionAction, DeletionPostWithoutSelectionGoesToTheDeletionPage) {
    comquery::grantWrites(true);
    // The confirmation page posts its ids as delobjects and not as sel. This must be recognised
    // before the empty selection is, or the deletion would end on "Select checks first". Ids and
    // versions are blank-separated lists that belong together by position: 1.30.1 with 4.1, 1.30.2
    // with 4.2.
    post("delobjects", "1.30.1 1.30.2");
    post("versions", "4.1 4.2");
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.kind == "delete") return seen.id == "1.30.2" ? refusal(3) : erased();
        return emptyAnswer();
    };
    const std::string out = html(nodeconfig::node_check_selection_action(kBulk));
    EXPECT_FALSE(contains(out, "Select checks first"));
    EXPECT_TRUE(contains(out, "Delete failed!")) << out;
    // Both deletions are sent, and the one refusal is enough to make the page report a failure.
    EXPECT_EQ(server.count("delete"), 2u);
}

TEST_F(SelectionAction, DeleteButtonShowsTheConfirmation) {
    post("del_sel", "");
    post("sel", "1.30.1");
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        // The page also loads the layout, so the handler has to tell that query from the one for
        // the checks.
        if (isLayoutLoad(seen)) return layoutAnswer("Check");
        return selectAnswer(O("Check", "1.30.1").text("longLabel", "disk"));
    };
    const std::string out = html(nodeconfig::node_check_selection_action(kBulk));
    // The id comes back under the field name that
    // DeletionPostWithoutSelectionGoesToTheDeletionPage posts, which closes the circle between the
    // two pages.
    EXPECT_TRUE(contains(out, "value=\"1.30.1\" name=\"delobjects\"")) << out;
}

TEST_F(SelectionAction, UnknownSixthElementIsTheInterfaceError) {
    post("sel", "1.30.1");
    // The interface error ends the process, so the call runs in a death test's child process. The
    // empty pattern accepts whatever is written to stderr; only the exit code 1 counts.
    EXPECT_EXIT(nodeconfig::node_check_selection_action(kBulk.child(7)),
                ::testing::ExitedWithCode(1), "");
}

TEST_F(SelectionAction, ForgedSelectionSendsNothing) {
    // None of these is an id of digits and dots: three hold characters with a meaning in the query
    // language, and one is empty.
    for (const char* forged : {"1.30\"} | Node", "1}", "1|2", ""}) {
        for (const cgi::pagepath& page : {kBulk, kBulk.child(1), kBulk.child(2)}) {
            cgi::formFields().clear();
            post("dis_ovr", "");
            // A well-formed class, so that on the sub pages the exception can only come from the
            // selection.
            post("class", "5.1");
            // A good id goes first: each id has to be checked, not just the first one.
            post("sel", "1.30.1");
            post("sel", forged);
            EXPECT_THROW(nodeconfig::node_check_selection_action(page), error::EParseError)
                << forged;
        }
        cgi::formFields().clear();
        post("to_class", "yes");
        post("sel", "1.30.1");
        post("class", forged);
        // The empty string is left out here; only the selection is expected to refuse it.
        if (*forged != '\0') {
            EXPECT_THROW(nodeconfig::node_check_selection_action(kBulk), error::EParseError);
        }
        cgi::pagepath page = kBulk;
        page.setParameter("node", forged);
        if (*forged != '\0') {
            EXPECT_THROW(nodeconfig::node_check_selection_action(page), error::EParseError);
        }
    }
    // Holds over all rounds: the ids are checked before the first query is built from them.
    EXPECT_TRUE(server.log.empty());
}

// ---- discarding ----

constexpr uint32_t kComputedRef = 7 | 0x80000;
// A type word is the value type in the low bits, here 1 for a boolean and 7 for a reference, with
// attribute bits above it. The discarding leaves properties with 0x80000 out of its updates.
constexpr uint32_t kComputedBool = 1 | 0x80000;
// On a property in an answer this bit says the value is inherited and thus no override. In an
// update the code sets it to give an override up.
constexpr uint32_t kInherited = 0x80000000u;

TEST_F(SelectionAction, DiscardingHandlesEachCheckOnItsOwn) {
    comquery::grantWrites(true);
    // 1.30.1: overrides and a rule of its own; 1.30.2: unknown; 1.30.3: no
    // class; 1.30.4: only an own rule; 1.30.5: nothing; 1.30.6: refused
    // with an "Updating:" line; 1.30.7: an inherited event it changed.
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        // This has to come before the general select branch, which would match the label query
        // too. Only 1.30.6 gets a label, so the messages about the other checks fall back to the
        // id.
        if (seen.pattern == pattern(".[longLabel]")) {
            std::vector<O> labels;
            labels.push_back(std::move(O("Check", "1.30.6").text("longLabel", "six")));
            return selectAnswer(std::move(labels));
        }
        if (seen.kind == "select") {
            std::vector<O> checks;
            // Of these properties only description is an override: inherits and anyOverridden are
            // computed, frequency is already inherited and rescan is null. The update therefore
            // names description alone.
            O one("Check", "1.30.1");
            one.typed("inherits", kComputedRef, std::string("9.1"))
                .text("description", "mine")
                .typed("frequency", 2u | kInherited, 60u)
                .null("rescan", 9)
                .typed("anyOverridden", kComputedBool, true);
            // hasInherits is false, so the rule has nothing to fall back to and is deleted instead
            // of reset.
            one.child(
                O("LogCheckRule", "1.30.1.1").tag(1).typed("hasInherits", kComputedBool, false));
            checks.push_back(std::move(one));
            checks.push_back(std::move(O("Check", "1.30.3").null("inherits", kComputedRef)));
            O four("Check", "1.30.4");
            four.typed("inherits", kComputedRef, std::string("9.4"));
            four.child(
                O("LogCheckRule", "1.30.4.1").tag(1).typed("hasInherits", kComputedBool, false));
            checks.push_back(std::move(four));
            // Nothing but the computed reference to its class, so no change is sent and the page
            // warns.
            checks.push_back(std::move(
                O("Check", "1.30.5").typed("inherits", kComputedRef, std::string("9.5"))));
            checks.push_back(std::move(O("Check", "1.30.6")
                                           .typed("inherits", kComputedRef, std::string("9.6"))
                                           .text("description", "x")));
            O seven("Check", "1.30.7");
            seven.typed("inherits", kComputedRef, std::string("9.7"));
            // The event lies three levels below the check, so the search for overrides has to go
            // down through the plan. As hasInherits is true, its start is reset and the event is
            // kept.
            O plan("Plan", "1.30.7.1");
            plan.child(O("WeekPlanner", "1.30.7.2")
                           .child(O("Event", "1.30.7.3")
                                      .tag(1)
                                      .typed("hasInherits", kComputedBool, true)
                                      .text("start", "8:00")));
            seven.child(std::move(plan));
            checks.push_back(std::move(seven));
            return selectAnswer(std::move(checks));
        }
        if (seen.kind == "update" && seen.id == "1.30.6") {
            // The page replaces the "Updating:" line with the label of the check and shows only
            // the reason after it.
            return refusal(3, {"Updating: 1.30.6", "Someone else has updated the object"});
        }
        if (seen.kind == "update") return updated();
        return erased();
    };
    for (const char* id : {"1.30.1", "1.30.2", "1.30.3", "1.30.4", "1.30.5", "1.30.6", "1.30.7"}) {
        post("sel", id);
    }
    const std::string out = html(nodeconfig::node_check_selection_action(kBulk.child(1)));

    ASSERT_GE(server.log.size(), 1u);
    EXPECT_EQ(server.log[0].pattern,
              pattern(".$! > (" + nodeconfig::discard_selector("! =1") + ")"));
    // Every change goes out before the first answer is awaited.
    ASSERT_GE(server.batches.size(), 2u);
    // The first batch is the query. The second holds 2 changes for 1.30.1, 2 for 1.30.4, 1 for
    // 1.30.6 and 2 for 1.30.7, which makes 7.
    EXPECT_EQ(server.batches[1], 7u);
    std::vector<std::string> changes;
    for (const Seen& s : server.log) {
        if (s.kind == "select") continue;
        std::string line = s.kind + " " + s.id;
        for (const protocol::Property* p : s.properties) {
            // "^" stands for the inherited bit, so the expected list also shows that each property
            // is sent as given up and not as a new value.
            line += " " + p->name + ((p->type & kInherited) != 0 ? "^" : "");
        }
        changes.push_back(line);
    }
    // Within a check the changes to its parts come first and the check itself last. 1.30.4 and
    // 1.30.7 are updated without a property, because only something below them changed.
    EXPECT_EQ(changes, (std::vector<std::string>{"delete 1.30.1.1", "update 1.30.1 description^",
                                                 "delete 1.30.4.1", "update 1.30.4",
                                                 "update 1.30.6 description^",
                                                 "update 1.30.7.3 start^", "update 1.30.7"}));
    EXPECT_TRUE(contains(out, "Discarding failed")) << out;
    // The three are 1.30.1, 1.30.4 and 1.30.7. One refused check turns the title into a failure,
    // but the successes are still counted.
    EXPECT_TRUE(contains(out, "Successfully discarded overridden settings for 3 checks")) << out;
    EXPECT_TRUE(contains(out, "Could not update: six: Someone else has updated the object"));
    // The server's answer simply lacks 1.30.2; a selected id without an object is taken as
    // deleted.
    EXPECT_TRUE(contains(out, "Warning: 1.30.2: Lost check, probably deleted very recently."));
    EXPECT_TRUE(contains(
        out, "Warning: 1.30.3: Not related to any NodeClass, no overridden setting to discard."));
    EXPECT_TRUE(contains(out, "Warning: 1.30.5: No overridden setting to discard.")) << out;
}

TEST_F(SelectionAction, DiscardingThreeChecksWithoutTrouble) {
    comquery::grantWrites(true);
    server.handler = [](const Seen& seen) -> protocol::BerValue* {
        if (seen.kind == "update") return updated();
        std::vector<O> checks;
        for (const char* id : {"1.30.1", "1.30.2", "1.30.3"}) {
            // The name x means nothing to the page: a property with a value and without the
            // inherited bit counts as an override.
            checks.push_back(std::move(
                O("Check", id).typed("inherits", kComputedRef, std::string("9.1")).text("x", "y")));
        }
        return selectAnswer(std::move(checks));
    };
    for (const char* id : {"1.30.1", "1.30.2", "1.30.3"}) post("sel", id);
    const std::string out = html(nodeconfig::node_check_selection_action(kBulk.child(1)));
    EXPECT_TRUE(contains(out, "Discarding successful")) << out;
    EXPECT_TRUE(contains(out, "Successfully discarded overridden settings for 3 checks"));
    // No label query without errors or warnings.
    EXPECT_EQ(server.count("select"), 1u);
}

TEST_F(SelectionAction, DiscardingWithoutTheFormTokenChangesNothing) {
    server.handler = [](const Seen&) -> protocol::BerValue* {
        return selectAnswer(O("Check", "1.30.1")
                                .typed("inherits", kComputedRef, std::string("9.1"))
                                .text("x", "y"));
    };
    post("sel", "1.30.1");
    // There is no grantWrites here. The query is still answered, so an override is found, and the
    // exception comes before an update reaches the server.
    EXPECT_THROW(nodeconfig::node_check_selection_action(kBulk.child(1)), error::EFatal);
    EXPECT_EQ(server.count("update"), 0u);
}

}  // namespace
