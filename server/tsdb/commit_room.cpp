/*
 * Adds up the bytes to leave free: the buffers' snapshot, a block per chain of each replica and,
 * on the same device, the object database's next growth.
 */
#include "server/tsdb/commit_room.h"

#include <sys/stat.h>

#include <cerrno>

namespace tsdb {

namespace {

// The largest block an object database is made with.
constexpr uint64_t kLargestObjectBlock = 16384;

bool statOf(const std::string& path, struct stat& st) {
    int rc;
    do rc = ::stat(path.c_str(), &st);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

uint64_t CommitRoom::objectDatabaseGrowth(uint64_t size) {
    // Whole hundreds only: 1,000,050 bytes give 10,000 * 20 + 16,384 = 216,384.
    return size / 100 * 20 + kLargestObjectBlock;
}

uint64_t CommitRoom::chainGrowth(const Store& store) {
    return uint64_t(store.replicas()) * format::kKinds * store.blockSize();
}

uint64_t CommitRoom::bytes(Store& store, const WriteBuffers& buffers) {
    const int64_t now = now_();
    // Unequal rather than later, so a clock set back also measures anew.
    if (now != measuredAt_) {
        snapshot_ = buffers.snapshotBytes();
        measuredAt_ = now;
    }
    uint64_t kept = snapshot_ + chainGrowth(store);
    struct stat file {
    }, odb{};
    const std::string& directory = store.backingStore().directory();
    // If either stat fails, the object database's part is left out.
    if (!objectDatabase_.empty() && statOf(directory, file) && statOf(objectDatabase_, odb) &&
        odb.st_dev == file.st_dev)
        kept += objectDatabaseGrowth(uint64_t(odb.st_size));
    return kept;
}

}  // namespace tsdb
