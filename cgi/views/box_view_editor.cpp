#include "cgi/views/view_box.h"
#include "cgi/views/box_view_editor.h"

#include <string>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/view_lookups.h"
#include "cgi/views/box_titles.h"
#include "cgi/views/move_view_entry.h"
#include "cgi/views/view_insert.h"
#include "cgi/views/view_maintenance.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/text_parse.h"

namespace cgi::views {

namespace {


content* textLink(const pagepath& target, const char* label) {
    return new link(target, new NoBreak(new textfield(label, 0)));
}

// What the cells of one request share.
struct Grid {
    pagepath base;
    std::string picked;         // the picked-up entry, "" for none
    std::string pickedVersion;  // its version when it was picked up
    tabular* table;
    int32_t columns;

    pagepath moveTo(int32_t position) const {
        pagepath target = base;
        target.setParameter("position", std::to_string(position))
            .setParameter("entry", picked)
            .setParameter("version", pickedVersion);
        return target;
    }
    void startRow(int32_t n) const {
        if (n % columns == 0) table->newLine();
    }
    void emptyCell(int32_t k) const {
        auto* box = new ViewBox(new textfield("Empty", 0), nullptr);
        if (!picked.empty()) {
            box->add(textLink(moveTo(k), "[Put down]"));
        } else {
            pagepath insert("1.3.2.1", base);
            insert.setParameter("position", std::to_string(k));
            pagepath nodeClass("1.3.2.6", base);
            nodeClass.setParameter("position", std::to_string(k));
            box->add((new joined())
                         ->add(textLink(insert, "[Insert Domain/Node/Check status]"))
                         ->add(textLink(nodeClass, "[Insert NodeClass status]")));
        }
        table->add(box);
    }
};

std::string statusQuery(const std::string& domainId, const tqlquery::Object& view) {
    std::string ids = tqlquery::idLiteral(domainId);
    for (const auto& entry : view.children()) {
        if (entry->className() != "ViewEntry" || entry->is_null("entry")) continue;
        ids += "," + tqlquery::idLiteral(entry->get_object("entry"));
    }
    return ".*[treeLabel, longLabel] > .[treeLabel, longLabel] { id in { " + ids + " } }";
}


content* subPage(const pagepath& path) {
    switch (path.element(3)) {
        case 1:
            return boxViewInsertItem(path);
        case 2:
            return boxViewRemoveEntry(path);
        case 3:
            return boxViewConfigure(path);
        case 4:
            return boxViewEditEntry(path);
        case 5:
            return viewEntryNodeClassFilter(path);
        case 6:
            return boxViewInsertNodeClassStatus(path);
        case 7:
            return viewChangelog(path);
        default:
            interface_error();
    }
}

}  // namespace

int32_t editorColumns(uint32_t noOfCols) {
    return noOfCols == 0 ? 1 : static_cast<int32_t>(noOfCols);
}

content* boxViewEdit(const pagepath& path) {
    if (path.depth() > 3) return subPage(path);
    Grid grid{pagepath("1.3.2", path), path.getParameter("entry"), path.getParameter("version"),
              nullptr, 1};
    const std::string viewId = path.getParameter("view");
    (void)tqlquery::idLiteral(viewId);
    thePage.setRefresh(-1, "");

    if (path.hasParameter("position")) {
        const int32_t position = parseInt(path.getParameter("position"));
        if (content* failed = moveViewEntry(position, grid.picked, viewId)) return failed;
        grid.picked.clear();
        grid.pickedVersion.clear();
    }

    tqlquery::Select& viewSelect = keep_for_page(send_select(viewId, ".$! > ViewEntry!"));
    await_select(viewSelect);
    tqlquery::Object& view = viewSelect.find_result(viewId);
    const std::string domainId = requestSession()->domainId();
    tqlquery::Select& objects = keep_for_page(send_select(domainId, statusQuery(domainId, view)));
    await_select(objects);
    const tqlquery::Object& tree = objects.find_result(domainId);

    view.sort_children({"position", true});
    grid.columns = editorColumns(view.get_unsigned("noOfCols"));
    grid.table = new tabular(false, "");
    int32_t n = 0;
    for (const auto& child : view.children()) {
        const tqlquery::Object& entry = *child;
        if (entry.className() != "ViewEntry") continue;
        const int32_t p = entry.is_null("position") ? n : entry.get_int("position");
        for (; n < p; ++n) {
            grid.startRow(n);
            grid.emptyCell(n);
        }
        grid.startRow(n);
        const tqlquery::Object* object =
            entry.is_null("entry") ? nullptr : findObjectById(tree, entry.get_object("entry"));
        if (entry.id() == grid.picked) {
            grid.table->add(new nbsp());
        } else if (object != nullptr) {
            auto* box = new ViewBox(viewBoxTitle(entry, tree), nullptr);
            if (!grid.picked.empty()) {
                box->add(textLink(grid.moveTo(n), "[Switch]"));
            } else {
                pagepath pickUp = grid.base;
                pickUp.setParameter("entry", entry.id()).setParameter("version", entry.version());
                pagepath edit("1.3.2.4", grid.base);
                edit.setParameter("entry", entry.id());
                auto* row = (new joined())
                                ->add(textLink(pickUp, "[Pick up]"))
                                ->add(textLink(pagepath("1.3.2.2", pickUp), "[Remove]"))
                                ->add(textLink(edit, "[Edit]"));
                if (object->className() == "Domain") {
                    pagepath filter("1.3.2.5", grid.base);
                    filter.setParameter("entry", entry.id());
                    row->add(textLink(filter, "[NodeClass filter]"));
                }
                box->add(row);
            }
            grid.table->add(box);
        } else {
            pagepath remove("1.3.2.2", grid.base);
            remove.setParameter("entry", entry.id()).setParameter("version", entry.version());
            auto* box = new ViewBox(new textfield("Deleted object", 0), nullptr);
            box->add(textLink(remove, "[Remove]"));
            grid.table->add(box);
        }
        ++n;
    }
    for (; n % grid.columns != 0; ++n) grid.emptyCell(n);
    // The grid always ends with a free row.
    grid.table->newLine();
    for (const int32_t end = n + grid.columns; n < end; ++n) grid.emptyCell(n);

    auto* page = new joined();
    if (!style().pda()) page->add(viewFullscreenToggle(path));
    page->add(grid.table);
    page->add(
        (new MouseOverLink(pagepath("1.3.2.3", path), &images::configureView, "Configure View"))
            ->setPdaTextLink());
    page->add(new nbsp());
    page->add((new MouseOverLink(pagepath("1.3.4", path), &images::displayView, "Display View"))
                  ->setPdaTextLink());
    page->add(new nbsp());
    page->add((new MouseOverLink(pagepath("1.3.2.7", path), &images::viewChangelog, "Changelog"))
                  ->setPdaTextLink());
    return page;
}

}  // namespace cgi::views
