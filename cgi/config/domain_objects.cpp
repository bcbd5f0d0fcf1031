// The configuration pages of the objects a domain holds beside its nodes:
// domain exports (1.2.10.x) and alert groups (1.2.4.x). Each is the generic
// editor's form or delete confirmation; all of them lead back to 1.2.
#include "cgi/comquery.h"
#include "cgi/config/config_pages.h"
#include "cgi/config/object_ids.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_requests.h"
#include "common/errors.h"

namespace config {

namespace {

const tqlquery::Object& resultOf(const std::string& id, const std::string& query) {
    tqlquery::Select& select = keep_for_page(send_select(id, query));
    await_select(select);
    return select.find_result(id);
}

// The creation form of the domain's one template of the class; the new
// object goes into the domain the `domain` parameter names.
cgi::content* createFromTemplate(const cgi::pagepath& path, const std::string& query,
                                 const char* assertion) {
    const std::string domain = domain_or_session(path, "domain");
    const tqlquery::Object& holder = resultOf(domain, query);
    // The server hands out a template only where the session may make the
    // object: none is the page of a domain this login may not change.
    if (holder.children().empty()) cgi::not_found_error();
    if (holder.children().size() != 1) cgi::consistency_error(assertion);
    EditTarget target(cgi::pagepath("1.2", path));
    target.setDomainArg("domain");
    return generic_object_edit_single(*holder.children().front(), path, target, defaultValidator(),
                                      {}, "");
}

// The edit form or the delete confirmation of the object the parameter
// names; a deletion names the deleted object in the return address.
cgi::content* editOrDelete(const cgi::pagepath& path, const char* parameter, bool remove,
                           const char* deletedName, const char* className) {
    const std::string id = page_id(path, parameter);
    const tqlquery::Object& object = resultOf(id, ".!");
    // A link naming an object of another class names none this page edits.
    if (object.className() != className) cgi::not_found_error();
    cgi::pagepath back("1.2", path);
    if (remove && deletedName != nullptr) {
        back.setParameter(deletedName, object.get_string_opt("treeLabel", ""));
    }
    const EditTarget target(back);
    if (remove) return generic_object_delete_single(object, path, target, {}, false);
    return generic_object_edit_single(object, path, target, defaultValidator(), {}, "");
}

}  // namespace

cgi::content* parse_export_config(const cgi::pagepath& path) {
    if (path.depth() < 4) cgi::interface_error();
    switch (path.element(3)) {
        case 1:
            return export_create(path);
        case 2:
            return export_edit(path, false);
        case 3:
            return export_edit(path, true);
        default:
            cgi::interface_error();
    }
}

cgi::content* export_create(const cgi::pagepath& path) {
    return createFromTemplate(path, ". > DomainExport!#",
                              "Wrong number of childrento domain object in export_create");
}

cgi::content* export_edit(const cgi::pagepath& path, bool remove) {
    return editOrDelete(path, "export", remove, nullptr, "DomainExport");
}

cgi::content* group_create(const cgi::pagepath& path) {
    return createFromTemplate(path, ". > AlertGroup#!",
                              "Wrong number of children to domain object in group_create.");
}

cgi::content* group_edit(const cgi::pagepath& path, bool remove) {
    return editOrDelete(path, "group", remove, "group_name", "AlertGroup");
}

}  // namespace config
