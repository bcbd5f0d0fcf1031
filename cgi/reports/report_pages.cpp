/*
 * Puts report_page into the status pages' hook, so it must run before 1.1.8 is served.
 */
#include "cgi/reports/report_pages.h"

#include "cgi/reports/report_page.h"
#include "cgi/reports/wizard_pages.h"
#include "cgi/status/status_section.h"

namespace cgi {

void install_report_pages() {
    status::statusPages().reportPage = report_page;
    install_report_wizard();
}

}  // namespace cgi
