// The pages that answer in a window of their own, run as the page frame
// runs them: the cgi::ReplaceContent they throw becomes the whole page,
// written with its head script, title and body class.
#pragma once

#include <sstream>
#include <string>

#include "cgi/widgets/page.h"
#include "tests/cgi/admin/page_fixture.h"

namespace admintest {

class WindowPageTest : public PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        cgi::thePage = cgi::page();
    }
    void TearDown() override {
        cgi::thePage = cgi::page();
        cgi::presetStyle(cgi::kNormalStyle);
        PageTest::TearDown();
    }
    // The page the function answers with, or "no answer" when it returns.
    template <class F>
    static std::string window(const std::string& query, F&& page) {
        cgi::thePage = cgi::page();
        const cgi::pagepath path = cgi::pagepath::fromQuery(query);
        try {
            page(path);
            return "no answer";
        } catch (const cgi::ReplaceContent& replaced) {
            if (replaced.widget) cgi::thePage.add(replaced.widget);
            cgi::thePage.setTitle(replaced.title);
            cgi::thePage.setBodyClass(replaced.bodyClass);
        }
        std::ostringstream out;
        cgi::thePage.write(out, path);
        return out.str();
    }
};

}  // namespace admintest
