// The cache of open static files: a path is looked at again when a change
// is noticed and at least every kTrustedNs, and a small file's contents are
// kept only once its status has settled, on the clock the cache is given.
#include "websrv/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/errors.h"
#include "platform/web_host.h"
#include "tests/support/scratch.h"

namespace {

int64_t g_now = 0;
int64_t testClock() { return g_now; }
// Input arrives before every look, unless held.
uint64_t g_inputs = 0;
bool g_holdInputs = false;
uint64_t testInputs() { return g_holdInputs ? g_inputs : ++g_inputs; }

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string contentsOf(const websrv::ServedFile& f) {
    return f.contents == nullptr ? "(none)" : *f.contents;
}

TEST(FileCache, ContentsAreKeptOnceTheFileHasSettled) {
    const std::string dir = testsupport::scratchDirectory("filecache");
    const std::string path = dir + "/a.html";
    write(path, "abc");
    websrv::FileCache cache(testClock, testInputs);
    const int64_t settled = websrv::FileCache::kSettledNs;

    // Just written: served from the open file.
    g_now = platform::realTimeNs();
    websrv::ServedFile f = cache.open(path);
    EXPECT_EQ(f.size, 3u);
    EXPECT_EQ(contentsOf(f), "(none)");
    ASSERT_NE(f.file, nullptr);
    const int fd = f.file->fd;

    // Settled: the same open file, and its contents.
    g_now += 2 * settled;
    f = cache.open(path);
    EXPECT_EQ(f.file->fd, fd);
    EXPECT_EQ(contentsOf(f), "abc");

    // Rewritten in place with the same length: a new change time, so the
    // file is opened again and read again once that change has settled.
    write(path, "xyz");
    g_now = platform::realTimeNs();
    f = cache.open(path);
    EXPECT_EQ(f.size, 3u);
    EXPECT_EQ(contentsOf(f), "(none)");
    g_now += 2 * settled;
    EXPECT_EQ(contentsOf(cache.open(path)), "xyz");

    // Longer: the new length, and the new contents.
    write(path, "longer text");
    g_now = platform::realTimeNs() + 2 * settled;
    f = cache.open(path);
    EXPECT_EQ(f.size, 11u);
    EXPECT_EQ(contentsOf(f), "longer text");

    // Too large to be kept: served from the open file however settled.
    write(path, std::string(websrv::FileCache::kSmallFile + 1, 'b'));
    f = cache.open(path);
    EXPECT_EQ(f.size, websrv::FileCache::kSmallFile + 1);
    EXPECT_EQ(contentsOf(f), "(none)");

    // Removed: the open fails as a first open does, and the entry goes.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_THROW(cache.open(path), error::EFileNotFoundError);
    EXPECT_EQ(cache.size(), 0u);
}

// More names than the cache holds take turns; a file still being sent stays
// open when its entry goes.
TEST(FileCache, EvictedFilesStayOpenWhileInUse) {
    const std::string dir = testsupport::scratchDirectory("filecache");
    websrv::FileCache cache(testClock, testInputs);
    g_now = platform::realTimeNs();
    write(dir + "/first", "first file");
    const websrv::ServedFile first = cache.open(dir + "/first");
    for (std::size_t i = 0; i < websrv::FileCache::kCapacity + 3; ++i) {
        write(dir + "/f" + std::to_string(i), "x");
        cache.open(dir + "/f" + std::to_string(i));
    }
    EXPECT_EQ(cache.size(), websrv::FileCache::kCapacity);
    struct stat held, named;
    ASSERT_EQ(::fstat(first.file->fd, &held), 0);
    ASSERT_EQ(::stat((dir + "/first").c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(held.st_size, 10);
}

// A directory above the file's own renamed and made anew is no change the
// notices see: the path is looked at again once kTrustedNs have passed since
// the last look, and names the new file from then on.
TEST(FileCache, AChangeAboveTheDirectoryIsSeenAtTheNextLook) {
    const std::string dir = testsupport::scratchDirectory("filecache");
    ASSERT_EQ(::mkdir((dir + "/top").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/top/sub").c_str(), 0755), 0);
    const std::string path = dir + "/top/sub/a.html";
    write(path, "old");
    websrv::FileCache cache(testClock, testInputs);
    g_now = platform::realTimeNs();
    EXPECT_EQ(cache.open(path).size, 3u);
    ASSERT_EQ(::rename((dir + "/top").c_str(), (dir + "/before").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/top").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/top/sub").c_str(), 0755), 0);
    write(path, "the new one");
    EXPECT_EQ(cache.open(path).size, 3u);
    g_now += websrv::FileCache::kTrustedNs;
    EXPECT_EQ(cache.open(path).size, 11u);
}

// The notices are read again only once input has arrived since the last
// read: a change is seen by the requests that arrive after it.
TEST(FileCache, NoticesAreReadOnceInputHasArrived) {
    const std::string dir = testsupport::scratchDirectory("filecache");
    const std::string path = dir + "/a.html";
    write(path, "abc");
    websrv::FileCache cache(testClock, testInputs);
    g_now = platform::realTimeNs();
    g_holdInputs = true;
    EXPECT_EQ(cache.open(path).size, 3u);
    write(path, "longer");
    EXPECT_EQ(cache.open(path).size, 3u);
    ++g_inputs;
    EXPECT_EQ(cache.open(path).size, 6u);
    g_holdInputs = false;
}

// The notices are taken as they come, without a request: a kept file
// whose path no longer names it goes (its descriptor closes), while a
// change to another name of its directory leaves it kept.
TEST(FileCache, TakenNoticesLetGoOfAFileNoLongerNamed) {
    struct Case {
        const char* what;
        void (*change)(const std::string& dir);
        bool kept;
    } cases[] = {
        {"removed", [](const std::string& d) { ::unlink((d + "/a.html").c_str()); }, false},
        {"replaced by a rename",
         [](const std::string& d) {
             write(d + "/new", "other");
             ::rename((d + "/new").c_str(), (d + "/a.html").c_str());
         },
         false},
        {"another file removed", [](const std::string& d) { ::unlink((d + "/b.html").c_str()); },
         true},
        {"nothing changed", [](const std::string&) {}, true},
    };
    for (const Case& c : cases) {
        const std::string dir = testsupport::scratchDirectory("filecache");
        write(dir + "/a.html", "abc");
        write(dir + "/b.html", "def");
        websrv::FileCache cache(testClock, testInputs);
        ASSERT_GE(cache.noticeHandle(), 0);
        g_now = platform::realTimeNs();
        int fd = -1;
        {
            const websrv::ServedFile f = cache.open(dir + "/a.html");
            fd = f.file->fd;
        }
        struct stat before;
        ASSERT_EQ(::fstat(fd, &before), 0) << c.what;
        c.change(dir);
        cache.takeNotices();
        EXPECT_EQ(cache.size(), c.kept ? 1u : 0u) << c.what;
        struct stat after;
        const bool open = ::fstat(fd, &after) == 0 && after.st_ino == before.st_ino;
        EXPECT_EQ(open, c.kept) << c.what;
    }
}

}  // namespace
