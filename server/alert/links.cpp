/*
 * Builds web interface addresses by joining a base address, a page number in path, the ids of the
 * objects concerned and the recipient's keys. start opens the query string, each link builder adds
 * its own parameters, and recipientKeys ends it. Object ids go in as they are, being decimal
 * numbers joined by dots, while the user name and domain path pass through percentEncode. Nothing
 * is kept between calls.
 */
#include "server/alert/links.h"

#include "render/kvml/kvml.h"
#include "server/alert/trees.h"

namespace alert {

namespace {

std::string id(const tree_t& x) { return tql::id_t::toString(x.id); }

// A base that already has a query is continued with "&": "ui" becomes "ui?", but "ui?lang=en"
// becomes "ui?lang=en&". A second "?" would be read as part of the preceding value.
std::string start(const std::string& base) {
    return base + (base.find('?') == std::string::npos ? "?" : "&");
}

// The result begins with "&", so it can only follow a first parameter.
std::string recipientKeys(const tree_t& recipientRoot) {
    const auto [path, user] = find_domain_and_username(recipientRoot);
    return "&username=" + percentEncode(requiredString(*user, cprop::name)) +
           "&tld=" + percentEncode(path);
}

}  // namespace

std::string percentEncode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: as a negative char, a byte above 127 would make c >> 4 a negative
    // index into kHex. Byte C3 gives "C" from its high half and "3" from its low half, hence
    // "%C3".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string link_domain(const std::string& base, const tree_t& domain,
                        const tree_t& recipientRoot) {
    return start(base) + "path=1.1" + "&domain=" + id(domain) + recipientKeys(recipientRoot);
}

std::string link_node(const std::string& base, const tree_t& node, const tree_t& domain,
                      const tree_t& recipientRoot) {
    return start(base) + "path=1.1.1" + "&domain=" + id(domain) + "&node=" + id(node) +
           recipientKeys(recipientRoot);
}

std::string link_domain_export(const std::string& base, const tree_t& domainExport,
                               const tree_t& domain, const tree_t& recipientRoot) {
    return start(base) + "path=1.1.12" + "&domain=" + id(domain) + "&domexp=" + id(domainExport) +
           recipientKeys(recipientRoot);
}

std::string link_check(const std::string& base, const tree_t& check, const tree_t& node,
                       const tree_t& domain, const tree_t& recipientRoot) {
    return start(base) + "path=1.1.1.1" + "&domain=" + id(domain) + "&node=" + id(node) +
           "&check=" + id(check) + recipientKeys(recipientRoot);
}

std::string link_acknowledge(const std::string& base, const tree_t& check, const tree_t& node,
                             const tree_t& domain, const tree_t& recipientRoot) {
    return start(base) + "path=1.1.1.2" + "&id=" + id(check) + "&domain=" + id(domain) +
           "&node=" + id(node) + "&func=ack" + recipientKeys(recipientRoot);
}

std::string link_execute_action(const std::string& base, const tree_t& node, const tree_t& domain,
                                const tree_t& actionCheck, const tree_t& recipientRoot,
                                bool anchor) {
    const std::string url = start(base) + "path=1.1.10.1" + "&action=" + id(actionCheck) +
                            "&domain=" + id(domain) + "&node=" + id(node) +
                            recipientKeys(recipientRoot);
    // Inside the tag the URL becomes an attribute value and contains "&", so it goes through
    // htmlQuote; the bare form is returned unescaped.
    if (!anchor) return url;
    return "<a href=" + htmlQuote(url) + ">[Execute action]</a>";
}

std::string link_check_actions(const std::string& base, const tree_t& domain, const tree_t& node,
                               const tree_t& check, const tree_t* actionCheck,
                               const tree_t& recipientRoot) {
    std::string url = start(base) + "path=1.1.1.20";
    if (actionCheck != nullptr) url += ".1&action=" + id(*actionCheck);
    return url + "&domain=" + id(domain) + "&node=" + id(node) + "&check=" + id(check) +
           recipientKeys(recipientRoot);
}

std::string link_object_comment(const std::string& base, const tree_t& object,
                                const tree_t& recipientRoot) {
    // Without this test an empty base would give a link that starts at "?path".
    if (base.empty()) return {};
    return start(base) + "path=1.1.9" + "&obj=" + id(object) + recipientKeys(recipientRoot);
}

}  // namespace alert
