/*
 * Carries out what a user asks for on the objects ticked in a status list: acknowledging alerts,
 * resetting scores, setting downtime or showing graphs. ack_reset_downtime_page is the entry. For
 * the first two it shows a confirmation whose hidden fields hold ids and versions; the
 * confirmation's button leads one path element deeper, where the posted values are read back and
 * sent as one procedure call. Rights are judged at both steps. Success leaves by throwing NewPage,
 * failure returns a message box. reset_all_scores_page runs the same two steps for all checks of
 * one node.
 */
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/status/action_pages.h"
#include "cgi/status/node_requests.h"
#include "cgi/style.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "common/time_text.h"
#include "protocol/messages_object.h"
#include "tql/value_codec.h"

namespace cgi::status {

namespace {

constexpr int32_t kOkButton = 1;
constexpr int32_t kCancelButton = 5;
constexpr int32_t kBackButton = 6;
constexpr int32_t kAcknowledgeProcedure = 8;
constexpr int32_t kResetProcedure = 9;
constexpr uint32_t kAlertStrategyType = 0x1000c;
constexpr uint32_t kScoreKeeper = 1;
constexpr uint32_t kStringType = 6;
constexpr uint32_t kBooleanType = 1;

using WriteHold = std::unique_ptr<comquery::Request, RequestReleaser>;

// Dereferences the pointer without a test, so the pages here may run only in a request that has a
// session.
comquery::Session& theSession() { return *requestSession(); }

// Calls idLiteral only for its check of the id's form and drops the literal. The id itself comes
// back, so the call can wrap an argument on its way into a list or a query.
const std::string& checkedId(const std::string& id) {
    (void)tqlquery::idLiteral(id);
    return id;
}

// The ticked objects, then the one the URL names; duplicates stay, as the
// count shown is that of the ticks.
std::vector<std::string> selectedIds(const pagepath& current) {
    std::vector<std::string> ids;
    for (const std::string& id : getFormValues("ids")) ids.push_back(checkedId(id));
    const std::string single = current.getParameter("id");
    // An id that is both ticked and named by the URL is listed twice: ticks on 0.7 and 0.8 with
    // id=0.7 give three entries.
    if (!single.empty()) ids.push_back(checkedId(single));
    return ids;
}

// An object's id with the version it had when the confirmation was drawn. The version travels
// through the form, so the procedure gets the one the user was shown and not a newer one.
struct Reference {
    std::string id;
    std::string version;
};

// The confirmation's hidden "ids": id, comma, version. Every one is read
// before anything is sent, so that one forged value sends nothing.
std::vector<Reference> postedReferences() {
    std::vector<Reference> references;
    for (const std::string& value : getFormValues("ids")) {
        // The first comma separates the two parts: "0.12,7" gives the id 0.12 and the version 7.
        // Only the id is checked for its form; whatever follows the comma is passed on as the
        // version.
        const std::size_t comma = value.find(',');
        if (comma == std::string::npos) {
            throw error::EParseError("Malformed object reference: " + tql_quote_literal(value));
        }
        references.push_back({checkedId(value.substr(0, comma)), value.substr(comma + 1)});
    }
    return references;
}

// The writing side of postedReferences; the two must agree on the separator. A dotted id holds no
// comma, so the split there finds the right place.
std::string referenceText(const tqlquery::Object& object) {
    return object.id() + "," + object.version();
}

// The objects a stored procedure acts on: one fixed class name, the
// object's id and version, and the call's arguments as its properties.
std::unique_ptr<tqlquery::Object> procedureObject(const std::string& id, const std::string& version,
                                                  const tqlquery::PropertyList& arguments) {
    protocol::Object message;
    message.className = "Foo";
    message.id = id;
    message.version = version;
    auto object = std::make_unique<tqlquery::Object>(message);
    object->set_properties(arguments);
    return object;
}

// The list is sized to two first because encode fills entries that already exist. With recursive
// false the procedure is asked for the named objects alone; reset_all_scores_page passes true to
// reach the checks below a node.
tqlquery::PropertyList resetArguments(const std::string& comment, bool recursive) {
    tqlquery::PropertyList arguments(2);
    tql::encode(arguments[0], "comment", kStringType, comment);
    tql::encode(arguments[1], "recursive", kBooleanType, recursive);
    return arguments;
}

// The field name "comment" is the one the action pages read with getFormValue, so the two have to
// change together.
content* commentArea() { return new GenericTextArea("comment", "", 10, style().pda() ? 30 : 60); }

// The quoted ids of the user's alert paths, joined by ", ".
std::string pathListText(const tqlquery::Object& user) {
    // The set drops repeated paths and gives the ids a fixed order, whatever order the children
    // come in. Without children the text is empty.
    std::set<std::string> paths;
    for (const auto& path : user.children()) paths.insert(path->id());
    std::string text;
    for (const std::string& id : paths) {
        if (!text.empty()) text += ", ";
        text += tqlquery::idLiteral(id);
    }
    return text;
}

// The right that lets a login, beside the right to acknowledge alerts,
// acknowledge an object's alerts or reset its scores, as the server judges
// it: a node's by the right to change nodes; a check's, and that of what
// the server judges as one (groups of checks, accumulations, multi-checks),
// by the right to change checks. The server acts on no other class.
const char* actingRight(const std::string& className) {
    if (className == "Node") return "capNodes";
    if (className == "Check" || className == "CheckGroup" || className == "CheckAccumulation" ||
        className == "MultiCheck")
        return "capChecks";
    // may_act_on takes null as a refusal, so a class that is to become actionable needs a branch
    // above.
    return nullptr;
}

// Whether the server lets the login act on every object: the select holds
// what the login reads of them, with their classes; one missing from it
// the server passes over too.
bool may_act_on(const std::vector<std::string>& ids, const tqlquery::Select& select) {
    const tqlquery::Object* user = current_user();
    // Without a user object there are no rights to look up, so the request goes on and the server
    // decides.
    if (user == nullptr) return true;
    // One object that fails a test refuses the whole selection; the pages do not act on the part
    // that would pass. With two checks and one domain ticked, the domain's missing right refuses
    // all three.
    for (const std::string& id : ids) {
        const tqlquery::Object* object = select.find_result_opt(id);
        if (object == nullptr) return false;
        const char* right = actingRight(object->className());
        if (right == nullptr) return false;
        // A user object read without a capability leaves the judgement to
        // the server, as the menus do.
        if (!user->get_bool_opt(right, true) && !user->get_bool_opt("capAck", true)) return false;
    }
    // Holding the right is not enough: the objects must also pass changeable_all. It is asked once
    // for the whole list, after the loop has ruled out what the select and the user object can
    // settle.
    return changeable_all(ids);
}

// The server answers an acknowledgement or a reset that it refuses as if it
// were done: the page says the refusal itself, in the box of the action's
// failure, before anything is sent. None when the login may act on them.
content* refusal_box(const pagepath& back, bool acknowledging, const std::vector<std::string>& ids,
                     const tqlquery::Select& select) {
    // An empty selection is not a refusal: it gets null like a permitted one, and the caller goes
    // on with no objects.
    if (ids.empty() || may_act_on(ids, select)) return nullptr;
    auto* box = new messagebox(acknowledging ? "Alert acknowledgement error" : "Scores not reset",
                               messagebox::error);
    box->add(new textfield(
        acknowledging ? "The acknowledgement of alerts failed." : "The resetting of scores failed.",
        0));
    box->add(new LineBreak);
    box->add(new textfield(std::string("This login may not ") +
                               (acknowledging ? "acknowledge these alerts" : "reset these scores") +
                               ": acting on a node takes the right to change nodes, on a check "
                               "the right to change checks, or on either the right to "
                               "acknowledge alerts, in their domain.",
                           0));
    box->setPrimaryButton(back, kOkButton);
    thePage.setRefresh(-1, "");
    return box;
}

// The same for the objects a confirmation posted, read for their classes
// when there is a login to judge.
content* refusal_box(const pagepath& back, bool acknowledging,
                     const std::vector<std::string>& ids) {
    // Leaves before the select is sent when there is nothing to judge, which saves a round trip to
    // the server. The other overload would give null in both cases as well.
    if (ids.empty() || current_user() == nullptr) return nullptr;
    // The select may end with this function, because the box is built from fixed texts and keeps
    // nothing of the objects read.
    const OwnedSelect select = send_select(ids, ".");
    await_select(*select);
    return refusal_box(back, acknowledging, ids, *select);
}

// Keeps order and duplicates, so the ids stand in step with the references they came from.
std::vector<std::string> referenceIds(const std::vector<Reference>& references) {
    std::vector<std::string> ids;
    for (const Reference& reference : references) ids.push_back(reference.id);
    return ids;
}

// Lists every object read, but only those that can be acknowledged get a hidden reference, and
// only these reach acknowledge_alerts_page. The number in the question is that of the ticks: with
// five ticked and two not enabled, it says 5 while three references are posted.
content* acknowledge_confirmation(const pagepath& current, const tqlquery::Select& select,
                                  std::size_t selected) {
    auto* box = new messagebox("Acknowledge alert", messagebox::warning);
    box->add(new textfield(
        "Are you sure that you want to acknowledge " + std::to_string(selected) + " alerts?", 0));
    auto* table = new tabular(false, "");
    table->addLine((new tabheader())
                       ->add(new textfield("Name", 0))
                       ->add(new textfield("Last acknowledged", 0))
                       ->add(new textfield("at", 0)));
    std::vector<content*> hidden;
    for (const auto& [id, object] : select.results()) {
        table->newLine();
        table->add(new textfield(object->get_text("longLabel"), 0));
        // The has test stands first so that an object without lastAcknowledge takes this branch
        // before acknowledgeAlerts is read from it. The continue skips the hidden reference and
        // still leaves the row with its three cells.
        if (!object->has("lastAcknowledge") || !object->get_bool("acknowledgeAlerts")) {
            table->add(new textfield("Acknowledge not enabled", 0));
            table->add(new textfield("", 0));
            continue;
        }
        hidden.push_back(new GenericHidden("ids", referenceText(*object)));
        // Null is a state of its own here, an object whose alerts were not acknowledged before,
        // and has to be handled before get_time reads the value.
        if (object->is_null("lastAcknowledge")) {
            table->add(new textfield("Never", 0));
            table->add(new textfield("", 0));
        } else {
            // The row gives the time twice, as an age and as a date in the display zone. The age
            // counts from the request's time: a request at 1000 and a last acknowledgement at 400
            // give timeAgo(600).
            const int64_t last = object->get_time("lastAcknowledge");
            table->add(new textfield(timeAgo(requestTime() - last), 0));
            table->add(new textfield(time2str(last, displayZone()), 0));
        }
    }
    box->add(table);
    box->add(new textfield("Comment:", 0));
    box->add(commentArea());
    for (content* field : hidden) box->add(field);
    // child(1) is the element that ack_reset_downtime_page hands to acknowledge_alerts_page.
    // Cancel drops this page's own element and so returns to the list.
    box->setPrimaryButton(current.child(1), kOkButton);
    box->setSecondaryButton(current.prefix(1), kCancelButton);
    return box;
}

// Sends one call for all posted objects and waits for it. The rights are judged again here, since
// the posted ids need not be those the confirmation offered. Two elements are dropped to get back
// to the list: the step and the confirmation.
content* acknowledge_alerts_page(const pagepath& current) {
    const std::vector<Reference> references = postedReferences();
    if (content* refused = refusal_box(current.prefix(2), true, referenceIds(references)))
        return refused;
    tqlquery::PropertyList arguments(1);
    tql::encode(arguments[0], "comment", kStringType, getFormValue("comment"));
    // objects owns what pointers refers to. Growing the vector moves the unique_ptrs but not the
    // objects, so the pointers taken in the loop stay valid. Both are declared before the hold, so
    // the call is released before the objects it was given are destroyed.
    std::vector<std::unique_ptr<tqlquery::Object>> objects;
    std::vector<const tqlquery::Object*> pointers;
    for (const Reference& reference : references) {
        objects.push_back(procedureObject(reference.id, reference.version, arguments));
        pointers.push_back(objects.back().get());
    }
    auto* call = new tqlquery::Call(kAcknowledgeProcedure, arguments, pointers);
    // Ties the release of the call to this scope, so that it also happens when sending fails or
    // when NewPage is thrown below.
    const WriteHold hold(call);
    theSession().send(*call);
    theSession().await(*call);

    // The reply lists the objects whose acknowledgement failed; the call's
    // own result code says nothing more.
    const std::size_t failed = call->resultObjects().size();
    const pagepath list = current.prefix(2);
    if (failed == 0) throw NewPage(list);
    auto* box = new messagebox("Alert acknowledgement error", messagebox::error);
    // The number of successes is worked out, not reported: five references with two objects in the
    // reply give 2 failed and 3 acknowledged.
    box->add(new textfield("The acknowledgement of " + std::to_string(failed) + " alerts failed, " +
                               std::to_string(references.size() - failed) +
                               " other alerts were successfully acknowledged.",
                           0));
    box->setPrimaryButton(list, kOkButton);
    thePage.setRefresh(-1, "");
    return box;
}

// Opens the editor for the downtime of the selected nodes. The ids arrive in the path's "ids"
// parameter, packed by ack_reset_downtime_page, and not as form values, so they are split and
// checked here again.
content* set_downtime_page(const pagepath& current) {
    std::vector<std::string> ids;
    // The separator must be the space that join_escaped_list is given in ack_reset_downtime_page.
    split_escaped_list(current.getParameter("ids"), ' ', ids);
    for (const std::string& id : ids) checkedId(id);
    const pagepath list = current.prefix(2);
    if (ids.empty()) {
        auto* box = new messagebox("No nodes selected for downtime!", messagebox::error);
        box->add(
            new Paragraph("You must select at least one node to set downtime for. Go back and "
                          "select one or more nodes."));
        box->setPrimaryButton(list, kBackButton);
        return box;
    }
    // The editor is handed pointers into this select, so the select has to outlive the function.
    // An OwnedSelect, as the other pages use, would end at the return.
    tqlquery::Select& select = keep_for_page(send_select(ids, "."));
    await_select(select);
    ObjectList objects;
    for (const std::string& id : ids) objects.push_back(&select.find_result(id));
    return generic_object_edit(objects, current, EditTarget(list), defaultValidator(), {},
                               "CheckDowntime");
}

}  // namespace

// Walks the tree depth first and puts a parent before its children. A match does not end the
// descent, so matches below a match are found too. Results are appended to out without clearing
// it, and the pointers are good only as long as the tree they point into. A null object adds
// nothing.
void collect_objects_of_class(std::vector<const tqlquery::Object*>& out,
                              const tqlquery::Object* object, const std::string& className) {
    if (object == nullptr) return;
    if (object->className() == className) out.push_back(object);
    for (const auto& child : object->children())
        collect_objects_of_class(out, child.get(), className);
}

// The counterpart of acknowledge_confirmation for scores: all objects are listed, but only those
// whose alert strategy is the ScoreKeeper get a hidden reference and are posted. The count in the
// question is again that of the ticks.
content* reset_confirmation(const pagepath& current, const tqlquery::Select& select,
                            std::size_t selected) {
    auto* box = new messagebox("Reset scores", messagebox::warning);
    box->add(new textfield(
        "Are you sure that you want to reset " + std::to_string(selected) + " ScoreKeeper scores?",
        0));
    auto* table = new tabular(false, "");
    table->addLine((new tabheader())->add(new textfield("Name", 0))->add(new textfield("", 0)));
    std::vector<content*> hidden;
    for (const auto& [id, object] : select.results()) {
        table->newLine();
        table->add(new textfield(object->get_text("longLabel"), 0));
        if (object->get_enum("alertStrategy", kAlertStrategyType) == kScoreKeeper) {
            hidden.push_back(new GenericHidden("ids", referenceText(*object)));
            table->add(new textfield("", 0));
        } else {
            table->add(new textfield("ScoreKeeper not enabled", 0));
        }
    }
    box->add(table);
    box->add(new textfield("Comment:", 0));
    box->add(commentArea());
    for (content* field : hidden) box->add(field);
    // child(2) is the element that ack_reset_downtime_page hands to reset_scores_page.
    box->setPrimaryButton(current.child(2), kOkButton);
    box->setSecondaryButton(current.prefix(1), kCancelButton);
    return box;
}

// Resets the scores of the posted objects and removes the user's alert path usages directly below
// them. The requests overlap to save waiting: the user's paths are asked for first, the reset is
// sent while that answer is under way, and the deletes follow once the usages are known.
content* reset_scores_page(const pagepath& current) {
    const std::vector<Reference> references = postedReferences();
    if (content* refused = refusal_box(current.prefix(2), false, referenceIds(references)))
        return refused;
    const std::string comment = getFormValue("comment");
    comquery::Session& session = theSession();

    OwnedSelect paths = send_select(session.userId(), "User > AlertPath");
    // Takes the address of paths, so paths must be declared before it and stay in place while the
    // guard lives.
    const InFlightSelects guard({&paths});
    const tqlquery::PropertyList arguments = resetArguments(comment, false);
    std::vector<std::string> ids;
    std::vector<std::unique_ptr<tqlquery::Object>> objects;
    std::vector<const tqlquery::Object*> pointers;
    for (const Reference& reference : references) {
        ids.push_back(reference.id);
        objects.push_back(procedureObject(reference.id, reference.version, arguments));
        pointers.push_back(objects.back().get());
    }
    auto* call = new tqlquery::Call(kResetProcedure, arguments, pointers);
    const WriteHold callHold(call);
    session.send(*call);

    // The user's usages of alert paths below the reset objects go; the
    // deletes are all in flight before the first is awaited.
    await_select(*paths);
    std::vector<WriteHold> deletes;
    // When the user is missing from the answer no usages are looked up or deleted, and the reset,
    // already sent, is still awaited below.
    if (const tqlquery::Object* user = paths->find_result_opt(session.userId())) {
        const OwnedSelect usages =
            send_select(ids, ". > AlertPathUsage{path in {" + pathListText(*user) + "}}");
        await_select(*usages);
        // One level of children is enough, as the query asks only for usages directly below each
        // object.
        for (const auto& [id, root] : usages->results()) {
            for (const auto& usage : root->children()) {
                auto* erase = new tqlquery::Delete(usage->id(), usage->version());
                // The hold is taken before the send, so a send that throws still releases the
                // request.
                deletes.emplace_back(erase);
                session.send(*erase);
            }
        }
    }
    // Best effort: a usage that stays does not stop the reset.
    for (const WriteHold& erase : deletes) session.await(*erase);
    // The returned status is dropped, because the objects in the reply tell which resets failed.
    // They can be read only after this wait.
    session.await(*call);

    const pagepath list = current.prefix(2);
    if (call->resultObjects().empty()) throw NewPage(list);
    auto* box = new messagebox("Some scores not reset", messagebox::error);
    box->add(
        new textfield("The resetting of some of the scores failed, other scores may have been "
                      "successfully reset.",
                      0));
    box->setPrimaryButton(list, kOkButton);
    thePage.setRefresh(-1, "");
    return box;
}

// The test of may_act_on cut down to one node, so no select is needed to learn the class. Either
// right is enough, but the node must also pass changeable_all.
bool may_reset_node_scores(const std::string& nodeId) {
    const tqlquery::Object* user = current_user();
    if (user == nullptr) return true;
    // A user object read without a capability leaves the judgement to the
    // server, as the menus do.
    if (!user->get_bool_opt("capNodes", true) && !user->get_bool_opt("capAck", true)) return false;
    return changeable_all({nodeId});
}

// Serves both steps of resetting a whole node, told apart by the depth of the path: fewer than
// five elements show the confirmation, five or more do the reset. The node is read and the rights
// are judged before that split, so both steps are covered.
content* reset_all_scores_page(const pagepath& current) {
    const std::string nodeId = checkedId(current.getParameter("node"));
    comquery::Session& session = theSession();
    const OwnedSelect nodeSelect = send_select(nodeId, ".[longLabel]");
    await_select(*nodeSelect);
    const tqlquery::Object& node = nodeSelect->find_result(nodeId);
    // The server answers a reset it refuses as if it were done: the page
    // says the refusal itself, before anything is sent.
    if (!may_reset_node_scores(nodeId)) {
        auto* box = new messagebox("Scores not reset", messagebox::error);
        box->add(new textfield("The resetting of scores failed.", 0));
        box->add(new LineBreak);
        box->add(new textfield("This login may not reset the scores of " +
                                   node.get_text("longLabel") +
                                   ": that takes the right to change nodes or to acknowledge "
                                   "alerts in the node's domain.",
                               0));
        // Both steps lead back to the same page: a path of four elements drops one and a path of
        // five drops two, which leaves three either way.
        box->setPrimaryButton(current.prefix(current.depth() < 5 ? 1 : 2), kOkButton);
        thePage.setRefresh(-1, "");
        return box;
    }

    if (current.depth() < 5) {
        auto* box = new messagebox("Reset scores", messagebox::warning);
        box->add(
            new textfield("Are you sure that you want to reset  ScoreKeeper scores for all "
                          "checks on " +
                              node.get_text("longLabel") + "?",
                          0));
        box->add(new textfield("Comment:", 0));
        box->add(commentArea());
        // From a path of four elements this adds the fifth, so that the next request takes the
        // other branch with element(4) equal to 1.
        box->setPrimaryButton(current.child(1), kOkButton);
        box->setSecondaryButton(current.prefix(1), kCancelButton);
        return box;
    }
    // Elements count from 0, so element(4) is the fifth and exists only because the depth was
    // tested above. Numbers other than the button's 1 go to interface_error.
    if (current.element(4) != 1) interface_error();

    const OwnedSelect paths = send_select(session.userId(), "User > AlertPath");
    await_select(*paths);
    std::vector<WriteHold> deletes;
    if (const tqlquery::Object* user = paths->find_result_opt(session.userId())) {
        const std::string list = pathListText(*user);
        // The two branches take the same list of paths: usages on the node itself, and usages on
        // its checks, reached through check groups and check accumulations.
        const OwnedSelect usages = send_select(
            nodeId, "Node > (AlertPathUsage{path in {" + list +
                        "}} | CheckGroup* > Check > CheckAccumulation* > AlertPathUsage{path in {" +
                        list + "}})");
        await_select(*usages);
        // The usages lie at different depths below the node, so the whole tree is searched, unlike
        // in reset_scores_page. The pointers lead into the select, which lives until the deletes
        // are sent.
        std::vector<const tqlquery::Object*> found;
        for (const auto& [id, root] : usages->results()) {
            collect_objects_of_class(found, root.get(), "AlertPathUsage");
        }
        for (const tqlquery::Object* usage : found) {
            auto* erase = new tqlquery::Delete(usage->id(), usage->version());
            deletes.emplace_back(erase);
            session.send(*erase);
        }
    }
    const tqlquery::PropertyList arguments = resetArguments(getFormValue("comment"), true);
    // The version comes from the node as read in this request, not from the form, so no reference
    // has to be posted. One object is enough because the arguments ask for a recursive reset.
    const std::unique_ptr<tqlquery::Object> target =
        procedureObject(node.id(), node.version(), arguments);
    auto* call = new tqlquery::Call(kResetProcedure, arguments, {target.get()});
    const WriteHold callHold(call);
    session.send(*call);
    for (const WriteHold& erase : deletes) session.await(*erase);
    // The deletes are awaited first and their results are ignored. Only the status of the reset
    // decides, where the pages for ticked objects look at the objects in the reply.
    const int32_t status = session.await(*call);

    const pagepath list = current.prefix(2);
    if (status == 0) throw NewPage(list);
    auto* box = new messagebox("Scores not reset", messagebox::error);
    box->add(new textfield("The resetting of scores failed.", 0));
    box->add(new LineBreak);
    // Shows the error's text with its number behind it, so a status of 7 ends in "(7)".
    box->add(new textfield(tql::errorString(status) + "(" + std::to_string(status) + ")", 0));
    box->add(new LineBreak);
    box->setPrimaryButton(list, kOkButton);
    thePage.setRefresh(-1, "");
    return box;
}

// elementIndex is the position of the step in the path, which lets pages at different depths share
// this function. With an index of 3, a path of three elements gets the choice of action below, and
// a path of four whose last element is 2 goes to reset_scores_page.
content* ack_reset_downtime_page(const pagepath& current, int elementIndex) {
    if (current.depth() > elementIndex) {
        switch (current.element(elementIndex)) {
            case 1:
                return acknowledge_alerts_page(current);
            case 2:
                return reset_scores_page(current);
            case 3:
                return set_downtime_page(current);
            default:
                interface_error();
        }
    }
    thePage.setRefresh(-1, "");
    const std::vector<std::string> ids = selectedIds(current);
    // Reads the properties that the two confirmations show or test. A confirmation that needs
    // another property must have it added here.
    const OwnedSelect select =
        send_select(ids, ".[longLabel, alertStrategy, acknowledgeAlerts, lastAcknowledge]");
    await_select(*select);

    const std::string func = current.getParameter("func");
    // An action is chosen by its button or by the "func" parameter, so a plain link can start it
    // as well. The tests run in order, and the first that matches wins.
    if (buttonPressed("ack_sel") || func == "ack") {
        if (content* refused = refusal_box(current.prefix(1), true, ids, *select)) return refused;
        return acknowledge_confirmation(current, *select, ids.size());
    }
    if (buttonPressed("reset_sel") || func == "reset") {
        if (content* refused = refusal_box(current.prefix(1), false, ids, *select)) return refused;
        return reset_confirmation(current, *select, ids.size());
    }
    // Downtime needs no confirmation here. The ticks exist only in this request's form, so they
    // are packed into the new path before the redirect, where set_downtime_page unpacks them.
    if (buttonPressed("down_sel") || func == "downtime") {
        pagepath downtime = current.child(3);
        downtime.setParameter("ids", join_escaped_list(ids, ' '));
        throw NewPage(downtime);
    }
    if (buttonPressed("show_graphs") || func == "show_graphs") {
        if (ids.empty()) {
            auto* box = new messagebox("No checks selected", messagebox::error);
            box->add(
                new Paragraph("Nothing was ticked: tick the checks whose graphs you want to "
                              "see, then press Show Graphs."));
            box->setPrimaryButton(current.prefix(1), kBackButton);
            return box;
        }
        // The graphs are those of the checks among the rows ticked: a node's
        // or a domain's row has none of its own.
        std::string checks;
        for (const std::string& id : ids) {
            // An object the select did not return has no known class and is skipped without a
            // message.
            const tqlquery::Object* object = select->find_result_opt(id);
            if (object == nullptr) continue;
            const std::string& kind = object->className();
            if (kind != "Check" && kind != "MultiCheck" && kind != "CheckAccumulation") continue;
            // Joins the ids in the order of the ticks: a node 0.3 and the checks 0.7 and 0.8 give
            // "0.7,0.8".
            checks += (checks.empty() ? "" : ",") + id;
        }
        // Differs from the empty selection above: rows were ticked, but none of them can have a
        // graph, so the message says that instead.
        if (checks.empty()) {
            auto* box = new messagebox("No checks selected", messagebox::error);
            box->add(
                new Paragraph("None of the rows ticked is a check: tick the checks whose "
                              "graphs you want to see, then press Show Graphs."));
            box->setPrimaryButton(current.prefix(1), kBackButton);
            return box;
        }
        // Drops this page's own element and appends 1, so the graphs open as a child of the list
        // and not of this page.
        pagepath history = current.prefix(1).child(1);
        history.setParameter("checks", checks);
        throw NewPage(history);
    }
    // Opened by its address alone, kept or typed: there is nothing to do.
    auto* box = new messagebox("No action chosen", messagebox::error);
    box->add(
        new Paragraph("This page acts on the checks ticked in a list of a status page, with "
                      "the button pressed below the list. It was opened without one, so "
                      "nothing was done."));
    box->setPrimaryButton(current.prefix(1), kBackButton);
    return box;
}

}  // namespace cgi::status
