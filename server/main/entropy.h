// Randomness that the daemon hands to the server programs: an entropy pool
// fed by the timing of the daemon's own event loop, and a pseudo-random
// generator (AES in counter mode) seeded from it. The pool outlives a run as
// the server variable "entropy"; fresh bytes of the kernel's generator are
// mixed into it at every start, so that a run that ended without saving it
// never makes the next run hand out the same bytes again.
//
// The pool's content is secret material: it is never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "queues/control_payloads.h"
#include "queues/event.h"
#include "tql/aes.h"
#include "tql/md5.h"

namespace kelvund {

// A reading of the wall clock.
struct TimeOfDay {
    int64_t seconds = 0;
    int64_t microseconds = 0;
};
using Clock = std::function<TimeOfDay()>;
TimeOfDay systemTimeOfDay();

class EntropyPool {
  public:
    // The pool grows only while it holds fewer bytes than this.
    static constexpr std::size_t kCapacity = 4096;
    // Credit that turns the digest into 16 pool bytes: sixteen units per byte.
    static constexpr uint32_t kCreditPerDigest = 16 * 16;
    // Characters of the digest's state in the saved form.
    static constexpr std::size_t kStateDigits = 176;

    // Feeds the bytes to the digest and counts their credit; once the credit
    // reaches a whole digest and there is room, the digest's 16 bytes are
    // appended to the pool and a new digest begins.
    void add(const void* data, std::size_t length, uint32_t credit);
    bool available(std::size_t n) const { return bytes_.size() >= n; }
    // The newest n bytes, oldest of them first, removed from the pool.
    // Asking for more than the pool holds is an assertion failure.
    std::vector<uint8_t> take(std::size_t n);
    // Fills the pool to at least n bytes from clock readings, then takes n.
    std::vector<uint8_t> stretch(std::size_t n, const Clock& clock);

    // Pool bytes in hexadecimal, ":", the credit, ":", the digest's state.
    std::string saveEntropy() const;
    // Replaces the pool by a saved form. A form that cannot be read raises
    // error::EParseError ("Malformed entropy", "Malformed md5 state", or the
    // number readers' errors) and leaves everything as it was.
    void loadEntropy(std::string_view text);
    // Stirs fresh random bytes into the pool: each pool byte is XORed with
    // one of them, and the rest go into the digest without credit. Needs
    // size() + 64 bytes.
    void mixFresh(const std::vector<uint8_t>& fresh);

    std::size_t size() const { return bytes_.size(); }
    uint32_t credit() const { return credit_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    security::Md5 digest_;
    uint32_t credit_ = 0;
    std::vector<uint8_t> bytes_;
};

// Credits the intervals between the event loop's steps: an interval counts
// when it is at least three times the shortest one seen so far.
class TimingEntropySource {
  public:
    void sample(EntropyPool& pool, TimeOfDay now);

  private:
    TimeOfDay previous_{};
    bool havePrevious_ = false;
    int64_t smallest_ = int64_t(86400) * 1000000;  // microseconds
};

// Adds one to a 16-byte counter block read as a little-endian number.
void incrementCounter(uint8_t counter[16]);

// AES-128 in counter mode from a 32-byte seed: the key, then the first
// counter block.
class RandomGenerator {
  public:
    static constexpr std::size_t kSeedSize = 32;

    explicit RandomGenerator(const std::vector<uint8_t>& seed);
    void generate(uint8_t* destination, std::size_t n);
    uint64_t produced() const { return produced_; }

  private:
    std::unique_ptr<crypto::AESCipher> cipher_;
    uint8_t counter_[16];
    uint8_t output_[16] = {};
    std::size_t position_ = 16;
    uint64_t produced_ = 0;
};

// The daemon's randomness service: the pool, the generator and the requests
// that wait for them, answered by the step that runs after every event.
class EntropyService {
  public:
    using Send = std::function<void(queues::event&)>;
    using Log = std::function<void(const std::string&)>;
    using Fresh = std::function<void(void*, std::size_t)>;
    using Name = std::function<std::string(queues::queue_t)>;

    // Output after which the generator is seeded anew from pool bytes.
    static constexpr uint64_t kReseedAfter = 0x100000;
    // The largest requests served. A larger one is logged and answered at
    // once with no bytes, so that the requester's check of the reply's
    // length fails there; it is never allocated or queued. A pure request
    // above what the pool can ever hold (it grows by 16 bytes while below
    // its capacity) would hold up every pure request behind it for good.
    static constexpr int32_t kMostPseudoRandom = 0x100000;
    static constexpr int32_t kMostPureEntropy = EntropyPool::kCapacity + 15;

    // send: delivers an answer to the queue in its dest. name: the name of
    // a requester's program in log lines (by default its queue's name).
    EntropyService(Log log, Send send, Clock clock = systemTimeOfDay, Fresh fresh = {},
                   Name name = {});

    // The start: loads the saved form when there is one (a form that cannot
    // be read is logged and the pool starts empty), then mixes in fresh
    // random bytes.
    void start(const std::string& saved);
    std::string save() const { return pool_.saveEntropy(); }

    void queuePseudoRandom(queues::queue_t from, int32_t serial,
                           const control::Get_Pseudo_Random_Data& request);
    void queuePureEntropy(queues::queue_t from, int32_t serial, int32_t bytes);
    // A timing sample, the generator's (re-)seeding, then the answers.
    void step();

    EntropyPool& pool() { return pool_; }
    const RandomGenerator* generator() const { return generator_.get(); }
    std::size_t waitingPure() const { return pure_.size(); }

  private:
    struct Waiting {
        queues::queue_t from;
        int32_t serial;
        int32_t bytes;
        bool preferPure;
    };

    void seed();
    // True when the request is above its bound or negative: it is then
    // logged and answered with no bytes.
    bool refused(queues::queue_t from, int32_t serial, int32_t bytes, bool pure);

    Log log_;
    Send send_;
    Clock clock_;
    Fresh fresh_;
    Name name_;
    EntropyPool pool_;
    TimingEntropySource timing_;
    std::unique_ptr<RandomGenerator> generator_;
    bool stretched_ = false;
    std::deque<Waiting> pseudo_;
    std::deque<Waiting> pure_;
};

}  // namespace kelvund
