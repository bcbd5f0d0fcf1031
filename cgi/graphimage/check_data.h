// The measurements of checks for a graph, fetched over the client session:
// the requests of a single-object graph, sent together and awaited at once,
// and a batch that sends the select and every data request of a set of
// checks before it reads any answer, then hands the answers out check by
// check. Also the units a check is drawn in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/data_queries.h"
#include "cgi/graphimage/graph_request.h"
#include "cgi/query_requests.h"
#include "common/units.h"
#include "render/grapher/graph.h"

namespace graphimage {

// The span asked for when a graph shows a whole stored report series.
constexpr int32_t kWholeSeriesEnd = 2147483647;
// The number of intervals a graph asks the store to summarise into.
constexpr int32_t kResolution = 600;

using IntervalList = std::vector<std::unique_ptr<protocol::DataInterval>>;

// One series as answered: the data type and the intervals, which belong to
// the request that brought them.
struct CheckData {
    int32_t type = -1;
    const IntervalList* intervals = nullptr;
};

// The check's stored unit: "unit" decoded, or an empty unit.
units::Unit checkUnit(const tqlquery::Object& check);
// The unit it is drawn in: "preferredUnit" in place of the stored one when
// set, then the binary flag from "preferredBinary" when set.
units::Unit displayUnit(const tqlquery::Object& check);

// Holds the creator's reference of a request. Given the session, it also
// takes back a request still in flight when it goes (a failure left it
// unanswered): the session then drops its late answer.
template <class T>
class Held {
  public:
    explicit Held(T* request, comquery::Session* session = nullptr)
        : request_(request), session_(session) {}
    ~Held() {
        if (request_ == nullptr) return;
        if (session_ != nullptr && session_->holds(*request_)) session_->forget(*request_);
        request_->release();
    }
    Held(Held&& other) noexcept : request_(other.request_), session_(other.session_) {
        other.request_ = nullptr;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return request_; }
    T& operator*() const { return *request_; }

  private:
    T* request_;
    comquery::Session* session_;
};

// Awaits the request unless it was answered; a non-zero status raises
// errors::tql "Protocol error: " and the code's text.
void awaitOk(comquery::Session& session, comquery::Request& request);

// The requests of a single-object graph: the measurements and, with
// withForecast, the forecast, both sent before either is awaited.
class SingleObjectData {
  public:
    SingleObjectData(comquery::Session& session, const GraphRequest& request, const std::string& id,
                     bool allRecords);
    CheckData data;
    CheckData forecast;

  private:
    std::unique_ptr<Held<dataquery::GetData>> measurements_;
    std::unique_ptr<Held<dataquery::GetData>> forecast_;
};

class CheckDataBatch {
  public:
    // Sends the select of all ids and one data request per id (two with
    // withForecast), in id order; awaits nothing.
    CheckDataBatch(comquery::Session& session, const GraphRequest& request,
                   const std::set<std::string>& ids);

    // The check's object, measurements and forecast (type -1 without
    // withForecast), each request awaited on first use. An id that is not
    // in the batch is an assertion failure.
    void getCheckData(const std::string& id, const tqlquery::Object*& object, CheckData& data,
                      CheckData& forecast);

    const GraphRequest& request() const { return request_; }

  private:
    comquery::Session& session_;
    GraphRequest request_;
    std::set<std::string> ids_;
    Held<tqlquery::Select> selection_;
    std::map<std::string, Held<dataquery::GetData>> gd_reqs_;
    std::map<std::string, Held<dataquery::GetData>> forecasts_;
};

// The check's measurements of a batch in its display unit, its thresholds
// left unset. Measurements of a type other than continuous (5) and
// accumulation (6) end the request with the text "Got unknown datatype2: ".
grapher::DataSeries checkSeries(const std::string& id, CheckDataBatch& batch);

// The records of a continuous (5) or accumulation (6) answer, through
// findContiguous, into the series.
void addContinuous(grapher::DataSeries& series, const CheckData& data);

// The records of an enumeration answer (3) through findContiguous.
void addEnumRecords(grapher::EnumDataSeries& series, const CheckData& data);
// The (start, end) spans of an uptime answer (2).
std::vector<grapher::UptimeInterval> uptimeSpans(const CheckData& data);

}  // namespace graphimage
