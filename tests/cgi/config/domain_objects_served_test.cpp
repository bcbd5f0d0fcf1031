// The pages of a domain's exports, alert groups, mount points and report
// texts, and the nodes of a set of node classes (1.1.11), in the real
// index.cgi against the real front end under kelvund on a created
// database, through lighttpd on loopback: each creation form posted back
// as a browser would, saving and deleting through the real editor, and
// the bad input of their addresses.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/query_requests.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/support/served_stack.h"

namespace {

using cgitest::has;
using servedstack::prop;
using servedstack::text;

// Given to the servers at start and used again for the test's own session and the administrator's
// web login, so all three must agree.
const char* const kPassword = "domain-objects";

// Works on the database from two sides: pages are fetched and posted through the web server with a
// login's id, while the fixture's own session creates the starting objects and checks afterwards
// what the pages really changed.
class DomainObjectsServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        startServers(
            kPassword, {},
            {{"layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""}});
        // A fatal failure inside a helper only leaves that helper, so SetUp has to look for it and
        // stop by itself.
        if (HasFatalFailure()) return;
        openSession(kPassword);
        europe = create(session->rootId(), "Domain", {text("name", "Europe")});
        // Switched off as soon as Europe exists. A test that creates more objects through this
        // session has to switch it on again, as NodesInEveryListedClass does.
        comquery::grantWrites(false);
        // Catches non-fatal failures as well, so no web server is started over an incomplete
        // database.
        ASSERT_FALSE(HasFailure());
        server = serverAddress();
        web = std::make_unique<servedstack::Lighttpd>("objects-web", indextest::kIndex, server);
        web->start();
        if (HasFatalFailure()) return;
        adminId = logInAs("admin", kPassword);
    }

    std::string logInAs(const std::string& user, const std::string& password,
                        const std::string& domain = "") {
        return servedstack::webLogIn(server, user, password, domain);
    }
    // Without an id the page is fetched as the administrator; pass the id from logInAs() to see it
    // as another user.
    std::string page(const std::string& query, const std::string& id = "") {
        return web->page(id.empty() ? adminId : id, query);
    }
    // Posts are made as the administrator, with each field written as "name=value".
    std::string post(const std::string& query, const std::vector<std::string>& fields) {
        return web->post(adminId, query, fields);
    }

    // Worked out from the administrator's id, so it fits only what is posted under that login.
    std::string token() const { return cgi::formTokenFor(adminId); }
    // The dump of a select from the administrator's session.
    std::string select(const std::string& root, const std::string& query) {
        servedstack::Held<tqlquery::Select> s(root, query, 0u);
        session->send(*s);
        session->await(*s);
        std::string out;
        // A root that is not in the answer gives an empty dump, the same as a root without
        // children.
        if (const tqlquery::Object* o = s->find_result_opt(root)) {
            for (const auto& child : o->children())
                out += child->className() + " " + child->id() + "\n";
        }
        return out;
    }
    // The id of the domain's first child of the class, "" when none.
    std::string firstChild(const std::string& domain, const std::string& className) {
        servedstack::Held<tqlquery::Select> s(domain, ". > " + className, 0u);
        session->send(*s);
        session->await(*s);
        const tqlquery::Object* o = s->find_result_opt(domain);
        return o == nullptr || o->children().empty() ? "" : o->children().front()->id();
    }
    // The object must still exist: this takes find_result, not the optional lookup of the helpers
    // above.
    std::string versionOf(const std::string& id) {
        servedstack::Held<tqlquery::Select> s(id, ".", 0u);
        session->send(*s);
        session->await(*s);
        return s->find_result(id).version();
    }

    std::unique_ptr<servedstack::Lighttpd> web;
    std::string server, europe, adminId;
};

// The hidden fields of the editor's form as the page wrote them, then the
// value typed into its one field and the form token.
std::vector<std::string> filledForm(const std::string& form, const std::string& value,
                                    const std::string& token) {
    std::vector<std::string> fields;
    // Relies on the order in which the editor writes its attributes, value before name, so group 1
    // is the value and group 2 the name. If the markup's order changes, no hidden field is found.
    static const std::regex hidden("<input type=\"hidden\" value=\"([^\"]*)\" name=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(form.begin(), form.end(), hidden);
         it != std::sregex_iterator(); ++it) {
        // The page's own token is left out because the caller's is added at the end; otherwise the
        // field would be posted twice.
        if ((*it)[2] == "kvtoken") continue;
        fields.push_back((*it)[2].str() + "=" + (*it)[1].str());
    }
    fields.push_back("0val=" + value);
    fields.push_back("kvtoken=" + token);
    return fields;
}

// Looks only at the part before the blank line, so body text can't be counted. The leading line
// break ties the name to the start of a line, and the match is case-sensitive.
std::size_t headerLines(const std::string& answer, const std::string& name) {
    std::size_t n = 0;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    for (std::size_t at = head.find("\n" + name + ":"); at != std::string::npos;
         at = head.find("\n" + name + ":", at + 1)) {
        ++n;
    }
    return n;
}

// Follows a group through its whole life: created by the form, refused deletion without a token,
// deleted with one, and then gone from the database.
TEST_F(DomainObjectsServed, AlertGroupsAreCreatedAndDeletedFromTheConfigurationPage) {
    // Without `domain` the form makes the group in the session's domain.
    for (const std::string& domain : {std::string(), europe}) {
        // The form is fetched from and posted to the same address, so the domain reaches the
        // saving step just as it reached the form.
        const std::string query = "path=1.2.4.1" + (domain.empty() ? "" : "&domain=" + domain);
        const std::string form = page(query);
        ASSERT_TRUE(has(form, "generic_form")) << form;
        const std::string saved = post(query, filledForm(form, "oncall", token()));
        EXPECT_TRUE(has(servedstack::header(saved, "Location"), "path=1.2")) << saved;
        EXPECT_TRUE(has(select(domain.empty() ? session->rootId() : domain, ". > AlertGroup[name]"),
                        "AlertGroup"))
            << domain;
    }
    const std::string group = firstChild(europe, "AlertGroup");
    ASSERT_FALSE(group.empty());
    const std::string confirm = page("path=1.2.4.3&group=" + group);
    EXPECT_TRUE(has(confirm, "name=\"delobjects\"")) << confirm;
    // Read while the group is still there; the deletion sends it along with the id.
    const std::string version = versionOf(group);
    // No form token: nothing is deleted.
    post("path=1.2.4.3&group=" + group, {"delobjects=" + group, "versions=" + version});
    // Asks the database, because the answer to the post alone would not prove that the group was
    // kept.
    EXPECT_EQ(firstChild(europe, "AlertGroup"), group);
    const std::string gone =
        post("path=1.2.4.3&group=" + group,
             {"delobjects=" + group, "versions=" + version, "kvtoken=" + token()});
    // Exactly one redirect: a second Location line would mean that two steps had each written
    // their own.
    EXPECT_EQ(headerLines(gone, "Location"), 1u) << gone;
    // The group is gone by now, so its name travels in the address of the page that follows.
    EXPECT_TRUE(has(servedstack::header(gone, "Location"), "path=1.2&group_name=oncall")) << gone;
    EXPECT_EQ(firstChild(europe, "AlertGroup"), "");

    // Decodes to 1"}|Domain*{id="1, query syntax in place of an id, and is answered like an object
    // that can't be found.
    const std::string forged = page("path=1.2.4.2&group=1%22%7D%7CDomain*%7Bid%3D%221");
    EXPECT_TRUE(has(forged, "not found or not allowed")) << forged;
    EXPECT_TRUE(has(page("path=1.2.4.4&group=" + group), "Interface error"));
}

// Both texts start out unset and offer [Add]. After the footer is saved only its half changes to
// [Edit] and [Delete], while the header still offers [Add].
TEST_F(DomainObjectsServed, TheReportsTabAddsAFooterAndShowsItsText) {
    std::string tab = page("path=1.2.1.5&cfgdomain=" + europe);
    EXPECT_EQ(tab.rfind("HTTP/1.1 200", 0), 0u) << tab;
    EXPECT_TRUE(cgitest::inOrder(tab, {"Report header:", "[Add]", "Report footer:", "[Add]"}))
        << tab;
    const std::string add = "path=1.2.1.5.1&type=footer&cfgdomain=" + europe;
    const std::string form = page(add);
    ASSERT_TRUE(has(form, "kvtextarea")) << form;
    // Holds formatting that must survive and a link that must not: further down the bold text is
    // expected as markup, but no href with the javascript address.
    const std::string saved = post(
        add, filledForm(form, "Signed <b>Ops</b> <link url=\"javascript:alert(1)\">", token()));
    EXPECT_TRUE(has(servedstack::header(saved, "Location"), "path=1.2.1.5&cfgdomain=" + europe))
        << saved;
    tab = page("path=1.2.1.5&cfgdomain=" + europe);
    EXPECT_TRUE(cgitest::inOrder(tab, {"Report header:", "[Add]", "Report footer:", "[Edit]",
                                       "[Delete]", "Signed <b>Ops</b>"}))
        << tab;
    EXPECT_FALSE(has(tab, "href=\"javascript")) << tab;
    // Cuts the address just before "footer" and puts "Header" there, giving type=Header. The
    // capital letter is enough for it to be refused.
    EXPECT_TRUE(has(page(add.substr(0, add.find("footer")) + "Header&cfgdomain=" + europe),
                    "not found or not allowed"));
    EXPECT_TRUE(has(page("path=1.2.1.5.4&cfgdomain=" + europe), "Interface error"));
}

// This server offers no mount-point or export templates and shows neither
// kind outside a grid; the pages' own paths and ids still hold.
TEST_F(DomainObjectsServed, MountPointAndExportAddressesThatNameNothing) {
    for (const char* p : {"path=1.2.9", "path=1.2.9.4", "path=1.2.10", "path=1.2.10.4"}) {
        EXPECT_TRUE(has(page(p), "Interface error")) << p;
    }
    // These values decode to 1.2} and 1.2"}|x, which are not ids at all. They get the same message
    // as an id that names nothing, and no form is shown.
    for (const char* p : {"path=1.2.9.2&mount=1.2%7D", "path=1.2.10.3&export=1.2%22%7D%7Cx"}) {
        const std::string forged = page(p);
        EXPECT_TRUE(has(forged, "not found or not allowed")) << p << forged;
        EXPECT_FALSE(has(forged, "generic_form"));
    }
    // Well-formed ids this time, so it is the lookup that comes back without an object.
    for (const char* p : {"path=1.2.9.3&mount=1.987654", "path=1.2.10.2&export=1.987654"}) {
        // The page says the object is not there for this login, and shows
        // no query text.
        const std::string unknown = page(p);
        EXPECT_TRUE(has(unknown, "not found or not allowed")) << p << unknown;
        EXPECT_FALSE(has(unknown, "not found in result set")) << p << unknown;
    }
}

// Linux hangs on the session's root domain, Web on Europe, and Sales lies below Europe. web01 and
// web02 are in both classes and db01 only in Linux, which tells "in every class" from "in any
// class".
TEST_F(DomainObjectsServed, NodesInEveryListedClass) {
    comquery::grantWrites(true);
    const std::string linux =
        create(session->rootId(), "NodeClass",
               {text("name", "Linux"), prop("inheritsFrom", 8, std::list<std::string>{})});
    const std::string web =
        create(europe, "NodeClass",
               {text("name", "Web"), prop("inheritsFrom", 8, std::list<std::string>{})});
    const std::string sales = create(europe, "Domain", {text("name", "Sales")});
    const auto node = [this](const std::string& domain, const char* name,
                             std::list<std::string> classes) {
        return create(domain, "Node", {text("name", name), prop("nodeClasses", 8, classes)});
    };
    node(europe, "web01", {linux, web});
    node(sales, "web02", {linux, web});
    node(europe, "db01", {linux});
    create(
        sales, "User",
        {text("name", "seller"), text("realName", "Sam Seller"), text("password", "Seller-pass1")});
    // Off again before the first page is fetched; from here on the test only reads.
    comquery::grantWrites(false);
    ASSERT_FALSE(HasFailure());

    // The doubled comma leaves an empty entry in the list, which must not count as a class.
    const std::string both = page("path=1.1.11&nodeclasses=" + linux + ",," + web);
    EXPECT_EQ(both.rfind("HTTP/1.1 200", 0), 0u) << both;
    EXPECT_TRUE(cgitest::inOrder(both, {"Filtering by NodeClasses", "Linux", "[Remove restriction]",
                                        "Web", "[Remove restriction]"}))
        << both;
    EXPECT_TRUE(has(both, ">web01<") || has(both, "web01")) << both;
    EXPECT_TRUE(has(both, "web02")) << both;
    EXPECT_TRUE(has(both, "Europe.Sales")) << both;
    EXPECT_FALSE(has(both, "db01")) << both;
    EXPECT_TRUE(has(both, "widthconstraint4")) << both;
    // An id that names no class is left out of the query.
    const std::string unknown = page("path=1.1.11&nodeclasses=" + linux + ",1.999999");
    // With the unknown id dropped, Linux is the only condition left, and db01 meets it. Had the id
    // stayed a condition, no node could match.
    EXPECT_TRUE(has(unknown, "db01")) << unknown;
    // A user of Sales sees the node of classes held above the domain.
    const std::string seller = logInAs("seller", "Seller-pass1", "Europe.Sales");
    // Neither class belongs to Sales, yet the filter still works for its user. web01 fits both
    // classes too, but lies in Europe, above the login's domain, and stays hidden.
    const std::string own = page("path=1.1.11&nodeclasses=" + linux + "," + web, seller);
    EXPECT_TRUE(has(own, "web02")) << own;
    EXPECT_FALSE(has(own, "web01")) << own;
    EXPECT_TRUE(has(page("path=1.1.11&nodeclasses=1.2%22%7D"), "not found or not allowed"));
}

}  // namespace
