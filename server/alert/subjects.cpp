/*
 * Builds the subject lines for mails and SMS from the selected trees of the target and its
 * recipient. The mail subject joins status, optional relative domain path and labels, then counts
 * the node's other failing or unknown checks, which may take one more database select. The path is
 * found by following both trees downwards as single chains, from the root to the user and from the
 * root to the target. Missing score or summary children are assertion failures rather than
 * shortened subjects.
 */
#include "server/alert/subjects.h"

#include <set>

#include "common/class_names.h"
#include "common/logging.h"
#include "server/alert/composer.h"
#include "server/alert/status_text.h"
#include "server/alert/trees.h"
#include "tql/property_helpers.h"

namespace alert {

namespace {

constexpr int32_t kDowntimeKind = 2;

using tree_t = tql::select_result_t;

int32_t statusOf(const tree_t& scoreInfo) {
    return static_cast<int32_t>(tql::numberOf(scoreInfo.getProperty(cprop::status)));
}

// A step along a chain: null at a leaf, at a fork or at an empty child slot, which ends the walks
// below.
const tree_t* soleChild(const tree_t& n) {
    if (n.children.size() != 1 || !n.children.front()) return nullptr;
    return n.children.front().get();
}

// An absent or null property counts as an empty set, so a node without such checks simply adds
// nothing to the count.
std::set<tql::id_t> idSet(const tree_t& node, uint32_t property) {
    std::set<tql::id_t> out;
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null) return out;
    tql::object_set_t set;
    p->getObjectSet(set);
    for (const tql::object_ref_t& r : set) out.insert(r.id);
    return out;
}

}  // namespace

std::string generate_sms_subject(int32_t kind, const tree_t& target) {
    // Decided before the score is looked up, so a downtime SMS needs no ScoreInfo child; the mail
    // subject requires one for every kind.
    if (kind == kDowntimeKind) return "Down";
    const tree_t* score = directChildOfClass(target, classid::ScoreInfo);
    if (score == nullptr) error::assertFail("No score info children in generate_sms_subject");
    return status_text(statusOf(*score));
}

// For a target chain of domains Root, Customers, Site1 and then the node, a recipient in Root gets
// "Customers.Site1", one in Customers gets "Site1" and one in Site1 gets an empty path. A
// recipient tree without exactly one child gives an empty path too.
std::string relative_domain_path(const tree_t& target, const tree_t& targetRoot,
                                 const tree_t& recipientRoot) {
    if (recipientRoot.children.size() != 1) return {};
    // The recipient's own domain: the last domain on the way down to the
    // user.
    const tree_t* own = nullptr;
    // Each domain met overwrites the previous one, which leaves the domain closest to the user.
    for (const tree_t* n = &recipientRoot; n != nullptr && n->class_ != classid::User;
         n = soleChild(*n))
        if (n->class_ == classid::Domain) own = n;
    if (own == nullptr) error::assertFail("User root did not contain a domain");

    bool passedDomain = false;
    // The target itself is not examined: a domain has to lie above it.
    for (const tree_t* n = &targetRoot; n != nullptr && n->id != target.id; n = soleChild(*n))
        if (n->class_ == classid::Domain) passedDomain = true;
    if (!passedDomain) error::assertFail("Root did not contain a domain");

    const tree_t* at = &targetRoot;
    while (at != nullptr && at->id != own->id) at = soleChild(*at);
    // The recipient's domain is not on the target's chain, so no relative path exists; the subject
    // is still built, without the prefix.
    if (at == nullptr) {
        log_message("Domain path for subject impossible; user in sibling domain");
        return {};
    }
    std::string path;
    // Starts below the recipient's own domain and stops at the first object that is not a domain,
    // so node and group names stay out of the path.
    for (const tree_t* n = soleChild(*at); n != nullptr && n->class_ == classid::Domain;
         n = soleChild(*n)) {
        if (!path.empty()) path += ".";
        path += requiredString(*n, cprop::name);
    }
    return path;
}

std::string generate_email_subject(int32_t kind, const tree_t& target, const tree_t& targetRoot,
                                   const tree_t& recipientRoot, bool withDomainPath,
                                   Composer& composer) {
    const tree_t* score = directChildOfClass(target, classid::ScoreInfo);
    if (score == nullptr) error::assertFail("No score info children in generate_email_subject");
    std::string prefix =
        withDomainPath ? relative_domain_path(target, targetRoot, recipientRoot) : std::string();
    if (!prefix.empty()) prefix += " - ";
    const std::string status = kind == kDowntimeKind ? "Down" : status_text(statusOf(*score));

    std::string subject;
    const tree_t* node = nullptr;
    if (target.class_ == classid::Check || target.class_ == classid::CheckAccumulation) {
        node = findDomainAndNodeAndOuterGroup(target, targetRoot).node;
        subject = status + " - " + prefix + requiredString(*node, cprop::longLabel) + " - " +
                  requiredString(target, cprop::longLabel);
    } else if (target.class_ == classid::Node) {
        node = &target;
        subject = status + " - " + prefix + requiredString(target, cprop::longLabel);
        if (kind != kDowntimeKind) subject += " - late for checkin";
    } else if (target.class_ == classid::DomainExport) {
        const tql::property_t& gid = target.getProperty(cprop::gid);
        // Returns before the node summary, since this branch sets no node whose other checks could
        // be counted.
        return status + " - " + prefix + tql::gidToString(tql::asGid(gid)) + " sync problem";
    } else {
        throw error::EFatal("Cannot generate email subject for object with class" +
                            tql::className(target.class_));
    }
    // A downtime subject carries no count of other checks, which also saves the select below.
    if (kind == kDowntimeKind) return subject;

    std::unique_ptr<tree_t> fetched;
    const tree_t* summaryNode = nullptr;
    // A node target must already carry its NodeSummary and ScoreInfo children. For a check they
    // are fetched by the node's id; fetched owns that tree and has to outlive the pointers into
    // it.
    if (target.class_ == classid::Node) {
        summaryNode = &target;
    } else {
        fetched = tqlutil::selectOne(node->id, select_node_summary(), 0, composer.link);
        if (!fetched) throw errors::object_not_found("Could not retrieve summary node");
        summaryNode = fetched.get();
    }
    if (summaryNode == nullptr) error::assertFail("summary_node not assigned");
    const tree_t* summary = directChildOfClass(*summaryNode, classid::NodeSummary);
    if (summary == nullptr) error::assertFail("Could not find summary object for node");
    if (directChildOfClass(*summaryNode, classid::ScoreInfo) == nullptr)
        error::assertFail("Could not find scoreinfo object for node");
    std::set<tql::id_t> unknown = idSet(*summary, cprop::unknownChecks);
    std::set<tql::id_t> bad = idSet(*summary, cprop::badChecks);
    // The target and its node are already named in the subject, so only the rest counts: with the
    // target and one more check in the bad set and nothing unknown, the suffix is " (+1 other
    // checks)".
    for (const tql::id_t& id : {target.id, node->id}) {
        unknown.erase(id);
        bad.erase(id);
    }
    const std::size_t others = unknown.size() + bad.size();
    if (others != 0) subject += " (+" + std::to_string(others) + " other checks)";
    return subject;
}

}  // namespace alert
