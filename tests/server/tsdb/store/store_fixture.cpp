/*
 * Builds stores on a simulated disk and changes their bytes behind the store's back. The
 * constructor registers one disk under kPath, so the empty-store writer and every Store opened
 * through the opener reach the same bytes. create and createWith also remember the layout, whose
 * chainCount the slot helpers use to find a slot, so one of them must run before putSlot or
 * breakSlot. The byte changes edit a copy of the image and hand it back whole through setContent.
 */
#include "tests/server/tsdb/store/store_fixture.h"

#include <algorithm>

namespace tsdbtest {

using namespace tsdb;

bool TraceLog::has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t TraceLog::count(const std::string& prefix) const {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.compare(0, prefix.size(), prefix) == 0;
    }));
}

SimStore::SimStore(size_t capacity) : disk(std::make_shared<mdbtest::SimDisk>(capacity)) {
    opener.disks[kPath] = disk;
}

void SimStore::create(const EmptyStoreLayout& l, uint32_t creationTime) {
    layout = l;
    disk->setContent({});
    writeEmptyStore(kPath, layout, creationTime, opener, volume);
}

void SimStore::createWith(const EmptyStoreLayout& l,
                          const std::function<uint32_t(ChainKind, uint32_t)>& entries) {
    layout = l;
    disk->setContent({});
    EmptyStoreWriter writer(opener, volume);
    writer.open(kPath, l.blockSize);
    writer.initialize(l.estimatedChecks);
    writer.writeTimeSeriesHeader(l.blockSize, writer.blockCount(), l.chainCount, 0x5eed);
    for (uint32_t r = 0; r < l.chainCount; ++r)
        for (ChainKind kind : format::kKindOrder)
            writer.createPointerChain(kind, r, entries(kind, r));
    writer.writeHeaderBlock();
    writer.flush();
}

std::unique_ptr<Store> SimStore::open(uint32_t trace) {
    auto store = std::make_unique<Store>(opener, volume);
    // The mask is set before the open so that the steps of the open itself are traced.
    store->setTraceMask(trace);
    store->open(kPath);
    return store;
}

uint32_t SimStore::get32(uint64_t pos) const { return format::get32(disk->data.data() + pos); }

void SimStore::put32(uint64_t pos, uint32_t value) {
    std::vector<uint8_t> img = disk->data;
    format::put32(img.data() + pos, value);
    disk->setContent(std::move(img));
}

void SimStore::put64(uint64_t pos, uint64_t value) {
    std::vector<uint8_t> img = disk->data;
    format::put64(img.data() + pos, value);
    disk->setContent(std::move(img));
}

void SimStore::putSlot(ChainKind kind, uint32_t replica, uint64_t counter, uint32_t firstBlock) {
    std::vector<uint8_t> img = disk->data;
    format::putSlot(img.data(), format::slotOffset(kind, replica, layout.chainCount), counter,
                    firstBlock);
    disk->setContent(std::move(img));
}

// Flipping one bit of the stored checksum spoils a valid slot while its counter and first block
// keep their values; a second call would make the slot valid again.
void SimStore::breakSlot(ChainKind kind, uint32_t replica) {
    size_t at = format::slotOffset(kind, replica, layout.chainCount) + format::kSlotCrcAt;
    put32(at, get32(at) ^ 1);
}

void SimStore::resize(uint64_t length) {
    std::vector<uint8_t> img = disk->data;
    img.resize(length);
    disk->setContent(std::move(img));
}

}  // namespace tsdbtest
