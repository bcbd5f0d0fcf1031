// Files in memory for the storage engine's tests, with a model of what a
// power loss keeps and a plan that fails or stops the engine at the k-th
// write or sync.
//
// Each SimDisk holds what the process sees (the page cache) and what is
// durable for sure. pwrite is durable after fdatasync; the mapped range only
// after msync of the pages it covers. A power loss keeps the durable bytes,
// then, for every write since the last fdatasync in order, each of its
// 512-byte sector pieces with some probability, and for every 512-byte sector
// of the mapping changed since its last msync the new bytes with some
// probability.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/database/mdb/file.h"

namespace mdbtest {

constexpr uint64_t kSector = 512;

// Thrown by a SimFile when the plan stops the engine: the process "dies".
struct SimCrash {};

struct FaultPlan {
    enum Kind { kWrite = 1, kSync = 2, kAny = 3 };
    uint64_t ops = 0;      // writes and syncs seen so far (1-based count)
    uint64_t crashAt = 0;  // stop at this operation (0: never)
    int crashKind = kAny;
    bool tearCrashWrite = false;  // the stopped write lands partly, whole sectors
    uint64_t failAt = 0;          // fail this operation with failErrno (0: never)
    int failErrno = EIO;
    int failKind = kAny;
    std::mt19937_64* rng = nullptr;
    uint64_t reads = 0;       // preads seen so far
    uint64_t failReadAt = 0;  // fail this pread with EIO (0: never)
    bool logOps = false;
    std::string log;  // 'w' write, 'j' journal write, 's' fdatasync, 'm' msync
    // Where the plan stops or fails the engine, for the trace that lets a
    // failed round be run again: "crash at operation 12, torn", "fail
    // operation 7", or "no fault".
    std::string describe() const {
        std::string text;
        if (crashAt != 0)
            text =
                "crash at operation " + std::to_string(crashAt) + (tearCrashWrite ? ", torn" : "");
        if (failAt != 0)
            text += (text.empty() ? "" : ", ") + std::string("fail operation ") +
                    std::to_string(failAt);
        if (failReadAt != 0)
            text +=
                (text.empty() ? "" : ", ") + std::string("fail read ") + std::to_string(failReadAt);
        return text.empty() ? "no fault" : text;
    }
    // The log without the journal writes.
    std::string syncsAndWrites() const {
        std::string out;
        for (char c : log)
            if (c != 'j') out += c;
        return out;
    }
};

class SimDisk {
  public:
    explicit SimDisk(size_t capacity = 8 << 20) { data.reserve(capacity); }

    std::vector<uint8_t> data;     // what the process sees
    std::vector<uint8_t> durable;  // what survives a power loss for sure
    struct Write {
        uint64_t pos;
        std::vector<uint8_t> bytes;
    };
    std::vector<Write> pending;  // writes since the last fdatasync
    bool mapped = false;         // a SimFile maps it now
    uint64_t mapPos = 0;         // the journal range, kept after the file is gone
    uint64_t mapLength = 0;
    bool locked = false;
    // A file longer than data holds, as one with a hole at its end: the
    // bytes from data's end to here read as zeros and hold no memory, so
    // that a test can give its file the length of a map's far marks.
    uint64_t holeEnd = 0;

    // The file's length.
    uint64_t size() const { return std::max<uint64_t>(data.size(), holeEnd); }

    // Sets both states to these bytes.
    void setContent(std::vector<uint8_t> bytes);
    // The machine lost power: durable bytes plus a random choice of the rest
    // (keep is the probability of each sector piece).
    void powerLoss(std::mt19937_64& rng, double keepWrites, double keepMapped,
                   bool dropFirstMappedSector = false);
    // Journal sectors changed since the last msync (file positions).
    std::vector<uint64_t> dirtyMappedSectors() const;
};

class SimOpener final : public mdb::FileOpener {
  public:
    Result open(const std::string& path) override;
    std::shared_ptr<SimDisk>& disk(const std::string& path) { return disks[path]; }
    std::map<std::string, std::shared_ptr<SimDisk>> disks;
    FaultPlan plan;
};

}  // namespace mdbtest
