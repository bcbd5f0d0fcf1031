/*
 * Serves three steps of one page from a single function, tried in a fixed order. A usable
 * "template" URL parameter leads to the edit form of a copy of that template; otherwise a posted
 * "template" value is moved into the URL by throwing cgi::NewPage; otherwise the radio form is
 * drawn. Since the URL is looked at first, a request that already names its template does not
 * return to the choice. The template copies stay in a list shared across calls, because the
 * widgets returned refer to them.
 */
#include "cgi/editor/template_page.h"

#include <map>

#include "cgi/editor/edit_page.h"
#include "cgi/widgets/page.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace {

// The page keeps the template it showed; it lives as long as the widgets
// that show it, to the end of the request.
std::vector<std::unique_ptr<tqlquery::Object>>& shownTemplates() {
    // The list holds pointers, so a reference to a kept object stays valid when the vector grows
    // and moves its elements.
    static std::vector<std::unique_ptr<tqlquery::Object>> kept;
    return kept;
}

cgi::content* buttonTable(const EditTarget& target) {
    auto* buttons = new cgi::tabular(false, "");
    buttons->cssClass = "";
    buttons->newLine();
    auto* ok = new cgi::GenericButton("ok", &cgi::images::okButton, "OK");
    ok->setOkButton();
    buttons->add(ok, 0, "", "");
    auto* cancel = new cgi::MouseOverLink(target.cancelPage, &cgi::images::cancelButton, "Cancel");
    cancel->setPdaTextLink();
    buttons->add(cancel, 0, "", "");
    return buttons;
}

}  // namespace

cgi::content* generic_template_create(const std::string& parentId, const std::string& className,
                                      const cgi::pagepath& page, const EditTarget& target,
                                      const Validator&, const PostedProperties& presets) {
    std::string chosen = page.getParameter("template");
    // A name with a double quote or a backslash counts as no choice: the call goes on to the
    // posted value and then the choice form.
    if (chosen.find_first_of("\"\\") != std::string::npos) chosen.clear();
    if (!chosen.empty()) {
        auto* select = new tqlquery::Select(
            parentId, ".$ > " + className + "#!{siblingName=" + tql_quote_literal(chosen) + "}", 0);
        executeRequest(*select);
        const tqlquery::Object* parent = select->find_result_opt(parentId);
        if (parent == nullptr || parent->children().size() != 1) {
            select->release();
            auto* box = new cgi::messagebox("Create failed!", cgi::messagebox::error);
            box->add(new cgi::textfield("Not exactly one template"));
            // The way back drops the parameter; with it, the button would repeat the same lookup
            // instead of offering the choice.
            cgi::pagepath back = page;
            back.removeParameter("template");
            box->setPrimaryButton(back, 6);
            return box;
        }
        // The child is owned by the query result, so the copy must be taken before release().
        std::unique_ptr<tqlquery::Object> templ = parent->children().front()->clone();
        select->release();
        templ->set_properties(std::vector<protocol::Property>(presets.begin(), presets.end()));
        tqlquery::Object& kept = *shownTemplates().emplace_back(std::move(templ));
        return generic_object_edit_single(kept, page, target, defaultValidator(), {}, "");
    }
    const std::string posted = cgi::getFormValue("template");
    if (!posted.empty()) {
        cgi::pagepath next = page;
        next.setParameter("template", posted);
        // The exception ends this call; the next request finds the name in the URL and takes the
        // branch above.
        throw cgi::NewPage(next);
    }

    auto* select = new tqlquery::Select(parentId, ".$ > " + className + "#!", 0);
    executeRequest(*select);
    // The map points into the query result, so the select is released only after the rows are
    // built. Of several children with the same siblingName, emplace keeps the first.
    std::map<std::string, const tqlquery::Object*> templates;
    if (const tqlquery::Object* parent = select->find_result_opt(parentId)) {
        for (const auto& child : parent->children()) {
            templates.emplace(child->get_string_opt("siblingName", ""), child.get());
        }
    }
    const metainfo::ClassLayout& layout = metainfo::classLayouts(className, editorSession());

    auto* body = new cgi::joined;
    body->add(new cgi::GenericHiddenButton("ok", "OK"));
    auto* table = new cgi::tabular(false, "");
    table->cssClass = "";
    body->add(table);
    table->addLine(new cgi::fullline(new cgi::textfield("Create " + layout.label), true));
    table->newLine();
    table->add(new cgi::textfield(layout.onCreate), 0, "", "lb");
    bool first = true;
    // The layout decides which templates are offered and in what order; an entry without a
    // matching child gets no row, and neither does a child the layout does not list.
    for (const auto& [sibling, onCreate] : layout.templates) {
        const bool isFirst = first;
        first = false;
        const auto it = templates.find(sibling);
        if (it == templates.end()) continue;
        table->newLine();
        auto* radio = new cgi::GenericRadioButton("template", sibling);
        radio->setChecked(isFirst);
        table->add(radio, 0, "", "lb");
        table->add(new cgi::textfield(it->second->get_string_opt("longLabel", "")), 0, "", "lb");
        table->add(new cgi::textfield(onCreate), 0, "", "lb");
    }
    select->release();
    table->newLine();
    table->add(buttonTable(target), 1, "", "");
    return new cgi::GenericForm(body, page);
}
