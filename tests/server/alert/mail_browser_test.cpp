// An HTML alert mail as a browser shows it: the mail and its images (the
// build's lamps and icons from the web directory, the graph drawn for the
// mail) written out with the cid: references pointing at the image files,
// opened in headless Chromium, and a screenshot saved for a person to look
// at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/resource.h"
#include "server/alert/html_mail.h"
#include "tests/server/alert/compose_fixture.h"
#include "tests/support/scratch.h"

namespace {

using namespace alerttest;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

TEST(AlertMailBrowser, HtmlMailWithAGraphRendersInChromium) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing (scripts/install-deps)";
    std::string templ = testsupport::temporaryDirectory() + "/alert-browser-XXXXXX";
    const std::string dir = ::mkdtemp(templ.data());
    resource::resources() = resource::cache();
    resource::resources().setDirectory((fs::path(KELVUN_BIN_DIR).parent_path() / "web").string());

    ComposeWorld w;
    w.composer.clock = [] { return int64_t{1700000000}; };
    w.composer.webinterfaceUrl = "http://kv/index.cgi";
    Tree rcpt = recipientTree({{kCustomers, "Customers"}});
    tql::select_result_t& path =
        *const_cast<tql::select_result_t*>(alert::findChildOfClass(*rcpt, classid::AlertPath));
    boolean(path, cp::includeGraphs, true);
    tql::select_result_t* check = nullptr;
    w.target = checkTree(TargetShape(), check);
    unitOf(*check, cp::unit, "%");
    real(*check, cp::warnIfAbove, 90);
    text(*check, cp::comment, "Disk of the <b>web</b> front");
    w.value(kCheck, 95);
    dbms::Return_TSDB_Get_Data_Data series;
    series.data_type = 5;
    for (int i = 0; i < 12; ++i) {
        auto c = std::make_unique<tsdb::data_interval_continuous_t>();
        c->start = 1700000000 - 3600 + 300 * i;
        c->end = c->start + 300;
        c->min = c->avg = c->max = float(80 + i);
        c->ngood = 1;
        series.data.emplace_back(std::move(c));
    }
    w.data[kCheck] = std::move(series);

    alert::NotificationEntry e;
    e.kind = 0;
    std::string html;
    alert::ImageMap images;
    alert::generate_html_mail(e, html, images, "Warning - web01 - Disk usage", *check, *w.target,
                              *rcpt, "<p>Kind regards</p>", w.composer);
    ASSERT_EQ(images.count("graph1"), 1u);
    // The check's warning lamp, a PNG from the resource directory.
    ASSERT_EQ(images.count("wl"), 1u);
    EXPECT_EQ(images.at("wl").rfind("\x89PNG", 0), 0u);
    // What a mail reader does with cid: references, done with files.
    for (const auto& [cid, bytes] : images) {
        std::ofstream(dir + "/" + cid + ".img", std::ios::binary) << bytes;
        for (size_t at = html.find("cid:" + cid); at != std::string::npos;
             at = html.find("cid:" + cid, at))
            html.replace(at, 4 + cid.size(), cid + ".img");
    }
    std::ofstream(dir + "/mail.html") << html;

    const fs::path shots = fs::path(KELVUN_BIN_DIR).parent_path() / "screenshots";
    fs::create_directories(shots);
    const std::string shot = (shots / "alert_html_mail.png").string();
    fs::remove(shot);
    const std::string command = std::string("timeout 120 ") + kChromium +
                                " --headless --no-sandbox --disable-gpu --no-first-run "
                                "--user-data-dir=" +
                                dir +
                                "/chromium --window-size=800,1100 "
                                "--screenshot=" +
                                shot + " file://" + dir + "/mail.html 2>&1";
    std::string output;
    if (FILE* p = ::popen(("HOME=" + dir + " " + command).c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
        EXPECT_EQ(::pclose(p), 0) << output;
    }
    ASSERT_TRUE(fs::is_regular_file(shot)) << output;
    EXPECT_GT(fs::file_size(shot), 1000u);

    resource::resources() = resource::cache();
    fs::remove_all(dir);
}

}  // namespace
