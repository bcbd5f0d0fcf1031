// The two status pages of a domain export, "Summary" (1.1.12) and
// "Incident log" (1.1.13), as the tabs of one view.
#include <ctime>

#include "cgi/admin/admin_pages.h"
#include "cgi/comquery.h"
#include "cgi/data_queries.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/status/node_pages.h"
#include "cgi/style.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/time_text.h"

namespace admin {

namespace {

constexpr uint32_t kEnumStatus = 0x10005;

comquery::Session& session() { return *cgi::requestSession(); }

// A data request that the page sends and awaits itself.
struct OwnedData {
    explicit OwnedData(dataquery::GetLastData* request) : request(request) {}
    ~OwnedData() { request->release(); }
    OwnedData(const OwnedData&) = delete;
    OwnedData& operator=(const OwnedData&) = delete;
    dataquery::GetLastData* request;
};

const tqlquery::Object& exportOf(const cgi::pagepath& path, const std::string& query) {
    const std::string id = path.getParameter("domexp");
    // The id goes to the server as a root; nothing is sent for a forged one.
    if (!id.empty()) (void)tqlquery::idLiteral(id);
    OwnedSelect select = send_select(id, query);
    await_select(*select);
    const tqlquery::Object& found = keep_for_page(std::move(select)).find_only_result();
    // An object of another class has no export's series: asking for them
    // would end the connection rather than answer.
    if (found.className() != "DomainExport") cgi::not_found_error();
    return found;
}

cgi::tabular* borderless(cgi::content* child) {
    auto* table = new cgi::tabular(false, "");
    table->setSpacing(0, 0);
    table->add(child);
    return table;
}

}  // namespace

std::pair<std::string, std::string> export_last_state(const std::string& id) {
    std::pair<std::string, std::string> out{"N/A", "N/A"};
    OwnedData data(new dataquery::GetLastData(id, "tsdbIndex"));
    OwnedSelect select(new tqlquery::Select(id, ".!", 0));
    session().send(*data.request);
    session().send(*select);
    const int32_t status = session().await(*data.request);
    await_select(*select);
    if (status != 0) return out;
    const tqlquery::Object& exportObject = select->find_only_result();
    const protocol::DataInterval* interval = data.request->interval();
    if (interval == nullptr || !interval->data) return out;
    const auto* record = dynamic_cast<const protocol::DataIntervalEnum*>(interval->data.get());
    if (record == nullptr) return out;
    uint32_t value = record->mask;
    uint32_t n = 0;
    while (value > 1) {
        value >>= 1;
        ++n;
    }
    const std::string label = "stateLabel" + std::to_string(n);
    if (exportObject.has(label) && !exportObject.is_null(label)) {
        out.first = exportObject.get_text(label);
    } else {
        out.first = "Unknown (" + std::to_string(n) + ")";
    }
    out.second = timeAgo(static_cast<int64_t>(std::time(nullptr)) - record->start);
    return out;
}

std::string export_last_incident(const std::string& id) {
    OwnedData data(new dataquery::GetLastData(id, "tsdbIncident"));
    if (session().execute(*data.request, false) != 0) return "No log";
    const protocol::DataInterval* interval = data.request->interval();
    if (interval == nullptr || !interval->data) return "No log";
    dataquery::Incident incident;
    dataquery::decode_interval_incident(*interval, incident);
    return incident.message;
}

cgi::tablinebase* export_status_header(const std::string& age) {
    const bool pda = cgi::style().pda();
    auto* header = new cgi::headerline(pda ? "Export" : "Domain Export");
    header->addItem(new cgi::textfield(std::string(pda ? "Last" : "Last update") + ": " + age));
    return header;
}

cgi::TabbedView* export_tabbed_view(const cgi::pagepath& path,
                                    const tqlquery::Object& exportObject) {
    auto* bar = new cgi::TabbedBar(1);
    const cgi::pagepath summary("1.1.12", path);
    const cgi::pagepath log("1.1.13", path);
    bar->addTab(cgi::images::summaryTab, "Summary", summary, 0, summary);
    bar->addTab(cgi::images::incidentLogTab, "Incident log", log, 1, log);
    bar->setSelected(static_cast<int32_t>(path.element(2)) - 12);
    auto* view = new cgi::TabbedView(bar, nullptr, "100%");
    view->setWidth("100%");
    view->setHeader(new cgi::fullline(
        new cgi::textfield("Domain Export: " + exportObject.get_string_opt("treeLabel", ""), 0),
        true));
    return view;
}

cgi::content* domain_export_summary(const cgi::pagepath& path) {
    const tqlquery::Object& exportObject = exportOf(path, ".[treeLabel] > ScoreInfo!");
    const std::string id = exportObject.id();
    cgi::TabbedView* view = export_tabbed_view(path, exportObject);
    const auto [state, age] = export_last_state(id);

    const std::string width =
        cgi::style().pda() ? std::to_string(cgi::style().contentWidth) : std::string("100%");
    auto* stattable = new cgi::tabular(true, width);
    stattable->cssClass = "stattable";
    stattable->addLine(export_status_header(age));

    auto* listing = new cgi::tabular(false, "100%");
    listing->cssClass = "checklisting";
    listing->setSpacing(0, 4);
    auto* head = new cgi::tabline();
    head->add(new cgi::textfield("Name"), 1, 1, 0, "", "shaded");
    head->add(new cgi::textfield("Comment"), 1, 1, 0, "", "leftbordered shaded");
    head->add(new cgi::textfield("Status"), 1, 1, 0, "", "leftbordered shaded");
    listing->addLine(head);

    // An export without its ScoreInfo shows the lamp of no checks.
    uint32_t status = 0;
    for (const auto& child : exportObject.children()) {
        if (child->className() == "ScoreInfo" && child->has("status") &&
            !child->is_null("status")) {
            status = child->get_enum("status", kEnumStatus);
            break;
        }
    }
    const std::vector<cgi::content*> leading{new cgi::lamp(static_cast<int32_t>(status), 1),
                                             new cgi::nbsp()};
    const NodeClassHierarchy noClasses;
    auto* row = new cgi::tabline();
    row->add(cgi::status::name_table(exportObject, path, noClasses, "Export status", nullptr,
                                     &leading, nullptr),
             1, 6, 0, "", "lb");
    row->add(new cgi::textfield(export_last_incident(id)), 1, 6, 0, "", "lb");
    const cgi::pagepath graph = path.child(1);
    auto* links = new cgi::tabular(false, "");
    links->cssClass = "nametable";
    links->setSpacing(0, 0);
    auto* linkRow = new cgi::tabline();
    linkRow->add(new cgi::link(graph, new cgi::image(cgi::images::gotoGraph, "Goto Graph")), 1, 6,
                 0, "0%", "");
    linkRow->add(new cgi::link(graph, new cgi::textfield(state)), 1, 6, 0, "", "");
    links->addLine(linkRow);
    row->add(links, 1, 6, 0, "", "lb");
    listing->addLine(row);

    auto* body = new cgi::joined();
    body->add(stattable)->add(new cgi::NewLine())->add(listing);
    view->setContent(body);
    return borderless(view);
}

cgi::content* domain_export_incident_log(const cgi::pagepath& path) {
    const tqlquery::Object& exportObject = exportOf(path, ".[treeLabel]");
    cgi::TabbedView* view = export_tabbed_view(path, exportObject);
    view->setContent(cgi::status::incident_log_page(path, "domexp"));
    return borderless(view);
}

}  // namespace admin
