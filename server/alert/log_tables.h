// The newest entries of a log check's incident log in an alert mail: a
// plain listing in the text mail, a table with status lamps in the HTML
// mail.
#pragma once

#include <cstdint>
#include <string>

#include "common/select_tree.h"
#include "queues/messages.h"
#include "server/alert/status_text.h"

namespace alert {

struct Composer;

// Appends the section for the lines newest entries of the object's series
// under indexProperty; a failed read is logged and leaves a short text.
void generate_log_table(std::string& out, ImageMap& images, const tql::select_result_t& check,
                        uint32_t lines, bool html, uint32_t indexProperty,
                        const tql::select_result_t& recipientRoot, Composer& composer);
void generate_text_log_table(std::string& out, const tsdb::interval_vector& entries,
                             const tql::select_result_t& recipientRoot);
void generate_html_log_table(std::string& out, ImageMap& images,
                             const tsdb::interval_vector& entries,
                             const tql::select_result_t& recipientRoot);

}  // namespace alert
