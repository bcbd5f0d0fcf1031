#include "cgi/basket/basket_tree.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "cgi/comquery.h"
#include "cgi/editor/working_objects.h"
#include "cgi/logtable/log_table.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/nodeclass/result_helpers.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/option_tree.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/form_text.h"

namespace {

// Cell alignments of cgi::tabline::add: bits 0-1 horizontal (1 centre,
// 2 left), bits 2-3 vertical (1 middle, 2 top).
constexpr int32_t kCentre = 1;
constexpr int32_t kLeft = 2;
constexpr int32_t kMiddle = 1 << 2;
constexpr int32_t kTop = 2 << 2;
constexpr int32_t kGreyText = 4;
constexpr uint32_t kPickable = 1;

bool pickTagged(const tqlquery::Object& object) { return object.numbers().count(kPickable) != 0; }

cgi::content* text(const std::string& value) { return new cgi::textfield(value, 0); }

cgi::optiontree::Options optionCell(cgi::content* widget) {
    return {cgi::optiontree::Option{widget, "", "", 0}};
}

cgi::optiontree* newTree() {
    auto* tree = new cgi::optiontree(new cgi::nbsp, optionCell(new cgi::nbsp));
    tree->setHeader(false);
    tree->setWidth("100%");
    return tree;
}

cgi::content* classImage(const tqlquery::Object& object, bool tree) {
    std::string label;
    const cgi::ImageDescriptor& descriptor = class_label(object, label, tree);
    return new cgi::image(descriptor, label);
}

// Row and basket labels: case-blind natural order, the labels on a tie.
bool labelOrder(const std::string& a, const std::string& b) {
    return labelLess({"", a}, {"", b});
}

[[noreturn]] void malformedChain(const char* text) { throw error::EFatal(text); }

// An id that enters the tree query's text.
std::string checkedId(const std::string& id) {
    try {
        (void)tqlquery::idLiteral(id);
    } catch (const error::Exception&) {
        throw error::EFatal("Malformed basket");
    }
    return id;
}

struct TreeQuery {
    std::string props;
    std::vector<std::string> classes;  // browsing and selectable, ascending
};

std::string containmentQuery(const basket_conf_t& conf, const TreeQuery& q,
                             const std::string& selected) {
    std::string alternatives;
    bool first = true;
    for (const std::string& name : q.classes) {
        if (conf.selectable_classes.count(name) != 0) {
            alternatives += next_separator(first) + name + "=1[" + q.props + "]" +
                            conf.selectable_filter;
            continue;
        }
        const auto [from, to] = conf.browse_conditions.equal_range(name);
        if (from == to) {
            alternatives += next_separator(first) + name + "[" + q.props + "]";
            continue;
        }
        for (auto it = from; it != to; ++it) {
            alternatives += next_separator(first) + name + "[" + q.props + "]" + it->second;
        }
    }
    return ".*[" + q.props + "] > .$[" + q.props + "]{id = \"" + checkedId(selected) +
           "\"} > (" + alternatives + ")";
}

OwnedSelect sendTree(const basket_conf_t& conf, const TreeQuery& q, const std::string& selected) {
    return send_select(conf.root, containmentQuery(conf, q, selected));
}

// The chain from the root's result down to the selected id: every object
// above it with exactly one child.
std::vector<tqlquery::Object*> chainTo(tqlquery::Object& root, const std::string& selected,
                                       const char* failure) {
    std::vector<tqlquery::Object*> chain{&root};
    while (chain.back()->id() != selected) {
        const auto& children = chain.back()->children();
        if (children.size() != 1) malformedChain(failure);
        chain.push_back(children.front().get());
    }
    return chain;
}

struct Drawing {
    const cgi::pagepath& page;
    const basket_conf_t& conf;
    const cgi::pagepath& next;
    const std::set<std::string>& inAll;
    NodeClassHierarchy hierarchy;
    std::string domain;

    cgi::content* pickOrSpace(const tqlquery::Object& object, bool show) const {
        return show ? basket_select_widget(conf, next, object) : new cgi::nbsp;
    }
    bool selectable(const tqlquery::Object& object) const {
        return conf.selectable_classes.count(object.className()) != 0;
    }
    bool browsing(const std::string& className) const {
        return conf.browsing_classes.count(className) != 0;
    }
    basket_name_t name(TreeNames& names, const tqlquery::Object& object) {
        if (object.className() == "Node") load_domain_nodeclasses(hierarchy, domain);
        basket_name_t out = names.name(object, page, hierarchy);
        if (object.id() == conf.root && !conf.root_caption.empty()) out.label = conf.root_caption;
        return out;
    }
};

cgi::content* prefetchedLabel(Drawing& d, const tqlquery::Object& object, bool linked) {
    std::string label = object.get_string_opt("treeLabel", "<unnamed>");
    cgi::content* widget = text(label);
    return linked ? basket_node_link(d.page, d.conf, object.id(), widget, true) : widget;
}

void addPrefetchedRoot(Drawing& d, cgi::optiontree& tree, const tqlquery::Object& object) {
    std::string classText;
    const cgi::ImageDescriptor& image = class_label(object, classText, true);
    const bool pick = pickTagged(object) && d.inAll.count(object.id()) == 0;
    tree.add_image_node(prefetchedLabel(d, object, true), optionCell(d.pickOrSpace(object, pick)),
                        image, classText, "");
}

// The prefetched tree that holds the selection: its chain, then the
// children of the selected node in result order.
void drawPrefetchedPath(Drawing& d, cgi::optiontree& tree,
                        const std::vector<tqlquery::Object*>& path) {
    for (const tqlquery::Object* object : path) addPrefetchedRoot(d, tree, *object);
    for (const auto& child : path.back()->children()) {
        if (d.conf.excluded.count(child->id()) != 0) continue;
        cgi::content* icon = child->className() == "Node"
                                 ? nodeclass_tree(*child, d.page, d.hierarchy, "")
                                 : classImage(*child, false);
        const bool pick = pickTagged(*child) && d.inAll.count(child->id()) == 0;
        tree.add_child(prefetchedLabel(d, *child, !child->children().empty()),
                       optionCell(d.pickOrSpace(*child, pick)), icon);
    }
}

// The containment tree: the chain down to the selected object, then its
// children class by class, each class sorted by label.
void drawMainTree(Drawing& d, TreeNames& names, tqlquery::Select& select, cgi::optiontree& tree,
                  const std::string& selected, const TreeQuery& q) {
    tqlquery::Object& root = select.find_result(d.conf.root);
    names.prepare(root);
    const std::vector<tqlquery::Object*> chain =
        chainTo(root, selected, "Not exactly 1 child in generic_basket()");
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const tqlquery::Object& object = *chain[i];
        if (object.className() == "Domain") d.domain = object.id();
        basket_name_t name = d.name(names, object);
        const bool last = i + 1 == chain.size();
        cgi::content* label = text(name.label);
        if (!last) label = basket_node_link(d.page, d.conf, object.id(), label, false);
        tree.add_node(label, optionCell(d.pickOrSpace(object, d.selectable(object) && name.pickable)),
                      name.icon);
    }
    const tqlquery::Object& shown = *chain.back();
    for (const std::string& className : q.classes) {
        struct Row {
            std::string label;
            cgi::content* widget;
            cgi::content* option;
            cgi::content* icon;
        };
        std::vector<Row> rows;
        for (const auto& child : shown.children()) {
            if (child->className() != className) continue;
            if (d.conf.excluded.count(child->id()) != 0) continue;
            basket_name_t name = d.name(names, *child);
            cgi::content* label = text(name.label);
            if (d.browsing(className)) {
                label = basket_node_link(d.page, d.conf, child->id(), label, true);
            }
            const bool pick =
                pickTagged(*child) && d.inAll.count(child->id()) == 0 && name.pickable;
            rows.push_back(Row{name.label, label, d.pickOrSpace(*child, pick), name.icon});
        }
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return labelOrder(a.label, b.label); });
        for (const Row& row : rows) tree.add_child(row.widget, optionCell(row.option), row.icon);
    }
}

cgi::content* basketTable(Drawing& d, SelectedNames& names, const std::set<std::string>& inSome) {
    std::vector<basket_name_t> entries;
    for (const std::set<std::string>* ids : {&d.inAll, &inSome}) {
        for (const std::string& id : *ids) entries.push_back(names.name(id, d.page, d.hierarchy));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const basket_name_t& a, const basket_name_t& b) {
                         return labelOrder(a.label, b.label);
                     });
    auto* table = new cgi::tabular(false, "100%");
    table->setSpacing(0, 0);
    for (const basket_name_t& entry : entries) {
        // Ids the label query did not find stay in the hidden state only.
        if (entry.icon == nullptr) continue;
        auto* row = new cgi::tabular(false, "100%");
        row->setSpacing(0, 0);
        row->newLine();
        row->add(new cgi::GenericCheckBox("gb_remove_ids", entry.id), kCentre | kMiddle, "0%");
        row->add(new cgi::nbsp, 0, "0%");
        row->add(entry.icon, kCentre, "0%");
        row->add(new cgi::nbsp, 0, "0%");
        cgi::content* label = text(entry.label);
        if (d.inAll.count(entry.id) == 0) label = new cgi::textcolor(label, kGreyText);
        row->add(label, kLeft | kMiddle, "100%");
        table->newLine();
        table->add(row);
    }
    return table;
}

std::string toggledExpansion(const std::set<std::string>& expanded, const std::string& id) {
    std::vector<std::string> ids;
    for (const std::string& each : expanded) {
        if (each != id) ids.push_back(each);
    }
    if (expanded.count(id) == 0) ids.push_back(id);
    return join_escaped_list(ids, ' ');
}

void sortByLongLabel(std::vector<tqlquery::Object*>& objects) {
    const tqlquery::ObjectOrder order = tqlquery::make_sort_order("longLabel", true);
    std::stable_sort(objects.begin(), objects.end(),
                     [&order](const tqlquery::Object* a, const tqlquery::Object* b) {
                         return order(*a, *b);
                     });
}

cgi::content* inheritanceTree(Drawing& d, tqlquery::Select& select,
                              const std::set<std::string>& expanded) {
    InheritanceLinks links;
    for (const auto& [id, object] : select.results()) {
        collect_inheritance_links(*object, d.conf, links);
        extract_nodeclass_hierarchy_root(d.hierarchy, *object);
    }
    sortByLongLabel(links.roots);
    auto* table = new cgi::tabular(false, "100%");
    table->setSpacing(0, 0);
    InheritanceRendering rendering{table, {}, expanded, {}, &links, &d.inAll, &d.hierarchy,
                                   &d.conf, d.page, d.next};
    for (tqlquery::Object* root : links.roots) render_inheritance_row(*root, rendering);
    return table;
}

cgi::GenericButton* button(const char* name, const cgi::ImageDescriptor& image,
                           const char* label) {
    return new cgi::GenericButton(name, &image, label);
}

}  // namespace

std::set<std::string> expanded_inheritance_ids(const std::string& text) {
    std::vector<std::string> ids;
    try {
        split_escaped_list(text, ' ', ids);
    } catch (const error::Exception&) {
        throw error::EFatal("Malformed basket");
    }
    for (const std::string& id : ids) checkedId(id);
    return std::set<std::string>(ids.begin(), ids.end());
}

std::string inheritance_query(const basket_conf_t& conf) {
    const std::string& app = conf.alternative_parent_property;
    const auto labels = [&](const std::string& name) {
        std::string out = "[longLabel, " + app + ", " + cgi::kCheckKindProperties;
        if (name == "NodeClass" && !conf.domain.empty()) out += ", hasIcon";
        return out + "]";
    };
    std::string selectable;
    bool first = true;
    for (const std::string& name : conf.selectable_classes) {
        selectable += next_separator(first) + name + "=1" + labels(name) + conf.selectable_filter;
    }
    if (conf.domain.empty()) {
        if (conf.browsing_classes.size() != 1) {
            error::assertFail(
                "Must be exactly one browsing class when using alternative_parent_property");
        }
        return *conf.browsing_classes.begin() + "* > (" + selectable + ")";
    }
    std::string list;
    first = true;
    for (const std::string& name : conf.browsing_classes) {
        list += next_separator(first) + name + labels(name);
    }
    if (!selectable.empty()) list += next_separator(first) + selectable;
    return ".* > (.${id = \"" + checkedId(conf.domain) + "\"} > (" + list + ") : " + list + ")";
}

void collect_inheritance_links(tqlquery::Object& object, const basket_conf_t& conf,
                               InheritanceLinks& links) {
    if (conf.browsing_classes.count(object.className()) != 0 || pickTagged(object)) {
        std::list<std::string> parents;
        object.get_objectset(conf.alternative_parent_property, parents);
        for (const std::string& parent : parents) links.parents.emplace(parent, &object);
        if (parents.empty()) links.roots.push_back(&object);
    }
    for (const auto& child : object.children()) collect_inheritance_links(*child, conf, links);
}

void render_inheritance_row(tqlquery::Object& object, InheritanceRendering& r) {
    if (r.conf->excluded.count(object.id()) != 0) return;
    auto* inner = new cgi::tabular(false, "0%");
    inner->setSpacing(0, 0);
    inner->newLine();
    for (std::size_t depth = 0; depth < r.depthFlags.size(); ++depth) {
        const bool set = r.depthFlags[depth];
        const bool last = depth + 1 == r.depthFlags.size();
        cgi::content* connector =
            last ? (set ? new cgi::image(cgi::images::treeChild, "+")
                        : new cgi::image(cgi::images::treeParent, "\\"))
                 : (set ? new cgi::image(cgi::images::treeBar, "|")
                        : new cgi::image(cgi::images::treeSpacer, " "));
        inner->add(connector, kCentre, "0%");
    }
    inner->add(object.className() == "NodeClass" ? nodeclass_icon(object.id(), *r.hierarchy)
                                                 : classImage(object, false),
               kCentre, "0%");
    inner->add(new cgi::nbsp, kLeft, "0%");
    inner->add(basket_node_link(r.page, *r.conf, toggledExpansion(r.expanded, object.id()),
                                text(object.get_text("longLabel")), true),
               kLeft | kMiddle, "100%");
    r.table->newLine();
    r.table->add(inner, kLeft | kMiddle, "0%");
    if (r.rendered.count(object.id()) != 0) {
        inner->add(text("(duplicate)"), kCentre, "0%");
        r.table->add(new cgi::nbsp);
        return;
    }
    r.rendered.insert(object.id());
    const bool pick = r.inAll->count(object.id()) == 0 && pickTagged(object);
    r.table->add(pick ? basket_select_widget(*r.conf, r.next, object) : new cgi::nbsp,
                 kCentre | kMiddle, "0%");
    if (r.expanded.count(object.id()) == 0) return;
    std::vector<tqlquery::Object*> children;
    const auto [from, to] = r.links->parents.equal_range(object.id());
    for (auto it = from; it != to; ++it) children.push_back(it->second);
    sortByLongLabel(children);
    for (std::size_t i = 0; i < children.size(); ++i) {
        r.depthFlags.push_back(i + 1 < children.size());
        render_inheritance_row(*children[i], r);
        r.depthFlags.pop_back();
    }
}

cgi::content* basket_node_link(const cgi::pagepath& page, const basket_conf_t& conf,
                               const std::string& value, cgi::content* label, bool autoexpand) {
    if (!conf.single_choice) {
        return new cgi::PostingLink(label, "gb_form", autoexpand ? value + ":autoexpand" : value);
    }
    cgi::pagepath target = page;
    target.setParameter("gb_sel", value);
    if (autoexpand) target.setParameter("autoexpand", "yes");
    return new cgi::link(target, label);
}

cgi::content* basket_select_widget(const basket_conf_t& conf, const cgi::pagepath& next,
                                   const tqlquery::Object& object) {
    if (!conf.single_choice) return new cgi::GenericCheckBox("gb_add_ids", object.id());
    cgi::pagepath target = next;
    target.setParameter(conf.result_parameter, object.id());
    return new cgi::link(target, text("[Select]"));
}

cgi::GenericForm* basket_layout(cgi::content* leftHeader, cgi::content* tree,
                                cgi::content* rightHeader, cgi::content* basket,
                                cgi::content* extra, const cgi::pagepath& page,
                                cgi::GenericButton* nextButton) {
    auto* headers = new cgi::tabular(false, "100%");
    headers->setSpacing(0, 0);
    headers->newLine();
    headers->add(leftHeader, kCentre | kTop, "50%");
    headers->add(rightHeader, kCentre | kTop, "50%", "leftbordered");

    auto* buttons = new cgi::tabular(false, "100%");
    buttons->cssClass = "genbasketmid";
    buttons->newLine();
    buttons->add(new cgi::ToolTip(button("gb_add", cgi::images::basketAddButton, "Add"),
                                  "Click here to add the items from the tree on the left to "
                                  "the basket on the right."),
                 kCentre | kMiddle);
    buttons->newLine();
    buttons->add(new cgi::ToolTip(button("gb_remove", cgi::images::basketRemoveButton, "Remove"),
                                  "Click here to remove items from the basket on the right"),
                 kCentre | kMiddle);
    auto* top = new cgi::WidthConstraint(new cgi::nbsp, "none");
    top->id = "basketmidtop";
    auto* middle = (new cgi::joined)->add(top)->add(buttons);

    auto* layout = new cgi::tabular(false, "100%");
    layout->setSpacing(0, 2);
    layout->cssClass = "basketlayout";
    auto* first = new cgi::tabline;
    first->add(headers, 3, kCentre | kTop, 0, "100%", "shadedext");
    layout->addLine(first);
    layout->newLine();
    layout->add(tree, kLeft | kTop, "50%");
    layout->add(middle, kCentre | kTop, "25px", "addremove");
    layout->add(basket, kLeft | kTop, "50%");
    layout->newLine();
    layout->add(new cgi::nbsp, kLeft | kTop, "50%");
    layout->add(new cgi::nbsp, kLeft | kTop, "25px", "addremovebottom");
    layout->add(new cgi::nbsp, kLeft | kTop, "50%");

    if (nextButton != nullptr) {
        nextButton->setName("gb_next");
    } else {
        nextButton = button("gb_next", cgi::images::nextButton, "Next");
    }
    auto* frame = new cgi::tabular(false, "100%");
    frame->setSpacing(0, 0);
    frame->newLine();
    frame->add(layout, kLeft | kTop, "100%");
    frame->newLine();
    frame->add(new cgi::nbsp);
    frame->newLine();
    frame->add((new cgi::joined)
                   ->add(button("gb_back", cgi::images::backButton, "Back"))
                   ->add(new cgi::nbsp)
                   ->add(nextButton)
                   ->add(extra),
               kCentre | kTop, "100%");
    auto* form = new cgi::GenericForm(frame, page);
    form->setId("gb_form");
    return form;
}

cgi::content* generic_basket(const cgi::pagepath& page, const basket_conf_t& conf,
                             const cgi::pagepath& next, cgi::GenericButton* nextButton,
                             const cgi::pagepath& back, cgi::joined* hidden,
                             const std::set<std::string>& inAll,
                             const std::set<std::string>& inSome, bool autoexpand) {
    comquery::Session& session = *cgi::requestSession();
    Drawing d{page, conf, next, inAll, {}, session.domainId()};
    const std::string sel = page.getParameter("gb_sel");
    const bool inheritance = !conf.alternative_parent_property.empty();

    std::unique_ptr<SelectedNames> ownSelected;
    SelectedNames* selected = conf.selected_names;
    if (!conf.single_choice && selected == nullptr) {
        ownSelected = std::make_unique<LongLabelNames>();
        selected = ownSelected.get();
    }
    const auto sendLabels = [&] {
        if (selected == nullptr) return;
        std::vector<std::string> ids(inAll.begin(), inAll.end());
        ids.insert(ids.end(), inSome.begin(), inSome.end());
        selected->select(ids);
    };

    cgi::content* trees = nullptr;
    if (inheritance) {
        const std::set<std::string> expanded = expanded_inheritance_ids(sel);
        OwnedSelect select = send_select(conf.root, inheritance_query(conf));
        sendLabels();
        const int32_t status = await_select(*select);
        if (status != 0) throw errors::tql(status, tql::errorText(status));
        tqlquery::Select& kept = keep_for_page(std::move(select));
        trees = inheritanceTree(d, kept, expanded);
    } else {
        std::unique_ptr<TreeNames> ownTree;
        TreeNames* names = conf.tree_names;
        if (names == nullptr) {
            ownTree = std::make_unique<TreeLabelNames>();
            names = ownTree.get();
        }
        TreeQuery q{names->properties(), {}};
        std::set<std::string> classes = conf.browsing_classes;
        classes.insert(conf.selectable_classes.begin(), conf.selectable_classes.end());
        q.classes.assign(classes.begin(), classes.end());

        const bool atRoot = sel.empty() || sel == conf.root;
        std::vector<tqlquery::Object*> prefetchedPath;
        if (!atRoot) {
            for (tqlquery::Select* tree : conf.prefetched_trees) {
                for (const auto& [id, object] : tree->results()) {
                    std::vector<tqlquery::Object*> path;
                    if (find_object_path(path, object.get(), sel)) prefetchedPath = path;
                }
            }
        }
        const bool inPrefetched = !prefetchedPath.empty();
        std::string shown = atRoot || inPrefetched ? conf.root : sel;

        OwnedSelect select = sendTree(conf, q, shown);
        sendLabels();
        int32_t status = await_select(*select);
        if (status != 0) throw errors::tql(status, tql::errorText(status));
        if (autoexpand && !atRoot && !inPrefetched) {
            // Down single-child chains; the page path keeps the node asked for.
            for (;;) {
                const std::vector<tqlquery::Object*> chain =
                    chainTo(select->find_result(conf.root), shown,
                            "Not one children to non-selected item in basket");
                const auto& children = chain.back()->children();
                if (children.size() != 1) break;
                shown = children.front()->id();
                select = sendTree(conf, q, shown);
                status = await_select(*select);
                if (status != 0) throw errors::tql(status, tql::errorText(status));
            }
        }
        tqlquery::Select& kept = keep_for_page(std::move(select));

        auto* main = newTree();
        drawMainTree(d, *names, kept, *main, shown, q);
        auto* joined = (new cgi::joined)->add(main);
        if (inPrefetched) {
            auto* tree = newTree();
            drawPrefetchedPath(d, *tree, prefetchedPath);
            joined->add(tree);
        } else if (atRoot) {
            for (tqlquery::Select* prefetched : conf.prefetched_trees) {
                for (const auto& [id, object] : prefetched->results()) {
                    auto* tree = newTree();
                    addPrefetchedRoot(d, *tree, *object);
                    joined->add(tree);
                }
            }
        }
        trees = joined;
    }

    if (conf.single_choice) {
        auto* table = new cgi::tabular(false, "100%");
        table->newLine();
        table->add(trees);
        table->newLine();
        auto* backLink = new cgi::MouseOverLink(back, &cgi::images::backButton, "Back");
        table->add(backLink, kCentre);
        return table;
    }
    cgi::content* basket = basketTable(d, *selected, inSome);
    return basket_layout(text(inheritance ? "All NodeClasses" : "Name"), trees, text("Basket"),
                         basket, hidden, page, nextButton);
}
