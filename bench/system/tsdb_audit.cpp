// kelvun-tsdb-audit: what main.tsdb holds of the values the benchmark's
// played agents had acknowledged, counted in the file itself after the
// server was killed, so that neither a write buffer nor a journal replay
// nor the flush of a graceful stop can stand in for the file.
//
//   kelvun-tsdb-audit <main.tsdb> <out-dir>
//
// <out-dir>/kelvun-acknowledged.tsv (kelvun-sysload writes it at its end):
//
//   # cutoff <unix seconds>
//   <check id>\t<values>
//   ...
//
// the check id being kelvun-tsdb's (the check's tsdbIndex), the values
// those acknowledged for it in the minutes before the cutoff: a record of
// the file counts when its timestart lies before the cutoff, with all its
// values (good and bad). The file is opened for reading only, and read as
// its last commit left it: nothing is repaired, replayed or written.
//
// <out-dir>/kelvun-audit.txt gets one line
//
//   audit=held series=S expected=E found=F short=N checks_short=C excess=X checks_over=O
//
// or audit=short or audit=excess with the same fields: S the listed checks
// the file has a series for, E and F the values listed and found, N the sum
// over the checks of what each lacks, C the checks that lack values or have
// no series, X the sum over the checks of what each holds beyond what was
// acknowledged for it, O the checks that hold more. It is short when N > 0,
// C > 0 or a listed check has no series; otherwise excess when X > 0 or
// O > 0: a value stored twice is no value held, and one check's excess
// never makes up for another's shortfall, each check being counted alone.
// It is held only when neither. A sentence saying the same goes to standard
// error.
//
// Exit status: 0 held, 1 short or excess, 2 the audit could not be made (an input
// missing, a link, a FIFO, cut short, with a bad line or a count above
// 2^40, a list of no check, a store that does not read or that a running
// kelvun-tsdb holds locked): a line says which, and no kelvun-audit.txt is
// written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/database/mdb/file.h"
#include "server/tsdb/store/level_cursor.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/store.h"

namespace {

constexpr const char* kAcknowledged = "kelvun-acknowledged.tsv";
constexpr const char* kAudit = "kelvun-audit.txt";
// A line is at most 32 bytes; a million checks is far beyond any ramp.
constexpr off_t kMaxListBytes = off_t(32) << 20;
// More values than any series holds (its levels are a few thousand records
// of at most 2^32 values each): a count above it is no count of a run, and
// with at most a million lines the sums stay far from wrapping.
constexpr uint64_t kMaxCheckValues = uint64_t{1} << 40;

struct Refusal {
    std::string text;
};

[[noreturn]] void refuse(const std::string& text) { throw Refusal{text}; }

// What stands at path when it is not the regular file of one name this
// program may read; empty when it is.
std::string unfit(const std::string& path, const char* what) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return std::string(what) + " " + path +
               (errno == ENOENT ? " is missing" : std::string(": ") + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return std::string(what) + " " + path + " is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return std::string(what) + " " + path + " is " + mdb::fileTypeText(st.st_mode) +
               ", not a regular file";
    if (st.st_nlink != 1)
        return std::string(what) + " " + path + " has " + std::to_string(st.st_nlink) +
               " names (a hard link)";
    return "";
}

// A descriptor for reading only: every write, growth, mapping or flush
// fails, so that nothing the store might try reaches the file.
class ReadOnlyFile final : public mdb::File {
  public:
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    ~ReadOnlyFile() override { ::close(fd_); }

    ssize_t pread(void* buf, size_t len, uint64_t pos) override {
        ssize_t n;
        do n = ::pread(fd_, buf, len, off_t(pos));
        while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t pwrite(const void*, size_t, uint64_t) override { return refused(); }
    int fdatasync() override { return refused(); }
    int64_t size() override {
        struct stat st;
        return ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
    }
    int extend(uint64_t, uint64_t) override { return refused(); }
    uint8_t* map(uint64_t, uint64_t) override {
        errno = EBADF;
        return nullptr;
    }
    int msync(uint64_t, uint64_t) override { return refused(); }
    int touch() override { return refused(); }

  private:
    static int refused() {
        errno = EBADF;
        return -1;
    }
    int fd_;
};

// Opens with O_RDONLY and no link followed, and takes a shared lock: a
// kelvun-tsdb still holding the file (its lock is exclusive) refuses it,
// which lockTaken() then tells.
class ReadOnlyOpener final : public mdb::FileOpener {
  public:
    bool lockTaken() const { return lockTaken_; }

    Result open(const std::string& path) override {
        Result r;
        int fd;
        do fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            r.error = errno;
            return r;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            r.error = errno;
            r.notRegular = ::fstat(fd, &st) == 0 ? (st.st_mode & S_IFMT) : 0;
            ::close(fd);
            return r;
        }
        int lock;
        do lock = ::flock(fd, LOCK_SH | LOCK_NB);
        while (lock != 0 && errno == EINTR);
        if (lock != 0) {
            r.error = errno;
            r.lockRefused = true;
            lockTaken_ = true;
            ::close(fd);
            return r;
        }
        r.file = std::make_unique<ReadOnlyFile>(fd);
        return r;
    }

  private:
    bool lockTaken_ = false;
};

struct Listed {
    int64_t cutoff = 0;
    // Check id to acknowledged values, in the order of the ids.
    std::map<uint32_t, uint64_t> checks;
};

std::optional<uint64_t> number(const std::string& text, uint64_t max) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        if (n > (max - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

Listed readAcknowledged(const std::string& path) {
    if (std::string why = unfit(path, "the list of acknowledged values"); !why.empty()) refuse(why);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) refuse("the list of acknowledged values " + path + ": " + std::strerror(errno));
    std::string text;
    struct stat st;
    bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxListBytes;
    if (fits) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && fits) {
            text.append(buffer, size_t(n));
            fits = off_t(text.size()) <= kMaxListBytes;
        }
        if (n < 0) fits = false;
    }
    ::close(fd);
    if (!fits)
        refuse("the list of acknowledged values " + path + " is larger than " +
               std::to_string(kMaxListBytes >> 20) + " MiB or does not read");
    if (text.empty()) refuse("the list of acknowledged values " + path + " is empty");
    if (text.back() != '\n')
        refuse("the list of acknowledged values " + path + " is cut short inside its last line");

    Listed listed;
    size_t at = 0;
    for (size_t line = 1; at < text.size(); ++line) {
        const size_t end = text.find('\n', at);
        const std::string row = text.substr(at, end - at);
        at = end + 1;
        auto bad = [&](const std::string& why) {
            refuse("line " + std::to_string(line) + " of " + path + " " + why);
        };
        if (line == 1) {
            const std::string prefix = "# cutoff ";
            const auto cutoff = row.compare(0, prefix.size(), prefix) == 0
                                    ? number(row.substr(prefix.size()), INT32_MAX)
                                    : std::nullopt;
            if (!cutoff) bad("is not \"# cutoff <unix seconds>\"");
            listed.cutoff = int64_t(*cutoff);
            continue;
        }
        const size_t tab = row.find('\t');
        const auto id =
            tab == std::string::npos ? std::nullopt : number(row.substr(0, tab), UINT32_MAX);
        const auto values =
            tab == std::string::npos ? std::nullopt : number(row.substr(tab + 1), UINT64_MAX);
        if (!id || !values) bad("is not \"<check id>\\t<values>\"");
        if (*values > kMaxCheckValues)
            bad("lists " + std::to_string(*values) + " values for check " + std::to_string(*id) +
                ", more than a series holds (2^40)");
        if (!listed.checks.emplace(uint32_t(*id), *values).second)
            bad("lists check " + std::to_string(*id) + " a second time");
    }
    // Nothing to count would be held whatever the file holds.
    if (listed.checks.empty())
        refuse("the list of acknowledged values " + path + " lists no check");
    return listed;
}

template <class R>
uint64_t valuesOf(const R& r) {
    if constexpr (requires { r.ngood; })
        return uint64_t{r.ngood} + r.nbad;
    else
        return 1;
}

// The values of every level of a series in records that start before the
// cutoff; nothing of the write buffers, which the file does not hold.
uint64_t valuesBefore(tsdb::Store& store, uint32_t checkId, int64_t cutoff) {
    const tsdb::CheckEntry entry = store.checks().entry(checkId);
    return tsdb::with_datatype(entry.datatype, [&](auto type) {
        using R = tsdb::record_of<decltype(type)::value>;
        uint64_t found = 0;
        tsdb::for_each_level(store, entry.firstLblock, [&](uint32_t l, const tsdb::LBlockEntry& e) {
            if (e.startDblock == 0) return;
            tsdb::LevelCursor<R> level(store, l, tsdb::LevelCursor<R>::Form::reader);
            for (; !level.atEnd(); level.advance())
                if (int64_t(level.current().timestart) < cutoff) found += valuesOf(level.current());
        });
        return found;
    });
}

struct Audit {
    uint64_t series = 0, expected = 0, found = 0, shortValues = 0, checksShort = 0, noSeries = 0;
    uint64_t excessValues = 0, checksOver = 0;
    bool isShort() const { return shortValues != 0 || checksShort != 0 || noSeries != 0; }
    bool over() const { return excessValues != 0 || checksOver != 0; }
    bool held() const { return !isShort() && !over(); }
    const char* verdict() const { return isShort() ? "short" : over() ? "excess" : "held"; }
};

Audit audit(const std::string& storePath, const Listed& listed) {
    if (std::string why = unfit(storePath, "the time-series file"); !why.empty()) refuse(why);
    ReadOnlyOpener opener;
    tsdb::Store store(opener);
    try {
        store.openReadOnly(storePath);
        store.backingStore().requireWholeStore();
        Audit a;
        for (const auto& [id, expected] : listed.checks) {
            a.expected += expected;
            if (!tsdb::check_id_allocated(store, id)) {
                ++a.noSeries;
                ++a.checksShort;
                a.shortValues += expected;
                continue;
            }
            ++a.series;
            const uint64_t found = valuesBefore(store, id, listed.cutoff);
            a.found += found;
            if (found < expected) {
                ++a.checksShort;
                a.shortValues += expected - found;
            } else if (found > expected) {
                ++a.checksOver;
                a.excessValues += found - expected;
            }
        }
        return a;
    } catch (const error::Exception& e) {
        if (opener.lockTaken())
            refuse("the time-series file " + storePath +
                   " is held by a running time-series server (its lock is taken)");
        refuse("the time-series file " + storePath + " does not read: " + e.message());
    }
}

void writeAudit(const std::string& path, const std::string& line) {
    const std::string partial = path + ".partial";
    ::unlink(partial.c_str());
    const int fd =
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) refuse("cannot write " + partial + ": " + std::strerror(errno));
    const bool written = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    if (::close(fd) != 0 || !written || ::rename(partial.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(partial.c_str());
        refuse("cannot write " + path + ": " + std::strerror(e));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <main.tsdb> <out-dir>\n", argv[0]);
        return 2;
    }
    // The store opens the directory of its path: a bare name is in this one.
    const std::string named = argv[1];
    const std::string storePath = named.find('/') == std::string::npos ? "./" + named : named;
    const std::string out = argv[2];
    // A verdict left by an earlier audit must not stand for this one.
    ::unlink((out + "/" + kAudit).c_str());
    try {
        const Listed listed = readAcknowledged(out + "/" + kAcknowledged);
        const Audit a = audit(storePath, listed);
        const std::string line =
            std::string("audit=") + a.verdict() + " series=" + std::to_string(a.series) +
            " expected=" + std::to_string(a.expected) + " found=" + std::to_string(a.found) +
            " short=" + std::to_string(a.shortValues) +
            " checks_short=" + std::to_string(a.checksShort) +
            " excess=" + std::to_string(a.excessValues) +
            " checks_over=" + std::to_string(a.checksOver) + "\n";
        writeAudit(out + "/" + kAudit, line);
        if (a.held()) {
            std::fprintf(stderr,
                         "kelvun-tsdb-audit: %s holds all %llu values acknowledged for the %zu "
                         "checks listed (%llu found)\n",
                         storePath.c_str(), static_cast<unsigned long long>(a.expected),
                         listed.checks.size(), static_cast<unsigned long long>(a.found));
            return 0;
        }
        if (a.isShort())
            std::fprintf(stderr,
                         "kelvun-tsdb-audit: %llu of the %llu values acknowledged are missing from "
                         "%s, in %llu of the %zu checks listed (%llu of them with no series)\n",
                         static_cast<unsigned long long>(a.shortValues),
                         static_cast<unsigned long long>(a.expected), storePath.c_str(),
                         static_cast<unsigned long long>(a.checksShort), listed.checks.size(),
                         static_cast<unsigned long long>(a.noSeries));
        if (a.over())
            std::fprintf(stderr,
                         "kelvun-tsdb-audit: %s holds %llu values more than were acknowledged, "
                         "in %llu of the %zu checks listed\n",
                         storePath.c_str(), static_cast<unsigned long long>(a.excessValues),
                         static_cast<unsigned long long>(a.checksOver), listed.checks.size());
        return 1;
    } catch (const Refusal& r) {
        std::fprintf(stderr, "kelvun-tsdb-audit: refused: %s\n", r.text.c_str());
        return 2;
    }
}
