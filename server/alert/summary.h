// The summary section of alert mails: the node's other checks in an
// unknown state and its other failed checks, each with its status, comment,
// links and explanation; the comment hover box and the two-column
// information table of the HTML mail.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/select_tree.h"
#include "server/alert/status_text.h"

namespace alert {

struct Composer;
using tree_t = tql::select_result_t;

// target is the alerted object, node its node (the target for a node
// alert), domain the node's innermost domain.
void generate_summary(std::string& out, ImageMap& images, const tree_t& target, const tree_t& node,
                      const tree_t& domain, const tree_t& recipientRoot, bool html,
                      Composer& composer);
void generate_summarytable_header(std::string& out, ImageMap& images, const std::string& title,
                                  bool html);
void generate_summarytable_lines(std::string& out, ImageMap& images, const std::set<tql::id_t>& ids,
                                 const tree_t& group, const tree_t& node, const tree_t& domain,
                                 const tree_t& recipientRoot, bool html, Composer& composer);
void generate_summarytable_line(std::string& out, ImageMap& images, const tree_t& row,
                                const tree_t& node, const tree_t& domain,
                                const tree_t& recipientRoot, bool html, Composer& composer);
// The comment icon with the comment in a hover box between prefix and
// suffix; empty when the object has no comment.
std::string comment_tooltip(const tree_t& object, ImageMap& images, const tree_t& recipientRoot,
                            const std::string& prefix, const std::string& suffix,
                            Composer& composer);
// Rows of (label, value): a row without value is a heading, one without
// label spans the table.
void generate_info_table(std::string& out,
                         const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace alert
