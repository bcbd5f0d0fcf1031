// The quick links of a domain: the list on the domain frame's "Quick
// links" tab and its add, edit and delete pages.
#include "cgi/comquery.h"
#include "cgi/config/config_pages.h"
#include "cgi/config/object_ids.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace config {

namespace {

tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

cgi::pagepath linkTo(const char* page, const cgi::pagepath& current, const std::string& id) {
    cgi::pagepath target(page, current);
    target.setParameter("quicklink", id);
    return target;
}

}  // namespace

cgi::content* quick_link_list(const cgi::pagepath& path) {
    if (path.depth() > 4) {
        switch (path.element(4)) {
            case 1:
                return quick_link_create(path);
            case 2:
                return quick_link_edit(path, false);
            case 3:
                return quick_link_edit(path, true);
            default:
                cgi::interface_error();
        }
    }
    auto* outer = new cgi::tabular(false, "100%");
    outer->setSpacing(0, 0);
    auto* inner = new cgi::tabular(false, "100%");
    inner->cssClass = "hascontent";
    inner->setSpacing(0, 0);
    outer->add(inner, 0, "", "");
    outer->newLine();

    const std::string domain = domain_or_session(path, "cfgdomain");
    tqlquery::Object* holder =
        answered(send_select(domain, ". > QuickLink!")).find_result_opt(domain);
    auto* header = new cgi::tabheader();
    header->cssClass = "shadedext";
    header->add(new cgi::textfield("Name"), "shadedext");
    header->add(new cgi::textfield("Options"), "shadedext");
    inner->addLine(header);
    if (holder != nullptr) {
        holder->sort_children(std::make_pair(std::string("name"), true));
        for (const auto& link : holder->children()) {
            auto* row = new cgi::tabline();
            row->add(new cgi::textfield(link->get_text("name")), 1, 10, 0, "100%", "");
            auto* options = new cgi::joined();
            options->add(
                new cgi::link(linkTo("1.2.1.4.2", path, link->id()), new cgi::textfield("[Edit]")));
            options->add(new cgi::link(linkTo("1.2.1.4.3", path, link->id()),
                                       new cgi::textfield("[Delete]")));
            row->add(options, 1, 1, 1, "100%", "");
            inner->addLine(row);
        }
    } else {
        inner->newLine();
        inner->add(new cgi::textfield("No Quick links defined in this domain"), 0, "", "");
    }
    auto* add = new cgi::MouseOverLink(cgi::pagepath("1.2.1.4.1", path),
                                       &cgi::images::addQuickLinkButton, "Add Quick link");
    add->setPdaTextLink();
    outer->add(add, 0, "", "");
    return outer;
}

cgi::content* quick_link_create(const cgi::pagepath& path) {
    const std::string domain = domain_or_session(path, "cfgdomain");
    const tqlquery::Object& holder =
        answered(send_select(domain, ". > QuickLink!#")).find_result(domain);
    if (holder.children().size() != 1) {
        cgi::consistency_error("Wrong number of childrento domain object in quick_link_create");
    }
    return generic_object_edit_single(*holder.children().front(), path,
                                      EditTarget(cgi::pagepath("1.2.1.4", path)),
                                      defaultValidator(), {}, "");
}

cgi::content* quick_link_edit(const cgi::pagepath& path, bool remove) {
    const std::string id = page_id(path, "quicklink");
    const tqlquery::Object& link = answered(send_select(id, ".!")).find_result(id);
    const EditTarget target(cgi::pagepath("1.2.1.4", path));
    if (remove) return generic_object_delete_single(link, path, target, {}, false);
    return generic_object_edit_single(link, path, target, defaultValidator(), {}, "");
}

}  // namespace config
