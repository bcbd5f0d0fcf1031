// The entries of the report pages in index.cgi: the status pages hand 1.1.8
// and below to the report page of a template.
#pragma once

namespace cgi {

void install_report_pages();

}  // namespace cgi
