#include "cgi/nodeviews/nodeview_config.h"

#include <string>

#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/edit_target.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace nodeviews {

namespace {

// A parameter that names an object: checked before it goes into a query.
std::string pageId(const cgi::pagepath& page, const std::string& name) {
    std::string id = page.getParameter(name);
    (void)tqlquery::idLiteral(id);
    return id;
}

tqlquery::Select& answered(const std::string& root, const std::string& query) {
    tqlquery::Select& select = keep_for_page(send_select(root, query));
    await_select(select);
    return select;
}

// Cancel and save both lead back to the tab of the same node.
EditTarget backToTab(const cgi::pagepath& page) {
    return EditTarget(cgi::pagepath("1.2.2.6", page));
}

}  // namespace

cgi::content* node_nodeviews(const cgi::pagepath& page) {
    if (page.depth() > 4) {
        switch (page.element(4)) {
            case 1:
                return node_create_nodeview(page);
            case 2:
                return nodeview_edit(page, false);
            case 3:
                return nodeview_edit(page, true);
            default:
                cgi::interface_error();
        }
    }
    const std::string nodeId = pageId(page, "node");
    tqlquery::Object& node = answered(nodeId, ".$ > NodeView[name]").find_result(nodeId);
    node.sort_children(std::make_pair(std::string("name"), true));

    auto* list = new cgi::tabular(false, "100%");
    list->cssClass = "nodeviewconftab";
    list->setSpacing(0, 0);
    auto* header = new cgi::tabheader();
    header->cssClass = "shadedext";
    header->add(new cgi::textfield("Name"), "shadedext");
    header->add(new cgi::textfield("Options"), "shadedext");
    list->addLine(header);
    bool any = false;
    for (const auto& view : node.children()) {
        if (view->className() != "NodeView") continue;
        any = true;
        list->newLine();
        list->add(new cgi::textfield(view->get_text("name")));
        cgi::pagepath edit("1.2.2.6.2", page);
        edit.setParameter("nodeview", view->id());
        auto* options = new cgi::joined();
        options->add(new cgi::link(edit, new cgi::textfield("[Edit]")));
        options->add(new cgi::nbsp);
        options->add(
            new cgi::link(cgi::pagepath("1.2.2.6.3", edit), new cgi::textfield("[Delete]")));
        list->add(options);
    }

    auto* outer = new cgi::tabular(false, "100%");
    outer->setSpacing(0, 0);
    if (any) {
        outer->add(list);
    } else {
        outer->add(new cgi::textfield("No NodeViews created yet"));
    }
    outer->newLine();
    outer->add((new cgi::MouseOverLink(cgi::pagepath("1.2.2.6.1", page),
                                       &cgi::images::addNodeViewButton, "Add NodeView"))
                   ->setPdaTextLink());
    return outer;
}

cgi::content* node_create_nodeview(const cgi::pagepath& page) {
    const std::string nodeId = pageId(page, "node");
    const tqlquery::Object& node = answered(nodeId, ". > NodeView#!").find_result(nodeId);
    // The server hands out a template only where the session may make the
    // object: none is the page of a node this login may not change.
    if (node.children().empty())
        throw errors::resultnotfound("No node view template below " + nodeId);
    // The node's children come from the server for an id the request
    // names: a wrong number is an error page, not the end of the process.
    if (node.children().size() != 1) {
        throw error::EFatal("Wrong number of children to node innode_create_nodeview");
    }
    return generic_object_edit_single(*node.children().front(), page, backToTab(page),
                                      defaultValidator(), {}, "");
}

cgi::content* nodeview_edit(const cgi::pagepath& page, bool remove) {
    const std::string viewId = pageId(page, "nodeview");
    const tqlquery::Object& view = answered(viewId, ".!").find_result(viewId);
    if (remove) return generic_object_delete_single(view, page, backToTab(page), {}, false);
    return generic_object_edit_single(view, page, backToTab(page), defaultValidator(), {}, "");
}

}  // namespace nodeviews
