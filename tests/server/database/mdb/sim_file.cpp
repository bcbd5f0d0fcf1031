/*
 * Plays the storage engine's files in memory, keeping the bytes a process sees apart from those
 * that survive a power loss. SimOpener hands out a SimFile on a shared SimDisk; writes and syncs
 * pass through step(), which counts them in the opener's one plan and makes the chosen one fail or
 * throw. Writes land in data and wait in pending until a sync makes them durable. Once the SimFile
 * is gone, powerLoss() mixes durable with random parts of the rest, and the disk can be opened
 * again.
 */
#include "tests/server/database/mdb/sim_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mdbtest {

namespace {

constexpr uint64_t kPage = 4096;

// map() hands out a raw pointer into data, so the vector must not reallocate while it grows;
// passing the reserved capacity ends the test run instead.
void needCapacity(const SimDisk& d, uint64_t end) {
    if (end > d.data.capacity()) {
        std::fprintf(stderr, "SimDisk capacity %zu exceeded by %llu\n", d.data.capacity(),
                     (unsigned long long)end);
        std::abort();
    }
}

// The parts of the writes outside [from, to) (inside, when inside is set).
std::vector<SimDisk::Write> clip(const std::vector<SimDisk::Write>& writes, uint64_t from,
                                 uint64_t to, bool inside) {
    std::vector<SimDisk::Write> out;
    auto piece = [&](const SimDisk::Write& w, uint64_t a, uint64_t b) {
        if (a >= b) return;
        out.push_back(SimDisk::Write{a, std::vector<uint8_t>(w.bytes.begin() + long(a - w.pos),
                                                             w.bytes.begin() + long(b - w.pos))});
    };
    // A write of bytes 100 to 150 against [120, 130) gives 100 to 120 and 130 to 150 outside, or
    // 120 to 130 inside. An empty range with inside set gives nothing, so an fdatasync without a
    // mapping empties pending.
    for (const auto& w : writes) {
        uint64_t end = w.pos + w.bytes.size();
        if (inside) {
            piece(w, std::max(w.pos, from), std::min(end, to));
        } else {
            piece(w, w.pos, std::min(end, from));
            piece(w, std::max(w.pos, to), end);
        }
    }
    return out;
}

void writeAt(std::vector<uint8_t>& v, uint64_t pos, const uint8_t* bytes, uint64_t len) {
    if (v.size() < pos + len) v.resize(pos + len);
    std::memcpy(v.data() + pos, bytes, len);
}

class SimFile final : public mdb::File {
  public:
    SimFile(std::shared_ptr<SimDisk> disk, FaultPlan& plan) : disk_(std::move(disk)), plan_(plan) {
        disk_->locked = true;
    }
    ~SimFile() override {
        // mapPos and mapLength stay, because powerLoss() and dirtyMappedSectors() need them after
        // the file is closed.
        disk_->locked = false;
        disk_->mapped = false;
    }

    ssize_t pread(void* buf, size_t len, uint64_t pos) override {
        if (++plan_.reads == plan_.failReadAt) {
            errno = EIO;
            return -1;
        }
        const auto& d = disk_->data;
        if (pos >= disk_->size()) return 0;
        size_t n = size_t(std::min<uint64_t>(len, disk_->size() - pos));
        // With 8192 bytes held and holeEnd at 16384, a read of 4096 at 6144 copies 2048 bytes and
        // zeroes the other 2048.
        size_t held = pos < d.size() ? size_t(std::min<uint64_t>(n, d.size() - pos)) : 0;
        std::memcpy(buf, d.data() + pos, held);
        std::memset(static_cast<uint8_t*>(buf) + held, 0, n - held);
        return ssize_t(n);
    }

    ssize_t pwrite(const void* buf, size_t len, uint64_t pos) override {
        const uint8_t* bytes = static_cast<const uint8_t*>(buf);
        const SimDisk& d = *disk_;
        // Judged by the start position alone, and only for the letter in the log; both letters
        // count as kWrite.
        bool journal = d.mapped && pos >= d.mapPos && pos < d.mapPos + d.mapLength;
        int s = step(FaultPlan::kWrite, journal ? 'j' : 'w');
        if (s == kFail) return -1;
        if (s == kCrash) {
            if (plan_.tearCrashWrite && plan_.rng != nullptr) {
                // A prefix of whole sectors reached the page cache.
                uint64_t end = std::min<uint64_t>(
                    pos + len, ((pos / kSector) + 1 + (*plan_.rng)() % 4) * kSector);
                // A write of 3000 bytes at 1000 ends at 1024, 1536, 2048 or 2560, so at least its
                // first piece lands. A short write may land whole, as end stops at pos + len.
                put(bytes, end - pos, pos);
            }
            throw SimCrash{};
        }
        put(bytes, len, pos);
        return ssize_t(len);
    }

    int fdatasync() override {
        int s = step(FaultPlan::kSync, 's');
        if (s == kFail) return -1;
        if (s == kCrash) throw SimCrash{};
        SimDisk& d = *disk_;
        std::vector<uint8_t> journal;
        if (d.mapLength != 0 && d.durable.size() >= d.mapPos + d.mapLength)
            journal.assign(d.durable.begin() + long(d.mapPos),
                           d.durable.begin() + long(d.mapPos + d.mapLength));
        // The whole file becomes durable here, so the journal range saved above has to be put back
        // over it.
        d.durable = d.data;
        if (!journal.empty())
            std::memcpy(d.durable.data() + d.mapPos, journal.data(), journal.size());
        // The journal's bytes become durable only by msync.
        d.pending = clip(d.pending, d.mapPos, d.mapPos + d.mapLength, true);
        return 0;
    }

    int64_t size() override { return int64_t(disk_->size()); }

    int extend(uint64_t pos, uint64_t len) override {
        uint64_t end = pos + len;
        // Bytes in the hole read as zeros already, but a mapping needs them
        // held.
        if (end <= disk_->data.size()) return 0;
        int s = step(FaultPlan::kWrite, 'w');
        if (s == kFail) return -1;
        if (s == kCrash) throw SimCrash{};
        // Only the part past data's end is written, and through put(), so a power loss before the
        // next fdatasync can lose the growth.
        uint64_t from = disk_->data.size();
        std::vector<uint8_t> zeros(end - from);
        put(zeros.data(), zeros.size(), from);
        return 0;
    }

    uint8_t* map(uint64_t pos, uint64_t len) override {
        SimDisk& d = *disk_;
        // One mapping at a time, and only over held bytes: a range in the hole needs extend()
        // first.
        if (d.mapped || pos + len > d.data.size()) {
            errno = EINVAL;
            return nullptr;
        }
        d.mapped = true;
        d.mapPos = pos;
        d.mapLength = len;
        return d.data.data() + pos;
    }

    int msync(uint64_t pos, uint64_t len) override {
        int s = step(FaultPlan::kSync, 'm');
        if (s == kFail) return -1;
        if (s == kCrash) throw SimCrash{};
        SimDisk& d = *disk_;
        // The start is rounded down to its page but not below the mapping. For a mapping at 8192,
        // a call with position 12800 and length 88 makes 12288 to 12888 durable.
        uint64_t from = std::max(pos & ~(kPage - 1), d.mapPos);
        uint64_t to = std::min(pos + len, d.mapPos + d.mapLength);
        if (d.durable.size() < to) d.durable.resize(to);
        std::memcpy(d.durable.data() + from, d.data.data() + from, to - from);
        // A queued older write to this range would otherwise be laid over the newly durable bytes
        // by powerLoss().
        d.pending = clip(d.pending, from, to, false);
        return 0;
    }

    int touch() override { return 0; }

  private:
    enum { kOk, kFail, kCrash };

    int step(int kind, char what) {
        // Counted before the comparisons, so the first operation is 1 and a plan value of 0
        // matches none. If the chosen operation is of another kind it passes, and the fault does
        // not move on to a later one.
        ++plan_.ops;
        if (plan_.logOps) plan_.log.push_back(what);
        if (plan_.crashAt == plan_.ops && (plan_.crashKind & kind)) return kCrash;
        if (plan_.failAt == plan_.ops && (plan_.failKind & kind)) {
            errno = plan_.failErrno;
            return kFail;
        }
        return kOk;
    }

    void put(const uint8_t* bytes, uint64_t len, uint64_t pos) {
        needCapacity(*disk_, pos + len);
        writeAt(disk_->data, pos, bytes, len);
        disk_->pending.push_back(SimDisk::Write{pos, std::vector<uint8_t>(bytes, bytes + len)});
    }

    std::shared_ptr<SimDisk> disk_;
    FaultPlan& plan_;
};

}  // namespace

void SimDisk::setContent(std::vector<uint8_t> bytes) {
    needCapacity(*this, bytes.size());
    // Within the reserved capacity assign keeps the buffer, and it must copy the bytes before the
    // next line moves them away.
    data.assign(bytes.begin(), bytes.end());
    durable = std::move(bytes);
    pending.clear();
}

void SimDisk::powerLoss(std::mt19937_64& rng, double keepWrites, double keepMapped,
                        bool dropFirstMappedSector) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<uint8_t> img = durable;
    for (const Write& w : pending) {
        uint64_t end = w.pos + w.bytes.size();
        for (uint64_t at = w.pos; at < end;) {
            // Pieces end at file sector boundaries: 100 bytes at 1000 become 1000 to 1024 and 1024
            // to 1100, each kept or lost by itself.
            uint64_t next = std::min(end, (at / kSector + 1) * kSector);
            bool header =
                dropFirstMappedSector && mapLength != 0 && at >= mapPos && at < mapPos + kSector;
            if (!header && u(rng) < keepWrites)
                writeAt(img, at, w.bytes.data() + (at - w.pos), next - at);
            at = next;
        }
    }
    // Stores through the mapped pointer never enter pending, so they are found by comparing data
    // with durable.
    for (uint64_t s : dirtyMappedSectors()) {
        if (u(rng) >= keepMapped || (dropFirstMappedSector && s == mapPos)) continue;
        uint64_t to = std::min(s + kSector, mapPos + mapLength);
        writeAt(img, s, data.data() + s, to - s);
    }
    // Must come last, as the loop above still reads the old data.
    setContent(std::move(img));
}

std::vector<uint64_t> SimDisk::dirtyMappedSectors() const {
    std::vector<uint64_t> out;
    for (uint64_t s = mapPos; s < mapPos + mapLength; s += kSector) {
        uint64_t to = std::min(s + kSector, mapPos + mapLength);
        // A sector that durable does not fully hold counts as changed.
        if (durable.size() < to || std::memcmp(durable.data() + s, data.data() + s, to - s) != 0)
            out.push_back(s);
    }
    return out;
}

SimOpener::Result SimOpener::open(const std::string& path) {
    Result r;
    // find() rather than disk(), which would add an empty entry for an unknown path.
    auto it = disks.find(path);
    if (it == disks.end()) {
        r.error = ENOENT;
        return r;
    }
    if (it->second->locked) {
        r.error = EWOULDBLOCK;
        r.lockRefused = true;
        return r;
    }
    r.file = std::make_unique<SimFile>(it->second, plan);
    return r;
}

}  // namespace mdbtest
