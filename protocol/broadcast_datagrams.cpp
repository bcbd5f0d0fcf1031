/*
 * Converts the discovery words between fields and network order, and decides which received
 * datagrams get an answer. On receipt, verifiedLength checks the CRC and gives the payload length;
 * isScanToAnswer then takes that payload through header decoding, the build and type checks and
 * the exact scan length. To send, encode must fill the buffer before appendCrc, which computes its
 * CRC over the bytes already there. The refusal lines go through a DatagramLog, whose limiters
 * hold the only state kept from one datagram to the next.
 */
#include "protocol/broadcast_datagrams.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <string>

#include "common/crc32.h"
#include "common/errors.h"
#include "common/logging.h"

namespace broadcast {

namespace {

uint32_t wordAt(std::span<const uint8_t> bytes, std::size_t offset) {
    uint32_t word;
    // Copied with memcpy because a word inside a received buffer need not be aligned; the callers
    // have already checked that four bytes follow offset.
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    return ntohl(word);
}

void putWord(std::span<uint8_t> bytes, std::size_t offset, uint32_t value) {
    const uint32_t word = htonl(value);
    std::memcpy(bytes.data() + offset, &word, sizeof word);
}

void logLimited(RateLimiter& limiter, uint32_t category, const std::string& text) {
    // pass() has to stand first: behind logEnabled, short-circuiting would leave the second
    // unspent while the category is off.
    if (limiter.pass() && logEnabled(category)) log_message(text, static_cast<int32_t>(category));
}

}  // namespace

int64_t wallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool RateLimiter::pass() {
    const int64_t now = clock_();
    // An empty last_ lets the first call through; after a pass at second 100, another call at 100
    // fails and one at 101 succeeds.
    if (last_ && now - *last_ < 1) return false;
    last_ = now;
    return true;
}

// ---- header_t ----

bool header_t::decode(std::span<const uint8_t> bytes) {
    if (bytes.size() < header_t::size()) return false;
    magic = wordAt(bytes, 0);
    build = wordAt(bytes, 4);
    const uint32_t t = wordAt(bytes, 8);
    type = t > kUnknownType ? kUnknownType : t;
    return true;
}

void header_t::encode(std::span<uint8_t> bytes) const {
    if (bytes.size() < header_t::size()) error::assertFail("Buffer too small in header_t::encode");
    putWord(bytes, 0, magic);
    putWord(bytes, 4, build);
    putWord(bytes, 8, type);
}

bool header_t::isAcceptable(std::size_t n, DatagramLog& log) const {
    if (n < 12 || magic != kMagic) return false;
    if (build == kBuild) {
        if (type < kUnknownType) return true;
        logLimited(log.detail, kDetailCategory,
                   "Got unknown packet type (" + std::to_string(type) + ") from other server.");
        return false;
    }
    // Scans are understood across releases; nothing else is.
    if (type == kScan) return true;
    logLimited(log.version, 0,
               "Other server runs another version of Kelvun (" + std::to_string(build) +
                   " != " + std::to_string(kBuild) + "), cannot work together.");
    return false;
}

// ---- scan_t ----

bool scan_t::decode(std::span<const uint8_t> bytes) {
    if (bytes.size() < scan_t::size()) return false;
    // The result can be ignored, since 16 bytes already satisfy the header's 12.
    header_t::decode(bytes);
    scanKind = wordAt(bytes, 12);
    return true;
}

void scan_t::encode(std::span<uint8_t> bytes) const {
    if (bytes.size() < scan_t::size()) error::assertFail("Buffer too small in scan_t::encode");
    header_t::encode(bytes);
    putWord(bytes, 12, scanKind);
}

bool scan_t::hasExactLength(std::size_t n, DatagramLog& log) const {
    if (n == scan_t::size()) return true;
    logLimited(
        log.detail, kDetailCategory,
        "Scan message too long - " + std::to_string(n) + " > " + std::to_string(scan_t::size()));
    return false;
}

// ---- whole datagrams ----

std::optional<std::size_t> verifiedLength(std::span<const uint8_t> datagram) {
    if (datagram.size() < kCrcSize) return std::nullopt;
    // A 20-byte scan gives n = 16, so the CRC covers bytes 0 to 15 and is read at offset 16.
    const std::size_t n = datagram.size() - kCrcSize;
    if (wordAt(datagram, n) != security::crc32(datagram.data(), n)) return std::nullopt;
    return n;
}

void appendCrc(std::span<uint8_t> bytes, std::size_t n) {
    if (bytes.size() < n + kCrcSize) error::assertFail("Buffer too small in appendCrc");
    putWord(bytes, n, security::crc32(bytes.data(), n));
}

bool isScanToAnswer(std::span<const uint8_t> payload, DatagramLog& log) {
    header_t header;
    if (!header.decode(payload)) return false;
    if (!header.isAcceptable(payload.size(), log) || header.type != kScan) return false;
    scan_t scan;
    // Payloads of 12 to 15 bytes fail in decode without a log line; those of 17 or more reach
    // hasExactLength, which logs them.
    if (!scan.decode(payload) || !scan.hasExactLength(payload.size(), log)) return false;
    // Any kind of scan is answered but an answer: answering answers would
    // let one forged datagram (an answer with another server's address as
    // its sender) set two servers answering each other for ever.
    return scan.scanKind != kScanAnswer;
}

}  // namespace broadcast
