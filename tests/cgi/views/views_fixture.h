// The view pages against the scripted server of the page tests; each test
// starts a new request, without the node-class hierarchy of the last one.
#pragma once

#include "cgi/views/view_entries.h"
#include "tests/cgi/admin/page_fixture.h"

namespace viewstest {

using admintest::kViewType;
using test::O;
inline constexpr uint32_t kStatus = admintest::kStatusType;

class ViewsTest : public admintest::PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        cgi::views::forgetNodeClassHierarchy();
    }
    void TearDown() override {
        cgi::views::forgetNodeClassHierarchy();
        PageTest::TearDown();
    }
};

}  // namespace viewstest
