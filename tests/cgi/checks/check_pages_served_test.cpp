// The check pages of a node against the real front end under kelvund on a
// created database, over loopback: a node gets checks from its templates,
// then the check pages' test program draws the check list and the state
// tree (run directly as a CGI, and under lighttpd for a headless Chromium
// that screenshots both views), and the agent-action and edit pages answer
// for them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/data_queries.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/markup_text.h"
#include "tests/support/served_stack.h"
#include "tql/md5.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;
using servedstack::chromium;
using servedstack::consoleErrors;
using servedstack::cookieValue;
using servedstack::enumeration;
using servedstack::flag;
using servedstack::Held;
using servedstack::readFile;
using servedstack::screenshotPath;
using servedstack::text;

const char* const kPassword = "check-pages";
const std::string kChecksCgi = std::string(KELVUN_BIN_DIR) + "/check-pages-test.cgi";

std::string dump(const tqlquery::Object& object, int depth = 0) {
    std::string out(static_cast<std::size_t>(depth * 2), ' ');
    out += object.className() + " " + object.id() + " flags=" + std::to_string(object.flags());
    for (const auto& [name, property] : object.properties()) {
        out += " " + name;
        try {
            out += "=" + object.get_text(name);
        } catch (const error::Exception&) {
        }
    }
    out += "\n";
    for (const auto& child : object.children()) out += dump(*child, depth + 1);
    return out;
}

constexpr auto& contains = cgitest::has;

constexpr uint32_t kServiceType = 0x10004;

// A node with two network checks, one of them with an accumulation, in the
// real database; the check pages' test program logged in on it.
class CheckPagesServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        // The class layouts the generic editor builds its forms from: the
        // file that make run gives the server.
        const std::string layouts = std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf";
        ASSERT_NO_FATAL_FAILURE(
            startServers(kPassword, {}, {{"layout_conf", "\"" + layouts + "\""}}));
        server = serverAddress();
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        node = create(session->rootId(), "Node", {text("name", "web1")});
        ping =
            create(node + ".0", "Check",
                   {enumeration("remoteType", kServiceType, 2), text("remoteName", "127.0.0.1")});
        web = create(node + ".0", "Check",
                     {enumeration("remoteType", kServiceType, 1), text("remoteName", "localhost")});
        sum = create(ping, "CheckAccumulation", {});
        comquery::grantWrites(false);
        ASSERT_FALSE(HasFailure());

        const indextest::Registry login("server_list = sz:" + server + "\n");
        registry = login.dir;
        const auto run = indextest::runIndex(
            login, {}, {"admin", kPassword, "", "path=1.2.2.4&node=" + node}, "", kChecksCgi);
        sessionId = cookieValue(run.out, "KelvunSession" + server);
        ASSERT_FALSE(sessionId.empty()) << run.out << run.err;
    }

    // One run of the test program on the logged-in session.
    cgitest::RunResult page(const std::string& query) {
        const indextest::Registry again("server_list = sz:" + server + "\n");
        return indextest::runIndex(
            again,
            {"QUERY_STRING=" + query, "HTTP_COOKIE=KelvunSession" + server + "=" + sessionId}, {},
            "", kChecksCgi);
    }

    // A new active check with one value in its series, made through the
    // test's own session; empty when that failed.
    std::string measuredCheck() {
        comquery::grantWrites(true);
        // An agent's check of states, as a check-in files it.
        const std::string group =
            create(node + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
        const std::string check =
            create(group, "Check",
                   {text("agentId", "states"), text("name", "states"),
                    enumeration("checkType", 0x10012, 2), flag("active", true)});
        measure(check);
        comquery::grantWrites(false);
        return HasFailure() ? std::string() : check;
    }

    // One value in the check's series, of the series' own data type.
    void measure(const std::string& check) {
        auto* read = new dataquery::GetData(check, "tsdbIndex", 0, 2147483647, 0, 0, true);
        session->send(*read);
        ASSERT_EQ(session->await(*read), 0) << d.log();
        const int32_t type = read->dataType();
        read->release();
        std::vector<protocol::DataInterval> values(1);
        const int32_t at = 1767225600;
        if (type == 3)
            dataquery::setEnum(values[0], at, at + 60, 1, 1, 0);
        else
            dataquery::setContinuous(values[0], at, at + 60, 3, 2, 1, 1, 0);
        auto* put = new servedstack::PutData(check, type, std::move(values));
        session->send(*put);
        ASSERT_EQ(session->await(*put), 0) << d.log();
        put->release();
    }

    std::string server;
    std::string registry;
    std::string sessionId;
    std::string node;
    std::string ping;
    std::string web;
    std::string sum;
};

TEST_F(CheckPagesServed, TheListShowsTheNodesChecksAndTemplates) {
    const auto list = page("path=1.2.2.4&node=" + node);
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    for (const std::string& part :
         {std::string("id=\"checklist\""), std::string("127.0.0.1 [ICMP]"),
          std::string("localhost [HTTP/80]"), std::string("Add HTTPS Check"),
          std::string("Add MultiCheck"), "path=1.2.2.4.2&amp;check=" + ping,
          "path=1.2.2.4.8&amp;checkacc=" + sum, std::string("template=HTTPS")}) {
        EXPECT_TRUE(contains(list.out, part)) << part << "\n" << list.out;
    }
    // The accumulation row follows its check.
    EXPECT_LT(list.out.find("127.0.0.1 [ICMP]"), list.out.find("checkacc=" + sum));
}

TEST_F(CheckPagesServed, TheTreeShowsOneGroup) {
    const auto tree = page("path=1.2.2.4&tree=yes&node=" + node + "&chkgrp=" + node + ".0");
    ASSERT_EQ(tree.status, 0) << tree.out << tree.err;
    for (const std::string& part :
         {std::string("NetChecks"), std::string("Active"), std::string("127.0.0.1 [ICMP]"),
          "inchk=" + ping, std::string("New Check"), std::string("New MultiCheck")}) {
        EXPECT_TRUE(contains(tree.out, part)) << part << "\n" << tree.out;
    }
}

// The edit forms of a check and of its accumulation come from the layouts
// of the shipped layout file: a line whose property the check lacks is
// left out.
TEST_F(CheckPagesServed, EditFormsOfACheckAndItsAccumulation) {
    struct Case {
        std::string query;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    for (const Case& c : std::vector<Case>{
             {"path=1.2.2.4.2&chkgrp=" + node + ".0&check=" + web,
              {"generic_form", "Host", "Frequency", "Port", "Status must match", "Alert score"},
              {"Could not retreive layout", "Host name to resolve", "Rolling"}},
             {"path=1.2.2.4.2&chkgrp=" + node + ".0&check=" + ping,
              {"generic_form", "Host", "Attempts"},
              {"Could not retreive layout", "Status must match"}},
             {"path=1.2.2.4.8&checkacc=" + sum + "&inchk=" + ping,
              {"generic_form", "Rolling", "Period"},
              {"Could not retreive layout", "Host"}},
         }) {
        const auto form = page(c.query + "&node=" + node);
        EXPECT_EQ(form.status, 0) << c.query << "\n" << form.out << form.err;
        for (const std::string& part : c.present)
            EXPECT_TRUE(contains(form.out, part)) << c.query << ": " << part << "\n" << form.out;
        for (const std::string& part : c.absent)
            EXPECT_FALSE(contains(form.out, part)) << c.query << ": " << part << "\n" << form.out;
    }
}

TEST_F(CheckPagesServed, ForgedAndUnknownIdsGiveTheErrorPage) {
    const auto forged = page("path=1.2.2.4.2&node=" + node + "&check=1%22%7D%7CNode");
    EXPECT_NE(forged.status, 0);
    EXPECT_TRUE(contains(forged.out, "not found or not allowed")) << forged.out;
    const auto unknown = page("path=1.2.2.4.6&node=" + node + "&check=" + node + ".77");
    EXPECT_NE(unknown.status, 0);
    EXPECT_FALSE(contains(unknown.out, "Are you sure you wish")) << unknown.out;
}

TEST_F(CheckPagesServed, AddAndDeletePagesOnTheRealEditor) {
    // The add form of a template of the group, and a template name that
    // the group lacks.
    const auto add = page("path=1.2.2.4.1&node=" + node + "&chkgrp=" + node + ".0&template=DNS");
    EXPECT_EQ(add.status, 0) << add.out << add.err;
    EXPECT_TRUE(contains(add.out, "generic_form")) << add.out;
    // A name no template has: an error page, no form.
    const auto missing =
        page("path=1.2.2.4.1&node=" + node + "&chkgrp=" + node + ".0&template=%22%7D%7CNode");
    EXPECT_NE(missing.status, 0);
    EXPECT_FALSE(contains(missing.out, "generic_form")) << missing.out;
    // A check without accumulation templates.
    const auto noAccumulation = page("path=1.2.2.4.7&node=" + node + "&inchk=" + web);
    EXPECT_NE(noAccumulation.status, 0);
    EXPECT_TRUE(contains(noAccumulation.out, "not found or not allowed")) << noAccumulation.out;
    // The delete confirmations of a check and of the accumulation.
    const auto remove = page("path=1.2.2.4.3&node=" + node + "&check=" + web);
    EXPECT_EQ(remove.status, 0) << remove.out;
    EXPECT_TRUE(contains(remove.out, "name=\"delobjects\"") && contains(remove.out, web))
        << remove.out;
    const auto removeSum =
        page("path=1.2.2.4.9&node=" + node + "&checkacc=" + sum + "&inchk=" + ping);
    EXPECT_EQ(removeSum.status, 0) << removeSum.out;
    EXPECT_TRUE(contains(removeSum.out, sum)) << removeSum.out;
}

// A check's form says, before "Active" is cleared, that clearing it deletes
// the values the check has stored; a check without values, or one switched
// off already, says nothing of it.
TEST_F(CheckPagesServed, TheFormOfACheckWithValuesWarnsOfClearingActive) {
    const std::string measured = measuredCheck();
    ASSERT_FALSE(measured.empty());
    const std::string warning = "deletes the values this check has stored";
    const auto form = [&](const std::string& id) {
        return page("path=1.2.2.4.2&check=" + id + "&node=" + node);
    };
    const auto withValues = form(measured);
    ASSERT_EQ(withValues.status, 0) << withValues.out << withValues.err;
    EXPECT_TRUE(contains(withValues.out, "id=\"activewarning\"")) << withValues.out;
    EXPECT_TRUE(contains(withValues.out, warning)) << withValues.out;
    EXPECT_TRUE(contains(withValues.out, "Active")) << withValues.out;
    const auto without = form(web);
    ASSERT_EQ(without.status, 0) << without.out << without.err;
    EXPECT_FALSE(contains(without.out, warning)) << without.out;

    auto* select = new tqlquery::Select(measured, ".!", 0);
    session->send(*select);
    session->await(*select);
    const std::string version = select->find_result(measured).version();
    select->release();
    comquery::grantWrites(true);
    auto* update = new tqlquery::Update(measured, version, {flag("active", false)});
    session->send(*update);
    EXPECT_EQ(session->await(*update), 0) << d.log();
    update->release();
    comquery::grantWrites(false);
    const auto off = form(measured);
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_FALSE(contains(off.out, warning)) << off.out;
}

// lighttpd serves the test program and the static files; Chromium draws
// both views and the edit page of a check.
TEST_F(CheckPagesServed, ChromiumDrawsBothViewsAndTheEditPage) {
    if (!servedstack::Lighttpd::available() || ::access(servedstack::kChromium, X_OK) != 0) {
        GTEST_SKIP() << "lighttpd or chromium missing (scripts/install-deps installs them)";
    }
    const std::string measured = measuredCheck();
    ASSERT_FALSE(measured.empty());
    servedstack::Lighttpd web("check-pages-web", kChecksCgi, server);
    ASSERT_NO_FATAL_FAILURE(web.start());
    const std::string dir = web.dir;
    const std::string base = web.url("index.cgi?session_id=" + sessionId + "&node=" + node);
    const struct {
        std::string query;
        std::string shot;
        std::string expected;
    } pages[] = {
        {"&path=1.2.2.4&tree=no", "check_list.png", "Add HTTPS Check"},
        {"&path=1.2.2.4&tree=yes&chkgrp=" + node + ".0", "check_tree.png", "New Check"},
        {"&path=1.2.2.4.2&chkgrp=" + node + ".0&check=" + ping, "check_edit.png", "Edit Check"},
        {"&path=1.2.2.4.2&check=" + measured, "check_edit_measured.png",
         "deletes the values this check has stored"},
    };
    for (const auto& p : pages) {
        const auto shot =
            chromium(dir, "--screenshot=" + screenshotPath(p.shot), base + p.query, "1024,900");
        EXPECT_EQ(shot.status, 0) << shot.err;
        EXPECT_TRUE(fs::exists(screenshotPath(p.shot))) << p.shot;
        const auto dom = chromium(dir, "--dump-dom", base + p.query, "1024,900");
        EXPECT_TRUE(contains(dom.out, p.expected)) << p.shot << "\n" << dom.out << dom.err;
        EXPECT_EQ(consoleErrors(dom.err), std::vector<std::string>{}) << p.shot;
    }
}

}  // namespace
