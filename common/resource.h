// Resource files: the small files that generated pages and mails embed (the
// style sheet, the status lamps and icons). Each is loaded into memory on
// first use and kept; a use more than 60 seconds after the last load looks
// at the file's modification time and loads it again when it changed, so
// that an administrator can replace an image without a restart.
//
// Single-threaded: the program's event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/errors.h"

namespace resource {

// Every failure of loading a resource file.
KELVUN_MESSAGE_EXCEPTION(resource_error, error::MessageException);

enum resource_type : int32_t { PNG = 0, GIF = 1, CSS = 2 };

class resource_t {
  public:
    // Takes the kind from the extension (the text after the last ".", in
    // any case: png, gif, css) and loads the file.
    explicit resource_t(std::string path);

    // Reads the whole file.
    void load();
    // Loads again when more than 60 seconds have passed since the last load
    // and the file's modification time differs from the stored one.
    void refresh();

    // "image/png", "image/gif" or "text/css".
    std::string mime_type() const;
    std::string content() const { return std::string(data_.get(), length_); }

    int32_t kind() const { return kind_; }
    std::size_t length() const { return length_; }
    const std::string& path() const { return path_; }
    // The modification time at the last load, in 100-ns units since 1601.
    uint64_t fileTime() const { return file_time_; }
    // The time of the last load, in seconds since 1970.
    int64_t loadTime() const { return load_time_; }
    void setLoadTime(int64_t t) { load_time_ = t; }

  private:
    int32_t kind_;
    std::size_t length_ = 0;
    std::unique_ptr<char[]> data_;
    std::string path_;
    uint64_t file_time_ = 0;
    int64_t load_time_ = 0;
};

// The file name of a resource number (0 "kelvun.css" to 34 "spacer.gif"),
// or null.
const char* fileName(int number);
constexpr int kResourceCount = 35;

// The resources by number, loaded from one directory (empty: the current
// directory; the server setting resource_directory).
class cache {
  public:
    void setDirectory(std::string directory) { directory_ = std::move(directory); }
    const std::string& directory() const { return directory_; }

    // The resource, loaded on first use (its errors reach the caller) and
    // refreshed on every later use (an error of the refresh is logged as
    // "Error updating resource: " + the text, and the old content stays).
    resource_t& get(int number);

  private:
    std::string directory_;
    std::map<int, resource_t> resources_;
};

// The program's resource cache.
cache& resources();

}  // namespace resource

// No text when it worked, else the failure's text.
std::string fileSize(const std::string& path, uint64_t& size);
// The modification time in 100-ns units since 1601, or 0 when the file
// cannot be asked.
uint64_t fileModificationTime(const std::string& path);
