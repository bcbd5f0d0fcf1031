// The status pages that act on a node or on the objects ticked in one of
// its lists, and the comment pop-up of the status icons.
//
// Every page that changes the server's data does so only in a run whose
// form token the request road accepted: the confirmation boxes post it with
// their form, and the query layer refuses the write of any other run, which
// the page frame shows as its error page. Object ids taken from the request
// must be well-formed object ids (tqlquery::idLiteral) before any request is made of
// them; anything else ends the page with error::EParseError.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/query_requests.h"
#include "cgi/widgets/content.h"

namespace cgi::status {

// 1.1.10: the node's agent actions with an "[Execute]" link each (grey and
// without link while an execution is pending).
content* node_actions(const pagepath& current);
// The confirmation at the element index (1.1.10.1 or 1.1.x.20.1), the
// execution one element deeper: the action is marked and the agent runs it
// at its next check-in.
content* execute_agent_action_page(const pagepath& current, int elementIndex);

// 1.1.9: the comment of the object named by "obj" with where it sits and,
// for a planned-downtime event, until when and by whom; raises
// cgi::ReplaceContent, the pop-up being the whole answer.
[[noreturn]] void comment_popup(const pagepath& current);

// L.2, "Acknowledge / reset / downtime", for the objects posted as "ids"
// (and the URL's "id") and the button pressed (or the URL's "func"): the
// confirmation of an acknowledgement or a score reset, or a switch to the
// downtime editor (L.2.3) or to the history of the objects (L.1). Graphs
// of nothing ticked, and the page opened without a button (its address
// typed or kept), are said in a box of their own. With an
// element at the index the path names the acting page: 1 acknowledges, 2
// resets the scores, 3 opens the downtime editor; each returns to L on
// success.
content* ack_reset_downtime_page(const pagepath& current, int elementIndex);
// The confirmation of a reset of the selected objects' scores: only objects
// that keep a score go into its form.
content* reset_confirmation(const pagepath& current, const tqlquery::Select& select,
                            std::size_t selected);
// L.2.2: resets the scores of the posted objects and deletes the user's
// alert-path usages below them.
content* reset_scores_page(const pagepath& current);
// L.3 asks, L.3.1 resets every score of the node named by "node" and
// deletes the user's alert-path usages anywhere below it. A login the
// server would not let reset them is told so in the page's box, and
// nothing is sent: the server refuses such a reset without saying so.
content* reset_all_scores_page(const pagepath& current);
// Whether the login may reset the scores of the node, as the server judges
// it: with the right to change nodes or to acknowledge alerts, the node in
// its own domain or below. True when no user is loaded (the pages then
// grant every capability).
bool may_reset_node_scores(const std::string& nodeId);
// Appends the object when of that class, then the same for its children,
// depth first; a null object adds nothing.
void collect_objects_of_class(std::vector<const tqlquery::Object*>& out,
                              const tqlquery::Object* object, const std::string& className);

}  // namespace cgi::status
