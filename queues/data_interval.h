// Data intervals: the measurement records that travel to and from the
// time-series server. An incident is an event with a severity and a text;
// a continuous interval summarises a measured value over a time range; an
// enum interval summarises an enumerated state over a time range.
//
// One interval on the stream is its kind (int32), then its fields in the
// order below; no interval is kind 0 and nothing after it. A reader that
// meets any other kind than 1, 2 or 3 takes it as no interval.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/deep_ptr.h"

namespace tsdb {

struct data_interval_t {
    // 1 incident, 2 continuous, 3 enum.
    virtual int32_t kind() const = 0;
    virtual ~data_interval_t();
    virtual std::unique_ptr<data_interval_t> clone() const = 0;
    // "(t: incident)(sev: 2)(msg: \"x\")(itime: 1970-01-01 00:01:40)";
    // times in the server's own zone.
    virtual std::string toString() const = 0;

  protected:
    data_interval_t() = default;
    data_interval_t(const data_interval_t&) = default;
    data_interval_t& operator=(const data_interval_t&) = default;
};

struct data_interval_incident_t final : data_interval_t {
    static constexpr int32_t kind_ = 1;
    uint32_t sev = 0;
    std::string msg;
    int64_t itime = 0;

    int32_t kind() const override { return kind_; }
    std::unique_ptr<data_interval_t> clone() const override;
    std::string toString() const override;
};

struct data_interval_continuous_t final : data_interval_t {
    static constexpr int32_t kind_ = 2;
    int64_t start = 0;
    int64_t end = 0;
    float min = 0;
    float avg = 0;
    float max = 0;
    uint32_t ngood = 0;
    uint32_t nbad = 0;

    int32_t kind() const override { return kind_; }
    std::unique_ptr<data_interval_t> clone() const override;
    std::string toString() const override;
};

struct data_interval_enum_t final : data_interval_t {
    static constexpr int32_t kind_ = 3;
    uint32_t mask = 0;
    uint32_t ngood = 0;
    uint32_t nbad = 0;
    int64_t start = 0;
    int64_t end = 0;

    int32_t kind() const override { return kind_; }
    std::unique_ptr<data_interval_t> clone() const override;
    std::string toString() const override;
};

// A new empty interval of the kind, or null for any other number.
std::unique_ptr<data_interval_t> newInterval(int32_t kind);

// Same kind and fields (floats bit for bit).
bool operator==(const data_interval_t& a, const data_interval_t& b);

// An owned interval or none; copies clone.
using interval_ptr = deep_ptr<data_interval_t>;
using interval_vector = std::vector<interval_ptr>;

}  // namespace tsdb
