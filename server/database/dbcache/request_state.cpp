/*
 * Keeps three values in file-local variables, each behind a getter and a setter; a value stays in
 * force until its setter is called again.
 */
#include "server/database/dbcache/request_state.h"

namespace dbcache {

namespace {

queues::queue_t sender = -1;
bool recoveryOnly = false;
mdb::NodeId user{};

}  // namespace

queues::queue_t requestSender() { return sender; }
void setRequestSender(queues::queue_t queue) { sender = queue; }

mdb::NodeId currentUserId() { return user; }
void setCurrentUserId(mdb::NodeId id) { user = id; }

bool recoveryOnlyLoading() { return recoveryOnly; }
void setRecoveryOnlyLoading(bool on) { recoveryOnly = on; }

}  // namespace dbcache
