/*
 * Builds the form rows for properties that refer to other objects and turns the posted values back
 * into properties. While a form is built, queries for the candidates run through keep(), which
 * holds their results because the code works with bare Object pointers into them. Drop-down lists
 * and check boxes post object ids under field.name, and a form shown again after a post takes its
 * selection from there instead of from the stored value. Posted ids are checked with
 * tqlquery::idLiteral before they are accepted. Action buttons carry no value: a hidden field
 * names the property, and the click alone decides whether it is posted.
 */
#include "cgi/editor/handlers_reference.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "cgi/editor/requests.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/tagged_objects.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "tql/value_codec.h"

namespace {

// Runs a select and keeps it until the handler is done with its results.
class Query {
  public:
    // The request runs inside the constructor, so a Query that exists has been executed and its
    // results can be read at once through operator->.
    Query(const std::string& root, const std::string& text)
        : select_(new tqlquery::Select(root, text, 0)) {
        executeRequest(*select_);
    }
    // Gives up the select, and with it this class's hold on the results. Object pointers taken
    // from them must not be used after this.
    ~Query() { select_->release(); }
    // Two copies would release the same select twice.
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    tqlquery::Select* operator->() const { return select_; }

  private:
    tqlquery::Select* select_;
};

// The queries of one form are kept for the rest of the request: the
// candidates that the rows name live in them.
std::vector<std::unique_ptr<Query>>& keptQueries() {
    // Holds pointers rather than Query values, so that a growing vector does not move a Query to
    // which keep() has already returned a reference.
    static std::vector<std::unique_ptr<Query>> kept;
    return kept;
}

// Runs the query at once and returns a reference that stays valid while keptQueries() holds the
// entry. Equal texts are not shared: each call sends a request of its own.
Query& keep(const std::string& root, const std::string& text) {
    return *keptQueries().emplace_back(std::make_unique<Query>(root, text));
}

// Turns the list into a set for the lookups made per check box; duplicate ids collapse into one.
std::set<std::string> asSet(const std::list<std::string>& ids) {
    return std::set<std::string>(ids.begin(), ids.end());
}

// After a post the form's values win even when there are none, so boxes the user has cleared stay
// cleared instead of falling back to the stored selection.
std::list<std::string> selectedIds(const std::list<std::string>& value, const FieldContext& field,
                                   bool fromPost) {
    return fromPost ? cgi::getFormValues(field.name) : value;
}

// Uses idLiteral's EParseError as the test and drops the literal. Other exceptions pass through.
bool isObjectId(const std::string& text) {
    try {
        (void)tqlquery::idLiteral(text);
        return true;
    } catch (const error::EParseError&) {
        return false;
    }
}

// A posted reference: an object id, a listed special value or empty.
void checkReference(const std::string& value, const std::set<std::string>& specials,
                    MessageList& errors, bool& accepted) {
    // Empty text and special values need not have the form of an id, so they are let through
    // before idLiteral sees them.
    if (value.empty() || specials.count(value) != 0) return;
    try {
        (void)tqlquery::idLiteral(value);
    } catch (const error::EParseError& e) {
        // The flag is only ever cleared here; the caller has to start it as true.
        errors.push_back(e.message());
        accepted = false;
    }
}

// The special values the layout lists for the property. With no layout, or no entry for the
// property, the set is empty and checkReference accepts just ids and empty text.
std::set<std::string> specialValuesOf(const FieldContext& field, const std::string& property) {
    std::set<std::string> out;
    if (field.layout == nullptr) return out;
    const auto it = field.layout->properties.find(property);
    if (it == field.layout->properties.end()) return out;
    for (const auto& [value, text] : it->second.specialValues) out.insert(value);
    return out;
}

// The special values by ascending value text.
std::map<std::string, std::string> specialsOf(const metainfo::PropertyLayout& entry) {
    // The map gives a fixed order for the options and makes begin() a stable default. The order is
    // that of text, not of numbers: "10" comes before "2".
    std::map<std::string, std::string> out;
    for (const auto& [value, text] : entry.specialValues) out.emplace(value, text);
    return out;
}

// The flag of the server's templates, the objects a create starts from.
constexpr uint32_t kTemplateFlag = 2;

// The object of the id in the result tree, or null.
const tqlquery::Object* resultWithId(const tqlquery::Object* at, const std::string& id) {
    // Searches depth first and tests a node before its children, so the first match on the way
    // down is returned. A null start, as from an empty result, gives null.
    if (at == nullptr) return nullptr;
    if (at->id() == id) return at;
    for (const auto& child : at->children())
        if (const tqlquery::Object* found = resultWithId(child.get(), id)) return found;
    return nullptr;
}

// One button: the property it stands for, its caption and its picture. The descriptor is pointed
// to, not owned.
struct ActionButton {
    const char* property;
    const char* label;
    const cgi::ImageDescriptor* image;
};

// Serves both directions: createFieldsEx draws a button just for a property found here, and
// getPostedField refuses a posted name that is not. A new action therefore needs a row in this
// table.
const ActionButton kActions[] = {
    {"releaseKey", "Release Key", &cgi::images::releaseKeyButton},
    {"snmpScan", "SNMP Scan", &cgi::images::snmpScanButton},
    {"testPath", "Test Path", &cgi::images::testPathButton},
    {"clearUpgrade", "Clear Upgrade", &cgi::images::clearUpgradeButton},
};

}  // namespace

// Copies the selector character by character and changes it in two places: at "!Class" markers and
// after '=' outside braces. With a Node on the chain, "Node{id=!Node}=1 > Check" becomes
// "Node{id=<id>}=1 [longLabel]> Check": the first '=' is at depth 1 and gets no label, the second
// is at depth 0, and the digits and blanks after it are copied before the label is added.
std::string rewriteChoiceQuery(const std::string& values,
                               const std::vector<const tqlquery::Object*>& chain) {
    std::string q;
    int depth = 0;
    for (std::size_t i = 0; i < values.size();) {
        const char c = values[i];
        if (c == '!') {
            std::size_t end = i + 1;
            // The class name is the run of letters after '!', so a digit, blank or brace ends the
            // marker. The cast keeps isalpha defined for bytes above 127.
            while (end < values.size() && std::isalpha(static_cast<unsigned char>(values[end])))
                ++end;
            const std::string className = values.substr(i + 1, end - i - 1);
            // Stays in place when no object of the class is on the chain, so that the marker still
            // becomes a quoted text.
            std::string literal = "\"\"";
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                if ((*it)->className() != className) continue;
                // An id that is no id (the server's data) would change the
                // query; it stands for no object then.
                if (isObjectId((*it)->id())) literal = tqlquery::idLiteral((*it)->id());
                // The nearest object of the class decides, even if its id was not usable; one of
                // the same class farther up is not tried.
                break;
            }
            q += literal;
            i = end;
            continue;
        }
        // The depth is counted before the test for '=' below, so that an '=' inside a condition is
        // left alone and one right after the closing brace counts as outside.
        if (c == '{') ++depth;
        if (c == '}') --depth;
        q += c;
        ++i;
        if (c == '=' && depth == 0) {
            while (i < values.size() &&
                   (values[i] == ' ' || (values[i] >= '0' && values[i] <= '9'))) {
                q += values[i++];
            }
            q += "[longLabel]";
        }
    }
    return q;
}

// Works in two queries: the first fetches the chain down to the edited object, the second runs the
// selector rewritten with that chain. The returned pointers belong to the second query's results,
// which keep() holds.
std::vector<const tqlquery::Object*> findChoiceObjects(const tqlquery::Object& object,
                                                       const metainfo::PropertyLayout& entry) {
    std::string id = object.id();
    // An id with "array" at positions 1 to 5 loses its first six characters, so "Xarray12" is
    // searched as "12". The size test keeps compare and substr within the text.
    if (id.size() >= 6 && id.compare(1, 5, "array") == 0) id = id.substr(6);
    comquery::Session& session = editorSession();
    std::vector<const tqlquery::Object*> chain;
    // The id is the server's; one that is no id has no chain to search.
    if (isObjectId(id)) {
        // idLiteral quotes the id for the query text; the isObjectId test above means it does not
        // throw here.
        Query& a = keep(session.rootId(), ".* > .{id=" + tqlquery::idLiteral(id) + "}");
        const tqlquery::Object* link = &a->find_result(session.rootId());
        chain.push_back(link);
        // Follows the first child at each level, so the chain runs from the root object at the
        // front to the deepest one at the back. rewriteChoiceQuery relies on that order when it
        // searches from the back.
        while (!link->children().empty()) {
            link = link->children().front().get();
            chain.push_back(link);
        }
    }
    std::vector<const tqlquery::Object*> out;
    // A layout entry without a selector has no candidates, and no second query is sent.
    if (entry.values.empty()) return out;
    Query& b = keep(session.rootId(), rewriteChoiceQuery(entry.values, chain));
    collect_tagged_objects(out, b->find_result_opt(session.rootId()), 0);
    // A stored object is offered none of its own children (a domain none of
    // its own alert groups, which the server refuses it), so that one query
    // serves its form and that of a new object below it, whose chain ends
    // at that object: a new domain is offered its parent's groups.
    if ((object.flags() & kTemplateFlag) == 0 && !chain.empty()) {
        if (const tqlquery::Object* own = resultWithId(b->find_result_opt(session.rootId()), id)) {
            // Compares pointers, which works because the candidates and the object's children come
            // from the same result tree. Just direct children are dropped; deeper descendants stay
            // on offer.
            std::set<const tqlquery::Object*> children;
            for (const auto& child : own->children()) children.insert(child.get());
            std::erase_if(out, [&](const tqlquery::Object* o) { return children.count(o) != 0; });
        }
    }
    // The stable sort keeps candidates that compare equal in the order in which they were
    // collected.
    const tqlquery::ObjectOrder order("longLabel", true);
    std::stable_sort(
        out.begin(), out.end(),
        [&](const tqlquery::Object* x, const tqlquery::Object* y) { return order(*x, *y); });
    return out;
}

// ---- one reference ----

void ObjectHandler::createValueFields(FieldRows& rows, FieldRows& hiddenRows,
                                      const tqlquery::Object& object,
                                      const protocol::Property& property, const std::string& value,
                                      const tqlquery::Object*, const protocol::Property*,
                                      const std::string& inheritValue, const FieldContext& field,
                                      const metainfo::PropertyLayout& entry, bool fromPost) {
    const std::string& n = field.name;
    std::string current = fromPost ? cgi::getFormValue(n) : value;
    std::string inherited = inheritValue;
    const std::vector<const tqlquery::Object*> objects = findChoiceObjects(object, entry);
    const std::map<std::string, std::string> specials = specialsOf(entry);
    // The values the list can show: empty if null is allowed, the special values and the
    // candidates' ids.
    std::set<std::string> known;
    if (allowsNull(property.type)) known.insert("");
    for (const auto& [v, text] : specials) known.insert(v);
    for (const tqlquery::Object* o : objects) known.insert(o->id());
    // A value that is not on offer falls back to the first special value. With specials "0" and
    // "5" and a stored id that is no longer a candidate, "0" is preselected. Without special
    // values it is left as it is.
    if (!specials.empty()) {
        if (known.count(current) == 0) current = specials.begin()->first;
        if (known.count(inherited) == 0) inherited = specials.begin()->first;
    }
    if (readOnlyKind(property.type)) {
        // A read-only value is shown as text, so a hidden field under the same name carries it in
        // the post.
        hiddenRows.emplace_back(nullptr, new cgi::GenericHidden(n, current, ""), nullptr);
        std::optional<std::string> text;
        if (tql::holdsNull(property)) {
            text = field.nullText;
        } else if (const auto it = specials.find(current); it != specials.end()) {
            text = it->second;
        } else {
            // If the value matches neither a special value nor a candidate, text stays unset and
            // no visible row is added; the hidden field is there all the same.
            for (const tqlquery::Object* o : objects) {
                if (o->id() == current) text = o->get_string_opt("longLabel", "(unknown)");
            }
        }
        if (text) rows.emplace_back(field.labelWidget, new cgi::textfield(*text), nullptr);
        return;
    }
    auto* list = new cgi::GenericComboBox(n);
    // The null choice posts an empty value, which getPostedValue reads back as null.
    if (allowsNull(property.type)) list->addOption(field.nullText, "");
    for (const auto& [v, text] : specials) list->addOption(text, v);
    for (const tqlquery::Object* o : objects) {
        list->addOption(o->get_string_opt("longLabel", "(unknown)"), o->id());
    }
    list->setSelected(current)->setNcValue(inherited);
    rows.emplace_back(field.labelWidget, list, nullptr);
}

// An empty form value stands for null, matching the option with the empty value in the list.
void ObjectHandler::getPostedValue(std::string& value, bool& isNull, MessageList&,
                                   const FieldContext& field, uint32_t) {
    value = cgi::getFormValue(field.name);
    isNull = value.empty();
}

// Checks the reference before the template's reading. The property name has to be read first,
// since the accepted special values depend on it. A refused value leaves a message in errors and
// adds no property.
void ObjectHandler::getPostedField(PostedProperties& properties, MessageList& errors,
                                   const FieldContext& field) {
    std::string name;
    uint32_t type = 0;
    if (!readPostedAttr(field, name, type)) return;
    bool accepted = true;
    checkReference(cgi::getFormValue(field.name), specialValuesOf(field, name), errors, accepted);
    if (accepted) PropertyHandlerTemplate::getPostedField(properties, errors, field);
}

// ---- sets of references ----

void ObjectSetHandler::createValueFields(FieldRows& rows, FieldRows&,
                                         const tqlquery::Object& object, const protocol::Property&,
                                         const std::list<std::string>& value,
                                         const tqlquery::Object*, const protocol::Property*,
                                         const std::list<std::string>& inheritValue,
                                         const FieldContext& field,
                                         const metainfo::PropertyLayout& entry, bool fromPost) {
    // The boxes share field.name and differ in value, so the post holds one entry per checked box
    // and getFormValues returns the whole set.
    const std::set<std::string> selected = asSet(selectedIds(value, field, fromPost));
    const std::set<std::string> inherited = asSet(inheritValue);
    for (const auto& [v, text] : specialsOf(entry)) {
        auto* box = new cgi::GenericCheckBox(field.name, v);
        box->setChecked(selected.count(v) != 0);
        rows.emplace_back(new cgi::textfield(text), box, nullptr);
    }
    for (const tqlquery::Object* o : findChoiceObjects(object, entry)) {
        auto* box = new cgi::GenericCheckBox(field.name, o->id());
        box->setChecked(selected.count(o->id()) != 0)->setNcValue(inherited.count(o->id()) != 0);
        rows.emplace_back(new cgi::textfield(o->get_string_opt("longLabel", "(unknown)")), box,
                          nullptr);
    }
}

// Takes the set as a whole: the first text that is no id adds its message and throws ENoValue, so
// no partial set is returned.
void ObjectSetHandler::getPostedValue(std::list<std::string>& value, bool& isNull,
                                      MessageList& errors, const FieldContext& field, uint32_t) {
    value = cgi::getFormValues(field.name);
    for (const std::string& id : value) {
        try {
            (void)tqlquery::idLiteral(id);
        } catch (const error::EParseError& e) {
            // A set of object ids only: anything else is refused.
            errors.push_back(e.message());
            throw ENoValue();
        }
    }
    // With no box checked the value is an empty set, not null.
    isNull = false;
}

// Offers alert paths grouped by user instead of the layout's candidates. Posted values are read as
// ObjectSetHandler does it.
void ListAllMembersHandler::createValueFields(
    FieldRows& rows, FieldRows&, const tqlquery::Object& object, const protocol::Property&,
    const std::list<std::string>& value, const tqlquery::Object*, const protocol::Property*,
    const std::list<std::string>&, const FieldContext& field, const metainfo::PropertyLayout&,
    bool fromPost) {
    const std::set<std::string> selected = asSet(selectedIds(value, field, fromPost));
    comquery::Session& session = editorSession();
    // Throws EParseError if the object's id is no id, before a query is sent. The literal goes
    // into the query twice, since the edited object may be a Domain or an AlertGroup.
    const std::string id = tqlquery::idLiteral(object.id());
    Query& query = keep(session.domainId(),
                        "Domain*[treeLabel] > (Domain$[treeLabel]{id = " + id +
                            "} > User[treeLabel] > AlertPath[treeLabel] | Domain[treeLabel] > "
                            "(AlertGroup{id = " +
                            id +
                            "} : User[treeLabel] > AlertPath[treeLabel]) : User[treeLabel] > "
                            "AlertPath[treeLabel])");
    // Starts with an empty path: users directly below the result get a heading without a domain,
    // and the starting object's own label does not appear in headings.
    list_all_paths_helper(rows, "", query->find_only_result(), field, selected);
}

// Recurses through the domains first and then lists this level's users, so paths of nested domains
// come before those of the enclosing one. For user "U" in domain "B" inside "A" the heading is
// "Paths for U in domain A - B".
void list_all_paths_helper(FieldRows& rows, const std::string& domainPath, tqlquery::Object& node,
                           const FieldContext& field, const std::set<std::string>& selected) {
    // Sorts the node's children in place, which is why the node is not const.
    node.sort_children({"treeLabel", true});
    for (const auto& child : node.children()) {
        if (child->className() != "Domain") continue;
        const std::string label = child->get_text("treeLabel");
        list_all_paths_helper(rows, domainPath.empty() ? label : domainPath + " - " + label, *child,
                              field, selected);
    }
    for (const auto& user : node.children()) {
        if (user->className() != "User") continue;
        const std::string heading =
            domainPath.empty()
                ? "Paths for user " + user->get_text("treeLabel")
                : "Paths for " + user->get_text("treeLabel") + " in domain " + domainPath;
        // A heading row has a label but no input, so it adds nothing to the post.
        rows.emplace_back(new cgi::textfield(heading), nullptr, nullptr);
        user->sort_children({"treeLabel", true});
        for (const auto& path : user->children()) {
            // Below a user nothing but alert paths is expected; another class means the result
            // does not fit the query, and the form is abandoned.
            if (path->className() != "AlertPath") {
                throw error::EFatal("Unexpected class (" + path->className() +
                                    " encountered under User in list_all_paths_helper");
            }
            auto* box = new cgi::GenericCheckBox(field.name, path->id());
            box->setChecked(selected.count(path->id()) != 0);
            rows.emplace_back(new cgi::textfield(path->get_string_opt("treeLabel", "(unknown)")),
                              box, nullptr);
        }
    }
}

// Offers the active checks of the node that the edited object is or belongs to. One query finds
// the node, a second its checks.
void ListAllChecksHandler::createValueFields(
    FieldRows& rows, FieldRows&, const tqlquery::Object& object, const protocol::Property&,
    const std::list<std::string>& value, const tqlquery::Object*, const protocol::Property*,
    const std::list<std::string>&, const FieldContext& field, const metainfo::PropertyLayout&,
    bool fromPost) {
    const std::set<std::string> selected = asSet(selectedIds(value, field, fromPost));
    comquery::Session& session = editorSession();
    const std::string id = tqlquery::idLiteral(object.id());
    Query& nodes = keep(session.domainId(),
                        "Domain* > (Node {id = " + id + "} | Node > NodeView { id = " + id + " })");
    const tqlquery::Object* r = &nodes->find_result(session.domainId());
    // The edited object may be a NodeView, so the node is looked for from the top of the result,
    // down the first children. Reaching an object without children before a Node appears is fatal.
    while (r->className() != "Node") {
        if (r->children().empty()) throw error::EFatal("Did not find Node");
        r = r->children().front().get();
    }
    const std::string nodeId = r->id();
    Query& checks =
        keep(nodeId,
             ".$ > CheckGroup[treeLabel] > CheckGroup*[treeLabel] > "
             "Check$[treeLabel,longLabel] { active = true } > CheckAccumulation[longLabel]");
    tqlquery::Object& u = checks->find_result(nodeId);
    // Each top group gives a heading row without a box; listCheckRows adds the checks below it.
    for (const auto& group : u.children()) {
        rows.emplace_back(new cgi::textfield(group->get_text("treeLabel")), nullptr, nullptr);
        listCheckRows(rows, field.name, *group, selected);
    }
}

// Adds a box for each check and accumulation at any depth below the node. Nested groups get no
// heading, so their checks run on under the top group's.
void listCheckRows(FieldRows& rows, const std::string& name, tqlquery::Object& node,
                   const std::set<std::string>& selected) {
    node.sort_children({"treeLabel", true});
    for (const auto& child : node.children()) {
        if (child->className() == "Check" || child->className() == "CheckAccumulation") {
            auto* box = new cgi::GenericCheckBox(name, child->id());
            box->setChecked(selected.count(child->id()) != 0);
            rows.emplace_back(new cgi::textfield(child->get_text("longLabel")), box, nullptr);
        }
        // Done for checks too, not just for groups, because the accumulations hang below their
        // check.
        listCheckRows(rows, name, *child, selected);
    }
}

// ---- actions ----

void ActionHandler::createFieldsEx(FieldRows& rows, FieldRows& hiddenRows,
                                   const tqlquery::Object& object, const tqlquery::Object*,
                                   const FieldContext& field, const metainfo::PropertyLayout& entry,
                                   bool) {
    // The layout names the property; an object without it does not fit the layout.
    if (!object.has(entry.name)) throw cgi::InconsistentAnswer("Property not found");
    for (const ActionButton& action : kActions) {
        if (entry.name != action.property) continue;
        auto* button = new cgi::GenericButton(field.name, action.image, action.label);
        // A releaseKey that the server marks read-only still shows its button, but disabled.
        if (entry.name == "releaseKey" &&
            (object.property(entry.name).type & typeword::kReadOnly) != 0) {
            button->setDisabled(true);
        }
        rows.emplace_back(field.labelWidget, button, nullptr);
        // The button posts no property name, so the hidden field supplies it for getPostedField.
        hiddenRows.emplace_back(
            nullptr, new cgi::GenericHidden(field.name + "attr", entry.name, ""), nullptr);
        return;
    }
}

void ActionHandler::getPostedField(PostedProperties& properties, MessageList&,
                                   const FieldContext& field) {
    const std::string& n = field.name;
    // An image button is posted as the click's coordinates in name.x and name.y. If both are empty
    // the button was not pressed, and the action must not be posted.
    if (cgi::getFormValue(n + ".x").empty() && cgi::getFormValue(n + ".y").empty()) return;
    const std::string name = cgi::getFormValue(n + "attr");
    bool known = false;
    for (const ActionButton& action : kActions) known = known || name == action.property;
    // The name comes from the form, so it has to be one of the known actions and, when there is an
    // edited object, one of its properties.
    if (!known || (field.object != nullptr && !field.object->has(name))) {
        throw EWrongEncoding("Wrong encoding");
    }
    // The property is encoded without a value; its presence in the post is what asks for the
    // action.
    tql::encode(properties.emplace_back(), name, 9);
}
