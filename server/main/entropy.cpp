/*
 * Collects clock jitter into a digest, turns the digest into pool bytes, and serves queued
 * requests for random bytes from that pool or from a cipher stream keyed by it. Each step samples
 * the clock, seeds the generator if it can, then answers pseudo-random requests before pure ones,
 * so both kinds draw on the same pool in that order. Requests only join a queue when they arrive;
 * oversized and negative ones are answered empty at once. The start must load the saved state
 * before it mixes in fresh bytes, because the pool's size decides how many are needed.
 */
#include "server/main/entropy.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "common/hex_parse.h"
#include "common/text.h"
#include "platform/random.h"
#include "queues/messages.h"
#include "queues/queue_names.h"

namespace kelvund {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Writes the lowest `digits` nibbles, highest first and zero padded: 0x1a with 2 digits gives
// "1a", 5 gives "05". Higher bits are dropped.
void appendHex(std::string& out, uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) out.push_back(kDigits[(value >> (4 * i)) & 0xf]);
}

// Two hexadecimal digits as one byte, read as the hexadecimal reader reads.
uint8_t hexByte(std::string_view two) {
    uint32_t v = hex2uint(two);
    if (v > 0xff) throw error::EParseError("Value \"" + std::string(two) + "\" out of range");
    return static_cast<uint8_t>(v);
}

// Exactly `digits` hexadecimal digits, most significant first.
uint64_t hexNumber(std::string_view text) {
    uint64_t v = 0;
    for (char c : text) {
        // strchr also finds the terminating zero of kDigits, so a zero character needs its own
        // test below. Capitals are folded to lower case first.
        const char* p = std::strchr(kDigits, c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        if (c == '\0' || p == nullptr)
            throw error::EParseError("Unexpected character: \"" + std::string(1, c) +
                                     "\" in hex string \"" + std::string(text) + "\"");
        // "1f" goes 1, then 1 * 16 + 15 = 31. The length is not checked here: callers pass at most
        // 16 digits, which just fill 64 bits.
        v = v << 4 | static_cast<uint64_t>(p - kDigits);
    }
    return v;
}

// The fixed byte order makes the digest's input independent of the host's.
void store32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

TimeOfDay systemTimeOfDay() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec / 1000)};
}

// ---- EntropyPool -----------------------------------------------------------

void EntropyPool::add(const void* data, std::size_t length, uint32_t credit) {
    digest_.update(length, data);
    credit_ += credit;
    if (credit_ >= kCreditPerDigest && bytes_.size() < kCapacity) {
        uint8_t out[16];
        digest_.final(out);
        bytes_.insert(bytes_.end(), out, out + sizeof out);
        std::memset(out, 0, sizeof out);
        digest_.reset();
        credit_ = 0;
    }
}

std::vector<uint8_t> EntropyPool::take(std::size_t n) {
    if (n > bytes_.size()) error::assertFail("Not enough entropy");
    std::vector<uint8_t> out(bytes_.end() - static_cast<std::ptrdiff_t>(n), bytes_.end());
    // Shrinking the vector does not clear the bytes it gives up, so they are zeroed first.
    std::fill(bytes_.end() - static_cast<std::ptrdiff_t>(n), bytes_.end(), uint8_t{0});
    bytes_.resize(bytes_.size() - n);
    return out;
}

// Each reading counts 64 units, so four readings make 16 bytes and an empty pool without credit
// needs eight for a 32-byte seed. The loop relies on n being within what the pool can grow to,
// kCapacity + 15.
std::vector<uint8_t> EntropyPool::stretch(std::size_t n, const Clock& clock) {
    while (bytes_.size() < n) {
        uint8_t le[4];
        store32le(le, static_cast<uint32_t>(clock().microseconds));
        add(le, sizeof le, 64);
    }
    return take(n);
}

std::string EntropyPool::saveEntropy() const {
    std::string out;
    // The 12 covers two colons and up to ten digits of credit.
    out.reserve(bytes_.size() * 2 + 12 + kStateDigits);
    for (uint8_t b : bytes_) appendHex(out, b, 2);
    out += ":" + std::to_string(credit_) + ":";
    // The unfinished digest is saved too, so input that has not yet become pool bytes still counts
    // in the next run. Its 176 digits are 4 * 8 for the words, 16 for the bit count and 2 * 64 for
    // the block.
    security::Md5::State s = digest_.state();
    for (uint32_t word : {s.a, s.b, s.c, s.d}) appendHex(out, word, 8);
    appendHex(out, s.bits, 16);
    for (uint8_t b : s.block) appendHex(out, b, 2);
    return out;
}

void EntropyPool::loadEntropy(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t colon = text.find(':', start);
        parts.push_back(
            text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 3) throw error::EParseError("Malformed entropy");
    if (parts[0].size() < 2) {
        // Only the pool is emptied; the credit and the digest stay.
        bytes_.clear();
        return;
    }
    // Everything is parsed into locals and assigned only at the end, so an error thrown on the way
    // changes no member.
    std::vector<uint8_t> bytes;
    bytes.reserve(parts[0].size() / 2);
    // An odd last digit is ignored: "abc" yields the single byte 0xab.
    for (std::size_t i = 0; i + 1 < parts[0].size(); i += 2)
        bytes.push_back(hexByte(parts[0].substr(i, 2)));
    uint32_t credit = parseUnsigned(parts[1]);
    // This length check keeps every fixed offset below in range; the last block byte is read at 48
    // + 2 * 63 = 174.
    if (parts[2].size() != kStateDigits) throw error::EParseError("Malformed md5 state");
    std::string_view st = parts[2];
    security::Md5::State s{};
    s.a = static_cast<uint32_t>(hexNumber(st.substr(0, 8)));
    s.b = static_cast<uint32_t>(hexNumber(st.substr(8, 8)));
    s.c = static_cast<uint32_t>(hexNumber(st.substr(16, 8)));
    s.d = static_cast<uint32_t>(hexNumber(st.substr(24, 8)));
    s.bits = hexNumber(st.substr(32, 16));
    for (std::size_t i = 0; i < 64; ++i)
        s.block[i] = static_cast<uint8_t>(hexNumber(st.substr(48 + 2 * i, 2)));
    bytes_ = std::move(bytes);
    credit_ = credit;
    digest_.setState(s);
}

// With a pool of 100 bytes at least 164 are needed: 100 are XORed in and 64 or more reach the
// digest. They add no credit, yet a loaded credit already at 256 can still complete a block here.
void EntropyPool::mixFresh(const std::vector<uint8_t>& fresh) {
    if (fresh.size() < bytes_.size() + 64) error::assertFail("Not enough fresh entropy");
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] ^= fresh[i];
    add(fresh.data() + bytes_.size(), fresh.size() - bytes_.size(), 0);
}

// ---- TimingEntropySource ---------------------------------------------------

void TimingEntropySource::sample(EntropyPool& pool, TimeOfDay now) {
    // The first reading has no interval to measure, so it only stirs the digest.
    if (!havePrevious_) {
        uint8_t le[4];
        store32le(le, static_cast<uint32_t>(now.microseconds));
        pool.add(le, sizeof le, 0);
    } else {
        int64_t d = (now.seconds - previous_.seconds) * 1000000 +
                    (now.microseconds - previous_.microseconds);
        // The minimum is updated before the test. With a shortest interval of 100 microseconds,
        // one of 250 is skipped and one of 300 counts.
        if (d < smallest_) smallest_ = d;
        if (d >= 3 * smallest_) {
            // Ten million per second, as the interval has always been
            // counted; the product wraps at 32 bits.
            uint32_t value =
                static_cast<uint32_t>(d / 1000000) * 10000000u + static_cast<uint32_t>(d % 1000000);
            uint8_t le[4];
            store32le(le, value);
            // At one unit each, 256 counted intervals make one block of 16 pool bytes.
            pool.add(le, sizeof le, 1);
        }
    }
    // Skipped intervals move the reference too, so the next one is measured from the latest step.
    previous_ = now;
    havePrevious_ = true;
}

// ---- RandomGenerator -------------------------------------------------------

void incrementCounter(uint8_t counter[16]) {
    // The carry goes on only when a byte wraps to zero: ff 00 becomes 00 01. A block of all ff
    // wraps to all zero.
    for (int i = 0; i < 16; ++i)
        if (++counter[i] != 0) return;
}

RandomGenerator::RandomGenerator(const std::vector<uint8_t>& seed) {
    std::string key;
    // The cipher takes its key as hexadecimal text. The bound on seed.size() keeps a short seed
    // from being read past its end before the size check, which needs the cipher's own sizes.
    for (std::size_t i = 0; i < 16 && i < seed.size(); ++i) appendHex(key, seed[i], 2);
    cipher_ = std::make_unique<crypto::AESCipher>(key, crypto::AESCipher::MODE_ECB);
    std::fill(key.begin(), key.end(), '0');
    if (seed.size() != cipher_->keySize() + cipher_->blockSize())
        error::assertFail("Entropy of wrong size");
    std::memcpy(counter_, seed.data() + 16, 16);
}

void RandomGenerator::generate(uint8_t* destination, std::size_t n) {
    produced_ += n;
    while (n > 0) {
        // position_ at 16 means the block is used up, which is also the initial state. Unused
        // bytes serve the next call: after a request for 20 bytes, the next one starts at byte 4
        // of the second block.
        if (position_ == sizeof output_) {
            cipher_->encryptBlock(output_, counter_);
            position_ = 0;
            // Incrementing after the encryption makes the seed's counter block the first one used;
            // without it every block would repeat.
            incrementCounter(counter_);
        }
        std::size_t take = std::min(n, sizeof output_ - position_);
        std::memcpy(destination, output_ + position_, take);
        position_ += take;
        destination += take;
        n -= take;
    }
}

// ---- EntropyService --------------------------------------------------------

EntropyService::EntropyService(Log log, Send send, Clock clock, Fresh fresh, Name name)
    : log_(std::move(log)),
      send_(std::move(send)),
      clock_(std::move(clock)),
      fresh_(fresh ? std::move(fresh) : Fresh(platform::randomBytes)),
      name_(name ? std::move(name) : Name(queues::queueName)) {}

void EntropyService::start(const std::string& saved) {
    if (!saved.empty()) {
        try {
            pool_.loadEntropy(saved);
        } catch (const error::Exception& e) {
            log_("Cannot load the saved entropy, starting without it: " + e.text());
        }
    }
    // Sized after the load, since mixFresh asserts on 64 bytes more than the pool then holds.
    std::vector<uint8_t> fresh(pool_.size() + 64);
    fresh_(fresh.data(), fresh.size());
    pool_.mixFresh(fresh);
    std::fill(fresh.begin(), fresh.end(), uint8_t{0});
}

bool EntropyService::refused(queues::queue_t from, int32_t serial, int32_t bytes, bool pure) {
    const int32_t most = pure ? kMostPureEntropy : kMostPseudoRandom;
    // Both bounds are inclusive, and a request for zero bytes is accepted.
    if (bytes >= 0 && bytes <= most) return false;
    // A negative size is the sibling's fault, not ours: it gets the empty
    // answer of an oversized request rather than ending the daemon.
    log_(std::string("Refusing a request of [") + name_(from) + "] for " + std::to_string(bytes) +
         (pure ? " bytes of pure entropy" : " pseudo-random bytes") +
         (bytes < 0 ? std::string(": a size is never negative")
                    : ": at most " + std::to_string(most) + " are served"));
    // The answer's type must match the request's, and it carries the same serial.
    if (pure) {
        queues::event_of<queues::RETURN_PURE_ENTROPY> answer(from, serial);
        send_(answer);
    } else {
        queues::event_of<queues::RETURN_PSEUDO_RANDOM> answer(from, serial);
        send_(answer);
    }
    return true;
}

void EntropyService::queuePseudoRandom(queues::queue_t from, int32_t serial,
                                       const control::Get_Pseudo_Random_Data& request) {
    if (refused(from, serial, request.bytes, false)) return;
    pseudo_.push_back({from, serial, request.bytes, request.prefer_pure_entropy});
}

void EntropyService::queuePureEntropy(queues::queue_t from, int32_t serial, int32_t bytes) {
    if (refused(from, serial, bytes, true)) return;
    pure_.push_back({from, serial, bytes, true});
}

// Without a generator, a pool of 32 bytes gives a full seed; a smaller one is stretched only when
// a pseudo-random request is waiting. step() depends on this: after the call a waiting request
// always finds a generator.
void EntropyService::seed() {
    if (!generator_) {
        if (pool_.available(RandomGenerator::kSeedSize)) {
            log_("Seeding random number generator");
            generator_ = std::make_unique<RandomGenerator>(pool_.take(RandomGenerator::kSeedSize));
            stretched_ = false;
        } else if (!pseudo_.empty()) {
            log_("Seeding random number generator with stretched entropy");
            generator_ = std::make_unique<RandomGenerator>(
                pool_.stretch(RandomGenerator::kSeedSize, clock_));
            stretched_ = true;
        }
        return;
    }
    // A stretched seed is replaced as soon as the pool holds 32 bytes, a full one only after
    // 1048576 bytes of output. Until the pool can pay for it, the old generator stays in use.
    if ((stretched_ || generator_->produced() >= kReseedAfter) &&
        pool_.available(RandomGenerator::kSeedSize)) {
        log_("Re-seeding random number generator");
        generator_ = std::make_unique<RandomGenerator>(pool_.take(RandomGenerator::kSeedSize));
        stretched_ = false;
    }
}

void EntropyService::step() {
    timing_.sample(pool_, clock_());
    seed();
    while (!pseudo_.empty()) {
        // Copied, because pop_front destroys the entry.
        Waiting w = pseudo_.front();
        pseudo_.pop_front();
        if (w.bytes < 0) error::assertFail("Request for negative size");
        queues::event_of<queues::RETURN_PSEUDO_RANDOM> answer(w.from, w.serial);
        std::string& out = answer.payload;
        out.resize(static_cast<std::size_t>(w.bytes));
        std::size_t fromPool = 0;
        if (w.preferPure) {
            // A preference for pure bytes never waits: for 50 bytes with 20 in the pool, 20 come
            // from the pool and 30 from the generator.
            fromPool = std::min(out.size(), pool_.size());
            std::vector<uint8_t> pure = pool_.take(fromPool);
            std::copy(pure.begin(), pure.end(), out.begin());
            std::fill(pure.begin(), pure.end(), uint8_t{0});
        }
        if (fromPool < out.size())
            generator_->generate(reinterpret_cast<uint8_t*>(out.data()) + fromPool,
                                 out.size() - fromPool);
        send_(answer);
    }
    while (!pure_.empty()) {
        const Waiting& w = pure_.front();
        if (w.bytes < 0) error::assertFail("Request for negative size");
        // Strict arrival order: with 40 bytes in the pool and requests for 30, 20 and 5, the first
        // is served and the 20 holds back the 5 until a later step.
        if (!pool_.available(static_cast<std::size_t>(w.bytes))) break;
        queues::event_of<queues::RETURN_PURE_ENTROPY> answer(w.from, w.serial);
        std::vector<uint8_t> pure = pool_.take(static_cast<std::size_t>(w.bytes));
        answer.payload.assign(pure.begin(), pure.end());
        std::fill(pure.begin(), pure.end(), uint8_t{0});
        // w refers into the queue and must not be used after this.
        pure_.pop_front();
        send_(answer);
    }
}

}  // namespace kelvund
