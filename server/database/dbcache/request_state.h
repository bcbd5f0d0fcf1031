// The process-wide state of the database server that the object model
// reads while it serves a message: the queue of the program whose message
// is being handled, the user it runs for, and the switch that makes every
// handler built from now on one loaded only for recovery (set while a
// damaged database is read for repair).
#pragma once

#include "queues/queue_names.h"
#include "server/database/mdb/object_ref.h"

namespace dbcache {

// The user a create, update or delete request runs for, while it runs;
// the null node id otherwise.
mdb::NodeId currentUserId();
void setCurrentUserId(mdb::NodeId user);

// The sender's queue while a message is handled; -1 between messages.
queues::queue_t requestSender();
void setRequestSender(queues::queue_t queue);

// Copied into every stored-object handler when it is built: such a handler
// may be read and encoded but never changed.
bool recoveryOnlyLoading();
void setRecoveryOnlyLoading(bool on);

}  // namespace dbcache
