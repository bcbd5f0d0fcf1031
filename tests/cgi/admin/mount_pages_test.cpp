// The mount-point pages (1.2.9.x) against a scripted server: the creation
// form from the domain's template, the edit form, the deletion that names
// the deleted mount point, and bad ids and paths.
#include <cstdio>
#include <cstdlib>

#include "cgi/admin/admin_pages.h"
#include "common/errors.h"
#include "tests/cgi/admin/admin_support.h"

namespace {

using namespace admintest;
using nodeconfigtest::emptyAnswer;
using nodeconfigtest::erased;
using nodeconfigtest::isLayoutLoad;
using nodeconfigtest::layoutAnswer;
using nodeconfigtest::redirectOf;
using nodeconfigtest::selectAnswer;

// Runs the mount-point pages against a handler that chooses its answer by the kind, pattern and
// root of the request, not by a queue. The templates and label fields are read when a request
// arrives, so a test changes the server's data by assigning them before the page call. What a page
// sent is read back from server.log, which is cleared before a later call whose first request is
// checked. Forms come back as widgets, a finished deletion as a redirect, and bad input as an
// exception or a process exit.
class MountPages : public nodeconfigtest::NodeConfigTest {
  protected:
    void SetUp() override {
        NodeConfigTest::SetUp();
        // Branches are tried in order and what matches none gets an empty answer, so a select for
        // an id other than 1.2.40 finds nothing.
        server.handler = [this](const Seen& seen) -> protocol::BerValue* {
            if (isLayoutLoad(seen)) return layoutAnswer("MountPoint");
            if (seen.kind == "delete") return erased();
            if (seen.pattern == pattern(". > MountPoint#!")) {
                // The holder takes the id that was asked for, so one branch serves both domains:
                // root 1.5 yields a Domain 1.5 whose first child is 1.5.0.0.
                O holder("Domain", seen.roots.front());
                for (int i = 0; i < templates; ++i) {
                    O t("MountPoint", seen.roots.front() + ".0." + std::to_string(i));
                    t.text("longLabel", "New mount point").flags(2);
                    holder.child(std::move(t));
                }
                return selectAnswer(std::move(holder));
            }
            if (seen.pattern == pattern(".!") && seen.roots.front() == "1.2.40") {
                O mount("MountPoint", "1.2.40");
                mount.text("treeLabel", label).text("longLabel", label).version("9.1");
                return selectAnswer(std::move(mount));
            }
            return emptyAnswer();
        };
    }
    // How many MountPoint children the answer to the creation query holds.
    int templates = 1;
    std::string label = "backup";
};

TEST_F(MountPages, TheFormsComeFromTheTemplateOrTheMountPoint) {
    std::string form = compact(admin::parse_mount_config(path("path=1.2.9.1")));
    ASSERT_FALSE(server.log.empty());
    // Without a domain parameter the first request goes to 1.2, the session's domain; with
    // domain=1.5 below it goes to 1.5, and the link back carries that domain too.
    EXPECT_EQ(server.log.front().roots, std::vector<std::string>{"1.2"});
    EXPECT_TRUE(contains(form, "generic_form")) << form;
    server.clear();
    form = compact(admin::parse_mount_config(path("path=1.2.9.1&domain=1.5")));
    EXPECT_EQ(server.log.front().roots, std::vector<std::string>{"1.5"});
    EXPECT_TRUE(contains(form, "href=\"index.cgi?path=1.2&amp;domain=1.5\"")) << form;

    form = compact(admin::parse_mount_config(path("path=1.2.9.2&mount=1.2.40")));
    EXPECT_TRUE(contains(form, "generic_form")) << form;
    EXPECT_TRUE(contains(form, "href=\"index.cgi?path=1.2\"")) << form;

    templates = 2;
    // A server that offers no mount point answers with the error page:
    // the request ends as every refused URL does, never by an abort.
    EXPECT_EXIT((void)admin::mount_create(path("path=1.2.9.1")), ::testing::ExitedWithCode(1), "");
}

TEST_F(MountPages, ADeletionNamesTheMountPointEncoded) {
    comquery::grantWrites(true);
    // The line break would split the redirect's header line if it were copied raw; it must come
    // out as %0D%0A, with < as %3C and the space as +.
    label = "<b>\r\nSet-Cookie: x=1";
    post("delobjects", "1.2.40");
    post("versions", "9.1");
    EXPECT_EQ(redirectOf([&] { admin::parse_mount_config(path("path=1.2.9.3&mount=1.2.40")); }),
              "index.cgi?path=1.2&mount_name=%3Cb%3E%0D%0ASet%2DCookie:+x%3D1");
    // The delete is the last request logged. The label in the redirect comes from a select answer,
    // so it has to be read while the mount point still exists.
    EXPECT_EQ(server.log.back().kind, "delete");
    EXPECT_EQ(server.log.back().id, "1.2.40");
}

TEST_F(MountPages, BadIdsAndPaths) {
    for (const char* name : {"mount", "domain"}) {
        server.clear();
        cgi::pagepath at = path(std::string("path=1.2.9.") + (name[0] == 'm' ? "2" : "1"));
        // Pasted into a query, this value would close the quoted id and add a second branch. The
        // id must be refused before anything is sent, hence the empty log below.
        at.setParameter(name, "1.2\"}|Domain*{id=\"1");
        EXPECT_THROW((void)admin::parse_mount_config(at), error::EParseError) << name;
        EXPECT_TRUE(server.log.empty());
    }
    // 1.2.41 is well formed but unknown to the handler, so the failure is the select's error and
    // not the parse error above.
    EXPECT_THROW((void)admin::parse_mount_config(path("path=1.2.9.3&mount=1.2.41")),
                 errors::selecterror);
    for (const char* query : {"path=1.2.9", "path=1.2.9.4", "path=1.2.9.0"}) {
        // The statement runs in a child process, so sending its stdout to /dev/null leaves the
        // test's own output alone. An abort would end the child by a signal and fail the check for
        // exit code 1.
        EXPECT_EXIT(
            {
                if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
                admin::parse_mount_config(path(query));
            },
            ::testing::ExitedWithCode(1), "")
            << query;
    }
}

}  // namespace
