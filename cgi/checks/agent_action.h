// The page that asks the agent to run one of its actions the next time it
// checks in: a confirmation first, then (its child page) the change that
// marks the action on the server, answered with a redirect to the check
// list, or with the server's refusal in a box.
#pragma once

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

// The change is a write: it is sent only in a run whose form token the
// request road accepted, which the confirmation's OK link carries.
cgi::content* agent_action_execute_page(const cgi::pagepath& page);
