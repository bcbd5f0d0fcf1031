/*
 * Fetches the stored intervals of checks over the client session and decodes them into grapher
 * series. A request is built by dataRequest, owned by a Held, sent, awaited through awaitOk and
 * then viewed through answerOf, whose CheckData borrows the intervals from that request. The
 * SingleObjectData or CheckDataBatch therefore has to stay alive until addContinuous,
 * addEnumRecords or uptimeSpans has decoded the records into their own storage. Records bound for
 * findContiguous pass checkOrder first.
 */
#include "cgi/graphimage/check_data.h"

#include "cgi/graphimage/interval_readers.h"
#include "common/errors.h"
#include "render/grapher/series_records.h"

namespace graphimage {

namespace {

units::Unit unitOf(const tqlquery::Object& check, const std::string& name) {
    const std::vector<uint8_t> blob = check.get_blob(name);
    return units::Unit::fromBlob(std::string(blob.begin(), blob.end()));
}

// A field that is present but null counts as unset, just like a missing one, so callers fall back
// the same way in both cases.
bool isSet(const tqlquery::Object& check, const std::string& name) {
    return check.has(name) && !check.is_null(name);
}

// In report mode the request's own window is ignored and the span runs from 0 to kWholeSeriesEnd.
// The returned pointer carries a reference that has to be released, so callers hand it to a Held
// at once.
dataquery::GetData* dataRequest(const GraphRequest& request, const std::string& id,
                                const char* series, bool allRecords) {
    const int32_t start = request.reportMode ? 0 : request.start;
    const int32_t end = request.reportMode ? kWholeSeriesEnd : request.end;
    return new dataquery::GetData(id, series, start, end, kResolution, 0, allRecords);
}

CheckData answerOf(const dataquery::GetData& request) {
    return CheckData{request.dataType(), &request.intervals()};
}

// The store delivers intervals in time order without overlaps; a series
// that breaks this is the server's fault, so it fails this graph with the
// message the series code would stop on, instead of ending the program.
template <typename Record>
void checkOrder(const std::vector<Record>& records) {
    // Records may touch but not overlap. For 0 to 300 followed by 300 to 600 the gap is 0 and
    // passes; for 0 to 300 followed by 240 to 600 it is -60, and the message ends in "300, -60,
    // 360": first length, gap, second length.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        if (r.start > r.end) throw error::EFatal("Got negative time interval in findContiguous");
        // The last record has no successor to compare with, but its own start and end have been
        // checked by now.
        if (i + 1 == records.size()) break;
        const Record& n = records[i + 1];
        // Widened before the subtraction, so that two times far apart can't overflow a narrower
        // type and flip the sign of the gap.
        const int64_t gap = int64_t{n.start} - int64_t{r.end};
        if (gap < 0)
            throw error::EFatal("Overlap between two records in findContiguous: " +
                                std::to_string(int64_t{r.end} - r.start) + ", " +
                                std::to_string(gap) + ", " +
                                std::to_string(int64_t{n.end} - n.start));
    }
}

}  // namespace

units::Unit checkUnit(const tqlquery::Object& check) {
    return isSet(check, "unit") ? unitOf(check, "unit") : units::Unit();
}

units::Unit displayUnit(const tqlquery::Object& check) {
    units::Unit unit = checkUnit(check);
    if (isSet(check, "preferredUnit")) unit = unitOf(check, "preferredUnit");
    // Applied after the unit is chosen, so the flag lands on whichever unit won, stored or
    // preferred.
    if (isSet(check, "preferredBinary"))
        unit.setBinary(check.get_bool_opt("preferredBinary", false));
    return unit;
}

void awaitOk(comquery::Session& session, comquery::Request& request) {
    const int32_t status = session.await(request);
    // The status goes into the exception as well as into the text, because callers use e.code() to
    // tell a series without data from other failures.
    if (status != 0)
        throw errors::tql(status, std::string("Protocol error: ") + tql::errorText(status));
}

SingleObjectData::SingleObjectData(comquery::Session& session, const GraphRequest& request,
                                   const std::string& id, bool allRecords) {
    // The Held exists before the send, so the reference is released even if the send or a later
    // await throws out of this constructor.
    measurements_ = std::make_unique<Held<dataquery::GetData>>(
        dataRequest(request, id, "tsdbIndex", allRecords), &session);
    session.send(**measurements_);
    if (request.withForecast) {
        forecast_ = std::make_unique<Held<dataquery::GetData>>(
            dataRequest(request, id, "tsdbForecast", allRecords), &session);
        session.send(**forecast_);
    }
    // If this await throws while the forecast is still in flight, destroying forecast_ makes the
    // session forget that request.
    awaitOk(session, **measurements_);
    data = answerOf(**measurements_);
    if (forecast_) {
        awaitOk(session, **forecast_);
        forecast = answerOf(**forecast_);
    }
}

CheckDataBatch::CheckDataBatch(comquery::Session& session, const GraphRequest& request,
                               const std::set<std::string>& ids)
    : session_(session),
      request_(request),
      ids_(ids),
      selection_(new tqlquery::Select(ids, ".!", 0u), &session) {
    // A series of sums only has no checks to ask for.
    if (!ids_.empty()) session_.send(*selection_);
    for (const std::string& id : ids_) {
        // The Held is moved into the map, and the moved-from temporary releases nothing. Map nodes
        // keep their place on later inserts, so the reference is still good for the send.
        auto& data =
            gd_reqs_.emplace(id, Held(dataRequest(request_, id, "tsdbIndex", false), &session_))
                .first->second;
        session_.send(*data);
        if (request_.withForecast) {
            auto& forecast =
                forecasts_
                    .emplace(id, Held(dataRequest(request_, id, "tsdbForecast", false), &session_))
                    .first->second;
            session_.send(*forecast);
        }
    }
}

void CheckDataBatch::getCheckData(const std::string& id, const tqlquery::Object*& object,
                                  CheckData& data, CheckData& forecast) {
    // Has to come before the await: for an empty set of ids the select was never sent.
    if (ids_.count(id) == 0) error::assertFail("getCheckData got unknown ID");
    awaitOk(session_, *selection_);
    // Filled before the data is awaited, so if the measurements fail, object is already set while
    // data and forecast still hold the caller's values.
    object = &selection_->find_result(id);
    const auto measured = gd_reqs_.find(id);
    if (measured == gd_reqs_.end()) error::assertFail("Did not find entry in gd_reqs");
    awaitOk(session_, *measured->second);
    data = answerOf(*measured->second);
    // Clears what a reused variable may hold, so that without a forecast the caller sees type -1
    // and no intervals.
    forecast = CheckData{};
    if (request_.withForecast) {
        const auto predicted = forecasts_.find(id);
        if (predicted == forecasts_.end()) error::assertFail("Did not find entry in gd_reqs");
        awaitOk(session_, *predicted->second);
        forecast = answerOf(*predicted->second);
    }
}

// Without intervals the series is left untouched. Any type but 5 takes the sawtooth decoder, so
// callers must rule out types other than 5 and 6 first.
void addContinuous(grapher::DataSeries& series, const CheckData& data) {
    if (data.intervals == nullptr) return;
    if (data.type == 5) {
        std::vector<grapher::ContinuousRecord> records(data.intervals->size());
        for (std::size_t i = 0; i < records.size(); ++i)
            dataquery::decode_interval_continuous(*(*data.intervals)[i], records[i]);
        checkOrder(records);
        grapher::findContiguous(series, records);
    } else {
        std::vector<grapher::ContinuousRecord64> records(data.intervals->size());
        for (std::size_t i = 0; i < records.size(); ++i)
            dataquery::decode_interval_sawtooth(*(*data.intervals)[i], records[i]);
        checkOrder(records);
        grapher::findContiguous(series, records);
    }
}

// Adds records only and doesn't look at data.type; the state names and severities come from the
// caller.
void addEnumRecords(grapher::EnumDataSeries& series, const CheckData& data) {
    if (data.intervals == nullptr) return;
    std::vector<grapher::EnumRecord> records(data.intervals->size());
    for (std::size_t i = 0; i < records.size(); ++i)
        dataquery::decode_interval_enum(*(*data.intervals)[i], records[i]);
    checkOrder(records);
    grapher::findContiguous(series, records);
}

// Uses the sawtooth decoder for its start and end alone. The spans keep the order of the answer
// and pass through neither checkOrder nor findContiguous.
std::vector<grapher::UptimeInterval> uptimeSpans(const CheckData& data) {
    std::vector<grapher::UptimeInterval> spans;
    if (data.intervals == nullptr) return spans;
    for (const auto& interval : *data.intervals) {
        grapher::ContinuousRecord64 record{};
        dataquery::decode_interval_sawtooth(*interval, record);
        spans.emplace_back(record.start, record.end);
    }
    return spans;
}

grapher::DataSeries checkSeries(const std::string& id, CheckDataBatch& batch) {
    const tqlquery::Object* check = nullptr;
    CheckData data;
    CheckData forecast;
    batch.getCheckData(id, check, data, forecast);
    const units::Unit display = displayUnit(*check);
    grapher::DataSeries series;
    // The decoded values are in the stored unit, so the series must carry that unit before
    // convertToUnit takes it to the display unit.
    series.unit = checkUnit(*check);
    if (data.type != 5 && data.type != 6)
        fatalPage("Got unknown datatype2: " + std::to_string(data.type));
    addContinuous(series, data);
    grapher::convertToUnit(series, display);
    return series;
}

}  // namespace graphimage
