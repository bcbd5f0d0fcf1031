// The web form that adds a check, on a server whose time-series file is
// alone on a small file system of the test's own that creates have filled:
// the real index.cgi under lighttpd, the real front end, database and
// time-series programs under the real daemon, the shipped layouts. The
// form's box says the disk cannot take the check's series, naming the file,
// the room it needs and the room kept for the commits; Chromium screenshots
// the box. Needs root for the
// mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <memory>
#include <regex>
#include <string>

#include "cgi/query_requests.h"
#include "common/units.h"
#include "tests/cgi/index/road_support.h"
#include "tests/cgi/served_browser.h"
#include "tests/support/served_stack.h"
#include "tests/support/small_file_system.h"

namespace {

namespace fs = std::filesystem;
using servedbrowser::Browser;
using servedbrowser::Form;
using servedbrowser::formAt;
using servedbrowser::textOf;
using servedstack::fieldOf;
using servedstack::flag;
using servedstack::text;
using testsupport::SmallFileSystem;

const char* const kPassword = "full-disk-form";
// What a check's series takes with the default layouts: 115 blocks of
// 8 KiB.
constexpr uint64_t kSeriesBytes = 942080;

class FullDiskForm : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        if (!servedstack::Lighttpd::available()) {
            GTEST_SKIP() << "lighttpd or curl missing (scripts/install-deps installs them)";
        }
        if (::access(servedstack::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
        small_ = d.dir() + "/small";
        fs::create_directory(small_);
        disk_ = std::make_unique<SmallFileSystem>(small_, 16 << 20);
        if (!disk_->mounted()) GTEST_SKIP() << "no file system of the test's own can be made";
        for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-nodeclass", "kelvun-socketio"})
            d.linkReal(p);
        // The time-series file alone on the small disk.
        tsdb_ = createDatabasesWithTsdbIn(small_, kPassword);
        ASSERT_FALSE(tsdb_.empty());
        d.setSetting("layout_conf",
                     "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        web_ = std::make_unique<servedstack::Lighttpd>("full-disk-form", indextest::kIndex,
                                                       serverAddress());
        ASSERT_NO_FATAL_FAILURE(web_->start());
        admin_ = std::make_unique<Browser>(*web_, "admin");
        ASSERT_NO_FATAL_FAILURE(admin_->logIn("admin", kPassword, ""));
    }

    // Leaves the bytes free on the small disk (a whole number of pages),
    // the rest taken by one file.
    void leaveFree(uint64_t bytes) {
        ASSERT_TRUE(SmallFileSystem::leaveFree(small_ + "/filler", bytes));
    }

    // Active agent checks in the group until the disk refuses one: their
    // number.
    int fillWithChecks(const std::string& group) {
        for (int i = 0; i < 60; ++i) {
            const std::string name = "c" + std::to_string(i);
            const std::string blob = units::Unit(std::string("s")).toBlob();
            protocol::Property unit;
            tql::encode(unit, "unit", 12, std::vector<uint8_t>(blob.begin(), blob.end()));
            tqlquery::PropertyList properties{text("agentId", name), text("name", name),
                                              servedstack::enumeration("checkType", 0x10012, 0),
                                              flag("active", true), unit};
            servedstack::Held<tqlquery::Create> c(group, "Check", properties);
            session->send(*c);
            if (session->await(*c) != 0) return i;
        }
        ADD_FAILURE() << "the disk took every check\n" << d.log();
        return 60;
    }

    // The node's "Add HTTP Check" form, the URL filled in, posted; the
    // answer.
    std::string addHttpCheck(const std::string& node) {
        const std::string list =
            admin_->get("index.cgi?path=1.2.2.4&chkroot=" + node + ".0&node=" + node + "&tree=yes");
        std::smatch m;
        const std::regex link(
            "href=\"(index\\.cgi\\?path=1\\.2\\.2\\.4\\.1&amp;[^\"]*template=HTTP&amp;[^\"]*)\"");
        EXPECT_TRUE(std::regex_search(list, m, link)) << textOf(list);
        const std::string page = admin_->get(servedstack::unescape(m[1]));
        Form form = formAt(page, "id=\"generic_form\"");
        EXPECT_FALSE(form.action.empty()) << "no editor form: " << textOf(page);
        const std::string field = fieldOf(form, "httpUrl");
        EXPECT_FALSE(field.empty());
        form.value(field) = "/";
        return admin_->submit(form, "ok");
    }

    std::string small_, tsdb_;
    std::unique_ptr<SmallFileSystem> disk_;
    std::unique_ptr<servedstack::Lighttpd> web_;
    std::unique_ptr<Browser> admin_;
};

// The form's box names the file and the room of the check's series; no
// check is made; once the disk has room the same form makes it.
TEST_F(FullDiskForm, TheBoxOfACreateTheDiskCannotTakeNamesTheFileAndTheRoom) {
    const std::string node = create(session->domainId(), "Node", {text("name", "n1")});
    const std::string group =
        create(node + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
    ASSERT_NO_FATAL_FAILURE(leaveFree(40960));
    EXPECT_GT(fillWithChecks(group), 0);
    const std::string refused = addHttpCheck(node);
    const std::string shown = textOf(refused);
    EXPECT_NE(shown.find("Failed to create Check!"), std::string::npos) << shown;
    const std::regex told(
        "The operation failed with the following error: +Not enough disk for "
        "the new series: " +
        std::regex_replace(tsdb_, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        R"( needs ([0-9,]+) bytes more for it \(([0-9,]+) bytes free on its file system, which )"
        R"(keeps ([0-9,]+) bytes for the commits of the journals and the object database\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown, m, told)) << shown;
    // Grouped by thousands: 1,048,576.
    auto figure = [&](int i) {
        std::string text = m[i];
        std::erase(text, ',');
        return std::stoull(text);
    };
    // At most the series, five blocks of 8 KiB its chains may grow by and
    // the room kept, less what was free: the free blocks at the file's end
    // take part of the series.
    EXPECT_GT(figure(1), 0u) << shown;
    EXPECT_LE(figure(1), kSeriesBytes + 5 * 8192 + figure(3) - figure(2)) << shown;
    EXPECT_EQ(firstBelow(node + ".0", ". > Check"), "");
    ASSERT_NO_FATAL_FAILURE(
        servedstack::screenshotAnswer(*web_, refused, "full_disk_create_refused", "1024,700"));
    // The bytes it said it needs more are enough.
    ASSERT_NO_FATAL_FAILURE(leaveFree(figure(2) + figure(1)));
    const std::string saved = addHttpCheck(node);
    EXPECT_NE(firstBelow(node + ".0", ". > Check"), "") << textOf(saved);
}

}  // namespace
