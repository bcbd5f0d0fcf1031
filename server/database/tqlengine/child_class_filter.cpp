/*
 * Gathers the class numbers a step can match, following the later steps of a recursive one, and
 * answers membership for each half.
 */
#include "server/database/tqlengine/child_class_filter.h"

#include "server/database/tqlengine/object_handler.h"

namespace tqlengine {

void ChildClassFilter::add(const tql::select_node_t& step) {
    Classes& half = (step.flags & kTemplateStep) != 0 ? templates_ : ordinary_;
    if (step.class_ == kAnyClass) {
        // Once any is set the numbers no longer matter; one inserted later does no harm, because
        // contains tests any first.
        half.any = true;
        half.numbers.clear();
    } else {
        half.numbers.insert(step.class_);
    }
    if ((step.flags & kRecursiveStep) == 0) return;
    for (const auto& next : step.next) add(*next);
    for (const auto& next : step.cond_next) add(*next);
}

bool ChildClassFilter::isEmpty(Half half) const {
    const Classes& c = of(half);
    return !c.any && c.numbers.empty();
}

bool ChildClassFilter::contains(Half half, uint32_t classNumber) const {
    const Classes& c = of(half);
    return c.any || c.numbers.count(classNumber) != 0;
}

}  // namespace tqlengine
