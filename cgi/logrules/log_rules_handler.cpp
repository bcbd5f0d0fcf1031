/*
 * Shows the rules of a log check as one editable text and stores the edited text as child objects
 * of the check. createFields() fills the text area from logRulesText(); on a post, validate()
 * parses the text and resolves the names after moveto and copyto to ids, and apply() parses it
 * again and replaces the stored children. The two share the map in forwardDestinations(), so
 * apply() can store a forwarding rule only after validate() has filled it. When a name is unknown,
 * validate() interrupts with a page that asks whether to create the check or use another, and the
 * answer comes back through validate().
 */
#include "cgi/logrules/log_rules_handler.h"

#include <algorithm>
#include <set>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/requests.h"
#include "cgi/logrules/log_rule_parser.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/request.h"
#include "cgi/style.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace logrules {

namespace {

constexpr uint32_t kCheckTypeEnum = 0x10012;
// Used both to recognise a log check and as the checkType of the forward checks that validate()
// creates.
constexpr uint32_t kLogCheck = 9;
constexpr uint32_t kStatusEnum = 0x10016;
constexpr uint32_t kDecisionEnum = 0x10017;
constexpr const char* kUpgrade =
    "The agent does not support forward LogChecks. Please upgrade the Kelvun Agent to at least "
    "2.6.1, rescan the agent, and try again.";

// Holds a request made with new and calls release() when the scope ends, also when an exception
// leaves it. Anything read from the request's results must be used before then.
template <class R>
struct Released {
    R* request;
    ~Released() { request->release(); }
};

// The property may be absent or null, so both are ruled out before get_enum; such an object counts
// as no log check.
bool isLogCheck(const tqlquery::Object& object) {
    return object.has("checkType") && !object.is_null("checkType") &&
           object.get_enum("checkType", kCheckTypeEnum) == kLogCheck;
}

bool isClassCheck(const tqlquery::Object& object) {
    return object.className() == "NodeClassCheckConfig";
}

// The rule text belongs to one check, so an empty list and a list of several are both refused. The
// reference returned points into the list and is valid only as long as the list is unchanged.
const working_obj_t& single(const working_objs_t& objects) {
    if (objects.objects.empty()) error::assertFail("No objects");
    if (objects.objects.size() > 1) error::assertFail("More than one object");
    return objects.objects.front();
}

bool isRuleChild(const tqlquery::Object& child) {
    return child.className() == "LogCheckRule" || child.className() == "LogCheckRuleComment";
}

// The rules as the own ones when the check inherits from another and the
// override box was not ticked: nothing of the text is the check's own.
bool inheritsRules(const working_obj_t& working, const std::string& p) {
    // The box counts as ticked when its field is present in the form at all. A check with no
    // source to inherit from has no box, and its rules are its own.
    return working.inheritSource != nullptr && !cgi::hasFormValue(p + "ovr");
}

void addParseErrors(MessageList& errors, const std::vector<LogRuleError>& parseErrors) {
    // Holds the parser to its promise that a failed parse leaves an error; otherwise the user
    // would see neither a message nor a stored change.
    if (parseErrors.empty()) error::assertFail("parse() returned false with empty errors list");
    for (const LogRuleError& e : parseErrors) {
        errors.push_back("Parse error in \"" + e.lineText + "\": " + e.message);
    }
}

std::string joinedTexts(int32_t status, const MessageList& texts) {
    // Falls back to the general text of the status code when the request delivered no texts of its
    // own.
    if (texts.empty()) return tql::errorText(status);
    std::string out;
    for (const std::string& text : texts) {
        if (!out.empty()) out += ", ";
        out += text;
    }
    return out;
}

// The type argument and the C++ type of value must fit each other, which is why callers cast or
// build a std::string explicitly instead of passing a literal.
protocol::Property property(const std::string& name, uint32_t type, auto value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}

// Steps from the result down to the only child, count times; null when a
// step does not find exactly one.
const tqlquery::Object* downOnly(const tqlquery::Object* at, int count) {
    for (int i = 0; i < count && at != nullptr; ++i) {
        at = at->children().size() == 1 ? at->children().front().get() : nullptr;
    }
    return at;
}

// The forward-creation page: which of the missing destinations to create
// and which to map to an existing forward check.
cgi::dialog* forwardCreationPage(const std::set<std::string>& missing) {
    // The field names here are a contract with validate(): "submitted" with the value
    // "log_creation" marks the answer, and "logcheck_" plus the name carries the choice, which is
    // either "create" or the id of an existing check.
    auto* dialog = new cgi::dialog("Unknown forward LogChecks", "");
    auto* table = new cgi::tabular(false, "");
    auto* intro = new cgi::joined();
    intro->add(new cgi::textfield(
        "You specified the following log checks for forwarding.  However, none of them exist, "
        "how would you like to proceed?"));
    intro->add(new cgi::GenericHidden("success", "false", "success"));
    intro->add(new cgi::GenericHidden("submitted", "log_creation", ""));
    table->add(intro);
    table->newLine();
    auto* names = new cgi::tabular(false, "");
    for (const std::string& name : missing) {
        names->newLine();
        names->add(new cgi::textfield("LogCheck named \"" + name + "\""));
        auto* choice = new cgi::GenericComboBox("logcheck_" + name);
        choice->addOption("Create", "create");
        // The map holds the existing forward checks because validate() fills it before it asks for
        // this page.
        for (const auto& [existing, id] : forwardDestinations()) {
            choice->addOption("Use existing check '" + existing + "' instead", id);
        }
        choice->setSelected("create");
        names->add(choice);
    }
    table->add(names);
    dialog->add(table);
    return dialog;
}

}  // namespace

const std::string& exampleText() {
    // Each line that is not empty starts with "#", so saving the text unchanged stores comments
    // and no rules. Once they are stored, logRulesText() finds a comment and does not put the
    // example in front again.
    static const std::string text =
        "# This is an example of five log rules suitable \n"
        "# for a Windows Event Log (remove '#' to activate):\n"
        "# '^[^:]*:Application Popup': moveto 'Popup';\n"
        "# '^Information': ok quiet;\n"
        "# '^Warning': warn log;\n"
        "# '^Error': alert log;\n"
        "# '^AuditSuccess': ok log;\n"
        "# '^AuditFailure': warn log;\n"
        "#\n"
        "# The first field is the regular expression to match.\n"
        "# The second field decides the state that the check should\n"
        "# goto if there is a match. \n"
        "# Possible values are ok, warn, or alert.\n"
        "# The third field tells if the log entry should be logged at\n"
        "# the Kelvun server if there is a match.\n"
        "# The special actions moveto and copyto causes the log entry\n"
        "# to be forwarded to another LogCheck, and be processed\n"
        "# through the rules of that check, moveto causes processing\n"
        "# of the rules of this LogCheck to stop whereas copyto will\n"
        "# both forward the entry and process it through the rest of\n"
        "# the rules of this check.\n"
        "\n";
    return text;
}

// One map for the whole process, from a destination's name to its id. The reference is writable:
// validate() clears and fills it, and the creation page and apply() read it.
std::map<std::string, std::string>& forwardDestinations() {
    static std::map<std::string, std::string> destinations;
    return destinations;
}

std::pair<std::string, bool> logRulesText(const tqlquery::Object& object) {
    // A check in a node class carries its name in another property than a check on a node. The
    // same distinction returns in validate().
    const std::string nameProperty = isClassCheck(object) ? "tag" : "agentId";
    std::vector<std::string> destinations;
    std::vector<const tqlquery::Object*> items;
    bool anyComment = false;
    for (const auto& child : object.children()) {
        if (!isRuleChild(*child)) continue;
        items.push_back(child.get());
        if (child->className() == "LogCheckRuleComment") anyComment = true;
        if (child->className() == "LogCheckRule" && child->has("destination") &&
            !child->is_null("destination")) {
            destinations.push_back(child->get_object("destination"));
        }
    }
    std::map<std::string, std::string> names;
    // One request fetches the names of all destinations together. It is skipped when no rule
    // forwards, as there would be no ids to ask for.
    if (!destinations.empty()) {
        Released<tqlquery::Select> select{new tqlquery::Select(destinations, ".[agentId, tag]", 0)};
        executeRequest(*select.request);
        for (const auto& [id, found] : select.request->results()) {
            names[id] = found->get_string_opt(nameProperty, "");
        }
    }
    // An item without an order gets -1 and so comes before order 0. The stable sort keeps items
    // with equal order as the object lists them.
    auto orderOf = [](const tqlquery::Object* o) -> int64_t {
        return o->has("order") && !o->is_null("order") ? o->get_unsigned("order") : -1;
    };
    std::stable_sort(items.begin(), items.end(),
                     [&](const tqlquery::Object* a, const tqlquery::Object* b) {
                         return orderOf(a) < orderOf(b);
                     });
    std::string text;
    bool own = false;
    for (const tqlquery::Object* child : items) {
        // One child that is not inherited is enough to call the rules the check's own;
        // createFields() ticks the override box from this.
        if (!child->get_bool_opt("hasInherits", false)) own = true;
        LogRuleItem item;
        std::string destination;
        if (child->className() == "LogCheckRuleComment") {
            item.isComment = true;
            item.text = child->get_string_opt("text", "");
        } else {
            item.text = child->get_string_opt("logCheckRegex", "");
            // 99 is no status of the language, so ruleLine() leaves the word out instead of
            // showing a wrong one. The decision below is treated the same way.
            item.status = child->has("logCheckStatus") && !child->is_null("logCheckStatus")
                              ? child->get_enum("logCheckStatus", kStatusEnum)
                              : 99;
            item.decision =
                child->has("logCheckLogDecision") && !child->is_null("logCheckLogDecision")
                    ? child->get_enum("logCheckLogDecision", kDecisionEnum)
                    : 99;
            // This stands when the id is missing or its object was not found. It has no quotes, so
            // saving such a moveto rule unchanged fails to parse with "' expected", and the user
            // has to name a destination. For log and quiet rules ruleLine() ignores it.
            destination = "<deleted forward LogCheck>";
            if (child->has("destination") && !child->is_null("destination")) {
                const auto it = names.find(child->get_object("destination"));
                if (it != names.end()) destination = quoted(it->second);
            }
        }
        text += ruleLine(item, destination);
    }
    // The example is for a check without any comment, even if it has rules, and it stands before
    // them. Deleting all comments therefore brings it back on the next display.
    if (!anyComment) text = exampleText() + text;
    return {text, own};
}

// Lists the two child classes and the properties that logRulesText() reads from them. A property
// added there has to be added here as well.
std::string LogRulesHandler::childQuery(const metainfo::PropertyLayout&) {
    return "LogCheckRule[order, logCheckRegex, logCheckStatus, logCheckLogDecision, destination, "
           "hasInherits] | LogCheckRuleComment[order, text, hasInherits]";
}

void LogRulesHandler::createFields(FieldRows& rows, FieldRows&,
                                   const working_objs_t& workingObjects, const FieldContext& field,
                                   const metainfo::PropertyLayout&, bool fromPost) {
    const working_obj_t& working = single(workingObjects);
    const tqlquery::Object& object = *working.object;
    // Other kinds of check get no row at all, and validate() likewise leaves them alone.
    if (!isLogCheck(object)) return;
    const std::string& p = field.name;
    const std::pair<std::string, bool> stored = logRulesText(object);
    // After a post the text comes from the form and not from the store, so that what the user
    // typed is still there beside an error message.
    auto* area = new cgi::GenericTextArea(p, fromPost ? cgi::getFormValue(p) : stored.first, 30,
                                          cgi::style().pda() ? 30 : 60);
    rows.emplace_back(
        field.labelWidget != nullptr ? field.labelWidget : new cgi::textfield(field.label), area,
        nullptr);
    // With a source to inherit from, the area also receives the source's text and the row gets an
    // override box. The box's name, the field name plus "ovr", is the one inheritsRules() looks
    // for.
    if (working.inheritSource != nullptr) {
        area->setNcValue(logRulesText(*working.inheritSource).first);
        rows.back().override =
            (new cgi::GenericCheckBox(p + "ovr", "on"))
                ->setClass("ovr")
                ->setChecked(fromPost ? cgi::getFormValue(p + "ovr") == "on" : stored.second);
    }
}

// Each return gives false, with or without a problem: problems go into errors or are thrown.
// Besides checking, this resolves the destinations for apply(), and it may create forward checks
// on the way.
bool LogRulesHandler::validate(MessageList& errors, const working_objs_t& workingObjects,
                               const FieldContext& field) {
    const working_obj_t& working = single(workingObjects);
    const tqlquery::Object& object = *working.object;
    if (!isLogCheck(object)) return false;
    std::map<std::string, std::string>& destinations = forwardDestinations();
    // Clearing comes before the early returns, so that after each of them apply() finds an empty
    // map and not ids from an earlier call.
    destinations.clear();
    const std::string& p = field.name;
    if (inheritsRules(working, p)) return false;

    std::vector<LogRuleItem> rules;
    std::vector<LogRuleError> parseErrors;
    if (!LogRuleParser::parse(cgi::getFormValue(p), rules, parseErrors)) {
        addParseErrors(errors, parseErrors);
        return false;
    }
    // A set, so that a destination used by several rules is looked up, asked about and created
    // once.
    std::set<std::string> names;
    for (const LogRuleItem& rule : rules) {
        if (!rule.isComment && rule.decision >= kDecisionMoveto) names.insert(rule.destination);
    }
    // Without forwarding rules neither the holder nor its forward checks are needed, and both
    // requests are saved.
    if (names.empty()) return false;

    // The node (or node-class configuration) that holds the check.
    comquery::Session& session = editorSession();
    const std::string id = tqlquery::idLiteral(object.id());
    // The query describes both places where the check can live, below a node or below a node
    // class's configuration. The result is a tree that starts at the domain and contains the way
    // to the check.
    Released<tqlquery::Select> holder{
        new tqlquery::Select(session.domainId(),
                             "Domain* > (Node > .* > .{id=" + id +
                                 "} | NodeClass > NodeClassNodeConfig > .* > .{id=" + id + "})",
                             0)};
    executeRequest(*holder.request);
    const tqlquery::Object* at = holder.request->find_result_opt(session.domainId());
    // Walks down through domains and node classes and stops at the first object of another class.
    // If nothing was found, at is null, the loop does not run and the test after it throws.
    while (at != nullptr && (at->className() == "Domain" || at->className() == "NodeClass")) {
        // The way comes from stored data: a broken one is an error page.
        if (at->children().size() != 1) {
            throw error::EFatal("Not exactly one child in set_configure_logcheck_rules()");
        }
        at = at->children().front().get();
    }
    if (at == nullptr || (at->className() != "Node" && at->className() != "NodeClassNodeConfig")) {
        throw error::EFatal("Did not find containing Node");
    }
    const bool classConfig = at->className() == "NodeClassNodeConfig";
    // Both variants lead through three groups to the forward checks. The groups and checks of a
    // node class have other class names, and are found by tag.
    const std::string forwardPath =
        classConfig
            ? ".$ > NodeClassCheckGroupConfig{tag=\"agentchecks\"} > "
              "NodeClassCheckGroupConfig{tag=\"log\"} > "
              "NodeClassCheckGroupConfig${tag=\"/forward\"} > NodeClassCheckConfig[tag]"
            : ".$ > CheckGroup{siblingName=\"agentchecks\"} > CheckGroup{agentId=\"log\"} > "
              "CheckGroup${agentId=\"/forward\"} > Check[agentId]";
    Released<tqlquery::Select> forward{new tqlquery::Select(at->id(), forwardPath, 0)};
    executeRequest(*forward.request);
    // Three steps down from the holder: agentchecks, log, /forward. If one is missing or not the
    // only child, the group is null and the user is told to upgrade the agent.
    const tqlquery::Object* group = downOnly(forward.request->find_result_opt(at->id()), 3);
    if (group == nullptr) {
        errors.emplace_back(kUpgrade);
        return false;
    }
    const std::string nameProperty = classConfig ? "tag" : "agentId";
    for (const auto& child : group->children()) {
        // emplace does not overwrite, so when two forward checks share a name the first one keeps
        // it.
        destinations.emplace(child->get_string_opt(nameProperty, ""), child->id());
    }

    std::set<std::string> missing;
    for (const std::string& name : names) {
        if (destinations.count(name) == 0) missing.insert(name);
    }
    if (missing.empty()) return false;
    // This is the answer from the creation page. The rule text is parsed again and the missing
    // names are worked out anew, so each of them finds its choice under the same field name.
    if (cgi::getFormValue("submitted") == "log_creation") {
        for (const std::string& name : missing) {
            const std::string choice = cgi::getFormValue("logcheck_" + name);
            if (choice != "create") {
                // The id of an existing forward check goes into a request:
                // it must be one of this node's forward checks.
                bool known = false;
                for (const auto& [existing, existingId] : destinations) {
                    known = known || existingId == choice;
                }
                if (!known) {
                    errors.push_back("No forward LogCheck named \"" + name + "\"");
                    continue;
                }
                // The missing name becomes a second name for the chosen check. If 'Popup' is
                // mapped to the check 'Events', the rule is stored with the id of 'Events', and
                // the next display reads moveto 'Events'.
                destinations[name] = choice;
                continue;
            }
            PostedProperties properties;
            std::string className;
            // The two classes take different properties; what both need, active and checkType, is
            // added after the branch.
            if (classConfig) {
                className = "NodeClassCheckConfig";
                properties = {property("tag", 6, name), property("forAll", 1, false),
                              property("treeLabel", 6, name), property("longLabel", 6, name)};
            } else {
                className = "Check";
                properties = {property("descriptionGood", 6, std::string("Log OK")),
                              property("descriptionWarn", 6, std::string("Log suspicious")),
                              property("descriptionAlert", 6, std::string("Log is bad")),
                              property("agentId", 6, name), property("name", 6, name)};
            }
            properties.push_back(property("active", 1, true));
            properties.push_back(property("checkType", kCheckTypeEnum, kLogCheck));
            // Declared before the request that keeps its address, so that it is destroyed after
            // that request has been released.
            MessageList texts;
            Released<CgiCreate> create{new CgiCreate(group->id(), className, properties, &texts)};
            const int32_t status = executeRequest(*create.request);
            if (status != 0) {
                throw errors::tql(status, "Error creating forward: " + joinedTexts(status, texts));
            }
            // Entered while the request is still held. apply() runs later and finds the new check
            // under the name used in the rule.
            destinations[name] = create.request->newId();
        }
        return false;
    }
    // On the first post the names are reported as errors, and then the exception replaces the
    // usual page with the one that asks how to go on.
    for (const std::string& name : missing) {
        errors.push_back("No forward LogCheck named \"" + name + "\"");
    }
    cgi::thePage.setRefresh(-1, "");
    throw AlternateConfirmPage(forwardCreationPage(missing));
}

// Replaces all rule children of the check: the text is parsed and its destinations are checked
// first, then the old children are deleted, then the new ones are created. Errors in the text go
// into errors; a failed request is thrown.
void LogRulesHandler::apply(MessageList& errors, working_objs_t& workingObjects,
                            const FieldContext& field) {
    // single() returns a const reference, but the list passed here is not const, so removing the
    // cast's const from its element is allowed.
    working_obj_t& working = const_cast<working_obj_t&>(single(workingObjects));
    if (!working.object) return;
    tqlquery::Object& object = *working.object;
    const std::string& p = field.name;
    // For inherited rules the text is empty. It parses to no items, so the check's rule children
    // are deleted and nothing takes their place.
    const std::string text = inheritsRules(working, p) ? std::string() : cgi::getFormValue(p);
    std::vector<LogRuleItem> rules;
    std::vector<LogRuleError> parseErrors;
    if (!LogRuleParser::parse(text, rules, parseErrors)) {
        addParseErrors(errors, parseErrors);
        return;
    }
    // Every destination must be resolved before anything is deleted: a
    // rule whose forward check is unknown stores nothing.
    const std::map<std::string, std::string>& destinations = forwardDestinations();
    bool unresolved = false;
    for (const LogRuleItem& rule : rules) {
        // Comments and the rules with log or quiet have no destination to resolve.
        if (rule.isComment || rule.decision < kDecisionMoveto) continue;
        if (destinations.count(rule.destination) == 0) {
            // The loop goes on after a miss, so the user sees each unknown destination at once and
            // not one per attempt.
            errors.push_back("No forward LogCheck named \"" + rule.destination + "\"");
            unresolved = true;
        }
    }
    if (unresolved) return;

    comquery::Session& session = editorSession();
    std::vector<tqlquery::Delete*> deletes;
    auto& children = object.mutable_children();
    for (auto it = children.begin(); it != children.end();) {
        if (!isRuleChild(**it)) {
            ++it;
            continue;
        }
        // The id and version are read before erase() destroys the list's entry. erase() returns
        // the next position, so the iterator must not be advanced as well.
        auto* remove = new tqlquery::Delete((*it)->id(), (*it)->version());
        session.send(*remove);
        deletes.push_back(remove);
        it = children.erase(it);
    }
    // All deletes are sent before the first is awaited, so they need not wait for one another.
    // Each is awaited and released even after a failure, and the first status other than 0 is the
    // one reported.
    int32_t failed = 0;
    for (tqlquery::Delete* remove : deletes) {
        const int32_t status = session.await(*remove);
        if (failed == 0) failed = status;
        remove->release();
    }
    // Thrown before any create is sent, so that new rules are not added beside old ones that could
    // not be deleted.
    if (failed != 0) {
        throw errors::tql(failed, std::string("Error deleting rules: ") + tql::errorText(failed));
    }

    std::vector<tqlquery::Create*> creates;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const LogRuleItem& rule = rules[i];
        tqlquery::PropertyList properties;
        // The order is the position in the text, comments included: a comment followed by two
        // rules gives 0, 1 and 2. logRulesText() sorts by it and so restores the text's sequence.
        properties.push_back(property("order", 2, static_cast<uint32_t>(i)));
        std::string className;
        if (rule.isComment) {
            className = "LogCheckRuleComment";
            properties.push_back(property("text", 6, rule.text));
        } else {
            className = "LogCheckRule";
            properties.push_back(property("logCheckRegex", 6, rule.text));
            properties.push_back(property("logCheckStatus", kStatusEnum, rule.status));
            properties.push_back(property("logCheckLogDecision", kDecisionEnum, rule.decision));
            if (rule.decision >= kDecisionMoveto) {
                // at() would throw for an unknown name, but the check above has already returned
                // in that case.
                properties.push_back(property("destination", 7, destinations.at(rule.destination)));
            }
        }
        auto* create = new tqlquery::Create(object.id(), className, std::move(properties));
        session.send(*create);
        creates.push_back(create);
    }
    // The same pattern as for the deletes. The variable is reset although it must be 0 here, since
    // any other value was thrown above.
    failed = 0;
    for (tqlquery::Create* create : creates) {
        const int32_t status = session.await(*create);
        if (failed == 0) failed = status;
        create->release();
    }
    if (failed != 0) {
        throw errors::tql(failed, std::string("Error creating rules: ") + tql::errorText(failed));
    }
}

void registerLogRulesHandler() {
    // The static local is built on the first call only, so a repeated call makes no second
    // handler. It is not deleted and lives until the process ends.
    static LogRulesHandler* handler = new LogRulesHandler;
    (void)handler;
}

}  // namespace logrules
