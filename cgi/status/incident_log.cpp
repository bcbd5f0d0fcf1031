#include <string>

#include "cgi/logtable/log_table.h"
#include "cgi/query_parser.h"
#include "cgi/status/node_pages.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"

namespace cgi::status {

content* incident_log_page(const pagepath& current, const std::string& parameter) {
    const std::string objectId = current.getParameter(parameter);
    // The id reaches the server as the root of the log's requests.
    (void)tqlquery::idLiteral(objectId);
    int32_t first = 0;
    int32_t last = 0;
    int32_t offset = 0;
    int32_t count = 0;
    tabular* log = log_table(current, first, last, offset, count, objectId, "tsdbIncident", false);
    log->cssClass = "collapsed";
    log->setSpacing(0, 4);

    tabular* navigation = log_navigation(current, first, last, true);
    return (new joined())->add(log)->add(navigation);
}

}  // namespace cgi::status
