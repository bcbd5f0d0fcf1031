/*
 * Moves the configuration of selected checks of a node into one of its node classes. The user
 * first chooses a class and confirms, with warnings about extra checks and conflicts; the run then
 * copies the checks into the class's configuration tree, points copied rules at the copied checks
 * and waits for the server to link each check to its copy. Once a check is linked, the node's own
 * overrides and rules are cleared. Because linking can outlast one request, the remaining work
 * travels in page parameters and each reload resumes polling without copying again.
 */
#include "cgi/nodeconfig/promotion.h"

#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <utility>

#include "cgi/comquery.h"
#include "cgi/editor/requests.h"
#include "cgi/editor/working_objects.h"
#include "cgi/nodeclass/class_checks.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/nodeconfig/discard.h"
#include "cgi/nodeconfig/outcome_report.h"
#include "cgi/nodeconfig/page_support.h"
#include "cgi/osal_socket.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "protocol/messages_object.h"
#include "tql/value_codec.h"

namespace nodeconfig {

namespace {

constexpr uint32_t kInheritedBit = 0x80000000u;
// The mark that "=0" in the node query of promotion_run puts on the selected checks; the two must
// agree, or copy_to_class_config would treat no check as selected.
constexpr uint32_t kSelectedMark = 0;
constexpr uint32_t kReadOnlyFlag = 4;

using Held = std::unique_ptr<comquery::Request, RequestReleaser>;

const char* const kNoClassAbove = "No NodeClass found above the promoted configuration";

// These children belong to a check's own configuration. They are copied under their own class
// name, and replaced or deleted together with the check's settings, whereas other children are
// matched to a configuration class.
bool is_rule_child(const std::string& className) {
    return className == "LogCheckRule" || className == "LogCheckRuleComment" || className == "Plan";
}

// Joins with a comma and a blank: "a" and "b" become "a, b", and no messages give an empty string.
std::string joined(const MessageList& messages) {
    std::string out;
    for (const std::string& m : messages) out += (out.empty() ? "" : ", ") + m;
    return out;
}

protocol::Property boolean(const std::string& name, bool value) {
    protocol::Property p;
    tql::encode(p, name, 1, value);
    return p;
}

protocol::Property text(const std::string& name, const std::string& value) {
    protocol::Property p;
    tql::encode(p, name, 6, value);
    return p;
}

// Takes inherited values as well as the node's own, so the copy carries the settings in effect and
// not just the overrides.
PostedProperties copyable_properties(const tqlquery::Object& source) {
    PostedProperties out;
    for (const auto& [name, property] : source.properties()) {
        (void)name;
        if (!is_copyable_property(property)) continue;
        out.push_back(property);
        // The value becomes the new object's own, so the mark that it was inherited must not
        // travel with it.
        out.back().type &= ~kInheritedBit;
    }
    return out;
}

// A result object for an object just made: its class, id and properties,
// no version, no children.
std::unique_ptr<tqlquery::Object> local_object(const std::string& className, const std::string& id,
                                               const PostedProperties& properties) {
    // The object is built locally to serve as the parent of further copies, which saves asking the
    // server for what was just sent.
    protocol::Object message;
    message.className = className;
    message.id = id;
    for (const protocol::Property& p : properties) {
        message.properties.push_back(std::make_unique<protocol::Property>(p));
    }
    return std::make_unique<tqlquery::Object>(message);
}

// Sends a create or update that collects the server's messages and awaits
// it; a refusal is errors::tql with the messages joined.
template <class T, class... A>
std::string run_or_raise(A&&... args) {
    // Declared before the request, which is given its address, so that the messages outlive the
    // request when both are destroyed.
    MessageList messages;
    Held request(new T(std::forward<A>(args)..., &messages));
    const int32_t status = session().execute(*request, false);
    if (status != 0) {
        // The server's own messages are preferred; the general text for the status is used only
        // when there are none.
        throw errors::tql(status, messages.empty() ? tql::errorString(status) : joined(messages));
    }
    // A create yields the id of the new object, which callers need as a parent and for the map;
    // other requests yield an empty string.
    if constexpr (std::is_same_v<T, CgiCreate>) {
        return dynamic_cast<CgiCreate&>(*request).newId();
    } else {
        return "";
    }
}

// The class that owns the walk's object: down the first child from start
// to the first "NodeClass"; a walk that reaches neither ends the page.
const tqlquery::Object& class_below(const tqlquery::Object& start) {
    const tqlquery::Object* current = &start;
    while (current->className() != "NodeClass") {
        if (current->children().empty()) throw error::EFatal(kNoClassAbove);
        current = current->children().front().get();
    }
    return *current;
}

// The node classes visible from the domain, and the node's effective ones.
struct class_context_t {
    NodeClassHierarchy hierarchy;
    ClassIdSet effective;
};

// Fills both parts of the context. The hierarchy must be complete before the node's effective
// classes are worked out, since these are derived from the classes the node names by following the
// hierarchy.
void read_class_context(class_context_t& context, const promotion_request_t& request) {
    comquery::Session& s = session();
    const std::string classes = "NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon]";
    OwnedSelect hierarchySelect =
        send_select(s.rootId(), "Domain* > (Domain${id=" + tqlquery::idLiteral(request.domain) +
                                    "} > " + classes + " : " + classes + ")");
    // Sent before the first answer is awaited, so the server can work on both selects at once.
    OwnedSelect nodeSelect = send_select(request.node, "Node[nodeClasses]");
    tqlquery::Select& hierarchy = answered(std::move(hierarchySelect));
    tqlquery::Select& nodeAnswer = answered(std::move(nodeSelect));
    for (const auto& [id, root] : hierarchy.results()) {
        (void)id;
        extract_nodeclass_hierarchy_root(context.hierarchy, *root);
    }
    const tqlquery::Object& node = nodeAnswer.find_result(request.node);
    std::list<std::string> memberOf;
    node.get_objectset("nodeClasses", memberOf);
    effective_nodeclasses(context.effective, ClassIdSet(memberOf.begin(), memberOf.end()),
                          context.hierarchy);
}

// One row of the class choice: the tree lines, the icon, the label, and a
// radio button unless the user may not change the class.
void add_class_row(cgi::tabular& table, const NodeClassHierarchy& hierarchy,
                   tqlquery::Object* nodeClass, const std::vector<bool>& flags) {
    table.newLine();
    auto* inner = new cgi::tabular(false, "");
    inner->setSpacing(0, 0);
    for (std::size_t i = 0; i < flags.size(); ++i) {
        // The last flag draws the branch to this class and the earlier ones continue the lines of
        // the levels above: flags true, false give "|" then "\", and false, true give a blank then
        // "+".
        const bool last = i + 1 == flags.size();
        cgi::image* line = nullptr;
        if (last) {
            line = flags[i] ? new cgi::image(cgi::images::treeChild, "+")
                            : new cgi::image(cgi::images::treeParent, "\\");
        } else {
            line = flags[i] ? new cgi::image(cgi::images::treeLine, "|")
                            : new cgi::image(cgi::images::spacerIcon, " ");
        }
        inner->add(line, 0, "0%");
    }
    inner->add(nodeclass_icon(nodeClass->id(), hierarchy), 0, "0%");
    const bool readOnly = (nodeClass->flags() & kReadOnlyFlag) != 0;
    cgi::content* label = new cgi::textfield(nodeClass->get_string_opt("longLabel", ""), 0);
    if (readOnly) label = new cgi::textcolor(label, 4);
    inner->add(label, 0, "100%");
    table.add(inner);
    if (readOnly) {
        // The blank cell keeps the column filled where a read-only class offers no radio button.
        table.add(new cgi::nbsp);
    } else {
        table.add(new cgi::GenericRadioButton("class", nodeClass->id()));
    }
}

// Shows the node's effective classes as a tree inside a form that posts back to the same page. The
// posted "class" then makes promotion_choice go on to the confirmation.
cgi::content* class_choice(const promotion_request_t& request, const class_context_t& context) {
    auto* table = new cgi::tabular(false, "");
    table->setSpacing(0, 0);
    walk_nodeclass_tree_root(context.effective, context.hierarchy,
                             [&](tqlquery::Object* nodeClass, const std::vector<bool>& flags) {
                                 add_class_row(*table, context.hierarchy, nodeClass, flags);
                             });
    auto* buttons = new cgi::tabular(false, "");
    buttons->add((new cgi::GenericButton("ok", &cgi::images::okButton, "OK"))->setOkButton());
    buttons->add((new cgi::MouseOverLink(check_list_page(request.page), &cgi::images::cancelButton,
                                         "Cancel"))
                     ->setPdaTextLink());
    table->newLine();
    table->add(buttons);

    auto* body = new cgi::joined;
    body->add(new cgi::textfield(
        "To which NodeClass do you want to move the configuration of " + request.phrase + "?", 0));
    body->add(table);
    // The selection is posted along with the class, as the next request has no other record of it
    // here.
    for (const std::string& id : request.selection) body->add(new cgi::GenericHidden("sel", id));
    body->add(new cgi::GenericHidden("to_class", "yes"));
    return new cgi::GenericForm(body, request.page);
}

cgi::content* warning_row(cgi::content* text) {
    auto* table = new cgi::tabular(false, "");
    table->add(new cgi::image(cgi::images::warningSmall, "Warning"));
    table->add(text);
    return table;
}

// Works out what the promotion would touch and asks for consent: the reach of the chosen class,
// the checks added through rules, and the checks that already take their configuration from an
// unrelated class. It sends only selects and changes nothing on the server.
cgi::content* confirmation(const promotion_request_t& request, const class_context_t& context,
                           const std::string& chosen) {
    comquery::Session& s = session();
    std::vector<std::string> extended = request.selection;
    // The rule destinations join the selection here, so that the warnings below cover them too and
    // the count can be shown.
    const std::size_t added = add_rule_destinations(extended);

    // This select runs while the checks are read; the configuration select has to wait, because
    // its filter is built from their "inherits" values.
    OwnedSelect classSelect =
        send_select(s.domainId(),
                    "Domain*[name] > NodeClass[longLabel]{id=" + tqlquery::idLiteral(chosen) + "}");
    const tqlquery::Select& checks =
        select_now(extended, std::string(".[inherits, longLabel, ") + kCheckTypeProperties + "]");
    // A set, because several checks may inherit from the same configuration and the filter needs
    // each id once.
    std::set<std::string> inherited;
    for (const std::string& id : extended) {
        const tqlquery::Object* check = checks.find_result_opt(id);
        if (check != nullptr && check->has("inherits") && !check->is_null("inherits")) {
            inherited.insert(check->get_object("inherits"));
        }
    }
    const std::string in = "{id in " + tqlSetLiteral(inherited, false) + "}";
    OwnedSelect configSelect = send_select(
        s.rootId(),
        "Domain* > NodeClass[longLabel] > NodeClassNodeConfig > NodeClassCheckGroupConfig*[tag, "
        "forAll, tagId] > (NodeClassCheckConfig[tag, forAll, tagId, final]" +
            in +
            " | NodeClassCheckConfig[tag, forAll, tagId] > NodeClassCheckAccumulationConfig[tag, "
            "forAll, tagId, final]" +
            in + ")");

    // Both answers are read before either is looked at, so that a failed
    // lookup leaves no request with the session.
    tqlquery::Select& classes = answered(std::move(classSelect));
    tqlquery::Select& configAnswer = answered(std::move(configSelect));

    // The dotted path of domains below the root down to the chosen class.
    const tqlquery::Object* current = &classes.find_result(s.domainId());
    if (current->className() != "Domain") throw error::EFatal(kNoClassAbove);
    std::string domainPath;
    std::string lastDomain;
    while (current->className() != "NodeClass") {
        if (current->className() != "Domain" || current->children().empty()) {
            throw error::EFatal(kNoClassAbove);
        }
        // Ends as the domain that holds the class directly. If that is the root domain, the class
        // is announced as affecting the whole installation.
        lastDomain = current->id();
        if (current->id() != s.rootId()) domainPath += "." + current->get_string_opt("name", "");
        current = current->children().front().get();
    }
    const std::string classLabel = current->get_string_opt("longLabel", "");
    const bool systemWide = lastDomain == s.rootId();
    // Each step put a dot in front, so ".a.b" loses its first character and becomes "a.b"; a class
    // directly in the root leaves the path empty, shown as ".".
    domainPath = domainPath.empty() ? "." : domainPath.substr(1);

    ClassCheckMap configs;
    if (const tqlquery::Object* root = configAnswer.find_result_opt(s.rootId())) {
        std::vector<std::string> path;
        // Indexes the class-side configurations by id with the class that owns each, so the loop
        // below can get from a check's "inherits" to a class.
        collect_class_check_configs(configs, *root, nullptr, path);
    }
    ClassIdSet descendants;
    ClassIdSet ancestors;
    collect_subclasses(descendants, chosen, context.hierarchy);
    collect_superclasses(ancestors, chosen, context.hierarchy);
    std::vector<std::pair<const tqlquery::Object*, const tqlquery::Object*>> conflicts;
    for (const std::string& id : extended) {
        const tqlquery::Object* check = checks.find_result_opt(id);
        if (check == nullptr || !check->has("inherits") || check->is_null("inherits")) continue;
        const auto found = configs.find(check->get_object("inherits"));
        // A configuration the index lacks (changed since) cannot be judged:
        // no warning is made up for it.
        if (found == configs.end() || found->second.nodeClass == nullptr) continue;
        const std::string& owner = found->second.nodeClass->id();
        // A class above or below the chosen one in the inheritance is related and raises no
        // warning; only an owner in neither set does.
        if (descendants.count(owner) == 0 && ancestors.count(owner) == 0) {
            conflicts.emplace_back(check, found->second.nodeClass);
        }
    }

    // The wording follows what the user selected, not the extended list; the added checks are
    // reported by their own warning.
    const bool one = request.selection.size() == 1;
    auto* box = new cgi::messagebox("Please confirm", cgi::messagebox::info);
    box->add(new cgi::Paragraph("You have chosen to promote the current settings of " +
                                request.phrase + ", making " + (one ? "it" : "them") +
                                " part of the configuration of the NodeClass " + classLabel + "."));
    if (systemWide) {
        box->add(new cgi::Paragraph("This will affect all other Nodes belonging to the NodeClass " +
                                    classLabel + " all across the Kelvun installation."));
    } else {
        box->add(new cgi::Paragraph("This will affect all other Nodes belonging to the NodeClass " +
                                    classLabel + " in the domain " + domainPath +
                                    " or subdomains."));
    }
    if (added > 0) {
        box->add(warning_row(new cgi::Paragraph("Warning: " + std::to_string(added) +
                                                " check(s) will be moved to the NodeClass due to "
                                                "dependencies.")));
    }
    if (!conflicts.empty()) {
        auto* cell = new cgi::joined;
        cell->add(new cgi::Paragraph(
            one ? "Warning: The selected check already belongs to an unrelated NodeClass, "
                  "proceeding will also make it belong to " +
                      classLabel + ", immediately causing a conflict between the two NodeClasses."
                : "Warning: One or more of the selected checks already belong to an unrelated "
                  "NodeClass, proceeding will also make them belong to " +
                      classLabel +
                      ", immediately causing a conflict between the two NodeClasses."));
        auto* list = new cgi::tabular(false, "");
        for (const auto& [check, owner] : conflicts) {
            std::string label;
            const cgi::ImageDescriptor& icon = class_label(*check, label, false);
            list->newLine();
            list->add(new cgi::image(icon, label));
            list->add(new cgi::textfield(check->get_string_opt("longLabel", ""), 0));
            list->add(new cgi::textfield("already belongs to", 0));
            list->add(nodeclass_icon(owner->id(), context.hierarchy));
            list->add(new cgi::textfield(owner->get_string_opt("longLabel", ""), 0));
        }
        cell->add(list);
        box->add(warning_row(cell));
    }
    box->add(new cgi::Paragraph("Do you want to proceed?"));
    auto* hidden = new cgi::joined;
    // The extended list is posted, so the confirmed checks include the added destinations.
    for (const std::string& id : extended) hidden->add(new cgi::GenericHidden("sel", id));
    hidden->add(new cgi::GenericHidden("class", chosen));
    box->add(hidden);
    box->setPrimaryButton(request.page.child(2), 1);
    box->setSecondaryButton(request.page.prefix(1), 5);
    return box;
}

// Clears what the node keeps of a check that now takes its class
// configuration: its overrides, then its own rules, comments and plans.
void adopt_configuration(bulk_outcome_t& outcome, const std::string& id,
                         const tqlquery::Object& check) {
    PostedProperties overridden;
    {
        tqlquery::PropertyList found;
        collect_overridden(found, check);
        overridden.assign(found.begin(), found.end());
    }
    // Keeps one check from counting more than once: cleared overrides followed by three deleted
    // rules still add one to successCount.
    bool counted = false;
    if (!overridden.empty()) {
        MessageList messages;
        Held update(new CgiUpdate(id, check.version(), overridden, &messages));
        if (session().execute(*update, false) != 0) {
            outcome.addWarning(id, "Error clearing overridden flags: " + joined(messages));
        } else {
            ++outcome.successCount;
            counted = true;
        }
    }
    std::vector<Held> deletes;
    for (const auto& child : check.children()) {
        if (!is_rule_child(child->className())) continue;
        deletes.emplace_back(new tqlquery::Delete(child->id(), child->version()));
        // All deletes are sent before any is awaited, and the vector owns the requests until their
        // answers are in.
        session().send(*deletes.back());
    }
    bool failed = false;
    for (Held& request : deletes) {
        // The loop goes on after a failure so that each sent delete is awaited; only the first
        // failure is recorded for the check.
        if (session().await(*request) == 0) {
            if (!counted) ++outcome.successCount;
            counted = true;
        } else if (!failed) {
            failed = true;
            outcome.addError(id, "Error deleting child object");
        }
    }
    // A check with no rules, comments or plans to delete has nothing left to do and is counted
    // here unless the update already did so.
    if (deletes.empty() && !counted) ++outcome.successCount;
}

// done means the outcome already holds the result and the caller drops the check; pending means it
// is asked about again.
enum class link_state { pending, done };

// A check that the server linked to another configuration than the one
// made for it: a recorded conflict ends it with a warning, a class derived
// from the chosen one counts as success, anything else waits on.
link_state linked_elsewhere(bulk_outcome_t& outcome, const promotion_request_t& request,
                            const std::string& chosen, const std::string& id,
                            const std::string& made, const std::string& linked) {
    comquery::Session& s = session();
    OwnedSelect conflictSelect = send_select(
        request.domain,
        "Domain > NodeClassConflict[classConfigObjects]{object=" + tqlquery::idLiteral(id) + "I}");
    OwnedSelect classSelect =
        send_select(s.rootId(), "Domain* > (Domain${id=" + tqlquery::idLiteral(request.domain) +
                                    "} > NodeClass[inheritsFrom] : NodeClass[inheritsFrom])");
    OwnedSelect ownerSelect = send_select(
        s.rootId(), "Domain* > NodeClass > .* > .{id = " + tqlquery::idLiteral(linked) + "}");
    // The later answers are read even when the first decides, so that no
    // request stays with the session.
    tqlquery::Select& conflicts = answered(std::move(conflictSelect));
    tqlquery::Select& classes = answered(std::move(classSelect));
    tqlquery::Select& owners = answered(std::move(ownerSelect));
    if (const tqlquery::Object* domain = conflicts.find_result_opt(request.domain)) {
        for (const auto& conflict : domain->children()) {
            std::list<std::string> items;
            if (conflict->has("classConfigObjects")) {
                conflict->get_objectset("classConfigObjects", items);
            }
            for (const std::string& item : items) {
                // The conflict matters only if it names the configuration made by this promotion;
                // other conflicts of the same check do not end the waiting.
                if (item == made) {
                    outcome.addWarning(id, "NodeClass conflict");
                    return link_state::done;
                }
            }
        }
    }
    NodeClassHierarchy hierarchy;
    for (const auto& [rootId, root] : classes.results()) {
        (void)rootId;
        extract_nodeclass_hierarchy_root(hierarchy, *root);
    }
    const tqlquery::Object* root = owners.find_result_opt(s.rootId());
    if (root == nullptr) throw error::EFatal(kNoClassAbove);
    // The select leads from the root down to the linked configuration, so the first class on that
    // way is its owner.
    const tqlquery::Object& owner = class_below(*root);
    ClassIdSet ancestors;
    collect_superclasses(ancestors, owner.id(), hierarchy);
    // Example: if the class B inherits from the chosen class A and the check is linked to a
    // configuration of B, then A is among B's ancestors and the check counts as moved.
    if (owner.id() == chosen || ancestors.count(chosen) != 0) {
        ++outcome.successCount;
        return link_state::done;
    }
    return link_state::pending;
}

// One check that the promotion waits for, with the class-side
// configuration made for it.
struct pending_link_t {
    std::string check;
    std::string config;
};

// What the waiting carries from one request to the next.
struct promotion_wait_state_t {
    std::string chosen;
    // Shrinks from round to round as checks are settled; empty means the report can be shown.
    std::vector<pending_link_t> pending;
    bulk_outcome_t outcome;
};

// The page parameters that carry the waiting.
const char* const kLinking = "linking";
// Carries successCount.
const char* const kMoved = "moved";
const char* const kErrors = "errors";
// The counts travel apart from the lines, because a map keeps one message per check while the
// counter rises with each event; counting the lines again could give less.
const char* const kErrorCount = "errorcount";
const char* const kWarnings = "warnings";
const char* const kWarningCount = "warningcount";

// Messages by check, one "id message" line each; a message's own line
// breaks become blanks so that the lines stay apart.
std::string message_lines(const std::map<std::string, std::string>& messages) {
    std::string out;
    for (const auto& [id, message] : messages) {
        std::string line = message;
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::replace(line.begin(), line.end(), '\r', ' ');
        out += (out.empty() ? "" : "\n") + id + " " + line;
    }
    return out;
}

// Reverses message_lines: lines end at a line break, and the first blank separates the id from the
// message, so the message itself may contain blanks.
void read_message_lines(std::map<std::string, std::string>& messages, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The last line has no line break behind it and runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const std::size_t blank = line.find(' ');
        const std::string id = line.substr(0, blank);
        (void)tqlquery::idLiteral(id);
        // A line without a blank is taken as an id with an empty message.
        messages.emplace(id, blank == std::string::npos ? "" : line.substr(blank + 1));
        at = end + 1;
    }
}

// The count of a parameter; a count that is no number ends the request as
// a bad one does.
int count_parameter(const cgi::pagepath& page, const char* name) {
    const std::string text = page.getParameter(name);
    const uint32_t value = text.empty() ? 0 : parseUnsigned(text);
    // The limit also keeps the conversion to int in range: 1000000 passes and 1000001 ends the
    // request.
    if (value > 1000000) throw error::EParseError("Count out of range: " + quoted(text));
    return static_cast<int>(value);
}

// The waiting as the page's parameters carry it; every id checked.
promotion_wait_state_t read_wait_state(const cgi::pagepath& page) {
    promotion_wait_state_t state;
    state.chosen = page.getParameter("class");
    (void)tqlquery::idLiteral(state.chosen);
    std::vector<std::string> pairs;
    // The links are "check=config" pairs separated by blanks: "A=B C=D" gives two pending links, A
    // waiting for B and C for D.
    splitToVector(pairs, page.getParameter(kLinking), ' ', false);
    for (const std::string& pair : pairs) {
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos)
            throw error::EParseError("Malformed link: " + quoted(pair));
        pending_link_t link{pair.substr(0, equals), pair.substr(equals + 1)};
        (void)tqlquery::idLiteral(link.check);
        (void)tqlquery::idLiteral(link.config);
        state.pending.push_back(std::move(link));
    }
    state.outcome.successCount = count_parameter(page, kMoved);
    // The maps are filled directly and not through addError or addWarning, which would raise
    // counters that are read from their own parameters.
    read_message_lines(state.outcome.errors, page.getParameter(kErrors));
    read_message_lines(state.outcome.warnings, page.getParameter(kWarnings));
    state.outcome.errorCount = count_parameter(page, kErrorCount);
    state.outcome.warningCount = count_parameter(page, kWarningCount);
    return state;
}

// The page that asks again: the promotion page itself, with the waiting
// in its parameters.
cgi::pagepath wait_page(const cgi::pagepath& page, const promotion_wait_state_t& state) {
    // Starting from a copy keeps the page's other parameters, such as the node, for the next
    // request; the waiting overwrites only its own.
    cgi::pagepath next = page;
    std::string linking;
    for (const pending_link_t& link : state.pending) {
        linking += (linking.empty() ? "" : " ") + link.check + "=" + link.config;
    }
    next.setParameter("class", state.chosen);
    next.setParameter(kLinking, linking);
    next.setParameter(kMoved, std::to_string(state.outcome.successCount));
    next.setParameter(kErrors, message_lines(state.outcome.errors));
    next.setParameter(kErrorCount, std::to_string(state.outcome.errorCount));
    next.setParameter(kWarnings, message_lines(state.outcome.warnings));
    next.setParameter(kWarningCount, std::to_string(state.outcome.warningCount));
    return next;
}

// Polls the server for the pending checks, one select a second, as long
// as one request may take; the outcome report when none is left, else a
// page that says it waits and asks again at once. The node class engine
// may take minutes to link the checks (it runs at the latest two minutes
// after a change, however busy the server is), longer than any web server
// lets a CGI run.
cgi::content* wait_for_links(promotion_wait_state_t state, const promotion_request_t& request) {
    const cgi::pagepath checkList = check_list_page(request.page);
    bulk_outcome_t& outcome = state.outcome;
    const promotion_wait_t& wait = promotion_wait();
    // An empty list skips the loop, so a promotion whose checks all failed to copy goes straight
    // to the report.
    for (int round = 0; !state.pending.empty() && round < wait.rounds; ++round) {
        // The pause comes before each select, including the first of a request, which leaves the
        // server time between the change and the question.
        old_protocol::sleep_or_event(wait.pauseSeconds);
        std::vector<std::string> ids;
        for (const pending_link_t& link : state.pending) ids.push_back(link.check);
        const tqlquery::Select& checks =
            select_now(ids, ".$! > (LogCheckRule | LogCheckRuleComment       | Plan)");
        // Rebuilt in each round from the checks that are still unsettled; a check that is not put
        // back here has its result in the outcome.
        std::vector<pending_link_t> still;
        for (const pending_link_t& link : state.pending) {
            const std::string& id = link.check;
            const tqlquery::Object* check = checks.find_result_opt(id);
            if (check == nullptr) {
                // A check missing from the answer cannot become linked any more, so it ends as an
                // error and is not waited for.
                outcome.addError(id, "Lost check: " + quoted(id));
                continue;
            }
            // No link yet: the server has not processed this check, so it stays in the list.
            if (!check->has("inherits") || check->is_null("inherits")) {
                still.push_back(link);
                continue;
            }
            const std::string linked = check->get_object("inherits");
            // Only a link to the very configuration made for the check allows its overrides and
            // rules on the node to be cleared. Clearing them earlier would drop settings before
            // the class supplies them.
            if (linked == link.config) {
                adopt_configuration(outcome, id, *check);
            } else if (linked_elsewhere(outcome, request, state.chosen, id, link.config, linked) ==
                       link_state::pending) {
                still.push_back(link);
            }
        }
        state.pending = std::move(still);
    }
    // The rounds are used up with checks left, so the state goes into the refresh target and the
    // next request continues from there.
    if (!state.pending.empty()) {
        const std::size_t n = state.pending.size();
        auto* box = new cgi::messagebox("Promotion in progress", cgi::messagebox::info);
        box->add(new cgi::textfield(
            "The configuration has been copied into the NodeClass. Waiting for the server to "
            "link " +
                std::to_string(n) + " check" + (n == 1 ? "" : "s") +
                " to it; this page reloads itself until the server has done so.",
            0));
        cgi::thePage.setRefreshTarget(wait_page(request.page, state));
        cgi::thePage.setRefresh(1, "");
        return box;
    }
    const int n = outcome.successCount;
    return outcome_report(outcome, "Promotion",
                          "Successfully moved configuration of " + std::to_string(n) + " check" +
                              (n == 1 ? "" : "s") + " into NodeClass.",
                          checkList);
}

}  // namespace

// Returns one shared object by reference, so a change made through it applies to later waits in
// the same process.
promotion_wait_t& promotion_wait() {
    static promotion_wait_t settings;
    return settings;
}

// Appends the checks that the log rules of the given checks name as destination, and returns how
// many were new. With A and B given, where A's rule names C and B's rules name C and A, the list
// becomes A, B, C and the result is 1.
std::size_t add_rule_destinations(std::vector<std::string>& ids) {
    const std::size_t before = ids.size();
    const tqlquery::Select& rules = select_now(ids, "Check > LogCheckRule[destination]");
    // The loop runs over a copy, since appending to ids while iterating over it would invalidate
    // the iterators. Only the original checks are examined; the rules of an added destination are
    // not followed.
    const std::vector<std::string> roots = ids;
    for (const std::string& id : roots) {
        const tqlquery::Object* check = rules.find_result_opt(id);
        if (check == nullptr) continue;
        for (const auto& rule : check->children()) {
            if (!rule->has("destination") || rule->is_null("destination")) continue;
            const std::string destination = rule->get_object("destination");
            bool known = false;
            for (const std::string& have : ids) known = known || have == destination;
            if (!known) ids.push_back(destination);
        }
    }
    return ids.size() - before;
}

// Creates a copy of source under parent, then its children under the copy, and records each old id
// with its new one in the map. Parents come first because a create needs the id of an existing
// parent. A refused create raises errors::tql and stops the recursion.
void copy_object_tree(IdMap& map, const tqlquery::Object& parent, const tqlquery::Object& source) {
    const PostedProperties properties = copyable_properties(source);
    const std::string newId = run_or_raise<CgiCreate>(parent.id(), source.className(), properties);
    map[source.id()] = newId;
    const auto copy = local_object(source.className(), newId, properties);
    for (const auto& child : source.children()) copy_object_tree(map, *copy, *child);
}

// Mirrors the node's tree into the class's configuration tree, one level per call. It reuses the
// matching configuration or creates it, copies settings and rules only for selected objects, and
// descends into the rest to reach selected ones below. The map receives an entry for each selected
// object, which promotion_run later uses to tell what was copied.
void copy_to_class_config(IdMap& map, const tqlquery::Object& parent,
                          const tqlquery::Object& source) {
    const std::string& kind = source.className();
    // Example: "CheckGroup" becomes "NodeClassCheckGroupConfig" and "Check" becomes
    // "NodeClassCheckConfig"; "Node" is the exception, as the general form would give
    // "NodeClassNodeConfig" only by way of this same name.
    const std::string configClass =
        kind == "Node" ? "NodeClassNodeConfig" : "NodeClass" + kind + "Config";
    const std::string tag = source.get_string_opt("siblingName", "");
    const tqlquery::Object* existing = nullptr;
    for (const auto& child : parent.children()) {
        if (child->className() != configClass) continue;
        // The node level matches by class alone. Below it, the tag must equal the source's sibling
        // name, and a configuration marked "forAll" is passed over because it is not meant for
        // this one check.
        if (kind != "Node" &&
            (child->get_bool_opt("forAll", false) || child->get_string_opt("tag", "") != tag)) {
            continue;
        }
        existing = child.get();
        break;
    }
    const bool selected = source.numbers().count(kSelectedMark) != 0;
    PostedProperties properties;
    // An unselected object is only a step on the way to a selected one, so none of its settings
    // are copied.
    if (selected) properties = copyable_properties(source);
    const bool configurable = kind != "Node" && kind != "CheckGroup" && kind != "CheckAccumulation";

    std::unique_ptr<tqlquery::Object> made;
    const tqlquery::Object* newParent = existing;
    if (existing != nullptr) {
        if (configurable) properties.push_back(boolean("hasConfiguration", selected));
        run_or_raise<CgiUpdate>(existing->id(), existing->version(), properties);
        if (selected) {
            // A reused configuration is recorded like a new one, as the check is expected to be
            // linked to it.
            map[source.id()] = existing->id();
            std::vector<Held> deletes;
            for (const auto& child : existing->children()) {
                // The old rules, comments and plans go before the source's are copied in below;
                // otherwise the configuration would hold both sets.
                if (!is_rule_child(child->className())) continue;
                deletes.emplace_back(new tqlquery::Delete(child->id(), child->version()));
                session().send(*deletes.back());
            }
            for (Held& request : deletes) {
                const int32_t status = session().await(*request);
                if (status != 0) throw errors::tql(status, tql::errorString(status));
            }
        }
    } else {
        if (kind != "Node") {
            // These two properties are what the search above matches on, so a later promotion of
            // the same check finds this configuration again.
            properties.push_back(boolean("forAll", false));
            properties.push_back(text("tag", tag));
        }
        if (kind != "Node" && kind != "CheckGroup") {
            if (kind != "CheckAccumulation") {
                properties.push_back(boolean("hasConfiguration", selected));
            }
            // A check created only as the parent of a selected accumulation is made inactive,
            // since its own settings were not promoted.
            if (kind == "Check" && !selected) properties.push_back(boolean("active", false));
            const std::string treeLabel = source.get_string_opt("treeLabel", "");
            properties.push_back(text("treeLabel", treeLabel));
            properties.push_back(text("longLabel", treeLabel));
            const std::pair<const char*, uint32_t> enumerations[] = {
                {"remoteType", 65540}, {"checkType", 65554}, {"snmpType", 65544}};
            for (const auto& [name, type] : enumerations) {
                if (!source.has(name) || source.is_null(name)) continue;
                protocol::Property value = source.property(name);
                // The value is kept as the node has it; only the type is replaced by the one
                // listed for this property.
                value.type = type;
                properties.push_back(value);
            }
        }
        const std::string newId = run_or_raise<CgiCreate>(parent.id(), configClass, properties);
        if (selected) map[source.id()] = newId;
        // The local parent has no children, so the calls below find nothing to reuse and create
        // the whole subtree.
        made = local_object(configClass, newId, properties);
        newParent = made.get();
    }

    for (const auto& child : source.children()) {
        if (!is_rule_child(child->className())) {
            copy_to_class_config(map, *newParent, *child);
        } else if (selected) {
            // Rules of an unselected object stay with the node alone.
            copy_object_tree(map, *newParent, *child);
        }
    }
}

// Copied rules still name the node's checks as destination; this replaces each with the matching
// class configuration. If the map holds A to X and B to Y, and A's rule points to B, the copy
// under X is changed to point to Y. It needs the complete map, so it runs after all copying.
void relink_rule_destinations(IdMap map) {
    for (const auto& [nodeId, classId] : map) {
        (void)nodeId;
        const tqlquery::Object* config =
            select_now(classId, "NodeClassCheckConfig > LogCheckRule[destination]")
                .find_only_result_opt();
        // The map also holds copied rules, comments and plans, which are no check configurations
        // and are skipped here.
        if (config == nullptr) continue;
        for (const auto& rule : config->children()) {
            if (!rule->has("destination") || rule->is_null("destination")) continue;
            const auto target = map.find(rule->get_object("destination"));
            // A destination that was not copied has no counterpart in the class, and the rule
            // keeps it.
            if (target == map.end()) continue;
            protocol::Property destination;
            tql::encode(destination, "destination", 7, target->second);
            MessageList messages;
            Held update(new CgiUpdate(rule->id(), rule->version(), {destination}, &messages));
            (void)session().execute(*update, false);
        }
    }
    map.clear();
}

// Serves two steps of the dialogue on one page: without a posted "class" it offers the choice,
// with one it asks for confirmation.
cgi::content* promotion_choice(const promotion_request_t& request) {
    const std::string chosen = cgi::getFormValue("class");
    // The first visit posts no class, so only a present one is checked, before any select is sent.
    if (!chosen.empty()) (void)tqlquery::idLiteral(chosen);
    class_context_t context;
    read_class_context(context, request);
    if (chosen.empty()) return class_choice(request, context);
    return confirmation(request, context, chosen);
}

// Carries out the confirmed promotion: reads the node's and the class's trees, copies, relinks the
// rules and starts the waiting. The waiting gets a pair of check and configuration for each check
// that was copied.
cgi::content* promotion_run(const promotion_request_t& request) {
    const std::string chosen = cgi::getFormValue("class");
    (void)tqlquery::idLiteral(chosen);
    const cgi::pagepath checkList = check_list_page(request.page);
    bulk_outcome_t outcome;
    std::vector<std::string> extended = request.selection;
    // Repeated here because the rules are read afresh; destinations already posted by the
    // confirmation are not added twice.
    add_rule_destinations(extended);
    const std::string set = tqlSetLiteral(extended, false);

    // Selected checks and accumulations are marked and come with their rules and plans. A check
    // that only leads to a selected accumulation comes unmarked, with just the names its
    // configuration needs.
    OwnedSelect nodeSelect = send_select(
        request.node, "Node > CheckGroup*[siblingName] > (Check$! =0 {id in " + set +
                          "}    > (LogCheckRule! | LogCheckRuleComment! | Plan! > .*!)    | "
                          "Check[siblingName, treeLabel]      > CheckAccumulation$! =0 {id in " +
                          set + "}        > Plan! > .*!)");
    // Reads the class's existing configurations down to the accumulations, so the copy can reuse
    // them and delete their old rules.
    OwnedSelect classSelect = send_select(
        chosen,
        "NodeClass$ > NodeClassNodeConfig$ > NodeClassCheckGroupConfig*$[tag, forAll] > "
        "NodeClassCheckConfig$[tag, forAll] > (LogCheckRule! | LogCheckRuleComment! | Plan! > "
        ".*!    | NodeClassCheckAccumulationConfig$[tag, forAll] > Plan! > .*!)");
    tqlquery::Select& nodeAnswer = answered(std::move(nodeSelect));
    tqlquery::Select& classAnswer = answered(std::move(classSelect));
    const tqlquery::Object& node = nodeAnswer.find_result(request.node);
    const tqlquery::Object& nodeClass = classAnswer.find_result(chosen);

    IdMap map;
    try {
        copy_to_class_config(map, nodeClass, node);
    } catch (const errors::tql& e) {
        auto* box = new cgi::messagebox("Promotion failed", cgi::messagebox::error);
        box->add(new cgi::textfield(e.message(), 0));
        box->setPrimaryButton(checkList, 1);
        return box;
    }
    relink_rule_destinations(map);

    promotion_wait_state_t state;
    state.chosen = chosen;
    for (const std::string& id : extended) {
        const auto made = map.find(id);
        // A check without a map entry was not met while copying, for example because it is no
        // longer in the node's tree. It is reported as an error, as there is no configuration to
        // wait for.
        if (made == map.end()) {
            outcome.addError(id, "Lost check conf: " + quoted(id));
        } else {
            state.pending.push_back({id, made->second});
        }
    }
    state.outcome = std::move(outcome);
    return wait_for_links(state, request);
}

// Tells a reload of the waiting page from the first run: both have 2 as sixth path element, but
// only wait_page sets the "linking" parameter.
bool promotion_waiting(const cgi::pagepath& page) {
    return page.depth() > 5 && page.element(5) == 2 && page.hasParameter(kLinking);
}

// Resumes from the page parameters alone and goes straight to polling, so a reload does not copy
// the configuration a second time.
cgi::content* promotion_wait_more(const promotion_request_t& request) {
    return wait_for_links(read_wait_state(request.page), request);
}

}  // namespace nodeconfig
