/*
 * Reads ids from the request or the session and builds the wizard's class query around one of
 * them. The two id readers call idLiteral only for its check and return the plain id, leaving the
 * quoting to the query.
 */
#include "cgi/reports/wizard_support.h"

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"

namespace cgi::reports {

std::string idParameter(const pagepath& path, const std::string& name) {
    const std::string id = path.getParameter(name);
    (void)tqlquery::idLiteral(id);
    return id;
}

std::string wizardDomain(const pagepath& path) {
    std::string id = path.getParameter("domain");
    // The fallback comes before the check, so the session's id is checked too.
    if (id.empty()) id = requestSession()->domainId();
    (void)tqlquery::idLiteral(id);
    return id;
}

OwnedSelect selectClassHierarchy(const std::string& domainId, bool labels) {
    const std::string classStep = labels ? "NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon]"
                                         : "NodeClass[inheritsFrom, autoPromote]";
    return send_select(requestSession()->rootId(),
                       "Domain* > (Domain${id = " + tql_quote_literal(domainId) + "} > " +
                           classStep + " : " + classStep + ")");
}

}  // namespace cgi::reports
