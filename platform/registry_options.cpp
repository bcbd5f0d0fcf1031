/*
 * Loads the values of a registry key into an option map and stores string pairs back, raising
 * error::syserror when a key cannot be opened, read or set. Creating reads and all writes go
 * through hardOpen, which can add the last component of a path but needs its parent to exist; a
 * plain read opens the key directly.
 */
#include "platform/registry_options.h"

#include "common/syserror.h"

namespace {

using platform::Registry;

// Longest value name and most bytes of data that one read takes.
constexpr size_t kNameBuffer = 10240;
// A name over its limit is skipped, whereas a value over its limit ends the whole read with an
// exception.
constexpr size_t kDataBuffer = 10240;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Opens the parent with the rights to create below it, then opens or creates
// the leaf.
Registry::Key hardOpen(platform::RegistryRoot root, const std::string& path,
                       const std::string& parentFailure) {
    // Everything before the last backslash is the parent: A\B\C gives parent A\B and leaf C.
    // Without a backslash the parent is the empty path and the whole text is the leaf.
    const size_t slash = path.rfind('\\');
    const std::string parentPath =
        slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    Registry::Key parent;
    Registry::Status status = Registry::open(root, parentPath, parent);
    if (!status.ok())
        throw error::syserror(
            parentFailure + quoted(parentPath) + " returncode " + std::to_string(status.code),
            status.text);
    Registry::Key key;
    status = Registry::create(parent, leaf, key);
    if (!status.ok())
        throw error::syserror("Couldn't create registrykey " + quoted(path) +
                                  " errorcode returned : " + std::to_string(status.code),
                              status.text);
    return key;
}

}  // namespace

void read_registry_options(platform::RegistryRoot root, const std::string& path, option_map_t& map,
                           bool create) {
    Registry::Key key;
    if (create) {
        key = hardOpen(root, path, "Cannot hardopen path ");
    } else {
        const Registry::Status status = Registry::open(root, path, key);
        if (!status.ok())
            throw error::syserror(
                "Cannot open path " + quoted(path) + " returncode " + std::to_string(status.code),
                status.text);
    }
    uint32_t count = 0;
    if (Registry::Status status = Registry::valueCount(key, count); !status.ok())
        throw error::syserror("Cannot get registry info on key " + path, status.text);
    // Index count is past the end and is passed over like any name that
    // cannot be enumerated.
    for (int64_t index = count; index >= 0; --index) {
        std::string name;
        if (!Registry::valueName(key, static_cast<uint32_t>(index), kNameBuffer, name).ok())
            continue;
        std::string data;
        if (Registry::Status status = Registry::query(key, name, kDataBuffer, data); !status.ok())
            throw error::syserror("Cannot read key " + name, status.text);
        // The text ends at its first NUL, so the bytes "ab\0cd" are stored as "ab"; a value that
        // starts with NUL becomes empty and is skipped.
        const size_t nul = data.find('\0');
        if (nul != std::string::npos) data.resize(nul);
        if (data.empty()) continue;
        addOption(map, name, option_value_t{data, static_cast<int32_t>(index - 1), true, false});
    }
}

void write_registry_key(platform::RegistryRoot root, const std::string& path,
                        const std::map<std::string, std::string>& values) {
    Registry::Key key = hardOpen(root, path, "Cannot open path ");
    // Each set writes the file by itself, so a failure midway leaves the earlier pairs, in name
    // order, stored.
    for (const auto& [name, text] : values) {
        if (Registry::Status status = Registry::set(key, name, platform::RegistryType::sz, text);
            !status.ok())
            throw error::syserror(
                "Couldn't create registryvalue in key " + path + " valuename " + name, status.text);
    }
}
