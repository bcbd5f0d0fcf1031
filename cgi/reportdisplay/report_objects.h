// A stored report read back over the web interface's client session: the
// views of the instance and of its result objects that the report page
// writer renders. Each level is one select of the parent with its direct
// children, made when the writer asks for it, so the page streams out as
// the answers arrive; a log fetches its incidents when it is made. Graphs
// are shown as links to graphimage.cgi (CgiImageGenerator).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cgi/data_queries.h"
#include "cgi/result_object.h"
#include "render/report_html/report.h"
#include "render/report_html/report_html.h"

namespace comquery {
class Session;
}

namespace reportdisplay {

class CgiReportInstance : public report::ReportInstance {
  public:
    // Fetches the instance at once. No such object raises
    // errors::selecterror, a missing property errors::objecterror; a null
    // or ill-typed generation time counts as 0.
    CgiReportInstance(std::string id, comquery::Session& session);

    std::string getName() const override { return name_; }
    int64_t periodStart() const override { return startTime_; }
    int64_t periodLength() const override { return duration_; }
    int64_t generatedAt() const override { return generated_; }
    // The cluster's report generator, asked once.
    std::string generatedBy() const override;
    void contents(std::vector<std::unique_ptr<report::ReportFolderContent>>& items) override;

  private:
    std::string id_;
    comquery::Session& session_;
    std::string name_;
    int64_t startTime_ = 0, duration_ = 0, generated_ = 0;
    mutable std::string generator_;
    mutable bool generatorFetched_ = false;
};

class CgiReportText : public report::ReportText {
  public:
    explicit CgiReportText(std::unique_ptr<tqlquery::Object> object) : object_(std::move(object)) {}
    std::string comment() const override;

  private:
    std::unique_ptr<tqlquery::Object> object_;
};

class CgiReportRow : public report::ReportRow {
  public:
    explicit CgiReportRow(std::unique_ptr<tqlquery::Object> object) : object_(std::move(object)) {}
    std::string comment() const override;
    std::string title() const override;
    std::string value() const override;
    std::string anchorLink() const override;
    std::string name() const override;
    std::string text() const override;

  private:
    std::unique_ptr<tqlquery::Object> object_;
};

class CgiReportGraph : public report::ReportGraph {
  public:
    explicit CgiReportGraph(std::unique_ptr<tqlquery::Object> object) : object_(std::move(object)) {}
    std::string comment() const override;
    // Holds a deep copy of the result object: the two go separately.
    std::unique_ptr<report::ReportGraph> clone() const override;
    std::string title() const override;
    std::string idText() const override;
    bool showMinMax() const override;
    bool showNoResponse() const override;
    bool tabularUptime() const override;
    // Never here: the page shows graphs as links that graphimage.cgi draws.
    void addDatasetTo(grapher::Graph& graph) override;

  private:
    std::unique_ptr<tqlquery::Object> object_;
};

class CgiReportLog : public report::ReportLog {
  public:
    // Fetches the whole incident series at once; the entries come newest
    // first (the answer's last first).
    CgiReportLog(std::unique_ptr<tqlquery::Object> object, comquery::Session& session);
    std::string comment() const override;
    std::string title() const override;
    bool next() override;
    // 2 and 4 as they are, every other value 1.
    int severity() const override;
    int64_t entryTime() const override { return current_.time; }
    std::string entryText() const override;
    std::string message() const override { return current_.message; }

  private:
    std::unique_ptr<tqlquery::Object> object_;
    std::vector<dataquery::Incident> incidents_;
    std::size_t cursor_ = 0;  // behind the entry delivered next
    dataquery::Incident current_;
};

class CgiReportFolder : public report::ReportFolder {
  public:
    CgiReportFolder(std::unique_ptr<tqlquery::Object> object, comquery::Session& session)
        : object_(std::move(object)), session_(session) {}
    std::string comment() const override;
    int folderKind() const override;
    std::string title() const override;
    std::string anchor() const override { return object_->id(); }
    // Rows, graphs, logs and the grouping folders, by "order".
    void contents(std::vector<std::unique_ptr<report::ReportFolderContent>>& items) override;
    // The other folders, by folder type (descending), then name.
    void subfolders(std::vector<std::unique_ptr<report::ReportFolder>>& folders) override;

  private:
    std::unique_ptr<tqlquery::Object> object_;
    comquery::Session& session_;
};

// The pictures of a report page as img elements the browser fetches: the
// lamps and the logo by file name relative to the program's URL, spacers,
// and every graph as a link to graphimage.cgi over the report's period.
class CgiImageGenerator : public report::html::ImageGenerator {
  public:
    explicit CgiImageGenerator(const report::ReportInstance& instance) : instance_(instance) {}
    // 0 to 3: the OK, warning and alert lamps and the logo; else "Error!".
    std::string picture(int number) override;
    std::string spacer(int width, int height) override;
    std::string graphImage(report::ReportGraph& graph) override;

  private:
    const report::ReportInstance& instance_;
};

// The query texts of the listings.
inline constexpr const char* kInstanceContents =
    ". > (ReportResultFolder[folderType, name, comment, order] | ReportText[comment, order])";
inline constexpr const char* kFolderContents =
    ". > (ReportResultRow[order, name, text, comment, originNode] | ReportResultGraph[order, "
    "name, unit, tsdbIndex, graphShowMinMax, graphShowNoResponse, graphTabularUptime, comment] | "
    "ReportResultLog[order, name, tsdbIncident, comment] | "
    "ReportResultFolder[folderType,order,name,comment])";
inline constexpr const char* kSubfolders = ". > ReportResultFolder[folderType, name, comment, order]";

// The head text of the page: the suite's style sheet.
inline constexpr const char* kHeadText = "<link rel='stylesheet' type='text/css' href='kelvun.css'>";

// The whole run; its exit code.
int reportdisplay_main();

}  // namespace reportdisplay
