// The requests through which pages read the time-series store: GetData, the
// records of one object's series over a span, page by page, and
// GetLastData, only the newest record; and the incident record read out of
// an interval of the incident series ("tsdbIncident", data type 4).
//
// Both run on the client session like every request and forget themselves
// once answered. An error answer is no exception: its code becomes the
// status (await returns it) and the intervals stay as they were; an answer
// of another type raises protocol::EBer "Wrong type in GetData::decode." or
// "Wrong type in GetLastData::decode.". The intervals belong to the
// request: pointers to them die with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "protocol/messages_data.h"

namespace dataquery {

class GetData : public comquery::Request {
  public:
    // The incident report asks for (0, 2147483647, 0, 0, raw); the paged
    // log tables for 50 records at an offset, not raw.
    GetData(std::string id, std::string indexProperty, int32_t start, int32_t end, int32_t count,
            int32_t offset, bool raw);

    std::unique_ptr<protocol::BerValue> encode() override;
    void decode(const protocol::BerValue& body) override;
    void answered(comquery::Session& session) override { session.forget(*this); }
    virtual void onSuccess() {}
    virtual void onError(int32_t code, const std::list<std::string>& texts) {
        (void)code;
        (void)texts;
    }

    // -1 until answered.
    int32_t dataType() const { return dataType_; }
    // In the order of the answer.
    const std::vector<std::unique_ptr<protocol::DataInterval>>& intervals() const {
        return intervals_;
    }

  private:
    std::string id_;
    std::string indexProperty_;
    int32_t start_;
    int32_t end_;
    int32_t count_;
    int32_t offset_;
    bool raw_;
    int32_t dataType_ = -1;
    std::vector<std::unique_ptr<protocol::DataInterval>> intervals_;
};

class GetLastData : public comquery::Request {
  public:
    GetLastData(std::string id, std::string indexProperty);

    std::unique_ptr<protocol::BerValue> encode() override;
    void decode(const protocol::BerValue& body) override;
    void answered(comquery::Session& session) override { session.forget(*this); }
    virtual void onSuccess() {}
    virtual void onError(int32_t code, const std::list<std::string>& texts) {
        (void)code;
        (void)texts;
    }

    // -1 until answered.
    int32_t dataType() const { return dataType_; }
    // Null until answered.
    const protocol::DataInterval* interval() const { return interval_.get(); }

  private:
    std::string id_;
    std::string indexProperty_;
    int32_t dataType_ = -1;
    std::unique_ptr<protocol::DataInterval> interval_;
};

// Stores intervals in one series of an object: the importer's statistics
// and kelvun-tool's insert send a series in requests that PutSplitter
// bounds.
// The status is the only report of a refusal (the ErrorResp's code); an
// answer of another type raises protocol::EBer "Wrong type in
// PutData::decode.". The intervals pass into the message, so a PutData is
// sent once. The object id (32 bytes) and the series name (16) are the
// receiver's limits and are not checked here.
class PutData : public comquery::Request {
  public:
    using Intervals = std::list<protocol::Owned<protocol::DataInterval>>;

    PutData(std::string objectId, std::string seriesName, int32_t dataType, Intervals intervals);

    std::unique_ptr<protocol::BerValue> encode() override;
    void decode(const protocol::BerValue& body) override;
    void answered(comquery::Session& session) override { session.forget(*this); }
    bool isWrite() const override { return true; }
    void checkSend() const override;
    virtual void onSuccess() {}
    virtual void onError(int32_t code, const std::list<std::string>& texts) {
        (void)code;
        (void)texts;
    }

  private:
    std::string objectId_;
    std::string seriesName_;
    int32_t dataType_;
    Intervals intervals_;
};

// Gathers the rows of one series into puts the front end takes: at most
// kBytes of encoded intervals each, far below the 16 MiB a message may hold
// there, so that a series of any length goes out in several puts and the
// sender holds one put's rows at a time. Rows keep the order given.
class PutSplitter {
  public:
    static constexpr std::size_t kBytes = std::size_t{1} << 20;

    // What the interval takes on the wire; protocol::EBer for one the wire
    // cannot carry (an incident text past its bound).
    static std::size_t encodedSize(const protocol::DataInterval& interval);

    // Whether the rows held must go out in a put before a row of that size
    // is added: one more would pass kBytes. A row alone is never due.
    bool dueBefore(std::size_t size) const { return !rows_.empty() && bytes_ + size > kBytes; }
    void add(protocol::Owned<protocol::DataInterval> row, std::size_t size) {
        rows_.push_back(std::move(row));
        bytes_ += size;
    }
    bool empty() const { return rows_.empty(); }
    std::size_t rows() const { return rows_.size(); }
    // The rows held, for a put; none are held after.
    PutData::Intervals take();

  private:
    PutData::Intervals rows_;
    std::size_t bytes_ = 0;
};

// The interval setters of the put request: each replaces the record the
// interval holds by a new one of its kind.
void setIncident(protocol::DataInterval& interval, int32_t time, int32_t severity,
                 const std::string& text);
void setContinuous(protocol::DataInterval& interval, int32_t start, int32_t end, double max,
                   double avg, double min, uint32_t ngood, uint32_t nbad);
void setSawtooth(protocol::DataInterval& interval, int32_t start, int32_t end, double max,
                 double avg, double min, uint32_t ngood, uint32_t nbad);
void setEnum(protocol::DataInterval& interval, int32_t start, int32_t end, uint32_t mask,
             uint32_t ngood, uint32_t nbad);

// One entry of an incident log.
struct Incident {
    int64_t time = 0;  // widened from the 32 bits on the wire
    int32_t severity = 0;
    std::string message;
};

// The incident the interval holds. Any other interval raises protocol::EBer
// "Error in data format": the interval comes from the server.
void decode_interval_incident(const protocol::DataInterval& interval, Incident& incident);

}  // namespace dataquery
