#include "server/socketio/package_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/crc32.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/syserror.h"

namespace socketio {

namespace {

using namespace package_format;

constexpr const char* kExtension = ".kvp";

bool upgradeDebug() { return logEnabled(LOG_UPGRADE_DEBUG); }
void upgradeLog(const std::string& text) { log_message(text, LOG_UPGRADE_DEBUG); }

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

int32_t plus1(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) + 1); }

// A package file opened for reading, closed when it goes. Others may be
// able to write where it lies: it is opened without blocking (a FIFO there
// never holds the front end), must be a regular file, and a symbolic link
// is followed only when the directory is trusted.
class ReadFile {
  public:
    ReadFile(const std::string& path, bool followLinks)
        : fd_(::open(path.c_str(),
                     O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW))) {
        if (fd_ < 0) {
            if (errno == ELOOP && !followLinks)
                refusal_ = "symbolic link in a directory that others may write";
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            refusal_ = "not a regular file";
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ReadFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Why an opened path was refused; empty when the system refused it.
    const std::string& refusal() const { return refusal_; }

    // Exactly n bytes; the end of the file before them raises.
    void readStruct(uint8_t* data, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::read(fd_, data, n);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw error::syserror("read failed in read_struct");
            if (got == 0) throw error::EParseError("read returned 0 in read_struct");
            data += got;
            n -= static_cast<std::size_t>(got);
        }
    }

  private:
    int fd_;
    std::string refusal_;
};

// The names ending in ".kvp", byte-wise sorted; false with errno set when
// the directory cannot be listed.
bool listPackages(const std::string& directory, std::vector<std::string>& names) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return false;
    const std::string_view extension(kExtension);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name.size() >= extension.size() &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
            names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace

std::string VersionKey::text() const {
    std::string out = "Entry(";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(numbers[i]);
    }
    return out + ")";
}

PackageLibrary::PackageLibrary(const std::string& directory) {
    if (upgradeDebug()) upgradeLog("Scanning for autoupgrade packages in " + directory);
    std::string prefix = directory;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
        log_message("Could not scan directory " + directory +
                    ": the directory is writable by others");
        return;
    }
    linksTrusted_ = ::stat(prefix.c_str(), &st) == 0 &&
                    (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
                    (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    std::vector<std::string> names;
    if (!listPackages(prefix, names)) {
        log_message("Could not scan directory " + directory + ": " + error::systemErrorText(errno));
        return;
    }
    for (const std::string& name : names) {
        if (upgradeDebug()) upgradeLog("  found " + name);
        files_.push_back({prefix + name, false});
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
        try {
            readPackage(i);
        } catch (const error::Exception&) {
            log_message("Error in file " + files_[i].path + ", skipping");
        }
    }
}

void PackageLibrary::readPackage(std::size_t index) {
    PackageFile& file = files_[index];
    ReadFile in(file.path, linksTrusted_);
    if (!in.isOpen()) {
        if (!in.refusal().empty())
            log_message("Skipping package " + quoted(file.path) + ": " + in.refusal());
        else
            log_message("Error opening package " + quoted(file.path) + ": " +
                        error::systemErrorText(errno));
        return;
    }
    uint8_t header[kHeaderSize];
    in.readStruct(header, sizeof header);
    if (bigEndian32(header) != kFormat) {
        log_message("Wrong package format " + quoted(file.path));
        return;
    }
    const uint32_t version = bigEndian32(header + 4);
    if (version != kPlainVersion && version != kChecksummedVersion) {
        log_message("Unsupported package version " + quoted(file.path));
        return;
    }
    file.checksummed = version == kChecksummedVersion;
    const uint32_t count = bigEndian32(header + 8);
    const std::size_t size = kEntrySize + (file.checksummed ? kCrcSize : 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t record[kEntrySize + kCrcSize];
        in.readStruct(record, size);
        Entry entry;
        for (std::size_t n = 0; n < entry.key.numbers.size(); ++n)
            entry.key.numbers[n] = static_cast<int32_t>(bigEndian32(record + 4 * n));
        entry.file = index;
        entry.offset = bigEndian32(record + 24);
        entry.length = bigEndian32(record + 28);
        entry.crc = file.checksummed ? bigEndian32(record + 32) : 0;
        const EntryKey key{entry.key.numbers[0], entry.key.numbers[1], entry.key.numbers[2],
                           entry.key.numbers[3], entry.key.numbers[4]};
        entries_.try_emplace(key, entry);
    }
}

VersionKey PackageLibrary::calcLimit(const VersionKey& key, int leap) {
    const auto& n = key.numbers;
    switch (leap) {
        case 0:
            return VersionKey{{n[0], n[1], plus1(n[2]), 0, 0, 0}};
        case 1:
            return VersionKey{{n[0], plus1(n[1]), 0, 0, 0, 0}};
        case 2:
            return VersionKey{{plus1(n[0]), 0, 0, 0, 0, 0}};
        default:
            throw error::EFatal("Unknown leap in PackageLibrary::calcLimit");
    }
}

const PackageLibrary::Entry* PackageLibrary::findUpgrade(uint32_t package, uint32_t major,
                                                         uint32_t minor, uint32_t build,
                                                         uint32_t capabilities, int leap) const {
    const VersionKey key{{static_cast<int32_t>(package), static_cast<int32_t>(major),
                          static_cast<int32_t>(minor), plus1(static_cast<int32_t>(build)), 0, 0}};
    const VersionKey limit = calcLimit(key, leap);
    const auto lowest = entries_.lower_bound(
        EntryKey{key.numbers[0], key.numbers[1], key.numbers[2], key.numbers[3], 0});
    const auto highest = entries_.lower_bound(
        EntryKey{limit.numbers[0], limit.numbers[1], limit.numbers[2], limit.numbers[3], 0});
    if (upgradeDebug()) {
        upgradeLog("Looking for " + key.text() + " - " + limit.text());
        auto marks = [&](std::map<EntryKey, Entry>::const_iterator it) {
            return std::string(" ") + (it == lowest ? "b" : " ") + (it == highest ? "e" : " ");
        };
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            upgradeLog(marks(it) + " " + it->second.key.text());
        upgradeLog(marks(entries_.end()));
    }
    for (auto it = highest; it != lowest;) {
        --it;
        const uint32_t required = it->second.requiredCapabilities();
        if ((capabilities & required) == required) return &it->second;
    }
    return nullptr;
}

void PackageLibrary::readEntryData(const Entry& entry, std::string& out) const {
    const PackageFile& file = files_.at(entry.file);
    out.clear();
    if (upgradeDebug()) upgradeLog("Opening upgrade file " + quoted(file.path));
    ReadFile in(file.path, linksTrusted_);
    if (!in.isOpen() && !in.refusal().empty())
        throw error::EFatal("Could not read from " + quoted(file.path) + ": " + in.refusal());
    if (!in.isOpen()) throw error::syserror("Could not read from " + quoted(file.path));
    // A damaged entry may claim more bytes than the file holds: reserve no
    // more than the file's size, and let the read find the end.
    struct stat st {};
    const uint64_t fileSize = ::fstat(in.fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    out.reserve(static_cast<std::size_t>(std::min(entry.length, fileSize)));
    if (upgradeDebug()) upgradeLog("Seeking to position " + std::to_string(entry.offset));
    if (::lseek(in.fd(), static_cast<off_t>(entry.offset), SEEK_SET) < 0)
        throw error::EFatal("Could not seek to " + std::to_string(entry.offset) + " in " +
                            quoted(file.path));
    security::Crc32 crc;
    char piece[kReadPiece];
    uint64_t left = entry.length;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, kReadPiece));
        const ssize_t got = ::read(in.fd(), piece, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw error::syserror("Could not read from " + quoted(file.path));
        if (got == 0)
            throw error::syserror("Could not read from " + quoted(file.path), "End of file");
        if (upgradeDebug()) upgradeLog("Read " + std::to_string(got) + " bytes");
        out.append(piece, static_cast<std::size_t>(got));
        crc.update(static_cast<std::size_t>(got), piece);
        left -= static_cast<uint64_t>(got);
    }
    if (file.checksummed && crc.value() != entry.crc)
        throw error::EParseError("CRC error while reading from: " + file.path);
}

}  // namespace socketio
