/*
 * Builds steps 2 and 3 of a selection as basket pages that edit two properties of the same
 * ReportSelection, "contains" and then "nodeClasses". Step 3 reads what step 2 stored and does not
 * offer classes while that is empty.
 */
#include <list>

#include "cgi/basket/basket_conf.h"
#include "cgi/basket/basket_state.h"
#include "cgi/comquery.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/reports/wizard_pages.h"
#include "cgi/reports/wizard_support.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"

namespace cgi {

namespace {

constexpr int32_t kBackButton = 6;

}  // namespace

content* report_select_domains_nodes(const pagepath& path) {
    basket_conf_t conf;
    conf.root = reports::wizardDomain(path);
    conf.selectable_classes = {"Node", "Domain"};
    conf.browsing_classes = {"Domain"};
    // The basket works on the selection object itself, in the property named next. The page after
    // B.2 is B.3, reached by replacing the last path element.
    conf.basket_objects = {reports::idParameter(path, "selection")};
    conf.basket_property = "contains";
    return generic_basket_entry(path, conf, path.prefix(1).child(3), path.prefix(2), nullptr);
}

content* report_select_nodeclasses(const pagepath& path) {
    const std::string domainId = reports::wizardDomain(path);
    const std::string selectionId = reports::idParameter(path, "selection");
    tqlquery::Select& select = keep_for_page(send_select(selectionId, ".!"));
    await_select(select);
    std::list<std::string> contains;
    select.find_result(selectionId).get_objectset("contains", contains);
    // Node classes only narrow the chosen domains and nodes, so without any there is nothing to
    // narrow; the box leads back to B.2.
    if (contains.empty()) {
        auto* box = new messagebox("No nodes selected!", messagebox::error);
        box->add(new joined({new Paragraph("You have selected no nodes for inclusion in the "
                                           "report.Go back and select some Nodes / Domains."),
                             new ulist()}));
        box->setPrimaryButton(path.prefix(1).child(2), kBackButton);
        thePage.setRefresh(-1, "");
        return box;
    }
    basket_conf_t conf;
    // Browsing starts at the session's root, not at the wizard's domain as in step 2; the domain
    // is passed separately. Classes are followed through "inheritsFrom".
    conf.root = requestSession()->rootId();
    conf.domain = domainId;
    conf.selectable_classes = {"NodeClass"};
    conf.browsing_classes = {"NodeClass"};
    conf.alternative_parent_property = "inheritsFrom";
    conf.basket_objects = {selectionId};
    conf.basket_property = "nodeClasses";
    return generic_basket_entry(path, conf, path.prefix(1).child(4), path.prefix(2).child(2),
                                nullptr);
}

}  // namespace cgi
