// index.cgi: the web interface, one request per run.
#include "cgi/admin/action_connections.h"
#include "cgi/admin/admin_pages.h"
#include "cgi/admin/check_actions.h"
#include "cgi/admin/help_page.h"
#include "cgi/admin/search_page.h"
#include "cgi/admin/tool_pages.h"
#include "cgi/checks/check_edit.h"
#include "cgi/config/config_pages.h"
#include "cgi/config/selection_actions.h"
#include "cgi/config/user_pages.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/logrules/log_rules_handler.h"
#include "cgi/nodeclass/multicheck/multicheck_pages.h"
#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/nodeconfig/node_config.h"
#include "cgi/nodeconfig/selection_pages.h"
#include "cgi/nodeviews/nodeview_config.h"
#include "cgi/overview/text_overview.h"
#include "cgi/plans/plan_common.h"
#include "cgi/reports/report_pages.h"
#include "cgi/status/status_section.h"
#include "cgi/statusbasket/quick_multicheck.h"
#include "cgi/views/views_page.h"

// Every page, section and hook has to be in place before index_main is called at the end, because
// that call handles the request and its result is the exit code. An install added below it would
// not run.
int main(int argc, char** argv) {
    // The status pages reach the multi-check code through pointers in the object that
    // statusPages() returns. Three of them are filled in this function: these two, and
    // checkActions further down.
    cgi::status::statusPages().quickMultiCheck = cgi::status::quick_multicheck_page;
    cgi::status::statusPages().saveChecks = multicheck::save_checks;
    multicheck::install_multicheck_pages();
    cgi::setSectionEntry(cgi::Section::overview, cgi::status::status_section);
    config::install_configuration_section();
    config::install_user_and_selection_pages();
    nodeclass_pages::install_nodeclass_pages();
    admin::install_admin_pages();
    // A node's configuration pages.
    cgi::setPageEntry("1.2.2", nodeconfig::node_config);
    config::setMoveSelectedPage(nodeconfig::move_selection);
    // The node configuration hands its fourth element 6 to the node views.
    cgi::setPageEntry("1.2.2.6", nodeviews::node_nodeviews);
    cgi::setSectionEntry(cgi::Section::views, cgi::views::viewsPage);
    cgi::views::installViewEditorPages();
    cgi::setSectionEntry(cgi::Section::search, admin::search_page);
    // The pages of windows of their own answer by cgi::ReplaceContent.
    cgi::setSectionEntry(cgi::Section::tools,
                         [](const cgi::pagepath& p) -> cgi::content* { admin::tool_browser(p); });
    cgi::setSectionEntry(cgi::Section::soundApplet, [](const cgi::pagepath& p) -> cgi::content* {
        admin::misc_tools_page(p);
    });
    cgi::setSectionEntry(cgi::Section::help,
                         [](const cgi::pagepath& p) -> cgi::content* { admin::help_page(p); });
    cgi::status::statusPages().checkActions = admin::check_actions_page;
    // The tab hands on the check's id and the page path, not the check object itself.
    setCheckActionsTab([](const tqlquery::Object& check, const cgi::pagepath& page) {
        return admin::action_connections_configure(check.id(), page);
    });
    // The basket of the check's dependencies returns to the check's form.
    setCheckDependenciesTab([](const tqlquery::Object& check, const cgi::pagepath& page) {
        // The form's path is found by cutting the current path back until its depth is at most 5;
        // a path that is already that short is used as it is. The loop ends only because prefix(1)
        // shortens the path.
        cgi::pagepath form = page;
        while (form.depth() > 5) form = form.prefix(1);
        return nodeconfig::depend_selection({check.id()}, page, form, form);
    });
    cgi::install_report_pages();
    plans::registerPlanHandlers();
    logrules::registerLogRulesHandler();
    // standardSections() supplies the page frame and, for both text modes, a function that prints
    // one fixed line. The two assignments below replace those functions, so they must come before
    // index_main receives the struct.
    cgi::RoadSections sections = cgi::standardSections();
    sections.plainTextOverview = overview::plain_text_status_overview;
    sections.minimalHtmlOverview = overview::minimal_html_status_overview;
    return cgi::index_main(argc, argv, sections);
}
