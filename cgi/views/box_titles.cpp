#include "cgi/views/box_titles.h"

#include <list>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/runtime.h"
#include "cgi/view_lookups.h"
#include "cgi/views/view_entries.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/numbers.h"

namespace cgi::views {

namespace {

constexpr int32_t kTitleWidth = 30;
constexpr int32_t kBlockText = 12;
constexpr int32_t kLeft = 2;
constexpr int32_t kRight = 3;

// "A", "A and B", "A, B and C".
std::string joinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += (i + 1 == names.size()) ? " and " : ", ";
        joined += names[i];
    }
    return joined;
}

content* countTable(const char* const labels[3], const int32_t counts[3]) {
    auto* table = new tabular(false, "100%");
    table->setSpacing(0, 0);
    for (int i = 0; i < 3; ++i) {
        table->newLine();
        table->add(new textfield(labels[i], 0), kLeft, "100%");
        table->add(new textfield(int2str(counts[i]), 0), kRight);
    }
    return table;
}

content* viewsViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                      const pagepath& path, const char* childClass, const char* displayPath,
                      const char* const labels[3]) {
    const std::string viewId = entry.get_object("entry");
    ViewEntryMap entries;
    fetchViewEntries(entries, viewId, childClass);
    EntryStatusMap statuses;
    fetchEntryStatuses(statuses, entries);
    const int32_t status = viewStatus(viewId, entries, statuses);
    if (!shouldDisplayBox(path, status)) return nullptr;

    pagepath target(displayPath, path);
    target.setParameter("view", viewId);
    auto* box =
        new ViewBox(status, new link(target, viewBoxTitle(entry, tree), "", "viewbox"), nullptr);
    box->setAlertId("view:" + viewId);
    thePage.addStartupScript(box->alertStateScript());

    int32_t counts[3] = {0, 0, 0};
    countViewBoxStates(viewId, entries, statuses, counts[0], counts[1], counts[2]);
    box->add(countTable(labels, counts));
    return box;
}

}  // namespace

BoxTitleTexts boxTitleTexts(const tqlquery::Object& entry, const tqlquery::Object& tree) {
    BoxTitleTexts texts;
    std::string& shortTitle = texts.shortTitle;
    std::string& longTitle = texts.longTitle;
    std::string label;
    if (!entry.is_null("label")) label = entry.get_text("label");
    if (entry.is_null("entry")) {
        shortTitle = "(deleted)";
    } else {
        const std::string objectId = entry.get_object("entry");
        const std::string rootId = requestSession()->rootId();
        std::list<std::string> classIds;
        if (entry.has("nodeClasses") && !entry.is_null("nodeClasses")) {
            entry.get_objectset("nodeClasses", classIds);
            classIds.sort();
            classIds.unique();
        }
        if (!classIds.empty()) {
            const NodeClassHierarchy& hierarchy = loadNodeClassHierarchy();
            std::vector<std::string> names;
            for (const std::string& id : classIds) names.push_back(nodeClassLabel(hierarchy, id));
            shortTitle = joinNames(names);
            longTitle = "All nodes";
            if (objectId != rootId) longTitle += " within " + objectLabel(objectId, tree, rootId);
            longTitle += classIds.size() == 1   ? " belonging to "
                         : classIds.size() == 2 ? " belonging to both "
                                                : " belonging to all of ";
            longTitle += shortTitle;
        } else {
            shortTitle = objectLabel(objectId, tree, rootId);
            longTitle = shortTitle;
        }
        if (!label.empty()) longTitle += " [" + label + "]";
    }
    if (!label.empty() && shortTitle != "(deleted)") shortTitle = label;
    if (longTitle.empty()) longTitle = shortTitle;
    return texts;
}

content* viewBoxTitle(const tqlquery::Object& entry, const tqlquery::Object& tree) {
    const BoxTitleTexts texts = boxTitleTexts(entry, tree);
    auto* text = new textfield(dot_string_width(texts.shortTitle, kTitleWidth), kBlockText);
    text->addClass("ovviewbox");
    return new ToolTip(text, texts.longTitle);
}

content* viewViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                     const pagepath& path) {
    static const char* const kLabels[3] = {
        "Boxes in OK state:", "Boxes in warning state:", "Boxes in alert state:"};
    return viewsViewBox(entry, tree, path, "ViewEntry", "1.3.4", kLabels);
}

content* graphicalViewViewBox(const tqlquery::Object& entry, const tqlquery::Object& tree,
                              const pagepath& path) {
    static const char* const kLabels[3] = {
        "Entries in OK state:", "Entries in warning state:", "Entries in alert state:"};
    return viewsViewBox(entry, tree, path, "GraphicalViewNode", "1.3.14", kLabels);
}

tabular* boxGridTable(const ViewBoxGrid& grid, bool compact) {
    auto* table = new tabular(false, "");
    const auto& rows = grid.rows();
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::vector<content*>& row = rows[r];
        bool empty = true;
        for (content* box : row) empty = empty && box == nullptr;
        if (compact && empty) continue;
        table->addLine(new tabline());
        for (size_t i = 0; i < row.size(); ++i) {
            if (compact && !grid.columnUsed(static_cast<int32_t>(i))) continue;
            if (row[i] != nullptr) {
                table->add(row[i], 8);
            } else {
                table->add(new nbsp());
            }
        }
        if (r + 1 == rows.size()) {
            for (int32_t i = static_cast<int32_t>(row.size()); i < grid.columns(); ++i) {
                if (!compact || grid.columnUsed(i)) table->add(new nbsp());
            }
        }
    }
    return table;
}

}  // namespace cgi::views
