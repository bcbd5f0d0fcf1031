// The registry side of the configuration program's entries: a value bound to
// an entry, a key that an entry may delete, and nothing for entries without
// data; and the reading of all values of a key.
//
// Every key lives under the local machine's hive. Values are texts of at most
// 1023 bytes: a longer value reads as empty (the read's buffer is 1024 bytes),
// and a cut never falls inside a UTF-8 sequence. Writes always store sz.
// Failures are thrown as error::EFatal texts, which end the program.
#pragma once

#include <map>
#include <string>

#include "platform/registry.h"

namespace kvconfig {

// The longest value text, in bytes.
inline constexpr std::size_t kMaxValueBytes = 1023;

// ": " and the status's text when the key was refused (a hive of another
// user's, for a program running as root) or may not be read, else nothing:
// what the messages about a key that cannot be opened end with.
std::string refusalText(const platform::Registry::Status& status);

// The text cut to at most limit bytes, never inside a UTF-8 sequence.
std::string cutText(std::string_view text, std::size_t limit = kMaxValueBytes);

class DataManipulator {
  public:
    virtual ~DataManipulator() = default;
    // Loads from the registry.
    virtual void read() = 0;
    // Stores into the registry.
    virtual void write() = 0;
    // Whether the data differs from the registry as last read or written.
    virtual bool changed() const = 0;
};

class CommonRegKey : public virtual DataManipulator {
  public:
    CommonRegKey(platform::RegistryRoot root, std::string keyPath, std::string valueName,
                 bool readNow);

    // "Cannot open path \"<key path>\" for reading" when the key cannot be
    // opened; a missing or too long value reads as empty.
    void read() override;
    // The same from a key opened already (a description reads all its
    // entries from one open key).
    void readFrom(const platform::Registry::Key& key);
    // "Cannot open path \"<key path>\" for writing", "Cannot write key <name>".
    void write() override;
    bool changed() const override { return stored_ != current_; }

    const std::string& value() const { return current_; }
    void setValue(std::string_view value) { current_ = cutText(value); }
    const std::string& valueName() const { return valueName_; }
    const std::string& storedValue() const { return stored_; }

  private:
    platform::RegistryRoot root_;
    std::string keyPath_;
    std::string valueName_;
    std::string stored_;
    std::string current_;
};

class DeleteRegKey : public virtual DataManipulator {
  public:
    DeleteRegKey(platform::RegistryRoot root, std::string keyPath);

    // Whether the key exists; not marked.
    void read() override;
    // Deletes the key when it exists and is marked; a key with subkeys stays,
    // and a failed deletion is not reported.
    void write() override;
    bool changed() const override { return exists_ && marked_; }

    bool exists() const { return exists_; }
    bool marked() const { return marked_; }
    void setMarked(bool marked) { marked_ = marked; }

  private:
    platform::RegistryRoot root_;
    std::string keyPath_;
    bool exists_ = false;
    bool marked_ = false;
};

class NoDataManipulator : public virtual DataManipulator {
  public:
    void read() override {}
    void write() override {}
    bool changed() const override { return false; }
};

// Every value of the key with non-empty data (up to its first zero byte, at
// most 1023 bytes), by name. "Cannot read out <key path>" when the key cannot
// be opened, "Cannot get number of keys under <key path>" when its values
// cannot be counted; values whose name or data cannot be read are passed over.
std::map<std::string, std::string> readRegistryValues(platform::RegistryRoot root,
                                                      const std::string& keyPath);

}  // namespace kvconfig
