/*
 * Builds the bytes of an empty database in memory, so that simulated disks and real files start
 * from the same images. blockFileImage() writes the header and, for an internal journal, the
 * journal's header inside the block file; journalImage() makes the separate file of an external
 * one. The rest of both images is zeros.
 */
#include "tests/server/database/mdb/test_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "server/database/mdb/format.h"
#include "tests/support/scratch.h"

namespace mdbtest {

std::vector<uint8_t> blockFileImage(const DbShape& shape) {
    // By default the data starts at block 18, giving 19 blocks or 155648 bytes; with an external
    // journal it starts at block 2, giving 3 blocks.
    uint32_t blocks = shape.fileBlocks != 0 ? shape.fileBlocks : shape.dataStart() + 1;
    std::vector<uint8_t> img(uint64_t(blocks) * shape.blockSize);
    mdb::format::HeaderLayout layout;
    layout.blockSize = shape.blockSize;
    layout.journalType =
        shape.external ? mdb::format::kJournalExternal : mdb::format::kJournalInternal;
    layout.journalFirstBlock = shape.journalFirstBlock();
    layout.journalBlockCount = shape.journalBlocks;
    layout.journalPath = shape.journalPath.c_str();
    layout.mapStart = shape.mapStart();
    layout.dataStart = shape.dataStart();
    if (!mdb::format::initHeader(img.data(), layout))
        throw std::runtime_error("journal path too long");
    if (!shape.external)
        mdb::format::initJournalHeader(img.data() +
                                       uint64_t(shape.journalFirstBlock()) * shape.blockSize);
    return img;
}

std::vector<uint8_t> journalImage(const DbShape& shape) {
    std::vector<uint8_t> img(shape.journalBytes);
    mdb::format::initJournalHeader(img.data());
    return img;
}

namespace {
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    // A short write counts as a failure too, so a database file cut short is not left unnoticed.
    if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path);
    }
    ::close(fd);
}
}  // namespace

void createDatabaseFiles(const std::string& path, const DbShape& shape) {
    writeFile(path, blockFileImage(shape));
    if (shape.external) writeFile(shape.journalPath, journalImage(shape));
}

TempDir::TempDir() {
    path_ = testsupport::scratchDirectory("mdbtest");
    if (path_.empty()) throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() {
    std::error_code ec;
    // With ec a failed removal is ignored and not thrown out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace mdbtest
