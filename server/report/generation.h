// One generation of a report: a new ReportInstance below the Report,
// filled by the analysis of the report's selection over its period, with
// progress kept on the Report and the instance and every step recorded in
// the report's incident series; then the mail to the report's recipients.
// The removal of surplus instances keeps a report's newest maxInstances.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "common/time_zone.h"
#include "queues/messages.h"
#include "queues/server_configuration.h"
#include "queues/tqlutil.h"
#include "server/report/check_selection.h"
#include "server/report/report_process.h"
#include "server/report/schedule.h"
#include "tql/plan_evaluation.h"

namespace reporter {

// The report settings of one generation. Each starts from the value here
// at every generation, so that a report without one of them does not take
// it from the report generated before.
struct ReportSettings {
    bool graphShowMinMax = false;
    bool graphShowNoResponse = false;
    bool graphAutoScale = false;
    bool graphTabularUptime = false;
    bool graphTabularEnum = false;
    bool goodScore = false;
    bool warnScore = false;
    bool alertScore = true;
    bool includeConfig = true;

    // Those the Report has.
    void readFrom(const tql::select_result_t& report);
};

// The progress of one generation, on the Report and on its instance.
class ReportProgress {
  public:
    ReportProgress(tqlutil::dbms_link& link, const tql::id_t& report, const tql::id_t& instance,
                   uint32_t total)
        : link_(link), report_(report), instance_(instance), total_(total) {}
    virtual ~ReportProgress() = default;
    // count more nodes done: progress (total / 2 + done * 98) / total + 1.
    virtual void advance(uint32_t count);
    uint32_t done() const { return done_; }

  private:
    tqlutil::dbms_link& link_;
    tql::id_t report_, instance_;
    uint32_t total_;
    uint32_t done_ = 0;
};

// The Node objects below a Domain or Node of a select result.
uint32_t countNodes(const tql::select_result_t& node);

// The destination text split at ";", ",", ":" and blanks, empty parts
// dropped.
std::vector<std::string> splitDestination(const std::string& text);

// What the analysis of one generation gets.
struct AnalysisInput {
    const tql::select_result_t& root;  // the selected domain tree
    CheckSelector& selector;
    const IssueSettings& issue;
    const ReportSettings& settings;
    const tql::IntervalSet& intervals;
    const tql::id_t& instance;
    ReportProgress& progress;
    const TimeZone& zone;
    // Lowered to the first sample found.
    int64_t& earliest;
};

class Generation : public ReportWork {
  public:
    using Analysis = std::function<void(AnalysisInput&)>;
    using Mail = std::function<void(const tql::id_t& report, const tql::id_t& instance,
                                    const std::vector<std::string>& addresses)>;
    using SendTo = std::function<void(const dbms::Return_Tql_Select_Data&)>;
    using Append = std::function<void(const dbms::TSDB_Append_Data_Record_Data&)>;

    Generation(tqlutil::dbms_link& link, const control::Server_Configuration_Fields& config);

    tql::id_t generate_report(const tql::id_t& report, const tql::version_t& version,
                              int64_t orderTime) override;
    void delete_surplus_instances(const tql::id_t& report) override;
    void report_mail_dispatch(const dbms::Return_Tql_Select_Data& reply) override;
    int64_t send_to_retry_due() const override { return retryDue ? retryDue() : 0; }
    void retry_send_to() override {
        if (retry) retry();
    }

    // One record of the report's incident series.
    void log_report_incident(const tql::id_t& report, uint32_t severity, const std::string& text,
                             int64_t time);

    // The parts of a generation; the program sets them, tests replace them.
    Analysis analysis;
    Mail mail;
    SendTo sendTo;
    std::function<int64_t()> retryDue;
    std::function<void()> retry;
    Append append;
    std::function<int64_t()> clock;
    // The settings of the last generation, for the analysis and tests.
    const ReportSettings& settings() const { return settings_; }
    // The domain at the root of the running generation's selection.
    const tql::id_t& reportDomain() const { return reportDomain_; }

  private:
    tql::id_t generate(const tql::id_t& report, const tql::version_t& version, int64_t orderTime);
    int64_t now() const;

    tqlutil::dbms_link& link_;
    const control::Server_Configuration_Fields& config_;
    ReportSettings settings_;
    tql::id_t reportDomain_;
};

}  // namespace reporter
