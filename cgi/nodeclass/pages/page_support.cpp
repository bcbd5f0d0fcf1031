/*
 * Supports the node-class pages with selects and objects that outlive the function that made them,
 * and with the ways a page ends when its class has no nodes or its selection path no longer fits.
 */
#include "cgi/nodeclass/pages/page_support.h"

#include <iostream>
#include <list>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/runtime.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"

namespace nodeclass_pages {

tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

SelectInFlight::~SelectInFlight() {
    comquery::Session* session = cgi::requestSession();
    // An empty handle, a missing session or a select the session does not hold leaves nothing to
    // give back.
    if (select_ && session != nullptr && session->holds(*select_)) session->forget(*select_);
}

void stale(const std::string& text) {
    std::cerr << "Assertion failed: " << text << std::endl;
    cgi::consistency_error(text);
}

cgi::content* no_nodes_paragraph() {
    cgi::thePage.setRefresh(-1, "");
    return new cgi::Paragraph(
        "No Nodes belong to this NodeClasses. Without some nodes in the class, there are no "
        "checks to configure.");
}

tqlquery::Object& keep_object(std::unique_ptr<tqlquery::Object> object) {
    static std::list<std::unique_ptr<tqlquery::Object>> kept;
    kept.push_back(std::move(object));
    return *kept.back();
}

}  // namespace nodeclass_pages
