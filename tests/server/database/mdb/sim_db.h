// A database on SimDisks with a clock the test turns, for the unit tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/database/mdb/storage.h"
#include "server/database/mdb/trace.h"
#include "tests/server/database/mdb/sim_file.h"
#include "tests/server/database/mdb/test_db.h"

namespace mdbtest {

struct SimDb {
    explicit SimDb(DbSpec s = DbSpec()) : spec(std::move(s)) {
        if (spec.external && spec.journalPath.empty()) spec.journalPath = "main.odbj";
        auto disk = std::make_shared<SimDisk>();
        disk->setContent(blockFileImage(spec));
        opener.disk(path) = disk;
        if (spec.external) {
            auto j = std::make_shared<SimDisk>();
            j->setContent(journalImage(spec));
            opener.disk(spec.journalPath) = j;
        }
    }
    mdb::Engine& make() {
        engine = std::make_unique<mdb::Engine>(opener, [this] { return now; });
        return *engine;
    }
    mdb::Engine& open() {
        make().open(path);
        return *engine;
    }
    void close() { engine.reset(); }
    SimDisk& blockDisk() { return *opener.disk(path); }
    SimDisk& journalDisk() {
        return spec.external ? *opener.disk(spec.journalPath) : *opener.disk(path);
    }
    uint64_t journalPos() const {
        return spec.external ? 0 : uint64_t(spec.journalFirstBlock()) * spec.blockSize;
    }
    // The journal's bytes as the process sees them.
    uint8_t* journal() { return journalDisk().data.data() + journalPos(); }

    DbSpec spec;
    std::string path = "main.odb";
    SimOpener opener;
    int64_t now = 1000;
    std::unique_ptr<mdb::Engine> engine;
};

// Collects the engine's trace lines while it lives.
struct TraceCapture {
    explicit TraceCapture(uint32_t mask) {
        mdb::setTraceMask(mask);
        mdb::setTraceSink([this](const std::string& line) { lines.push_back(line); });
    }
    ~TraceCapture() {
        mdb::setTraceSink(nullptr);
        mdb::setTraceMask(0);
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    std::vector<std::string> lines;
};

}  // namespace mdbtest
