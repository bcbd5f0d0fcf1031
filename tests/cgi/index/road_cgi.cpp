// index.cgi's road with a test section in place of the page frame, for the
// road's tests: the section named by the parameter "test" fails every
// round, fails once, creates a domain (then fails when "then" is "fail"),
// or answers a page. Each round it enters writes "round" to standard error.
#include <iostream>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace {

int rounds = 0;

void testSection(const cgi::pagepath& path) {
    ++rounds;
    std::cerr << "round\n";
    const std::string test = path.getParameter("test");
    if (test == "fail" || (test == "failonce" && rounds == 1)) {
        throw error::EFatal("the test section failed");
    }
    if (test == "create") {
        protocol::Property name;
        tql::encode(name, "name", 6, path.getParameter("name"));
        auto* create = new tqlquery::Create(cgi::session()->rootId(), "Domain",
                                            tqlquery::PropertyList{name});
        try {
            cgi::session()->send(*create);
            cgi::session()->await(*create);
        } catch (...) {
            create->release();
            throw;
        }
        const int32_t status = create->status();
        create->release();
        if (path.getParameter("then") == "fail") throw error::EFatal("failed after the write");
        cgi::thePage.add(new cgi::textfield("created " + std::to_string(status)));
    } else {
        cgi::thePage.add(new cgi::textfield("test page after " + std::to_string(rounds)));
    }
    cgi::thePage.write(std::cout, path);
}

void testOverview(const cgi::pagepath&) { std::cout << "test overview\n"; }

void failingOverview(const cgi::pagepath&) { throw error::EFatal("no overview"); }

}  // namespace

int main(int argc, char** argv) {
    cgi::RoadSections sections = cgi::standardSections();
    sections.mainView = testSection;
    sections.plainTextOverview = testOverview;
    sections.minimalHtmlOverview = failingOverview;
    return cgi::index_main(argc, argv, sections);
}
