// The generic edit and delete pages on the real stack: a test index.cgi
// whose configuration section edits a domain, under lighttpd on loopback,
// reaching the real kelvun-socketio under kelvund on a created database.
// curl logs in, reads the form as written, posts it back changed and as a
// stale copy; headless Chromium loads the form and screenshots it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "tests/cgi/program_run.h"
#include "tests/support/served_stack.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using servedstack::attribute;
using servedstack::chromium;
using servedstack::consoleErrors;
using servedstack::fieldOf;
using servedstack::header;
using servedstack::PostedForm;
using servedstack::readForm;
using servedstack::screenshotPath;
using servedstack::unescape;

// Runs a built CGI under a real web server and database server, and checks both what a browser
// receives and what ends up stored. SetUp starts the servers, then the web server that is given
// their address, and creates one domain to edit. A test logs in through the web page, reads a
// form, changes its fields and posts it back. Stored values are read over a separate session
// straight to the database server, so a page that only reports success does not pass.
const char* const kPassword = "editor-served";
const std::string kEditCgi = std::string(KELVUN_BIN_DIR) + "/edit-test.cgi";

class EditorServed : public servedstack::ServedTest {
  protected:
    // A fatal assertion inside a helper only leaves that helper, hence the wrappers that stop
    // SetUp as well. The web server comes after the servers because it needs their address.
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        // The class layouts the product ships.
        ASSERT_NO_FATAL_FAILURE(startServers(
            kPassword, {},
            {{"layout_conf", "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\""}}));
        web_ = std::make_unique<servedstack::Lighttpd>("editor-web", kEditCgi, serverAddress());
        ASSERT_NO_FATAL_FAILURE(web_->start());
        domainId_ = createDomain("edit-me");
        ASSERT_FALSE(domainId_.empty());
    }

    // Opens a new session at each call, past the web server, so a read does not depend on the
    // state of the CGI's own session.
    std::unique_ptr<comquery::Session> direct() {
        return servedstack::logIn(port.port(), "admin", kPassword);
    }

    std::string createDomain(const std::string& name) {
        auto s = direct();
        // Writing is switched on just for this create and off again afterwards, so the reads made
        // later run without it.
        comquery::grantWrites(true);
        protocol::Property p;
        tql::encode(p, "name", 6, name);
        auto* create = new tqlquery::Create(s->rootId(), "Domain", tqlquery::PropertyList{p});
        s->send(*create);
        const int32_t status = s->await(*create);
        // The id is copied before the release, after which the request must not be used. A failed
        // create gives an empty id, which SetUp turns into a failure.
        const std::string id = status == 0 ? create->newId() : "";
        create->release();
        comquery::grantWrites(false);
        return id;
    }

    // The stored text of a domain's property, "(none)" when the domain is
    // gone.
    std::string stored(const std::string& property) {
        auto s = direct();
        auto* select = new tqlquery::Select(domainId_, ".!", 0u);
        s->send(*select);
        s->await(*select);
        const tqlquery::Object* found = select->find_result_opt(domainId_);
        // Copied out before the release, since the found object belongs to the select. A property
        // that is not set gives an empty string, which differs from the "(none)" of a missing
        // domain.
        const std::string out = found == nullptr ? "(none)" : found->get_string_opt(property, "");
        select->release();
        return out;
    }

    std::string url(const std::string& rest) const { return web_->url(rest); }
    std::string curl(std::vector<std::string> args) { return web_->curl(std::move(args)); }

    // Logs in on the way to the page; the address the login redirects to.
    std::string logIn(const std::string& page) {
        // Asking for the page without a session brings the login form, whose action leads back to
        // the page.
        const std::string form = curl({url(page)});
        const size_t action = form.find("action=\"");
        EXPECT_NE(action, std::string::npos) << form;
        // The 8 is the length of the text action=" so the cut starts behind the opening quote and
        // ends before the next one. The attribute is HTML text, so it is unescaped before it is
        // used as an address.
        const std::string target = unescape(form.substr(action + 8, form.find('"', action + 8) - action - 8));
        const std::string login = curl({"--data", std::string("USERNAME=admin&PASSWD=") + kPassword +
                                                      "&TLD=&ok=OK",
                                        url(target)});
        // Searching backwards from position 0 tests for a prefix: the output must begin with the
        // redirect's status line.
        EXPECT_EQ(login.rfind("HTTP/1.1 303", 0), 0u) << login;
        return header(login, "Location");
    }

    std::string post(const PostedForm& form) {
        std::vector<std::string> args;
        for (const auto& [n, v] : form.fields) {
            // Unlike --form, this option takes a value literally, so a leading @ or < is sent as
            // text and does not name a file.
            args.push_back("--form-string");
            args.push_back(n + "=" + v);
        }
        args.push_back(url(form.action));
        return curl(args);
    }

    std::string editPage() const { return "index.cgi?path=1.2.1.2&cfgdomain=" + domainId_; }

    std::unique_ptr<servedstack::Lighttpd> web_;
    std::string domainId_;
};

TEST_F(EditorServed, EditTheLabelAndSave) {
    logIn(editPage());
    const std::string page = curl({url(editPage())});
    ASSERT_NE(page.find("Edit "), std::string::npos) << page;
    PostedForm form = readForm(page, "generic_form");
    ASSERT_FALSE(form.fields.empty()) << page;
    EXPECT_NE(form.value("obj"), "");
    EXPECT_NE(form.value("kvtoken"), "");
    // The input is looked up by the property it edits, because form field names are numbered by
    // position and would change with the layout.
    const std::string name = fieldOf(form, "name");
    ASSERT_FALSE(name.empty()) << page;
    form.value(name) = "edited-by-form";
    const std::string saved = post(form);
    // A saved form answers with a redirect, while a refused one comes back as a page, so the
    // status line tells them apart.
    EXPECT_EQ(saved.rfind("HTTP/1.1 303", 0), 0u) << saved;
    EXPECT_NE(header(saved, "Location").find("path=1.2.1.2"), std::string::npos) << saved;
    EXPECT_EQ(stored("name"), "edited-by-form");
}

TEST_F(EditorServed, TheSecondOfTwoOpenFormsIsStale) {
    logIn(editPage());
    // Both forms are read before either is posted, so they carry the same version of the domain.
    // The first post makes that version out of date for the second.
    PostedForm first = readForm(curl({url(editPage())}), "generic_form");
    PostedForm second = readForm(curl({url(editPage())}), "generic_form");
    ASSERT_FALSE(fieldOf(first, "name").empty());
    first.value(fieldOf(first, "name")) = "first";
    second.value(fieldOf(second, "name")) = "second";
    EXPECT_EQ(post(first).rfind("HTTP/1.1 303", 0), 0u);
    const std::string refused = post(second);
    EXPECT_NE(refused.find("Someone else has updated the object"), std::string::npos) << refused;
    // The box keeps what was typed, ready to post again.
    EXPECT_NE(refused.find("value=\"second\""), std::string::npos);
    // The refused post must leave the first value in place, besides showing its message.
    EXPECT_EQ(stored("name"), "first");
}

TEST_F(EditorServed, DeleteThroughTheBox) {
    logIn(editPage());
    const std::string box = curl({url("index.cgi?path=1.2.1.3&cfgdomain=" + domainId_)});
    PostedForm confirm = readForm(box, "msgbox");
    // The box carries the id of the domain to delete as a form field, so the right object is
    // checked before the post removes it.
    EXPECT_EQ(confirm.value("delobjects"), domainId_) << box;
    const std::string done = post(confirm);
    EXPECT_EQ(done.rfind("HTTP/1.1 303", 0), 0u) << done;
    EXPECT_EQ(stored("name"), "(none)");
}

TEST_F(EditorServed, TheFormInChromium) {
    if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    // The login's redirect carries the session in the address, which is how
    // Chromium, holding no cookie, reaches the form.
    const std::string location = logIn(editPage());
    ASSERT_NE(location.find("session_id="), std::string::npos) << location;
    const std::string shot = screenshotPath("editor_domain_form.png");
    // The same address is loaded twice, once for the picture and once for the document as it
    // stands after loading, so it must work more than once.
    const auto picture = chromium(web_->dir, "--screenshot=" + shot, url(location), "1024,900");
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(fs::is_regular_file(shot));
    const auto dom = chromium(web_->dir, "--dump-dom", url(location), "1024,900");
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_NE(dom.out.find("id=\"generic_form\""), std::string::npos) << dom.out;
    EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>{}) << dom.err;
    // No password input carries a value.
    static const std::regex password("<input[^>]*type=\"password\"[^>]*>");
    // The loop looks at each password input found; a form without one passes too.
    for (auto it = std::sregex_iterator(dom.out.begin(), dom.out.end(), password);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(attribute(it->str(), "value"), "") << it->str();
    }
}

}  // namespace
