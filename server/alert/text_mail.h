// The plain-text body of an alert or downtime-warning mail: a column of
// labelled facts followed by the comment, actions, log lines, problem
// description and summary.
#pragma once

#include <string>

#include "common/select_tree.h"
#include "server/alert/path_selection.h"

namespace alert {

struct Composer;

// Replaces text.
void generate_text_mail(const NotificationEntry& entry, std::string& text,
                        const tql::select_result_t& target, const tql::select_result_t& targetRoot,
                        const tql::select_result_t& recipientRoot, Composer& composer);

// The "Comment: " block of an object's rich-text comment; nothing without
// one.
void comment_block(std::string& out, const tql::select_result_t& object);

}  // namespace alert
