/*
 * Turns one object of the status overview into the cells of its table row. The object's class
 * picks an entry of kKinds, and that entry decides the page the row opens, its icon and the child
 * object that holds its states. One target path, made from the entry and the object's id, is
 * shared by the label's link, the lamps and the comment popup. Cells are placed by position alone,
 * so each step adds a blank where it has nothing to show, which keeps the rows in line with the
 * column headers.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "cgi/nodeclass/class_tree.h"
#include "cgi/runtime.h"
#include "cgi/status/overview.h"
#include "cgi/style.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/numbers.h"

namespace cgi::status {

namespace {

constexpr uint32_t kStatusEnum = 0x10005;

// One listed class: the page its rows open, the parameter that carries the object's id there, its
// icon, and the class of the child object that holds its states. A class without an entry in
// kKinds cannot be shown as a row.
struct RowKind {
    const char* className;
    const char* page;
    const char* parameter;
    const ImageDescriptor* icon;  // null: the node's class tree
    // Read only together with an icon, so the entry without an icon leaves it empty.
    const char* alternative;
    const char* statusClass;
};

const RowKind kKinds[] = {
    {"Domain", "1.1", "domain", &images::treeFolderClosed, "Domain", "StatusInfo"},
    {"Node", "1.1.1", "node", nullptr, "", "StatusInfo"},
    {"DomainExport", "1.1.12", "domexp", &images::treeMount, "Domain Export", "ScoreInfo"},
    {"Report", "1.1.8", "report", &images::treeReportTemplate, "Report", "StatusInfo"},
    {"NetworkScan", "1.2.7.1.2", "networkscan", &images::networkScanProgress, "Auto Discovery",
     "StatusInfo"},
};

// Gives the note icon two uses: the tool tip shows the comment in place, and the link opens page
// 1.1.9 in a small window with the object's id in "obj".
content* commentIcon(const pagepath& target, const std::string& id, const std::string& comment) {
    pagepath popup("1.1.9", target);
    popup.setParameter("obj", id);
    auto* opener = new newlink(popup, new image(images::noteSmall, "Comment"), 1);
    opener->setWindowSize(340, 480);
    return new ToolTip(opener, new KVMLText(comment));
}

// Adds exactly three cells on every path, as the cells after them depend on the count. The first
// child of the kind's status class supplies the states; without such a child the cells are blanks.
void lamps(const tqlquery::Object& object, const RowKind& kind, const pagepath& target,
               std::vector<content*>& cells) {
    const tqlquery::Object* status = nullptr;
    for (const auto& child : object.children()) {
        if (child->className() == kind.statusClass) {
            status = child.get();
            break;
        }
    }
    if (!status) {
        for (int i = 0; i < 3; ++i) cells.push_back(new nbsp);
        return;
    }
    if (status->className() == "ScoreInfo") {
        // A ScoreInfo has a single state, which goes into the middle cell; the outer two lamps get
        // a fixed 0.
        cells.push_back(new lamp(0, "Network", target, 2, true));
        cells.push_back(new lamp(static_cast<int32_t>(status->get_enum("status", kStatusEnum)),
                                 "Sync", target, 2, true));
        cells.push_back(new lamp(0, "System", target, 2, true));
        return;
    }
    for (const auto& [name, title] : {std::pair{"network", "Network"}, std::pair{"checkin", "Checkin"},
                                      std::pair{"system", "System"}}) {
        cells.push_back(new lamp(static_cast<int32_t>(status->get_enum(name, kStatusEnum)), title,
                                 target, 2, true));
    }
}

}  // namespace

std::vector<content*> generate_overview_row(const tqlquery::Object& object,
                                            const pagepath& current,
                                            const NodeClassHierarchy& hierarchy,
                                            const std::string& domainPath, int width,
                                            bool linked) {
    const RowKind* kind = nullptr;
    for (const RowKind& k : kKinds) {
        // The class names in the table are distinct, so at most one entry matches and the loop
        // needs no break.
        if (object.className() == k.className) kind = &k;
    }
    if (!kind) {
        throw error::EFatal("generate_overview_row called with object of class " +
                            object.className());
    }
    pagepath target(kind->page, current);
    target.setParameter(kind->parameter, object.id());

    std::vector<content*> cells;
    cells.push_back(kind->icon
                        ? static_cast<content*>(new image(*kind->icon, kind->alternative))
                        : nodeclass_tree(object, current, hierarchy,
                                         "Click to view all members of:"));

    std::string label = object.get_text("treeLabel");
    // Each level of the chain narrows the handheld label by 3; fitting
    // needs room for the "...".
    if (style().pda()) label = dot_string_width(label, std::max(width, 3));
    content* labelWidget = new textfield(label, 0);
    if (linked) labelWidget = new link(target, labelWidget);
    std::string comment;
    // The tests run in this order so that the text is read only when it is present and not null;
    // an absent, null or empty comment all lead to the plain label.
    if (object.has("comment") && !object.is_null("comment")) comment = object.get_text("comment");
    if (comment.empty()) {
        cells.push_back(labelWidget);
    } else {
        auto* names = new tabular(false, "100%");
        names->setSpacing(0, 0);
        names->cssClass = "nametable";
        auto* row = new tabline();
        row->add(labelWidget, 1, 6, 1, "100%", "");
        row->add(new nbsp, 1, 0, 0, "", "");
        row->add(commentIcon(target, object.id(), comment), 1, 7, 0, "0%", "");
        names->addLine(row);
        cells.push_back(names);
    }

    lamps(object, *kind, target, cells);

    if (object.has("infoUrl") && !object.is_null("infoUrl") && !object.get_text("infoUrl").empty()) {
        cells.push_back(
            new OtherLink(object.get_text("infoUrl"), new image(images::infoLink, "Link"), "_blank"));
    } else {
        cells.push_back(new nbsp);
    }

    // The column headers include Tools under the same condition, so both must ask
    // use_java_enabled() or rows and headers differ by a column. Only a node gets the link.
    if (use_java_enabled()) {
        if (object.className() == "Node") {
            pagepath tools("1.25", current);
            tools.setParameter("la_node", object.get_text("name"));
            tools.setParameter("la_label", object.get_text("label"));
            tools.setParameter("la_domain", domainPath);
            const tqlquery::Object* user = current_user();
            // Without a login the parameter is still set, to an empty name.
            tools.setParameter("la_username", user ? user->get_text("name") : "");
            auto* picture = new MouseOverImage(&images::toolApplet, "Launch");
            picture->cssClass = "tal";
            cells.push_back(new ToolLink(
                tools, new ToolTip(picture, "Launch tool applet used for performing work on the "
                                            "node from this browser host.")));
        } else {
            cells.push_back(new nbsp);
        }
    }
    return cells;
}

}  // namespace cgi::status
