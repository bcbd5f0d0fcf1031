// What the configuration page tests share: a session over a scripted peer,
// the selects the pages sent, and readers of the rendered markup.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/widgets/logo.h"
#include "protocol/messages_query.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/nodeclass/nodeclass_fixtures.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/pattern_dump.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace configtest {

using test::O;

struct Sent {
    std::string root;
    std::string pattern;
};

class PageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setRequestSession(peer.session.get());
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setLinkSession(cgi::LinkSession{});
        cgi::setCurrentUser(nullptr, nullptr);
        cgi::theLogo = &header_;
        // Links keep what the site map says, as in the real road.
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
    }
    void TearDown() override {
        cgi::theLogo = nullptr;
        cgi::setRequestSession(nullptr);
        cgi::setCurrentUser(nullptr, nullptr);
    }

    // Queues the answer to the request of that serial: a select's result
    // objects.
    void answer(int32_t serial, O&& root) {
        auto* response = new protocol::SelectResp;
        response->objects.push_back(root.take());
        peer.answer(serial, response);
    }
    void answer(int32_t serial, O& root) { answer(serial, std::move(root)); }
    void answerNothing(int32_t serial) { peer.answer(serial, new protocol::SelectResp); }

    // The selects sent since the last call.
    std::vector<Sent> sentSelects() {
        std::vector<Sent> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            if (request == nullptr) continue;
            if (const auto* select = dynamic_cast<const protocol::SelectReq*>(request->req.get())) {
                out.push_back(Sent{select->rootIds.empty() ? "" : select->rootIds.front(),
                                   test::dumpPattern(*select->pattern)});
            }
        }
        return out;
    }
    static std::string pattern(const std::string& text) {
        return test::dumpPattern(*tqlquery::parseQuery(text));
    }

    // A user object with the capabilities named true and the others false.
    void loginAs(const std::vector<std::string>& granted) {
        O user("User", "1.3");
        for (const char* cap : {"capDomains", "capNodes", "capUsers", "capGroups", "capReports"}) {
            bool on = false;
            for (const std::string& g : granted) on = on || g == cap;
            user.boolean(cap, on);
        }
        user_ = nodeclasstest::object(user);
        cgi::setCurrentUser(user_.get(), nullptr);
    }

    test::MemoryPeer peer;

  private:
    std::unique_ptr<tqlquery::Object> user_;
    // The page header that the node-class legend goes into.
    cgi::logo header_{"", ""};
};

// The href values of the markup, in order, with "&amp;" read as "&".
inline std::vector<std::string> hrefs(const std::string& html) {
    std::vector<std::string> out;
    static const std::regex href("href=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), href);
         it != std::sregex_iterator(); ++it) {
        std::string value = (*it)[1];
        for (std::size_t at = value.find("&amp;"); at != std::string::npos;
             at = value.find("&amp;", at + 1)) {
            value.replace(at, 5, "&");
        }
        out.push_back(value);
    }
    return out;
}

// The body pass written compact: no line breaks or indentation between
// the tags, so that texts read as ">label<".
inline std::string compact(cgi::content* widget, const cgi::Style& style = cgi::kNormalStyle) {
    cgi::presetStyle(style);
    std::ostringstream out;
    cgi::RenderState state{cgi::kBodyPass, 0, true, 0};
    widget->render(out, state, style);
    return out.str();
}

using cgitest::has;
using cgitest::count;

// The table that starts at the first "<table" at or after the marker, up
// to its own end tag.
inline std::string tableAt(const std::string& html, const std::string& marker) {
    const std::size_t found = html.find(marker);
    if (found == std::string::npos) return "";
    const std::size_t start = html.rfind("<table", found);
    int depth = 0;
    for (std::size_t i = start; i < html.size(); ++i) {
        if (html.compare(i, 6, "<table") == 0) ++depth;
        if (html.compare(i, 8, "</table>") == 0 && --depth == 0) {
            return html.substr(start, i + 8 - start);
        }
    }
    return html.substr(start);
}

// The rows of the table's own level.
inline std::vector<std::string> rowsOf(const std::string& table) {
    std::vector<std::string> rows;
    int depth = 0;
    std::size_t start = std::string::npos;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table.compare(i, 6, "<table") == 0) ++depth;
        if (table.compare(i, 8, "</table>") == 0) --depth;
        if (depth == 1 && table.compare(i, 3, "<tr") == 0) {
            if (start != std::string::npos) rows.push_back(table.substr(start, i - start));
            start = i;
        }
    }
    if (start != std::string::npos) rows.push_back(table.substr(start));
    return rows;
}

}  // namespace configtest
