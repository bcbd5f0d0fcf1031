/*
 * Builds the content of numbered transactions from a seed and drives an engine with them, while
 * keeping its own model of the bytes the data area must hold. The content depends on the
 * configuration and k alone, so the result of transactions 1 to K can be rebuilt after a crash
 * without any state of the run. What varies between runs (junk, nesting, synchronous ends, read
 * checks) is drawn from a second generator seeded with runSeed. A commit copies each write into a
 * local model, which replaces the committed one once the engine has ended the outer transaction.
 */
#include "tests/server/database/mdb/workload.h"

#include <cstring>
#include <string>

#include "server/database/mdb/format.h"

namespace mdbtest {

namespace {

// The splitmix64 step: neighbouring inputs such as k and k + 1 give unrelated generator seeds. The
// unsigned arithmetic wraps by design.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::vector<uint8_t> randomBytes(std::mt19937_64& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

}  // namespace

std::vector<Update> transactionUpdates(const WorkloadConfig& cfg, uint64_t k) {
    // The order of the draws below is part of the content; moving or adding one changes the
    // updates that follow it.
    std::mt19937_64 rng(mix(cfg.seed) ^ mix(k));
    std::vector<Update> out;
    // The counter owns bytes 0 to 7, and the other updates start at 8 or later, so none of them
    // can overwrite it.
    Update counter{0, std::vector<uint8_t>(8)};
    mdb::format::put64(counter.bytes.data(), k);
    out.push_back(std::move(counter));
    uint64_t area = cfg.areaBytes();
    if (cfg.equalSize) {
        // With the default area of 196608 bytes there are 24550 slots; the last starts at 196400
        // and ends at 196600. The area must have at least 216 bytes, or the divisor is no longer a
        // positive count of slots.
        uint64_t off = 8 + (rng() % ((area - 8 - 200) / 8)) * 8;
        out.push_back(Update{off, randomBytes(rng, 200)});
        return out;
    }
    int m = 1 + int(rng() % 5);
    for (int i = 0; i < m; ++i) {
        uint64_t len = 1 + rng() % 1000;  // well below a quarter of a test half
        uint64_t off = 8 + rng() % (area - 8 - len);
        out.push_back(Update{off, randomBytes(rng, len)});
    }
    return out;
}

void applyTransaction(const WorkloadConfig& cfg, uint64_t k, std::vector<uint8_t>& area) {
    // Updates may overlap, so they must be applied in the order in which the engine got them.
    for (const Update& u : transactionUpdates(cfg, k))
        std::memcpy(area.data() + u.offset, u.bytes.data(), u.bytes.size());
}

std::vector<uint8_t> readArea(mdb::Engine& engine, const WorkloadConfig& cfg) {
    // Starts as zeros, which is what remains for blocks behind the end of the file.
    std::vector<uint8_t> area(cfg.areaBytes());
    for (uint32_t i = 0; i < cfg.areaBlocks; ++i) {
        uint32_t block = cfg.areaFirstBlock + i;
        uint64_t at = uint64_t(block) * cfg.blockSize;
        if (engine.file.blockExists(block)) {
            std::memcpy(area.data() + uint64_t(i) * cfg.blockSize, engine.cache.get(block),
                        cfg.blockSize);
        } else if (engine.file.length() > at) {
            // A replay may leave the last block short: the bytes it has.
            engine.file.readBytes(area.data() + uint64_t(i) * cfg.blockSize, at,
                                  engine.file.length() - at);
        }
    }
    return area;
}

uint64_t counterOf(const std::vector<uint8_t>& area) { return mdb::format::get64(area.data()); }

int64_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return int64_t(i);
    // An equal common part with different lengths differs at the shorter length: sizes 8 and 16
    // give 8.
    return a.size() == b.size() ? -1 : int64_t(n);
}

// committed must be areaBytes() long and equal to what the engine holds, since the read checks
// compare against it.
Workload::Workload(mdb::Engine& engine, const WorkloadConfig& cfg, std::vector<uint8_t> committed,
                   uint64_t runSeed)
    : engine_(engine), cfg_(cfg), committed_(std::move(committed)), rng_(mix(runSeed)) {}

void Workload::write(const Update& u, std::vector<uint8_t>* into) {
    call();
    // The block of the last byte written, hence the - 1: 200 bytes at 7992 end at byte 8191, still
    // block 0 of 8192. An empty update at offset 0 would wrap.
    uint32_t last =
        cfg_.areaFirstBlock + uint32_t((u.offset + u.bytes.size() - 1) / cfg_.blockSize);
    engine_.file.ensureBlock(last);
    call();
    engine_.transactions.journalWrite(u.bytes.data(), u.bytes.size(), cfg_.areaPos() + u.offset);
    // The model follows after the engine took the write, so a stop in step leaves it unchanged.
    if (into != nullptr) std::memcpy(into->data() + u.offset, u.bytes.data(), u.bytes.size());
}

// The offset just selects a block, which is compared as a whole; a block the file does not have
// yet is skipped.
void Workload::check(uint64_t offset, const std::vector<uint8_t>& expected, bool pending) {
    uint32_t i = uint32_t(offset / cfg_.blockSize);
    uint32_t block = cfg_.areaFirstBlock + i;
    if (!engine_.file.blockExists(block)) return;
    call();
    const uint8_t* seen;
    // Owns the bytes seen points to, so it must outlive the branch that fills it.
    std::unique_ptr<uint8_t[]> copy;
    if (pending) {
        copy = engine_.readBlockCopy(block);
        seen = copy.get();
    } else {
        seen = engine_.cache.get(block);
    }
    if (std::memcmp(seen, expected.data() + uint64_t(i) * cfg_.blockSize, cfg_.blockSize) != 0)
        throw WorkloadError(std::string(pending ? "private copy" : "cached block") + " of block " +
                            std::to_string(block) + " differs from the transactions written");
}

void Workload::junk(std::vector<uint8_t>* into) {
    uint64_t len = 1 + r() % 600;
    uint64_t off = 8 + r() % (cfg_.areaBytes() - 8 - len);
    Update u{off, randomBytes(rng_, len)};
    write(u, into);
}

bool Workload::commit(uint64_t k) {
    // The draw happens only with a fake clock, so the same runSeed gives another run without one.
    if (cfg_.fakeNow != nullptr && r() % 4 == 0) ++*cfg_.fakeNow;
    if (cfg_.variety && r() % 10 == 0) {
        // A transaction that is taken back as a whole.
        call();
        engine_.transactions.beginTransaction();
        std::vector<uint8_t> scratch = committed_;
        int n = 1 + int(r() % 3);
        for (int i = 0; i < n; ++i) junk(&scratch);
        check(8 + r() % (cfg_.areaBytes() - 8), scratch, true);
        call();
        engine_.transactions.abortTransaction();
        check(r() % cfg_.areaBytes(), committed_, true);
    }
    call();
    engine_.transactions.beginTransaction();
    // A copy, so that an exception halfway leaves committed_ at the previous transaction.
    std::vector<uint8_t> pending = committed_;
    for (const Update& u : transactionUpdates(cfg_, k)) {
        if (cfg_.variety && r() % 6 == 0) {
            call();
            engine_.transactions.beginTransaction();
            // Starts from pending: the inner view must show the outer transaction's writes as well
            // as the junk.
            std::vector<uint8_t> scratch = pending;
            junk(&scratch);
            check(8 + r() % (cfg_.areaBytes() - 8), scratch, true);
            call();
            engine_.transactions.abortTransaction();
        }
        if (cfg_.variety && r() % 4 == 0) {
            call();
            engine_.transactions.beginTransaction();
            write(u, &pending);
            call();
            engine_.transactions.endTransaction(true);
        } else {
            write(u, &pending);
        }
        if (cfg_.variety && r() % 3 == 0) check(u.offset, pending, true);
    }
    // With 20 the draws 0 to 19 end synchronously; 0 means never and 100 always.
    bool sync = int(r() % 100) < cfg_.syncPercent;
    call();
    engine_.transactions.endTransaction(!sync);
    committed_ = std::move(pending);
    if (cfg_.variety && r() % 3 == 0) {
        uint64_t at = r() % cfg_.areaBytes();
        // With no transaction open, the cached block and the private copy must both match the
        // committed model.
        check(at, committed_, false);
        check(at, committed_, true);
    }
    if (cfg_.variety && r() % 8 == 0) {
        call();
        engine_.journal.checkpointIfNeeded();
    }
    return sync;
}

}  // namespace mdbtest
