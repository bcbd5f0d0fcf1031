/*
 * Turns time-series requests into protocol messages, takes in their answers, and builds or reads
 * the records inside intervals. In each request, encode fills a message from the constructor's
 * values, and decode tells three cases apart by type: the expected answer sets status 0 and calls
 * onSuccess, an ErrorResp sets its code and calls onError, and anything else throws. A sender of a
 * long series measures each row with encodedSize, asks dueBefore, takes the rows held if they are
 * due, and then adds the new one. The setters at the end fill the intervals that such puts carry.
 */
#include "cgi/data_queries.h"

#include <utility>

#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"

namespace dataquery {

namespace {

// Counts what an encoding would write.
class CountingIo final : public protocol::BasicIo {
  public:
    // Only the length counts and the data is dropped. An interval's size thus comes from its own
    // write routine and follows any change to the encoding, without a buffer being filled.
    void write(const void*, std::size_t count) override { bytes += count; }
    void flush() override {}
    std::size_t bytes = 0;
};

// Copies the messages into the list type that the onError callbacks take.
std::list<std::string> textsOf(const protocol::ErrorResp& error) {
    return {error.messages.begin(), error.messages.end()};
}

}  // namespace

GetData::GetData(std::string id, std::string indexProperty, int32_t start, int32_t end,
                 int32_t count, int32_t offset, bool raw)
    : id_(std::move(id)),
      indexProperty_(std::move(indexProperty)),
      start_(start),
      end_(end),
      count_(count),
      offset_(offset),
      raw_(raw) {}

// Copies the members and leaves them as they are, unlike PutData::encode, which gives its
// intervals away.
std::unique_ptr<protocol::BerValue> GetData::encode() {
    auto body = std::make_unique<protocol::GetDataReq>();
    body->object = id_;
    body->property = indexProperty_;
    body->raw = raw_;
    body->start = start_;
    body->end = end_;
    body->count = count_;
    body->offset = offset_;
    return body;
}

// Status, data type and intervals are in place before onSuccess runs, so an override can already
// read them. An answer of a foreign type throws before any member changes.
void GetData::decode(const protocol::BerValue& body) {
    if (const auto* answer = dynamic_cast<const protocol::GetDataResp*>(&body)) {
        status_ = 0;
        dataType_ = answer->dataType;
        intervals_.clear();
        intervals_.reserve(answer->intervals.size());
        // The body is const and stays with the caller, so the request makes its own copy of each
        // interval.
        for (const auto& interval : answer->intervals)
            intervals_.push_back(std::make_unique<protocol::DataInterval>(*interval));
        onSuccess();
    } else if (const auto* error = dynamic_cast<const protocol::ErrorResp*>(&body)) {
        status_ = error->code;
        onError(error->code, textsOf(*error));
    } else {
        throw protocol::EBer("Wrong type in GetData::decode.");
    }
}

GetLastData::GetLastData(std::string id, std::string indexProperty)
    : id_(std::move(id)), indexProperty_(std::move(indexProperty)) {}

std::unique_ptr<protocol::BerValue> GetLastData::encode() {
    auto body = std::make_unique<protocol::GetLastDataReq>();
    body->object = id_;
    body->property = indexProperty_;
    return body;
}

void GetLastData::decode(const protocol::BerValue& body) {
    if (const auto* answer = dynamic_cast<const protocol::GetLastDataResp*>(&body)) {
        status_ = 0;
        dataType_ = answer->dataType;
        // A successful answer may come without data. The interval is then null although the status
        // is 0, so a caller has to test the pointer even after success.
        interval_.reset(answer->data ? new protocol::DataInterval(*answer->data) : nullptr);
        onSuccess();
    } else if (const auto* error = dynamic_cast<const protocol::ErrorResp*>(&body)) {
        status_ = error->code;
        onError(error->code, textsOf(*error));
    } else {
        throw protocol::EBer("Wrong type in GetLastData::decode.");
    }
}

PutData::PutData(std::string objectId, std::string seriesName, int32_t dataType,
                 Intervals intervals)
    : objectId_(std::move(objectId)),
      seriesName_(std::move(seriesName)),
      dataType_(dataType),
      intervals_(std::move(intervals)) {}

// Refuses the write with an exception unless comquery::writesGranted() agrees. The two reading
// requests above have no such check.
void PutData::checkSend() const {
    if (!comquery::writesGranted())
        throw error::EFatal("Request refused: form token missing or wrong");
}

std::unique_ptr<protocol::BerValue> PutData::encode() {
    auto body = std::make_unique<protocol::PutDataReq>();
    body->object = objectId_;
    body->property = seriesName_;
    body->dataType = dataType_;
    // The rows are moved, not copied, so a large put is not held twice. The clear that follows
    // gives the moved-from list a definite state: a second encode would build a message without
    // rows.
    body->intervals = std::move(intervals_);
    intervals_.clear();
    return body;
}

// Only the type of a good answer matters; nothing is read from it.
void PutData::decode(const protocol::BerValue& body) {
    if (dynamic_cast<const protocol::PutDataResp*>(&body) != nullptr) {
        status_ = 0;
        onSuccess();
    } else if (const auto* error = dynamic_cast<const protocol::ErrorResp*>(&body)) {
        status_ = error->code;
        onError(error->code, textsOf(*error));
    } else {
        throw protocol::EBer("Wrong type in PutData::decode.");
    }
}

std::size_t PutSplitter::encodedSize(const protocol::DataInterval& interval) {
    CountingIo counter;
    interval.write(counter, false);
    return counter.bytes;
}

// Rows and byte count must be reset together, because dueBefore relies on bytes_ being the sum of
// the sizes held. With 1,000,000 bytes held, a row of 50,000 would pass the limit of 1,048,576, so
// the rows are taken first and the new row starts again from 0.
PutData::Intervals PutSplitter::take() {
    PutData::Intervals taken;
    taken.swap(rows_);
    bytes_ = 0;
    return taken;
}

namespace {

// Continuous and sawtooth records have the same fields and differ only in type, so one template
// fills both.
template <typename Record>
void setSummary(protocol::DataInterval& interval, int32_t start, int32_t end, double max,
                double avg, double min, uint32_t ngood, uint32_t nbad) {
    auto* record = new Record();
    record->start = start;
    record->end = end;
    record->max = max;
    record->avg = avg;
    record->min = min;
    record->ngood = ngood;
    record->nbad = nbad;
    interval.data.reset(record);
}

}  // namespace

void setIncident(protocol::DataInterval& interval, int32_t time, int32_t severity,
                 const std::string& text) {
    auto* record = new protocol::DataIntervalIncident();
    record->time = time;
    record->severity = severity;
    record->text = text;
    interval.data.reset(record);
}

void setContinuous(protocol::DataInterval& interval, int32_t start, int32_t end, double max,
                   double avg, double min, uint32_t ngood, uint32_t nbad) {
    setSummary<protocol::DataIntervalContinuous>(interval, start, end, max, avg, min, ngood, nbad);
}

void setSawtooth(protocol::DataInterval& interval, int32_t start, int32_t end, double max,
                 double avg, double min, uint32_t ngood, uint32_t nbad) {
    setSummary<protocol::DataIntervalSawtooth>(interval, start, end, max, avg, min, ngood, nbad);
}

// An enum record has a mask where the summary records have max, avg and min, so it cannot go
// through setSummary.
void setEnum(protocol::DataInterval& interval, int32_t start, int32_t end, uint32_t mask,
             uint32_t ngood, uint32_t nbad) {
    auto* record = new protocol::DataIntervalEnum();
    record->start = start;
    record->end = end;
    record->mask = mask;
    record->ngood = ngood;
    record->nbad = nbad;
    interval.data.reset(record);
}

void decode_interval_incident(const protocol::DataInterval& interval, Incident& incident) {
    // The cast gives null both for a record of another kind and for an interval without a record,
    // so both throw. The check comes before the first assignment, which leaves incident untouched
    // on failure.
    const auto* held = dynamic_cast<const protocol::DataIntervalIncident*>(interval.data.get());
    if (held == nullptr) throw protocol::EBer("Error in data format");
    incident.time = held->time;
    incident.severity = held->severity;
    incident.message = held->text;
}

}  // namespace dataquery
