#include "cgi/data_queries.h"

#include <utility>

#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"

namespace dataquery {

namespace {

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

void GetData::decode(const protocol::BerValue& body) {
    if (const auto* answer = dynamic_cast<const protocol::GetDataResp*>(&body)) {
        status_ = 0;
        dataType_ = answer->dataType;
        intervals_.clear();
        intervals_.reserve(answer->intervals.size());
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
        interval_.reset(answer->data ? new protocol::DataInterval(*answer->data) : nullptr);
        onSuccess();
    } else if (const auto* error = dynamic_cast<const protocol::ErrorResp*>(&body)) {
        status_ = error->code;
        onError(error->code, textsOf(*error));
    } else {
        throw protocol::EBer("Wrong type in GetLastData::decode.");
    }
}

void decode_interval_incident(const protocol::DataInterval& interval, Incident& incident) {
    const auto* held = dynamic_cast<const protocol::DataIntervalIncident*>(interval.data.get());
    if (held == nullptr) throw protocol::EBer("Error in data format");
    incident.time = held->time;
    incident.severity = held->severity;
    incident.message = held->text;
}

}  // namespace dataquery
