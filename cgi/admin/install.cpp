#include "cgi/admin/admin_pages.h"
#include "cgi/index/main_view.h"
#include "cgi/status/status_section.h"

namespace admin {

void install_admin_pages() {
    cgi::status::StatusPages& status = cgi::status::statusPages();
    status.domainExportSummary = domain_export_summary;
    status.domainExportIncidentLog = domain_export_incident_log;
    cgi::setSectionEntry(cgi::Section::alerts, alert_list_page);
}

}  // namespace admin
