/*
 * Gives the node configuration pages their checked parameters, their selects and their property
 * tests. Ids pass through tqlquery::idLiteral before they are used, and each select is awaited and
 * then handed over to the page, which is why callers may hold plain references to the answers.
 */
#include "cgi/nodeconfig/page_support.h"

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "common/errors.h"

namespace nodeconfig {

namespace {

constexpr uint32_t kTypeMask = 0x1FFFF;
constexpr uint32_t kActionType = 9;
constexpr uint32_t kAttributeBits = 0x20000 | 0x80000 | 0x200000;
constexpr uint32_t kInheritedBit = 0x80000000u;

}  // namespace

comquery::Session& session() {
    comquery::Session* s = cgi::requestSession();
    if (s == nullptr) error::assertFail("the node configuration pages need the request's session");
    return *s;
}

std::string page_id(const cgi::pagepath& page, const std::string& name) {
    std::string id = page.getParameter(name);
    // Called for its check alone; the literal is dropped and the plain id returned. An empty
    // parameter skips the check and comes back empty.
    if (!id.empty()) (void)tqlquery::idLiteral(id);
    return id;
}

std::string page_domain(const cgi::pagepath& page) {
    std::string domain = page_id(page, "domain");
    return domain.empty() ? session().domainId() : domain;
}

cgi::pagepath check_list_page(const cgi::pagepath& page) { return cgi::pagepath("1.2.2.4", page); }

tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

tqlquery::Select& select_now(const std::string& root, const std::string& query) {
    return answered(send_select(root, query));
}

tqlquery::Select& select_now(const std::vector<std::string>& roots, const std::string& query) {
    return answered(send_select(roots, query));
}

std::vector<std::string> checked_ids(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) (void)tqlquery::idLiteral(id);
    return ids;
}

std::string quoted(const std::string& id) { return "\"" + id + "\""; }

bool is_overridden_property(const protocol::Property& property) {
    return (property.type & kTypeMask) != kActionType && (property.type & kAttributeBits) == 0 &&
           (property.type & kInheritedBit) == 0;
}

bool is_copyable_property(const protocol::Property& property) {
    // Unlike the test above, this lets bit 17 and inherited values through: type 0x80000006 is
    // copyable but not overridden.
    return (property.type & kTypeMask) != kActionType &&
           (property.type & (0x80000 | 0x200000)) == 0;
}

}  // namespace nodeconfig
