/*
 * Moves selected nodes to another domain in up to two rounds. The first round tries every node by
 * itself and sorts the refusals into plain failures and warnings that list references the new
 * domain cannot see. If those references can be cleared, the warning page posts the affected ids
 * back through hidden fields, together with a newly stored selection. The second round clears the
 * references first and moves the nodes last. Versions run through all of it: each update has to
 * name the version the previous one produced, so they are carried along in a map within a round
 * and looked up again between rounds.
 */
#include <map>
#include <memory>
#include <set>

#include "cgi/comquery.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/nodeconfig/node_copy.h"
#include "cgi/nodeconfig/page_support.h"
#include "cgi/nodeconfig/selection_pages.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/form_text.h"
#include "common/text_parse.h"
#include "tql/value_codec.h"

namespace nodeconfig {

namespace {

using Held = std::unique_ptr<comquery::Request, RequestReleaser>;

// Type codes for tql::encode: alertGroup and parentId are encoded with 7 as one id, nodeClasses
// with 8 as a list of ids.
constexpr uint32_t kObjectIdType = 7;
constexpr uint32_t kObjectSetType = 8;

cgi::content* text(const std::string& value) { return new cgi::textfield(value, 0); }

// Reads back a hidden field that explain_warnings wrote with join_escaped_list, so the separator
// has to be the comma in both places. The ids come from the browser and therefore go through
// checked_ids before use.
std::vector<std::string> posted_ids(const std::string& name) {
    std::vector<std::string> ids;
    split_escaped_list(cgi::getFormValue(name), ',', ids);
    return checked_ids(ids);
}

// One reference the target domain cannot see: the object and its property.
struct Reference {
    std::string object;
    std::string property;
};

// The result of all move attempts of one request. An attempt that returns is either counted in
// moved or leaves its message in one of the two maps. Both maps are keyed by node id, so the
// report lists the nodes in id order and not in the order of the selection.
struct Outcome {
    int moved = 0;
    std::map<std::string, std::string> failures;  // id -> error text
    std::map<std::string, std::string> warnings;  // id -> MOVE_ERR list
};

// Sorts a refusal by its text. "MOVE_ERR{12.3:alertGroup,12.3:nodeClasses}" becomes a warning
// holding what stands between the brackets, and any text around them is dropped. A message without
// the marker is kept whole as a failure.
void classify(Outcome& outcome, const std::string& id, const std::string& message) {
    static const std::string kOpen = "MOVE_ERR{";
    const std::size_t open = message.find(kOpen);
    if (open == std::string::npos) {
        outcome.failures[id] = message;
        return;
    }
    const std::size_t start = open + kOpen.size();
    const std::size_t close = message.find('}', start);
    // Without the closing bracket the list may be cut short, and clearing only part of the
    // references would not be what the user confirmed.
    if (close == std::string::npos) throw error::EFatal("Mismatched curly brackets");
    outcome.warnings[id] = message.substr(start, close - start);
}

void move_counted(Outcome& outcome, const std::string& id, const std::string& version,
                  const std::string& domain) {
    // Only the refusal of this one node is caught, so the caller's loop goes on with the next
    // node. Any other exception ends the whole request.
    try {
        move_object(id, version, domain);
        ++outcome.moved;
    } catch (const errors::copyerror& e) {
        classify(outcome, id, e.text());
    }
}

// Falls back to the id both when the object was not found and when it has no longLabel, so a
// report line never lacks a name.
std::string label_of(const tqlquery::Select& labels, const std::string& id) {
    const tqlquery::Object* object = labels.find_result_opt(id);
    if (object == nullptr) return id;
    return object->get_string_opt("longLabel", id);
}

// Sends the update and awaits it; the new version, or the status through
// failed.
int32_t update_one(const std::string& id, const std::string& version,
                   const protocol::Property& property, std::string& newVersion) {
    // Declared before the request that gets its address, so that it is destroyed after it.
    MessageList lines;
    auto* update = new CgiUpdate(id, version, {property}, &lines);
    Held held(update);
    const int32_t status = session().execute(*update, false);
    // The caller's string stays untouched on a failure; use it only after status 0.
    if (status == 0) newVersion = update->newVersion();
    return status;
}

// The second round, after the user confirmed the warnings. AlertGroup references are cleared
// first, then NodeClasses, and the moves come last, so a clearing that fails throws before any
// node has been moved.
void proceed(Outcome& outcome, const std::vector<selection_entry_t>& selection,
             const std::string& domain) {
    const std::vector<std::string> clearNodes = posted_ids("clear_nodes");
    const std::vector<std::string> clearChecks = posted_ids("clear_checks");
    const std::vector<std::string> clearClasses = posted_ids("clear_for_nodeclasses");

    OwnedSelect current;
    // The select stays unset when there is nothing to clear; the loop that reads it then has no
    // turns.
    if (!clearChecks.empty()) {
        current = send_select(clearChecks, ".");
        (void)await_select(*current);
    }

    const std::set<std::string> listed(clearNodes.begin(), clearNodes.end());
    // Maps each node to be moved to its newest known version. Only ids that are both posted and
    // part of the selection get in, so a posted id from outside the selection has no version here
    // and cannot be moved.
    std::map<std::string, std::string> moveMap;
    for (const auto& [id, version] : selection) {
        if (listed.count(id) != 0) moveMap[id] = version;
    }

    for (const std::string& id : clearChecks) {
        const std::string version = current->find_result(id).version();
        protocol::Property property;
        const auto moving = moveMap.find(id);
        // A node that moves itself gets the property encoded without a value.
        if (moving != moveMap.end()) {
            tql::encode(property, "alertGroup", kObjectIdType);
        } else {
            // The objects that stay keep a reference, to the root's group.
            tql::encode(property, "alertGroup", kObjectIdType, std::string("0.2"));
        }
        std::string newVersion;
        // For a moving node the map's version counts, not the one just looked up, because the map
        // is what the later steps continue from.
        const int32_t status = update_one(id, moving != moveMap.end() ? moving->second : version,
                                          property, newVersion);
        if (status != 0)
            throw error::EFatal("Error clearing AlertGroup: " +
                                std::string(tql::errorText(status)));
        // Every update gives the node a new version. A node with both kinds of reference goes from
        // the selection's version to a second one here, to a third after its NodeClasses are
        // cleared, and is moved with that third one. Without this line the next update would name
        // an outdated version.
        if (moving != moveMap.end()) moving->second = newVersion;
    }

    for (const std::string& id : clearClasses) {
        // Unlike the AlertGroup loop, this one accepts only nodes that are being moved, since the
        // version is taken from the map and nowhere else.
        const auto moving = moveMap.find(id);
        if (moving == moveMap.end()) {
            throw error::EFatal("Node to have it's nodeclasses cleared cannot be found");
        }
        protocol::Property property;
        // An empty list replaces the whole set of classes, including those the new domain could
        // see.
        tql::encode(property, "nodeClasses", kObjectSetType, std::list<std::string>{});
        std::string newVersion;
        const int32_t status = update_one(id, moving->second, property, newVersion);
        if (status != 0) {
            throw error::EFatal("Error clearing NodeClasses: " +
                                std::string(tql::errorText(status)));
        }
        moving->second = newVersion;
    }

    for (const std::string& id : clearNodes) {
        const auto moving = moveMap.find(id);
        if (moving == moveMap.end()) throw error::EFatal("Wierd error");
        // A refusal here is recorded like one of the first round, so it may lead to another
        // warning page.
        move_counted(outcome, id, moving->second, domain);
    }
}

// A growing line of one warned object: its label and the objects named.
struct Line {
    std::string text;
    int count = 0;
    // The head is written only once: adding web1 with ping and then web1 with disk gives "web1:
    // ping, disk" and a count of 2. The count later chooses between singular and plural.
    void add(const std::string& head, const std::string& item) {
        text += count == 0 ? head + ": " + item : ", " + item;
        ++count;
    }
};

// Turns the bracketed lists into sentences and prepares the second round. A first pass splits the
// lists, counts the references by property and collects the ids whose labels are needed; a second
// pass, once the labels are loaded, builds the lines and the ids to clear.
void explain_warnings(cgi::messagebox& box, const cgi::pagepath& page, const Outcome& outcome,
                      const std::vector<selection_entry_t>& selection) {
    std::map<std::string, std::vector<Reference>> entries;
    std::vector<std::string> labelRoots;
    int alertCount = 0;
    int classCount = 0;
    int otherCount = 0;
    for (const auto& [id, list] : outcome.warnings) {
        std::vector<std::string> parts;
        splitToVector(parts, list, ',', true);
        labelRoots.push_back(id);
        for (const std::string& part : parts) {
            const std::size_t colon = part.find(':');
            if (colon == std::string::npos) throw error::EFatal("No colon in error message");
            // "12.3:alertGroup" gives object 12.3 and property alertGroup. The split is at the
            // first colon.
            Reference reference{part.substr(0, colon), part.substr(colon + 1)};
            if (reference.property == "alertGroup") {
                ++alertCount;
            } else if (reference.property == "nodeClasses") {
                ++classCount;
            } else {
                ++otherCount;
            }
            labelRoots.push_back(reference.object);
            entries[id].push_back(std::move(reference));
        }
    }

    std::vector<std::string> selected;
    for (const auto& [id, version] : selection) {
        (void)version;
        selected.push_back(id);
    }
    // Sent ahead of the label query and awaited only near the end, so the server can work on it
    // meanwhile. It covers the whole selection, including nodes that were moved without trouble.
    OwnedSelect versions = send_select(selected, ".");
    const tqlquery::Select& labels = select_now(labelRoots, ".[longLabel]");

    std::vector<std::string> clearNodes;
    std::vector<std::string> clearChecks;
    std::vector<std::string> clearClasses;
    std::vector<Line> alertLines;
    std::vector<std::string> classLines;
    std::vector<std::string> otherLines;
    for (const auto& [id, list] : outcome.warnings) {
        (void)list;
        const std::string nodeLabel = label_of(labels, id);
        clearNodes.push_back(id);
        Line alert;
        Line classes;
        Line other;
        for (const Reference& reference : entries[id]) {
            const std::string objectLabel =
                reference.object == id ? "The node itself" : label_of(labels, reference.object);
            if (reference.property == "alertGroup") {
                clearChecks.push_back(reference.object);
                alert.add(nodeLabel, objectLabel);
            } else if (reference.property == "nodeClasses") {
                // The second round looks these ids up among the nodes being moved and throws for
                // one it does not find there.
                clearClasses.push_back(reference.object);
                classes.add(nodeLabel, objectLabel);
            } else {
                other.add(nodeLabel, objectLabel + ": \"" + reference.property + "\"");
            }
        }
        if (alert.count != 0) alertLines.push_back(alert);
        if (classes.count != 0) classLines.push_back(classes.text);
        if (other.count != 0) otherLines.push_back(other.text);
    }

    // Only alertGroup and nodeClasses references can be cleared from here. A single other property
    // therefore ends the page early, without hidden fields and without a button to proceed, even
    // if clearable references were found as well.
    if (otherCount != 0) {
        box.add(text("Not all nodes were moved. Some property values are illegal in new domain."));
        box.add(text(otherCount == 1 ? "The failing property is:" : "The failing properties are:"));
        for (const std::string& line : otherLines) box.add(text(line));
        box.setPrimaryButton(cgi::pagepath("1.2", page), 1);
        return;
    }

    if (!alertLines.empty()) {
        const bool one = alertCount == 1;
        box.add(text(std::to_string(alertCount) + " node" + (one ? " has" : "s have") +
                     " references to AlertGroups, which are not visible in the domain, to which " +
                     (one ? " it is" : " they are") +
                     " about to be moved.  If you proceed, these references will be cleared."));
        box.add(text(one ? "The affected node is:" : "The affected Nodes are:"));
        for (const Line& line : alertLines) {
            box.add(text(line.text + (line.count == 1
                                          ? " will have its AlertGroup reference cleared."
                                          : " will have their AlertGroup references cleared.")));
        }
    }
    if (!classLines.empty()) {
        const bool one = classCount == 1;
        box.add(text(std::to_string(classCount) + " node" + (one ? " has" : "s have") +
                     " references to NodeClasses, which are not visible in the domain, to which " +
                     (one ? " it is" : " they are about") +
                     " to be moved.  If you proceed, these references will be cleared."));
        box.add(text(one ? "The affected node is:" : "The affected Nodes are:"));
        for (const std::string& line : classLines) {
            box.add(text(line + " will have its NodeClasses reference cleared."));
        }
    }
    auto* hidden = new cgi::joined;
    // The field names are those proceed reads, and clear_nodes is also what tells move_page that
    // this is the second round.
    hidden->add(new cgi::GenericHidden("clear_nodes", join_escaped_list(clearNodes, ',')));
    hidden->add(new cgi::GenericHidden("clear_checks", join_escaped_list(clearChecks, ',')));
    hidden->add(
        new cgi::GenericHidden("clear_for_nodeclasses", join_escaped_list(clearClasses, ',')));
    box.add(hidden);

    // The select has to be complete before its results are read below.
    if (await_select(*versions) != 0) {
        throw error::EFatal("Could not look up new versions of objects to be moved");
    }
    std::string fresh;
    // Builds the list to store as id:version pairs separated by blanks, such as "12.3:5 12.4:9".
    // An object no longer found is left out, so the second round does not try it.
    for (const std::string& id : selected) {
        const tqlquery::Object* object = versions->find_result_opt(id);
        if (object == nullptr) continue;
        if (!fresh.empty()) fresh += ' ';
        fresh += object->id() + ":" + object->version();
    }
    // The same page is called again, with the old selection parameter replaced by the number of
    // the list stored above; the versions in it are the current ones.
    cgi::pagepath again = page;
    again.removeParameter("selection");
    again.setParameter("selstore", std::to_string(store_selection(fresh)));
    box.setPrimaryButton(again, 1);
    box.setSecondaryButton(cgi::pagepath("1.2", page), 6);
}

cgi::content* move_page(const cgi::pagepath& page,
                        const std::vector<selection_entry_t>& selection) {
    cgi::thePage.setRefresh(-1, "");
    const std::string domain = page_id(page, "domain");
    if (!comquery::writesGranted()) {
        // A link without the session's form token (a bookmark, one from
        // before a new login) moves nothing; the domain choice again makes
        // one that carries it.
        auto* refused = new cgi::messagebox("Move failed", cgi::messagebox::error);
        refused->add(text("Nothing was moved: the link did not carry this session's form token "
                          "(it may come from an older page or another site). Choose the domain "
                          "again."));
        cgi::pagepath choose = page.prefix(1);
        choose.removeParameter("domain");
        refused->setPrimaryButton(choose, 1);
        return refused;
    }
    Outcome outcome;
    // The presence of the field decides, not its content.
    if (cgi::hasFormValue("clear_nodes")) {
        proceed(outcome, selection, domain);
    } else {
        for (const auto& [id, version] : selection) move_counted(outcome, id, version, domain);
    }
    // A move refused for an object already in the domain (the page loaded
    // again after it moved, or a move made meanwhile elsewhere) is done.
    int already = 0;
    if (!outcome.failures.empty()) {
        // The ids are copied first because the loop below erases from the map they come from.
        std::vector<std::string> failed;
        for (const auto& [id, message] : outcome.failures) failed.push_back(id);
        const tqlquery::Select& parents = select_now(failed, ".[parentId]");
        for (const std::string& id : failed) {
            const tqlquery::Object* object = parents.find_result_opt(id);
            // A node that cannot be read or has no parent stays a failure; only a parent equal to
            // the target domain turns the refusal into a node already there.
            if (object == nullptr || !object->has("parentId") || object->is_null("parentId") ||
                object->get_object("parentId") != domain)
                continue;
            outcome.failures.erase(id);
            ++already;
        }
    }

    // The worst result gives the title: a failure before a warning, a warning before success. This
    // comes after the nodes already in the domain were taken out, so a reloaded page on which
    // every node had already moved reports success.
    cgi::messagebox* box = nullptr;
    if (!outcome.failures.empty()) {
        box = new cgi::messagebox("Move failed", cgi::messagebox::error);
    } else if (!outcome.warnings.empty()) {
        box = new cgi::messagebox("Move warnings", cgi::messagebox::warning);
    } else {
        box = new cgi::messagebox("Move successful", cgi::messagebox::info);
    }
    if (outcome.moved != 0) {
        box->add(text("Successfully moved " + std::to_string(outcome.moved) + " node" +
                      (outcome.moved == 1 ? "" : "s")));
    }
    if (already != 0) {
        box->add(text(std::to_string(already) +
                      (already == 1 ? " node was already" : " nodes were already") +
                      " in the domain"));
    }
    if (!outcome.failures.empty()) {
        // Collected anew, since the earlier list may still hold ids that were erased from the
        // failures.
        std::vector<std::string> failed;
        for (const auto& [id, message] : outcome.failures) failed.push_back(id);
        const tqlquery::Select& labels = select_now(failed, ".[longLabel]");
        for (const auto& [id, message] : outcome.failures) {
            box->add(text("Could not move: " + label_of(labels, id) + ": " + message));
        }
    }
    // explain_warnings sets the buttons itself, as they depend on whether the user can proceed.
    if (!outcome.warnings.empty()) {
        explain_warnings(*box, page, outcome, selection);
    } else {
        box->setPrimaryButton(cgi::pagepath("1.2", page), 1);
    }
    return box;
}

}  // namespace

// A move is an update of parentId alone. Success returns silently and every refusal becomes a
// copyerror whose text is what classify later examines.
void move_object(const std::string& id, const std::string& version, const std::string& parent) {
    protocol::Property property;
    tql::encode(property, "parentId", kObjectIdType, parent);
    MessageList lines;
    Held update(new CgiUpdate(id, version, {property}, &lines));
    const int32_t status = session().execute(*update, false);
    if (status == 0) return;
    // The heading line is dropped, so that of "Updating: Node" and "MOVE_ERR{12.3:alertGroup}" the
    // second one is thrown. Without this the marker would be lost and the warning reported as a
    // plain failure.
    if (!lines.empty() && lines.front().rfind("Updating:", 0) == 0) lines.pop_front();
    if (!lines.empty() && !lines.front().empty()) throw errors::copyerror(lines.front());
    throw errors::copyerror("Updating: " + tql::errorString(status) + " hejsa");
}

cgi::content* move_selection(const cgi::pagepath& page,
                             const std::vector<selection_entry_t>& selection) {
    for (const auto& [id, version] : selection) {
        (void)version;
        (void)tqlquery::idLiteral(id);
    }
    // The selector gets page.child(1) as the page for the chosen domain. Elements count from zero,
    // so that page has depth 5 with element(4) equal to 1 and reaches move_page below.
    if (page.depth() == 4) {
        // A node of a domain above the login's own, or any node for a login
        // without the right to change nodes, is one it may read but not
        // move: the not-allowed page, as an object it may not see, instead
        // of destinations the server would refuse.
        if (!cgi::may_change_class("Node")) cgi::not_found_error();
        for (const auto& [id, version] : selection) {
            (void)version;
            // One node that may not be changed turns the whole selection away; there is no partial
            // move at this step.
            if (!cgi::changeable(id, "Node")) cgi::not_found_error();
        }
        return domain_selector(page, page.child(1));
    }
    if (page.depth() >= 5 && page.element(4) == 1) return move_page(page, selection);
    cgi::interface_error();
}

}  // namespace nodeconfig
