#include "cgi/plans/plan_common.h"
#include "cgi/plans/plan_handlers.h"

namespace plans {

void registerPlanHandlers() {
    // Constructed once; the editor's registry keeps them until exit.
    static WeeklyPlanHandler* weekly = new WeeklyPlanHandler;
    static ExpectedPlanHandler* expected = new ExpectedPlanHandler;
    static UnexpectedPlanHandler* unexpected = new UnexpectedPlanHandler;
    (void)weekly;
    (void)expected;
    (void)unexpected;
}

}  // namespace plans
