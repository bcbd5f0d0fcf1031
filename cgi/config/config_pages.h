// The configuration section of index.cgi (page path 1.2 and below): the
// tree of one domain with its selection form and its "Add new" pane, the
// dispatchers of the section and of its user, alert-group and
// auto-discovery pages, and the domain pages with their quick links.
//
// The pages of other subsystems that the dispatchers reach (nodes, users,
// groups, reports, node classes, auto-discovery, selection actions, mount
// points, exports, candidate nodes, report texts) are page entries of the
// page frame (cgi::setPageEntry) under the dotted path that the routes
// below give.
#pragma once

#include <cstdint>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"

namespace cgi {
class TabbedBar;
class tabular;
}  // namespace cgi

namespace config {

// The page of a path of the section: "1.2" for the tree, "1.2.1" for the
// domain pages, otherwise the key of the page entry that serves it; "" for
// a path that names no page. 1.2.7.3 and 1.2.7.4 share the key "1.2.7.3".
std::string configuration_route(const cgi::pagepath& path);

// The body of any page 1.2 or below; a path that names no page ends the
// request with the "Interface error" page.
cgi::content* configuration_view(const cgi::pagepath& path);
cgi::content* parse_user_config(const cgi::pagepath& path);
cgi::content* parse_group_config(const cgi::pagepath& path);
cgi::content* parse_networkscan_config(const cgi::pagepath& path);

// Page 1.2 itself.
cgi::content* configuration_tree(const cgi::pagepath& path);
// One item of the "Add new" pane: the image and the label, both linked.
cgi::content* button_menu_item(const cgi::pagepath& target, const cgi::ImageDescriptor& image,
                               const std::string& label);

// What a domain page shows: which page and whether the domain frame (title
// and tabs) is drawn around it.
enum class DomainPage { interfaceError, quickLinks, create, edit, remove, reportTexts };
struct DomainRoute {
    DomainPage page;
    bool framed;
};
DomainRoute domain_route(const cgi::pagepath& path);

cgi::content* parse_domain_config(const cgi::pagepath& path);
cgi::TabbedBar* domain_tab_bar(const cgi::pagepath& path);
cgi::content* domain_create(const cgi::pagepath& path);
cgi::content* domain_edit(const cgi::pagepath& path, bool remove);

// The "Reports" tab (1.2.1.5) of the domain `cfgdomain`, or its add, edit
// and delete pages by the fifth element.
cgi::content* report_text_page(const cgi::pagepath& path);
void report_text_section(cgi::tabular& table, const cgi::pagepath& path,
                         const tqlquery::Object& domain, uint32_t type);
cgi::content* report_text_create(const cgi::pagepath& path);
cgi::content* report_text_edit(const cgi::pagepath& path, bool remove);
// The domain's first text of the type (0 header, 1 footer), or null.
const tqlquery::Object* find_report_text(const tqlquery::Object& domain, uint32_t type);

// Domain exports (1.2.10.1 to 1.2.10.3) and alert groups (1.2.4.1 to
// 1.2.4.3), created in `domain` (the session's when empty) and edited by
// `export` and `group`.
cgi::content* parse_export_config(const cgi::pagepath& path);
cgi::content* export_create(const cgi::pagepath& path);
cgi::content* export_edit(const cgi::pagepath& path, bool remove);
cgi::content* group_create(const cgi::pagepath& path);
cgi::content* group_edit(const cgi::pagepath& path, bool remove);

cgi::content* quick_link_list(const cgi::pagepath& path);
cgi::content* quick_link_create(const cgi::pagepath& path);
cgi::content* quick_link_edit(const cgi::pagepath& path, bool remove);

// Installs configuration_view as the section entry of the page frame.
void install_configuration_section();

}  // namespace config
