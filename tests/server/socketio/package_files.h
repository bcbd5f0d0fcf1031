// Upgrade package files as the tests write them: the header, the entry
// table (with checksums in version 2) and the entries' data after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/crc32.h"

namespace sockettest {

struct PackageItem {
    uint32_t package, major, minor, build, order, required;
    std::string data;
    // Whether the stored CRC is that of the data.
    bool crcMatches = true;
};

inline void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A package file of the version with the items' data after the table.
inline std::string packageFile(uint32_t version, const std::vector<PackageItem>& items,
                               uint32_t format = 1) {
    const std::size_t entry = version == 2 ? 36 : 32;
    std::string out;
    put32(out, format);
    put32(out, version);
    put32(out, static_cast<uint32_t>(items.size()));
    uint32_t offset = static_cast<uint32_t>(12 + entry * items.size());
    for (const PackageItem& i : items) {
        for (uint32_t n : {i.package, i.major, i.minor, i.build, i.order, i.required})
            put32(out, n);
        put32(out, offset);
        put32(out, static_cast<uint32_t>(i.data.size()));
        if (version == 2) put32(out, security::crc32(i.data) ^ (i.crcMatches ? 0 : 1));
        offset += static_cast<uint32_t>(i.data.size());
    }
    for (const PackageItem& i : items) out += i.data;
    return out;
}

}  // namespace sockettest
