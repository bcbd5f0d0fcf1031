#include "common/resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/logging.h"
#include "common/text.h"
#include "common/utime.h"

namespace {

// Seconds from 1601 to 1970, the epoch of file times.
constexpr uint64_t kFileTimeEpoch = 11644473600ull;

// A reload is considered only this long after the last load.
constexpr int64_t kRefreshSeconds = 60;

const char* const kFileNames[resource::kResourceCount] = {
    "kelvun.css",
    "ok_lamp_small.png",
    "warning_lamp_small.png",
    "error_lamp_small.png",
    "downok_lamp_small.png",
    "downwarning_lamp_small.png",
    "downerror_lamp_small.png",
    "downunknown_lamp_small.png",
    "dependok_lamp_small.png",
    "dependwarning_lamp_small.png",
    "dependerror_lamp_small.png",
    "dependunknown_lamp_small.png",
    "unknown_lamp_small.png",
    "blank_lamp_small.png",
    "wok_lamp_small.png",
    "wwarning_lamp_small.png",
    "werror_lamp_small.png",
    "wdownok_lamp_small.png",
    "wdownwarning_lamp_small.png",
    "wdownerror_lamp_small.png",
    "wdownunknown_lamp_small.png",
    "wdependok_lamp_small.png",
    "wdependwarning_lamp_small.png",
    "wdependerror_lamp_small.png",
    "wdependunknown_lamp_small.png",
    "wunknown_lamp_small.png",
    "wblank_lamp_small.png",
    "graph.png",
    "fadeheaderbg.png",
    "link_small.gif",
    "note_small.png",
    "smallarrow.png",
    "report_logo.png",
    "hammer_small.png",
    "spacer.gif",
};

int32_t kindOf(const std::string& path) {
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        throw resource::resource_error("No file extension found in filename: " + path);
    std::string ext = path.substr(dot + 1);
    std::string lower = toLower(ext);
    if (lower == "png") return resource::PNG;
    if (lower == "gif") return resource::GIF;
    if (lower == "css") return resource::CSS;
    throw resource::resource_error("Unknown resource file type: " + ext);
}

}  // namespace

std::string fileSize(const std::string& path, uint64_t& size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return format_message("Error obtaining handle to read file size: %s",
                              system_message(errno));
    struct stat st {};
    int rc = ::fstat(fd, &st);
    int err = errno;
    ::close(fd);
    if (rc != 0) return format_message("Error getting file size: %s", system_message(err));
    size = static_cast<uint64_t>(st.st_size);
    return "";
}

uint64_t fileModificationTime(const std::string& path) {
    struct stat st {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0) return 0;
    return (static_cast<uint64_t>(st.st_mtim.tv_sec) + kFileTimeEpoch) * 10000000ull +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}

namespace resource {

resource_t::resource_t(std::string path) : kind_(kindOf(path)), path_(std::move(path)) { load(); }

void resource_t::load() {
    uint64_t size = 0;
    std::string err = fileSize(path_, size);
    if (!err.empty()) throw resource_error("Error loading resource \"" + path_ + "\": " + err);
    std::FILE* f = std::fopen(path_.c_str(), "rbe");
    if (f == nullptr)
        throw resource_error("Error opening resource file " + path_ + ": " +
                             error::systemErrorText(errno));
    auto data = std::make_unique<char[]>(size == 0 ? 1 : size);
    errno = 0;
    std::size_t blocks = size == 0 ? 0 : std::fread(data.get(), size, 1, f);
    int readErr = errno;
    std::fclose(f);
    // One whole block or nothing: an empty file is an error too.
    if (blocks != 1)
        throw resource_error("Error reading resource file: " + error::systemErrorText(readErr));
    data_ = std::move(data);
    length_ = size;
    file_time_ = fileModificationTime(path_);
    if (file_time_ == 0) throw resource_error("Error retrieving timestamp for file: " + path_);
    load_time_ = utime_now().sec;
}

void resource_t::refresh() {
    if (utime_now().sec - load_time_ <= kRefreshSeconds) return;
    uint64_t t = fileModificationTime(path_);
    if (t == 0) throw resource_error("Error retrieving timestamp for file: " + path_);
    if (t != file_time_) load();
}

std::string resource_t::mime_type() const {
    switch (kind_) {
        case PNG:
            return "image/png";
        case GIF:
            return "image/gif";
        case CSS:
            return "text/css";
        default:
            throw error::EFatal("Unknown resource_type encountered in resource_t::mime_type()");
    }
}

const char* fileName(int number) {
    return number >= 0 && number < kResourceCount ? kFileNames[number] : nullptr;
}

resource_t& cache::get(int number) {
    auto it = resources_.find(number);
    if (it == resources_.end()) {
        const char* name = fileName(number);
        if (name == nullptr) error::assertFail("Unknown resource number " + std::to_string(number));
        std::string path = directory_.empty() ? name : directory_ + "/" + name;
        return resources_.emplace(number, resource_t(path)).first->second;
    }
    try {
        it->second.refresh();
    } catch (const resource_error& e) {
        log_message("Error updating resource: " + e.text());
    }
    return it->second;
}

cache& resources() {
    static cache c;
    return c;
}

}  // namespace resource
