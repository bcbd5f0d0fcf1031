// The link between the score keeper (kelvun-alarm, queue 5) and the
// database: the score status it reports back, the lowering of the fire
// flag of objects whose action was carried out, and a person's
// acknowledgement or score reset passed on to the score keeper.
#pragma once

#include "queues/event.h"

namespace dbms {

// SET_STATUS: stored for an object with its ScoreInfo child; sends nothing.
void ev_set_status(queues::event& e);
// CLEAR_FIRE_FLAG: one version stamp for the whole list; a failing object
// is logged and the next one is cleared.
void ev_clear_fire_flag(queues::event& e);
// USER_ACKNOWLEDGE_ALERT: stamps lastAcknowledge and tells the score
// keeper, unless the update raised.
void ev_user_acknowledge_alert(queues::event& e);
// USER_RESET_SCORE: only passed on; the database does not change.
void ev_user_reset_score(queues::event& e);

}  // namespace dbms
