// A scripted server for the pages of one node: answers queued by serial,
// the selects the page sent read back as roots and patterns. The session's
// root is 1.1, its domain 1.2; the test nodes lie in 1.2.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "common/time_zone.h"
#include "protocol/messages_query.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/pattern_dump.h"
#include "tests/cgi/widgets/widget_test_support.h"

namespace statustest {

using test::O;

using cgitest::has;
using cgitest::count;
using cgitest::inOrder;

struct SentSelect {
    std::vector<std::string> roots;
    std::string pattern;
};

class NodePageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
        cgi::presetStyle(cgi::kNormalStyle);
        cgi::setRequestSession(peer.session.get());
        cgi::setCurrentUser(nullptr, nullptr);
        cgi::setDisplayZone(TimeZone(0));
    }
    void TearDown() override {
        cgi::setRequestSession(nullptr);
        cgi::setCurrentUser(nullptr, nullptr);
        cgi::setDisplayZone(TimeZone(TimeZone::OWN_ZONE));
    }

    // One answer of result roots for the next serial.
    void answer(std::vector<O> roots) {
        auto* response = new protocol::SelectResp;
        for (O& root : roots) response->objects.emplace_back(root.take());
        peer.answer(serial++, response);
    }
    void answer(O&& root) {
        std::vector<O> roots;
        roots.push_back(std::move(root));
        answer(std::move(roots));
    }
    // The plan select's answer: the roots of the way without plans.
    void noPlans(const std::vector<std::string>& way) {
        std::vector<O> roots;
        for (const std::string& id : way) roots.emplace_back("Domain", id);
        answer(std::move(roots));
    }

    // The selects written since the last call.
    std::vector<SentSelect> selects() {
        std::vector<SentSelect> out;
        for (const auto& message : peer.sent()) {
            const auto* request = dynamic_cast<const protocol::Request*>(message.get());
            const auto* select =
                request ? dynamic_cast<const protocol::SelectReq*>(request->req.get()) : nullptr;
            if (!select) continue;
            out.push_back({std::vector<std::string>(select->rootIds.begin(), select->rootIds.end()),
                           select->pattern ? test::dumpPattern(*select->pattern) : ""});
        }
        return out;
    }
    static std::string pattern(const std::string& text) {
        return test::dumpPattern(*tqlquery::parseQuery(text));
    }

    static std::string render(cgi::content* widget) { return widgettest::body(widget, cgi::style()); }

    test::MemoryPeer peer;
    int32_t serial = 0;
};

// A plan in effect for the next two hours.
inline O downPlan(const std::string& id) {
    O event("UnexpectedEvent", id + ".1");
    event.boolean("active", true).time("endTime", cgi::requestTime() + 7200);
    O plan("Plan", id);
    plan.child(std::move(event));
    return plan;
}

}  // namespace statustest
