/*
 * Writes the first bytes of a block file and of a journal, and seals and checks the journal's
 * index records with a CRC. Both init functions zero their area first, so padding and fields they
 * do not set read as 0.
 */
#include "server/database/mdb/format.h"

#include <cstring>

#include "common/crc32.h"

namespace mdb::format {

uint32_t indexRecordCrc(const uint8_t* record) {
    security::Crc32 crc;
    crc.update(kIndexCrcCovers, record);
    return crc.value();
}

void putIndexRecord(uint8_t* record, uint64_t serial, uint32_t start) {
    put64(record + kIndexSerialAt, serial);
    put32(record + kIndexStartAt, start);
    // Comes last, because the CRC is computed from the serial and start already stored in the
    // record.
    put32(record + kIndexCrcAt, indexRecordCrc(record));
}

bool indexRecordValid(const uint8_t* record) {
    return get32(record + kIndexCrcAt) == indexRecordCrc(record);
}

void initJournalHeader(uint8_t* journal) {
    std::memset(journal, 0, kJournalHeaderSize);
    put32(journal, kJournalMagic);
    put32(journal + 4, kJournalVersion);
    putIndexRecord(journal + kIndexRecordAt[0], 0, 0);
    putIndexRecord(journal + kIndexRecordAt[1], 0, 0);
}

bool initHeader(uint8_t* header, const HeaderLayout& layout) {
    uint32_t extent = headerExtent(layout.blockSize);
    std::memset(header, 0, extent);
    put32(header + kMagicAt, kMagic);
    put32(header + kVersionAt, kVersion);
    put32(header + kBlockSizeAt, layout.blockSize);
    put32(header + kJournalTypeAt, layout.journalType);
    uint32_t d = kInternalDescriptorLength;
    if (layout.journalType == kJournalExternal) {
        size_t len = std::strlen(layout.journalPath);
        if (len > kMaxDescriptorLength) return false;
        d = uint32_t(roundUp8(len));
        // A path of 961 bytes passes the length test but rounds up to 968, and 968 + 56 + 4 = 1028
        // exceeds 1024. By then the header is partly written.
        if (dataStartAt(d, kMaxIndexes) + 4 > extent) return false;
        put32(header + kJournalPathLengthAt, d);
        std::memcpy(header + kJournalPathAt, layout.journalPath, len);
    } else {
        put32(header + kJournalFirstBlockAt, layout.journalFirstBlock);
        put32(header + kJournalBlockCountAt, layout.journalBlockCount);
    }
    // With no roots yet, map and data start sit right behind the count; each root added later
    // moves their places by 4 bytes.
    put32(header + indexCountAt(d), 0);
    put32(header + mapStartAt(d, 0), layout.mapStart);
    put32(header + dataStartAt(d, 0), layout.dataStart);
    return true;
}

}  // namespace mdb::format
