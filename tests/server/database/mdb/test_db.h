// Fresh databases for the tests: the bytes of a block file and, for an
// external journal, of the journal file, as the creation tool lays them out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mdbtest {

struct DbShape {
    uint32_t blockSize = 8192;
    bool external = false;
    uint32_t journalBlocks = 16;         // internal journal, from block 1
    uint64_t journalBytes = 128 * 1024;  // external journal file
    std::string journalPath;             // stored in the header (external)
    uint32_t fileBlocks = 0;             // 0: header, journal, map and data start block
    uint32_t mapBlocks = 1;              // each maps B blocks
    uint32_t journalFirstBlock() const { return 1; }
    uint32_t mapStart() const { return external ? 1 : 1 + journalBlocks; }
    uint32_t dataStart() const { return mapStart() + mapBlocks; }
};

std::vector<uint8_t> blockFileImage(const DbShape& shape);
std::vector<uint8_t> journalImage(const DbShape& shape);

// Writes the files to disk (the block file at path, the journal at
// shape.journalPath).
void createDatabaseFiles(const std::string& path, const DbShape& shape);

// A temporary directory removed with its contents at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace mdbtest
