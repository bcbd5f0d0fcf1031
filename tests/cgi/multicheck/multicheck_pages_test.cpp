// The MultiCheck frame, the series pages and the quick MultiCheck against
// a scripted server: tabs per path, the series list editable and
// inherited, the refusals of a choice that cannot make a series, and the
// request sequence of the quick creation.
#include "cgi/nodeclass/multicheck/multicheck_pages.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "cgi/widgets/dialog.h"
#include "common/errors.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"
#include "tql/value_codec.h"

namespace {

using namespace nodeconfigtest;

// Runs fn in a child process, because the error page ends the process instead of returning. The
// check passes if that child exits with code 1. Page output goes to /dev/null, and a failed
// redirection aborts, which is a death by signal and so fails the check. What fn changes in memory
// stays in the child and is not seen by the test.
template <class F>
void expectErrorPage(F&& fn, const std::string& what) {
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            fn();
        },
        ::testing::ExitedWithCode(1), "")
        << what;
}

// Builds the vector by moving the arguments in, in argument order; an initializer list would have
// to copy them. An lvalue argument is moved from as well, so pass temporaries or objects that are
// finished with.
template <class... T>
std::vector<O> list(O&& first, T&&... rest) {
    std::vector<O> out;
    out.push_back(std::move(first));
    (out.push_back(std::move(rest)), ...);
    return out;
}
// Moves the children into the parent in vector order and hands the parent back by value, so a
// whole answer can be written as one expression. The parent argument is left moved-from.
O with(O&& parent, std::vector<O> children) {
    for (O& child : children) parent.child(std::move(child));
    return std::move(parent);
}

// Both labels carry the same text, so an expectation on the text holds whichever of the two a page
// shows.
O check(const std::string& id, const std::string& label) {
    O c("Check", id);
    c.text("longLabel", label).text("treeLabel", label);
    return c;
}

// The MultiCheck 1.4 of node 1.3 with two series: "b curve" draws two
// checks, "a curve" has no expression yet.
O multiCheckWithSeries() {
    O b("Series", "1.4.2");
    b.text("treeLabel", "b curve").ref("expression", "1.4.2.1");
    b.child(std::move(O("MultiCheckExpression", "1.4.2.2").ids("check", {"1.3.7", "1.3.5"})));
    b.child(std::move(O("SumExpression", "1.4.2.1").ids("terms", {"1.4.2.2"})));
    O a("Series", "1.4.1");
    a.text("treeLabel", "a curve").null("expression", 7);
    O m("MultiCheck", "1.4");
    m.text("treeLabel", "traffic");
    // The series with the later label goes in first, so a list that merely kept the order of the
    // answer would fail the sorting test.
    m.child(std::move(b)).child(std::move(a));
    return m;
}

class MultiCheckPages : public PatternAnswers {
  protected:
    MultiCheckPages() : PatternAnswers("Series") {}
    // Turns a scripted object into the client-side object that the page functions take, without a
    // request to the server; the log therefore holds just what the page itself sends.
    static std::unique_ptr<tqlquery::Object> object(const O& built) {
        return std::make_unique<tqlquery::Object>(built.message());
    }

    // Fills the picker argument in tests that make no claim about the picker; it leaves the basket
    // as it was handed over.
    const multicheck::BasketConfigure noPicker = [](multicheck::BasketPicker&,
                                                    const cgi::pagepath&) {};
};

// The scripted answer is registered under this query text, so a change to the attributes or
// expression classes the series list asks for has to be repeated here.
const char* const kSeriesQuery =
    ".$ > Series$[treeLabel, expression] > (CheckExpression[check] | "
    "MultiCheckExpression[check] | SumExpression[terms])";

TEST_F(MultiCheckPages, TheTabsLinkFromTheFirstFiveElementsAndLightTheShownTab) {
    const struct {
        const char* path;
        bool editable;
        const char* lit;
    } cases[] = {
        {"1.2.2.4.12", true, "series_down.png"},     {"1.2.2.4.12.2", true, "series_down.png"},
        {"1.2.2.4.12.2.3", true, "series_down.png"}, {"1.2.2.4.12.1", true, "edit_check_down.png"},
        {"1.2.6.9.5.2.1", true, "series_down.png"},  {"1.2.2.4.12", false, "series_down.png"},
    };
    for (const auto& c : cases) {
        const std::string bar = html(multicheck::multicheck_tabs(
            path(std::string("path=") + c.path + "&check=1.4&node=1.3"), c.editable));
        EXPECT_TRUE(contains(bar, c.lit)) << c.path << bar;
        // Cuts the path to its first five elements by length: 9 characters under 1.2.6, as in
        // 1.2.6.9.5, and 10 for the others, as in 1.2.2.4.12. A new case whose elements have other
        // widths needs its own length.
        const std::string base =
            std::string(c.path).substr(0, std::string(c.path).rfind("1.2.6", 0) == 0 ? 9 : 10);
        // The edit link, base plus .1, must be there exactly when the MultiCheck is editable. The
        // tab's text stays in both cases, which the order check below relies on.
        EXPECT_EQ(contains(bar, "path=" + base + ".1"), c.editable) << c.path << bar;
        EXPECT_TRUE(contains(bar, "path=" + base + ".2")) << c.path << bar;
        EXPECT_TRUE(inOrder(bar, {"Edit MultiCheck", "Series"})) << bar;
    }
}

// An absent hasInherits counts as not inheriting. The last case has the same true flag as the one
// before it but is a class configuration, and there the flag does not block editing.
TEST_F(MultiCheckPages, EditableUnlessANodesMultiCheckInherits) {
    EXPECT_TRUE(multicheck::multicheck_editable(*object(O("MultiCheck", "1.4"))));
    EXPECT_TRUE(multicheck::multicheck_editable(
        *object(O("MultiCheck", "1.4").boolean("hasInherits", false))));
    EXPECT_FALSE(multicheck::multicheck_editable(
        *object(O("MultiCheck", "1.4").boolean("hasInherits", true))));
    EXPECT_TRUE(multicheck::multicheck_editable(
        *object(O("NodeClassMultiCheckConfig", "1.4").boolean("hasInherits", true))));
}

TEST_F(MultiCheckPages, TheSeriesListSortsSeriesAndChecksAndOffersTheAdditions) {
    onSelect(kSeriesQuery, [] { return selectAnswer(multiCheckWithSeries()); });
    // The answer comes in the order z disk, cpu, and the ids also put z disk first. The page must
    // still show cpu before z disk, which proves that the checks are sorted by label.
    onSelect(std::string(".[longLabel, ") + "snmpType, remoteType, checkType, isSpecialArrayEntry]",
             [] { return selectAnswer(list(check("1.3.5", "z disk"), check("1.3.7", "cpu"))); });
    const auto mc = object(O("MultiCheck", "1.4").text("treeLabel", "traffic"));
    const cgi::pagepath at = path("path=1.2.2.4.12.2&check=1.4&node=1.3");
    std::string out = html(multicheck::series_list(at, *mc, true, noPicker));
    // The series without an expression still gets a row, with &nbsp; in its checks cell. Since the
    // texts are searched in order, each series' actions must also follow its own name.
    EXPECT_TRUE(
        inOrder(out, {"Name", "Checks", "Options", "a curve", "&nbsp;", "[Edit]", "b curve", "cpu",
                      "z disk", "[Edit]", "[Delete]", "Add curve representing a single check",
                      "Add curve representing the sum of multiple checks", "back.png"}))
        << out;
    // The seventh path element selects the action on the series page: 3 edits, 4 deletes and 1
    // opens the picker for a new series. The ampersands are escaped because the links stand in
    // HTML attributes.
    EXPECT_TRUE(contains(out, "path=1.2.2.4.12.2.3&amp;check=1.4&amp;node=1.3&amp;series=1.4.1"))
        << out;
    EXPECT_TRUE(contains(out, "path=1.2.2.4.12.2.4&amp;check=1.4&amp;node=1.3&amp;series=1.4.2"))
        << out;
    EXPECT_TRUE(contains(out, "path=1.2.2.4.12.2.1&amp;check=1.4&amp;mctype=sum&amp;node=1.3"))
        << out;
    // Back leads to the node's check list.
    EXPECT_TRUE(contains(out, "href=\"index.cgi?path=1.2.2.4&amp;node=1.3\"")) << out;
    const std::vector<Seen> sent = selectsSent();
    ASSERT_EQ(sent.size(), 2u);
    // One query fetches the labels for the whole list. Its roots are in ascending order although
    // the expression names 1.3.7 before 1.3.5.
    EXPECT_EQ(sent[1].roots, (std::vector<std::string>{"1.3.5", "1.3.7"}));

    // The same page without the right to edit: rows, sorting and the way back stay, while the row
    // actions and the additions go.
    out = html(multicheck::series_list(at, *mc, false, noPicker));
    EXPECT_FALSE(contains(out, "[Edit]"));
    EXPECT_FALSE(contains(out, "[Delete]"));
    EXPECT_FALSE(contains(out, "Add curve"));
    EXPECT_TRUE(inOrder(out, {"a curve", "b curve", "cpu", "z disk", "back.png"})) << out;
}

TEST_F(MultiCheckPages, AMultiCheckWithoutSeriesShowsTheHeaderAndTheAdditions) {
    onSelect(kSeriesQuery,
             [] { return selectAnswer(O("MultiCheck", "1.4").text("treeLabel", "traffic")); });
    const auto mc = object(O("MultiCheck", "1.4"));
    const std::string out = html(
        multicheck::series_list(path("path=1.2.2.4.12.2&check=1.4&node=1.3"), *mc, true, noPicker));
    EXPECT_TRUE(inOrder(
        out, {"Name", "Checks", "Options", "Add curve representing a single check", "back.png"}))
        << out;
    const std::vector<Seen> sent = selectsSent();
    ASSERT_EQ(sent.size(), 2u);
    // With no series there are no checks to name, yet the label query is still sent, with an empty
    // root list. The count of two requests depends on that.
    EXPECT_TRUE(sent[1].roots.empty());
}

// A sum needs at least one check and a single series exactly one, so none and two are both refused
// for the latter. In chk=,, the commas enclose no id, and the choice counts as empty.
TEST_F(MultiCheckPages, AChoiceThatCannotMakeTheSeriesIsRefusedBeforeAnythingIsCreated) {
    const auto mc = object(O("MultiCheck", "1.4"));
    const struct {
        const char* query;
        const char* text;
    } cases[] = {
        {"mctype=sum", "You must select at least one check to be part of the sum series"},
        {"mctype=sum&chk=,,", "You must select at least one check to be part of the sum series"},
        {"mctype=single", "exactly one check"},
        {"mctype=single&chk=1.3.5,1.3.7", "exactly one check"},
    };
    for (const auto& c : cases) {
        const std::string out = html(multicheck::series_save_checks(
            path(std::string("path=1.2.2.4.12.2.2&check=1.4&node=1.3&") + c.query), *mc));
        EXPECT_TRUE(contains(out, "Check selection error")) << c.query << out;
        EXPECT_TRUE(contains(out, c.text)) << c.query << out;
        // Back to the picker.
        EXPECT_TRUE(contains(out, "path=1.2.2.4.12.2.1")) << out;
    }
    // An unknown kind is raised as an exception and not shown as a selection page, even though a
    // check was chosen.
    try {
        multicheck::series_save_checks(path("path=1.2.2.4.12.2.2&check=1.4&mctype=ratio&chk=1.3"),
                                       *mc);
        ADD_FAILURE() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Unknown series_type: ratio");
    }
    // Covers the refusals and the unknown kind together: the choice is judged before the first
    // request, so not even a template has been read.
    EXPECT_TRUE(server.log.empty());
}

TEST_F(MultiCheckPages, ASingleSeriesOpensItsFormNamedAfterTheCheck) {
    onSelect(". > Series#!", [] {
        return selectAnswer(
            with(O("MultiCheck", "1.4"), list(std::move(O("Series", "1.4.0").flags(2)))));
    });
    onSelect(".[longLabel]", [] { return selectAnswer(check("1.3.5", "eth0 in")); });
    const auto mc = object(O("MultiCheck", "1.4"));
    // The commas around 1.3.5 add no entries, so this is exactly one check and passes the rule for
    // single series.
    const std::string out = html(multicheck::series_save_checks(
        path("path=1.2.2.4.12.2.2&check=1.4&node=1.3&mctype=single&chk=,1.3.5,"), *mc));
    EXPECT_TRUE(contains(out, "value=\"eth0 in\"")) << out;
    EXPECT_TRUE(contains(out, "Create")) << out;
    std::vector<std::string> roots;
    // Records the first root of each query, which shows the order: first the template below
    // MultiCheck 1.4, then the label of check 1.3.5 for the name field. front() needs every logged
    // query to have a root.
    for (const Seen& s : selectsSent()) roots.push_back(s.roots.front());
    EXPECT_EQ(roots, (std::vector<std::string>{"1.4", "1.3.5"}));

    // Registering the same query again replaces the earlier answer. With two templates the choice
    // is ambiguous, so the creation stops; using mctype=sum shows that this rule is not tied to
    // single series.
    onSelect(". > Series#!", [] {
        return selectAnswer(
            with(O("MultiCheck", "1.4"), list(std::move(O("Series", "1.4.0").flags(2)),
                                              std::move(O("Series", "1.4.9").flags(2)))));
    });
    try {
        multicheck::series_save_checks(path("path=1.2.2.4.12.2.2&check=1.4&mctype=sum&chk=1.3.5"),
                                       *mc);
        ADD_FAILURE() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Got 2 tempates to MultiCheck");
    }
}

TEST_F(MultiCheckPages, TheCreatedSeriesGetsItsChecksAndTheListFollows) {
    comquery::grantWrites(true);
    onSelect(".*!", [] {
        return selectAnswer(std::move(O("Series", "1.4.3").null("expression", 7).version("2.1")));
    });
    int created = 0;
    writes["create"] = [&created](const Seen&) {
        return nodeconfigtest::created("1.4.3." + std::to_string(++created));
    };
    writes["update"] = [](const Seen&) { return updated(); };
    const auto mc = object(O("MultiCheck", "1.4"));
    // With series_id the series already exists, so it is read and then filled. The redirect drops
    // the last path element, chk and series_id, which leads back to the series list.
    EXPECT_EQ(redirectOf([&] {
                  multicheck::series_save_checks(
                      path("path=1.2.2.4.12.2.2&check=1.4&node=1.3&mctype=sum&chk=1.3.5,1.3.7&"
                           "series_id=1.4.3"),
                      *mc);
              }),
              "index.cgi?path=1.2.2.4.12.2&check=1.4&mctype=sum&node=1.3");
    // Two expressions are created, and the update follows once the server has given both their
    // ids.
    EXPECT_EQ(server.kinds(), (std::vector<std::string>{"select", "create", "create", "update"}));
}

TEST_F(MultiCheckPages, EditingASingleSeriesNeverShowsThePicker) {
    layoutClass = "Series";
    onSelect(".*!", [] {
        return selectAnswer(with(
            std::move(O("Series", "1.4.1").ref("expression", "1.4.1.1").text("name", "cpu curve")),
            list(std::move(O("CheckExpression", "1.4.1.1").ref("check", "1.3.5")))));
    });
    // Stays false if the page goes straight to the form. The series' CheckExpression marks it as
    // single, and a single series has no set of checks to pick.
    bool picked = false;
    const multicheck::BasketConfigure picker = [&picked](multicheck::BasketPicker&,
                                                         const cgi::pagepath&) { picked = true; };
    const std::string out =
        html(multicheck::series_edit(path("path=1.2.2.4.12.2.3&check=1.4&series=1.4.1"), picker));
    EXPECT_FALSE(picked);
    EXPECT_TRUE(contains(out, "Edit")) << out;
}

TEST_F(MultiCheckPages, ASumSeriesIsPickedAsASumWhateverKindWasAddedLast) {
    onSelect(".*!", [] {
        return selectAnswer(
            with(std::move(O("Series", "1.4.2").ref("expression", "1.4.2.1")),
                 list(std::move(O("SumExpression", "1.4.2.1").ids("terms", {"1.4.2.2"})),
                      std::move(O("MultiCheckExpression", "1.4.2.2").ids("check", {"1.3.5"})))));
    });
    std::string kind;
    const multicheck::BasketConfigure picker = [&kind](multicheck::BasketPicker& p,
                                                       const cgi::pagepath& at) {
        // The request says mctype=single, left over from an earlier addition, but the series holds
        // a SumExpression. The path given to the picker must carry the kind read from the series.
        kind = at.getParameter("mctype");
        multicheck::multicheck_node_basket(p, at);
        // The picker's own queries are the selector's; none is answered here.
        throw error::EFatal("picked");
    };
    EXPECT_THROW(
        multicheck::series_edit(
            path("path=1.2.2.4.12.2.3&check=1.4&node=1.3&series=1.4.2&mctype=single"), picker),
        error::EFatal);
    EXPECT_EQ(kind, "sum");
}

// A chk that is present but empty is a submitted choice, unlike a missing chk, which opens the
// picker as in the test above. An empty choice is refused just as on creation.
TEST_F(MultiCheckPages, AnEmptyChoiceForASumSeriesGoesBackToThePicker) {
    onSelect(".*!", [] {
        return selectAnswer(with(std::move(O("Series", "1.4.2").ref("expression", "1.4.2.1")),
                                 list(std::move(O("SumExpression", "1.4.2.1").ids("terms", {})))));
    });
    const std::string out = html(
        multicheck::series_edit(path("path=1.2.2.4.12.2.3&check=1.4&series=1.4.2&chk="), noPicker));
    EXPECT_TRUE(contains(out, "Check selection error")) << out;
    // The closing quote directly after the series id proves that the empty chk is gone from the
    // link; with it, the link would lead to the same refusal again.
    EXPECT_TRUE(contains(out, "path=1.2.2.4.12.2.3&amp;check=1.4&amp;series=1.4.2\"")) << out;
}

TEST_F(MultiCheckPages, WrongElementsAreTheInterfaceErrorAndTooManyTemplatesAreNamed) {
    const auto mc = object(O("MultiCheck", "1.4").text("treeLabel", "traffic"));
    // The first path has an unknown sixth element, the second an unknown seventh one below the
    // series tab. Both end the process with the error page, while the template error further down
    // is an exception the test can catch.
    for (const char* at : {"path=1.2.2.4.12.3&check=1.4", "path=1.2.2.4.12.2.5&check=1.4"}) {
        expectErrorPage(
            [&] {
                multicheck::multicheck_page(cgi::pagepath::fromQuery(at), "", nullptr, *mc,
                                            [](multicheck::BasketPicker&, const cgi::pagepath&) {});
            },
            at);
    }
    onSelect(". > MultiCheck#!", [] {
        return selectAnswer(
            with(O("CheckGroup", "1.5"), list(std::move(O("MultiCheck", "1.5.1").flags(2)),
                                              std::move(O("MultiCheck", "1.5.2").flags(2)))));
    });
    try {
        multicheck::multicheck_create(path("path=1.2.2.4.11&chkgrp=1.5&node=1.3"));
        ADD_FAILURE() << "no error";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Got 2 MultiCheck templates for group 1.5");
    }
}

TEST_F(MultiCheckPages, TheQuickMultiCheckMakesOneSeriesPerKnownCheckInOrder) {
    comquery::grantWrites(true);
    onSelect(".[longLabel]",
             [] { return selectAnswer(list(check("1.3.7", "cpu"), check("1.3.5", "disk"))); });
    // Registered with the request as argument because the answer must carry the id that was asked
    // for; every new series is read back under its own id.
    selects[pattern(".*!")] = [](const Seen& seen) {
        return selectAnswer(std::move(O("Series", seen.roots.front()).null("expression", 7)));
    };
    // Series and expressions share one counter: the first series becomes 9.1, its expression 9.2,
    // the second series 9.3 and its expression 9.4. The parents expected below follow from this.
    int created = 0;
    writes["create"] = [&created](const Seen&) {
        return nodeconfigtest::created("9." + std::to_string(++created));
    };
    writes["update"] = [](const Seen&) { return updated(); };
    const std::string target = redirectOf([&] {
        multicheck::save_checks(
            path("path=1.1.3.1.2.2&node=1.3&check=1.4&checks=1.3.5,,1.3.9,1.3.7"));
    });
    EXPECT_EQ(target, "index.cgi?path=1.1.3.1&check=1.4&node=1.3") << target;
    std::vector<std::string> created_;
    std::vector<std::string> names;
    for (const Seen& s : server.log) {
        if (s.kind != "create") continue;
        created_.push_back(s.id + " " + s.version);
        // For a create, the log keeps the parent in id and the class in version. The name is
        // expected as the first property of a new series.
        if (s.version == "Series") {
            std::string name;
            tql::decode(*s.properties.front(), 6, name);
            names.push_back(name);
        }
    }
    // The order is that of the checks parameter, disk for 1.3.5 and then cpu for 1.3.7, and not
    // that of the answer. 1.3.9 has no object in the answer and the gap between the commas no id,
    // so neither makes a series.
    EXPECT_EQ(names, (std::vector<std::string>{"disk", "cpu"}));
    EXPECT_EQ(created_, (std::vector<std::string>{"1.4 Series", "9.1 CheckExpression", "1.4 Series",
                                                  "9.3 CheckExpression"}));
    EXPECT_EQ(selectsSent().front().roots, (std::vector<std::string>{"1.3.5", "1.3.9", "1.3.7"}));

    server.clear();
    // Without checks there is nothing to create: the redirect leads to the same place as after a
    // creation, and no request is sent.
    EXPECT_EQ(redirectOf([&] { multicheck::save_checks(path("path=1.1.3.1.2.2&check=1.4")); }),
              "index.cgi?path=1.1.3.1&check=1.4");
    EXPECT_TRUE(server.log.empty());
    expectErrorPage([] { multicheck::save_checks(cgi::pagepath::fromQuery("path=1.1.3.1.2.3")); },
                    "element 3");
}

}  // namespace
