/*
 * Loads a stored report from the object database piece by piece and offers it as the items of the
 * report interfaces. The instance and each folder send a select of their own whenever their
 * contents are asked for, then wrap the children by class name. Every select goes through one
 * helper that waits for the answer and raises on a non-zero status, so the code after it reads
 * success answers only. Children are moved out of the answer into their wrappers and so outlive
 * the request. The image generator at the end writes the HTML for lamps, spacers and graph links.
 */
#include "cgi/reportdisplay/report_objects.h"

#include <algorithm>

#include "cgi/comquery.h"
#include "cgi/pagepath.h"
#include "cgi/query_requests.h"
#include "common/errors.h"
#include "render/kvml/kvml.h"

namespace reportdisplay {

namespace {

constexpr uint32_t kFolderTypeEnumeration = 0x10015;
constexpr int32_t kIncidentData = 4;

// Requests are given back with release() and not deleted, because the session may hold a reference
// of its own while one is in flight.
struct Releaser {
    void operator()(comquery::Request* request) const { request->release(); }
};
using SelectHandle = std::unique_ptr<tqlquery::Select, Releaser>;

// Awaits a request sent on the session. A failure while it is in flight
// (a lost connection) takes the session's hold back, so that the request
// is freed with its handle instead of staying held by a dead session.
int32_t awaitHeld(comquery::Session& session, comquery::Request& request) {
    try {
        return session.await(request);
    } catch (...) {
        // The session may have forgotten the request already, so its hold is tested before it is
        // taken back. The exception then goes on unchanged.
        if (session.holds(request)) session.forget(request);
        throw;
    }
}

// Option 0 has bit 0 clear, so the session forgets the request once it is answered and the
// returned handle keeps it alive. The handle exists before the send, so a failure there releases
// the request too.
SelectHandle select(comquery::Session& session, const std::string& root, const char* query) {
    SelectHandle request(new tqlquery::Select(root, query, 0u));
    session.send(*request);
    // A refused select fails the page: an empty folder would hide it.
    if (const int32_t status = awaitHeld(session, *request); status != 0)
        throw errors::tql(status, tql::errorString(status));
    return request;
}

// The children of the root's result, taken out of the answer; none when
// the answer has no result for the root.
std::vector<std::unique_ptr<tqlquery::Object>> childrenByOrder(const tqlquery::Select& answer,
                                                               const std::string& root) {
    std::vector<std::unique_ptr<tqlquery::Object>> out;
    tqlquery::Object* parent = answer.find_result_opt(root);
    if (parent == nullptr) return out;
    parent->sort_children({"order", true});
    // The children change owner here, because the callers free the answer when they return.
    out = std::move(parent->mutable_children());
    // A moved-from container is valid but its content is unspecified; clearing it leaves the
    // parent with no children for certain.
    parent->mutable_children().clear();
    return out;
}

// A missing comment and a null one both give the empty text.
std::string commentOf(const tqlquery::Object& object) {
    if (!object.has("comment") || object.is_null("comment")) return {};
    return object.get_string_opt("comment", "");
}

// A folder whose type is set and not null: its type.
bool folderTypeOf(const tqlquery::Object& object, uint32_t& type) {
    // The type is written only when the result is true, so callers must test the result before
    // they read it.
    if (!object.has("folderType") || object.is_null("folderType")) return false;
    type = object.get_enum("folderType", kFolderTypeEnumeration);
    return true;
}

}  // namespace

CgiReportInstance::CgiReportInstance(std::string id, comquery::Session& session)
    : id_(std::move(id)), session_(session) {
    // Lookup of the report's own id raises resultnotfound when the report is gone or hidden, so no
    // instance is ever built without its data.
    SelectHandle answer = select(session_, id_, ".!");
    const tqlquery::Object& instance = answer->find_result(id_);
    name_ = instance.get_text("name");
    startTime_ = instance.get_time("startTime");
    duration_ = instance.get_time("duration");
    if (!instance.has("generated")) (void)instance.property("generated");  // raises the lookup error
    // A property that is present but whose reading raises errors::tql counts as 0. A missing one
    // has already been dealt with above, outside this block, which keeps the two cases apart.
    try {
        generated_ = instance.get_time("generated");
    } catch (const errors::tql&) {
        generated_ = 0;
    }
}

std::string CgiReportInstance::generatedBy() const {
    // Fetched at the first call and kept. A flag and not the text tells whether that happened, so
    // an empty name is not fetched again. The flag is set last, so a failed select is tried again
    // at the next call.
    if (!generatorFetched_) {
        SelectHandle answer = select(session_, "", "ClusterInfo[reportGenerator]");
        generator_ = answer->find_result("").get_text("reportGenerator");
        generatorFetched_ = true;
    }
    return kvml::escapeHtmlLines(generator_);
}

void CgiReportInstance::contents(std::vector<std::unique_ptr<report::ReportFolderContent>>& items) {
    // Emptied before the select, so the caller finds no old items if the select raises.
    items.clear();
    SelectHandle answer = select(session_, id_, kInstanceContents);
    // Children of any other class are dropped and freed with the temporary list. A folder is taken
    // here whatever its type, unlike in the contents of a folder.
    for (auto& child : childrenByOrder(*answer, id_)) {
        if (child->className() == "ReportResultFolder")
            items.push_back(std::make_unique<CgiReportFolder>(std::move(child), session_));
        else if (child->className() == "ReportText")
            items.push_back(std::make_unique<CgiReportText>(std::move(child)));
    }
}

std::string CgiReportText::comment() const { return commentOf(*object_); }

std::string CgiReportRow::comment() const { return commentOf(*object_); }
std::string CgiReportRow::title() const { return kvml::escapeHtmlLines(name()); }
std::string CgiReportRow::value() const { return kvml::escapeHtmlLines(text()); }
std::string CgiReportRow::anchorLink() const {
    // An empty text tells the caller that the row has no origin to link to.
    if (object_->is_null("originNode")) return {};
    return object_->get_object("originNode");
}
std::string CgiReportRow::name() const { return object_->get_text("name"); }
std::string CgiReportRow::text() const { return object_->get_text("text"); }

std::string CgiReportGraph::comment() const { return commentOf(*object_); }
// The clone owns a deep copy of the object, so either graph may be destroyed first.
std::unique_ptr<report::ReportGraph> CgiReportGraph::clone() const {
    return std::make_unique<CgiReportGraph>(object_->deepCopy());
}
std::string CgiReportGraph::title() const { return object_->get_text("name"); }
std::string CgiReportGraph::idText() const { return object_->id(); }
bool CgiReportGraph::showMinMax() const { return object_->get_bool("graphShowMinMax"); }
bool CgiReportGraph::showNoResponse() const { return object_->get_bool("graphShowNoResponse"); }
bool CgiReportGraph::tabularUptime() const { return object_->get_bool("graphTabularUptime"); }
// A stored graph reaches the page as an image link written by graphImage(), so no caller should
// ask it for data.
void CgiReportGraph::addDatasetTo(grapher::Graph&) {
    error::assertFail("CgiReportGraph::addDatasetTo() invoked");
}

CgiReportLog::CgiReportLog(std::unique_ptr<tqlquery::Object> object, comquery::Session& session)
    : object_(std::move(object)) {
    // The incidents are loaded during construction, so listing a folder waits for one more answer
    // for each log in it.
    std::unique_ptr<dataquery::GetData, Releaser> request(
        new dataquery::GetData(object_->id(), "tsdbIncident", 0, 2147483647, 0, 0, true));
    session.send(*request);
    const int32_t status = awaitHeld(session, *request);
    // A refused series is a failure of the page, not a broken program.
    if (status != 0) throw errors::tql(status, tql::errorString(status));
    // The type matters only when there are intervals: an empty series is accepted as a log without
    // entries. The test must precede the loop, which decodes every interval as an incident.
    if (!request->intervals().empty() && request->dataType() != kIncidentData)
        throw error::EFatal("Got something other than incidents");
    for (const auto& interval : request->intervals()) {
        dataquery::Incident incident;
        dataquery::decode_interval_incident(*interval, incident);
        incidents_.push_back(std::move(incident));
    }
    // Starts one past the last incident, since next() counts down: with three incidents the
    // entries come from index 2, 1 and 0, and the fourth call returns false.
    cursor_ = incidents_.size();
}

std::string CgiReportLog::comment() const { return commentOf(*object_); }
std::string CgiReportLog::title() const { return object_->get_text("name"); }

// Must return true once before severity() and entryText() are read, as both use the entry copied
// here. After the end the last entry stays in place.
bool CgiReportLog::next() {
    if (cursor_ == 0) return false;
    current_ = incidents_[--cursor_];
    return true;
}

// Callers see only 1, 2 or 4: a stored 2 or 4 passes, while 0, 3 or 5 becomes 1.
int CgiReportLog::severity() const {
    return current_.severity == 2 || current_.severity == 4 ? current_.severity : 1;
}

std::string CgiReportLog::entryText() const { return kvml::escapeHtmlLines(current_.message); }

std::string CgiReportFolder::comment() const { return commentOf(*object_); }
int CgiReportFolder::folderKind() const {
    return static_cast<int>(object_->get_enum("folderType", kFolderTypeEnumeration));
}
std::string CgiReportFolder::title() const { return object_->get_text("name"); }

void CgiReportFolder::contents(std::vector<std::unique_ptr<report::ReportFolderContent>>& items) {
    items.clear();
    SelectHandle answer = select(session_, object_->id(), kFolderContents);
    for (auto& child : childrenByOrder(*answer, object_->id())) {
        // Refers to a text inside the child, so it is compared before a branch moves the child
        // away.
        const std::string& cls = child->className();
        uint32_t type = 0;
        // A nested folder appears here only when its type is Grouping. Folders of other types come
        // from subfolders(), and untyped ones from neither. The type is valid only after
        // folderTypeOf() succeeded, so that test must stand before the comparison.
        if (cls == "ReportResultRow")
            items.push_back(std::make_unique<CgiReportRow>(std::move(child)));
        else if (cls == "ReportResultGraph")
            items.push_back(std::make_unique<CgiReportGraph>(std::move(child)));
        else if (cls == "ReportResultLog")
            items.push_back(std::make_unique<CgiReportLog>(std::move(child), session_));
        else if (cls == "ReportResultFolder" && folderTypeOf(*child, type) &&
                 type == report::ReportFolder::Grouping)
            items.push_back(std::make_unique<CgiReportFolder>(std::move(child), session_));
    }
}

void CgiReportFolder::subfolders(std::vector<std::unique_ptr<report::ReportFolder>>& folders) {
    folders.clear();
    SelectHandle answer = select(session_, object_->id(), kSubfolders);
    tqlquery::Object* parent = answer->find_result_opt(object_->id());
    // No result for the folder is no error: the list stays empty.
    if (parent == nullptr) return;
    // By folder type, highest first, then by name. The type is compared as
    // its number: the generic value order knows only equality of
    // enumerations. Untyped folders are left out, so they need no place.
    std::vector<std::pair<uint32_t, std::unique_ptr<tqlquery::Object>>> typed;
    for (auto& child : parent->mutable_children()) {
        uint32_t kind = 0;
        if (folderTypeOf(*child, kind) && kind != report::ReportFolder::Grouping)
            typed.emplace_back(kind, std::move(child));
    }
    // The slots of the chosen children are null by now. Clearing removes them and frees the
    // folders that were not chosen.
    parent->mutable_children().clear();
    const tqlquery::ObjectOrder byName("name", true);
    // Types 3, 5 and 3 come out as 5 first, then both 3s ordered by name. Folders equal in type
    // and name keep the order of the answer, because the sort is stable.
    std::stable_sort(typed.begin(), typed.end(), [&byName](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return byName(*a.second, *b.second);
    });
    for (auto& [kind, child] : typed)
        folders.push_back(std::make_unique<CgiReportFolder>(std::move(child), session_));
}

std::string CgiImageGenerator::picture(int number) {
    switch (number) {
        case 0:
            return "<img border='0' src=\"ok_lamp_small.png\" height=\"16\" width=\"16\" "
                   "alt='Normal'>";
        case 1:
            return "<img border='0' src=\"warning_lamp_small.png\" height=\"16\" width=\"16\" "
                   "alt='Warning'>";
        case 2:
            return "<img border='0' src=\"error_lamp_small.png\" height=\"16\" width=\"16\" "
                   "alt='Alert'>";
        case 3:
            return "<img border='0' src=\"report_logo.png\" height=\"55\" width=\"270\" "
                   "alt='Kelvun Server &amp; Network Monitoring'>";
        // An unknown number puts this text into the page and does not raise.
        default:
            return "Error!";
    }
}

std::string CgiImageGenerator::spacer(int width, int height) {
    return "<img src='spacer.gif' border='0' width='" + std::to_string(width) + "' height='" +
           std::to_string(height) + "'>";
}

std::string CgiImageGenerator::graphImage(report::ReportGraph& graph) {
    // Both times are narrowed to unsigned 32 bits, so they must lie below 4294967296.
    const auto duration = static_cast<uint32_t>(instance_.periodLength());
    // The link names the end and the length, not the start: a start of 1000000 and a length of
    // 86400 give span=86400 and endtime=1086400.
    const auto end = static_cast<uint32_t>(instance_.periodStart() + instance_.periodLength());
    // The link stands inside an HTML attribute, so its separators are written as entities, which
    // the browser turns back into plain ampersands.
    std::string html = "<img src='graphimage.cgi?check=" + graph.idText() +
                       "&amp;span=" + std::to_string(duration) +
                       "&amp;endtime=" + std::to_string(end) + "&amp;getall=true&amp;report=true";
    // A switch that is off is left out of the link altogether and not sent as false.
    if (graph.showMinMax()) html += "&amp;show_minmax=true";
    if (graph.showNoResponse()) html += "&amp;show_pktloss=true";
    if (graph.tabularUptime()) html += "&amp;tablestyle=true";
    // Has to come before the closing quote below, because it extends the same link.
    html += cgi::image_link_parameters(true);
    html += "' alt='Graph' border='0'>";
    return html;
}

}  // namespace reportdisplay
