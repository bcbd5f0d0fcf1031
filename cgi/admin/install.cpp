/*
 * Hooks the administration pages into the page and section tables of the cgi layer and supplies
 * two helpers that read object ids from a path. domain_or_session builds on page_id, so an id
 * given in the path is checked before it is used, and the session's domain stands in for an absent
 * one.
 */
#include "cgi/admin/admin_pages.h"
#include "cgi/comquery.h"
#include "cgi/index/main_view.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/status/status_section.h"

namespace admin {

std::string page_id(const cgi::pagepath& path, const std::string& name) {
    std::string id = path.getParameter(name);
    // Called for its check alone, the literal is dropped. An empty id skips the check and is
    // returned, so callers must expect it.
    if (!id.empty()) (void)tqlquery::idLiteral(id);
    return id;
}

std::string domain_or_session(const cgi::pagepath& path, const std::string& name) {
    std::string id = page_id(path, name);
    return id.empty() ? cgi::requestSession()->domainId() : id;
}

void install_admin_pages() {
    cgi::status::StatusPages& status = cgi::status::statusPages();
    status.domainExportSummary = domain_export_summary;
    status.domainExportIncidentLog = domain_export_incident_log;
    status.nodesByNodeclasses = nodes_by_nodeclasses;
    cgi::setPageEntry("1.2.9", parse_mount_config);
    cgi::setSectionEntry(cgi::Section::alerts, alert_list_page);
    cgi::setSectionEntry(cgi::Section::setup, system_setup_page);
    cgi::setPageEntry("1.2.7.1", networkscan_create);
    cgi::setPageEntry("1.2.7.2", networkscan_abort);
    // 1.2.7.3 serves 1.2.7.4 as well.
    cgi::setPageEntry("1.2.7.3", nodeclass_autoassign);
    cgi::setPageEntry("1.2.11", [](const cgi::pagepath& p) { return candidate_nodes_page(p, false); });
}

}  // namespace admin
