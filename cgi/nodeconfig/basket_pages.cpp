/*
 * Builds the pages on which objects are put into or taken out of a relation of one or more nodes
 * or checks: node classes, dependencies and manual tags. Each page function fills a basket_conf_t
 * with where browsing starts, which classes can be browsed or selected, which objects are edited
 * and which property of theirs is changed. It then hands the record to basket_table, which wraps
 * the shared basket entry in the page layout. The two node-class pages also pass a row with a link
 * to auto assignment.
 */
#include <set>

#include "cgi/basket/basket_conf.h"
#include "cgi/basket/basket_state.h"
#include "cgi/index/road.h"
#include "cgi/nodeconfig/node_pages.h"
#include "cgi/nodeconfig/page_support.h"
#include "cgi/nodeconfig/selection_pages.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace nodeconfig {

namespace {

constexpr int32_t kLeft = 2;

cgi::GenericButton* ok_button() {
    return (new cgi::GenericButton("", &cgi::images::okButton, "OK"))->setOkButton();
}

cgi::content* auto_assign_link(const cgi::pagepath& target) {
    return (new cgi::MouseOverLink(target, &cgi::images::autoAssignButton, "Auto assign"))
        ->setPdaTextLink();
}

// The basket of the configuration in a table of its own; extra, when
// given, fills the table's second row.
cgi::content* basket_table(const cgi::pagepath& page, basket_conf_t& conf,
                           const cgi::pagepath& next, const cgi::pagepath& back,
                           const std::vector<std::pair<cgi::content*, cgi::content*>>& extra,
                           bool spanned) {
    // With spanned, rows are built as tabline objects and added whole; otherwise the cells go
    // straight into the table's current row. The two ways are kept apart for both the basket and
    // the extra rows, so a new kind of row needs a branch for each.
    auto* table = new cgi::tabular(false, "100%");
    table->setSpacing(0, 0);
    cgi::content* basket = generic_basket_entry(page, conf, next, back, ok_button());
    if (spanned) {
        // One cell, which the table spreads over the columns of the rows
        // below it.
        auto* row = new cgi::tabline;
        row->add(basket, 1, 0, 0, "100%", "");
        table->addLine(row);
    } else {
        table->add(basket);
    }
    // Each pair makes one row of two cells, the link first and its note second. An empty list
    // leaves the basket as the table's sole row.
    for (const auto& [first, second] : extra) {
        table->newLine();
        if (spanned) {
            auto* row = new cgi::tabline;
            row->add(first, 2, 0, 0, "", "");
            row->add(second, 2, 0, 0, "", "");
            table->addLine(row);
        } else {
            table->add(first, kLeft);
            table->add(second, kLeft);
        }
    }
    return new cgi::WidthConstraint(table, "4t6");
}

// Turns the selected ids into the set the basket works on. Duplicates collapse and the order
// becomes that of the strings, so a caller that needs the order of the selection must keep its own
// vector, as class_selection does.
std::set<std::string> checked_set(const std::vector<std::string>& ids) {
    // The literal itself is dropped. Any refusal of an id by idLiteral thus comes here, before the
    // basket record holds the id.
    for (const std::string& id : ids) (void)tqlquery::idLiteral(id);
    return std::set<std::string>(ids.begin(), ids.end());
}

}  // namespace

cgi::content* node_classes_tab(const cgi::pagepath& page) {
    const std::string node = page_id(page, "node");
    (void)tqlquery::idLiteral(node);
    basket_conf_t conf;
    conf.root = session().rootId();
    conf.domain = page_domain(page);
    conf.selectable_classes = {"NodeClass"};
    conf.selectable_filter = "{abstract = false}";
    conf.browsing_classes = {"NodeClass"};
    conf.alternative_parent_property = "inheritsFrom";
    conf.basket_objects = {node};
    conf.basket_property = "nodeClasses";
    // Both ways out of the basket, next and back, lead to the node's checks.
    const cgi::pagepath checks("1.2.2.4", page);
    return basket_table(
        page, conf, checks, checks,
        {{auto_assign_link(cgi::pagepath("1.2.7.3", page)),
          new cgi::textfield("Note: Auto assignment will involve port-scanning the Node.", 0)}},
        false);
}

cgi::content* class_selection(const cgi::pagepath& page,
                              const std::vector<selection_entry_t>& selection) {
    // The basket changes the nodes' classes: a login without the right to
    // change nodes gets the not-allowed page, not a form the server refuses.
    if (!cgi::may_change_class("Node")) cgi::not_found_error();
    // The basket needs the ids alone, so the version that comes with each selection entry is left
    // out.
    std::vector<std::string> ids;
    for (const auto& [id, version] : selection) {
        (void)version;
        ids.push_back(id);
    }
    basket_conf_t conf;
    conf.root = session().rootId();
    conf.domain = page_domain(page);
    conf.selectable_classes = {"NodeClass"};
    conf.selectable_filter = "{abstract = false}";
    conf.browsing_classes = {"NodeClass"};
    conf.alternative_parent_property = "inheritsFrom";
    conf.basket_objects = checked_set(ids);
    conf.basket_property = "nodeClasses";
    std::string nodes;
    // The ids are joined by single blanks, with none in front: "12" and "15" give "12 15". The
    // parentheses matter, because the separator must be chosen before the id is appended. This
    // runs over the vector, so the scan gets the ids in the order of the selection.
    for (const std::string& id : ids) nodes += (nodes.empty() ? "" : " ") + id;
    cgi::pagepath scan("1.2.7.4", page);
    scan.setParameter("nodes", nodes);
    const cgi::pagepath configuration("1.2", page);
    return basket_table(
        page, conf, configuration, configuration,
        {{auto_assign_link(scan),
          new cgi::textfield(
              "Note: Auto assignment will involve port-scanning all of the selected Nodes.", 0)}},
        true);
}

cgi::content* depend_selection(const std::vector<std::string>& ids, const cgi::pagepath& page,
                               const cgi::pagepath& next, const cgi::pagepath& back) {
    basket_conf_t conf;
    conf.root = session().rootId();
    conf.domain = session().domainId();
    conf.selectable_classes = {"Domain", "Node", "Check", "CheckAccumulation"};
    // The two lists differ on purpose of use: CheckGroup can be browsed but is not selectable,
    // while CheckAccumulation is selectable but not browsed.
    conf.browsing_classes = {"Domain", "Node", "CheckGroup", "Check"};
    conf.basket_objects = checked_set(ids);
    conf.basket_property = "dependsOn";
    return basket_table(page, conf, next, back, {}, true);
}

cgi::content* tag_selection(const std::vector<std::string>& ids, const cgi::pagepath& page,
                            const cgi::pagepath& next, const cgi::pagepath& back) {
    const std::string group = page_id(page, "chkgrp");
    basket_conf_t conf;
    // The check group serves as both root and domain, so the browsing for tags starts at that
    // group and not at the session's root as on the other basket pages.
    conf.root = group;
    conf.domain = group;
    conf.selectable_classes = {"Tag"};
    conf.browsing_classes = {"Tag"};
    conf.basket_objects = checked_set(ids);
    conf.basket_property = "manualTags";
    return basket_table(page, conf, next, back, {}, true);
}

}  // namespace nodeconfig
