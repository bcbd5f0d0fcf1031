// The query requests of the database server: selects (with their
// registration as subscriptions), creates, updates, deletes and the
// retirement of deleted-object records. Each answers its sender with its
// reply type and the request's serial; a request from queue -1 (made inside
// the server) gets no answer. Query-language errors and database anomalies
// of the work become error replies: the error's code (14 for an anomaly)
// with one detail entry {3, text}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "common/utime.h"
#include "queues/event.h"
#include "queues/messages.h"

namespace dbms {

// Where the handlers' messages go: the process's queue unless a test sets
// another sink (an empty one restores the queue).
using MessageSink = std::function<void(const queues::event&)>;
void setMessageSink(MessageSink sink);
void sendMessage(const queues::event& e);

// The category of the server's optional debugging lines.
inline constexpr uint32_t kLogDbmsDebug = 2;

// The detail entry of a failure reply.
tql::message_list failureDetails(const std::string& text);

// Group commit of creates. Off (the default), a create's transaction ends
// synchronously and its answer goes at once. On (the server's loop), it ends
// without waiting for the disk and its answer is held: the loop lets the
// creates that arrive close together share one journal flush, after which
// releaseCreateAnswers sends their answers, so that none is answered before
// it is durable.
void setGroupedCreates(bool on);
// While answers are held, the selects and subscribers' notices that show
// an object of a held create are held with them (sendMessage), and so is
// what follows one of those under the same serial.
// The number of messages held for the next flush.
size_t heldCreateAnswers();
// Flushes the journal and sends the held answers, in the order of their
// creates, then what was held with them, in the order it was sent.
void releaseCreateAnswers();
// After a failed flush of the journal, just before the process ends: the
// held creates that the flush was to make durable are refused (the engine
// has taken them back), the others answered; nothing held with them goes.
void refuseUndurableCreates(const std::string& text);
// An object made by the create that runs (the hook of created objects
// tells): while its answer is held, no select or notice shows it.
void noteCreatedObject(const tql::id_t& id);

void ev_tql_select(queues::event& e);
void ev_tql_create(queues::event& e);
void ev_tql_update(queues::event& e);
void ev_tql_delete(queues::event& e);
void ev_retire_deleted(queues::event& e);

// Runs one select and sends exactly one RETURN_TQL_SELECT to the requester
// with the serial; subscription id 0 is no subscription. Its duration.
utime evaluateSelect(queues::queue_t requester, const std::vector<tql::id_t>& rootIds,
                     const tql::select_node_t* pattern, int32_t flags, int64_t minEvalInterval,
                     int32_t subscriptionId, int32_t serial);

// The roots as the slow-select and slow-patch lines show them.
std::string rootsText(const std::vector<tql::id_t>& rootIds);

}  // namespace dbms
