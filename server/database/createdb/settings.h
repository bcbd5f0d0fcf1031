// The settings of one run of the database creation tool, and the files it
// writes: the object database (block file and journal) and the time-series
// file of a new installation.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace createdb {

enum class JournalType { Internal, External };

struct CreationSettings {
    std::string metaPath;
    JournalType journalType = JournalType::Internal;
    std::string journalPath;   // empty for an internal journal
    uint32_t journalSize = 0;  // bytes
    uint32_t chainCount = 0;
    uint32_t blockSize = 0;
    uint32_t estimatedChecks = 0;
    std::string tsdbPath;
    bool force = false;
    bool omitAdmin = false;
    bool emptyDatabase = false;
    // The administrator's first password, never shown or logged: only its
    // digest is stored.
    std::string initialAdminPassword;
};

// The default database in directory dir; the paths are absolute, a
// relative dir taken from the working directory.
CreationSettings defaultSettings(const std::string& dir);

// Where the progress texts and the failures go.
struct Console {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

}  // namespace createdb
