// A deterministic workload for the crash tests. Committed transaction k
// (k = 1, 2, ...) writes k into the first 8 bytes of a data area and a few
// byte ranges derived from (seed, k); its neighbours are aborted junk
// transactions, inner transactions ended or aborted, synchronous and
// asynchronous ends, and reads that compare the engine's view with the
// workload's own. After a crash, the area must equal the result of
// transactions 1 .. K for the K found in it.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "server/database/mdb/storage.h"

namespace mdbtest {

struct WorkloadConfig {
    uint64_t seed = 1;
    uint32_t areaFirstBlock = 0;
    uint32_t areaBlocks = 24;
    uint32_t blockSize = 8192;
    int syncPercent = 20;
    // Every transaction the same size: the counter and one 200-byte update.
    bool equalSize = false;
    // Inner transactions, junk aborts, read checks, checkpoints.
    bool variety = true;
    // The engine's clock, advanced now and then (null: the real clock).
    int64_t* fakeNow = nullptr;

    uint64_t areaBytes() const { return uint64_t(areaBlocks) * blockSize; }
    uint64_t areaPos() const { return uint64_t(areaFirstBlock) * blockSize; }
};

struct WorkloadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Update {
    uint64_t offset;  // in the area
    std::vector<uint8_t> bytes;
};

std::vector<Update> transactionUpdates(const WorkloadConfig& cfg, uint64_t k);
void applyTransaction(const WorkloadConfig& cfg, uint64_t k, std::vector<uint8_t>& area);
// The area as the engine has it committed (zeros behind the end of the file).
// Meant for a freshly opened engine, whose short last block has no updates
// waiting in the journal.
std::vector<uint8_t> readArea(mdb::Engine& engine, const WorkloadConfig& cfg);
uint64_t counterOf(const std::vector<uint8_t>& area);
// Offset of the first difference, or -1.
int64_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

class Workload {
  public:
    Workload(mdb::Engine& engine, const WorkloadConfig& cfg, std::vector<uint8_t> committed,
             uint64_t runSeed);
    // Commits transaction k; true when its end was synchronous.
    bool commit(uint64_t k);
    // Called before every call into the engine (a test may stop there).
    std::function<void()> step;

  private:
    void call() {
        if (step) step();
    }
    void write(const Update& u, std::vector<uint8_t>* into);
    void check(uint64_t offset, const std::vector<uint8_t>& expected, bool pending);
    void junk(std::vector<uint8_t>* into);
    uint64_t r() { return rng_(); }

    mdb::Engine& engine_;
    WorkloadConfig cfg_;
    std::vector<uint8_t> committed_;
    std::mt19937_64 rng_;
};

}  // namespace mdbtest
