// Writing the files of a new installation: a file of zeros created
// exclusively, the object database's block file with its header and journal
// header, the time-series file with its header and pointer chains, and the
// first objects (the database information, the root domain and the
// administrator user with the user's incident series).
//
// Failures of file creation print their text on the error stream and raise
// CreationFailed; the storage layers raise their own errors, which the tool
// reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/database/createdb/settings.h"

namespace createdb {

// The file creation failed; its text was already printed.
struct CreationFailed : std::runtime_error {
    CreationFailed() : std::runtime_error("creation failed") {}
};

// Fixed geometry of the object database.
inline constexpr uint32_t kMetaBlockSize = 8192;
inline constexpr uint32_t kMapBlocks = 256;
inline constexpr uint32_t kBaseBlocks = 385;

// Bytes written at an offset of a new file.
struct FilePiece {
    uint64_t offset;
    const uint8_t* bytes;
    size_t length;
};

// The files that a run's own exclusive creates made: all that a failed run
// may remove, since a file it found in place (another run's) is not its own.
using MadeFiles = std::vector<std::string>;

// Creates path (mode 0600 whatever the file-creation mask, failing with
// the system's reason when it exists or cannot be made; entered in made
// once created) holding bytes zeros, written in pieces of 4096, then the
// pieces over them through the same descriptor. A failed write names the
// system's reason.
void createZeroFile(const std::string& path, uint64_t bytes, std::ostream& err, MadeFiles* made,
                    std::initializer_list<FilePiece> pieces = {});

// dir as an absolute path without a trailing "/".
std::string absoluteDirectory(const std::string& dir);

// The block file's first 1024 bytes for the settings: journal description,
// the two index roots and the allocation map. Raises mdb::error_internal
// "Too long journal path" when the journal path does not fit.
void buildMetaHeader(const CreationSettings& s, uint8_t* header);

// The sizes of the settings checked before any file is made: the
// time-series file's blocks within the store's bound
// (tsdb::error_dbspacewrap) and the files' bytes within the free space of
// their directories (tsdb::error_dbnospace, as the store says it).
void checkSizes(const CreationSettings& s);

// Phase 1: the block file with its header and the journal with its header.
void createMetaDatabase(const CreationSettings& s, std::ostream& err, MadeFiles* made = nullptr);

// The time-series file with its chains; progress lines on err.
void createTimeSeriesDatabase(const CreationSettings& s, uint32_t creationTime, std::ostream& err,
                              MadeFiles* made = nullptr);

// Phase 2: the first objects, through the storage engine; the time-series
// file receives the administrator's incident series and is committed.
void storeFirstObjects(const CreationSettings& s);

}  // namespace createdb
