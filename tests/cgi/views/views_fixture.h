// The view pages against a scripted server: the session's root is 1.1, its
// domain 1.2 and its user 1.3. Answers are queued by serial before the page
// runs; the selects it sent are read back as roots and patterns.
#pragma once

#include <string>

#include "cgi/views/view_entries.h"
#include "cgi/widgets/page.h"
#include "tests/cgi/status/node_page_fixture.h"

namespace viewstest {

using test::O;

inline constexpr uint32_t kStatus = 0x10005;
inline constexpr uint32_t kViewType = 0x1001D;

class ViewsTest : public statustest::NodePageTest {
  public:
    static O entry(const std::string& id, const std::string& target, uint32_t viewType) {
        O e("ViewEntry", id);
        e.ref("entry", target).enumeration("viewType", kViewType, viewType);
        return e;
    }
    static O statusInfo(uint32_t worst) {
        O info("StatusInfo");
        info.enumeration("worst", kStatus, worst);
        return info;
    }
    static O scoreInfo(uint32_t status) {
        O info("ScoreInfo");
        info.enumeration("status", kStatus, status);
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
        cgi::views::forgetNodeClassHierarchy();
        cgi::thePage.setRefresh(60, "");
    }
    void TearDown() override {
        cgi::views::forgetNodeClassHierarchy();
        NodePageTest::TearDown();
    }

    // The hierarchy's answer: the classes in the root domain.
    template <class... Classes>
    void hierarchy(Classes&&... classes) {
        O root("Domain", "1.1");
        (root.child(std::move(classes)), ...);
        answer(std::move(root));
    }
};

}  // namespace viewstest
