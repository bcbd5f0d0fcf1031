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

    auto* navigation = new tabular(false, "100%");
    navigation->newLine();
    pagepath latest = current;
    latest.removeParameter("start").removeParameter("stop");
    auto* currentLink = (new MouseOverLink(latest, &images::currentEntries, "Current"))
                            ->setPdaTextLink();
    if (first != 0 && last != 0) {
        pagepath down = current;
        down.setParameter("start", "-1").setParameter("stop", std::to_string(int64_t{first} + 1));
        pagepath up = current;
        up.setParameter("start", std::to_string(last)).setParameter("stop", "-1");
        navigation->add((new MouseOverLink(down, &images::pageDownArrow, "Down"))->setPdaTextLink(),
                        2);
        navigation->add(currentLink, 1);
        navigation->add((new MouseOverLink(up, &images::pageUpArrow, "Up"))->setPdaTextLink(), 3);
    } else {
        navigation->add(currentLink, 1);
    }
    return (new joined())->add(log)->add(navigation);
}

}  // namespace cgi::status
