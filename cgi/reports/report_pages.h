// The entries of the report pages in index.cgi: the status pages hand 1.1.8
// and below to the report page of a template, the configuration section
// 1.2.5.1 to 1.2.5.3 and below to the report template wizard.
#pragma once

namespace cgi {

void install_report_pages();

}  // namespace cgi
