/*
 * Words a notification from trees selected below the root domain. describeNotification fetches the
 * recipient's tree for the path's label, and for an alert calls reasonFor, which fetches the
 * target's tree and phrases it by class. An object that is missing in either tree raises
 * object_not_found, which is caught in one place at the end and turned into a log line and an
 * empty result.
 */
#include "server/alert/description.h"

#include "common/errors.h"
#include "common/logging.h"
#include "common/class_names.h"
#include "common/identifiers.h"
#include "common/property.h"
#include "server/alert/trees.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace alert {

namespace {

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

std::string reasonFor(const NotificationEntry& entry, tqlutil::dbms_link& link) {
    auto root = tqlutil::selectOne(tql::rootDomainId(), select_target(entry.object), 0, link);
    if (!root) throw errors::object_not_found("Could not find object to alert for");
    // One object was asked for, so the root must hold a single branch; another count goes to
    // assertFail instead of being treated as a missing object.
    if (root->children.size() != 1)
        error::assertFail("Unexpected TQL result for check " + idText(entry.object));
    const tree_t* target = findById(entry.object, *root);
    if (target == nullptr) throw errors::object_not_found("Could not find object to alert for");
    const std::string label = stringOr(*target, cprop::longLabel);
    switch (target->class_) {
        case classid::Check:
        case classid::CheckAccumulation: {
            const CheckPlace place = findDomainAndNodeAndOuterGroup(*target, *root);
            // A check labelled Load on node web1 reads as "Load at web1 in" and the domain path;
            // without a node above it the name stays empty.
            const std::string node =
                place.node == nullptr ? std::string() : stringOr(*place.node, cprop::longLabel);
            return label + " at " + node + " in " + place.domainPath;
        }
        case classid::Node:
            return "checkin for " + label + " in " + domainPathTo(*target, *root);
        case classid::DomainExport:
            return "satellite " + tql::gidToString(tql::asGid(target->getProperty(cprop::gid))) +
                   " mounting " + domainPathTo(*target, *root);
        default:
            throw error::EFatal("Cannot generate incident log for object with class " +
                                tql::className(target->class_));
    }
}

}  // namespace

std::string describeNotification(const NotificationEntry& entry, tqlutil::dbms_link& link) {
    try {
        auto recipient =
            tqlutil::selectOne(tql::rootDomainId(), select_recipient(entry.path), 0, link);
        if (!recipient) throw errors::object_not_found("User or alert path not found");
        if (recipient->children.size() != 1)
            error::assertFail("Unexpected TQL result for path " + idText(entry.path));
        const tree_t* path = findById(entry.path, *recipient);
        if (path == nullptr) throw errors::object_not_found("User or alert path not found");
        const std::string label = stringOr(*path, cprop::longLabel);
        switch (entry.kind) {
            case 0:
                // This is the one kind that needs the alerted object; the others get by with the
                // path's label.
                return "Alerting " + label + " because of " + reasonFor(entry, link);
            case 1:
                return "Testing " + label;
            case 2:
                return "Sending downtime warning to " + label;
            case 3:
                return "Sending forecast warning to " + label;
            case 4:
                return "Sending message to " + label;
            default:
                // An unknown kind yields an empty line too, but without a log entry.
                return std::string();
        }
    } catch (const errors::object_not_found& e) {
        log_message("Error generating custom alert: " + e.text());
        return std::string();
    }
}

}  // namespace alert
