/*
 * Shows, checks and saves the children of one class as rows within their parent's form. Handlers
 * enter a process-wide registry when constructed and are looked up there by name. The state of the
 * rows travels from post to post in the hidden "order" field, a list of tokens made of a letter
 * and a sibling name: 'o' for a stored child, 't' for a new one from a template, 'd' for one to
 * delete. A token's position forms the prefix of its row's fields, so positions must not shift
 * between posts. createFields builds and changes the list, validate checks that it can be read,
 * and apply carries it out.
 */
#include "cgi/editor/child_handlers.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "cgi/editor/field_layout.h"
#include "cgi/editor/requests.h"
#include "cgi/request.h"
#include "cgi/tagged_objects.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/text.h"
#include "common/form_text.h"

namespace {

// Never destroyed, like the handlers it holds.
std::map<std::string, ChildObjectHandler*>& registry() {
    // Created on first use, so a handler that is itself a static object elsewhere can register
    // during start-up, whatever the order of initialisation.
    static auto* handlers = new std::map<std::string, ChildObjectHandler*>;
    return *handlers;
}

// The default handler of a class: the registered one when it exists, so
// that repeated look-ups share one stateless handler.
ChildObjectHandler* defaultHandler(const std::string& className) {
    const auto it = registry().find("Class" + className);
    if (it != registry().end()) {
        if (auto* existing = dynamic_cast<DefaultChildHandler*>(it->second)) return existing;
    }
    auto* made = new DefaultChildHandler(className);
    // The constructor has already tried to register the new handler, so at() finds an entry. If
    // that entry is another object, the name was taken before.
    if (registry().at(made->name) != made) {
        // A special handler holds the name; the new one serves this caller
        // only and lives on like every handler.
        static auto* unregistered = new std::vector<ChildObjectHandler*>;
        unregistered->push_back(made);
    }
    return made;
}

// The one working object; null when its create failed.
const tqlquery::Object* singleObject(const working_objs_t& workingObjects) {
    if (workingObjects.objects.empty()) error::assertFail("No objects");
    if (workingObjects.objects.size() > 1) error::assertFail("More than one object");
    return workingObjects.objects.front().object.get();
}

std::string siblingName(const tqlquery::Object& object) {
    return object.get_string_opt("siblingName", "");
}

// Stored children and templates arrive mixed in one child list, and this flag is what tells them
// apart.
bool isTemplate(const tqlquery::Object& object) { return (object.flags() & 2) != 0; }

// The children of the class, by "treeLabel" (those without it first).
std::vector<const tqlquery::Object*> childrenOf(const tqlquery::Object& parent,
                                                const std::string& className, bool sorted) {
    std::vector<const tqlquery::Object*> out;
    for (const auto& child : parent.children()) {
        if (child->className() == className) out.push_back(child.get());
    }
    if (sorted) {
        const tqlquery::ObjectOrder order("treeLabel", true);
        // A stable sort keeps children with equal labels in the order of the answer.
        std::stable_sort(out.begin(), out.end(),
                         [&](const tqlquery::Object* a, const tqlquery::Object* b) {
                             return order(*a, *b);
                         });
    }
    return out;
}

}  // namespace

ChildObjectHandler::ChildObjectHandler(std::string handlerName) : name(std::move(handlerName)) {
    // emplace does not overwrite, so the first handler registered under a name keeps it.
    registry().emplace(name, this);
}

ChildObjectHandler::~ChildObjectHandler() = default;

// A name such as "ClassNode" leads to the default handler for "Node", which is made if needed, so
// this branch does not return null. Other names give null when nobody registered them.
ChildObjectHandler* ChildObjectHandler::findByName(const std::string& handlerName) {
    if (handlerName.compare(0, 5, "Class") == 0) return defaultHandler(handlerName.substr(5));
    const auto it = registry().find(handlerName);
    return it == registry().end() ? nullptr : it->second;
}

ChildObjectHandler* ChildObjectHandler::defaultForClass(const std::string& className) {
    // Only a name that starts with a capital from A to Z is taken as a class; for anything else,
    // the empty string included, no handler is made.
    if (className.empty() || className[0] < 'A' || className[0] > 'Z') return nullptr;
    return defaultHandler(className);
}

DefaultChildHandler::DefaultChildHandler(std::string childClass)
    : ChildObjectHandler("Class" + childClass), className(std::move(childClass)) {}

// Asks for the stored children and for the template as alternatives, so that one answer supplies
// both the rows and the create links.
std::string DefaultChildHandler::childQuery(const metainfo::PropertyLayout&) {
    return className + "! | " + className + "#!";
}

// Works in three steps: get the token list from the children or from the post, apply the link that
// was clicked, then draw a row per token. The list is written back last, so it contains the
// changes of this post.
void DefaultChildHandler::createFields(FieldRows& rows, FieldRows& hiddenRows,
                                       const working_objs_t& workingObjects,
                                       const FieldContext& field,
                                       const metainfo::PropertyLayout&, bool fromPost) {
    const tqlquery::Object& parent = *singleObject(workingObjects);
    const std::vector<const tqlquery::Object*> children = childrenOf(parent, className, true);
    const std::string& n = field.name;
    std::vector<std::string> tokens;
    // Rows a create link added in this very post show the template's values.
    std::vector<bool> freshRow;
    if (!fromPost) {
        for (const tqlquery::Object* child : children) tokens.push_back("o" + siblingName(*child));
    } else {
        try {
            split_escaped_list(cgi::getFormValue(n + "order"), ' ', tokens);
        } catch (const error::EParseError&) {
            // A forged order was refused when the form was read; the rows
            // cannot be rebuilt from it.
            tokens.clear();
        }
        freshRow.assign(tokens.size(), false);
        const std::string link = cgi::getFormValue("generic_formlink");
        for (const tqlquery::Object* child : children) {
            // The new token goes to the end, so rows already in the form keep their numbers. The
            // link names the template by its sibling name.
            if (isTemplate(*child) && link == n + "l:create" + siblingName(*child)) {
                tokens.push_back("t" + siblingName(*child));
                freshRow.push_back(true);
            }
        }
        for (std::size_t r = 0; r < tokens.size(); ++r) {
            // The link carries the row number: for the field name "f:", "f:l:del1" means token 1.
            if (link != n + "l:del" + std::to_string(r) || tokens[r].empty()) continue;
            if (tokens[r][0] == 't') {
                // A row that was never stored just disappears, but its empty token stays as a
                // placeholder. From "oA tB oC", deleting row 1 leaves "oA", "", "oC", and C still
                // finds its posted values under number 2.
                tokens[r].clear();
            } else if (tokens[r][0] == 'o') {
                // A stored child is only marked here; the deletion itself happens in apply.
                tokens[r][0] = 'd';
            }
        }
    }
    freshRow.resize(tokens.size(), false);

    for (std::size_t r = 0; r < tokens.size(); ++r) {
        const std::string& token = tokens[r];
        if (token.empty()) continue;
        const std::string sibling = token.substr(1);
        const std::string rowPrefix = n + std::to_string(r) + ":";
        if (token[0] == 'd') {
            // A row marked for deletion is no longer drawn, but its "obj" value is carried along,
            // because apply compares it with the child before deleting.
            hiddenRows.emplace_back(
                nullptr,
                new cgi::GenericHidden(rowPrefix + "obj", cgi::getFormValue(rowPrefix + "obj"), ""),
                nullptr);
            continue;
        }
        // The list comes from the browser and can hold other letters; such tokens draw nothing.
        if (token[0] != 'o' && token[0] != 't') continue;
        const bool wantTemplate = token[0] == 't';
        for (const tqlquery::Object* child : children) {
            if (isTemplate(*child) != wantTemplate || siblingName(*child) != sibling) continue;
            FieldRow row(new cgi::PostingLink(
                             new cgi::textfield(child->get_string_opt("treeLabel", "")),
                             "generic_form", n + "l:del" + std::to_string(r)),
                         nullptr, nullptr);
            // A row added in this post has no posted values under its prefix yet, so it is filled
            // from the template even though fromPost is set.
            generic_object_fields(row.children, hiddenRows, field.page, {child},
                                  fromPost && !freshRow[r], rowPrefix, nullptr, nullptr);
            rows.push_back(std::move(row));
        }
    }
    if (canCreate(parent)) {
        for (const tqlquery::Object* child : children) {
            if (!isTemplate(*child)) continue;
            rows.emplace_back(nullptr,
                              new cgi::PostingLink(
                                  new cgi::textfield(child->get_string_opt("treeLabel", "")),
                                  "generic_form", n + "l:create" + siblingName(*child)),
                              nullptr);
        }
    }
    hiddenRows.emplace_back(nullptr,
                            new cgi::GenericHidden(n + "order", join_escaped_list(tokens, ' '), ""),
                            nullptr);
}

// Returns true when the post came from one of this field's own create or delete links, recognised
// by the prefix of "generic_formlink". An unreadable order is reported as an error but does not
// change that result.
bool DefaultChildHandler::validate(MessageList& errors, const working_objs_t&,
                                   const FieldContext& field) {
    std::vector<std::string> tokens;
    try {
        split_escaped_list(cgi::getFormValue(field.name + "order"), ' ', tokens);
    } catch (const error::EParseError& e) {
        errors.push_back(e.message());
    }
    const std::string lead = field.name + "l:";
    return cgi::getFormValue("generic_formlink").compare(0, lead.size(), lead) == 0;
}

// Goes through the posted tokens and commits or deletes the matching children. It does nothing
// when the parent could not be created, and an unreadable order ends it before any child is
// touched.
void DefaultChildHandler::apply(MessageList& errors, working_objs_t& workingObjects,
                                const FieldContext& field) {
    const tqlquery::Object* parent = singleObject(workingObjects);
    if (parent == nullptr) return;
    std::vector<std::string> tokens;
    try {
        split_escaped_list(cgi::getFormValue(field.name + "order"), ' ', tokens);
    } catch (const error::EParseError& e) {
        errors.push_back(e.message());
        return;
    }
    const std::vector<const tqlquery::Object*> children = childrenOf(*parent, className, false);
    for (std::size_t r = 0; r < tokens.size(); ++r) {
        const std::string& token = tokens[r];
        if (token.empty()) continue;
        const std::string sibling = token.substr(1);
        // Must be formed exactly as in createFields, as the posted values of the row are found
        // under this prefix. Empty tokens are skipped but still counted.
        const std::string rowPrefix = field.name + std::to_string(r) + ":";
        if (token[0] == 'o' || token[0] == 't') {
            const bool wantTemplate = token[0] == 't';
            for (const tqlquery::Object* child : children) {
                if (isTemplate(*child) != wantTemplate || siblingName(*child) != sibling) continue;
                process_commit(errors, field.page, {child}, rowPrefix, nullptr, {}, nullptr,
                               nullptr);
            }
        } else if (token[0] == 'd') {
            for (const tqlquery::Object* child : children) {
                if (isTemplate(*child) || siblingName(*child) != sibling) continue;
                // The form value holds the id and version the user saw. For id "ab" and version
                // "3" it must read " ab:3"; if the child has another version by now, the conflict
                // is reported and the child is kept.
                if (cgi::getFormValue(rowPrefix + "obj") !=
                    " " + child->id() + ":" + child->version()) {
                    report_concurrent_edit(errors);
                    break;
                }
                MessageList texts;
                CgiDelete* erase = new CgiDelete(child->id(), child->version(), &texts);
                const int32_t status = executeRequest(*erase);
                // The status is saved and the texts lie in a local list, so both can still be
                // reported after the request is released.
                erase->release();
                reportRequestErrors(status, texts, errors);
            }
        }
    }
}

// Classes other than EnumCheckTagRule may always be created. A rule of that class needs a parent
// with at least one state label and at least one tagged object found for it.
bool DefaultChildHandler::canCreate(const tqlquery::Object& parent) {
    if (className != "EnumCheckTagRule") return true;
    bool labelled = false;
    for (int i = 0; i < 32 && !labelled; ++i) {
        const std::string name = "stateLabel" + std::to_string(i);
        labelled = !parent.get_string_opt(name, "").empty();
    }
    // The labels are at hand in the parent, so the query is spared when none of the 32 is filled.
    if (!labelled) return false;
    const std::string quoted = "\"" + parent.id() + "\"";
    // The parent may be a check below a node or a check configuration below a node class, so the
    // query looks for its id in both branches.
    const std::string query = "Domain* > (Node > CheckGroup* > (Check${id=" + quoted +
                              "} : Tag=0) | NodeClass > NodeClassNodeConfig > "
                              "NodeClassCheckGroupConfig* > (NodeClassCheckConfig${id=" +
                              quoted + "} : Tag=0))";
    comquery::Session& session = editorSession();
    auto* select = new tqlquery::Select(session.rootId(), query, 0);
    executeRequest(*select);
    std::vector<const tqlquery::Object*> tagged;
    collect_tagged_objects(tagged, select->find_result_opt(session.rootId()), 0);
    // The collected pointers refer to objects of the select, so after the release only the
    // emptiness of the list may be used, not its entries.
    select->release();
    return !tagged.empty();
}
