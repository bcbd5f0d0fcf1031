#include "win32config/registry_bindings.h"

#include <cerrno>
#include <cstdint>

#include "common/errors.h"

namespace kvconfig {

namespace {

using platform::Registry;

// The read's buffer: data that does not fit reads as nothing.
constexpr std::size_t kReadBuffer = 1024;
// The longest value name enumerated.
constexpr std::size_t kMaxNameBytes = 1023;

// The data up to its first zero byte, at most 1023 bytes.
std::string valueText(const std::string& data) {
    return cutText(std::string_view(data).substr(0, data.find('\0')));
}

}  // namespace

std::string refusalText(const platform::Registry::Status& status) {
    // A hive refused to root, or one the user may not read: the text names it.
    return status.code == EACCES ? ": " + status.text : std::string();
}

std::string cutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // A continuation byte first behind the cut: the cut falls inside a
    // sequence, which then goes whole.
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

CommonRegKey::CommonRegKey(platform::RegistryRoot root, std::string keyPath, std::string valueName,
                           bool readNow)
    : root_(root), keyPath_(std::move(keyPath)), valueName_(std::move(valueName)) {
    if (readNow) read();
}

void CommonRegKey::read() {
    Registry::Key key;
    if (const Registry::Status s = Registry::open(root_, keyPath_, key); !s.ok())
        throw error::EFatal("Cannot open path \"" + keyPath_ + "\" for reading" + refusalText(s));
    readFrom(key);
}

void CommonRegKey::readFrom(const platform::Registry::Key& key) {
    std::string data;
    if (Registry::query(key, valueName_, kReadBuffer, data).ok()) {
        stored_ = valueText(data);
    } else {
        stored_.clear();
    }
    current_ = stored_;
}

void CommonRegKey::write() {
    Registry::Key key;
    if (const Registry::Status s = Registry::open(root_, keyPath_, key); !s.ok())
        throw error::EFatal("Cannot open path \"" + keyPath_ + "\" for writing" + refusalText(s));
    const std::string text = cutText(current_);
    if (!Registry::set(key, valueName_, platform::RegistryType::sz, text).ok())
        throw error::EFatal("Cannot write key " + valueName_);
    stored_ = current_;
}

DeleteRegKey::DeleteRegKey(platform::RegistryRoot root, std::string keyPath)
    : root_(root), keyPath_(std::move(keyPath)) {
    read();
}

void DeleteRegKey::read() {
    Registry::Key key;
    exists_ = Registry::open(root_, keyPath_, key).ok();
    marked_ = false;
}

void DeleteRegKey::write() {
    if (!exists_ || !marked_) return;
    if (Registry::deleteKey(root_, keyPath_).ok()) exists_ = false;
}

std::map<std::string, std::string> readRegistryValues(platform::RegistryRoot root,
                                                      const std::string& keyPath) {
    Registry::Key key;
    if (const Registry::Status s = Registry::open(root, keyPath, key); !s.ok())
        throw error::EFatal("Cannot read out " + keyPath + refusalText(s));
    uint32_t count = 0;
    if (!Registry::valueCount(key, count).ok())
        throw error::EFatal("Cannot get number of keys under " + keyPath);
    std::map<std::string, std::string> values;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name;
        if (!Registry::valueName(key, i, kMaxNameBytes, name).ok()) continue;
        std::string data;
        if (!Registry::query(key, name, kReadBuffer, data).ok()) continue;
        std::string text = valueText(data);
        if (!text.empty()) values.emplace(std::move(name), std::move(text));
    }
    return values;
}

}  // namespace kvconfig
