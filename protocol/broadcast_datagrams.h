// The datagrams through which servers of the suite and the agent
// configuration program find each other on a network.
//
// Every word is an unsigned 32-bit integer in network byte order:
//
//   offset  size  field
//        0     4  magic     0x12345678
//        4     4  build     the sender's build; this release sends 5153
//        8     4  type      0 to 5; 5 = scan
//       12     4  scanKind  scan datagrams only: 1 = request, 2 = answer
//  12 / 16     4  CRC-32 of all the bytes before it, big-endian
//
// A header-only datagram is 16 bytes on the wire, a scan 20. The CRC is the
// reflected 0xEDB88320 one of security::Crc32. Types 0 to 4 are valid and
// not acted on; every type value of 6 or more is held as 6 ("unknown").
//
// A received datagram is outside input: every check below reads only the
// bytes it was given and drops what does not pass, never raising.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

namespace broadcast {

inline constexpr uint32_t kMagic = 0x12345678;
inline constexpr uint32_t kBuild = 5153;
inline constexpr uint32_t kScan = 5;
// The type every value outside 0 to 5 is held as.
inline constexpr uint32_t kUnknownType = 6;
inline constexpr uint32_t kScanRequest = 1;
inline constexpr uint32_t kScanAnswer = 2;
inline constexpr std::size_t kCrcSize = 4;
// The log-mask bit of the broadcaster's detail lines.
inline constexpr uint32_t kDetailCategory = 0x100;

// Seconds since 1970 from the system clock.
int64_t wallClockSeconds();

// Lets a line through at most once a wall-clock second: a flood of bad
// datagrams gives one line a second, not one line each.
class RateLimiter {
  public:
    using Clock = std::function<int64_t()>;
    explicit RateLimiter(Clock clock = wallClockSeconds) : clock_(std::move(clock)) {}

    // True when at least a second has passed since the last line let
    // through; the limiter then takes this second as its last. A caller
    // whose category is off asks all the same, so that enabling it later
    // does not release a line at once for an old event.
    bool pass();

  private:
    Clock clock_;
    std::optional<int64_t> last_;
};

// The rate limits of the lines about received datagrams: "unknown packet
// type" and "too long" share one (detail category), the line about another
// build has its own (always written).
struct DatagramLog {
    explicit DatagramLog(const RateLimiter::Clock& clock = wallClockSeconds)
        : detail(clock), version(clock) {}
    RateLimiter detail;
    RateLimiter version;
};

class header_t {
  public:
    header_t() = default;
    // A header to send: this release's magic and build, and the type.
    explicit header_t(uint32_t t) : magic(kMagic), build(kBuild), type(t) {}
    virtual ~header_t() = default;

    // Reads the words from network order; false, reading nothing, when
    // bytes is shorter than size().
    virtual bool decode(std::span<const uint8_t> bytes);
    // The encoded size without the CRC.
    virtual std::size_t size() const { return 12; }
    // Writes size() bytes in network order.
    virtual void encode(std::span<uint8_t> bytes) const;

    // The checks of a decoded header whose datagram carried n bytes before
    // its CRC: at least 12 and the magic word, else dropped silently; this
    // build takes types 0 to 5 (type 6 logs "Got unknown packet type (6)
    // from other server.", detail category); another build only scans,
    // every other type logging "Other server runs another version of Kelvun
    // (<build> != 5153), cannot work together.".
    bool isAcceptable(std::size_t n, DatagramLog& log) const;

    uint32_t magic = 0;
    uint32_t build = 0;
    uint32_t type = 0;
};

class scan_t : public header_t {
  public:
    scan_t() = default;
    explicit scan_t(uint32_t kind) : header_t(kScan), scanKind(kind) {}

    bool decode(std::span<const uint8_t> bytes) override;
    std::size_t size() const override { return 16; }
    void encode(std::span<uint8_t> bytes) const override;

    // True when n is 16; else logs "Scan message too long - <n> > 16"
    // (detail category, rate-limited) and answers false.
    bool hasExactLength(std::size_t n, DatagramLog& log) const;

    uint32_t scanKind = 0;
};

// A received datagram of at least 4 bytes whose last four are the
// big-endian CRC-32 of the others: the length before the CRC. Anything
// else: nullopt.
std::optional<std::size_t> verifiedLength(std::span<const uint8_t> datagram);

// Writes the CRC-32 of bytes[0, n) behind them; bytes holds at least n + 4.
void appendCrc(std::span<uint8_t> bytes, std::size_t n);

// Whether a received payload (its CRC already stripped) is a scan that is
// to be answered, after the checks and their log lines: at least 12 bytes
// and an acceptable header of type 5, then at least 16 bytes and the exact
// length, and a kind other than an answer.
bool isScanToAnswer(std::span<const uint8_t> payload, DatagramLog& log);

}  // namespace broadcast
