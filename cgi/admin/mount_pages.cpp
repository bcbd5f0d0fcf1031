// The mount points of a domain (1.2.9.x): adding one from the domain's
// template, editing and deleting one, all through the generic editor and
// all leading back to the configuration page 1.2.
#include "cgi/admin/admin_pages.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_requests.h"
#include "common/errors.h"

namespace admin {

namespace {

const tqlquery::Object& resultOf(const std::string& id, const std::string& query) {
    tqlquery::Select& select = keep_for_page(send_select(id, query));
    await_select(select);
    return select.find_result(id);
}

}  // namespace

cgi::content* parse_mount_config(const cgi::pagepath& path) {
    if (path.depth() < 4) cgi::interface_error();
    switch (path.element(3)) {
        case 1:
            return mount_create(path);
        case 2:
            return mount_edit_or_delete(path, false);
        case 3:
            return mount_edit_or_delete(path, true);
        default:
            cgi::interface_error();
    }
}

cgi::content* mount_create(const cgi::pagepath& path) {
    const std::string domain = domain_or_session(path, "domain");
    const tqlquery::Object& holder = resultOf(domain, ". > MountPoint#!");
    // The server hands out a template only where the session may make the
    // object: none is the page of a domain this login may not change.
    if (holder.children().empty()) cgi::not_found_error();
    if (holder.children().size() != 1) {
        cgi::consistency_error("Wrong number of children to domain object in mount_create.");
    }
    EditTarget target(cgi::pagepath("1.2", path));
    target.setDomainArg("domain");
    return generic_object_edit_single(*holder.children().front(), path, target, defaultValidator(),
                                      {}, "");
}

cgi::content* mount_edit_or_delete(const cgi::pagepath& path, bool remove) {
    const std::string id = page_id(path, "mount");
    const tqlquery::Object& mount = resultOf(id, ".!");
    cgi::pagepath back("1.2", path);
    if (remove) {
        back.setParameter("mount_name", mount.get_string_opt("treeLabel", ""));
        return generic_object_delete_single(mount, path, EditTarget(back), {}, false);
    }
    return generic_object_edit_single(mount, path, EditTarget(back), defaultValidator(), {}, "");
}

}  // namespace admin
