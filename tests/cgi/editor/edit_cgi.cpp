// index.cgi with a configuration section of its own for the editor's
// served tests: path 1.2.1.2 edits the domain named by "cfgdomain" through
// the generic edit page, 1.2.1.3 deletes it through the generic delete
// page. Never installed.
#include "cgi/comquery.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/widgets/text.h"

namespace {

// The selected domain lives to the end of the request, as the widgets
// that show it do.
tqlquery::Select* selected = nullptr;

cgi::content* configuration(const cgi::pagepath& current) {
    const std::string id = current.getParameter("cfgdomain");
    (void)tqlquery::idLiteral(id);  // an id from the address: a well-formed id only
    selected = new tqlquery::Select(id, ".!", 0);
    editorSession().send(*selected);
    editorSession().await(*selected);
    const tqlquery::Object* domain = selected->find_result_opt(id);
    if (domain == nullptr) return new cgi::textfield("No such domain");
    EditTarget target{cgi::pagepath("1.2.1.2", current)};
    if (current.depth() >= 4 && current.element(3) == 3) {
        target.setSuccessPage(cgi::pagepath("1.2", current));
        return generic_object_delete_single(*domain, current, target, {}, false);
    }
    return generic_object_edit_single(*domain, current, target, defaultValidator(), {}, "");
}

}  // namespace

int main(int argc, char** argv) {
    cgi::setSectionEntry(cgi::Section::configuration, configuration);
    return cgi::index_main(argc, argv);
}
