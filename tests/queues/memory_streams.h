// Streams over memory for codec tests: the output lends areas of a fixed
// size and records every commit; the input lends its bytes in areas of
// given sizes and records every commit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "io/stream.h"

namespace testing_streams {

class MemoryOStream : public io::OStream {
  public:
    explicit MemoryOStream(std::size_t areaSize = 4096) : areaSize_(areaSize) {}
    std::string name() const override { return "MemoryOStream"; }
    bool isReady() override { return true; }
    std::size_t writeBegin(char*& p) override {
        area_.assign(areaSize_, 0);
        p = area_.data();
        ++begins;
        return areaSize_;
    }
    void writeCommit(std::size_t n) override {
        bytes.append(area_.data(), n);
        commits.push_back(n);
    }
    void close() override {}
    void setAreaSize(std::size_t n) { areaSize_ = n; }

    std::string bytes;
    std::vector<std::size_t> commits;
    int begins = 0;

  private:
    std::size_t areaSize_;
    std::vector<char> area_;
};

class EndOfData : public error::MessageException {
  public:
    EndOfData() : MessageException("end of test data") {}
};

class MemoryIStream : public io::IStream {
  public:
    // Lends the data in areas of areaSize bytes (0: all at once).
    explicit MemoryIStream(std::string data, std::size_t areaSize = 0)
        : data_(std::move(data)), areaSize_(areaSize) {}
    std::string name() const override { return "MemoryIStream"; }
    bool isReady() override { return true; }
    std::size_t readBegin(const char*& p) override {
        if (pos_ == data_.size()) throw EndOfData();
        std::size_t n = data_.size() - pos_;
        if (areaSize_ != 0 && n > areaSize_) n = areaSize_;
        lent_ = n;
        p = data_.data() + pos_;
        return n;
    }
    void readCommit(std::size_t n) override {
        pos_ += n;
        commits.push_back(n);
    }
    void close() override {}
    std::size_t position() const { return pos_; }

    std::vector<std::size_t> commits;

  private:
    std::string data_;
    std::size_t areaSize_;
    std::size_t pos_ = 0;
    std::size_t lent_ = 0;
};

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Little-endian words for expected byte strings.
inline std::string le32(uint32_t v) {
    return bytes({static_cast<int>(v & 255), static_cast<int>(v >> 8 & 255),
                  static_cast<int>(v >> 16 & 255), static_cast<int>(v >> 24)});
}
inline std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(v >> 32); }

// An event that carries `levels` events nested inside one another: the
// outermost and each of them but the last a relative schedule request (129,
// one second) carrying the next, the innermost the cache tidying (136).
inline std::string nestedEvents(int levels) {
    const std::string request = le32(129) + le32(1) + le32(0) + le32(0) + le32(1) + le32(0);
    std::string out;
    out.reserve(request.size() * static_cast<std::size_t>(levels + 1) + 20);
    for (int i = 0; i < levels; ++i) out += request;
    return out + le32(136) + le32(4) + le32(0) + le32(0) + le32(0);
}

// The cases of the nesting bound, by their depth.
struct NestingCase {
    int levels;
    bool read;
};
inline std::string nestingName(const ::testing::TestParamInfo<NestingCase>& info) {
    return "Levels" + std::to_string(info.param.levels);
}
inline constexpr NestingCase kNestingCases[] = {{64, true}, {65, false}, {100000, false}};

// An input the test keeps feeding: what it was given so far is ready, and
// reading past it ends like the end of data.
class FeedIStream : public io::IStream {
  public:
    std::string name() const override { return "FeedIStream"; }
    bool isReady() override { return pos_ < data_.size(); }
    std::size_t readBegin(const char*& p) override {
        if (pos_ == data_.size()) throw EndOfData();
        p = data_.data() + pos_;
        return data_.size() - pos_;
    }
    void readCommit(std::size_t n) override { pos_ += n; }
    void close() override {}
    void feed(const std::string& bytes) { data_ += bytes; }

  private:
    std::string data_;
    std::size_t pos_ = 0;
};

}  // namespace testing_streams
