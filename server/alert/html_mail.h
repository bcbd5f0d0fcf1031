// The HTML body of an alert or downtime-warning mail: the facts of the text
// mail as a table of labelled rows with status lamps, names as links into
// the web interface, and the sections of actions, log lines, problem
// description and summary. Every image it shows goes into the image map.
#pragma once

#include <string>

#include "common/select_tree.h"
#include "server/alert/path_selection.h"
#include "server/alert/status_text.h"

namespace alert {

struct Composer;

// Replaces html; subject is the title, ending closes the body.
void generate_html_mail(const NotificationEntry& entry, std::string& html, ImageMap& images,
                        const std::string& subject, const tql::select_result_t& target,
                        const tql::select_result_t& targetRoot,
                        const tql::select_result_t& recipientRoot, const std::string& ending,
                        Composer& composer);

}  // namespace alert
