#include "server/database/createdb/create_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <vector>

#include "common/errors.h"
#include "common/syserror.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/format.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"
#include "server/database/mdb/system_record.h"
#include "server/tsdb/store/backing_store.h"
#include "server/tsdb/store/empty_store.h"
#include "server/tsdb/store/errors.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/store.h"
#include "tql/md5.h"

namespace createdb {

namespace {

using mdb::format::put32;

uint32_t journalBlocks(const CreationSettings& s) {
    return (s.journalSize + kMetaBlockSize - 1) / kMetaBlockSize;
}

// First block after the header and an internal journal.
uint32_t firstMapBlock(const CreationSettings& s) {
    return s.journalType == JournalType::Internal ? journalBlocks(s) + 1 : 1;
}

int openFile(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A created file lasts once it and its directory are synced.
void syncDirectoryOf(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    int fd = openFile(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) error::throwErrno("Unable to open the directory of " + mdb::quoted(path));
    int rc = ::fsync(fd);
    int code = errno;
    ::close(fd);
    if (rc != 0)
        error::throwWindowsError(code, "Unable to sync the directory of " + mdb::quoted(path));
}

// Property numbers of the first objects.
constexpr uint32_t kId = 0;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kParentId = 2;
constexpr uint32_t kNodeType = 3;
constexpr uint32_t kName = 51;
constexpr uint32_t kInfoUrl = 512;
constexpr uint32_t kRealName = 900;
constexpr uint32_t kPassword = 901;
constexpr uint32_t kTsdbIncident = 2601;
// capSetCap, capGridConf, capClusterConf, capUsers, capDomains, capNodes,
// capChecks, capGroups, capRead, capSelf, capReports, capAction, capAck.
constexpr uint32_t kCapabilities[] = {902, 913, 914, 903, 904, 905, 906,
                                      907, 908, 909, 910, 911, 912};
constexpr mdb::NodeId kDatabaseInfo{0, 4};
constexpr mdb::NodeId kRootDomain{0, 1};
constexpr mdb::NodeId kAdminUser{0, 6};
constexpr int32_t kDomainType = 1;
constexpr int32_t kUserType = 2;
constexpr uint32_t kCurrentFormat = 12;
// The administrator's incident series: data type 4, one level of 102400
// one-second records.
constexpr uint32_t kIncidentType = 4;
constexpr uint32_t kIncidentRecords = 102400;
// Journal, flip and warning lines of both stores.
constexpr uint32_t kTraceMask = 14;

uint32_t createIncidentSeries(const std::string& tsdbPath) {
    tsdb::Store store;
    store.setTraceMask(kTraceMask);
    store.open(tsdbPath);
    tsdb::time_series_layout_t layout;
    layout.data_type = kIncidentType;
    layout.levels = {{kIncidentRecords, 1}};
    uint32_t id = tsdb::allocate_described_ts(store, layout);
    store.commit();
    return id;
}

// Stores the serialized record as a new object and enters it in the two
// indexes a new database has.
void storeNew(mdb::Engine& e, mdb::IndexStore& indexes, mdb::NodeId id, const mdb::NodeId* parent) {
    mdb::ObjectRef at = mdb::storeSerialized(mdb::ObjectRef{}, e);
    e.transactions.beginTransaction();
    indexes.uniquePut(0, id, at, false);
    if (parent) indexes.nonUniqueInsert(1, *parent, at);
    e.transactions.endTransaction(false);
}

}  // namespace

std::string absoluteDirectory(const std::string& dir) {
    std::string path = std::filesystem::absolute(dir).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

CreationSettings defaultSettings(const std::string& placement) {
    // The journal's path is kept in the block file's header: a relative one
    // would name another file from every other working directory.
    const std::string dir = absoluteDirectory(placement);
    CreationSettings s;
    s.metaPath = dir + "/main.odb";
    s.journalType = JournalType::External;
    s.journalPath = dir + "/main.odbj";
    s.journalSize = 8 * 1048576;
    s.chainCount = 3;
    s.blockSize = 8192;
    s.estimatedChecks = 10;
    s.tsdbPath = dir + "/main.tsdb";
    return s;
}

void createZeroFile(const std::string& path, uint64_t bytes, std::ostream& err, MadeFiles* made,
                    std::initializer_list<FilePiece> pieces) {
    int fd = openFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        err << "Unable to create file " << mdb::quoted(path) << ": "
            << error::systemErrorText(errno) << "\n";
        throw CreationFailed();
    }
    if (made != nullptr) made->push_back(path);
    auto fail = [&](const std::string& text) {
        ::close(fd);
        err << text << "\n";
        throw CreationFailed();
    };
    auto writeFailed = [&](int code) {
        fail("Unable to write to " + mdb::quoted(path) + ": " + error::systemErrorText(code));
    };
    // The programs open the file for reading and writing later, whatever
    // the mask of the shell that created it.
    if (::fchmod(fd, 0600) != 0) writeFailed(errno);
    static const uint8_t zeros[4096] = {};
    uint64_t left = bytes;
    while (left > 0) {
        size_t piece = left < sizeof zeros ? size_t(left) : sizeof zeros;
        ssize_t n = ::write(fd, zeros, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) fail("write returned 0");
        if (n < 0) writeFailed(errno);
        left -= uint64_t(n);
    }
    // Through the descriptor that made the file: it may be read-only to a
    // second open.
    for (const FilePiece& piece : pieces) {
        size_t done = 0;
        while (done < piece.length) {
            ssize_t n =
                ::pwrite(fd, piece.bytes + done, piece.length - done, off_t(piece.offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) fail("write returned 0");
            if (n < 0) writeFailed(errno);
            done += size_t(n);
        }
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        err << "Failed closing file " << mdb::quoted(path) << "\n";
        throw CreationFailed();
    }
    syncDirectoryOf(path);
}

void checkSizes(const CreationSettings& s) {
    const uint64_t wanted = tsdb::EmptyStoreWriter::blocksFor(s.estimatedChecks, s.blockSize);
    if (wanted > 0xFFFFFFFFu - 31)
        throw tsdb::error_dbspacewrap("Growing the database with " + std::to_string(wanted) +
                                      " blocks will make it exceed internal limits for TSDB size");
    const bool internal = s.journalType == JournalType::Internal;
    const uint64_t journal = uint64_t(journalBlocks(s)) * kMetaBlockSize;
    const uint64_t meta = uint64_t(kBaseBlocks) * kMetaBlockSize + (internal ? journal : 0);
    struct Need {
        std::string path;
        uint64_t bytes;
    };
    std::vector<Need> needs{{s.metaPath, meta},
                            {s.tsdbPath, (wanted + 31) / 32 * 32 * s.blockSize}};
    if (!internal) needs.push_back({s.journalPath, journal});
    // Files in one file system share its free space.
    struct Volume {
        dev_t device;
        std::string directory;
        uint64_t free;
        uint64_t needed;
    };
    std::vector<Volume> volumes;
    for (const Need& n : needs) {
        std::string dir = std::filesystem::path(n.path).parent_path().string();
        if (dir.empty()) dir = ".";
        struct stat st;
        // A block device is written in place and takes no space; a
        // directory that cannot be looked at fails where the file is made.
        if (::stat(n.path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) continue;
        uint64_t free = 0;
        if (::stat(dir.c_str(), &st) != 0 || tsdb::statvfsVolumeSpace().freeBytes(dir, free) != 0)
            continue;
        // The store's own words for the time-series file, by far the
        // largest.
        if (n.path == s.tsdbPath && n.bytes > free)
            throw tsdb::error_dbnospace(
                "Not enough free space for the time-series file: " + mdb::grouped(n.bytes) +
                " bytes needed, " + mdb::grouped(free) + " bytes free");
        auto at = std::find_if(volumes.begin(), volumes.end(),
                               [&](const Volume& v) { return v.device == st.st_dev; });
        if (at == volumes.end()) at = volumes.insert(volumes.end(), {st.st_dev, dir, free, 0});
        at->needed += n.bytes;
    }
    for (const Volume& v : volumes)
        if (v.needed > v.free)
            throw tsdb::error_dbnospace("Not enough free space for the new files in " +
                                        mdb::quoted(v.directory) + ": " + mdb::grouped(v.needed) +
                                        " bytes needed, " + mdb::grouped(v.free) + " bytes free");
}

void buildMetaHeader(const CreationSettings& s, uint8_t* header) {
    namespace f = mdb::format;
    const uint32_t first = firstMapBlock(s);
    f::HeaderLayout layout;
    layout.blockSize = kMetaBlockSize;
    bool external = s.journalType == JournalType::External;
    layout.journalType = external ? f::kJournalExternal : f::kJournalInternal;
    layout.journalFirstBlock = 1;
    layout.journalBlockCount = journalBlocks(s);
    layout.journalPath = s.journalPath.c_str();
    layout.mapStart = first;
    layout.dataStart = first + kMapBlocks;
    if (s.journalPath.size() > f::kMaxDescriptorLength || !f::initHeader(header, layout))
        throw mdb::error_internal("Too long journal path");
    // The two required indexes, their roots the first two blocks after the
    // map: the map words move behind the roots.
    uint32_t d =
        external ? uint32_t(f::roundUp8(s.journalPath.size())) : f::kInternalDescriptorLength;
    std::memmove(header + f::mapStartAt(d, 2), header + f::mapStartAt(d, 0), 8);
    put32(header + f::indexCountAt(d), 2);
    put32(header + f::indexRootAt(d, 0), first + kMapBlocks);
    put32(header + f::indexRootAt(d, 1), first + kMapBlocks + 1);
}

void createMetaDatabase(const CreationSettings& s, std::ostream& err, MadeFiles* made) {
    namespace f = mdb::format;
    // The header is built first: a journal path that does not fit in it is
    // refused before any file exists.
    std::vector<uint8_t> header(f::kHeaderSize);
    buildMetaHeader(s, header.data());
    const uint32_t j = journalBlocks(s);
    const bool internal = s.journalType == JournalType::Internal;
    uint8_t journalHeader[f::kJournalHeaderSize];
    f::initJournalHeader(journalHeader);
    const FilePiece blockHeader{0, header.data(), header.size()};
    const uint64_t blockBytes = uint64_t(kBaseBlocks + (internal ? j : 0)) * kMetaBlockSize;
    if (internal) {
        createZeroFile(s.metaPath, blockBytes, err, made,
                       {blockHeader, {kMetaBlockSize, journalHeader, sizeof journalHeader}});
    } else {
        createZeroFile(s.metaPath, blockBytes, err, made, {blockHeader});
        createZeroFile(s.journalPath, uint64_t(j) * kMetaBlockSize, err, made,
                       {{0, journalHeader, sizeof journalHeader}});
    }
}

void createTimeSeriesDatabase(const CreationSettings& s, uint32_t creationTime, std::ostream& err,
                              MadeFiles* made) {
    createZeroFile(s.tsdbPath, 0, err, made);
    tsdb::EmptyStoreWriter writer;
    err << "Initializing I/O layer..." << std::flush;
    writer.open(s.tsdbPath, s.blockSize);
    err << "ok.\n";
    err << "Initializing database..." << std::flush;
    writer.initialize(s.estimatedChecks);
    err << "ok.\n";
    err << "Writing header..." << std::flush;
    writer.writeTimeSeriesHeader(s.blockSize, writer.blockCount(), s.chainCount, creationTime);
    err << "ok.\n";
    static const char* const kNames[] = {"head", "tail", "lblock", "check"};
    for (uint32_t i = 0; i < s.chainCount; ++i) {
        for (tsdb::ChainKind kind : tsdb::format::kKindOrder) {
            err << "Creating " << kNames[size_t(kind)] << " chain #" << i << "..." << std::flush;
            writer.createPointerChain(kind, i, s.estimatedChecks);
            err << "ok.\n";
        }
    }
    writer.writeHeaderBlock();
    writer.flush();
}

void storeFirstObjects(const CreationSettings& s) {
    mdb::Engine e;
    e.open(s.metaPath);
    mdb::AllocatorBlockSource blocks(e);
    mdb::IndexStore indexes(e, blocks);
    indexes.initIndexes();
    mdb::SerializationCache& c = e.serializationCache;

    c.reset();
    mdb::PropertyNodeId(kId, kDatabaseInfo).serialize(c);
    mdb::PropertySomething32<unsigned int, 1>(mdb::SystemRecord::kFormatLevel, kCurrentFormat)
        .serialize(c);
    storeNew(e, indexes, kDatabaseInfo, nullptr);

    const mdb::NodeId none{};
    c.reset();
    mdb::PropertyNodeId(kId, kRootDomain).serialize(c);
    mdb::PropertyNodeId(kParentId, none).serialize(c);
    mdb::PropertySomething32<unsigned int, 1>(kVersion, 0).serialize(c);
    mdb::PropertyEnum<int32_t>(kNodeType, kDomainType).serialize(c);
    mdb::PropertyString(kName, "Root domain").serialize(c);
    mdb::PropertyString(kInfoUrl, "").serialize(c);
    storeNew(e, indexes, kRootDomain, &none);

    if (!s.omitAdmin) {
        std::string digest = security::md5Hex(s.initialAdminPassword);
        uint32_t series = createIncidentSeries(s.tsdbPath);
        c.reset();
        mdb::PropertyNodeId(kId, kAdminUser).serialize(c);
        mdb::PropertyNodeId(kParentId, kRootDomain).serialize(c);
        mdb::PropertySomething32<unsigned int, 1>(kVersion, 0).serialize(c);
        mdb::PropertyEnum<int32_t>(kNodeType, kUserType).serialize(c);
        mdb::PropertyString(kName, "admin").serialize(c);
        mdb::PropertyString(kPassword, digest).serialize(c);
        for (uint32_t cap : kCapabilities) mdb::PropertyBool(cap, true).serialize(c);
        mdb::PropertyString(kRealName, "Administrator account").serialize(c);
        mdb::PropertySomething32<unsigned int, 9>(kTsdbIncident, series).serialize(c);
        storeNew(e, indexes, kAdminUser, &kRootDomain);
        std::fill(digest.begin(), digest.end(), '\0');
    }
    // Closed as an orderly end closes it: the first start replays nothing
    // and so reports no unclean end.
    e.journal.closingCheckpoint();
    e.file.syncBlockFile();
}

}  // namespace createdb
