// Auto-discovery (1.2.7.1, 1.2.7.2) and node-class auto assignment
// (1.2.7.3, 1.2.7.4): a NetworkScan made from its template or naming the
// nodes, and the pages that show its progress, refreshing themselves with a
// growing interval until the scanner is done.
#include <set>

#include "cgi/admin/admin_pages.h"
#include "cgi/comquery.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "tql/value_codec.h"

namespace admin {

namespace {

constexpr uint32_t kText = 6;
constexpr uint32_t kObjectSet = 8;

comquery::Session& session() { return *cgi::requestSession(); }

// A port list longer than a text the server can be sent is the user's to
// shorten: told on the form, as the server's own checks of the list are.
void checkPortList(PostedProperties& properties, MessageList& errors, MessageList&) {
    for (const protocol::Property& p : properties) {
        if (p.name != "ports" || tql::holdsNull(p)) continue;
        std::string ports;
        tql::decode(p, kText, ports);
        if (ports.size() > kMaxTextLength)
            errors.emplace_back("The list of TCP ports to be scanned may be at most " +
                                std::to_string(kMaxTextLength) + " characters long.");
    }
}

tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

bool hasText(const tqlquery::Object& object, const char* name) {
    return object.has(name) && !object.is_null(name) && !object.get_text(name).empty();
}

// The ids of a parameter of ids separated by blanks, each checked.
std::vector<std::string> idList(const std::string& text) {
    std::vector<std::string> ids;
    splitToVector(ids, text, ' ', false);
    for (const std::string& id : ids) (void)tqlquery::idLiteral(id);
    return ids;
}

void applyRefreshBackoff(const cgi::pagepath& path) {
    const std::string given = path.getParameter("timeout");
    const uint32_t t = given.empty() ? 0 : parseUnsigned(given);
    const uint32_t next = next_refresh_interval(t);
    cgi::pagepath target = path;
    target.setParameter("timeout", std::to_string(next));
    cgi::thePage.setRefreshTarget(target);
    cgi::thePage.setRefresh(static_cast<int32_t>(next), "");
}

cgi::tabular* progressBox(uint32_t progress, const std::string& alt) {
    auto* box = new cgi::tabular(false, "100%");
    auto* row = new cgi::tabline();
    row->add(new cgi::image(cgi::images::networkScanProgress, alt), 1, 5, 0, "40", "");
    row->add(new cgi::progressbar(static_cast<int32_t>(progress)), 1, 1, 0, "", "");
    box->addLine(row);
    return box;
}

cgi::tabline* setupRow(const std::string& label, cgi::content* value) {
    auto* row = new cgi::tabline();
    row->add(new cgi::textfield(label), 1, 2, 1, "0%", "");
    row->add(value, 1, 2, 0, "", "");
    return row;
}

}  // namespace

uint32_t next_refresh_interval(uint32_t t) {
    if (t == 0) return 2;
    const uint32_t doubled = 2u * t;
    // Unsigned arithmetic: a huge t wraps, as the interval is 32 bits.
    return doubled > 30 ? 30 : doubled;
}

std::string spaced_ports(const std::string& ports) {
    std::string out;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        out += ports[i];
        if (ports[i] == ',' &&
            (i + 1 >= ports.size() || !std::isspace(static_cast<unsigned char>(ports[i + 1])))) {
            out += ' ';
        }
    }
    return out;
}

cgi::content* yes_no_image(const std::string& property, const tqlquery::Object& object) {
    if (object.get_bool(property)) return new cgi::image(cgi::images::checkboxChecked, "Yes");
    return new cgi::image(cgi::images::checkboxUnchecked, "No");
}

cgi::content* networkscan_create(const cgi::pagepath& path) {
    if (path.depth() > 4) {
        if (path.element(4) == 2) return networkscan_status(path);
        cgi::interface_error();
    }
    const std::string domain = domain_or_session(path, "domain");
    // The community is a secret that the server sends only when it is
    // named: named, the form offers its fields for the scan's community.
    const tqlquery::Object& holder =
        answered(send_select(domain, ". > NetworkScan#![snmpCommunity]")).find_result(domain);
    // The server hands out a template only where the session may make the
    // object: none is the page of a domain this login may not change.
    if (holder.children().empty()) cgi::not_found_error();
    if (holder.children().size() != 1) {
        throw error::EFatal("Wrong number of childrento domain object in networkscan_create");
    }
    EditTarget target(cgi::pagepath("1.2", path));
    target.setSuccessPage(cgi::pagepath("1.2.7.1.2", path), "networkscan");
    target.setDomainArg("domain");
    // The page scans a range, never existing nodes, and the layout offers
    // no field for them: the set goes with the create empty, since the
    // server takes a missing one for null and refuses it.
    protocol::Property noNodes;
    tql::encode(noNodes, "nodes", kObjectSet, std::list<std::string>());
    return generic_object_edit_single(*holder.children().front(), path, target, checkPortList,
                                      {noNodes}, "");
}

cgi::content* networkscan_status(const cgi::pagepath& path) {
    const std::string id = page_id(path, "networkscan");
    // The community comes only when named (a secret); the page shows no
    // more than whether the scan has one.
    const char* const query = "NetworkScan$![snmpCommunity] > NetworkScanWork[progress]";
    const tqlquery::Object* scan =
        id.empty() ? nullptr : answered(send_select(id, query)).find_result_opt(id);
    if (scan == nullptr) throw cgi::NewPage(cgi::pagepath("1.2", path));
    uint32_t progress = 0;
    if (!scan->children().empty()) {
        const tqlquery::Object& work = *scan->children().front();
        if (work.has("progress") && !work.is_null("progress"))
            progress = work.get_unsigned("progress");
    }
    auto* table = new cgi::tabular(false, "600");
    table->addLine(new cgi::fullline(new cgi::textfield("Auto-discovery running"), true));
    if (progress > 99) throw cgi::NewPage(cgi::pagepath("1.2", path));
    applyRefreshBackoff(path);
    table->newLine();
    table->add(new cgi::textfield(
        "The IP address range specified below is now being scanned for nodes. You can proceed "
        "doing other things, and the scan will run in the background. Running scans are visible "
        "from the normal tree overview"));
    table->newLine();
    table->add(progressBox(progress, "Auto-discovery"), 1);
    table->addLine(new cgi::fullline(new cgi::textfield("Scanning setup"), true));

    bool range = false;
    if (hasText(*scan, "ipRangeBegin") && hasText(*scan, "ipRangeEnd")) {
        range = true;
        table->addLine(setupRow("IP address range:",
                                new cgi::textfield(scan->get_text("ipRangeBegin") + " to " +
                                                   scan->get_text("ipRangeEnd"))));
    }
    std::list<std::string> nodes;
    if (scan->has("nodes") && !scan->is_null("nodes")) scan->get_objectset("nodes", nodes);
    if (!nodes.empty()) {
        const std::vector<std::string> roots(nodes.begin(), nodes.end());
        tqlquery::Select& named = answered(send_select(roots, ".[longLabel]"));
        std::vector<const tqlquery::Object*> found;
        for (const auto& [rootId, object] : named.results()) found.push_back(object.get());
        const tqlquery::ObjectOrder order("longLabel", true);
        std::stable_sort(found.begin(), found.end(),
                         [&order](const tqlquery::Object* a, const tqlquery::Object* b) {
                             return order(*a, *b);
                         });
        bool first = true;
        for (const tqlquery::Object* node : found) {
            const std::string label = first ? (range ? "Additional nodes:" : "Nodes:") : "";
            first = false;
            table->addLine(
                setupRow(label, new cgi::textfield(node->get_string_opt("longLabel", ""))));
        }
    }
    const std::pair<const char*, const char*> services[] = {
        {"Scan using ICMP (Ping):", "icmp"}, {"Scan using HTTP:", "http"},
        {"Scan using HTTPS:", "https"},      {"Scan using SMTP:", "smtp"},
        {"Scan using POP3:", "pop3"},        {"Scan using POP3S:", "pop3s"},
        {"Scan using IMAP:", "imap"},        {"Scan using IMAPS:", "imaps"},
        {"Scan using FTP:", "ftp"},          {"Scan using DNS:", "dns"},
    };
    for (const auto& [label, property] : services) {
        table->addLine(setupRow(label, yes_no_image(property, *scan)));
    }
    const bool snmp = hasText(*scan, "snmpCommunity");
    table->addLine(
        setupRow("Scan using SNMP:", snmp ? new cgi::image(cgi::images::checkboxChecked, "Yes")
                                          : new cgi::image(cgi::images::checkboxUnchecked, "No")));
    table->addLine(setupRow("Additional TCP ports:",
                            new cgi::textfield(spaced_ports(scan->get_string_opt("ports", "")))));
    table->newLine();
    table->add(
        new cgi::link(cgi::pagepath("1.2", path), new cgi::image(cgi::images::okButton, "OK")), 1);
    return table;
}

cgi::content* networkscan_abort(const cgi::pagepath& path) {
    const std::string id = page_id(path, "networkscan");
    const tqlquery::Object& scan = answered(send_select(id, ".!")).find_result(id);
    return generic_object_delete_single(scan, path, EditTarget(cgi::pagepath("1.2", path)), {},
                                        false);
}

cgi::content* nodeclass_autoassign(const cgi::pagepath& path) {
    if (path.depth() > 4) {
        if (path.element(4) == 2) return nodeclass_autoassign_progress(path);
        cgi::interface_error();
    }
    const std::string domain = domain_or_session(path, "domain");
    const std::string text = path.getParameter(path.element(3) == 4 ? "nodes" : "node");
    if (text.empty()) cgi::interface_error();
    const std::vector<std::string> ids = idList(text);
    if (ids.empty()) cgi::interface_error();
    // A scan of a node above the login's domain, or one filed there, is
    // the server's to refuse: the page says so before offering to start it.
    if (!cgi::changeable(domain) || !cgi::changeable_all(ids)) cgi::not_found_error();

    PostedProperties properties;
    protocol::Property p;
    tql::encode(p, "ipRangeBegin", kText);
    properties.push_back(p);
    tql::encode(p, "ipRangeEnd", kText);
    properties.push_back(p);
    tql::encode(p, "nodes", kObjectSet, std::list<std::string>(ids.begin(), ids.end()));
    properties.push_back(p);
    tql::encode(p, "snmpCommunity", kText, std::string("*"));
    properties.push_back(p);
    MessageList messages;
    CgiCreate create(domain, "NetworkScan", properties, &messages);
    // A link that does not carry the session's form token (one from a mail,
    // a bookmark or another site) starts no scan.
    const bool granted = comquery::writesGranted();
    const int32_t status = granted ? executeRequest(create) : -1;
    if (status != 0) {
        // A refusal (a login that may only read, say) is the user's to read
        // on the page, not a fault of the interface.
        MessageList errors;
        if (granted) {
            reportRequestErrors(status, messages, errors);
        } else {
            errors.emplace_back(
                "The link did not carry this session's form token (it may come from an older "
                "page or another site): open the auto assignment again from the node's page.");
        }
        auto* box = new cgi::messagebox("Auto assignment failed!", cgi::messagebox::error);
        auto* list = new cgi::ulist;
        for (const std::string& error : errors) list->add(new cgi::textfield(error));
        box->add(new cgi::joined{
            new cgi::textfield("The operation failed with the following error:"), list});
        box->setPrimaryButton(cgi::pagepath(path.element(3) == 4 ? "1.2" : "1.2.2.8", path), 1);
        cgi::thePage.setRefresh(-1, "");
        return box;
    }
    cgi::pagepath progress = path.child(2);
    progress.setParameter("networkscan", create.newId());
    return nodeclass_autoassign_progress(progress);
}

cgi::content* nodeclass_autoassign_progress(const cgi::pagepath& path) {
    const std::vector<std::string> ids = idList(path.getParameter("networkscan"));
    const bool several = path.element(3) == 4;
    const cgi::pagepath finished(several ? "1.2" : "1.2.2.8", path);
    if (ids.empty()) throw cgi::NewPage(finished);
    const std::set<std::string> roots(ids.begin(), ids.end());
    OwnedSelect select(new tqlquery::Select(roots, "NetworkScan$! > NetworkScanWork[progress]", 0));
    session().send(*select);
    tqlquery::Select& scans = answered(std::move(select));
    if (scans.results().empty()) throw cgi::NewPage(finished);
    uint32_t progress = 0;
    for (const auto& [id, scan] : scans.results()) {
        for (const auto& work : scan->children()) {
            if (work->className() != "NetworkScanWork" || !work->has("progress") ||
                work->is_null("progress")) {
                continue;
            }
            progress = std::max(progress, work->get_unsigned("progress"));
        }
    }
    progress = std::min<uint32_t>(progress, 100);
    auto* table = new cgi::tabular(false, "600");
    table->addLine(new cgi::fullline(new cgi::textfield("Auto assignment running"), true));
    applyRefreshBackoff(path);
    table->newLine();
    table->add(new cgi::textfield(several ? "The nodes are now having nodeclasses auto assigned"
                                          : "A node is now having nodeclasses auto assigned"));
    table->newLine();
    table->add(progressBox(progress, "Auto assignment"), 1);
    return table;
}

}  // namespace admin
