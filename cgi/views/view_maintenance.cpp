#include "cgi/views/view_maintenance.h"

#include <memory>
#include <string>

#include "cgi/basket/basket_conf.h"
#include "cgi/basket/basket_state.h"
#include "cgi/comquery.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/edit_target.h"
#include "cgi/editor/requests.h"
#include "cgi/logtable/log_table.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/views/view_insert.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/text_parse.h"
#include "tql/value_codec.h"

namespace cgi::views {

namespace {

constexpr uint32_t kObjectReference = 7;
constexpr uint32_t kIntType = 3;

const tqlquery::Object& selectWhole(const pagepath& path, const char* parameter) {
    const std::string id = path.getParameter(parameter);
    (void)tqlquery::idLiteral(id);
    tqlquery::Select& select = keep_for_page(send_select(id, ".!"));
    await_select(select);
    return select.find_result(id);
}

enum class Generic { remove, edit };

content* genericPage(const pagepath& path, const char* parameter, Generic kind, bool noRefresh) {
    if (noRefresh) thePage.setRefresh(-1, "");
    const tqlquery::Object& object = selectWhole(path, parameter);
    const EditTarget target(viewEditorPath(path));
    if (kind == Generic::remove) {
        return generic_object_delete_single(object, path, target, PostedProperties{}, false);
    }
    return generic_object_edit_single(object, path, target, defaultValidator(), PostedProperties{},
                                      "");
}

}  // namespace

pagepath viewEditorPath(const pagepath& path) {
    const bool graphical = path.depth() > 2 && path.element(2) == 12;
    return pagepath(graphical ? "1.3.12" : "1.3.2", path);
}

content* boxViewRemoveEntry(const pagepath& path) {
    return genericPage(path, "entry", Generic::remove, false);
}
content* boxViewConfigure(const pagepath& path) {
    return genericPage(path, "view", Generic::edit, false);
}
content* boxViewEditEntry(const pagepath& path) {
    return genericPage(path, "entry", Generic::edit, false);
}
content* graphicalViewRemoveEntry(const pagepath& path) {
    return genericPage(path, "entry", Generic::remove, true);
}
content* graphicalViewConfigure(const pagepath& path) {
    return genericPage(path, "view", Generic::edit, true);
}
content* graphicalViewEditEntry(const pagepath& path) {
    return genericPage(path, "entry", Generic::edit, false);
}

content* viewEntryNodeClassFilter(const pagepath& path) {
    const tqlquery::Object& entry = selectWhole(path, "entry");
    basket_conf_t conf;
    conf.root = requestSession()->rootId();
    conf.domain = entry.is_null("entry") ? std::string() : entry.get_object("entry");
    conf.browsing_classes = {"NodeClass"};
    conf.selectable_classes = {"NodeClass"};
    conf.alternative_parent_property = "inheritsFrom";
    conf.basket_objects = {entry.id()};
    conf.basket_property = "nodeClasses";

    std::string label;
    if (entry.has("label") && !entry.is_null("label")) label = entry.get_text("label");
    auto* page = new joined();
    page->add(new textfield(
        label.empty()
            ? std::string()
            : "The basket contains the NodeClasses that the view box should show the status for. "
              "Only nodes in the domain associated with this " +
                  label +
                  " view box, which belong to all of the selected NodeClasses will be included.",
        0));
    const pagepath editor = viewEditorPath(path);
    auto* ok = (new GenericButton("", &images::okButton, "OK"))->setOkButton();
    page->add(generic_basket_entry(path, conf, editor, editor, ok));
    return page;
}

content* boxViewInsertNodeClassStatus(const pagepath& path) {
    const std::string viewId = path.getParameter("view");
    (void)tqlquery::idLiteral(viewId);
    const bool graphical = path.depth() > 2 && path.element(2) == 12;
    protocol::Property entry;
    tql::encode(entry, "entry", kObjectReference, requestSession()->rootId());
    tqlquery::PropertyList properties{entry};
    // A graphical view places its marks by coordinates, which start at 0, 0.
    if (!graphical) {
        const std::string position = path.getParameter("position");
        protocol::Property cell;
        tql::encode(cell, "position", kIntType, position.empty() ? 0 : parseInt(position));
        properties.push_back(cell);
    }
    const std::unique_ptr<tqlquery::Create, RequestReleaser> create(new tqlquery::Create(
        viewId, graphical ? "GraphicalViewNode" : "ViewEntry", std::move(properties)));
    const int32_t status = executeRequest(*create);
    if (status != 0) return createFailedBox(status, viewEditorPath(path));
    pagepath filter(graphical ? "1.3.12.5" : "1.3.2.5", path);
    filter.setParameter("entry", create->newId());
    return viewEntryNodeClassFilter(filter);
}

content* viewChangelog(const pagepath& path) {
    const std::string viewId = path.getParameter("view");
    (void)tqlquery::idLiteral(viewId);
    int32_t first = 0;
    int32_t last = 0;
    int32_t offset = 0;
    int32_t count = 0;
    tabular* log = log_table(path, first, last, offset, count, viewId, "tsdbIncident", true);

    tabular* navigation = log_navigation(path, first, last, false);
    return (new joined())->add(log)->add(navigation);
}

}  // namespace cgi::views
