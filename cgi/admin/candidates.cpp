// Candidate nodes (1.2.11): the agents that checked in unknown, listed so
// that an administrator accepts them as nodes or declines them, and the
// confirmation and outcome pages (1.2.11.1, 1.2.11.2). Building the list
// also moves a candidate whose domain path names an existing domain into
// that domain.
#include <map>
#include <memory>

#include "cgi/admin/admin_pages.h"
#include "cgi/comquery.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "common/text_parse.h"
#include "tql/value_codec.h"

namespace admin {

namespace {

constexpr uint32_t kText = 6;
constexpr int32_t kButtonOk = 1;
constexpr int32_t kButtonCancel = 5;
constexpr int32_t kButtonBack = 6;
constexpr int32_t kDuplicate = 4;
constexpr int32_t kAccessDenied = 15;

const char* const kNeedNodeRights = "You need node permissions. Change this in user preferences";

comquery::Session& session() { return *cgi::requestSession(); }

std::map<std::string, std::string>& pathCache() {
    static std::map<std::string, std::string> cache;
    static const bool registered = [] {
        cgi::registerResetHook([] { pathCache().clear(); });
        return true;
    }();
    (void)registered;
    return cache;
}

bool mayCreateNodes() {
    const tqlquery::Object* user = cgi::current_user();
    // Without a user object the server alone decides.
    return user == nullptr || user->get_bool_opt("capNodes", false);
}

bool hasText(const tqlquery::Object& object, const char* name) {
    return object.has(name) && !object.is_null(name) && !object.get_text(name).empty();
}

protocol::Property textProperty(const std::string& name, const std::string& value) {
    protocol::Property p;
    tql::encode(p, name, kText, value);
    return p;
}

// The text of a refused write: the server's first message unless it is
// only the request's own prefix, else the prefix, the code's text and the
// mark of the step.
std::string refusalText(const MessageList& messages, int32_t code, const std::string& prefix,
                        const char* mark) {
    auto at = messages.begin();
    if (at != messages.end() && at->rfind(prefix, 0) == 0) ++at;
    if (at != messages.end() && !at->empty()) return *at;
    return prefix + " " + tql::errorString(code) + " " + mark;
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + (n == 1 ? one : many);
}

// A candidate value is its id, ":" and its version; an id checked before
// it reaches a request.
std::pair<std::string, std::string> splitValue(const std::string& value) {
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos) cgi::consistency_error("Malformed selection element");
    std::pair<std::string, std::string> out{value.substr(0, colon), value.substr(colon + 1)};
    (void)tqlquery::idLiteral(out.first);
    return out;
}

std::vector<std::string> postedValues() {
    std::vector<std::string> values;
    const std::string posted = cgi::getFormValue("ids");
    if (!posted.empty()) split_escaped_list(posted, ',', values);
    return values;
}

bool fill_candidate_rows(cgi::tabular& table, const tqlquery::Object& domain,
                         cgi::SelectionCheckBox* selectAll, const std::string& parentPath) {
    std::string g;
    if (domain.id() == session().rootId()) {
        g = ".";
    } else {
        if (!parentPath.empty() && parentPath != ".") g = parentPath + ".";
        g += domain.get_string_opt("name", "");
    }
    bool moved = false;
    for (const auto& child : domain.children()) {
        if (child->className() == "Domain") {
            if (!moved) moved = fill_candidate_rows(table, *child, selectAll, g);
            continue;
        }
        if (child->className() != "CandidateNode") continue;
        const tqlquery::Object& c = *child;
        const std::string n = c.get_string_opt("domainName", "");
        const bool named = !n.empty();
        if (named) {
            const std::string target = lookup_domain_path(n);
            if (!target.empty()) {
                MessageList messages;
                CgiDelete erase(c.id(), c.version(), &messages);
                const int32_t erased = executeRequest(erase);
                if (erased != 0) {
                    throw errors::tql(erased, refusalText(messages, erased, "Delete:", "x"));
                }
                moved = true;
                PostedProperties properties{textProperty("name", c.get_string_opt("name", "")),
                                            textProperty("domainName", "")};
                if (hasText(c, "label")) properties.push_back(textProperty("label", c.get_text("label")));
                MessageList createMessages;
                CgiCreate create(target, "CandidateNode", properties, &createMessages);
                const int32_t created = executeRequest(create);
                // A candidate of that name waits there already.
                if (created == kDuplicate) continue;
                if (created == kAccessDenied && !mayCreateNodes()) throw error::EFatal(kNeedNodeRights);
                if (created != 0) {
                    throw errors::tql(created,
                                      refusalText(createMessages, created, "Create:", "y"));
                }
            }
        }
        table.newLine();
        const std::string label = hasText(c, "label")
                                      ? c.get_text("label") + " (" + c.get_string_opt("name", "") + ")"
                                      : c.get_string_opt("name", "");
        table.add(new cgi::textfield(label), 0);
        table.add(new cgi::textfield(named ? n : g), 0);
        table.add(new cgi::textfield(named ? "Create domain" : ""), 0);
        auto* box = new cgi::GenericCheckBox("ids", c.id() + ":" + c.version());
        selectAll->addMember(box, true);
        table.add(box, 5, "", "s");
    }
    return moved;
}

// Creates the nodes of the candidates below a domain and deletes the
// accepted candidates.
struct Acceptance {
    std::size_t exists = 0;
    std::size_t created = 0;
    std::size_t failed = 0;
    std::vector<std::string> createdIds;
    MessageList messages;
};

void accept_candidates(const tqlquery::Object& domain, Acceptance& run) {
    for (const auto& child : domain.children()) {
        if (child->className() == "Domain") {
            accept_candidates(*child, run);
            continue;
        }
        if (child->className() != "CandidateNode") continue;
        const tqlquery::Object& c = *child;
        std::string parent = domain.id();
        const std::string domainName = c.get_string_opt("domainName", "");
        if (!domainName.empty()) {
            std::vector<std::string> names;
            splitToVector(names, domainName, '.', false);
            parent = find_or_create_domain_path(domain.id(), names, false);
        }
        PostedProperties properties{textProperty("name", c.get_string_opt("name", ""))};
        if (hasText(c, "label")) properties.push_back(textProperty("label", c.get_text("label")));
        MessageList messages;
        CgiCreate create(parent, "Node", properties, &messages);
        const int32_t status = executeRequest(create);
        if (status == kDuplicate) {
            ++run.exists;
            continue;
        }
        if (status != 0) {
            run.messages.splice(run.messages.end(), messages);
            ++run.failed;
            continue;
        }
        run.createdIds.push_back(create.newId());
        ++run.created;
        MessageList deleteMessages;
        CgiDelete erase(c.id(), c.version(), &deleteMessages);
        const int32_t erased = executeRequest(erase);
        if (erased != 0) throw errors::tql(erased, refusalText(deleteMessages, erased, "Delete:", "x"));
    }
}

}  // namespace

std::string lookup_domain_path(const std::string& text) {
    auto& cache = pathCache();
    if (auto found = cache.find(text); found != cache.end()) return found->second;
    std::vector<std::string> names;
    splitToVector(names, text, '.', false);
    if (names.empty()) return "0.1";
    std::string query = "Domain ";
    for (const std::string& name : names) {
        query += "> Domain { name = " + tql_quote_literal(name) + " } ";
    }
    const std::string root = session().rootId();
    OwnedSelect select = send_select(root, query);
    await_select(*select);
    const tqlquery::Object* at = select->find_result_opt(root);
    if (at == nullptr) {
        cache[text] = "";
        return "";
    }
    // Depth first, the most recently reached object next.
    std::vector<const tqlquery::Object*> stack{at};
    std::string last;
    while (!stack.empty()) {
        const tqlquery::Object* taken = stack.back();
        stack.pop_back();
        last = taken->id();
        for (const auto& child : taken->children()) stack.push_back(child.get());
    }
    cache[text] = last;
    return last;
}

cgi::content* candidate_nodes_page(const cgi::pagepath& path, bool rerender) {
    if (path.depth() > 3) {
        switch (path.element(3)) {
            case 1:
                if (cgi::buttonPressed("accept")) return confirm_candidates(path, "accept", "accept");
                return confirm_candidates(path, "decline", "decline");
            case 2:
                if (cgi::buttonPressed("accept")) return accept_candidates_page(path);
                return decline_candidates(path);
            default:
                cgi::interface_error();
        }
    }
    const std::string domainId = session().domainId();
    OwnedSelect select = send_select(domainId, "Domain*[name] > CandidateNode!");
    await_select(*select);
    const tqlquery::Object* top = select->find_result_opt(domainId);
    if (top == nullptr) throw cgi::NewPage(cgi::pagepath("1.1", path));

    auto* table = new cgi::tabular(false, "");
    table->id = "candidatenodes";
    auto* selectAll = new cgi::SelectionCheckBox("", "");
    auto* header = new cgi::tabheader();
    header->add(new cgi::textfield("Node"));
    header->add(new cgi::textfield("Add to domain"));
    header->add(new cgi::textfield("Comment"));
    header->add(selectAll, "candidatenodes");
    table->addLine(header);

    const bool moved = fill_candidate_rows(*table, *top, selectAll, "");
    keep_for_page(std::move(select));
    if (moved && !rerender) return candidate_nodes_page(path, true);
    if (moved) {
        // Still moving: the browser asks again, with the form token the
        // page's links carry.
        cgi::thePage.setRefreshTarget(path);
        cgi::thePage.setRefresh(0, "");
        return new cgi::textfield("Redirecting...");
    }
    auto* body = new cgi::joined();
    body->add((new cgi::textfield("Below is listed all agents that have checked in to this server, "
                                  "but was not configured in the server.  In order to setup the "
                                  "agents quickly, check the wanted nodes and click accept."))
                  ->setId("candidatenodestxt"));
    body->add(table);
    body->add(new cgi::GenericButton("accept", &cgi::images::acceptButton, "Accept"));
    body->add(new cgi::GenericButton("decline", &cgi::images::declineButton, "Decline"));
    auto* form = new cgi::GenericForm(new cgi::WidthConstraint(body, "4"), path.child(1));
    form->setId("candidatenodes");
    return form;
}

cgi::content* confirm_candidates(const cgi::pagepath& path, const std::string& label,
                                 const std::string& name) {
    const std::list<std::string> posted = cgi::getFormValues("ids");
    const std::vector<std::string> ids(posted.begin(), posted.end());
    const std::size_t n = ids.size();
    auto* box = new cgi::messagebox(label + " candidates node" + (n >= 2 ? "s" : ""), 0);
    const cgi::pagepath list = path.prefix(1);
    if (n > 0) {
        box->add(new cgi::textfield("Do you really want to " + label + " " + std::to_string(n) +
                                    " candidate node" + (n >= 2 ? "s" : "") + "."));
        box->add(new cgi::GenericHidden(name, "true"));
        box->add(new cgi::GenericHidden("ids", join_escaped_list(ids, ',')));
        box->setPrimaryButton(list.child(2), kButtonOk);
        box->setSecondaryButton(list, kButtonCancel);
    } else {
        box->add(new cgi::textfield("No candidate nodes selected."));
        box->setPrimaryButton(list, kButtonBack);
    }
    cgi::thePage.setRefresh(-1, "");
    return box;
}

cgi::content* decline_candidates(const cgi::pagepath& path) {
    // Every value is checked before anything is deleted.
    std::vector<std::pair<std::string, std::string>> targets;
    for (const std::string& value : postedValues()) targets.push_back(splitValue(value));
    std::vector<std::unique_ptr<tqlquery::Delete, RequestReleaser>> deletes;
    for (const auto& [id, version] : targets) {
        deletes.emplace_back(new tqlquery::Delete(id, version));
        session().send(*deletes.back());
    }
    std::size_t declined = 0;
    std::size_t failed = 0;
    for (auto& request : deletes) {
        if (session().await(*request) == 0) {
            ++declined;
        } else {
            ++failed;
        }
    }
    auto* box = new cgi::messagebox("Decline candidates nodes", 0);
    const cgi::pagepath list = path.prefix(1);
    if (declined + failed > 0) {
        std::string text;
        if (failed > 0) {
            text += plural(failed, " candidate node ", " candidates nodes ") +
                    "could not be declined.";
        }
        if (declined > 0) {
            text += plural(declined, " candidate node has", " candidates nodes have") +
                    " been declined.";
        }
        box->add(new cgi::textfield(text));
        box->setPrimaryButton(list, kButtonOk);
    } else {
        box->add(new cgi::textfield("No candidate nodes declined."));
        box->setPrimaryButton(list, kButtonBack);
    }
    cgi::thePage.setRefresh(-1, "");
    return box;
}

cgi::content* accept_candidates_page(const cgi::pagepath& path) {
    if (!mayCreateNodes()) throw error::EFatal(kNeedNodeRights);
    std::string ids;
    for (const std::string& value : postedValues()) {
        if (!ids.empty()) ids += ", ";
        ids += tql_quote_literal(splitValue(value).first);
    }
    const std::string domainId = session().domainId();
    OwnedSelect select =
        send_select(domainId, "Domain* > CandidateNode!  { id in {" + ids + " } }");
    const int32_t status = await_select(*select);
    if (status != 0) throw errors::tql(status, "Error getting selected Candidate nodes");
    const tqlquery::Object* top = select->find_result_opt(domainId);
    if (top == nullptr) throw error::EFatal("Couldn't get the candidate objects");
    Acceptance run;
    accept_candidates(*top, run);

    auto* body = new cgi::joined();
    if (run.exists > 0) {
        body->add(new cgi::textfield(
            plural(run.exists, " node", " nodes") +
                " not created because the already exists in the specified domain.",
            12));
    }
    if (run.created > 0) {
        body->add(new cgi::textfield(
            plural(run.created, " node was", " nodes were") + " successfully created.", 12));
    }
    if (run.failed > 0) {
        body->add(new cgi::textfield(plural(run.failed, " node", " nodes") + " did not get created:",
                                     12));
        for (const std::string& message : run.messages) body->add(new cgi::textfield(message));
    }
    cgi::messagebox* box = nullptr;
    if (run.created > 0) {
        box = new cgi::messagebox("Successfully created nodes", 0);
        box->setPrimaryButton(cgi::pagepath("1.2.11", path), kButtonOk);
    } else {
        box = new cgi::messagebox("No created nodes", 0);
        box->setPrimaryButton(path.prefix(1), kButtonOk);
    }
    box->add(body);
    cgi::thePage.setRefresh(-1, "");
    return box;
}

std::string find_or_create_domain_path(const std::string& parentId,
                                       std::vector<std::string> names, bool create) {
    if (names.empty()) return parentId;
    if (!create) {
        OwnedSelect select =
            send_select(parentId, ". > Domain { name = " + tql_quote_literal(names.front()) + " }");
        if (await_select(*select) != 0) cgi::consistency_error("Could not look up subdomain");
        const tqlquery::Object* parent = select->find_result_opt(parentId);
        if (parent != nullptr && parent->children().size() == 1) {
            const std::string next = parent->children().front()->id();
            names.erase(names.begin());
            return find_or_create_domain_path(next, std::move(names), false);
        }
    }
    MessageList messages;
    CgiCreate domain(parentId, "Domain", PostedProperties{textProperty("name", names.front())},
                     &messages);
    if (executeRequest(domain) != 0) {
        const std::vector<std::string> texts(messages.begin(), messages.end());
        cgi::consistency_error("Couldn't create domain \"" + names.front() +
                               "\" for Candidate node:" + join_escaped_list(texts, '.'));
    }
    const std::string created = domain.newId();
    names.erase(names.begin());
    return find_or_create_domain_path(created, std::move(names), true);
}

}  // namespace admin
