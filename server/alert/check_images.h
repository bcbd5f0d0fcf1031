// One graph of a check's measurements in an HTML alert mail: the series of
// one time window drawn by the graph library as a PNG, put into the mail's
// image map as "graph" + its number, with a caption above it.
#pragma once

#include <cstdint>
#include <string>

#include "common/select_tree.h"
#include "server/alert/status_text.h"

namespace alert {

struct Composer;

// A data request answered with an error status raises
// errors::object_not_found (the notification is dropped); one that fails
// otherwise leaves a short paragraph.
void generate_check_image(std::string& html, ImageMap& images, const tql::select_result_t& check,
                          int32_t number, int64_t start, int64_t end, int32_t period,
                          const tql::select_result_t& recipientRoot, Composer& composer);

}  // namespace alert
