// The client files beside the CGIs: the image list names exactly the files
// of the image descriptors, the build made each of them, and the scripts
// define what the generated markup calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "cgi/widgets/images.h"

namespace {

namespace fs = std::filesystem;

// The web directory is a sibling of the binary directory, so build/bin would lead to build/web.
// The macro must not end in a slash, or parent_path() would strip just that slash.
const fs::path kWebDir = fs::path(KELVUN_BIN_DIR).parent_path() / "web";

// A file that cannot be opened yields an empty string, so a missing script shows up as missing
// definitions.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Blank lines and lines starting with # are skipped. The rest are taken whole, so a trailing space
// would become part of the name. A name listed twice counts once, and an unreadable list gives an
// empty set.
std::set<std::string> listedImages() {
    std::set<std::string> names;
    std::ifstream in(fs::path(KELVUN_SOURCE_DIR) / "web/static/images.list");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') names.insert(line);
    }
    return names;
}

TEST(StaticFiles, ImageListMatchesTheDescriptors) {
    const std::vector<std::string> described = cgi::images::allFileNames();
    // Comparing sets ignores order and repeated names, but a surplus name on either side fails the
    // test.
    std::set<std::string> expected(described.begin(), described.end());
    expected.insert("cross.png");  // named by the bubbles' markup directly
    // Resource files of the mails that no descriptor names.
    expected.insert("fadeheaderbg.png");
    expected.insert("report_logo.png");
    EXPECT_EQ(listedImages(), expected);
}

TEST(StaticFiles, TheBuildMadeEveryFile) {
    for (const std::string& name : listedImages()) {
        EXPECT_TRUE(fs::is_regular_file(kWebDir / name)) << name;
        // An image that exists but has no content fails here.
        EXPECT_GT(fs::file_size(kWebDir / name), 0u) << name;
    }
    for (const char* name :
         {"kelvun.css", "kelvun_pda.css", "favicon.ico", "boost.js", "kelvun.js", "toolapplet.js",
          "signal.js", "behaviour.js", "behaviour_style.js", "calendar.js"}) {
        EXPECT_TRUE(fs::is_regular_file(kWebDir / name)) << name;
    }
}

TEST(StaticFiles, ScriptsDefineWhatThePagesCall) {
    std::string scripts;
    // The scripts are joined into one text, so a definition may move from one file to another
    // without breaking the test.
    for (const char* name : {"boost.js", "kelvun.js", "toolapplet.js", "signal.js", "behaviour.js",
                             "behaviour_style.js", "calendar.js"}) {
        scripts += slurp(kWebDir / name);
    }
    // These are plain text searches and no script is run. Spacing counts: a blank before the
    // opening bracket of a function would already fail. A function that generated markup newly
    // calls belongs in this list too.
    for (const char* definition : {"function getById(",
                                   "var Behaviour = {",
                                   "apply: function",
                                   "function getCalendarStyles(",
                                   "function update_refresh_counter(",
                                   "function openWin(",
                                   "function newWindow(",
                                   "function graphicalViewEntryShow(",
                                   "function bubbleHide(",
                                   "function gview_start(",
                                   "function fetchZoomInfo(",
                                   "function focusId(",
                                   "var group_first",
                                   "var group_rows",
                                   "var newalertstate",
                                   "function ensure_applet_running_win(",
                                   "function add_tools_from_applet(",
                                   "function fill_tool_form(",
                                   "function save_tool_form(",
                                   "function launch_tool(",
                                   "function delete_tool(",
                                   "function close_child_window(",
                                   "var appletwait"}) {
        EXPECT_NE(scripts.find(definition), std::string::npos) << definition;
    }
}

}  // namespace
