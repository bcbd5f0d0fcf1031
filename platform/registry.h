// Registry keys kept in files: the settings and variables that the programs
// keep under SOFTWARE\Kelvun\... of the current user or of the local machine.
//
// A hive is a directory. Every key below SOFTWARE\Kelvun\<Name> lives in the
// INI file <Name>.ini of its hive, one section per key path:
//
//   [SOFTWARE\Kelvun\KVServer]
//   logdir = sz:/var/log/kelvun
//   log_days = dword:7
//   "odd = name" = sz:value
//
// A value line is "name = type:data"; the data is everything after "type:",
// verbatim. Types: sz and expand_sz (text), dword and qword (a number, held as
// 4 or 8 little-endian bytes), multi_sz and binary (hex digits of the bytes).
// Names that hold "=", CR, LF or NUL, leading or trailing blanks, start
// with "[", "#", ";" or a double quote, or are empty are written in double quotes
// with the escapes \" and \\ for a double quote and a backslash, and \r, \n
// and \0 for CR, LF and NUL, so that every name stays on its line and comes
// back as it was; a backslash before any other character stands for that
// character. Key paths and value names match case-insensitively (ASCII) and
// keep their stored case; values keep the order of their lines. A key exists
// when its own section or one below it exists. A key name that holds CR, LF
// or NUL is refused (EINVAL): a section header has no quoted form.
//
// Hives: $KELVUN_REGISTRY_DIR/user and /machine when that is set; else the
// current user's $XDG_CONFIG_HOME/kelvun/registry (when absolute) or
// ~/.config/kelvun/registry, and the local machine's /var/lib/kelvun/registry
// (written by the service's user: the server's variables, the web
// programs' keys) beside /etc/kelvun/registry, root's, for the keys that
// programs running as root read (KVAgent, KVConfig). A program running as
// root refuses (EACCES, with a text naming it) a hive directory, or a
// directory above it, or a key file that is not root's or that its group or
// others may write: whoever may change those keys chooses what it runs.
// A key whose file a hive holds under two spellings (KVAgent.ini beside
// kvagent.ini) is refused in every hive (EINVAL, with a text naming both
// files): either could be the one read.
//
// Calls return a Status like the system's registry calls return codes: 0 on
// success, otherwise an errno value (ENOENT for a missing key) and the
// system's text for it, or a text naming the file and line of a malformed one.
// A write locks "<file>.lock", which is never followed through a symbolic
// link and must be a regular file of the process's user or root; a lock
// refused so has a text naming the lock file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegistryRoot { CurrentUser, LocalMachine };

// The value types, numbered as the system numbers them.
enum class RegistryType : uint32_t {
    sz = 1,
    expand_sz = 2,
    binary = 3,
    dword = 4,
    multi_sz = 7,
    qword = 11,
};

class Registry {
  public:
    struct Status {
        int code = 0;
        std::string text;  // the system's text for code, or what was malformed
        bool ok() const { return code == 0; }
    };

    struct Value {
        std::string name;
        RegistryType type = RegistryType::sz;
        std::string data;  // the value's bytes
    };

    // An open key: what its file held when it was opened or last written.
    class Key {
      public:
        const std::string& path() const { return path_; }
        const std::string& file() const { return file_; }

      private:
        friend class Registry;
        RegistryRoot root_ = RegistryRoot::CurrentUser;
        std::string path_;
        std::string file_;
        std::vector<Value> values_;
    };

    // The directory that holds a hive's files: of the keys the service's
    // user writes, or of the key SOFTWARE\Kelvun\<keyName>.
    static std::string hiveDirectory(RegistryRoot root);
    static std::string hiveDirectory(RegistryRoot root, std::string_view keyName);

    // Opens an existing key.
    static Status open(RegistryRoot root, std::string_view path, Key& key);
    // Opens the key leaf below an open key, creating its section when it is
    // missing. Only the leaf is created, never a file or a parent key.
    static Status create(const Key& parent, std::string_view leaf, Key& key);
    // Creates the file that holds the subtree of path (a key at or below
    // SOFTWARE\Kelvun\<Name>), with the hive's directory, holding only the
    // key's section: what the system's registry does when a key is created
    // whose parents are missing. The file is made 0600, the directories
    // 0700. EEXIST when the hive has that file already; nothing is changed
    // on failure.
    static Status createFile(RegistryRoot root, std::string_view path);

    static Status valueCount(const Key& key, uint32_t& count);
    // The name of the value at index (enumeration order); ENOENT past the end,
    // ENAMETOOLONG when the name is longer than nameLimit.
    static Status valueName(const Key& key, uint32_t index, size_t nameLimit, std::string& name);
    // A value's bytes; ENOENT when there is none, EOVERFLOW when they exceed limit.
    static Status query(const Key& key, std::string_view name, size_t limit, std::string& data,
                        RegistryType* type = nullptr);
    // Sets (or adds, at the end of the key's section) one value and writes the
    // file: read-modify-write under a lock, a temporary file fsynced and renamed
    // into place, owner and mode kept.
    static Status set(Key& key, std::string_view name, RegistryType type, std::string_view data);
    // Deletes a key that has no subkeys, with its values: ENOENT when it is
    // missing, EACCES when it has subkeys or is the file's own top key.
    static Status deleteKey(RegistryRoot root, std::string_view path);
};

}  // namespace platform
