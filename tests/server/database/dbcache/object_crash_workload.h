// A deterministic workload of the object model for the crash test: step k
// (k = 1, 2, ...) creates a domain, a node or a check, changes a comment
// (which marks a check or takes its mark), moves a node to another domain,
// deletes an object without children, stores data in one of a check's two
// series, or creates and changes objects inside an outer transaction that
// it then aborts. Each step is one outermost transaction. Its choices
// follow from (seed, k) and the objects that the steps before it left,
// which a model of the tree keeps, so the state after k steps can be
// computed again and compared with what a database holds.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "server/database/mdb/object_ref.h"

namespace objtest {

// The domain below the root that the workload works in.
inline constexpr mdb::NodeId kCrashTop{1, 500};
inline constexpr uint32_t kNoBlock = 0xFFFFFFFF;

struct ModelObject {
    mdb::NodeId parent;
    uint32_t nodeType = 0;
    std::string comment;  // empty: none
    uint32_t series[2] = {kNoBlock, kNoBlock};
};

struct CrashModel {
    std::map<mdb::NodeId, ModelObject> live;
    std::set<mdb::NodeId> deleted;
};

enum class CrashOp {
    createDomain,
    createNode,
    createCheck,
    comment,
    move,
    remove,
    series,
    aborted
};

struct CrashStep {
    CrashOp op;
    mdb::NodeId target;  // the new object's parent, or the object changed
    mdb::NodeId other;   // the new parent of a move
    std::string text;
    int seriesIndex = 0;
};

// The model with the top domain alone.
CrashModel startingModel();
CrashStep crashStep(const CrashModel& model, uint64_t seed, uint64_t k);
void applyToModel(CrashModel& model, const CrashStep& step, uint64_t k);
// The model after k steps.
CrashModel modelAfter(uint64_t seed, uint64_t k);

// The object world on the process's database (opened already): the
// fixture classes, resolver and fake port, and the top domain, stored
// synchronously when the database has none yet.
void openCrashWorld();
// Runs step k through the handlers.
void runStep(const CrashStep& step, uint64_t k);
// Empty when the database holds the model's objects and nothing else below
// the top, with the counts of every domain, the mark lists and the series
// blocks in step; else what differs.
std::string compareWithModel(const CrashModel& model);

}  // namespace objtest
