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

// Lays out a fresh block file image, plus a separate journal disk when the shape is external, then
// gives an engine an opener that finds these disks by path and a clock that reads now. The disks
// belong to the opener, so close() followed by open() runs a new engine on what the last one left
// there. The clock captures this, so the object must stay where it is once make() has run; engine
// is declared last and so is destroyed first, before the opener and clock it uses.
struct SimDb {
    explicit SimDb(DbShape s = DbShape()) : shape(std::move(s)) {
        if (shape.external && shape.journalPath.empty()) shape.journalPath = "main.odbj";
        auto disk = std::make_shared<SimDisk>();
        disk->setContent(blockFileImage(shape));
        opener.disk(path) = disk;
        if (shape.external) {
            auto j = std::make_shared<SimDisk>();
            j->setContent(journalImage(shape));
            opener.disk(shape.journalPath) = j;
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
        return shape.external ? *opener.disk(shape.journalPath) : *opener.disk(path);
    }
    uint64_t journalPos() const {
        // 8192 with the default shape, since the internal journal starts at block 1.
        return shape.external ? 0 : uint64_t(shape.journalFirstBlock()) * shape.blockSize;
    }
    // The journal's bytes as the process sees them.
    uint8_t* journal() { return journalDisk().data.data() + journalPos(); }

    DbShape shape;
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
        // The sink holds this, so it has to go before lines does.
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
