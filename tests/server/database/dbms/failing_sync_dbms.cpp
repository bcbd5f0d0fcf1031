// kelvun-dbms-failing-sync: the database server whose journal flushes fail
// (EIO, the bytes left in the page cache as a failing disk may leave them)
// once the file that KELVUN_FAIL_SYNC names exists; never installed.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "server/database/dbms/dbms_main.h"
#include "server/database/mdb/file.h"
#include "server/database/mdb/storage.h"
#include "server/database/schemas/classes.h"

namespace {

// Looks at the file anew on each call, so a test can start the failures while the server runs by
// creating it and stop them by removing it. Without the variable nothing fails.
bool failing() {
    const char* path = std::getenv("KELVUN_FAIL_SYNC");
    return path != nullptr && ::access(path, F_OK) == 0;
}

// Owns the real file and passes each call on, except msync while failing() holds.
class FailingSyncFile final : public mdb::File {
  public:
    explicit FailingSyncFile(std::unique_ptr<mdb::File> file) : file_(std::move(file)) {}
    ssize_t pread(void* buf, size_t len, uint64_t pos) override {
        return file_->pread(buf, len, pos);
    }
    ssize_t pwrite(const void* buf, size_t len, uint64_t pos) override {
        return file_->pwrite(buf, len, pos);
    }
    int fdatasync() override { return file_->fdatasync(); }
    int64_t size() override { return file_->size(); }
    int extend(uint64_t pos, uint64_t len) override { return file_->extend(pos, len); }
    uint8_t* map(uint64_t pos, uint64_t len) override { return file_->map(pos, len); }
    int msync(uint64_t pos, uint64_t len) override {
        // Returns before the real msync, so the flush is never asked for, though the written bytes
        // stay in the mapping.
        if (failing()) {
            errno = EIO;
            return -1;
        }
        return file_->msync(pos, len);
    }
    int touch() override { return file_->touch(); }

  private:
    std::unique_ptr<mdb::File> file_;
};

class FailingSyncOpener final : public mdb::FileOpener {
  public:
    Result open(const std::string& path) override {
        Result r = mdb::posixFileOpener().open(path);
        // A failed open has no file to wrap, and its result goes back unchanged.
        if (r.file) r.file = std::make_unique<FailingSyncFile>(std::move(r.file));
        return r;
    }
};

}  // namespace

int main() {
    // Static, so it lives as long as the process, and registered before dbms_main so that the
    // server's opens go through it.
    static FailingSyncOpener opener;
    mdb::useFileOpener(opener);
    return dbms::dbms_main(schemas::classFactories());
}
