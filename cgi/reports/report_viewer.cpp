/*
 * Shows one generated report: a header table and below it a single open folder of the report's
 * folder tree, chosen by the bpath parameter. report_result_view loads only the chain of folders
 * down to the open one with its contents, and a ReportDisplayer walks that chain for the
 * breadcrumb and then writes the folder recursively. bpath is a colon-separated list of ids
 * starting with the report's own, made by report_folder_path and taken apart again in
 * report_result_view. Consecutive named rows share one table through currentRowTable_, so that run
 * has to be ended before other content begins. Posted comments are saved while their items are
 * drawn.
 */
#include "cgi/reports/report_viewer.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "cgi/comquery.h"
#include "cgi/data_queries.h"
#include "cgi/editor/requests.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "common/time_text.h"
#include "common/time_zone.h"
#include "tql/value_codec.h"

namespace cgi {

namespace {

constexpr uint32_t kFolderTypeCode = 0x10015;
// These values of folderType decide what showFolder does with a child: domains and nodes become
// links, checks and groupings are written out in place, and None is left out.
constexpr uint32_t kNrtNone = 0;
constexpr uint32_t kNrtNode = 1;
constexpr uint32_t kNrtDomain = 2;
constexpr uint32_t kNrtCheck = 3;
constexpr uint32_t kNrtGrouping = 4;
constexpr uint32_t kTextType = 6;
constexpr int32_t kIncidentData = 4;

// Text styles of textfield.
constexpr int32_t kHeaderText = 1;
constexpr int32_t kSectionHeading = 5;
constexpr int32_t kCheckName = 6;
constexpr int32_t kCommentText = 7;
constexpr int32_t kGroupingText = 8;

// Cell alignments.
constexpr int32_t kNoAlign = 0;
constexpr int32_t kCentre = 1;
constexpr int32_t kLeft = 2;
constexpr int32_t kRight = 3;
constexpr int32_t kLeftMiddle = 6;

constexpr const char* kFolderClass = "ReportResultFolder";

bool isFolder(const tqlquery::Object& object) { return object.className() == kFolderClass; }

uint32_t folderType(const tqlquery::Object& folder) {
    return folder.get_enum("folderType", kFolderTypeCode);
}

// The cast keeps the low 32 bits, so 4294967296 would become "0" and -1 would become "4294967295".
std::string unsignedText(int64_t value) { return std::to_string(static_cast<uint32_t>(value)); }

// The steps below the open folder: its children, those of its check and
// grouping folders, and those of the groupings inside its check folders.
// Objects that match two of the alternatives come back once.
constexpr const char* kOpenFolderContents =
    " > (ReportResultFolder$!{folderType = NRT_Check} > (ReportResultFolder$!{folderType = "
    "NRT_Grouping} > .! | .!) | ReportResultFolder$!{folderType = NRT_Grouping} > .! | .!)";

// The children by their "order", those without one (or with a null one)
// first, as sort_children orders them; each key is read once, since a
// generated folder can hold thousands of items.
void sortByOrder(tqlquery::Object& folder) {
    auto& children = folder.mutable_children();
    std::vector<std::pair<int64_t, std::unique_ptr<tqlquery::Object>>> keyed;
    keyed.reserve(children.size());
    for (auto& child : children) {
        // Lies below every unsigned order, which puts children without one ahead even of order 0.
        int64_t key = -1;
        if (child->has("order") && !child->is_null("order")) {
            // An order of another type cannot be read as a number here, so the whole folder is
            // left to sort_children. This can happen at any child, which is why nothing has been
            // moved up to this point.
            if (!tql::isUnsignedCode(tql::typeCode(child->property("order").type))) {
                folder.sort_children({"order", true});
                return;
            }
            key = child->get_unsigned("order");
        }
        keyed.emplace_back(key, nullptr);
    }
    // The children move only once all keys are known; moving them in the first loop would leave
    // null pointers in the folder on the early return.
    for (std::size_t i = 0; i < children.size(); ++i) keyed[i].second = std::move(children[i]);
    // Stable, so children with equal keys, among them all those without an order, keep their
    // sequence.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < children.size(); ++i) children[i] = std::move(keyed[i].second);
}

// A missing and a null comment both give an empty text, which the display treats as no comment.
std::string commentOf(const tqlquery::Object& item) {
    if (!item.has("comment") || item.is_null("comment")) return "";
    return item.get_text("comment");
}

}  // namespace

// For the folders A and B the text selects the report, then A by id, then B by id with the "$"
// mark, followed by kOpenFolderContents. Without folders every top folder is selected along with
// its contents, from which openTop makes its choice.
std::string report_viewer_query(const std::vector<std::string>& folderIds) {
    std::string query = "ReportInstance$!";
    if (folderIds.empty()) {
        query += " > ReportResultFolder$!";
    } else {
        // The folders above the open one are returned only when the whole
        // chain still stands below the report; the open one even when it
        // is empty.
        for (std::size_t i = 0; i < folderIds.size(); ++i) {
            query += i + 1 == folderIds.size() ? " > ReportResultFolder$!{id = "
                                               : " > ReportResultFolder!{id = ";
            query += tqlquery::idLiteral(folderIds[i]) + "}";
        }
    }
    return query + kOpenFolderContents;
}

// Searches depth first from a and joins the ids on the way: for report 5 holding folder 8 holding
// folder 12 the result is "5:8:12". An empty text means that b is not below a.
std::string report_folder_path(const tqlquery::Object& a, const tqlquery::Object& b) {
    // Compares addresses, not ids, so b has to be an object of the very tree that starts at a; the
    // same folder loaded by another select is not found.
    if (&a == &b) return b.id();
    for (const auto& child : a.children()) {
        const std::string below = report_folder_path(*child, b);
        if (!below.empty()) return a.id() + ":" + below;
    }
    return "";
}

ReportDisplayer::ReportDisplayer(const pagepath& path) : tabular(false, "100%"), path_(path) {}

link* ReportDisplayer::folderLink(const tqlquery::Object& instance, const tqlquery::Object& folder,
                                  int32_t textStyle) const {
    // A copy of the page's own path, so the link stays in the viewing or editing page and
    // exchanges only the open folder.
    pagepath target = path_;
    target.setParameter("bpath", report_folder_path(instance, folder));
    return new link(target, new textfield(folder.get_text("name"), textStyle));
}

// Used when no folder was chosen: follows first children downwards and opens the last folder whose
// first child has no children itself. For domain D holding node N holding an item, N has a child,
// so the walk goes on to N; the item has none, so N is opened under the breadcrumb D -> N.
void ReportDisplayer::openTop(tqlquery::Object& instance) {
    // siblings and at together give the place of current, so that a folder of type None can be
    // passed over for its neighbour on whatever level the walk has reached.
    const std::vector<std::unique_ptr<tqlquery::Object>>* siblings = &instance.children();
    std::size_t at = 0;
    while (at < siblings->size() && folderType(*(*siblings)[at]) == kNrtNone) ++at;
    // When all top folders are of type None, nothing is opened and the viewer stays empty.
    if (at == siblings->size()) return;
    auto* breadcrumb = new joined();
    tqlquery::Object* current = (*siblings)[at].get();
    for (;;) {
        if (current->children().empty()) break;
        if (folderType(*current) == kNrtNone) {
            if (++at >= siblings->size()) return;
            current = (*siblings)[at].get();
            continue;
        }
        breadcrumb->add(folderLink(instance, *current, 0));
        tqlquery::Object& first = *current->children().front();
        if (first.children().empty()) break;
        breadcrumb->add(new textfield(" -> ", 0));
        // Has to be taken from current before current moves down, or it would list the level
        // below.
        siblings = &current->children();
        at = 0;
        current = &first;
    }
    finishOpen(instance, *current, breadcrumb);
}

// The query for a chosen folder returns just the chain leading to it, so taking the first child at
// each level is enough to reach it.
void ReportDisplayer::openPath(tqlquery::Object& instance, const std::string& folderId) {
    if (instance.children().empty()) return;
    auto* breadcrumb = new joined();
    tqlquery::Object* current = instance.children().front().get();
    for (;;) {
        if (current->children().empty()) break;
        breadcrumb->add(folderLink(instance, *current, 0));
        // Tested after the link was added and before the arrow, so the open folder itself ends the
        // breadcrumb.
        if (current->id() == folderId) break;
        breadcrumb->add(new textfield(" -> ", 0));
        current = current->children().front().get();
    }
    finishOpen(instance, *current, breadcrumb);
}

// Common end of openTop and openPath. open is not const because showFolder sorts its children in
// place.
void ReportDisplayer::finishOpen(const tqlquery::Object& instance, tqlquery::Object& open,
                                 joined* breadcrumb) {
    newLine();
    addLine((new fullline(breadcrumb, true))->setAlignment(kLeft));
    newLine();
    add(new textfield(open.get_text("name"), kHeaderText), kCentre);
    newLine();
    showFolder(*this, instance, open);
}

// Works in two passes: the first writes items and groupings in their order, the second lists
// domains, nodes and checks by name in sections. table is the displayer itself at the top and a
// section's list inside a check; a grouping goes on writing into the table it was given.
void ReportDisplayer::showFolder(tablinecontainer& table, const tqlquery::Object& instance,
                                 tqlquery::Object& folder) {
    sortByOrder(folder);
    for (const auto& child : folder.children()) {
        const std::string& cls = child->className();
        if (cls == kFolderClass) {
            // The other folder types wait for the second pass.
            if (folderType(*child) != kNrtGrouping) continue;
            table.add(new textfield(child->get_text("name"), kGroupingText), kLeft);
            table.newLine();
            // Without this the first named row of the grouping could join a table that stands
            // above its heading.
            endRowRun();
            showFolder(table, instance, *child);
        } else if (cls == "ReportResultRow" || cls == "ReportResultGraph" ||
                   cls == "ReportResultLog") {
            // Null means that the row went into a table that was added earlier; adding it again
            // would show it twice.
            if (content* widget = showItem(instance, *child)) {
                table.add(widget, kLeft);
                table.newLine();
            }
        }
    }

    // The listed folders by name; the items among the children were
    // written already, so only the folders take part in the sort.
    std::vector<tqlquery::Object*> listed;
    for (const auto& child : folder.children()) {
        if (!isFolder(*child)) continue;
        const uint32_t type = folderType(*child);
        if (type == kNrtDomain || type == kNrtNode || type == kNrtCheck) listed.push_back(child.get());
    }
    const tqlquery::ObjectOrder byName("name", true);
    std::stable_sort(listed.begin(), listed.end(),
                     [&byName](const tqlquery::Object* a, const tqlquery::Object* b) {
                         return byName(*a, *b);
                     });
    struct Section {
        const char* heading;
        uint32_t type;
        const ImageDescriptor* icon;
        const char* alternative;
    };
    // The sequence here is the sequence on the page. A null icon marks the section whose entries
    // are written out in full instead of linked.
    const Section sections[] = {
        {"Sub Domains", kNrtDomain, &images::treeFolderClosed, "Domain"},
        {"Nodes", kNrtNode, &images::treeNode, "Node"},
        {"Checks", kNrtCheck, nullptr, ""},
    };
    for (const Section& section : sections) {
        // Created at the first entry, so a section without entries gets no heading either.
        tabular* list = nullptr;
        for (tqlquery::Object* child : listed) {
            if (folderType(*child) != section.type) continue;
            if (list == nullptr) {
                list = new tabular(false, "");
                table.add(new textfield(section.heading, kSectionHeading), kLeft);
                table.newLine();
                // An empty narrow column that indents the list under its heading.
                table.add(new spacer(10, 1), kLeft, "0%");
                table.add(list, kLeft, "100%");
                table.newLine();
            }
            if (section.icon != nullptr) {
                list->add(new image(*section.icon, section.alternative), kLeft);
                list->add(folderLink(instance, *child, 0), kLeftMiddle);
                list->newLine();
            } else {
                list->add(new textfield(child->get_text("name"), kCheckName), kLeft);
                list->newLine();
                // Otherwise the first row of this check could be appended to the table of the
                // check before it and appear under the wrong name.
                endRowRun();
                showFolder(*list, instance, *child);
            }
        }
    }
}

// Draws one item with its comment, after saving the comment if one was posted. A named row goes
// into currentRowTable_ and returns null unless it started that table; any other item ends the run
// and returns a table of its own.
content* ReportDisplayer::showItem(const tqlquery::Object& instance, const tqlquery::Object& item) {
    const std::string& id = item.id();
    std::string comment = commentOf(item);
    std::string version = item.version();
    // The field name carries the item's id, so one post can save the comments of several items. An
    // item that had only the button in the posted form has no such field and is left alone.
    if (saving_ && hasFormValue(id + ":comment")) {
        comment = trim(getFormValue(id + ":comment"), ' ');
        PostedProperties properties(1);
        // A text that is empty after trimming is encoded without a value instead of as an empty
        // text.
        if (comment.empty()) {
            tql::encode(properties.front(), "comment", kTextType);
        } else {
            tql::encode(properties.front(), "comment", kTextType, comment);
        }
        MessageList errors;
        const std::unique_ptr<CgiUpdate, RequestReleaser> update(
            new CgiUpdate(id, getFormValue(id + ":commentversion"), properties, &errors));
        // A refused update shows the text as posted with no version, so
        // that saving it again cannot overwrite what someone else wrote.
        (void)executeRequest(*update);
        // Goes into the hidden field below, so that the next save from this page refers to the
        // state this one produced.
        version = update->newVersion();
    }
    const bool addRequest = buttonPressed(id + ":addcomment");
    // An existing comment opens its text area at once, an item without one only after its button
    // was pressed. A comment just emptied therefore falls back to the button.
    const bool textArea = editing_ && (!comment.empty() || addRequest);

    content* block = nullptr;  // editing mode: the text area or the button
    if (editing_) {
        if (textArea) {
            block = new joined({new TextArea(id + ":comment", comment, 5, 65),
                                new GenericHidden(id + ":commentversion", version)});
        } else {
            block = new GenericButton(id + ":addcomment", &images::addCommentButton, "Add comment");
        }
    }
    const std::string& cls = item.className();

    if (cls == "ReportResultRow" && !item.get_text("name").empty()) {
        // Of three named rows in succession the first creates the table and returns it; the second
        // and third add their lines to it and return null.
        const bool created = currentRowTable_ == nullptr;
        if (created) currentRowTable_ = new tabular(false, "0%");
        tabline* line = rowLine(item);
        currentRowTable_->addLine(line);
        if (editing_) {
            // A text area gets a line of its own beneath the row, while the button fits at the end
            // of the row's line, which can still grow after addLine.
            if (textArea) {
                currentRowTable_->newLine();
                currentRowTable_->add(block, kNoAlign);
            } else {
                line->add(block);
            }
        } else if (!comment.empty()) {
            currentRowTable_->newLine();
            currentRowTable_->add(new textfield(comment, kCommentText), kLeft);
        }
        currentRowTable_->newLine();
        return created ? currentRowTable_ : nullptr;
    }

    // A graph, a log or a row without a name breaks the run, so that a named row after it starts a
    // new table below instead of landing in the one above.
    endRowRun();
    auto* table = new tabular(false, "0%");
    if (cls == "ReportResultRow") {
        table->add(new textfield(item.get_text("text"), 0), kNoAlign);
        if (editing_) {
            if (textArea) table->newLine();
            table->add(block, kNoAlign);
            table->newLine();
        } else if (!comment.empty()) {
            table->add(new textfield(comment, kCommentText), kLeft);
            table->newLine();
        }
        return table;
    }
    // showFolder passes only rows, graphs and logs, and the rows have returned by now, so whatever
    // is not a graph is a log.
    table->add(cls == "ReportResultGraph" ? graphTable(instance, item) : incidentLogTable(item),
               kNoAlign);
    table->newLine();
    if (editing_) {
        table->add(block, kNoAlign);
        table->newLine();
    } else if (!comment.empty()) {
        table->add(new textfield(comment, kCommentText), kLeft);
    }
    return table;
}

// Gives the row's name and text as one line. With an originNode the name becomes a link that opens
// that folder, at the cost of one more select for each such row.
tabline* ReportDisplayer::rowLine(const tqlquery::Object& row) const {
    auto* line = new tabline();
    const std::string name = row.get_text("name");
    if (row.has("originNode") && !row.is_null("originNode")) {
        const std::string resultId = path_.getParameter("reportresult");
        tqlquery::Select& select = keep_for_page(send_select(
            resultId, "ReportInstance > .* > .! { id = " +
                          tqlquery::idLiteral(row.get_object("originNode")) + "}"));
        await_select(select);
        const tqlquery::Object& top = select.find_result(resultId);
        // The select asks for a single object below the report, so first children lead straight to
        // it. The path is built inside this second tree because report_folder_path compares
        // addresses. If nothing lies below top, bpath holds only the report's id and the link
        // opens the default folder.
        const tqlquery::Object* end = &top;
        while (!end->children().empty()) end = end->children().front().get();
        pagepath target = path_;
        target.setParameter("bpath", report_folder_path(top, *end));
        line->add(new link(target, new textfield(name, 0)), 1, kLeft, 0, "", "");
    } else {
        line->add(new textfield(name, 0), 1, kLeft, 0, "", "");
    }
    line->add(new textfield(row.get_text("text"), 0), 1, kRight, 0, "", "");
    return line;
}

tabular* ReportDisplayer::graphTable(const tqlquery::Object& instance,
                                     const tqlquery::Object& graph) const {
    const int64_t start = instance.get_time("startTime");
    const int64_t duration = instance.get_time("duration");
    std::string url = "graphimage.cgi?check=" + graph.id();
    url += "&span=" + unsignedText(duration);
    // The image is asked for by length and end: start 1000 and duration 600 give span=600 and
    // endtime=1600.
    url += "&endtime=" + unsignedText(start + duration);
    url += "&freq=30&getall=true&report=true";
    const int32_t zone = displayZone().offset();
    if (zone != TimeZone::OWN_ZONE) url += "&tz=" + std::to_string(zone);
    // An option missing from the graph counts as false, and only options that are set add their
    // parameter.
    if (graph.get_bool_opt("graphShowMinMax", false)) url += "&show_minmax=true";
    if (graph.get_bool_opt("graphShowNoResponse", false)) url += "&show_pktloss=true";
    if (graph.get_bool_opt("graphAutoScale", false)) url += "&autoscale=true";
    if (graph.get_bool_opt("graphTabularUptime", false)) url += "&tablestyle=true";
    url += image_link_parameters(false);
    // Leaves 15 of the screen's width free: 240 gives w=225.
    if (style().pda()) url += "&w=" + unsignedText(style().screenWidth - 15);
    auto* table = new tabular(false, "");
    table->add(new GenericImage(url, "Graph"), kLeft);
    return table;
}

tabular* ReportDisplayer::incidentLogTable(const tqlquery::Object& log) const {
    auto* outer = new tabular(false, "");
    outer->add(new aligntext(log.get_text("name"), 0));
    outer->newLine();
    auto* inner = new tabular(false, "");
    inner->setSpacing(0, 1);
    inner->cssClass = "reportincidentlog";

    // Held by a unique_ptr so that the request is released on the throws below as well as on
    // return. intervals refers into it and is used until the loop ends.
    const std::unique_ptr<dataquery::GetData, RequestReleaser> request(
        new dataquery::GetData(log.id(), "tsdbIncident", 0, 2147483647, 0, 0, true));
    comquery::Session& session = *requestSession();
    session.send(*request);
    const int32_t status = session.await(*request);
    if (status != 0) throw errors::tql(status, tql::errorText(status));
    // The type is checked only when something came back, so an empty log is no error and gives a
    // table without lines.
    if (!request->intervals().empty() && request->dataType() != kIncidentData) {
        throw error::EFatal("Got something other that incidents (" +
                            std::to_string(request->dataType()) + "). Id is " + log.id());
    }
    const TimeZone& zone = displayZone();
    const auto& intervals = request->intervals();
    // Walks backwards, so the last interval of the answer stands at the top.
    for (auto it = intervals.rbegin(); it != intervals.rend(); ++it) {
        dataquery::Incident incident;
        dataquery::decode_interval_incident(**it, incident);
        std::tm local{};
        localtime_tz(zone, local, incident.time);
        char when[64];
        // Day before month. tm_mon counts from 0 and tm_year from 1900, so 2 is written as 03 and
        // 100 as 2000.
        std::snprintf(when, sizeof when, "%02i/%02i/%04i %02i:%02i:%02i", local.tm_mday,
                      local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                      local.tm_sec);
        auto* row = new tabline();
        // The cast relies on severity using the numbers of ResultKind.
        row->add(new lamp(static_cast<ResultKind>(incident.severity), 1), 1, kNoAlign, 0, "", "");
        row->add(new textfield(when, 0), 1, kLeft, 1, "", "");
        row->add(new textfield(incident.message, 0), 1, kLeft, 1, "", "");
        inner->addLine(row);
    }
    outer->add(inner, kNoAlign);
    return outer;
}

// The style is known only when rendering, so the 100% width from the constructor is replaced here,
// before the base class writes the table.
void ReportDisplayer::render(std::ostream& out, RenderState& state, const Style& style) {
    if (style.pda()) setWidth(unsignedText(style.screenWidth));
    tabular::render(out, state, style);
}

// Builds the page for viewing and, with editing set, wraps it in the form that saves comments. All
// ids, those inside bpath included, go through idLiteral before the first select is sent.
content* report_result_view(const pagepath& path, bool editing) {
    const std::string resultId = path.getParameter("reportresult");
    const std::string reportId = path.getParameter("report");
    (void)tqlquery::idLiteral(resultId);
    (void)tqlquery::idLiteral(reportId);
    const std::string bpath = path.getParameter("bpath");
    std::vector<std::string> folderIds = splitToList(bpath, ':', false);
    for (const std::string& id : folderIds) (void)tqlquery::idLiteral(id);
    // The first id is the report itself, which the query names separately. "5:8:12" leaves 8 and
    // 12, and 12 is the folder to open; an empty bpath leaves the list empty.
    if (!folderIds.empty()) folderIds.erase(folderIds.begin());

    tqlquery::Select& tree = keep_for_page(send_select(resultId, report_viewer_query(folderIds)));
    await_select(tree);
    // Not const, because the displayer sorts the children of the folders it writes.
    tqlquery::Object& instance = tree.find_result(resultId);

    tqlquery::Select& reportSelect = keep_for_page(send_select(reportId, "Report!"));
    await_select(reportSelect);
    const tqlquery::Object& report = reportSelect.find_result(reportId);

    const TimeZone& zone = displayZone();
    const int64_t start = instance.get_time("startTime");
    const int64_t end = start + instance.get_time("duration");
    std::string periodLabel = "Period:";
    std::string periodValue;
    // Three cases: a period with an end is shown as such, with a start of 0 read as the start of
    // monitoring. Without an end the time of generation takes its place under another label, and
    // if that is null too, the period reads N/A.
    if (end != 0) {
        periodValue = (start == 0 ? std::string("Start of monitoring") : time2str(start, zone)) +
                      " - " + time2str(end, zone);
    } else if (instance.is_null("generated")) {
        periodValue = "N/A";
    } else {
        periodLabel = "Generated:";
        periodValue = time2str(instance.get_time("generated"), zone);
    }

    tqlquery::Select& cluster = keep_for_page(send_select("", "ClusterInfo[reportGenerator]"));
    await_select(cluster);
    const std::string generator = cluster.find_result("").get_text("reportGenerator");

    auto* header = new tabular(false, "100%");
    header->add(new textfield("Monitoring report", kHeaderText));
    header->newLine();
    header->addText("Report name:", kLeft);
    header->addText(report.get_text("name"), kLeft);
    header->addText(periodLabel, kLeft);
    header->addText(periodValue, kLeft);
    header->newLine();
    header->addText("Generated by:", kLeft);
    header->addText(generator, kLeft);

    auto* page = new joined({header});
    // A report without folders, or one where the asked chain of folders no longer exists, shows
    // the header alone.
    if (!instance.children().empty()) {
        auto* viewer = new ReportDisplayer(path);
        // Both settings must be made before a folder is opened, since openPath and openTop draw
        // the items, and save their comments, right away.
        viewer->setEditing(editing);
        viewer->setSaving(path.getParameter("savecomment") == "true");
        if (!folderIds.empty()) {
            viewer->openPath(instance, folderIds.back());
        } else {
            viewer->openTop(instance);
        }
        page->add(viewer);
    }
    thePage.setRefresh(-1, "");
    if (!editing) return page;

    auto* body = new joined({page, new GenericButton("savecomments", &images::saveCommentsButton,
                                                     "Save comments")});
    // bpath is passed on whole, with the report's id in front, so the page after saving opens the
    // same folder. The Add comment buttons stand inside this form as well, so pressing one also
    // saves the texts typed into other items.
    pagepath target("1.1.8.4", path);
    target.setParameter("reportresult", resultId);
    target.setParameter("bpath", bpath);
    target.setParameter("savecomment", "true");
    return new GenericForm(body, target);
}

}  // namespace cgi
