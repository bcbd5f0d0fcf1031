// Page 1.2.6.9 and its sub-pages: the selection path, the five queries that
// gather the class, its nodes and their checks, the choice of the
// sub-page, the tree page and the creation of a check template.
#include <algorithm>
#include <map>

#include "cgi/classpages/label_templates.h"
#include "cgi/comquery.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/requests.h"
#include "cgi/editor/working_objects.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/nodeclass/pages/page_support.h"
#include "cgi/nodeclass/result_helpers.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "common/numbers.h"
#include "common/text_parse.h"
#include "protocol/messages_object.h"
#include "tql/value_codec.h"

namespace nodeclass_pages {

namespace {

using Option = cgi::optiontree::Option;
using Options = cgi::optiontree::Options;

// Templates carry this bit in their flags. In queries and in the keys of the tree page the same
// distinction is written as a "#" after the class name.
constexpr uint32_t kTemplateFlag = 2;
const char* const kCheckTypeProperties = cgi::kCheckKindProperties;

// The tag parser accepts any character as the kind, so an unknown letter is first refused here,
// before a query is sent.
const char* configClass(char letter) {
    switch (letter) {
        case 'G':
            return "NodeClassCheckGroupConfig";
        case 'C':
            return "NodeClassCheckConfig";
        case 'A':
            return "NodeClassCheckAccumulationConfig";
        case 'M':
            return "NodeClassMultiCheckConfig";
        case 'T':
            return "Tag";
        default:
            throw error::EFatal(std::string(1, letter) + " is not a valid class letter");
    }
}

// The node-side counterpart of configClass. The two must know the same letters, because both
// queries are built from the same items. Here the step arrow is part of the returned text.
const char* nodeStep(char letter) {
    switch (letter) {
        case 'G':
            return " > CheckGroup";
        case 'C':
            return " > Check";
        case 'A':
            return " > CheckAccumulation";
        case 'M':
            return " > MultiCheck";
        case 'T':
            return " > Tag";
        default:
            throw error::EFatal(std::string(1, letter) + " is not a valid class letter");
    }
}

bool isTemplate(const tqlquery::Object& object) { return (object.flags() & kTemplateFlag) != 0; }

// Joins the first count codes, which is the selection of an ancestor row: with G1agentchecks,
// G1log and C1disk, a count of 2 gives "G1agentchecks.G1log" and 0 gives the empty selection.
// count must not exceed the number of codes.
std::string joinedCodes(const std::vector<std::string>& codes, std::size_t count) {
    return join_escaped_list(std::vector<std::string>(codes.begin(), codes.begin() + count), '.');
}

cgi::pagepath withSelection(const cgi::pagepath& path, const std::string& ssel) {
    cgi::pagepath target = path;
    target.setParameter("ssel", ssel);
    return target;
}

// Walks one step down the class configuration along the selection path;
// the configuration the class query found must be the one the item names.
tqlquery::Object* configStep(tqlquery::Object* current, const nodeclass_tag_t& item) {
    // A null result means the class has no configuration from this level on. It is passed back in
    // at the next step, so callers can go on walking the nodes alone.
    if (current == nullptr || current->children().empty()) return nullptr;
    // One child is enough to look at, because class_config_query has restricted each level to the
    // selected item.
    tqlquery::Object& child = *current->mutable_children().front();
    const char* expected = nullptr;
    if (item.kind == 'G') {
        expected = "NodeClassCheckGroupConfig";
    } else if (item.kind == 'C') {
        expected = "NodeClassCheckConfig";
    } else {
        throw error::EFatal("Invalid class code");
    }
    if (child.className() != expected) stale("Wrong child");
    const bool forAll = child.get_bool_opt("forAll", false);
    // A "*" item needs the configuration for all entries. Any other mode needs one that is not for
    // all and has the same tag; a missing tag counts as empty.
    const bool matches =
        item.mode == '*' ? forAll : (!forAll && child.get_string_opt("tag", "") == item.tag);
    // Mode "0" passes without this test, in line with class_config_query, which puts no tag
    // condition on such an item either.
    if ((item.mode == '1' || item.mode == '*') && !matches) {
        stale("Class config mismatch in nodeclass_mass_config()");
    }
    return &child;
}

PostedProperties::value_type property(const char* name, uint32_t type, bool value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}

// Creates one object on the server and returns its id. A status other than 0 raises an error with
// the request's own messages, or the general status text if there are none.
std::string createdId(const std::string& parentId, const std::string& className,
                      const PostedProperties& properties) {
    MessageList texts;
    // Owns the request until the id has been read, and releases it as well when the error below is
    // thrown.
    std::unique_ptr<CgiCreate, RequestReleaser> create(
        new CgiCreate(parentId, className, properties, &texts));
    const int32_t status = executeRequest(*create);
    if (status != 0) {
        std::string detail;
        for (const std::string& text : texts) detail += (detail.empty() ? "" : ", ") + text;
        if (detail.empty()) detail = tql::errorText(status);
        throw errors::tql(status, "Error creating nodeclass configuration: " + detail);
    }
    return create->newId();
}

void setValue(tqlquery::Object& object, const protocol::Property& value) {
    object.set_properties({value});
}

// The configuration of a class of a domain above the login's own is this
// login's to read, not to change: the not-allowed page, as an object it may
// not see.
void requireChangeable(const std::string& classId) {
    if (!cgi::changeable(classId, "NodeClass"))
        throw errors::resultnotfound(classId + " is above the login's domain");
}

}  // namespace

// Turns the selection path into one chain of steps below the node configuration, one step per
// item. For "G1log" the step is NodeClassCheckGroupConfig with forAll false, the quoted tag log
// and the empty tag id. The caller appends the step that fetches the children of the last item.
std::string class_config_query(const std::vector<nodeclass_tag_t>& items, bool withEntry) {
    std::string text = "NodeClass$! > NodeClassNodeConfig$";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const nodeclass_tag_t& item = items[i];
        text += " > ";
        text += configClass(item.kind);
        // Only the last step is marked this way, and only when the path ends in a csib entry; the
        // steps above need no more than tag and forAll.
        if (withEntry && i + 1 == items.size()) text += "!";
        text += "$[tag, forAll]";
        if (item.mode == '1') {
            text += "{forAll = false and tag = " + tql_quote_literal(item.tag);
        } else if (item.mode == '*') {
            text += "{forAll = true";
        } else {
            // A condition that always holds keeps the braces open in the same form as the other
            // modes, so the tagId part can follow with "and".
            text += "{true";
        }
        if (item.kind == 'G') {
            // The tag id comes from the page's selection path: one that names
            // no identifier is the not-found page, never a request the server
            // fails whole. None is the empty reference.
            text += " and tagId = " +
                    (item.tagId.empty() ? std::string("\"\"") : tqlquery::idLiteral(item.tagId)) +
                    "I";
        }
        text += "}";
    }
    return text;
}

// Asks one node for the checks along the same path as class_config_query, followed by all entries
// one level below. The caller sends the text unchanged to each node of the class.
std::string node_checks_query(const std::vector<nodeclass_tag_t>& items, bool withEntry) {
    const std::string ctp = kCheckTypeProperties;
    std::string text = "Node$[" + ctp + "]";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const nodeclass_tag_t& item = items[i];
        text += nodeStep(item.kind);
        // Mode "0" names a template on the node, so the step asks for the "#" variant of the
        // class.
        if (item.mode == '0') text += "#";
        if (withEntry && i + 1 == items.size()) {
            text += "$!";
        } else {
            text +=
                "$[siblingName, isArray, isSpecialArrayEntry, treeLabel, inherits, " + ctp + "]";
        }
        // A "*" item sets no condition and so selects every sibling. The other modes select by
        // sibling name.
        if (item.mode != '*') text += "{ siblingName = " + tql_quote_literal(item.tag) + " }";
    }
    // Groups and template variants get the short list. Checks, accumulations, multi-checks and
    // tags also bring longLabel, active and inherits, which describe an actual entry.
    const std::string l1 = "siblingName, isSpecialArrayEntry, treeLabel, " + ctp;
    const std::string l2 =
        "siblingName, isSpecialArrayEntry, treeLabel, longLabel, active, inherits, " + ctp;
    text += " > ( CheckGroup[" + l1 + "]   | Check[" + l2 + "]   | Check#[" + l1 +
            "]   | CheckAccumulation[" + l2 + "]   | CheckAccumulation#[" + l1 +
            "]   | MultiCheck[" + l2 + "]   | MultiCheck#[" + l1 + "]   | Tag[" + l2 +
            "]   | Tag#[" + l1 + "]   )";
    return text;
}

// Goes one step down for all objects at once, keeping their order. With three nodes of which two
// have the check disk, the result has two entries and missing becomes true. The flag is only ever
// set, never cleared, so the caller has to start it at false. It may be null when the caller does
// not care.
std::vector<tqlquery::Object*> narrow_level(const std::vector<tqlquery::Object*>& level,
                                            const nodeclass_tag_t& item, bool* missing) {
    std::vector<tqlquery::Object*> out;
    for (tqlquery::Object* object : level) {
        bool found = false;
        for (const auto& child : object->children()) {
            if (item.mode == '*' || child->get_string_opt("siblingName", "") == item.tag) {
                out.push_back(child.get());
                found = true;
            }
        }
        if (!found && missing != nullptr) *missing = true;
    }
    return out;
}

// Gathers in a fixed order, each query building on the answers before it: the hierarchy gives the
// node query, the nodes give the checks, and the checks give the inherited ids to look up. Only
// then is the sub-page chosen. The dependency page leaves after the nodes, since it needs neither
// configuration nor checks. framed tells the dispatcher whether to put the page inside the class
// frame.
cgi::content* nodeclass_mass_config(const cgi::pagepath& path, bool& framed) {
    framed = true;
    if (path.depth() == 4 && path.getParameter("tree") == "no") {
        requireChangeable(path.getParameter("nodeclass"));
        return show_active_checks(path);
    }

    comquery::Session& session = *cgi::requestSession();
    MassConfig config;
    config.path = path;
    config.classId = path.getParameter("nodeclass");
    (void)tqlquery::idLiteral(config.classId);
    // ssel holds the codes down to the parent and csib the entry itself, which goes last.
    // "G1agentchecks.G1log" with "C1disk" gives three codes. items is parsed from codes one to
    // one, and later code relies on equal indexes in both.
    split_escaped_list(path.getParameter("ssel"), '.', config.codes);
    const std::string entry = path.getParameter("csib");
    config.withEntry = !entry.empty();
    if (config.withEntry) config.codes.push_back(entry);
    for (const std::string& code : config.codes) config.items.emplace_back(code);
    const bool dependencyPage = path.depth() > 4 && path.element(4) == 4;

    // The ticked templates go to the dependency page before anything is
    // asked of the server.
    if (cgi::buttonPressed("depend")) {
        // The ids are joined by single spaces, the separator the dependency page splits by.
        std::string selection;
        for (const std::string& value : cgi::getFormValues("sel")) {
            selection += (selection.empty() ? "" : " ") + value;
        }
        cgi::pagepath target = path.child(4);
        target.setParameter("selection", selection);
        // Leaves by exception, so nothing below runs for this request. The new request passes
        // requireChangeable before it shows the dependencies.
        throw cgi::NewPage(target);
    }
    requireChangeable(config.classId);
    show_nodeclass_legend();

    OwnedSelect hierarchySelect = send_select(
        session.rootId(), "Domain* > NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon]");
    OwnedSelect classSelect;
    // The dependency page does not use the configuration. The select stays null for it, and that
    // page returns before the answer is taken.
    if (!dependencyPage) {
        classSelect = send_select(
            config.classId,
            class_config_query(config.items, config.withEntry) +
                " > (NodeClassCheckGroupConfig! | NodeClassCheckConfig! | "
                "NodeClassCheckAccumulationConfig! | NodeClassMultiCheckConfig! | Tag!)");
    }
    const SelectInFlight classPending(classSelect);
    tqlquery::Select& classes = answered(std::move(hierarchySelect));
    ClassCheckContext& context = config.context;
    context.classId = config.classId;
    if (tqlquery::Object* root = classes.find_result_opt(session.rootId())) {
        extract_nodeclass_hierarchy_root(context.hierarchy, *root);
    }
    if (context.hierarchy.classes.count(config.classId) == 0) {
        cgi::consistency_error("The NodeClass " + config.classId + " does not exist.");
    }
    // The two collections are cleared of the class itself, which leaves only the classes strictly
    // below and strictly above it.
    collect_subclasses(context.derivedClasses, config.classId, context.hierarchy);
    context.derivedClasses.erase(config.classId);
    collect_superclasses(context.baseClasses, config.classId, context.hierarchy);
    context.baseClasses.erase(config.classId);

    const auto [domain, selector] = nodes_in_class_query(config.classId, context.hierarchy, "", "");
    tqlquery::Select& nodes = answered(send_select(
        session.domainId(),
        "Domain* > Domain{id=" + tql_quote_literal(domain) + "} > Domain* > (" + selector + ")"));
    tqlquery::Object* top = nodes.find_result_opt(session.domainId());
    // No answer for the login's domain means that no node of the class can be shown, which is an
    // ordinary result and not an error.
    if (top == nullptr) return no_nodes_paragraph();
    collect_ids_of_class(config.nodes, top, "Node");

    if (dependencyPage) {
        std::vector<std::string> selected;
        splitToVector(selected, path.getParameter("selection"), ' ', false);
        // Without an installed hook the request falls back to the page registered under its
        // number, as the template pages below do too.
        if (!hooks().dependencies) return cgi::runPageEntry("1.2.6.9.4", path);
        return hooks().dependencies(path, context.hierarchy, config.nodes, selected);
    }

    tqlquery::Select& classAnswer = answered(std::move(classSelect));
    config.classObject = classAnswer.find_result_opt(config.classId);
    // The tree and create pages use this object without testing it again.
    if (config.classObject == nullptr) {
        cgi::consistency_error("The configuration of NodeClass " + config.classId +
                               " could not be read.");
    }

    const std::string checksQuery = node_checks_query(config.items, config.withEntry);
    std::set<std::string> used;
    // One select per node with the same text. level collects pointers to the node objects in the
    // order of config.nodes, and used gathers the ids the checks inherit from, so that the next
    // query asks for those class checks only.
    for (const std::string& node : config.nodes) {
        tqlquery::Select& checks = answered(send_select(node, checksQuery));
        for (const auto& [id, object] : checks.results()) {
            config.level.push_back(object.get());
            collectInheritedIds(used, *object);
        }
    }
    // The sub-pages rely on a level that is not empty; the tree page, for one, reads its first
    // object for the icon.
    if (config.level.empty()) stale("No nodes found: " + checksQuery);

    tqlquery::Select& finals =
        answered(send_select(session.rootId(), "Domain* > NodeClass > .* > .[final]{id in " +
                                                   tqlSetLiteral(used, false) + "}"));
    // Fills in which class defines each inherited check and which of them are final, before any
    // page classifies its rows. Without a root the two maps stay empty.
    if (tqlquery::Object* root = finals.find_result_opt(session.rootId())) {
        mapClassChecksToClasses(context.definingClass, context.finalClassChecks, *root, "");
    }

    if (path.depth() <= 4) {
        framed = true;
        return mass_config_tree(config);
    }
    switch (path.element(4)) {
        case 1:
            return mass_config_create(config);
        case 2:
        case 3:
        case 5:
            // Pages 2 and 5, the edit pages, go out without the class frame; page 3, the delete
            // page, keeps it. The value is set before the hook is called, which receives it as
            // well.
            if (path.element(4) != 3) framed = false;
            if (!hooks().templatePages) {
                return cgi::runPageEntry("1.2.6.9." + std::to_string(path.element(4)), path);
            }
            return hooks().templatePages(config, framed);
        default:
            cgi::interface_error();
    }
}

// Draws the opened path from the nodes down to the selected item, then the entries one level
// further. Node objects and class configuration are walked side by side: level holds the objects
// on all nodes, current the one configuration that corresponds to them, or null.
cgi::content* mass_config_tree(MassConfig& config) {
    const cgi::pagepath& path = config.path;
    ClassCheckContext& context = config.context;
    // One box serves as column header, as master of the row boxes drawn by the allChecks hook, and
    // as the switch for the Dependencies button.
    auto* selectAll = new cgi::SelectionCheckBox("", "");
    // Four cells to match the four option columns of the header; rows that offer nothing use them
    // unchanged.
    const Options blanks = {Option{new cgi::nbsp(), "", "", 0}, Option{new cgi::nbsp(), "", "", 0},
                            Option{new cgi::nbsp(), "", "s", 0},
                            Option{new cgi::nbsp(), "", "", 0}};
    auto* actions = new cgi::tabular(false, "0%");
    actions->setSpacing(0, 4);
    auto* depend =
        new cgi::GenericButton("depend", &cgi::images::dependenciesSelectedButton, "Dependencies");
    depend->setOkButton();
    depend->setDisabled(true);
    selectAll->addDependentButton(depend, true);
    actions->add(depend);

    auto* tree = new cgi::optiontree(
        new cgi::textfield("Name"),
        {Option{new cgi::textfield(" "), "", "", 0}, Option{new cgi::textfield("State"), "", "", 0},
         Option{selectAll, "", "s", 0}, Option{new cgi::textfield("Options"), "", "", 0}});
    tree->setExt(true);
    tree->setWidth("100%");
    tree->setFooter(hooks().viewSwitch ? hooks().viewSwitch(path) : new cgi::nbsp());
    tree->setActionBox(new cgi::MultiSelectionActionBox(actions));

    tqlquery::Object* current = nullptr;
    // A class that has never been configured has no child here. current stays null and the tree is
    // drawn from the nodes alone.
    if (!config.classObject->children().empty()) {
        current = config.classObject->mutable_children().front().get();
        if (current->className() != "NodeClassNodeConfig") stale("Wrong child");
    }

    std::vector<tqlquery::Object*> level = config.level;
    // Turns false as soon as one object lacks the selected child and then stays false, so all
    // deeper rows are coloured as not present everywhere.
    bool presentOnAll = true;
    // Makes one row more than there are items: row 0 stands for the nodes and row n for item n -
    // 1. The break after the last row comes before items is read at depth, which would then be
    // past its end.
    for (std::size_t depth = 0;; ++depth) {
        bool foreign = false;
        bool overridden = false;
        std::string baseClass;
        std::set<std::string> labels;
        classifyEquivSetChecks(foreign, overridden, baseClass, labels, level.begin(), level.end(),
                               context);
        cgi::content* label = nullptr;
        if (depth == 0) {
            label = new cgi::textfield(level.size() == 1 ? "1 node"
                                                         : std::to_string(level.size()) + " nodes");
        } else if (config.items[depth - 1].mode == '*') {
            const nodeclass_tag_t& item = config.items[depth - 1];
            label = item.tagId.empty()
                        ? static_cast<cgi::content*>(new cgi::textfield("All entries"))
                        : new lazy::TextField(item.tagId, "longLabel", "All: ", "", "");
        } else if (labels.size() == 1) {
            label = new cgi::textfield(*labels.begin());
        } else {
            std::string text;
            // Nodes may label the same entry differently. All labels are shown, as in "Disk /
            // Platte", with a small help link that explains why there are several.
            for (const std::string& each : labels) text += (text.empty() ? "" : " / ") + each;
            cgi::pagepath help("1", path);
            help.setParameter("purehelp", "nodeclassmultiplechecknames");
            auto* joined = new cgi::joined();
            joined->add(new cgi::textfield(text + " "));
            joined->add(
                (new cgi::newlink(help, new cgi::textfield("?"), 1))->setWindowSize(400, 300));
            label = joined;
        }
        if (foreign) label = new cgi::textcolor(label, 0);
        if (!presentOnAll) label = new cgi::textcolor(label, 4);
        Options cells = blanks;
        if (depth == 0) {
            cgi::pagepath members("1.1.11", path);
            members.setParameter("nodeclasses", config.classId);
            members.setParameter("filtermode", "all");
            cells[3] = Option{new cgi::link(members, new cgi::textfield("[Show]")), "", "", 0};
        }
        std::string classLabel;
        // The first object stands for the whole level, which is why the loop stops as soon as a
        // level is empty.
        const cgi::ImageDescriptor& icon = class_label(*level.front(), classLabel, true);
        // The link keeps only the codes down to this row, so a click goes back up to that level;
        // row 0 clears the selection.
        tree->add_image_node(
            new cgi::link(withSelection(path, joinedCodes(config.codes, depth)), label), cells,
            icon, classLabel, classLabel);
        if (depth == config.items.size()) break;
        bool missing = false;
        // Computed before level is replaced, since it reads the objects of the current level.
        std::vector<tqlquery::Object*> narrowed =
            narrow_level(level, config.items[depth], &missing);
        if (missing) presentOnAll = false;
        current = configStep(current, config.items[depth]);
        level = std::move(narrowed);
        if (level.empty()) break;
    }

    // The entries one level further down, by class key and sibling name.
    bool anyArray = false;
    uint32_t counted = 0;
    for (const tqlquery::Object* object : level) {
        anyArray = anyArray || object->get_bool_opt("isArray", false);
        // Special array entries are left out of the number of objects expected to have an entry.
        // With five objects, one of them special, four are expected, and a group found on three is
        // coloured.
        if (!object->get_bool_opt("isSpecialArrayEntry", false)) ++counted;
    }
    // Keyed first by class name, with "#" added for templates, then by sibling name. The checks of
    // all nodes that share a name meet in one EquivSet.
    std::map<std::string, EquivSetMap> entries;
    for (tqlquery::Object* object : level) {
        for (const auto& child : object->children()) {
            const std::string key = child->className() + (isTemplate(*child) ? "#" : "");
            entries[key][child->get_string_opt("siblingName", "")].checks.push_back(child.get());
        }
    }
    const tqlquery::Object* forAllCheck = nullptr;
    const tqlquery::Object* forAllAccumulation = nullptr;
    if (current != nullptr) {
        // Translates the configuration classes to the node-side names used as keys above. A
        // configuration with the tag disk thus lands in the same EquivSet as the node checks named
        // disk.
        static const std::map<std::string, std::string> kKeys = {
            {"NodeClassCheckGroupConfig", "CheckGroup"},
            {"NodeClassCheckConfig", "Check"},
            {"NodeClassCheckAccumulationConfig", "CheckAccumulation"},
            {"NodeClassMultiCheckConfig", "MultiCheck"},
            {"Tag", "Tag"}};
        for (const auto& child : current->children()) {
            const std::string& kind = child->className();
            // A configuration for all entries belongs to no single name. Those of checks and
            // accumulations are kept aside and passed to the row hook; the one for groups needs no
            // row here, as "All entries" is added below; any other kind is an error.
            if (child->has("forAll") && child->get_bool_opt("forAll", false)) {
                if (kind == "NodeClassCheckConfig") {
                    forAllCheck = child.get();
                } else if (kind == "NodeClassCheckAccumulationConfig") {
                    forAllAccumulation = child.get();
                } else if (kind != "NodeClassCheckGroupConfig") {
                    throw error::EFatal("Unhandled forAll class " + kind +
                                        " in nodeclass_mass_config");
                }
                continue;
            }
            const auto key = kKeys.find(kind);
            if (key == kKeys.end()) {
                throw error::EFatal("Unhandled class " + kind + " in nodeclass_mass_config");
            }
            // This creates the EquivSet if no node has the entry, so a set can have a
            // configuration and no checks.
            entries[key->second][child->get_string_opt("tag", "")].classCheck = child.get();
        }
    }
    // The row hooks below receive the context, so these four values have to be set for this level
    // before they are called.
    context.isArrayGroup = anyArray;
    context.countsValid = presentOnAll;
    context.expectedCount = counted;
    context.nodeCount = level.size();

    // Group rows, in the natural order of their labels.
    const auto groups = entries.find("CheckGroup");
    if (groups != entries.end()) {
        // The pointers lead into the map, which must stay unchanged until the rows are drawn; the
        // erase at the end of this block comes after that.
        std::vector<const EquivSet*> sorted;
        for (const auto& [sibling, set] : groups->second) sorted.push_back(&set);
        std::stable_sort(sorted.begin(), sorted.end(), [](const EquivSet* a, const EquivSet* b) {
            return equivSetLabelLess(*a, *b);
        });
        for (const EquivSet* set : sorted) {
            // A group that exists only in the configuration has no object to take a name and icon
            // from, and is not shown.
            if (set->checks.empty()) continue;
            const tqlquery::Object& first = *set->checks.front();
            std::vector<std::string> codes = config.codes;
            codes.push_back("G1" + first.get_text("siblingName"));
            cgi::content* label = new cgi::textfield(first.get_string_opt("treeLabel", ""));
            if (!presentOnAll || set->checks.size() < counted) label = new cgi::textcolor(label, 4);
            std::string classLabel;
            const cgi::ImageDescriptor& icon = class_label(first, classLabel, false);
            tree->add_image_child(
                new cgi::link(withSelection(path, join_escaped_list(codes, '.')), label), blanks,
                icon, classLabel, classLabel);
        }
        // Only an array group offers a row for all of its entries, followed by one row per
        // configured tag object. A tag object with the id 12.5 gives the code "GT12.5*", which the
        // tag parser splits into kind G, tag id 12.5 and mode "*".
        if (anyArray && !groups->second.empty()) {
            auto arrayRow = [&](cgi::content* text, const std::string& code) {
                std::vector<std::string> codes = config.codes;
                codes.push_back(code);
                if (!presentOnAll) text = new cgi::textcolor(text, 4);
                tree->add_image_child(
                    new cgi::link(withSelection(path, join_escaped_list(codes, '.')), text), blanks,
                    cgi::images::treeFolderClosed, "Domain", "Domain");
            };
            arrayRow(new cgi::textfield("All entries"), "G*");
            const auto tags = entries.find("Tag");
            if (tags != entries.end()) {
                std::vector<const tqlquery::Object*> tagged;
                for (const auto& [sibling, set] : tags->second) {
                    if (set.classCheck != nullptr) tagged.push_back(set.classCheck);
                }
                const tqlquery::ObjectOrder byLabel("treeLabel", true);
                std::stable_sort(tagged.begin(), tagged.end(),
                                 [&byLabel](const tqlquery::Object* a, const tqlquery::Object* b) {
                                     return byLabel(*a, *b);
                                 });
                for (const tqlquery::Object* tag : tagged) {
                    const std::string text = tag->get_string_opt("treeLabel", "");
                    arrayRow(new cgi::textfield("All: " + text), "GT" + tag->id() + "*");
                }
            }
        }
        // Each kind is removed once it has been dealt with, so that what remains at the end is
        // what no step knew.
        entries.erase(groups);
    }

    // The rows of the checks and of the template entries.
    std::list<std::string> parentCodes(config.codes.begin(), config.codes.end());
    // The order of this table is the order of the rows on the page. It is run through twice, first
    // for actual entries and then for the templates under the keys with "#".
    const struct {
        const char* key;
        char letter;
        const tqlquery::Object* forAll;
    } kinds[] = {{"Check", 'C', forAllCheck},
                 {"CheckAccumulation", 'A', forAllAccumulation},
                 {"MultiCheck", 'M', nullptr},
                 {"Tag", 'T', nullptr}};
    for (const auto& kind : kinds) {
        const auto found = entries.find(kind.key);
        if (found == entries.end()) continue;
        if (hooks().allChecks) {
            hooks().allChecks(*tree, path, found->second, kind.letter, parentCodes, selectAll,
                              kind.forAll, context);
        }
        // Erased even when no hook is installed; a missing hook leaves the rows out but is not an
        // unhandled class.
        entries.erase(found);
    }
    for (const auto& kind : kinds) {
        const auto found = entries.find(std::string(kind.key) + "#");
        if (found == entries.end()) continue;
        if (hooks().templateChecks) {
            hooks().templateChecks(*tree, path, found->second, kind.letter, blanks, context);
        }
        entries.erase(found);
    }
    // A class name that the query returns and no step above handles is reported by name instead of
    // being dropped silently from the page.
    if (!entries.empty()) {
        std::string left;
        for (const auto& [key, set] : entries) left += (left.empty() ? "" : ", ") + key;
        throw error::EFatal("Got the following unhandled classes in nodeclass_mass_config: " +
                            left);
    }

    auto* page = new cgi::joined();
    page->add(new cgi::textfield("Checks on all Nodes belonging to " +
                                 config.classObject->get_text("longLabel")));
    page->add(tree);
    return new cgi::GenericForm(page, path);
}

// Prepares the edit page for a new check configuration. It walks the selection path and creates on
// the server whatever the class lacks above the entry, fetches the template below that parent,
// fills it from the checks on the nodes and opens it for editing. Missing parents are therefore
// created as soon as the page is opened.
cgi::content* mass_config_create(MassConfig& config) {
    const cgi::pagepath& path = config.path;
    const std::string entry = config.codes.back();
    tqlquery::Object* current = nullptr;
    std::string parentId;
    if (!config.classObject->children().empty()) {
        current = config.classObject->mutable_children().front().get();
        if (current->className() != "NodeClassNodeConfig") {
            stale("Expected NodeClassNodeConfig, got " + current->className());
        }
        parentId = current->id();
    } else {
        parentId = createdId(config.classId, "NodeClassNodeConfig", {});
    }

    std::vector<tqlquery::Object*> level = config.level;
    // Stops before the last item, which is the entry to be created and not part of its parents.
    for (std::size_t i = 0; i + 1 < config.items.size(); ++i) {
        const nodeclass_tag_t& item = config.items[i];
        level = narrow_level(level, item);
        // As long as the configuration exists, it is followed. From the first gap on, current is
        // null and every further step creates a group below the one before, with parentId moving
        // along. For a class with only agentchecks configured, a path through log creates log
        // below agentchecks.
        if (current != nullptr && !current->children().empty()) {
            current = configStep(current, item);
        } else {
            if (current != nullptr) parentId = current->id();
            current = nullptr;
            // Only groups can be filled in on the way; a gap at a check has no parent that could
            // be made up for it.
            if (item.kind != 'G') stale("Invalid sib_it in (not group) nodeclass_mass_config()");
            PostedProperties properties;
            if (item.mode == '1') {
                properties.push_back(property("forAll", 1, false));
                protocol::Property tag;
                tql::encode(tag, "tag", 6, item.tag);
                properties.push_back(tag);
            } else if (item.mode == '*') {
                // A group for all entries still gets its tag, as an empty string, so both kinds of
                // group carry the same properties.
                properties.push_back(property("forAll", 1, true));
                protocol::Property tag;
                tql::encode(tag, "tag", 6, std::string());
                properties.push_back(tag);
            } else {
                throw error::EFatal(std::string("Unknown tag scope: ") + item.mode);
            }
            // A group without a tag has the null object id, not an empty one.
            protocol::Property tagId;
            if (item.tagId.empty()) {
                tql::encode(tagId, "tagId", 7);
            } else {
                tql::encode(tagId, "tagId", 7, item.tagId);
            }
            properties.push_back(tagId);
            parentId = createdId(parentId, "NodeClassCheckGroupConfig", properties);
        }
        if (level.empty()) stale("No checks found");
    }

    const auto& codes = config.codes;
    // The log groups need configuration objects for what the nodes have before the entry is
    // edited. Below /forward all groups and checks under log are brought in; elsewhere under log
    // only the chain down to /forward. This follows the loop because the sync reads the class anew
    // and needs its node configuration to exist.
    if (!level.empty() && codes.size() >= 2 && codes[0] == "G1agentchecks" && codes[1] == "G1log") {
        if (codes.size() > 2 && codes[2] == "G1/forward") {
            sync_group_checks(config.classId, config.nodes, "log");
        } else {
            sync_log_forward_group(config.classId, config.nodes);
        }
    }
    // If the whole path existed, parentId still names the node configuration and is moved to the
    // last object reached. After a gap it already holds the id of the group created last.
    if (current != nullptr) parentId = current->id();

    const char* className = nullptr;
    // Groups are missing here on purpose of the switch: a "G" entry ends in the error, since
    // groups are created only as parents in the loop above.
    switch (entry.empty() ? '\0' : entry[0]) {
        case 'C':
            className = "NodeClassCheckConfig";
            break;
        case 'A':
            className = "NodeClassCheckAccumulationConfig";
            break;
        case 'M':
            className = "NodeClassMultiCheckConfig";
            break;
        case 'T':
            className = "Tag";
            break;
        default:
            throw error::EFatal("Unknown class code in: \"" + entry + "\"");
    }
    // The "#" asks for the template of the class below the parent. It supplies the starting values
    // of the new object.
    const tqlquery::Object& holder =
        answered(send_select(parentId, std::string(". > ") + className + "#!"))
            .find_result(parentId);
    if (holder.children().empty()) stale("No template found");
    tqlquery::Object& templ = *holder.children().front();

    // Collects the checks on the nodes that the new configuration will cover. "C1disk" is compared
    // without its letter and mode, as "disk", while "C*" takes every child.
    std::vector<tqlquery::Object*> matching;
    for (tqlquery::Object* object : level) {
        for (const auto& child : object->children()) {
            if (entry.size() >= 2 && entry[1] == '*') {
                matching.push_back(child.get());
            } else if (child->get_string_opt("siblingName", "") == entry.substr(2)) {
                matching.push_back(child.get());
            }
        }
    }
    const EditTarget target(path.prefix(1));
    // A tag is edited as the template stands; the values from the checks and the tag and forAll
    // settings below do not apply to it.
    if (templ.className() == "Tag") {
        return generic_object_edit_single(templ, path, target, defaultValidator(), {}, "");
    }
    if (hooks().updateFromChecks) hooks().updateFromChecks(templ, matching, 1);
    if (matching.empty()) stale("No check objects left");

    std::string tag;
    bool forAll = false;
    if (entry[1] == '1' || entry[1] == '0') {
        tag = entry.substr(2);
    } else if (entry[1] == '*') {
        forAll = true;
    } else {
        throw error::EParseError("Unknown tag format: " + entry);
    }
    // These values are set after the hook has filled the template, so they hold whatever the
    // checks contained. forAll and active are set only where the class has them, the tag in every
    // case; for "C*" the tag is empty and forAll true.
    if (templ.has("forAll")) setValue(templ, property("forAll", 1, forAll));
    protocol::Property tagValue;
    tql::encode(tagValue, "tag", 6, tag);
    setValue(templ, tagValue);
    if (templ.has("active")) setValue(templ, property("active", 1, true));
    // The edit page is to create a new object from a template, so an object without the template
    // bit is refused.
    if (!isTemplate(templ)) stale("Non-template");

    // When the node entry is itself a template, its name and label patterns are applied to the
    // posted properties by the validator. The instantiator is shared and captured by value, so it
    // remains available after this function has returned.
    if (isTemplate(*matching.front())) {
        auto instantiator =
            std::make_shared<TemplateInstantiator>(matching.front()->get_text("siblingNamePattern"),
                                                   matching.front()->get_text("treeLabelPattern"));
        const Validator validator = [instantiator](PostedProperties& properties,
                                                   MessageList& errors, MessageList& warnings) {
            instantiator->apply(properties, errors, warnings);
        };
        return generic_object_edit_single(templ, path, target, validator, {}, "");
    }
    return generic_object_edit_single(templ, path, target, defaultValidator(), {}, "");
}

}  // namespace nodeclass_pages
