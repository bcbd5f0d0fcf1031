#include <string>
#include <vector>

#include "cgi/editor/working_objects.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/plan_intervals.h"
#include "cgi/runtime.h"
#include "cgi/status/node_pages.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/time_text.h"

namespace cgi::status {

namespace {

const tqlquery::Object* firstChild(const tqlquery::Object& object, const char* className) {
    for (const auto& child : object.children()) {
        if (child->className() == className) return child.get();
    }
    return nullptr;
}

bool hasText(const tqlquery::Object& object, const char* name) {
    return object.has(name) && !object.is_null(name) && !object.get_text(name).empty();
}

content* commentLink(const pagepath& from, const std::string& id, content* tip) {
    pagepath popup("1.1.9", from);
    popup.setParameter("obj", id);
    auto* opener = new newlink(popup, new image(images::noteSmall, "Comment"), 1);
    opener->setWindowSize(340, 480);
    return new ToolTip(opener, tip);
}

tabular* oneRowTable(const std::string& width) {
    auto* table = new tabular(false, width);
    table->setSpacing(0, 0);
    table->cssClass = "nametable";
    return table;
}

}  // namespace

tabular* name_table(const tqlquery::Object& object, const pagepath& current,
                    const NodeClassHierarchy& hierarchy, const std::string& label,
                    const pagepath* target, const std::vector<content*>* leading,
                    const std::vector<content*>* trailing) {
    tabular* table = oneRowTable("100%");
    auto* row = new tabline();
    if (leading) {
        for (content* widget : *leading) row->add(widget, 1, 6, 0, "0%", "");
    } else {
        if (object.className() == "CheckAccumulation" && label.empty()) {
            row->add(new image(images::accumulationArrow, "Accumulation"), 1, 6, 0, "0%", "");
        }
        if (object.className() == "Node") {
            row->add(nodeclass_tree(object, current, hierarchy, ""), 1, 0, 0, "", "");
        } else {
            std::string display;
            const ImageDescriptor& icon = class_label(object, display, false);
            row->add(new image(icon, display), 1, 0, 0, "", "");
        }
    }
    content* text = new textfield(label.empty() ? object.get_text("treeLabel") : label, 0);
    if (target) text = new link(*target, text);
    row->add(text, 1, 6, 0, "100%", "");
    if (hasText(object, "comment")) {
        row->add(commentLink(current, object.id(), new KVMLText(object.get_text("comment"))), 1, 7,
                 0, "0%", "");
    }
    if (hasText(object, "infoUrl")) {
        row->add(new OtherLink(object.get_text("infoUrl"), new image(images::infoLinkSmall, "Link"),
                               "_blank"),
                 1, 7, 0, "0%", "");
    }
    if (firstChild(object, "ActionConnection")) {
        pagepath actions = current.child(20);
        actions.setParameter("check", object.id());
        row->add(new ToolTip(new link(actions, new image(images::actionsSmall, "Actions")),
                             "Actions"),
                 1, 7, 0, "0%", "");
    }
    if (trailing) {
        for (content* widget : *trailing) row->add(widget, 1, 7, 0, "0%", "");
    }
    table->addLine(row);
    return table;
}

content* check_name_table(const tqlquery::Object& object, bool treeLabel, const pagepath& current) {
    const tqlquery::Object* score = firstChild(object, "ScoreInfo");
    const int32_t status =
        score ? static_cast<int32_t>(score->get_enum("status", 0x10005)) : 11;
    std::vector<content*> leading;
    if (object.className() == "CheckAccumulation") {
        leading.push_back(new image(images::accumulationArrow, "Accumulation"));
    }
    if (object.className() == "MultiCheck") {
        leading.push_back(new image(images::multiCheckSmall, "MultiCheck"));
    } else {
        leading.push_back(new lamp(status, 1));
    }
    leading.push_back(new nbsp);
    std::string label;
    if (object.className() == "Node") {
        label = "Checkin";
    } else if (treeLabel || object.className() == "CheckAccumulation") {
        label = object.get_text("treeLabel");
    } else {
        label = object.get_text("longLabel");
    }
    const NodeClassHierarchy none;
    return name_table(object, current, none, label, nullptr, &leading, nullptr);
}

void check_result_tables(const tqlquery::Object& object, const pagepath& graph,
                         const std::vector<const tqlquery::Object*>& plans,
                         tabular*& explanation, tabular*& result) {
    const tqlquery::Object* summary = firstChild(object, "CheckSummary");
    const bool data = summary && summary->has("result") && !summary->is_null("result") &&
                      summary->has("explanation") && !summary->is_null("explanation");
    std::string explanationText;
    std::string resultText;
    if (data) {
        explanationText = summary->get_text("explanation");
        resultText = summary->get_text("result");
    } else if (object.className() == "MultiCheck") {
        resultText = "Click to see graph";
    } else {
        explanationText = resultText = "No data present";
    }

    result = oneRowTable("");
    auto* resultRow = new tabline();
    resultRow->add(new link(graph, new image(images::gotoGraph, "Goto Graph")), 1, 6, 0, "0%", "");
    resultRow->add(new link(graph, new textfield(resultText, 0)), 1, 6, 0, "", "");
    result->addLine(resultRow);

    content* tip = nullptr;
    plan_interval_t down;
    const int64_t now = requestTime();
    get_combined_plan_interval(down, plans, now, displayZone());
    if (down.in_effect) {
        explanationText = "Down until " + future_time2str(down.time, now, displayZone());
        if (const tqlquery::Object* cause = down.entry) {
            auto* list = new joined();
            if (cause->has("user") && !cause->is_null("user")) {
                list->add(new lazy::TextField(cause->get_object("user"), "name", "", ": ", ""));
            }
            if (hasText(*cause, "comment")) {
                list->add(new KVMLText(cause->get_text("comment")));
            } else if (!list->children().empty()) {
                list->add(new textfield("No comment", 0));
            }
            if (!list->children().empty()) tip = commentLink(graph, cause->id(), list);
        }
    }
    explanation = oneRowTable("");
    auto* row = new tabline();
    row->add(new textfield(explanationText, 0), 1, 6, 0, "0%", "");
    if (tip) row->add(tip, 1, 6, 0, "", "");
    explanation->addLine(row);
}

}  // namespace cgi::status
