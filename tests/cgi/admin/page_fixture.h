// The pages of the administration and view sections against a scripted
// server: the session's root is 1.1, its domain 1.2 and its user 1.3.
// Answers are queued by serial before the page runs; the selects it sent
// are read back as roots and patterns. Builders of the objects the pages
// read.
#pragma once

#include <string>

#include "cgi/widgets/page.h"
#include "tests/cgi/status/node_page_fixture.h"

namespace admintest {

using test::O;

inline constexpr uint32_t kStatusType = 0x10005;
inline constexpr uint32_t kViewType = 0x1001D;

class PageTest : public statustest::NodePageTest {
  public:
    static O entry(const std::string& id, const std::string& target, uint32_t viewType) {
        O e("ViewEntry", id);
        e.ref("entry", target).enumeration("viewType", kViewType, viewType);
        return e;
    }
    static O statusInfo(uint32_t worst) {
        O info("StatusInfo");
        info.enumeration("worst", kStatusType, worst);
        return info;
    }
    static O scoreInfo(uint32_t status) {
        O info("ScoreInfo");
        info.enumeration("status", kStatusType, status);
        return info;
    }
    static O withStatus(const std::string& cls, const std::string& id, uint32_t worst) {
        O object(cls, id);
        object.child(statusInfo(worst));
        return object;
    }
    static O nodeClass(const std::string& id, const std::string& label) {
        O c("NodeClass", id);
        c.text("longLabel", label).ids("inheritsFrom", {}).boolean("autoPromote", false);
        return c;
    }

  protected:
    void SetUp() override {
        NodePageTest::SetUp();
        cgi::thePage.setRefresh(60, "");
    }
    // The hierarchy's answer: the classes in the root domain.
    template <class... Classes>
    void hierarchy(Classes&&... classes) {
        O root("Domain", "1.1");
        (root.child(std::move(classes)), ...);
        answer(std::move(root));
    }
};

}  // namespace admintest
