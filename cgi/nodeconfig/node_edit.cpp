#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/index/road.h"
#include "cgi/nodeconfig/node_pages.h"
#include "cgi/nodeconfig/page_support.h"
#include "common/errors.h"

namespace nodeconfig {

// The SNMP community is a secret that the server sends only when it is
// named, and then without its value: named, the form offers its fields,
// empty, for a new one.
constexpr const char* kSecrets = "[snmpCommunity]";

cgi::content* node_create(const cgi::pagepath& page) {
    const std::string domain = page_domain(page);
    tqlquery::Object& domainObject =
        select_now(domain, std::string(". > Node#!") + kSecrets).find_result(domain);
    // The server hands out a template only where the session may make the
    // object: none is the page of a domain this login may not change.
    if (domainObject.children().empty()) cgi::not_found_error();
    if (domainObject.children().size() != 1) {
        throw error::EFatal("Wrong number of children to domain object in node_create.");
    }
    tqlquery::Object& nodeTemplate = *domainObject.mutable_children().front();
    // Node classes are chosen on the node's own tab once the node exists.
    nodeTemplate.remove_property("nodeClasses");
    EditTarget target(cgi::pagepath("1.2", page));
    target.setDomainArg("domain");
    return generic_object_edit_single(nodeTemplate, page, target, defaultValidator(), {}, "");
}

cgi::content* node_edit_page(const cgi::pagepath& page, bool remove) {
    const std::string node = page_id(page, "node");
    const tqlquery::Object& nodeObject =
        select_now(node, std::string(".!") + kSecrets).find_result(node);
    if (remove) {
        const EditTarget target(cgi::pagepath("1.2", page));
        return generic_object_delete_single(nodeObject, page, target, {}, false);
    }
    EditTarget target(cgi::pagepath("1.2.2.4", page));
    target.setDomainArg("domain");
    return generic_object_edit_single(nodeObject, page, target, defaultValidator(), {}, "");
}

}  // namespace nodeconfig
