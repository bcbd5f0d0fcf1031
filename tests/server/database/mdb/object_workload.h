// A deterministic workload of object records and large objects for the
// crash tests. Transaction k (k = 1, 2, ...) changes one of a few slots:
// replaces its object (deleting the old record and large object, writing a
// new large object and record), updates the record in place, or deletes
// it; now and then it also takes or frees a block that stands in for an
// index leaf (written and, when freed, zeroed through the journal). A
// directory block, written through the journal in the same transaction,
// holds k, each slot's record reference and large object, and the leaves.
// Everything follows from (seed, k), so the state after k transactions can
// be computed and compared with what an engine holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/database/mdb/storage.h"

namespace mdbtest {

struct ObjectWorkloadConfig {
    uint64_t seed = 1;
    int syncPercent = 20;
    uint32_t directoryBlock = 0;  // an empty block, taken at the first run
};

constexpr uint32_t kObjectSlots = 6;
constexpr uint32_t kLeafSlots = 4;

// One transaction's decisions.
struct ObjectStep {
    uint32_t slot;
    int kind;  // 0 replace, 1 update in place, 2 delete
    uint32_t lobSize;
    uint32_t blobSize;
    int leafSlot;  // -1: no leaf this time
    bool sync;
};
ObjectStep objectStep(const ObjectWorkloadConfig& cfg, uint64_t k);

class ObjectWorkload {
  public:
    ObjectWorkload(mdb::Engine& engine, const ObjectWorkloadConfig& cfg);
    // The last committed transaction (takes the directory block first in a
    // fresh database).
    uint64_t start();
    // Commits transaction k; true when its end was synchronous.
    bool commit(uint64_t k);
    // Called before every call into the engine (a test may stop there).
    std::function<void()> step;

  private:
    void call() {
        if (step) step();
    }
    mdb::Engine& e_;
    ObjectWorkloadConfig cfg_;
};

// Empty when the engine holds exactly the state after transaction k (its
// directory says k), else what differs.
std::string verifyObjects(mdb::Engine& engine, const ObjectWorkloadConfig& cfg, uint64_t k);
// The k in the directory (0 for a fresh database).
uint64_t objectCounter(mdb::Engine& engine, const ObjectWorkloadConfig& cfg);

}  // namespace mdbtest
