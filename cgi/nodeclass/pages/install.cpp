// What index.cgi installs of the node-class pages: the dispatcher, the
// pages of one class and the pieces of the configuration tab that the
// class pages draw.
#include <list>
#include <vector>

#include "cgi/classpages/class_config.h"
#include "cgi/classpages/nodeclass_pages.h"
#include "cgi/index/main_view.h"
#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/table.h"

namespace nodeclass_pages {

// Must run before a node-class page is requested. It registers the dispatcher for page 1.2.6 and
// the pages 1 to 8 that the dispatcher runs by key, then fills the hook table through which the
// class pages reach the tabs, the check rows and the template pages. Page 9 has no entry, since
// the dispatcher calls nodeclass_mass_config directly.
void install_nodeclass_pages() {
    cgi::setPageEntry("1.2.6", node_class_page_dispatcher);
    cgi::setPageEntry("1.2.6.1", [](const cgi::pagepath& p) { return nodeclass_create(p); });
    // Editing and deleting share one function; the flag is true for deletion, here and in the rule
    // pages 4 and 5.
    cgi::setPageEntry("1.2.6.2", [](const cgi::pagepath& p) { return nodeclass_edit_or_delete(p, false); });
    cgi::setPageEntry("1.2.6.3", [](const cgi::pagepath& p) { return nodeclass_edit_or_delete(p, true); });
    cgi::setPageEntry("1.2.6.4",
                      [](const cgi::pagepath& p) { return nodeclass_rule_edit_or_delete(p, false); });
    cgi::setPageEntry("1.2.6.5",
                      [](const cgi::pagepath& p) { return nodeclass_rule_edit_or_delete(p, true); });
    cgi::setPageEntry("1.2.6.6", [](const cgi::pagepath& p) { return nodeclass_ruls_create(p); });
    cgi::setPageEntry("1.2.6.7", [](const cgi::pagepath& p) { return nodeclass_rule_list(p); });
    cgi::setPageEntry("1.2.6.8", [](const cgi::pagepath& p) { return nodeclass_inheritance(p); });

    NodeClassPageHooks& h = hooks();
    h.tabs = [](const cgi::pagepath& p) { return nodeclass_edit_tabs(p); };
    h.viewSwitch = [](const cgi::pagepath& p) -> cgi::content* { return show_all_active_switch(p); };
    // The caller passes the path as text codes, and each is parsed again into a tag; a malformed
    // one raises error::EParseError here. The letter becomes a string of one character.
    h.allChecks = [](cgi::optiontree& tree, const cgi::pagepath& page, EquivSetMap& sets,
                     char letter, std::list<std::string>& codes, cgi::SelectionCheckBox* selectAll,
                     const tqlquery::Object* forAll, ClassCheckContext& context) {
        std::vector<nodeclass_tag_t> tags;
        for (const std::string& code : codes) tags.emplace_back(code);
        show_all_checks(tree, page, sets, std::string(1, letter), tags, selectAll, forAll, context);
    };
    h.templateChecks = [](cgi::optiontree& tree, const cgi::pagepath& page, EquivSetMap& sets,
                          char letter, const cgi::optiontree::Options& options,
                          ClassCheckContext& context) {
        template_equiv_rows(tree, page, sets, std::string(1, letter), options, context);
    };
    // Adapts the types only: the vector becomes a list of const pointers to the same objects, and
    // any copy value other than zero means true.
    h.updateFromChecks = [](tqlquery::Object& templ, const std::vector<tqlquery::Object*>& checks,
                            int copy) {
        const std::list<const tqlquery::Object*> list(checks.begin(), checks.end());
        update_class_config_from_actual_checks(templ, list, copy != 0);
    };
    // The hierarchy argument is not passed on; the node ids are copied from the list into a
    // vector.
    h.dependencies = [](const cgi::pagepath& page, const NodeClassHierarchy&,
                        const std::list<std::string>& nodes,
                        const std::vector<std::string>& selected) -> cgi::content* {
        return set_dependencies_on_selected_class_checks(
            page, std::vector<std::string>(nodes.begin(), nodes.end()), selected);
    };
    h.templatePages = template_pages;
}

}  // namespace nodeclass_pages
