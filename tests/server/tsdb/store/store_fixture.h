// Time-series stores on the simulated disk of the storage engine's tests,
// a volume whose free space the test sets, and the trace lines the store
// logs.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.h"
#include "server/tsdb/store/empty_store.h"
#include "server/tsdb/store/store.h"
#include "tests/server/database/mdb/sim_file.h"

namespace tsdbtest {

constexpr const char* kPath = "/tsdb/tsdb.db";

class FakeVolume final : public tsdb::VolumeSpace {
  public:
    int freeBytes(const std::string& directory, uint64_t& bytes) override {
        asked = directory;
        if (error != 0) {
            errno = error;
            return -1;
        }
        const uint64_t gone = taken ? taken() : 0;
        bytes = free > gone ? free - gone : 0;
        return 0;
    }
    uint64_t free = uint64_t(1) << 40;
    // What was taken of free since it was set (a file's growth): the
    // volume has that much less. None: nothing.
    std::function<uint64_t()> taken;
    int error = 0;
    std::string asked;
};

// Collects the lines logged while it lives.
class TraceLog final : public logging::ParentLog {
  public:
    TraceLog() { logging::setParentLog(this); }
    ~TraceLog() override { logging::setParentLog(nullptr); }
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
    bool has(const std::string& line) const;
    size_t count(const std::string& prefix) const;
    std::vector<std::string> lines;
};

// One time-series file on a simulated disk.
struct SimStore {
    explicit SimStore(size_t capacity = 4 << 20);

    // The disk holds an empty store of this layout (made by the writer).
    void create(const tsdb::EmptyStoreLayout& layout, uint32_t creationTime = 0x5eed);
    // The same with chains of their own sizes: entries(kind, replica) is the
    // C of that chain (layout.estimatedChecks sizes the file).
    void createWith(const tsdb::EmptyStoreLayout& layout,
                    const std::function<uint32_t(tsdb::format::ChainKind, uint32_t)>& entries);
    // An open store on the disk, with these trace bits.
    std::unique_ptr<tsdb::Store> open(uint32_t trace = 0);

    // Reads and changes the disk's bytes in both states (cache and durable).
    std::vector<uint8_t>& bytes() { return disk->data; }
    uint32_t get32(uint64_t pos) const;
    void put32(uint64_t pos, uint32_t value);
    void put64(uint64_t pos, uint64_t value);
    // A slot of the header, counter and first block, with a valid checksum.
    void putSlot(tsdb::format::ChainKind kind, uint32_t replica, uint64_t counter,
                 uint32_t firstBlock);
    void breakSlot(tsdb::format::ChainKind kind, uint32_t replica);
    void resize(uint64_t length);

    tsdb::EmptyStoreLayout layout;
    mdbtest::SimOpener opener;
    FakeVolume volume;
    std::shared_ptr<mdbtest::SimDisk> disk;
};

// Every entry of a chain, trailing free entries dropped: what a state holds
// whatever the replica's capacity.
template <class Chain>
std::vector<typename Chain::Entry> contentOf(Chain& chain) {
    std::vector<typename Chain::Entry> out;
    for (uint64_t i = 0; i < chain.capacity(); ++i) out.push_back(chain.entry(i));
    while (!out.empty() && out.back() == typename Chain::Entry{}) out.pop_back();
    return out;
}

// The message of the exception of class E that f raises.
template <class E>
std::string textOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& x) {
        return x.message();
    }
    return "(no exception)";
}

}  // namespace tsdbtest
