// index.cgi with a test entry of the configuration section that shows the
// pages of one node class, for the served tests of those pages; never
// installed. The pages 1.2.6.1 to 1.2.6.8 are called as the node-class
// dispatcher will call them, below the class's tab bar; 1.2.2.5 stands in
// for a status page that shows the incident log of the "node" parameter's
// node through the log table.
#include <string>

#include "cgi/classpages/nodeclass_pages.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/logtable/log_table.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/text.h"

namespace {

cgi::content* classPage(const cgi::pagepath& page) {
    switch (page.element(3)) {
        case 1:
            return nodeclass_create(page);
        case 2:
            return nodeclass_edit_or_delete(page, false);
        case 3:
            return nodeclass_edit_or_delete(page, true);
        case 4:
            return nodeclass_rule_edit_or_delete(page, false);
        case 5:
            return nodeclass_rule_edit_or_delete(page, true);
        case 6:
            return nodeclass_ruls_create(page);
        case 7:
            return nodeclass_rule_list(page);
        case 8:
            return nodeclass_inheritance(page);
        default:
            cgi::interface_error();
    }
}

cgi::content* configurationSection(const cgi::pagepath& page) {
    const std::vector<uint32_t>& e = page.elements();
    if (e.size() >= 4 && e[0] == 1 && e[1] == 2 && e[2] == 6) {
        cgi::content* content = classPage(page);
        if (e[3] == 1) return content;
        return (new cgi::joined)->add(nodeclass_edit_tabs(page))->add(content);
    }
    if (e.size() == 4 && e[0] == 1 && e[1] == 2 && e[2] == 2 && e[3] == 5) {
        const std::string node = page.getParameter("node");
        (void)tqlquery::idLiteral(node);
        int32_t start = 0;
        int32_t stop = 0;
        int32_t offset = 0;
        int32_t count = 0;
        return log_table(page, start, stop, offset, count, node, "tsdbIncident", true);
    }
    return new cgi::textfield("Not a node-class page of this test program.", 0);
}

}  // namespace

int main(int argc, char** argv) {
    cgi::setSectionEntry(cgi::Section::configuration, configurationSection);
    return cgi::index_main(argc, argv);
}
