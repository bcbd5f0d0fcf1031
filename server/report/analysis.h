// The analysis of one generation: the walk of the selected domain tree
// (every domain and node a section, their availabilities summed from the
// checks' times, the worst member named, an explanation of the fields once
// per report) and the analysis of each selected check over the report's
// intervals (its seconds ok, warning, in alert, without reply and without
// data, its rows, and the graph or log that keeps its data for the period).
// Sections whose availability is good enough are removed again.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "common/time_zone.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"
#include "server/report/check_selection.h"
#include "server/report/generation.h"
#include "server/report/schedule.h"
#include "tql/plan_evaluation.h"

namespace reporter {

struct AvailabilitySummary {
    int64_t okTime = 0;
    int64_t warnTime = 0;
    int64_t alertTime = 0;
    int64_t badTime = 0;
    int64_t unknownTime = 0;
    int64_t totalTime = 0;
    double worstAvailability = 100.0;
    tql::id_t worstFolder;
    std::string worstName;
    // The folder the availability rows written for this summary refer to.
    tql::id_t originFolder;
    int memberCount = 0;

    // The sums and the member count; the worst member only when the other
    // has members and is strictly worse. The origin is never merged.
    void merge(const AvailabilitySummary& other);
    // (unknown + ok + warn) * 100 / total; NaN without time.
    double availability() const;
};

// What every analysis object of one generation shares.
struct AnalysisContext {
    using GetData = std::function<dbms::Return_TSDB_Get_Data_Data(const dbms::TSDB_Get_Data_Data&)>;
    using PutData = std::function<dbms::Return_TSDB_Put_Data_Data(const dbms::TSDB_Put_Data_Data&)>;

    tqlutil::dbms_link& link;
    GetData getData;
    PutData putData;
    const IssueSettings& issue;
    const ReportSettings& settings;
    CheckSelector* selector = nullptr;
    ReportProgress* progress = nullptr;
    // The domain at the root of the selection.
    tql::id_t reportDomain{};
};

// The context over the process's queue.
AnalysisContext::GetData queueGetData();
AnalysisContext::PutData queuePutData();

// One analysis interval: whole seconds.
struct Span {
    int64_t start = 0;
    int64_t end = 0;
};

class ReportIssue {
  public:
    ReportIssue(AnalysisContext& context, uint32_t level) : context_(context), level_(level) {}
    virtual ~ReportIssue() = default;
    virtual void analyse(const tql::id_t& parentFolder, const tql::IntervalSet& intervals,
                         AvailabilitySummary& parent, int64_t& earliest, const TimeZone& zone) = 0;
    // 2 until the analysis has finished, then 0.
    int state() const { return state_; }

  protected:
    AnalysisContext& context_;
    uint32_t level_;
    int state_ = 2;
};

class ReportSingleRawIssue : public ReportIssue {
  public:
    ReportSingleRawIssue(AnalysisContext& context, const tql::select_result_t& check,
                         uint32_t level)
        : ReportIssue(context, level), check_(check) {}
    void analyse(const tql::id_t& parentFolder, const tql::IntervalSet& intervals,
                 AvailabilitySummary& parent, int64_t& earliest, const TimeZone& zone) override;

    // One interval each; they add into the check's own summary and return
    // the start of the first sample kept (findFirstIncident: the first
    // incident's time at or after the start), 0 when nothing was analysed.
    int64_t analyseUptime(const tsdb::interval_vector& samples, const Span& interval);
    int64_t analyseEnum(const tsdb::interval_vector& samples, const Span& interval);
    int64_t analyseContinuous(const tsdb::interval_vector& samples, const Span& interval);
    int64_t analyseAccumulation(const tsdb::interval_vector& samples, const Span& interval);
    int64_t findFirstIncident(const tsdb::interval_vector& samples, const Span& interval);
    void loadThresholds();

    const AvailabilitySummary& summary() const { return summary_; }
    double warnIfAbove = std::numeric_limits<double>::quiet_NaN();
    double warnIfBelow = std::numeric_limits<double>::quiet_NaN();
    double alertIfAbove = std::numeric_limits<double>::quiet_NaN();
    double alertIfBelow = std::numeric_limits<double>::quiet_NaN();
    double rangeMin = std::numeric_limits<double>::quiet_NaN();
    double rangeMax = std::numeric_limits<double>::quiet_NaN();

  private:
    void analyseStatistics(const tql::id_t& section, const tql::IntervalSet& intervals,
                           AvailabilitySummary& parent, int64_t& earliest, const TimeZone& zone);
    void writeAvailabilityRows(const tql::id_t& section);
    void writeGraphOrLog(const tql::id_t& section, int32_t dataType, int64_t firstSample,
                         const TimeZone& zone);
    void classifyByThresholds(double min, double max, int64_t span);
    // The check's frequency, which uptime and enum data cannot be read
    // without: false, with the kind's log message, when it is missing or
    // null.
    bool requiredFrequency(const char* kind, uint32_t& frequency) const;
    // The longest gap between two samples of a measuring check of that
    // frequency that still counts as measured: two periods, and for a
    // network check ten seconds more plus its alert limit in milliseconds.
    int64_t measuredGap(uint32_t frequency) const;
    // Adds an uptime or accumulation sample's span: unknown without counts,
    // bad with bad counts only, else by the thresholds.
    void classifyCounted(const tsdb::data_interval_t& sample, int64_t span);

    const tql::select_result_t& check_;
    AvailabilitySummary summary_;
    std::string name_;
    tql::blob_t unit_;
};

class ReportHost : public ReportIssue {
  public:
    ReportHost(AnalysisContext& context, const tql::select_result_t& node, uint32_t level)
        : ReportIssue(context, level), node_(node) {}
    void analyse(const tql::id_t& parentFolder, const tql::IntervalSet& intervals,
                 AvailabilitySummary& parent, int64_t& earliest, const TimeZone& zone) override;
    void descend(const tql::id_t& folder, const tql::select_result_t& object,
                 const tql::IntervalSet& intervals, AvailabilitySummary& summary, int64_t& earliest,
                 const TimeZone& zone);

  private:
    void writeIncidentLog(const tql::id_t& folder, const tql::select_result_t& node,
                          const TimeZone& zone);
    const tql::select_result_t& node_;
};

class ReportDomain : public ReportIssue {
  public:
    ReportDomain(AnalysisContext& context, const tql::select_result_t& domain, uint32_t level)
        : ReportIssue(context, level), domain_(domain) {}
    void analyse(const tql::id_t& parentFolder, const tql::IntervalSet& intervals,
                 AvailabilitySummary& parent, int64_t& earliest, const TimeZone& zone) override;
    void descend(const tql::id_t& folder, const tql::IntervalSet& intervals,
                 AvailabilitySummary& summary, int64_t& earliest, const TimeZone& zone);

  private:
    const tql::select_result_t& domain_;
};

// Copies of the samples that overlap the interval, cut to it; one that
// ends at the interval's start is kept as a sample of length 0.
tsdb::interval_vector filterSamples(const Span& interval, const tsdb::interval_vector& samples);

// The same without copies: each kept sample with its cut start and end.
struct KeptSample {
    const tsdb::data_interval_t* sample;
    int64_t start;
    int64_t end;
};
std::vector<KeptSample> keptSamples(const Span& interval, const tsdb::interval_vector& samples);

// Whether a severity-1 incident message is a configuration line.
bool isConfigurationLine(const std::string& message);

// "99.500 %"; "nan %".
std::string percentText(double value);

// The children sorted by longLabel, those without one first.
std::vector<const tql::select_result_t*> byLongLabel(const tql::select_result_t& parent);

// The whole analysis of a generation, for Generation::analysis.
void analyseReport(AnalysisInput& input, tqlutil::dbms_link& link,
                   const AnalysisContext::GetData& getData, const AnalysisContext::PutData& putData,
                   const tql::id_t& reportDomain);

}  // namespace reporter
