// The operations below the report page of a template: deleting a generated
// report (1.1.8.2), ordering a new generation (1.1.8.3), mailing a
// generated report (1.1.8.5, the form and its sending step) and the
// template's change log (1.1.8.6). Generating and mailing are the report
// generator's work: these pages only leave a ReportOrder below the
// template or a ReportSendTo below the generated report for it.
#pragma once

#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {

content* report_result_delete(const pagepath& path);
// Never returns: always cgi::NewPage to 1.1.8 with refresh = 1.
[[noreturn]] void report_order(const pagepath& path);
content* report_email_form(const pagepath& path);
content* report_email_send(const pagepath& path);
content* report_change_log(const pagepath& path);

// The addresses of the posted text: split at every comma, semicolon and
// blank, empty pieces dropped, in their order.
std::vector<std::string> split_email_addresses(const std::string& text);
// Whether an address can go into a mail header as it is: no control
// character, no "<" or ">" (which would let a typed text add recipients
// or headers of its own).
bool plain_email_address(const std::string& address);

}  // namespace cgi
