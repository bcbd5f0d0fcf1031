// The fixture of the node configuration pages' tests: a scripted server as
// the request's session, the site map's kept parameters, the normal style,
// no user object (every right granted) and no form token until a test
// grants one; and readers of the rendered markup.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/widgets/page.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/nodeconfig/scripted_server.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace nodeconfigtest {

using test::O;

inline constexpr auto& contains = cgitest::has;
inline int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}
// Whether the parts come in this order.
inline bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const std::string& part : parts) {
        const std::size_t found = text.find(part, at);
        if (found == std::string::npos) return false;
        at = found + part.size();
    }
    return true;
}

// Whether a select is the editor's load of the class layouts.
inline bool isLayoutLoad(const Seen& seen) { return seen.pattern.rfind("MetaInfo", 0) == 0; }
// The class layouts the editor loads: a Node with "name", "longLabel" and
// "nodeClasses" in one group.
inline protocol::BerValue* layoutAnswer(const std::string& className = "Node") {
    O group("GroupLayout", "0.3");
    group.text("label", "General");
    for (const char* name : {"name", "longLabel", "nodeClasses"}) {
        O property("PropertyLayout", "");
        property.text("name", name).text("label", std::string("Field ") + name);
        group.child(std::move(property));
    }
    O layout("ClassLayout", "0.2");
    layout.text("name", className)
        .text("label", className)
        .text("onDelete", "")
        .text("onCreate", "");
    layout.child(std::move(group));
    return selectAnswer(O("MetaInfo", "0.1").child(std::move(layout)));
}

class NodeConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setLinkSession(cgi::LinkSession{});
        cgi::setRequestSession(server.session.get());
        cgi::setCurrentUser(nullptr, nullptr);
        cgi::formFields().clear();
        comquery::grantWrites(false);
        cgi::thePage.setRefresh(60, "");
    }
    void TearDown() override {
        cgi::setRequestSession(nullptr);
        cgi::setCurrentUser(nullptr, nullptr);
        cgi::formFields().clear();
        comquery::grantWrites(false);
    }
    static void post(const std::string& name, const std::string& value) {
        cgi::formFields().emplace(name, value);
    }
    static cgi::pagepath path(const std::string& query) { return cgi::pagepath::fromQuery(query); }
    static std::string html(cgi::content* widget) { return widgettest::body(widget); }

    ScriptedServer server;
};

// A scripted server that answers each select by its pattern (an empty
// answer for one no test named), each write by its kind (none for one no
// test named) and the editor's layout load with layoutClass's layout.
class PatternAnswers : public NodeConfigTest {
  protected:
    explicit PatternAnswers(std::string layout) : layoutClass(std::move(layout)) {}
    void SetUp() override {
        NodeConfigTest::SetUp();
        server.handler = [this](const Seen& seen) -> protocol::BerValue* {
            if (isLayoutLoad(seen)) return layoutAnswer(layoutClass);
            if (seen.kind != "select") {
                auto found = writes.find(seen.kind);
                return found == writes.end() ? nullptr : found->second(seen);
            }
            auto found = selects.find(seen.pattern);
            if (found == selects.end()) return emptyAnswer();
            return found->second(seen);
        };
    }
    void onSelect(const std::string& text, std::function<protocol::BerValue*()> answer) {
        selects[pattern(text)] = [answer](const Seen&) { return answer(); };
    }
    // The selects sent, the layout loads aside.
    std::vector<Seen> selectsSent() const {
        std::vector<Seen> out;
        for (const Seen& s : server.log) {
            if (s.kind == "select" && !isLayoutLoad(s)) out.push_back(s);
        }
        return out;
    }

    std::string layoutClass;
    std::map<std::string, std::function<protocol::BerValue*(const Seen&)>> selects;
    std::map<std::string, std::function<protocol::BerValue*(const Seen&)>> writes;
};

// Expects fn to end the process with status 1, as the pages do on an
// interface error; its page output goes to /dev/null.
template <class F>
void expectInterfaceError(F&& fn, const std::string& what) {
    EXPECT_EXIT(
        {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
            fn();
        },
        ::testing::ExitedWithCode(1), "")
        << what;
}

// The target path of a cgi::NewPage that fn throws, "" when it throws none.
template <class F>
std::string redirectOf(F&& fn) {
    try {
        fn();
    } catch (const cgi::NewPage& page) {
        return cgi::pageLink(page.path, false);
    }
    return "";
}

}  // namespace nodeconfigtest
