// The action sections of alert mails: the agent actions of a node with
// links that run them through the web interface, and a check's action
// connections, each in HTML and in plain text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/select_tree.h"
#include "server/alert/status_text.h"

namespace alert {

struct Composer;
using tree_t = tql::select_result_t;
using ActionRows = std::vector<std::pair<std::string, std::string>>;

// "Actions on this node:" with one row per action check; nothing without a
// web-interface address or an action group.
void generate_actions(std::string& out, ImageMap& images, const tree_t& node, const tree_t& domain,
                      const tree_t& recipientRoot, bool html, Composer& composer);
void generate_actions_table_html(std::string& out, const std::string& header1,
                                 const std::string& header2, const ActionRows& rows);
void generate_actions_table_text(std::string& out, const ActionRows& rows);
// One action connection of a check; actionCheck null when the action is
// gone.
void generate_action_connection_row(std::string& out, ImageMap& images, const tree_t& domain,
                                    const tree_t& node, const tree_t& check,
                                    const tree_t& connection, const tree_t* actionCheck,
                                    const tree_t& recipientRoot, bool html, Composer& composer);
// "Actions for this check:" with the check's connections by their order.
void generate_action_conns(std::string& out, ImageMap& images, const tree_t& domain,
                           const tree_t& node, const tree_t& check, const tree_t& recipientRoot,
                           bool html, Composer& composer);

}  // namespace alert
