/*
 * Turns the page's parameters into a basket configuration and shows the basket selector with it in
 * a table of limited width. The configuration is built first, so a malformed id ends the page
 * before the selector is entered.
 */
#include "cgi/statusbasket/quick_multicheck.h"

#include <string>

#include "cgi/basket/basket_state.h"
#include "cgi/query_parser.h"
#include "cgi/widgets/table.h"
#include "common/text_parse.h"

namespace cgi::status {

basket_conf_t quick_multicheck_conf(const pagepath& current) {
    basket_conf_t conf;
    // idLiteral is called below only for the error it throws on a malformed id; its result is
    // dropped.
    conf.root = current.getParameter("node");
    (void)tqlquery::idLiteral(conf.root);
    conf.selectable_classes = {"Check", "CheckAccumulation"};
    conf.selectable_filter = "{ active = true & supportsMultiCheck = true }";
    conf.browsing_classes = {"Node", "CheckGroup", "Check"};
    conf.initial_selection = current.getParameter("chkgrp");
    // The group is optional, so an empty one skips the id check.
    if (!conf.initial_selection.empty()) (void)tqlquery::idLiteral(conf.initial_selection);
    for (const std::string& id : splitToList(current.getParameter("checks"), ',', false)) {
        (void)tqlquery::idLiteral(id);
        conf.initial_contents.insert(id);
    }
    conf.result_parameter = "checks";
    conf.single_choice = false;
    return conf;
}

content* quick_multicheck_page(const pagepath& current) {
    basket_conf_t conf = quick_multicheck_conf(current);
    // One element shorter: 1.1.2.1.1 leads back to 1.1.2.1.
    const pagepath history = current.prefix(1);
    auto* table = new tabular(false, "100%");
    table->setSpacing(0, 0);
    table->add(generic_basket_entry(current, conf, history, history, nullptr), 0, "100%");
    return new WidthConstraint(table, "5");
}

}  // namespace cgi::status
