// The octet parser shared by the stream reader and the old-protocol reader.
//
// It cuts whole top-level values out of a byte stream that may arrive in
// pieces of any size, one octet at a time included, and builds them through
// a message factory: for each element it asks the innermost open value for a
// value object (newChild), hands it the contents and finishes it (readDone).
// Its position in the state machine is kept between calls.
//
// States: what the next octet is.
//   identifier        00 between messages is skipped; inside a value it is
//                     the first end-of-contents octet. 19 (the enciphering
//                     stream's block pad) is skipped wherever an identifier
//                     is expected.
//   tag continuation  high tag numbers, base 128, at most 4 octets
//   length            80 indefinite; < 80 short form; 81..84 long form
//   length octets     the long-form octets, most significant first
//   second EOC        must be 00
//   contents          primitive contents handed to the value
//
// Bounds on what a peer can make us build: at most 64 open constructed
// values, at most 16 MiB a message, no element may overrun the definite
// length of the value that holds it, and at most 64 MiB of objects decoded
// from one message (BuildBudget, ber_value.h). Every violation is an EBer,
// raised before the value object is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "protocol/ber_protocol.h"
#include "protocol/ber_value.h"

namespace protocol {

class BerParser {
  public:
    static constexpr std::size_t kMaxDepth = 64;
    static constexpr uint64_t kMaxMessage = 16u << 20;

    // When parse() stops before the end of its octets.
    enum class Stop {
        // Keep parsing; completed messages queue up.
        never,
        // As soon as a completed message is waiting.
        whileMessageWaits,
        // Right after an end-of-contents pair closed a value while a
        // completed message is waiting.
        afterEndOfContents,
    };

    explicit BerParser(const BerProtocol& protocol, bool legacy = false);
    ~BerParser();
    BerParser(const BerParser&) = delete;
    BerParser& operator=(const BerParser&) = delete;

    void setLegacy(bool legacy) { legacy_ = legacy; }
    bool legacy() const { return legacy_; }

    // Parses octets; returns how many were used. A parse error raises EBer
    // with ", BerReader: " and the path of open values in its context; the
    // parser is not used after that.
    std::size_t parse(const uint8_t* data, std::size_t count, Stop stop);

    // True when the last parse() returned early by its stop rule.
    bool stopped() const { return stopped_; }
    bool hasMessage() const { return !done_.empty(); }
    // The oldest completed message, or null.
    [[nodiscard]] std::unique_ptr<BerValue> takeMessage();
    // True while a message is being parsed.
    bool inMessage() const { return !stack_.empty(); }
    // What the message being read, or the last one read, was charged for
    // the objects built from it.
    uint64_t built() const { return budget_.built(); }
    // The elements of lists read whole since this parser was made.
    uint64_t wholeElements() const { return wholeElements_; }

  private:
    static constexpr uint64_t kIndefinite = ~uint64_t(0);

    enum State : uint8_t {
        kIdentifier,
        kTagContinuation,
        kLength,
        kSecondEndOfContents,
        kLengthOctets,
        kContents,
    };

    struct Entry {
        BerConstructed* value;
        uint32_t nextIndex;
        uint64_t consumed;
        uint64_t length;
    };

    std::size_t parseOctets(const uint8_t* data, std::size_t count, Stop stop);
    void countHeaderOctet();
    void startValue(uint64_t length);
    // A constructed value of indefinite length: read whole when it can be;
    // the octets of data it took.
    std::size_t startIndefinite(const uint8_t* data, std::size_t count);
    std::size_t readElementWhole(const uint8_t* data, std::size_t count);
    bool stopsAfterMessage(Stop stop);
    void finishPrimitive();
    void closeValue();
    void checkEndOfList();
    void countInto(Entry& entry, uint64_t octets);
    std::string path() const;

    const BerProtocol* protocol_;
    bool legacy_;
    State state_ = kIdentifier;
    std::vector<Entry> stack_;
    BerPrimitive* current_ = nullptr;
    int tag_ = 0;
    uint64_t length_ = 0;
    uint64_t received_ = 0;
    // Long-form length and high-tag collection.
    uint8_t lengthCount_ = 0;
    uint8_t lengthOctets_ = 0;
    uint8_t tagOctets_ = 0;
    uint8_t tagBits_ = 0;
    uint64_t collected_ = 0;
    // Octets of the top-level message being parsed.
    uint64_t messageOctets_ = 0;
    bool stopped_ = false;
    uint64_t wholeElements_ = 0;
    BuildBudget budget_;
    std::deque<std::unique_ptr<BerValue>> done_;
};

}  // namespace protocol
