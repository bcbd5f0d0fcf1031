// The administration pages of index.cgi: the domain export status pages
// (1.1.12, 1.1.13), nodes by node classes (1.1.11), mount points (1.2.9.x),
// the alert list of a domain (1.6), candidate nodes with
// their acceptance (1.2.11), the system setup section (1.5) and the
// auto-discovery and node-class auto assignment pages (1.2.7).
//
// install_admin_pages hands them to the page frame: the section entries of
// 1.5 and 1.6, the configuration section's page entries and the status
// section's export pages.
#pragma once

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"

namespace cgi {
class TabbedBar;
class TabbedView;
class tablinebase;
}  // namespace cgi

namespace admin {

void install_admin_pages();

// The object id of a URL parameter, "" when absent; a malformed one is
// error::EParseError before any request is made of it.
std::string page_id(const cgi::pagepath& path, const std::string& name);
// The same, or the session's domain when it is empty.
std::string domain_or_session(const cgi::pagepath& path, const std::string& name);

// ---- domain export status ----

cgi::content* domain_export_summary(const cgi::pagepath& path);
cgi::content* domain_export_incident_log(const cgi::pagepath& path);
cgi::TabbedView* export_tabbed_view(const cgi::pagepath& path,
                                    const tqlquery::Object& exportObject);
// (state text, age text); both "N/A" unless the last state record is an
// enumeration interval.
std::pair<std::string, std::string> export_last_state(const std::string& id);
std::string export_last_incident(const std::string& id);
cgi::tablinebase* export_status_header(const std::string& age);

// ---- alert list ----

cgi::content* alert_list_page(const cgi::pagepath& path);

// ---- nodes by node classes ----

// A node of a select result with the domains above it, from the top of the
// answer down to the node's parent.
struct FoundNode {
    std::vector<const tqlquery::Object*> domainPath;
    const tqlquery::Object* node;
};

// Page 1.1.11: the nodes in every class that `nodeclasses` lists.
cgi::content* nodes_by_nodeclasses(const cgi::pagepath& path);
// Depth first: every Node below the object (the path so far in path).
void collect_nodes_with_paths(std::list<FoundNode>& out, const tqlquery::Object& object,
                              std::vector<const tqlquery::Object*>& path);

// ---- mount points ----

// 1.2.9.1 to 1.2.9.3; any other path below 1.2.9 is the "Interface error".
cgi::content* parse_mount_config(const cgi::pagepath& path);
cgi::content* mount_create(const cgi::pagepath& path);
cgi::content* mount_edit_or_delete(const cgi::pagepath& path, bool remove);

// ---- candidate nodes ----

cgi::content* candidate_nodes_page(const cgi::pagepath& path, bool rerender);
// The id of the domain at the dotted path of names below the root, "" when
// there is none; a text of dots alone gives "0.1". Cached for the request.
std::string lookup_domain_path(const std::string& text);
cgi::content* confirm_candidates(const cgi::pagepath& path, const std::string& label,
                                 const std::string& name);
cgi::content* accept_candidates_page(const cgi::pagepath& path);
cgi::content* decline_candidates(const cgi::pagepath& path);
// The domain below the parent at the path of names: looked up level by
// level until one is missing, created from there on.
std::string find_or_create_domain_path(const std::string& parentId, std::vector<std::string> names,
                                       bool create);

// ---- system setup ----

cgi::content* system_setup_page(const cgi::pagepath& path);
cgi::TabbedBar* system_setup_menu(const cgi::pagepath& path);
cgi::content* this_station_page(const cgi::pagepath& path);
cgi::content* setup_object_list(const cgi::pagepath& path, const std::string& parentClass,
                                const std::string& childClass);
cgi::content* system_setup_add(const cgi::pagepath& path, const std::string& parentClass,
                               const std::string& childClass);
cgi::content* setup_object_edit(const cgi::pagepath& path, bool remove);
cgi::content* setup_object_activate(const cgi::pagepath& path, bool value);
cgi::content* setup_object_log(const cgi::pagepath& path);
[[noreturn]] void station_info_popup(const cgi::pagepath& path);

// ---- auto-discovery ----

cgi::content* networkscan_create(const cgi::pagepath& path);
cgi::content* networkscan_status(const cgi::pagepath& path);
cgi::content* networkscan_abort(const cgi::pagepath& path);
cgi::content* nodeclass_autoassign(const cgi::pagepath& path);
cgi::content* nodeclass_autoassign_progress(const cgi::pagepath& path);
cgi::content* yes_no_image(const std::string& property, const tqlquery::Object& object);
// The next refresh interval after t seconds: 2, then doubled, at most 30.
uint32_t next_refresh_interval(uint32_t t);
// A blank after every comma that no white space follows.
std::string spaced_ports(const std::string& ports);

}  // namespace admin
