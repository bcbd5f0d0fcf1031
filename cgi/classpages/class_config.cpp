#include "cgi/classpages/class_config.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "cgi/basket/basket_conf.h"
#include "cgi/basket/basket_names.h"
#include "cgi/basket/basket_state.h"
#include "cgi/comquery.h"
#include "cgi/editor/working_objects.h"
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
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "tql/value_codec.h"

namespace {

constexpr int32_t kRed = 0;
constexpr int32_t kGreen = 1;
constexpr int32_t kGrey = 4;
constexpr uint32_t kStringType = 6;
constexpr uint32_t kRealType = 4;
constexpr uint32_t kBlobType = 12;
constexpr uint32_t kBit17 = 0x20000;
constexpr uint32_t kKeepClassValue = 0x40000;  // bit 18
constexpr uint32_t kCheckValueWins = 0x80000;  // bit 19
constexpr uint32_t kBit22 = 0x400000;
constexpr uint32_t kInherited = 0x80000000u;

cgi::content* text(const std::string& value) { return new cgi::textfield(value, 0); }

std::vector<const EquivSet*> sortedSets(const EquivSetMap& sets) {
    std::vector<const EquivSet*> out;
    for (const auto& [key, set] : sets) out.push_back(&set);
    std::stable_sort(out.begin(), out.end(), [](const EquivSet* a, const EquivSet* b) {
        return equivSetLabelLess(*a, *b);
    });
    return out;
}

// The row's selection value: the parent path's tags and the row's own,
// each preceded by ".".
std::string selectionValue(std::vector<nodeclass_tag_t>& parentTags, const std::string& rowKey) {
    nodeclass_tag_t tag;
    parse_nodeclass_tag(tag, rowKey);
    parentTags.push_back(tag);
    std::vector<std::string> texts;
    for (const nodeclass_tag_t& each : parentTags) texts.push_back(format_nodeclass_tag(each));
    parentTags.pop_back();
    return join_escaped_list(texts, '.');
}

bool optTrue(const tqlquery::Object& object, const char* name) {
    return object.get_bool_opt(name, true);
}

cgi::optiontree::Option cell(cgi::content* widget, const std::string& cssClass = "") {
    return cgi::optiontree::Option{widget, "", cssClass, 0};
}

cgi::content* childLink(const cgi::pagepath& page, uint32_t element, const std::string& rowKey,
                        const char* label) {
    cgi::pagepath target = page.child(element);
    target.setParameter("csib", rowKey);
    return new cgi::link(target, text(label));
}

cgi::content* classCell(const cgi::pagepath& page, const std::string& baseClass, bool overridden,
                        const NodeClassHierarchy& hierarchy) {
    auto* out = new cgi::joined;
    if (!baseClass.empty()) {
        cgi::content* icon = nodeclass_icon(baseClass, hierarchy);
        const auto known = hierarchy.classes.find(baseClass);
        if (known != hierarchy.classes.end()) {
            icon = new cgi::ToolTip(icon,
                                    "Defined in base class: " + known->second->get_text("longLabel"));
        }
        std::vector<std::string> path = tqlquery::idList(page.getParameter("class_path"));
        const auto at = std::find(path.begin(), path.end(), baseClass);
        path.erase(at == path.end() ? path.begin() : at, path.end());
        cgi::pagepath target = page;
        target.setParameter("class_path", join_escaped_list(path, ' '));
        target.setParameter("nodeclass", baseClass);
        out->add(new cgi::link(target, icon));
    }
    if (overridden) {
        auto* image = new cgi::image(cgi::images::treeOverride, "Overridden");
        image->setPdaText();
        out->add(new cgi::ToolTip(image, "Overridden in derived class(es)"));
    }
    return out;
}

// The first check's value decides a property; the check's value replaces
// the class check's only when the switch allows it.
bool checkValueWins(bool replace, bool isTemplate, const protocol::Property& fromCheck,
                    const protocol::Property& former) {
    if (!replace) return false;
    if (isTemplate) return true;
    if ((fromCheck.type & kCheckValueWins) != 0) return true;
    if ((fromCheck.type & kKeepClassValue) != 0) return false;
    return tql::holdsNull(former);
}

}  // namespace

void add_class_check_row(const cgi::pagepath& page, cgi::optiontree& tree,
                         cgi::SelectionCheckBox* selectAll, const std::string& selection,
                         const std::string& rowKey, const tqlquery::Object* classCheck,
                         const std::set<std::string>& labels,
                         const tqlquery::Object& representative, bool foreign, bool complete,
                         bool overridden, const std::string& baseClass,
                         const NodeClassHierarchy& hierarchy) {
    std::string classText;
    const cgi::ImageDescriptor& classImage = class_label(representative, classText, false);
    const char code = rowKey.empty() ? '\0' : rowKey[0];
    const bool allEntries = rowKey.size() > 1 && rowKey[1] == '*';

    std::string labelText;
    if (allEntries) {
        labelText = "All entries";
    } else if (!labels.empty()) {
        for (const std::string& label : labels) {
            if (!labelText.empty()) labelText += " / ";
            labelText += label;
        }
    } else if (classCheck != nullptr) {
        labelText = classCheck->get_text("treeLabel");
    }
    cgi::content* label = text(labelText);
    if (!allEntries && labels.size() >= 2) {
        cgi::pagepath help;
        help.setParameter("purehelp", "nodeclassmultiplechecknames");
        label = (new cgi::joined)
                    ->add(label)
                    ->add(new cgi::nbsp)
                    ->add((new cgi::newlink(help, text("?"), 1))->setWindowSize(400, 300));
    }
    if (foreign) label = new cgi::textcolor(label, kRed);
    if (!complete) label = new cgi::textcolor(label, kGrey);
    const bool configured = classCheck != nullptr && optTrue(*classCheck, "hasConfiguration");
    if (code != 'A' && code != 'M' && code != 'T' && configured && optTrue(*classCheck, "active")) {
        cgi::pagepath target = page;
        target.setParameter("ssel", selection);
        label = new cgi::link(target, label);
    }

    cgi::optiontree::Options options;
    options.push_back(cell(classCell(page, baseClass, overridden, hierarchy)));
    if (configured) {
        if (code == 'T') {
            options.push_back(cell(new cgi::nbsp));
        } else if (optTrue(*classCheck, "active")) {
            options.push_back(cell(new cgi::textcolor(text("Active"), kGreen)));
        } else {
            options.push_back(cell(new cgi::textcolor(text("Inactive"), kGrey)));
        }
        if (code == 'T' || code == 'M') {
            options.push_back(cell(new cgi::nbsp, "s c"));
        } else {
            auto* box = new cgi::GenericCheckBox("sel", classCheck->id());
            box->setClass("c");
            if (selectAll != nullptr) selectAll->addMember(box, true);
            options.push_back(cell(box, "s c"));
        }
        if (code == 'T' && !baseClass.empty()) {
            options.push_back(cell(new cgi::joined));
        } else {
            options.push_back(cell((new cgi::joined)
                                       ->add(childLink(page, code == 'M' ? 5 : 2, rowKey, "[Edit]"))
                                       ->add(childLink(page, 3, rowKey, "[Delete]"))));
        }
    } else {
        options.push_back(cell(new cgi::nbsp));
        options.push_back(cell(new cgi::nbsp, "s"));
        if (classCheck == nullptr && representative.className() == "Tag") {
            options.push_back(cell(new cgi::joined));
        } else {
            options.push_back(
                cell(childLink(page, classCheck != nullptr ? 2 : 1, rowKey, "[Add]")));
        }
    }
    tree.add_image_child(label, options, classImage, classText, "");
}

void show_all_checks(cgi::optiontree& tree, const cgi::pagepath& page, const EquivSetMap& sets,
                     const std::string& code, std::vector<nodeclass_tag_t>& parentTags,
                     cgi::SelectionCheckBox* selectAll, const tqlquery::Object* forAllObject,
                     const ClassCheckContext& context) {
    const std::vector<const EquivSet*> sorted = sortedSets(sets);
    for (const EquivSet* set : sorted) {
        if (set->classCheck == nullptr && set->checks.empty()) {
            throw error::EFatal("No check in equiv_set");
        }
        const std::string name = set->classCheck != nullptr
                                     ? set->classCheck->get_text("tag")
                                     : set->checks.front()->get_text("siblingName");
        const tqlquery::Object& representative =
            set->classCheck != nullptr ? *set->classCheck : *set->checks.front();
        const std::string rowKey = code + "1" + name;
        const std::string selection = selectionValue(parentTags, rowKey);

        bool foreign = false;
        bool overridden = false;
        std::string baseClass;
        std::set<std::string> labels;
        classifyEquivSetChecks(foreign, overridden, baseClass, labels, set->checks.begin(),
                               set->checks.end(), context);
        bool complete;
        if (code == "C" || code == "M") {
            complete = context.countsValid && set->checks.size() >= context.expectedCount;
        } else if (code == "A") {
            complete = set->checks.size() == context.nodeCount;
        } else if (code == "T") {
            complete = true;
        } else {
            throw error::EFatal("Got unknown sibling_name_code in show_all_checks");
        }
        add_class_check_row(page, tree, selectAll, selection, rowKey, set->classCheck, labels,
                            representative, foreign, complete, overridden, baseClass,
                            context.hierarchy);
    }
    if (!context.isArrayGroup || sorted.empty() || code != "C") return;

    const tqlquery::Object* representative = forAllObject;
    for (const EquivSet* set : sorted) {
        if (representative != nullptr) break;
        if (set->classCheck != nullptr) {
            representative = set->classCheck;
        } else if (!set->checks.empty()) {
            representative = set->checks.front();
        }
    }
    if (representative == nullptr) throw error::EFatal("No check in any equiv_set");
    const std::string rowKey = code + "*";
    const std::string selection = selectionValue(parentTags, rowKey);
    bool foreign = false;
    bool overridden = false;
    std::string baseClass;
    std::set<std::string> labels;
    for (const EquivSet* set : sorted) {
        classifyEquivSetChecks(foreign, overridden, baseClass, labels, set->checks.begin(),
                               set->checks.end(), context);
    }
    add_class_check_row(page, tree, selectAll, selection, rowKey, forAllObject, labels,
                        *representative, foreign, context.countsValid, overridden, baseClass,
                        context.hierarchy);
}

cgi::tabular* show_all_active_switch(const cgi::pagepath& page) {
    auto* table = new cgi::tabular(false, "0%");
    table->setSpacing(0, 4);
    table->newLine();
    const bool all = page.getParameter("tree") != "no";
    cgi::pagepath showAll("1.2.6.9", page);
    showAll.setParameter("tree", "yes");
    cgi::pagepath showActive("1.2.6.9", page);
    showActive.setParameter("tree", "no");
    table->add((new cgi::MouseOverLink(showAll, &cgi::images::showAllSwitch, "Show all"))
                   ->setPdaTextLink()
                   ->setStatic(all),
               2);
    table->add((new cgi::MouseOverLink(showActive, &cgi::images::showActiveSwitch, "Show active"))
                   ->setPdaTextLink()
                   ->setStatic(!all),
               3);
    return table;
}

void template_equiv_rows(cgi::optiontree& tree, const cgi::pagepath& page, const EquivSetMap& sets,
                         const std::string& code, const cgi::optiontree::Options& options,
                         const ClassCheckContext& context) {
    for (const EquivSet* set : sortedSets(sets)) {
        if (set->checks.empty()) throw error::EFatal("No check in equiv_set");
        const tqlquery::Object& first = *set->checks.front();
        std::string classText;
        const cgi::ImageDescriptor& classImage = class_label(first, classText, false);
        cgi::content* label = text(first.get_text("treeLabel"));
        if (!context.countsValid || set->checks.size() < context.expectedCount) {
            label = new cgi::textcolor(label, kGrey);
        }
        cgi::pagepath create = page.child(1);
        create.setParameter("csib", code + "0" + first.get_text("siblingName"));
        tree.add_image_child(new cgi::link(create, label), options, classImage, classText, "");
    }
}

void update_class_config_from_actual_checks(tqlquery::Object& classCheck,
                                            const std::list<const tqlquery::Object*>& checks,
                                            bool replace) {
    if (checks.empty()) {
        throw error::EFatal("No check objects in update_class_config_from_actual_checks()");
    }
    const bool isTemplate = (classCheck.flags() & 2) != 0;
    auto& rebuilt = classCheck.mutable_properties();
    std::map<std::string, protocol::Property> former = std::move(rebuilt);
    rebuilt.clear();
    for (const tqlquery::Object* check : checks) {
        for (const auto& [name, fromCheck] : check->properties()) {
            const auto held = former.find(name);
            if (held == former.end()) {
                if (name == "checkName" && rebuilt.count(name) == 0) rebuilt.emplace(name, fromCheck);
                continue;
            }
            const protocol::Property& old = held->second;
            const bool wins = checkValueWins(replace, isTemplate, fromCheck, old);
            protocol::Property copy = name == "inherits" || !wins ? old : fromCheck;
            if ((old.type & kCheckValueWins) == 0) copy.type &= ~kCheckValueWins;
            if (!isTemplate && (fromCheck.type & kBit22) != 0) copy.type |= kBit17;
            if ((fromCheck.type & kKeepClassValue) == 0) copy.type &= ~kKeepClassValue;
            rebuilt.insert_or_assign(name, std::move(copy));
            former.erase(held);
        }
    }
    for (const char* name : {"final", "mustHave", "forAll", "hasConfiguration"}) {
        const auto held = former.find(name);
        if (held == former.end()) continue;
        rebuilt.insert_or_assign(name, std::move(held->second));
        former.erase(held);
    }
    const tqlquery::Object& first = *checks.front();
    const std::string label = first.get_text("treeLabel");
    for (const char* name : {"longLabel", "treeLabel"}) {
        protocol::Property property;
        tql::encode(property, name, kStringType, label);
        rebuilt.insert_or_assign(name, std::move(property));
    }
    if (first.has("unit")) {
        std::vector<uint8_t> unit;
        first.get_blob_opt(unit, "unit", {});
        protocol::Property property;
        tql::encode(property, "unit", kBlobType, unit);
        rebuilt.insert_or_assign("unit", std::move(property));
    }
    if (first.has("rangeMin") && first.has("rangeMax") && !first.is_null("rangeMin") &&
        !first.is_null("rangeMax")) {
        for (const char* name : {"rangeMin", "rangeMax"}) {
            protocol::Property property;
            tql::encode(property, name, kRealType, first.get_real(name));
            rebuilt.insert_or_assign(name, std::move(property));
        }
    }
    if (replace) {
        for (auto& [name, property] : rebuilt) property.type &= ~kInherited;
    }
}

void fill_treelabels(tqlquery::Object& object, const std::vector<const tqlquery::Object*>& peers) {
    const bool isClass = object.className() == "NodeClass";
    bool labelled = isClass;
    bool forAll = false;
    std::string tag;
    if (!isClass) {
        forAll = object.get_bool("forAll");
        if (!forAll) tag = object.get_text("tag");
    }
    if (forAll) {
        protocol::Property label;
        tql::encode(label, "treeLabel", kStringType, std::string("All entries"));
        object.set_properties({label});
        labelled = true;
    }
    std::vector<const tqlquery::Object*> below;
    for (const tqlquery::Object* peer : peers) {
        if (!isClass && !forAll && peer->get_string_opt("siblingName", "") != tag) continue;
        for (const auto& child : peer->children()) below.push_back(child.get());
        if (labelled) continue;
        if (!peer->has("treeLabel")) {
            throw cgi::InconsistentAnswer("No treeLabel in fill_treelabels on object " +
                                          peer->id());
        }
        if (!object.has("treeLabel") || object.is_null("treeLabel")) {
            object.set_properties({peer->property("treeLabel")});
        }
        labelled = true;
    }
    for (const auto& child : object.children()) fill_treelabels(*child, below);
}

void fill_treelabels(const std::vector<tqlquery::Object*>& path,
                     const std::vector<std::string>& rootIds, tqlquery::Object& classObject) {
    std::string query;
    for (const tqlquery::Object* step : path) {
        const std::string& className = step->className();
        if (className == "NodeClass") {
            query += "Node$ > ";
            continue;
        }
        std::string level;
        if (className == "NodeClassCheckGroupConfig") {
            level = "CheckGroup";
        } else if (className == "NodeClassCheckConfig") {
            level = "Check";
        } else if (className == "NodeClassCheckAccumulationConfig") {
            level = "CheckAccumulation";
        } else {
            throw error::EFatal("Unexpected class " + className + " in fill_treelabels");
        }
        query += level + "$[siblingName,treeLabel]";
        if (!step->get_bool("forAll")) {
            query += "{siblingName=" + tql_quote_literal(step->get_text("tag")) + "}";
        }
        query += " > ";
    }
    query +=
        "(CheckGroup[siblingName,treeLabel] | Check[siblingName,treeLabel] | "
        "CheckAccumulation[siblingName,treeLabel])";
    for (const std::string& id : rootIds) (void)tqlquery::idLiteral(id);
    OwnedSelect select = send_select(rootIds, query);
    if (await_select(*select) != 0) throw error::EFatal("Error executing: " + query);
    const tqlquery::Select& kept = keep_for_page(std::move(select));
    std::vector<const tqlquery::Object*> peers;
    for (const auto& [id, object] : kept.results()) peers.push_back(object.get());
    fill_treelabels(classObject, peers);
}

cgi::tabular* set_dependencies_on_selected_class_checks(const cgi::pagepath& page,
                                                        const std::vector<std::string>& rootIds,
                                                        const std::vector<std::string>& selected) {
    comquery::Session& session = *cgi::requestSession();
    const std::string classId = page.getParameter("nodeclass");
    (void)tqlquery::idLiteral(classId);
    for (const std::string& id : selected) (void)tqlquery::idLiteral(id);
    const std::string p = std::string("[tag,forAll,treeLabel,") + cgi::kCheckKindProperties + "]";
    const std::string ids = tqlSetLiteral(selected, false);
    const std::string query = "NodeClass" + p + " > NodeClassNodeConfig$" + p +
                              " > NodeClassCheckGroupConfig*" + p + " > (NodeClassCheckConfig$=0" +
                              p + "    {id in " + ids + "}" + "    | NodeClassCheckConfig=0" + p +
                              "    > NodeClassCheckAccumulationConfig=0" + p + "      {id in " +
                              ids + "}" + "    : NodeClassCheckGroupConfig*" + p +
                              "{forAll=false}" + "    > NodeClassCheckConfig$=0" + p +
                              "    > NodeClassCheckAccumulationConfig=0" + p + ")";
    OwnedSelect select = send_select(classId, query);
    await_select(*select);
    tqlquery::Select& kept = keep_for_page(std::move(select));

    basket_conf_t conf;
    conf.root = session.rootId();
    conf.domain = session.domainId();
    conf.selectable_classes = {"Domain", "Node", "Check", "CheckAccumulation"};
    conf.browsing_classes = {"Domain", "Node", "CheckGroup", "Check"};
    conf.excluded = std::set<std::string>(selected.begin(), selected.end());
    conf.basket_objects = conf.excluded;
    conf.basket_property = "dependsOn";
    if (tqlquery::Object* nodeClass = kept.find_result_opt(classId)) {
        auto& children = nodeClass->mutable_children();
        if (children.size() != 1) {
            throw error::EFatal("Wrong number of children in set_dependencies_on_selected_class_checks");
        }
        // The node configuration's children become the class's own.
        std::unique_ptr<tqlquery::Object> nodeConfig = std::move(children.front());
        children.clear();
        for (auto& child : nodeConfig->mutable_children()) children.push_back(std::move(child));
        std::vector<tqlquery::Object*> path;
        if (!find_object_path(path, nodeClass, page.getParameter("gb_sel"))) path = {nodeClass};
        fill_treelabels(path, rootIds, *nodeClass);
        conf.prefetched_trees.push_back(&kept);
    }

    auto* table = new cgi::tabular(false, "100%");
    table->setSpacing(0, 0);
    auto* ok = new cgi::GenericButton("", &cgi::images::okButton, "OK");
    ok->setOkButton();
    table->newLine();
    table->add(generic_basket_entry(page, conf, cgi::pagepath("1.2.6.9", page),
                                    cgi::pagepath("1.2.6.9", page), ok),
               0, "100%");
    return table;
}
