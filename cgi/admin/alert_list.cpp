#include "cgi/admin/alert_list.h"

#include <utility>

#include "cgi/admin/admin_pages.h"
#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/status/node_pages.h"
#include "cgi/status/overview.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/time_text.h"

namespace admin {

namespace {

constexpr uint32_t kEnumStatus = 0x10005;
// Sub-domains and nodes with more problems than this stay one row.
constexpr uint32_t kExpandLimit = 20;

const char* const kCheckTypeProperties = "snmpType, remoteType, checkType, isSpecialArrayEntry";

const tqlquery::Object* childOfClass(const tqlquery::Object& object, const char* className) {
    for (const auto& child : object.children()) {
        if (child->className() == className) return child.get();
    }
    return nullptr;
}

uint32_t enumOf(const tqlquery::Object& object, const char* name) {
    if (!object.has(name) || object.is_null(name)) return 0;
    return object.get_enum(name, kEnumStatus);
}

uint32_t unsignedOf(const tqlquery::Object& object, const char* name) {
    if (!object.has(name) || object.is_null(name)) return 0;
    return object.get_unsigned(name);
}

comquery::Session& session() { return *cgi::requestSession(); }

cgi::content* nameCell(const tqlquery::Object& object, const cgi::pagepath& path,
                       const NodeClassHierarchy& hierarchy, const std::string& title,
                       const cgi::pagepath* target, const std::vector<cgi::content*>* extra) {
    return cgi::status::name_table(object, path, hierarchy, title, target, nullptr, extra);
}

cgi::pagepath alertPageFor(const cgi::pagepath& path, const std::string& domainId) {
    cgi::pagepath target("1.6", path);
    target.setParameter("domain", domainId);
    return target;
}

}  // namespace

bool node_may_hold_checks_of(uint32_t mode, uint32_t alerts, uint32_t warnings,
                             std::size_t badChecks) {
    // The counts hold the checks in alert and in warning; a bad check they
    // leave out is in downtime, dependent, or not active.
    const bool uncounted = badChecks > std::size_t(alerts) + warnings;
    switch (mode) {
        case kModeAlert:
            return alerts != 0 || uncounted;
        case kModeWarning:
            return warnings != 0 || uncounted;
        default:
            return uncounted;
    }
}

bool status_matches_mode(uint32_t status, uint32_t mode) {
    switch (mode) {
        case kModeAlert:
            return status == 13;
        case kModeWarning:
            return status == 12;
        case kModeDowntime:
            return status == 2 || status == 4 || status == 6 || status == 8;
        default:
            return false;
    }
}

bool node_worst_is_bad(uint32_t worst) {
    return worst == 2 || worst == 4 || worst == 6 || worst == 8 || worst == 12 || worst == 13;
}

bool domain_status_matches(const tqlquery::Object& info, uint32_t mode) {
    const uint32_t values[] = {enumOf(info, "checkin"), enumOf(info, "system"),
                               enumOf(info, "network")};
    // The domain's worst states hide a check in warning behind the alerts
    // of its node and every downtime behind anything worse, so these two
    // lists would open every such domain and bring back each of its nodes
    // to keep none. Its status also counts the nodes and exports below it
    // that hold a check, a check-in or a state in warning, and in scheduled
    // downtime: with none, opening it shows nothing. A status without the
    // counts (a view's own query) opens as before.
    const auto holdsNone = [&info](const char* holders) {
        return info.has(holders) && !info.is_null(holders) && info.get_unsigned(holders) == 0;
    };
    if (mode == kModeDowntime) return !holdsNone("downtimeHolders");
    if (mode == kModeWarning && holdsNone("warnHolders")) return false;
    for (uint32_t v : values) {
        if (mode == kModeWarning && (v == 12 || v == 13)) return true;
        if (mode == kModeAlert && v == 13) return true;
    }
    return false;
}

AlertListResolver::AlertListResolver(const cgi::pagepath& path, uint32_t flags,
                                     const std::string& domainId,
                                     const NodeClassHierarchy& hierarchy)
    : path_(path), flags_(flags), hierarchy_(hierarchy) {
    comquery::Session& s = session();
    // With no list to fill there is nothing to ask.
    if (flags_ == 0) return;
    // A forged id ends the page before anything is sent.
    (void)tqlquery::idLiteral(domainId);
    // The chain query finds the domains strictly below the session's
    // domain; the session's own domain is its one-object chain.
    const bool own = domainId == s.domainId();
    const std::string query =
        own ? std::string(".[name, treeLabel, infoUrl, comment]")
            : "Domain*[name] > Domain[name, treeLabel, infoUrl, comment] { id = " +
                  tql_quote_literal(domainId) + " }";
    OwnedSelect chain = send_select(s.domainId(), query);
    await_select(*chain);
    const tqlquery::Object* at = chain->find_result_opt(s.domainId());
    // The domain is not this login's nor one below it: the link names no
    // domain whose alerts it may see.
    if (at == nullptr) cgi::not_found_error();
    std::string names;
    while (at->id() != domainId) {
        if (at->children().size() != 1) {
            throw error::EFatal("Not one children to domain in AlertListResolver");
        }
        if (at->id() != s.domainId()) {
            if (!names.empty()) names += '.';
            names += at->get_text("name");
        }
        at = at->children().front().get();
    }
    if (at->id() != s.domainId()) {
        if (!names.empty()) names += '.';
        names += at->get_text("name");
    }
    AlertListEntry entry;
    entry.domainId = domainId;
    const cgi::pagepath target = alertPageFor(path_, domainId);
    entry.domainWidget = nameCell(*at, path_, hierarchy_, "", &target, nullptr);
    entry.namePath = names;
    if (flags_ & kModeAlert) alerts_.push_back(entry);
    if (flags_ & kModeWarning) warnings_.push_back(entry);
    if (flags_ & kModeDowntime) downtime_.push_back(entry);
    keep_for_page(std::move(chain));
}

AlertListResolver::AlertListResolver(const cgi::pagepath& path, uint32_t flags,
                                     const tqlquery::Object* view,
                                     const NodeClassHierarchy& hierarchy)
    : path_(path), flags_(flags), hierarchy_(hierarchy) {
    if (view != nullptr) extractAllRelevantObjects(*view, AlertListEntry{});
}

AlertList& AlertListResolver::listOf(uint32_t mode) {
    if (mode == kModeAlert) return alerts_;
    if (mode == kModeWarning) return warnings_;
    return downtime_;
}

bool AlertListResolver::shouldIncludeObject(const std::string& className,
                                            const tqlquery::Object* info, uint32_t mode) const {
    if (className == "Domain") return domain_status_matches(*info, mode);
    if (className == "Node") return node_worst_is_bad(enumOf(*info, "worst"));
    if (className == "Check" || className == "CheckAccumulation" || className == "DomainExport") {
        return status_matches_mode(enumOf(*info, "status"), mode);
    }
    throw error::EFatal("shouldIncludeObject called with class = " + className);
}

void AlertListResolver::extractAllRelevantObjects(const tqlquery::Object& object,
                                                  const AlertListEntry& parent) {
    const std::string& cls = object.className();
    AlertListEntry entry;
    const tqlquery::Object* info = nullptr;
    if (cls == "Domain") {
        info = fillDomainEntry(entry, object, parent);
    } else if (cls == "Node") {
        info = fillNodeEntry(entry, object, parent);
    } else if (cls == "Check") {
        info = fillCheckEntry(entry, object, parent, false);
    } else if (cls == "CheckAccumulation") {
        info = fillCheckEntry(entry, object, parent, true);
    } else if (cls != "CheckGroup") {
        throw error::EFatal("Unhandled class in extractAllRelevantObjects: " + cls);
    }
    if (object.numbers().count(1) != 0) {
        if (info == nullptr) throw error::EFatal("Found tagged object without info child");
        for (uint32_t mode : {kModeAlert, kModeWarning, kModeDowntime}) {
            if ((flags_ & mode) && shouldIncludeObject(cls, info, mode)) {
                listOf(mode).push_back(entry);
            }
        }
        return;
    }
    for (const auto& child : object.children()) {
        extractAllRelevantObjects(*child, cls == "CheckGroup" ? parent : entry);
    }
}

void AlertListResolver::resolve() {
    for (;;) {
        for (AlertList* list : {&alerts_, &warnings_, &downtime_}) {
            for (AlertListEntry& entry : *list) prepareQuery(entry);
        }
        if (queries_.empty()) return;
        for (uint32_t mode : {kModeAlert, kModeWarning, kModeDowntime}) {
            AlertList& list = listOf(mode);
            for (Position at = list.begin(); at != list.end();) at = expandEntry(list, at, mode);
        }
        // The widgets made in the pass point into the answers.
        for (auto& [id, select] : queries_) keep_for_page(std::move(select));
        queries_.clear();
    }
}

void AlertListResolver::prepareQuery(AlertListEntry& entry) {
    if (entry.done) return;
    if (!entry.checkId.empty() || !entry.exportId.empty()) {
        entry.done = true;
        return;
    }
    if (!entry.nodeId.empty()) {
        if (queries_.count(entry.nodeId) != 0) return;
        std::string ids;
        for (const std::string& id : entry.checkIds) {
            if (id == entry.nodeId) continue;
            if (!ids.empty()) ids += ", ";
            ids += "\"" + id + "\"";
        }
        const std::string p = kCheckTypeProperties;
        const std::string children =
            " > (ScoreInfo[status] | CheckSummary[result] | ActionConnection { active = true })";
        const std::string query = "Node > CheckGroup*- > (Check[longLabel," + p +
                                  ", infoUrl, comment] { id in { " + ids + " } }" + children +
                                  "| Check > CheckAccumulation[longLabel, treeLabel, " + p +
                                  ", infoUrl, comment] { id in { " + ids + "} }" + children + ")";
        queries_[entry.nodeId] = send_select(entry.nodeId, query);
        return;
    }
    if (queries_.count(entry.domainId) != 0) return;
    queries_[entry.domainId] = send_select(
        entry.domainId,
        "Domain > (Domain[name, treeLabel, infoUrl, comment]     > "
        "StatusInfo[countAlert,countWarn,worst,checkin,system,network,warnHolders,"
        "downtimeHolders]   | Node[name, label, "
        "treeLabel, nodeClasses, infoUrl, comment]     > (NodeSummary[badChecks, lastCheckin]      "
        " "
        "| StatusInfo[countAlert, countWarn, worst, checkin])  | DomainExport[treeLabel, infoUrl, "
        "comment] > ScoreInfo[status])");
}

tqlquery::Select* AlertListResolver::awaited(const std::string& id) {
    auto found = queries_.find(id);
    if (found == queries_.end()) return nullptr;
    tqlquery::Select& select = *found->second;
    if (select.state() != comquery::Request::kAnswered) await_select(select);
    return &select;
}

AlertListResolver::Position AlertListResolver::expandEntry(AlertList& list, Position at,
                                                           uint32_t mode) {
    if (at->done) return std::next(at);
    if (!at->checkId.empty()) {
        at->done = true;
        return std::next(at);
    }
    if (!at->nodeId.empty()) return expandNode(list, at, mode);
    if (!at->domainId.empty()) return doExpandDomain(list, at, mode);
    return std::next(at);
}

AlertListResolver::Position AlertListResolver::doExpandDomain(AlertList& list, Position at,
                                                              uint32_t mode) {
    tqlquery::Select* select = awaited(at->domainId);
    if (select == nullptr) throw error::EFatal("Couldn't get query for domain " + at->domainId);
    const tqlquery::Object* domain = select->find_result_opt(at->domainId);
    if (domain == nullptr) {
        at->done = true;
        if (status_matches_mode(at->status, mode)) return std::next(at);
        return list.erase(at);
    }
    const AlertListEntry& d = *at;
    for (const auto& child : domain->children()) {
        if (child->className() != "Domain") continue;
        AlertListEntry entry;
        const tqlquery::Object* info = fillDomainEntry(entry, *child, d);
        if (info == nullptr)
            throw error::EFatal("No statusinfo found for domain in doExpandDomain");
        if (!domain_status_matches(*info, mode)) continue;
        if (mode == kModeAlert) {
            if (unsignedOf(*info, "countAlert") > kExpandLimit) entry.done = true;
        } else if (mode == kModeWarning) {
            if (unsignedOf(*info, "countWarn") > kExpandLimit) entry.done = true;
        }
        list.insert(at, std::move(entry));
    }
    for (const auto& child : domain->children()) {
        if (child->className() != "Node") continue;
        AlertListEntry entry;
        const tqlquery::Object* info = fillNodeEntry(entry, *child, d);
        if (info == nullptr) throw error::EFatal("No scoreinfo for Node in doExpandDomain");
        if (!node_worst_is_bad(enumOf(*info, "worst"))) continue;
        const uint32_t a = unsignedOf(*info, "countAlert");
        const uint32_t w = unsignedOf(*info, "countWarn");
        if ((mode == kModeAlert && a > kExpandLimit) ||
            (mode == kModeWarning && w > kExpandLimit)) {
            entry.done = true;
        }
        // A node is asked for its checks only when its counts say it may
        // have some for this list: a domain of thousands of nodes in alert
        // costs the warning and downtime lists no select per node. Without
        // such checks the node stays for its own check-in alone, as its
        // expansion would leave it.
        if (!entry.done && !node_may_hold_checks_of(mode, a, w, entry.checkIds.size())) {
            if (!status_matches_mode(entry.checkinStatus, mode)) continue;
            entry.done = true;
            entry.checkIds.clear();
        }
        if (entry.done && a + w != 0) {
            if (!entry.statusText.empty()) entry.statusText += " - ";
            entry.statusText +=
                "Alert checks: " + std::to_string(a) + ", Warn checks: " + std::to_string(w);
        }
        list.insert(at, std::move(entry));
    }
    for (const auto& child : domain->children()) {
        if (child->className() != "DomainExport") continue;
        AlertListEntry entry;
        const tqlquery::Object* info = fillExportEntry(entry, *child, d);
        if (status_matches_mode(enumOf(*info, "status"), mode)) list.insert(at, std::move(entry));
    }
    return list.erase(at);
}

AlertListResolver::Position AlertListResolver::expandNode(AlertList& list, Position at,
                                                          uint32_t mode) {
    tqlquery::Select* select = awaited(at->nodeId);
    if (select == nullptr) throw error::EFatal("Couldn't get query for " + at->nodeId);
    const tqlquery::Object* node = select->find_result_opt(at->nodeId);
    if (node != nullptr) {
        for (const auto& check : node->children()) {
            AlertListEntry entry;
            const tqlquery::Object* info = fillCheckEntry(entry, *check, *at, false);
            if (info != nullptr && status_matches_mode(enumOf(*info, "status"), mode)) {
                list.insert(at, std::move(entry));
            }
            for (const auto& sub : check->children()) {
                if (sub->className() == "CheckAccumulation") {
                    expandAccumulation(list, at, *sub, *at, mode);
                }
            }
        }
    }
    if (status_matches_mode(at->checkinStatus, mode)) {
        at->done = true;
        // The row reports the node's own check-in problem.
        at->checkIds.clear();
        return std::next(at);
    }
    return list.erase(at);
}

void AlertListResolver::expandAccumulation(AlertList& list, Position before,
                                           const tqlquery::Object& object,
                                           const AlertListEntry& node, uint32_t mode) {
    AlertListEntry entry;
    const tqlquery::Object* info = fillCheckEntry(entry, object, node, true);
    if (info != nullptr && status_matches_mode(enumOf(*info, "status"), mode)) {
        list.insert(before, std::move(entry));
    }
}

const tqlquery::Object* AlertListResolver::fillDomainEntry(AlertListEntry& entry,
                                                           const tqlquery::Object& object,
                                                           const AlertListEntry& parent) {
    entry.namePath = parent.namePath;
    if (!entry.namePath.empty()) entry.namePath += '.';
    entry.namePath += object.get_text("name");
    entry.domainId = object.id();
    const cgi::pagepath target = alertPageFor(path_, object.id());
    entry.domainWidget = nameCell(object, path_, hierarchy_, "", &target, nullptr);
    entry.done = false;
    const tqlquery::Object* info = childOfClass(object, "StatusInfo");
    if (info != nullptr) {
        entry.status = enumOf(*info, "worst");
        entry.statusText = "Alert nodes: " + std::to_string(unsignedOf(*info, "countAlert")) +
                           ", Warn nodes: " + std::to_string(unsignedOf(*info, "countWarn"));
    }
    return info;
}

const tqlquery::Object* AlertListResolver::fillNodeEntry(AlertListEntry& entry,
                                                         const tqlquery::Object& object,
                                                         const AlertListEntry& parent) {
    entry.domainWidget = parent.domainWidget;
    entry.domainId = parent.domainId;
    entry.namePath = parent.namePath;
    entry.nodeId = object.id();
    std::vector<cgi::content*> extra;
    if (cgi::status::use_java_enabled()) {
        cgi::pagepath tool("1.25", path_);
        tool.setParameter("la_node", object.get_string_opt("name", ""));
        tool.setParameter("la_label", object.get_string_opt("label", ""));
        tool.setParameter("la_domain", parent.namePath);
        const tqlquery::Object* user = cgi::current_user();
        tool.setParameter("la_username", user ? user->get_string_opt("name", "") : "");
        auto* picture = new cgi::MouseOverImage(&cgi::images::toolAppletSmall, "Launch");
        picture->cssClass = "tals";
        extra.push_back(new cgi::ToolLink(
            tool, new cgi::ToolTip(picture,
                                   "Launch tool applet used for performing work on the "
                                   "node from this browser host.")));
    }
    cgi::pagepath target("1.1.1", path_);
    target.setParameter("domain", parent.domainId);
    target.setParameter("node", object.id());
    entry.nodeWidget =
        nameCell(object, path_, hierarchy_, "", &target, extra.empty() ? nullptr : &extra);
    const tqlquery::Object* summary = childOfClass(object, "NodeSummary");
    const tqlquery::Object* info = childOfClass(object, "StatusInfo");
    if (summary != nullptr && info != nullptr) {
        entry.status = enumOf(*info, "worst");
        entry.checkinStatus = enumOf(*info, "checkin");
        entry.checkIds.clear();
        if (summary->has("badChecks") && !summary->is_null("badChecks")) {
            summary->get_objectset("badChecks", entry.checkIds);
        }
        entry.statusText.clear();
        if (entry.checkinStatus > 3) {
            if (!summary->has("lastCheckin") || summary->is_null("lastCheckin")) {
                entry.statusText = "Node never checked in";
            } else {
                entry.statusText = "Agent is late - last checkin: " +
                                   timeAgo(cgi::requestTime() - summary->get_time("lastCheckin"));
            }
        }
    }
    entry.done = false;
    return info;
}

const tqlquery::Object* AlertListResolver::fillCheckEntry(AlertListEntry& entry,
                                                          const tqlquery::Object& object,
                                                          const AlertListEntry& parent,
                                                          bool accumulation) {
    entry.domainWidget = parent.domainWidget;
    entry.domainId = parent.domainId;
    entry.namePath = parent.namePath;
    entry.nodeWidget = parent.nodeWidget;
    entry.nodeId = parent.nodeId;
    const tqlquery::Object* score = childOfClass(object, "ScoreInfo");
    const tqlquery::Object* summary = childOfClass(object, "CheckSummary");
    if (score == nullptr || summary == nullptr) {
        if (!accumulation) {
            entry.status = 1;
            return score;
        }
        throw error::EFatal("Missing ScoreInfo or CheckSummary of accumulation " + object.id());
    }
    entry.checkWidget = nameCell(object, path_, hierarchy_, object.get_string_opt("longLabel", ""),
                                 nullptr, nullptr);
    entry.checkId = object.id();
    entry.status = enumOf(*score, "status");
    if (!summary->has("result") || summary->is_null("result")) {
        entry.statusText = "No data present";
    } else {
        entry.statusText = summary->get_text("result");
    }
    return score;
}

const tqlquery::Object* AlertListResolver::fillExportEntry(AlertListEntry& entry,
                                                           const tqlquery::Object& object,
                                                           const AlertListEntry& parent) {
    if (object.children().size() != 1) throw error::EFatal("Not exactly 1 child of DomainExport");
    const tqlquery::Object* score = object.children().front().get();
    entry.status = enumOf(*score, "status");
    entry.domainWidget = parent.domainWidget;
    entry.domainId = parent.domainId;
    entry.namePath = parent.namePath;
    entry.exportId = object.id();
    entry.exportWidget = nameCell(object, path_, hierarchy_, "", nullptr, nullptr);
    entry.statusText = export_last_state(object.id()).first;
    entry.done = true;
    return score;
}

}  // namespace admin
