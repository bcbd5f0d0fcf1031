#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/file_lock.h"

namespace platform {

namespace {

using Status = Registry::Status;
using Value = Registry::Value;

Status failure(int code) {
    const char* text = ::strerrordesc_np(code);
    return Status{code, text != nullptr ? text : std::to_string(code)};
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// True when path is prefix itself or a key below it.
bool isAtOrBelow(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size() || !equalNoCase(path.substr(0, prefix.size()), prefix))
        return false;
    return path.size() == prefix.size() || path[prefix.size()] == '\\';
}

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = path.find('\\', start);
        parts.emplace_back(path.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr)
        return pw.pw_dir;
    return "/";
}

// --- The INI file of one key tree -------------------------------------------

struct Line {
    std::string text;
    int section = -1;  // index of the section the line belongs to, -1 before any
    int value = -1;    // index of the value within its section, -1 otherwise
    bool header = false;
};

struct Section {
    std::string path;
    std::vector<Value> values;
};

struct IniFile {
    std::vector<Line> lines;
    std::vector<Section> sections;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> fromHex(std::string_view text) {
    std::string bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ',') continue;
        const int v = hexValue(c);
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            bytes += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return bytes;
}

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (char b : bytes) {
        const auto c = static_cast<unsigned char>(b);
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

std::optional<std::string> numberBytes(std::string_view text, size_t width) {
    if (text.empty()) return std::nullopt;
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || s[0] == '-' || s[0] == ' ') return std::nullopt;
    if (width == 4 && n > 0xFFFFFFFFull) return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < width; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
    return bytes;
}

struct TypeName {
    RegistryType type;
    const char* name;
};
constexpr TypeName kTypeNames[] = {
    {RegistryType::sz, "sz"},
    {RegistryType::expand_sz, "expand_sz"},
    {RegistryType::binary, "binary"},
    {RegistryType::dword, "dword"},
    {RegistryType::multi_sz, "multi_sz"},
    {RegistryType::qword, "qword"},
};

std::optional<Value> parseValueLine(std::string_view line, std::string& why) {
    Value value;
    size_t i = 0;
    if (!line.empty() && line[0] == '"') {
        for (i = 1; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] != '\\' || i + 1 == line.size()) {
                value.name += line[i];
                continue;
            }
            const char c = line[++i];
            value.name += c == 'r' ? '\r' : c == 'n' ? '\n' : c == '0' ? '\0' : c;
        }
        if (i == line.size()) {
            why = "unterminated name";
            return std::nullopt;
        }
        ++i;
        while (i < line.size() && line[i] == ' ') ++i;
        if (i == line.size() || line[i] != '=') {
            why = "no \"=\" after the name";
            return std::nullopt;
        }
    } else {
        i = line.find('=');
        if (i == std::string_view::npos) {
            why = "no \"=\"";
            return std::nullopt;
        }
        std::string_view name = line.substr(0, i);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (name.empty()) {
            why = "empty name";
            return std::nullopt;
        }
        value.name = std::string(name);
    }
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t colon = line.find(':', i);
    if (colon == std::string_view::npos) {
        why = "no type";
        return std::nullopt;
    }
    const std::string_view type = line.substr(i, colon - i);
    const std::string_view data = line.substr(colon + 1);
    const TypeName* known = nullptr;
    for (const auto& t : kTypeNames)
        if (type == t.name) known = &t;
    if (known == nullptr) {
        why = "unknown type \"" + std::string(type) + "\"";
        return std::nullopt;
    }
    value.type = known->type;
    std::optional<std::string> bytes;
    switch (value.type) {
        case RegistryType::sz:
        case RegistryType::expand_sz:
            bytes = std::string(data);
            break;
        case RegistryType::dword:
            bytes = numberBytes(data, 4);
            break;
        case RegistryType::qword:
            bytes = numberBytes(data, 8);
            break;
        case RegistryType::binary:
        case RegistryType::multi_sz:
            bytes = fromHex(data);
            break;
    }
    if (!bytes) {
        why = "bad " + std::string(type) + " data";
        return std::nullopt;
    }
    value.data = std::move(*bytes);
    return value;
}

// The bytes of a name that a line cannot hold as they are.
constexpr std::string_view kLineBreaking("\r\n\0", 3);

// A name that the reader would take for syntax at the start of its line (a
// section, a comment, a quoted name) or that loses blanks or its line.
bool nameNeedsQuotes(std::string_view name) {
    return name.empty() || name.find('=') != std::string_view::npos || name.front() == ' ' ||
           name.front() == '\t' || name.back() == ' ' || name.back() == '\t' ||
           name.front() == '[' || name.front() == '#' || name.front() == ';' ||
           name.front() == '"' || name.find_first_of(kLineBreaking) != std::string_view::npos;
}

std::string formatValueLine(const Value& value) {
    std::string line;
    if (nameNeedsQuotes(value.name)) {
        line += '"';
        for (char c : value.name) {
            if (c == '"' || c == '\\') {
                line += '\\';
                line += c;
            } else if (c == '\r') {
                line += "\\r";
            } else if (c == '\n') {
                line += "\\n";
            } else if (c == '\0') {
                line += "\\0";
            } else {
                line += c;
            }
        }
        line += '"';
    } else {
        line += value.name;
    }
    line += " = ";
    RegistryType type = value.type;
    const bool textType = type == RegistryType::sz || type == RegistryType::expand_sz;
    if (textType && value.data.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        type = RegistryType::binary;
    for (const auto& t : kTypeNames)
        if (t.type == type) line += t.name;
    line += ':';
    switch (type) {
        case RegistryType::sz:
        case RegistryType::expand_sz:
            line += value.data;
            break;
        case RegistryType::dword:
        case RegistryType::qword: {
            unsigned long long n = 0;
            for (size_t i = value.data.size(); i-- > 0;)
                n = (n << 8) | static_cast<unsigned char>(value.data[i]);
            line += std::to_string(n);
            break;
        }
        case RegistryType::binary:
        case RegistryType::multi_sz:
            line += toHex(value.data);
            break;
    }
    return line;
}

// A refusal of a hive another user may change, for a program running as root.
Status refused(const std::string& path, const std::string& why) {
    return Status{EACCES, path + " " + why +
                              ": refused, since a program running as root reads no registry that "
                              "another user may change"};
}

Status ownedByRoot(const std::string& path, const struct stat& st, bool stickyAllowed) {
    if (st.st_uid != 0)
        return refused(path, "is owned by uid " + std::to_string(st.st_uid) + ", not by root");
    const bool sticky = stickyAllowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
        return refused(path, "may be written by its group or by others");
    return {};
}

// Reads and parses a hive file; a missing file is ENOENT. Only a regular
// file is read: a FIFO planted there would block every reader of the
// registry, and a device could feed it without end. A program running as
// root reads only a file of root's that nobody else may write.
Status loadIni(const std::string& file, IniFile& ini) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return failure(code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return failure(EISDIR);
        return Status{EINVAL, file + ": not a regular file"};
    }
    if (::geteuid() == 0) {
        if (Status s = ownedByRoot(file, st, false); !s.ok()) {
            ::close(fd);
            return s;
        }
    }
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return failure(code);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);

    size_t start = 0;
    int number = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string text = content.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        Line line;
        line.text = text;
        line.section = static_cast<int>(ini.sections.size()) - 1;
        size_t first = text.find_first_not_of(" \t");
        std::string why;
        if (first == std::string::npos || text[first] == '#' || text[first] == ';') {
            // blank line or comment
        } else if (text[first] == '[') {
            const size_t close = text.rfind(']');
            if (close == std::string::npos || close < first ||
                text.find_first_not_of(" \t", close + 1) != std::string::npos) {
                why = "bad section header";
            } else {
                Section section{text.substr(first + 1, close - first - 1), {}};
                for (const auto& s : ini.sections)
                    if (equalNoCase(s.path, section.path)) why = "section given twice";
                line.header = true;
                line.section = static_cast<int>(ini.sections.size());
                ini.sections.push_back(std::move(section));
            }
        } else if (line.section < 0) {
            why = "value outside a section";
        } else if (auto value = parseValueLine(std::string_view(text).substr(first), why)) {
            auto& values = ini.sections[static_cast<size_t>(line.section)].values;
            for (const auto& v : values)
                if (equalNoCase(v.name, value->name)) why = "value given twice";
            line.value = static_cast<int>(values.size());
            values.push_back(std::move(*value));
        }
        if (!why.empty())
            return Status{EINVAL, file + " line " + std::to_string(number) + ": " + why};
        ini.lines.push_back(std::move(line));
    }
    return {};
}

std::string serialize(const IniFile& ini) {
    std::string out;
    for (const auto& line : ini.lines) {
        out += line.text;
        out += '\n';
    }
    return out;
}

Status writeFully(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

std::string directoryOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// Makes a rename or a new file in dir durable.
void syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Replaces file by content: a temporary file beside it, fsynced, renamed into
// place, then the directory fsynced. Owner and mode of the old file are kept.
Status replaceFile(const std::string& file, const std::string& content) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return failure(errno);
    const std::string temp = file + ".tmp." + std::to_string(::getpid());
    // Left by an earlier run of this pid that died; the lock keeps every other
    // writer away from it.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failure(errno);
    Status status = writeFully(fd, content);
    if (status.ok() && ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
        status = failure(errno);
    if (status.ok() && ::fchmod(fd, st.st_mode & 07777) != 0) status = failure(errno);
    if (status.ok() && ::fsync(fd) != 0) status = failure(errno);
    ::close(fd);
    if (status.ok() && ::rename(temp.c_str(), file.c_str()) != 0) status = failure(errno);
    if (!status.ok()) {
        ::unlink(temp.c_str());
        return status;
    }
    syncDirectory(directoryOf(file));
    return {};
}

// Holds flock on "<file>.lock", a regular file of our user or root, for a
// read-modify-write; a refusal's text names it.
class RegistryLock {
  public:
    explicit RegistryLock(const std::string& file)
        : lock_(file + ".lock", FileLock::Sharing::ownUser) {}
    // Not ok when the lock is not held.
    Status status() const {
        const FileLock::Refusal& r = lock_.refusal();
        if (r.code == 0) return {};
        return Status{r.code, lock_.path() + ": " + r.reason};
    }

  private:
    FileLock lock_;
};

// Where a key path lives. Keys above SOFTWARE\Kelvun\<Name> have no file: they
// exist while a hive of the root holds at least one key file.
struct Location {
    std::string file;  // empty for the keys above the files
};

// The keys that the hives hold lie below these two.
constexpr std::string_view kBase[] = {"SOFTWARE", "Kelvun"};

// The keys that programs running as root read (the agent's settings, the
// descriptions the configuration program edits and the units it restarts):
// on the local machine they lie in a hive of root's, since whoever writes
// them chooses what root's programs run and write.
constexpr std::string_view kRootKeys[] = {"KVAgent", "KVConfig"};

bool isRootKey(std::string_view name) {
    for (const auto key : kRootKeys)
        if (equalNoCase(name, key)) return true;
    return false;
}

// For a program running as root: the hive directory, open as fd, and every
// directory above it are root's and written by nobody else (a directory
// above may be sticky, as /tmp is), so that no other user can change a key
// file or put another directory in the hive's place.
Status checkRootHive(const std::string& dir, int fd) {
    if (::geteuid() != 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failure(errno);
    if (Status s = ownedByRoot(dir, st, false); !s.ok()) return s;
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return failure(errno);
    std::string above(real);
    std::free(real);
    while (above.size() > 1) {
        const size_t slash = above.rfind('/');
        above.resize(slash == 0 ? 1 : slash);
        struct stat parent {};
        if (::stat(above.c_str(), &parent) != 0) return failure(errno);
        if (Status s = ownedByRoot(above, parent, true); !s.ok()) return s;
    }
    return {};
}

// The same for the directory that holds a key file, before it is written.
Status checkRootHiveOf(const std::string& file) {
    if (::geteuid() != 0) return {};
    const std::string dir = directoryOf(file);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    Status s = checkRootHive(dir, fd);
    ::close(fd);
    return s;
}

// Looks for the file of parts in one hive directory; a missing directory
// holds nothing. A key whose name has two spellings among the files
// (KVAgent.ini beside kvagent.ini) is refused in every hive: which one a
// scan meets last depends on the directory's order, so either could be
// read, and in root's hive one of them may be another user's moved there.
Status scanHive(const std::string& dir, const std::vector<std::string>& parts, Location& where,
                bool& anyFile) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno == ENOENT || errno == ENOTDIR ? Status{} : failure(errno);
    if (Status s = checkRootHive(dir, ::dirfd(d)); !s.ok()) {
        ::closedir(d);
        return s;
    }
    std::vector<std::string> spellings;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name = entry->d_name;
        if (name.size() <= 4 || name.substr(name.size() - 4) != ".ini") continue;
        anyFile = true;
        if (parts.size() >= 3 && equalNoCase(name.substr(0, name.size() - 4), parts[2]))
            spellings.push_back(dir + "/" + std::string(name));
    }
    ::closedir(d);
    if (spellings.size() > 1) {
        std::sort(spellings.begin(), spellings.end());
        std::string files = spellings.front();
        for (size_t i = 1; i < spellings.size(); ++i)
            files += (i + 1 == spellings.size() ? " and " : ", ") + spellings[i];
        return Status{EINVAL, "The key " + std::string(kBase[0]) + "\\" + std::string(kBase[1]) +
                                  "\\" + parts[2] + " has " + std::to_string(spellings.size()) +
                                  " files, " + files +
                                  ": none is read; remove all but the key's own"};
    }
    if (!spellings.empty()) where.file = spellings.front();
    return {};
}

Status locate(RegistryRoot root, std::string_view path, Location& where) {
    const auto parts = components(path);
    for (size_t i = 0; i < parts.size() && i < 2; ++i)
        if (!equalNoCase(parts[i], kBase[i])) return failure(ENOENT);
    for (const auto& part : parts)
        if (part.empty()) return failure(ENOENT);
    where.file.clear();
    bool anyFile = false;
    if (parts.size() >= 3) {
        if (Status s = scanHive(Registry::hiveDirectory(root, parts[2]), parts, where, anyFile);
            !s.ok())
            return s;
        return where.file.empty() ? failure(ENOENT) : Status{};
    }
    // The keys above the files exist while either hive of the root holds a
    // file; a hive refused to root counts for nothing, and is named when
    // nothing else holds a file.
    std::vector<std::string> dirs{Registry::hiveDirectory(root)};
    const std::string rootHive = Registry::hiveDirectory(root, kRootKeys[0]);
    if (rootHive != dirs.front()) dirs.push_back(rootHive);
    Status refusal;
    for (const auto& dir : dirs)
        if (Status s = scanHive(dir, parts, where, anyFile); !s.ok() && refusal.ok()) refusal = s;
    if (anyFile) return {};
    return refusal.ok() ? failure(ENOENT) : refusal;
}

Status openAt(RegistryRoot root, const std::string& path, std::string& file,
              std::vector<Value>& values) {
    Location where;
    if (Status s = locate(root, path, where); !s.ok()) return s;
    file = where.file;
    values.clear();
    if (file.empty()) return {};
    IniFile ini;
    if (Status s = loadIni(file, ini); !s.ok()) return s;
    bool exists = false;
    for (const auto& section : ini.sections) {
        if (equalNoCase(section.path, path)) {
            values = section.values;
            exists = true;
        } else if (isAtOrBelow(section.path, path)) {
            exists = true;
        }
    }
    return exists ? Status{} : failure(ENOENT);
}

}  // namespace

std::string Registry::hiveDirectory(RegistryRoot root) { return hiveDirectory(root, {}); }

std::string Registry::hiveDirectory(RegistryRoot root, std::string_view keyName) {
    if (const char* dir = std::getenv("KELVUN_REGISTRY_DIR"); dir != nullptr && dir[0] != '\0')
        return std::string(dir) + (root == RegistryRoot::CurrentUser ? "/user" : "/machine");
    if (root == RegistryRoot::LocalMachine)
        return isRootKey(keyName) ? "/etc/kelvun/registry" : "/var/lib/kelvun/registry";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/kelvun/registry";
    return homeDirectory() + "/.config/kelvun/registry";
}

Registry::Status Registry::open(RegistryRoot root, std::string_view path, Key& key) {
    std::string file;
    std::vector<Value> values;
    const std::string p(path);
    if (Status s = openAt(root, p, file, values); !s.ok()) return s;
    key.root_ = root;
    key.path_ = p;
    key.file_ = std::move(file);
    key.values_ = std::move(values);
    return {};
}

Registry::Status Registry::create(const Key& parent, std::string_view leaf, Key& key) {
    // A section header has no quoted form: a key name that would break its
    // line is refused rather than written and lost.
    if (leaf.empty() || leaf.find('\\') != std::string_view::npos ||
        leaf.find_first_of(kLineBreaking) != std::string_view::npos)
        return failure(EINVAL);
    const std::string path = parent.path_ + "\\" + std::string(leaf);
    Location where;
    if (Status s = locate(parent.root_, path, where); !s.ok()) return s;
    {
        RegistryLock lock(where.file);
        if (!lock.status().ok()) return lock.status();
        IniFile ini;
        if (Status s = loadIni(where.file, ini); !s.ok()) return s;
        bool exists = false;
        for (const auto& section : ini.sections)
            if (isAtOrBelow(section.path, path)) exists = true;
        if (!exists) {
            if (!ini.lines.empty() && !ini.lines.back().text.empty()) ini.lines.push_back(Line{});
            Line header;
            header.text = "[" + path + "]";
            header.header = true;
            ini.lines.push_back(header);
            if (Status s = replaceFile(where.file, serialize(ini)); !s.ok()) return s;
        }
    }
    return open(parent.root_, path, key);
}

Registry::Status Registry::createFile(RegistryRoot root, std::string_view path) {
    const auto parts = components(path);
    if (parts.size() < 3) return failure(EINVAL);
    for (size_t i = 0; i < 2; ++i)
        if (!equalNoCase(parts[i], kBase[i])) return failure(EINVAL);
    for (const auto& part : parts)
        if (part.empty() || part.find_first_of(kLineBreaking) != std::string::npos)
            return failure(EINVAL);
    Location where;
    const Status found =
        locate(root, std::string(kBase[0]) + "\\" + std::string(kBase[1]) + "\\" + parts[2], where);
    if (found.ok()) return failure(EEXIST);
    if (found.code != ENOENT) return found;
    const std::string dir = hiveDirectory(root, parts[2]);
    std::string made;
    for (size_t at = 0; at != std::string::npos;) {
        const size_t next = dir.find('/', at + 1);
        made = dir.substr(0, next);
        if (!made.empty() && ::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            return failure(errno);
        at = next;
    }
    const std::string file = dir + "/" + parts[2] + ".ini";
    if (Status s = checkRootHiveOf(file); !s.ok()) return s;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Made meanwhile by another process: there is a file to create the key in.
    if (fd < 0) return errno == EEXIST ? Status{} : failure(errno);
    Status status = writeFully(fd, "[" + std::string(path) + "]\n");
    if (status.ok() && ::fsync(fd) != 0) status = failure(errno);
    ::close(fd);
    if (!status.ok()) {
        ::unlink(file.c_str());
        return status;
    }
    syncDirectory(dir);
    return {};
}

Registry::Status Registry::valueCount(const Key& key, uint32_t& count) {
    count = static_cast<uint32_t>(key.values_.size());
    return {};
}

Registry::Status Registry::valueName(const Key& key, uint32_t index, size_t nameLimit,
                                     std::string& name) {
    if (index >= key.values_.size()) return failure(ENOENT);
    if (key.values_[index].name.size() > nameLimit) return failure(ENAMETOOLONG);
    name = key.values_[index].name;
    return {};
}

Registry::Status Registry::query(const Key& key, std::string_view name, size_t limit,
                                 std::string& data, RegistryType* type) {
    for (const auto& value : key.values_) {
        if (!equalNoCase(value.name, name)) continue;
        if (value.data.size() > limit) return failure(EOVERFLOW);
        data = value.data;
        if (type != nullptr) *type = value.type;
        return {};
    }
    return failure(ENOENT);
}

Registry::Status Registry::set(Key& key, std::string_view name, RegistryType type,
                               std::string_view data) {
    if (key.file_.empty()) return failure(EACCES);
    if (Status s = checkRootHiveOf(key.file_); !s.ok()) return s;
    RegistryLock lock(key.file_);
    if (!lock.status().ok()) return lock.status();
    IniFile ini;
    if (Status s = loadIni(key.file_, ini); !s.ok()) return s;
    int section = -1;
    for (size_t i = 0; i < ini.sections.size(); ++i)
        if (equalNoCase(ini.sections[i].path, key.path_)) section = static_cast<int>(i);
    if (section < 0) return failure(ENOENT);
    auto& values = ini.sections[static_cast<size_t>(section)].values;
    int index = -1;
    for (size_t i = 0; i < values.size(); ++i)
        if (equalNoCase(values[i].name, name)) index = static_cast<int>(i);
    Value value{index >= 0 ? values[static_cast<size_t>(index)].name : std::string(name), type,
                std::string(data)};
    Line line;
    line.text = formatValueLine(value);
    line.section = section;
    if (index >= 0) {
        for (auto& l : ini.lines)
            if (l.section == section && l.value == index) l.text = line.text;
        values[static_cast<size_t>(index)] = value;
    } else {
        // After the section's last value line, or its header.
        size_t at = 0;
        for (size_t i = 0; i < ini.lines.size(); ++i)
            if (ini.lines[i].section == section && (ini.lines[i].header || ini.lines[i].value >= 0))
                at = i + 1;
        line.value = static_cast<int>(values.size());
        ini.lines.insert(ini.lines.begin() + static_cast<std::ptrdiff_t>(at), line);
        values.push_back(value);
    }
    if (Status s = replaceFile(key.file_, serialize(ini)); !s.ok()) return s;
    key.values_ = values;
    return {};
}

Registry::Status Registry::deleteKey(RegistryRoot root, std::string_view path) {
    const std::string p(path);
    Location where;
    if (Status s = locate(root, p, where); !s.ok()) return s;
    // The keys above the files, and a file's own top key, stay.
    if (components(p).size() <= 3) return failure(EACCES);
    RegistryLock lock(where.file);
    if (!lock.status().ok()) return lock.status();
    IniFile ini;
    if (Status s = loadIni(where.file, ini); !s.ok()) return s;
    int section = -1;
    for (size_t i = 0; i < ini.sections.size(); ++i) {
        if (equalNoCase(ini.sections[i].path, p)) {
            section = static_cast<int>(i);
        } else if (isAtOrBelow(ini.sections[i].path, p)) {
            return failure(EACCES);
        }
    }
    if (section < 0) return failure(ENOENT);
    std::vector<Line> kept;
    for (auto& line : ini.lines)
        if (line.section != section) kept.push_back(std::move(line));
    ini.lines = std::move(kept);
    return replaceFile(where.file, serialize(ini));
}

}  // namespace platform
