// The pages of the objects a domain holds beside its nodes, against a
// scripted server: domain exports (1.2.10.x), alert groups (1.2.4.x) and
// the report header and footer of the domain frame's "Reports" tab
// (1.2.1.5.x).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "cgi/config/config_pages.h"
#include "cgi/index/breadcrumbs.h"
#include "cgi/index/main_view.h"
#include "common/errors.h"
#include "tests/cgi/nodeconfig/nodeconfig_support.h"
#include "tql/value_codec.h"

namespace {

using namespace nodeconfigtest;

// The one type code behind the "type" property: reportText() encodes with it and the create
// handler of AddingTakesTheKindAndReturnsToTheTab decodes with it, so both sides must keep using
// the same constant.
constexpr uint32_t kReportTextType = 0x10024;
// Pasted unchecked into a query pattern, this id would close the quoted literal and its brace and
// then open a second alternative. The tests expect EParseError for it and an empty request log.
constexpr const char* kSpliced = "1.2\"}|Domain*{id=\"1";

// Takes the children by value and moves each one into the domain, so a caller that passes a named
// vector has to give it up with std::move. The children keep the order of the vector.
O domainWith(const std::string& id, std::vector<O> children) {
    O domain("Domain", id);
    domain.text("treeLabel", "Sales");
    for (O& child : children) domain.child(std::move(child));
    return domain;
}
// What sets a template apart from an object made by labelled() is the flags value 2 and the lack
// of a version.
O templateOf(const std::string& className, const std::string& id) {
    O object(className, id);
    object.text("longLabel", "New " + className).flags(2);
    return object;
}
// Puts the same text under both labels, so a page finds it whichever of the two it reads. The
// deletion tests post this version, 3.1, in their "versions" field.
O labelled(const std::string& className, const std::string& id, const std::string& label) {
    O object(className, id);
    object.text("treeLabel", label).text("longLabel", label).version("3.1");
    return object;
}
// The kind is a bare number, not a two-valued type, so that a test can also build a text that is
// neither header (0) nor footer (1), as the 7 of the "stray" text does.
O reportText(const std::string& id, uint32_t type, const std::string& comment) {
    O text("ReportText", id);
    text.enumeration("type", kReportTextType, type).text("comment", comment).version("5.1");
    return text;
}

// The constructor argument only sets the class the fixture starts with. A test whose page edits
// another class assigns layoutClass before it calls the page, as the alert group tests do.
class DomainObjects : public PatternAnswers {
  protected:
    DomainObjects() : PatternAnswers("DomainExport") {}
};

// ---- exports and groups ----

TEST_F(DomainObjects, CreationFormsComeFromTheDomainsTemplate) {
    struct Case {
        const char* query;
        const char* className;
        std::function<cgi::content*(const cgi::pagepath&)> page;
    };
    const Case cases[] = {
        {"path=1.2.10.1", "DomainExport", config::parse_export_config},
        {"path=1.2.4.1", "AlertGroup", config::group_create},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        layoutClass = c.className;
        // The order of the two marks is part of the text compared, and the two pages write it
        // differently: ". > DomainExport!#" but ". > AlertGroup#!". Changing the order in a page
        // therefore breaks its case here.
        const std::string text = std::string(". > ") + c.className +
                                 (std::string(c.className) == "AlertGroup" ? "#!" : "!#");
        // Answers for whatever domain was asked instead of a fixed one, so the same entry serves
        // both calls below: root 1.2 gets template 1.2.0 and root 1.5 gets 1.5.0. Holding c by
        // reference works because the table outlives the loop.
        selects[pattern(text)] = [&c](const Seen& seen) {
            std::vector<O> children;
            children.push_back(templateOf(c.className, seen.roots.front() + ".0"));
            return selectAnswer(domainWith(seen.roots.front(), std::move(children)));
        };
        // Without `domain` the session's own domain holds the new object.
        server.clear();
        (void)html(c.page(path(c.query)));
        // An assertion that stops the test, since front() on an empty list in the next lines would
        // be undefined behaviour.
        ASSERT_FALSE(selectsSent().empty());
        EXPECT_EQ(selectsSent().front().roots, std::vector<std::string>{"1.2"});
        EXPECT_EQ(selectsSent().front().pattern, pattern(text));

        // Drops the requests of the first call. Otherwise front() would still show the select for
        // 1.2 and the check for 1.5 would look at the wrong request.
        server.clear();
        const std::string form = html(c.page(path(std::string(c.query) + "&domain=1.5")));
        EXPECT_EQ(selectsSent().front().roots, std::vector<std::string>{"1.5"});
        EXPECT_TRUE(contains(form, "generic_form")) << form;
        // Cancelling leads back to the configuration page of that domain.
        EXPECT_TRUE(contains(form, "href=\"index.cgi?path=1.2&amp;domain=1.5\"")) << form;
    }
}

// A creation page needs exactly one template. Two of them for the export and none for the group
// both end the process with code 1. EXPECT_EXIT runs its statement in a child process, so each
// answer has to be registered before it.
TEST_F(DomainObjects, ADomainWithoutOneTemplateIsAnImpossibleState) {
    onSelect(". > DomainExport!#", [] {
        std::vector<O> two;
        two.push_back(templateOf("DomainExport", "1.2.0"));
        two.push_back(templateOf("DomainExport", "1.2.1"));
        return selectAnswer(domainWith("1.2", std::move(two)));
    });
    // A URL the server offers no template for gets the error page: the
    // request ends as a refused URL does, never by an abort.
    EXPECT_EXIT((void)config::export_create(path("path=1.2.10.1")), ::testing::ExitedWithCode(1),
                "");
    onSelect(". > AlertGroup#!", [] { return selectAnswer(domainWith("1.2", {})); });
    EXPECT_EXIT((void)config::group_create(path("path=1.2.4.1")), ::testing::ExitedWithCode(1), "");
}

// Goes through the deletion of a group and then of an export, each with the posted id and version
// matching the object the server hands out. The group's redirect names the deleted object by its
// label, while the export's carries the path alone.
TEST_F(DomainObjects, SavingAndDeletingLeadBackToTheConfigurationPage) {
    // Gives the session its right to write. Without it a page refuses to act on a post, as the
    // tests that withhold it show.
    comquery::grantWrites(true);
    writes["update"] = [](const Seen&) { return updated(); };
    writes["delete"] = [](const Seen&) { return erased(); };
    // A hostile label of the deleted group travels encoded, in one header
    // value.
    const std::string hostile = "a\r\nSet-Cookie: x=1";
    onSelect(".!", [&hostile] { return selectAnswer(labelled("AlertGroup", "1.2.7", hostile)); });
    layoutClass = "AlertGroup";
    post("delobjects", "1.2.7");
    post("versions", "3.1");
    // In the expected address the carriage return and line feed are %0D%0A, the hyphen is %2D, the
    // equals sign is %3D and the blank is a plus, while the colon stays as it is.
    EXPECT_EQ(redirectOf([&] { config::group_edit(path("path=1.2.4.3&group=1.2.7"), true); }),
              "index.cgi?path=1.2&group_name=a%0D%0ASet%2DCookie:+x%3D1");
    EXPECT_EQ(server.log.back().kind, "delete");
    EXPECT_EQ(server.log.back().id, "1.2.7");

    // Posted fields add up under one name instead of replacing each other, so the group's
    // "delobjects" and "versions" would otherwise be sent again beside those of the export.
    cgi::formFields().clear();
    onSelect(".!", [] { return selectAnswer(labelled("DomainExport", "1.2.8", "mirror")); });
    layoutClass = "DomainExport";
    post("delobjects", "1.2.8");
    post("versions", "3.1");
    EXPECT_EQ(redirectOf([&] { config::parse_export_config(path("path=1.2.10.3&export=1.2.8")); }),
              "index.cgi?path=1.2");
    EXPECT_EQ(server.log.back().id, "1.2.8");

    // The edit form of either leads back to 1.2 as well.
    cgi::formFields().clear();
    // This request carries a domain, so the link back keeps domain=1.5. The deletion above had
    // none and its address ends after path=1.2.
    const std::string form =
        html(config::parse_export_config(path("path=1.2.10.2&export=1.2.8&domain=1.5")));
    EXPECT_TRUE(contains(form, "generic_form")) << form;
    EXPECT_TRUE(contains(form, "href=\"index.cgi?path=1.2&amp;domain=1.5\"")) << form;
}

TEST_F(DomainObjects, BadIdsAndPaths) {
    // A spliced id reaches no request.
    for (const auto& [query, page] :
         std::vector<std::pair<std::string, std::function<cgi::content*(const cgi::pagepath&)>>>{
             {"path=1.2.10.2&export=", config::parse_export_config},
             {"path=1.2.10.1&domain=", config::parse_export_config},
             {"path=1.2.4.2&group=",
              [](const cgi::pagepath& p) { return config::group_edit(p, false); }},
             {"path=1.2.4.1&domain=", config::group_create},
         }) {
        server.clear();
        cgi::pagepath at = path(query);
        const std::string name =
            query.substr(query.rfind('&') + 1, query.size() - query.rfind('&') - 2);
        // Sets the value directly instead of writing it into the query, so its quotes, braces and
        // bar reach the page exactly as they stand in the constant.
        at.setParameter(name, kSpliced);
        EXPECT_THROW((void)page(at), error::EParseError) << query;
        EXPECT_TRUE(server.log.empty()) << query;
    }
    // An id the server does not know.
    EXPECT_THROW((void)config::export_edit(path("path=1.2.10.2&export=1.2.99"), false),
                 errors::selecterror);
    EXPECT_THROW((void)config::group_edit(path("path=1.2.4.3&group=1.2.99"), true),
                 errors::selecterror);
    // The export pages used in this file are 1 to create, 2 to edit and 3 to delete. A path
    // without that last element, one above the range and a zero are all refused.
    for (const char* query : {"path=1.2.10", "path=1.2.10.4", "path=1.2.10.0"}) {
        expectInterfaceError([&] { config::parse_export_config(path(query)); }, query);
    }
}

// Calls configuration_view() instead of the page functions, so it covers the step from a path to
// its page that the tests above skip.
TEST_F(DomainObjects, TheSectionReachesThePagesByTheirPaths) {
    config::install_configuration_section();
    onSelect(".!", [] { return selectAnswer(labelled("AlertGroup", "1.2.7", "ops")); });
    layoutClass = "AlertGroup";
    const std::string edit = html(config::configuration_view(path("path=1.2.4.2&group=1.2.7")));
    EXPECT_TRUE(contains(edit, "generic_form")) << edit;
    EXPECT_FALSE(contains(edit, "not part of this build"));
    expectInterfaceError([&] { config::configuration_view(path("path=1.2.4.4&group=1.2.7")); },
                         "1.2.4.4");
    // The page entries are registered globally and not in the fixture, so they are set back to
    // null here. Left in place, they would still be there for the tests that run later in the same
    // process.
    for (const char* key : {"1.2.1.5", "1.2.4.1", "1.2.4.2", "1.2.4.3", "1.2.10"}) {
        cgi::setPageEntry(key, nullptr);
    }
}

// ---- report texts ----

class ReportTexts : public DomainObjects {
  protected:
    // The base class runs first and the class name is set after it, because the inherited
    // constructor chose "DomainExport" while the pages of this fixture edit ReportText objects.
    void SetUp() override {
        DomainObjects::SetUp();
        layoutClass = "ReportText";
    }
    // Takes a function that builds the texts and not the texts themselves, since answering moves
    // them away and each select needs a fresh set. The function is captured by value because the
    // registered answer outlives this call. The domain in the answer is always 1.5.
    void texts(std::function<std::vector<O>()> children) {
        onSelect("Domain$ > ReportText!",
                 [children] { return selectAnswer(domainWith("1.5", children())); });
    }
};

TEST_F(ReportTexts, TheTabOffersAddOrEditAndDeleteForEachKind) {
    texts([] { return std::vector<O>{}; });
    std::string tab = html(config::report_text_page(path("path=1.2.1.5&cfgdomain=1.5")));
    EXPECT_EQ(selectsSent().front().roots, std::vector<std::string>{"1.5"});
    // With no text at all, both kinds show an empty section with its own link to add one, the
    // header before the footer.
    EXPECT_TRUE(inOrder(
        tab, {"Report header/footer", "widthconstraint4t6", "will cause all reports generated",
              "Report header:", "[Add]", "lbox", "Report footer:", "[Add]", "lbox"}))
        << tab;
    EXPECT_EQ(occurrences(tab, "[Add]"), 2);
    EXPECT_TRUE(contains(tab, "path=1.2.1.5.1&amp;cfgdomain=1.5&amp;type=footer")) << tab;
    EXPECT_TRUE(contains(tab, "path=1.2.1.5.1&amp;cfgdomain=1.5&amp;type=header")) << tab;

    // A footer only, with a link its text must not turn into a script, and a
    // text of a third kind that no section shows.
    texts([] {
        std::vector<O> children;
        children.push_back(
            reportText("1.5.3", 1, "Call <link url=\" JavaScript:alert(1)\"> <b>now</b>"));
        children.push_back(reportText("1.5.4", 7, "stray"));
        return children;
    });
    server.clear();
    tab = html(config::report_text_page(path("path=1.2.1.5&cfgdomain=1.5")));
    // The header has no text and keeps its [Add], while the footer has one and gets [Edit] and
    // [Delete] instead. The text of kind 7 adds no section and no link, which is why a single
    // [Add] is counted next.
    EXPECT_TRUE(
        inOrder(tab, {"Report header:", "[Add]", "Report footer:", "[Edit]", "[Delete]", "lbox"}))
        << tab;
    EXPECT_EQ(occurrences(tab, "[Add]"), 1);
    EXPECT_TRUE(contains(tab, "path=1.2.1.5.2&amp;cfgdomain=1.5&amp;reporttext=1.5.3")) << tab;
    EXPECT_TRUE(contains(tab, "path=1.2.1.5.3&amp;cfgdomain=1.5&amp;reporttext=1.5.3")) << tab;
    // The link tag is dropped and its address stays behind as plain text, while the bold tag is
    // kept. Of the two blanks after "Call", one stood before the tag and the other is the first
    // character of the address.
    EXPECT_TRUE(contains(tab, "Call  JavaScript:alert(1) <b>now</b>")) << tab;
    EXPECT_FALSE(contains(tab, "<a href=\" JavaScript")) << tab;
    EXPECT_FALSE(contains(tab, "stray")) << tab;
}

// A domain has room for one header and one footer, so three texts are a state the page does not
// draw: it ends the process with code 1.
TEST_F(ReportTexts, MoreThanTwoTextsChangeNothing) {
    texts([] {
        std::vector<O> children;
        for (uint32_t i = 0; i < 3; ++i) {
            // The remainder gives the kinds 0, 1 and 0, that is a header, a footer and a second
            // header.
            children.push_back(reportText("1.5." + std::to_string(i), i % 2, "t"));
        }
        return children;
    });
    EXPECT_EXIT(
        {
            // The consistency page goes to standard output: read it back.
            std::fflush(stdout);
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            config::report_text_page(path("path=1.2.1.5&cfgdomain=1.5"));
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(server.count("update") + server.count("delete") + server.count("create"), 0u);
}

TEST_F(ReportTexts, AddingTakesTheKindAndReturnsToTheTab) {
    comquery::grantWrites(true);
    onSelect(". > ReportText#!", [] {
        std::vector<O> children;
        children.push_back(templateOf("ReportText", "1.5.0"));
        return selectAnswer(domainWith("1.5", std::move(children)));
    });
    std::vector<uint32_t> createdTypes;
    writes["create"] = [&createdTypes](const Seen& seen) {
        for (const protocol::Property* p : seen.properties) {
            if (p->name != "type") continue;
            // Starts at a number that is neither kind, so a decode that left the value untouched
            // would show up as 99 and not pass for a header.
            uint32_t value = 99;
            tql::decode(*p, kReportTextType, value);
            createdTypes.push_back(value);
        }
        return created("1.5.9");
    };
    post("submitted", "save");
    // The word "footer" in the address has to arrive at the server as the number 1. The redirect
    // drops the type and returns to the tab of the same domain.
    EXPECT_EQ(redirectOf([&] {
                  config::report_text_page(path("path=1.2.1.5.1&cfgdomain=1.5&type=footer"));
              }),
              "index.cgi?path=1.2.1.5&cfgdomain=1.5");
    EXPECT_EQ(createdTypes, std::vector<uint32_t>{1});
    EXPECT_EQ(server.log.back().kind, "create");

    // The kind is matched exactly, before anything is asked: another names
    // no page to add, and is the not-found page.
    for (const char* kind : {"Header", "", "zz", "header\"}"}) {
        cgi::pagepath at = path("path=1.2.1.5.1&cfgdomain=1.5");
        at.setParameter("type", kind);
        // EXPECT_EXIT matches its text against standard error only, but the page goes to standard
        // output. Inside the child process descriptor 1 is therefore pointed at descriptor 2
        // before the page runs.
        EXPECT_EXIT(
            {
                if (::dup2(2, 1) < 0) std::abort();
                (void)config::report_text_page(at);
            },
            ::testing::ExitedWithCode(1), "not found or not allowed")
            << kind;
    }
}

TEST_F(ReportTexts, EditingAndDeletingReturnToTheTab) {
    comquery::grantWrites(true);
    onSelect(".!", [] { return selectAnswer(reportText("1.5.3", 0, "Head")); });
    writes["delete"] = [](const Seen&) { return erased(); };
    writes["update"] = [](const Seen&) { return updated(); };
    post("delobjects", "1.5.3");
    post("versions", "5.1");
    EXPECT_EQ(redirectOf([&] {
                  config::report_text_page(path("path=1.2.1.5.3&cfgdomain=1.5&reporttext=1.5.3"));
              }),
              "index.cgi?path=1.2.1.5&cfgdomain=1.5");
    EXPECT_EQ(server.log.back().kind, "delete");
    // Removes the posted deletion, so that the edit page below is called as a plain request and
    // shows its form.
    cgi::formFields().clear();
    // The address is the one the deletion redirected to. It stands in an HTML attribute here, so
    // its ampersand is written as an entity, while the redirect carries it bare.
    const std::string form =
        html(config::report_text_page(path("path=1.2.1.5.2&cfgdomain=1.5&reporttext=1.5.3")));
    EXPECT_TRUE(contains(form, "href=\"index.cgi?path=1.2.1.5&amp;cfgdomain=1.5\"")) << form;
}

TEST_F(ReportTexts, BadIdsKindsAndPaths) {
    for (const char* name : {"cfgdomain", "reporttext"}) {
        server.clear();
        cgi::pagepath at = path(std::string("path=") +
                                (std::string(name) == "cfgdomain" ? "1.2.1.5" : "1.2.1.5.2"));
        at.setParameter(name, kSpliced);
        EXPECT_THROW((void)config::report_text_page(at), error::EParseError) << name;
        EXPECT_TRUE(server.log.empty());
    }
    // No fallback to the session's domain: an unknown or missing one is the
    // select error.
    EXPECT_THROW((void)config::report_text_page(path("path=1.2.1.5&cfgdomain=1.9")),
                 errors::selecterror);
    EXPECT_THROW((void)config::report_text_page(path("path=1.2.1.5.2&reporttext=1.5.77")),
                 errors::selecterror);
    expectInterfaceError([&] { config::report_text_page(path("path=1.2.1.5.4&cfgdomain=1.5")); },
                         "1.2.1.5.4");
    EXPECT_EQ(cgi::report_text_type_name(0), "header");
    EXPECT_EQ(cgi::report_text_type_name(1), "footer");
    // Written as try and catch because the wording of the message is compared too. ADD_FAILURE
    // covers the case where nothing is thrown, and 2 is the first number past the two kinds.
    try {
        (void)cgi::report_text_type_name(2);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "Unknown report_text_type: 2");
    }
}

}  // namespace
