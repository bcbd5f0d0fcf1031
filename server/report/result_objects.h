// A stored report read back from the object database: the views of the
// instance and of its result objects that the page writer and the plain
// text below render. Every list is one select of the parent with its
// direct children; a log fetches its incidents from the time-series store
// on first use. The source must outlive every view made from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "common/time_zone.h"
#include "common/units.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"
#include "render/grapher/graph.h"
#include "render/report_html/report.h"

namespace reporter {

struct ResultSource {
    using GetData = std::function<dbms::Return_TSDB_Get_Data_Data(const dbms::TSDB_Get_Data_Data&)>;
    tqlutil::dbms_link* link = nullptr;
    // TSDB_GET_DATA to kelvun-dbms.
    GetData getData;
};

// The select of a result folder with its rows, graphs, logs and folders,
// as a folder's contents ask for them.
std::unique_ptr<tql::select_node_t> folderContentsPattern();

// The source over the process's queue.
ResultSource queueSource(tqlutil::dbms_link& link);

class ServerReportInstance : public report::ReportInstance {
  public:
    // Fetches the instance at once; none with that identifier is
    // errors::tql code 2.
    ServerReportInstance(const ResultSource& source, const tql::id_t& id);

    const tql::id_t& id() const { return id_; }
    std::string getName() const override { return name_; }
    int64_t periodStart() const override { return startTime_; }
    int64_t periodLength() const override { return duration_; }
    int64_t generatedAt() const override { return generated_; }
    // The cluster's reportGenerator, fetched on each call.
    std::string generatedBy() const override;
    std::string generatedByText() const;
    void contents(std::vector<std::unique_ptr<report::ReportFolderContent>>& items) override;

  private:
    const ResultSource* source_;
    tql::id_t id_;
    std::string name_;
    int64_t startTime_ = 0, duration_ = 0, generated_ = 0;
};

// The common part of every content view: the fetched object.
class ServerContent {
  public:
    ServerContent(const ResultSource& source, std::unique_ptr<tql::select_result_t> object)
        : source_(&source), object_(std::move(object)) {}
    const tql::select_result_t& object() const { return *object_; }
    // Empty when absent or null.
    std::string commentText() const;

  protected:
    const ResultSource* source_;
    std::unique_ptr<tql::select_result_t> object_;
};

class ServerReportText : public report::ReportText, public ServerContent {
  public:
    using ServerContent::ServerContent;
    std::string comment() const override { return commentText(); }
};

class ServerReportRow : public report::ReportRow, public ServerContent {
  public:
    using ServerContent::ServerContent;
    std::string comment() const override { return commentText(); }
    std::string title() const override;
    std::string value() const override;
    std::string anchorLink() const override;
    std::string name() const override;
    std::string text() const override;
};

class ServerReportGraph : public report::ReportGraph, public ServerContent {
  public:
    using ServerContent::ServerContent;
    std::string comment() const override { return commentText(); }
    std::unique_ptr<report::ReportGraph> clone() const override;
    std::string title() const override;
    std::string idText() const override;
    bool showMinMax() const override;
    bool showNoResponse() const override;
    bool tabularUptime() const override;
    // The stored series as the graph's uptime bar, state chart or curve.
    void addDatasetTo(grapher::Graph& graph) override;
    // The stored unit, and the unit it is drawn in (the preferred unit and
    // binary prefixes when given).
    units::Unit getUnit() const;
    units::Unit getDisplayUnit() const;
    void readThresholds(grapher::DataSeries& series) const;
};

class ServerReportLog : public report::ReportLog, public ServerContent {
  public:
    using ServerContent::ServerContent;
    std::string comment() const override { return commentText(); }
    std::string title() const override;
    bool next() override;
    int severity() const override;
    int64_t entryTime() const override;
    std::string entryText() const override;
    std::string message() const override;

  private:
    const tsdb::data_interval_incident_t& current() const;
    bool loaded_ = false;
    tsdb::interval_vector records_;
    size_t at_ = 0;
};

class ServerReportFolder : public report::ReportFolder, public ServerContent {
  public:
    using ServerContent::ServerContent;
    std::string comment() const override { return commentText(); }
    int folderKind() const override;
    std::string title() const override;
    std::string anchor() const override;
    void contents(std::vector<std::unique_ptr<report::ReportFolderContent>>& items) override;
    void subfolders(std::vector<std::unique_ptr<report::ReportFolder>>& folders) override;
};

// The plain text of a report's contents (the caller writes any heading):
// CR LF line ends, two blanks of indent per level, incident times in zone.
void printReportText(report::ReportInstance& report, std::ostream& out, const TimeZone& zone);
void printFolderText(report::ReportFolder& folder, int level, std::ostream& out,
                     const TimeZone& zone);

}  // namespace reporter
