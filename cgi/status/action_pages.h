// The status pages that act on a node or on the objects ticked in one of
// its lists, and the comment pop-up of the status icons.
//
// Every page that changes the server's data does so only in a run whose
// form token the request road accepted: the confirmation boxes post it with
// their form, and the query layer refuses the write of any other run, which
// the page frame shows as its error page. Object ids taken from the request
// must be object ids (digits and full stops) before any request is made of
// them; anything else ends the page with error::EParseError.
#pragma once

#include "cgi/pagepath.h"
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

}  // namespace cgi::status
