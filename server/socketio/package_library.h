// The index of the agent upgrade packages: the files "*.kvp" of one
// directory, each a table of entries that point at the bytes of one agent
// build. The library finds the newest build an agent may upgrade to and
// reads an entry's bytes, checking them where the file carries checksums.
//
// A package file, every number an unsigned 32-bit big-endian word:
//
//   offset  size  field
//   0       4     format: 1
//   4       4     version: 1 entries without checksum, 2 with
//   8       4     entry count
//   12      32/36 entries (36 bytes in version 2):
//                   0 package id    4 major    8 minor    12 build
//                  16 order        20 required capabilities
//                  24 data offset (from the start of the file)
//                  28 data length  [32 CRC-32 of the data, version 2]
//   any     any   the entries' data, wherever the entries point
//
// Entries are ordered by (package, major, minor, build, order), compared
// as signed 32-bit numbers; of entries with the same five numbers the one
// read first stays. Files are read in byte-wise order of their names.
//
// A library never changes once built; the front end builds a new one at
// every rescan. A directory that others may write to is not scanned: a file
// planted there would run as code on every agent that upgrades.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace socketio {

namespace package_format {
constexpr uint32_t kFormat = 1;
constexpr uint32_t kPlainVersion = 1;
constexpr uint32_t kChecksummedVersion = 2;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kEntrySize = 32;
constexpr std::size_t kCrcSize = 4;
// Entry data is read in pieces of at most this many bytes.
constexpr std::size_t kReadPiece = 1024;
}  // namespace package_format

// The debug lines of the upgrade packages ("log_upgrade_debug").
constexpr uint32_t LOG_UPGRADE_DEBUG = 0x8000;

// (package, major, minor, build, order, required capabilities).
struct VersionKey {
    std::array<int32_t, 6> numbers{};
    // "Entry(" + the six numbers joined by ", " + ")".
    std::string text() const;
};

class PackageLibrary {
  public:
    struct PackageFile {
        std::string path;
        bool checksummed = false;
    };

    struct Entry {
        VersionKey key;
        // Index into files().
        std::size_t file = 0;
        uint64_t offset = 0;
        uint64_t length = 0;
        uint32_t crc = 0;  // 0 in a plain package
        int32_t package() const { return key.numbers[0]; }
        int32_t build() const { return key.numbers[3]; }
        uint32_t requiredCapabilities() const { return static_cast<uint32_t>(key.numbers[5]); }
    };

    using EntryKey = std::array<int32_t, 5>;

    // Scans the directory and reads its package files. Never fails:
    // problems are logged, and the library holds what could be read.
    explicit PackageLibrary(const std::string& directory);

    // The exclusive upper bound of a search from key: leap 0 the next
    // minor version, 1 the next major version, 2 the next package; the
    // lower numbers, order and capabilities 0. Another leap raises EFatal.
    static VersionKey calcLimit(const VersionKey& key, int leap);

    // The newest entry above (package, major, minor, build) and below the
    // leap's limit whose required capabilities the agent has; null when
    // there is none.
    const Entry* findUpgrade(uint32_t package, uint32_t major, uint32_t minor, uint32_t build,
                             uint32_t capabilities, int leap) const;
    bool hasUpgrade(uint32_t package, uint32_t major, uint32_t minor, uint32_t build,
                    uint32_t capabilities, int leap) const {
        return findUpgrade(package, major, minor, build, capabilities, leap) != nullptr;
    }

    // The entry's bytes, read from its file now; raises for a failed open,
    // seek or read, and "CRC error while reading from: <path>" when a
    // checksummed entry's bytes do not match.
    void readEntryData(const Entry& entry, std::string& out) const;

    const std::vector<PackageFile>& files() const { return files_; }
    const std::map<EntryKey, Entry>& entries() const { return entries_; }

  private:
    void readPackage(std::size_t file);

    std::vector<PackageFile> files_;
    std::map<EntryKey, Entry> entries_;
    // Nobody but root and the server's user may write the directory: a
    // symbolic link there is followed.
    bool linksTrusted_ = false;
};

}  // namespace socketio
