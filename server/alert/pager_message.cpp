/*
 * Compares the status a notification was made for with the one the database holds now, read from
 * the ScoreInfo child of the object, so that a page about a past state is dropped.
 */
#include "server/alert/pager_message.h"

#include "common/class_names.h"
#include "common/logging.h"
#include "server/alert/composer.h"
#include "server/alert/trees.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace alert {

bool pager_alert_gen(const NotificationEntry& entry, Composer& composer) {
    if (entry.kind != 0) return true;
    try {
        auto root =
            tqlutil::selectOne(tql::rootDomainId(), select_target(entry.object), 0, composer.link);
        // Thrown to the catch below, so a missing object gives false; other database errors reach
        // the caller.
        if (!root) throw errors::object_not_found("Could not find id to alert for");
        if (root->children.size() != 1)
            error::assertFail("Unexpected TQL result for check " +
                              tql::id_t::toString(entry.object));
        const tree_t* target = findById(entry.object, *root);
        const tree_t* score =
            target == nullptr ? nullptr : directChildOfClass(*target, classid::ScoreInfo);
        if (score == nullptr) error::assertFail("No score info children in pager_alert_gen");
        const auto current = static_cast<int32_t>(tql::numberOf(score->getProperty(cprop::status)));
        if (logEnabled(64))
            log_message("Comparing job status " + std::to_string(entry.status) +
                            " with current status " + std::to_string(current),
                        64);
        // A job made for status 2 is dropped when the ScoreInfo reads 1 and also when it reads 3:
        // only equality counts.
        return entry.status == current;
    } catch (const errors::object_not_found& e) {
        log_message("Error generating alert: " + e.text());
        return false;
    }
}

}  // namespace alert
