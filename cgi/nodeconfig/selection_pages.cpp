#include "cgi/nodeconfig/selection_pages.h"

#include "cgi/editor/delete_page.h"
#include "cgi/nodeconfig/page_support.h"
#include "cgi/query_parser.h"

namespace nodeconfig {

cgi::content* delete_selection(const cgi::pagepath& page,
                               const std::vector<selection_entry_t>& selection) {
    std::vector<std::string> roots;
    for (const auto& [id, version] : selection) {
        (void)version;
        (void)tqlquery::idLiteral(id);
        roots.push_back(id);
    }
    tqlquery::Select& select = select_now(roots, ".[longLabel,nodeClasses]");
    ObjectList objects;
    for (const auto& [id, version] : selection) {
        tqlquery::Object& object = select.find_result(id);
        object.set_version(version);
        objects.push_back(&object);
    }
    const EditTarget target(cgi::pagepath("1.2", page));
    return generic_object_delete(objects, page, target, {}, false);
}

}  // namespace nodeconfig
