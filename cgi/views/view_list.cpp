#include "cgi/views/view_list.h"

#include <functional>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/editor/working_objects.h"
#include "cgi/runtime.h"
#include "cgi/tagged_objects.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace cgi::views {

namespace {

// The mark of an object the logged-in user may not change.
constexpr uint32_t kReadOnly = 4;
constexpr int32_t kLeftMiddle = 6;
constexpr int32_t kCenterMiddle = 5;
constexpr int32_t kSmallLamps = 1;

using UserMap = std::map<std::string, const tqlquery::Object*>;
using OptionsCell = std::function<content*(const pagepath&, const ViewListEntry&)>;

// Runs one of the two list selects and adds its views and entries.
void readViews(const std::string& query, ViewEntryMap& entries, EntryStatusMap& statuses,
               ViewList& mine, ViewList& others, UserMap* users) {
    const std::string domainId = requestSession()->domainId();
    tqlquery::Select& select = keep_for_page(send_select(domainId, query));
    await_select(select);
    const tqlquery::Object* root = select.find_result_opt(domainId);
    if (root != nullptr) {
        collectViewEntries(entries, *root);
        if (users != nullptr) {
            std::vector<const tqlquery::Object*> tagged;
            collect_tagged_objects(tagged, root, 1);
            for (const tqlquery::Object* user : tagged) users->emplace(user->id(), user);
        }
    }
    fetchEntryStatuses(statuses, entries);
    if (root != nullptr) sortViewsByOwner(*root, entries, statuses, mine, others, "");
}

pagepath editTarget(const pagepath& path, const ViewListEntry& entry) {
    pagepath target(entry.graphical ? "1.3.12" : "1.3.2", path);
    target.setParameter("view", entry.id);
    return target;
}

}  // namespace

void sortViewsByOwner(const tqlquery::Object& object, const ViewEntryMap& entries,
                      const EntryStatusMap& statuses, ViewList& mine, ViewList& others,
                      const std::string& domainPath) {
    const std::string& userId = requestSession()->userId();
    const std::string& domainId = requestSession()->domainId();
    for (const auto& child : object.children()) {
        const std::string& cls = child->className();
        if (cls == "View" || cls == "GraphicalView") {
            ViewListEntry entry;
            entry.id = child->id();
            entry.domainPath = domainPath;
            entry.status = viewStatus(child->id(), entries, statuses);
            entry.object = child.get();
            entry.graphical = cls == "GraphicalView";
            const bool own = !child->is_null("owner") && child->get_object("owner") == userId;
            (own ? mine : others).emplace(child->get_text("longLabel"), entry);
        } else if (cls == "Domain" && child->id() != domainId) {
            std::string path = domainPath;
            if (!path.empty()) path += ".";
            path += child->get_text("treeLabel");
            sortViewsByOwner(*child, entries, statuses, mine, others, path);
        } else {
            sortViewsByOwner(*child, entries, statuses, mine, others, domainPath);
        }
    }
}

ViewListTables viewListTables(const pagepath& path) {
    ViewEntryMap entries;
    EntryStatusMap statuses;
    ViewList mine;
    ViewList others;
    UserMap users;
    readViews(
        "Domain*[treeLabel] > (View$! > ViewEntry[entry, viewType, nodeClasses] | "
        "User=1[longLabel])",
        entries, statuses, mine, others, &users);
    readViews(
        "Domain*[treeLabel] > (GraphicalView$! > GraphicalViewNode[entry, viewType, "
        "nodeClasses])",
        entries, statuses, mine, others, nullptr);

    ViewListTables tables;
    auto* my = new tabular(false, "");
    my->setSpacing(0, 0);
    my->addLine((new tabheader())
                    ->add(new textfield("My Views", 0))
                    ->add(new textfield("Status", 0))
                    ->add(new textfield("Domain", 0))
                    ->add(new textfield("Options", 0)));
    for (const auto& [label, entry] : mine) {
        my->newLine();
        my->add(viewNameCell(path, label, entry));
        my->add(new lamp(entry.status, kSmallLamps));
        my->add(new textfield(entry.domainPath, 0));
        my->add(myViewOptions(path, entry));
    }
    tables.myViews = my;
    if (others.empty()) return tables;

    auto* other = new tabular(false, "");
    other->setSpacing(0, 0);
    other->addLine((new tabheader())
                       ->add(new textfield("Other Views", 0))
                       ->add(new textfield("Domain", 0))
                       ->add(new textfield("Owner", 0))
                       ->add(new textfield("Options", 0)));
    for (const auto& [label, entry] : others) {
        other->newLine();
        other->add(viewNameCell(path, label, entry));
        other->add(new textfield(entry.domainPath, 0));
        const tqlquery::Object& view = *entry.object;
        const auto owner =
            view.is_null("owner") ? users.end() : users.find(view.get_object("owner"));
        if (owner == users.end()) {
            other->add(new nbsp());
        } else {
            other->add(new textfield(owner->second->get_text("longLabel"), 0));
        }
        other->add(otherViewOptions(path, entry));
    }
    tables.otherViews = other;
    return tables;
}

content* viewListPage(const pagepath& path) {
    const ViewListTables tables = viewListTables(path);
    auto* page = new joined();
    static_cast<tabular*>(tables.myViews)->setWidth("100%");
    page->add(new WidthConstraint(tables.myViews, "3t4"));
    page->add(new NewLine());
    page->add(addNewViewPane(path));
    if (tables.otherViews != nullptr) {
        static_cast<tabular*>(tables.otherViews)->setWidth("100%");
        page->add(new LineBreak());
        page->add(new LineBreak());
        page->add(new WidthConstraint(tables.otherViews, "3t4"));
    }
    return page;
}

content* viewNameCell(const pagepath& path, const std::string& label, const ViewListEntry& entry) {
    pagepath target(entry.graphical ? "1.3.14" : "1.3.4", path);
    target.setParameter("view", entry.id);
    return classIconRow(new link(target, new textfield(label, 0)), entry);
}

content* classIconRow(content* widget, const ViewListEntry& entry) {
    std::string label;
    const ImageDescriptor& icon = class_label(*entry.object, label, false);
    auto* row = new tabular(false, "100%");
    row->setSpacing(0, 0);
    row->newLine();
    row->add(new image(icon, label), kLeftMiddle, "0%");
    row->add(new nbsp());
    row->add(widget, kLeftMiddle, "100%");
    return row;
}

content* myViewOptions(const pagepath& path, const ViewListEntry& entry) {
    const pagepath edit = editTarget(path, entry);
    return (new joined())
        ->add(new link(edit, new textfield("[Edit]", 0)))
        ->add(new link(pagepath("1.3.3", edit), new textfield("[Delete]", 0)));
}

content* otherViewOptions(const pagepath& path, const ViewListEntry& entry) {
    if ((entry.object->flags() & kReadOnly) != 0) return new joined();
    const pagepath edit = editTarget(path, entry);
    return (new joined())
        ->add(new link(edit, new textfield("[Edit]", 0)))
        ->add(new link(pagepath("1.3.3", edit), new textfield("[Delete]", 0)))
        ->add(new link(pagepath("1.3.5", edit), new textfield("[Take ownership]", 0)));
}

content* addNewViewPane(const pagepath& path) {
    auto* buttons = new tabular(false, "0%");
    buttons->setSpacing(4, 4);
    buttons->id = "createbuttons";
    buttons->newLine();
    buttons->add(buttonMenuItem(pagepath("1.3.1", path), images::treeViews, "Box View"));
    buttons->newLine();
    buttons->add(
        buttonMenuItem(pagepath("1.3.11", path), images::treeGraphicalViews, "Graphical View"));

    auto* pane = new tabular(false, "0%");
    pane->setSpacing(0, 0);
    pane->id = "addnew";
    pane->newLine();
    pane->add(new textfield(" Add new ", 0), kCenterMiddle, "", "addnewpane shaded whiteblur");
    pane->add(buttons, 0, "", "blank");
    return pane;
}

content* buttonMenuItem(const pagepath& target, const ImageDescriptor& image_,
                        const std::string& label) {
    auto* item = new tabular(false, "0%");
    item->cssClass = "buttonmenuitem";
    item->newLine();
    item->add(new link(target, new image(image_, "")));
    item->add(new link(target, new textfield(label, 0)));
    return new link(target, item);
}

}  // namespace cgi::views
