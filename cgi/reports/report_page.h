// The report page of one template (1.1.8): its name, the state of a
// generation (a progress bar and a page that reloads itself after 2, 4, 8
// and then every 16 seconds while the generator works), the link that
// orders a new generation, the generated reports with their operations,
// and the link to the change log. report_page also dispatches the pages
// below it (1.1.8.1 to 1.1.8.6).
#pragma once

#include <cstdint>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {

content* report_page(const pagepath& path);
// 1.1.8.4: the result viewer in comment-editing mode.
content* report_result_edit(const pagepath& path);

// The next refresh interval in seconds after one of `previous` (the
// "refresh" parameter): 1 when absent, empty or below 1, else twice it,
// at most 16. A text that is no decimal integer raises error::EParseError.
int32_t next_report_refresh(const std::string& previous);

}  // namespace cgi
