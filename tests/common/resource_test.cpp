/*
 * Runs single resources and the numbered cache against real files in fresh temporary directories.
 * A resource reads its file when constructed, and refresh() looks at the file again only once the
 * stored load time is old enough. The tests therefore move the load time and the file's
 * modification time by hand instead of waiting. The cache builds on the same refresh, which is why
 * its test also ages an entry before asking for it again.
 */
#include "common/resource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/logging.h"
#include "common/utime.h"
#include "tests/support/scratch.h"

namespace {

class ResourceFiles : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body, but TearDown still runs; dir is then empty and
    // there is nothing to remove.
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string and holds the real path afterwards.
        std::string templ = testsupport::temporaryDirectory() + "/kelvun-resource-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload does not throw, so a leftover directory cannot fail a test that
        // has passed.
        std::filesystem::remove_all(dir, ec);
    }
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is on disk before the path is returned. An existing file of that name is replaced.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Makes the stored load older than the refresh period.
    static void age(resource::resource_t& r) { r.setLoadTime(utime_now().sec - 61); }

    std::string dir;
};

// Only the last extension decides: "c.x.Gif" is a GIF despite its inner dot, and case is ignored.
TEST_F(ResourceFiles, KindByExtensionInAnyCase) {
    struct {
        const char* name;
        int32_t kind;
        const char* mime;
    } cases[] = {{"a.png", resource::PNG, "image/png"},
                 {"b.PNG", resource::PNG, "image/png"},
                 {"c.x.Gif", resource::GIF, "image/gif"},
                 {"kelvun.css", resource::CSS, "text/css"}};
    for (const auto& c : cases) {
        resource::resource_t r(write(c.name, "bytes\0more"));
        EXPECT_EQ(r.kind(), c.kind) << c.name;
        EXPECT_EQ(r.mime_type(), c.mime) << c.name;
        EXPECT_EQ(r.content(), "bytes") << c.name;
    }
}

TEST_F(ResourceFiles, LoadFailures) {
    const std::string nodot = write("noextension", "x");
    const std::string jpg = write("photo.jpg", "x");
    const std::string empty = write("empty.png", "");
    struct {
        std::string path;
        std::string text;
    } cases[] = {
        {nodot, "No file extension found in filename: " + nodot},
        {jpg, "Unknown resource file type: jpg"},
        {dir + "/missing.png", "Error loading resource \"" + dir +
                                   "/missing.png\": Error obtaining handle to read file size: "},
        {empty, "Error reading resource file: "},
    };
    for (const auto& c : cases) {
        try {
            resource::resource_t r(c.path);
            // Reached only if the constructor did not throw. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << c.path << " loaded";
        } catch (const resource::resource_error& e) {
            // rfind with position 0 matches only at the start, so this is a prefix test; whatever
            // follows the prefix stays unchecked.
            EXPECT_EQ(e.text().rfind(c.text, 0), 0u) << e.text();
        }
    }
}

TEST_F(ResourceFiles, RefreshOnlyAfterAMinuteAndOnlyWhenChanged) {
    const std::string path = write("lamp.png", "old");
    resource::resource_t r(path);
    const int64_t loaded = r.loadTime();
    write("lamp.png", "new content");
    // Within the period nothing is looked at.
    r.refresh();
    EXPECT_EQ(r.content(), "old");
    // Same modification time: no load, and the load time stays.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path));
    // The stamp comes from the resource, not from the file, which has been rewritten since the
    // load.
    const uint64_t stamp = r.fileTime();
    auto setStamp = [&](uint64_t fileTime) {
        // Back to the stored stamp so that only the content differs.
        using namespace std::chrono;
        // The stamp counts steps of 100 ns and reads 116444736000000000 at the start of 1970;
        // subtracting that and multiplying by 100 gives nanoseconds since 1970.
        auto since1970 = nanoseconds((fileTime - 116444736000000000ull) * 100);
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(
                                                   sys_time<nanoseconds>(since1970)));
    };
    setStamp(stamp);
    // Without this the period check would end the refresh early and the comparison of stamps would
    // go untested.
    age(r);
    const int64_t aged = r.loadTime();
    r.refresh();
    EXPECT_EQ(r.content(), "old");
    EXPECT_EQ(r.loadTime(), aged);
    EXPECT_LT(aged, loaded);
    // A new stamp after the period: loaded again.
    setStamp(stamp + 10000000);
    // The stamp is now 10000000 steps of 100 ns, one second, later. The load time is still the
    // aged one, so no second age() is needed.
    r.refresh();
    EXPECT_EQ(r.content(), "new content");
    EXPECT_GE(r.loadTime(), loaded);
}

TEST_F(ResourceFiles, CacheLoadsByNumberAndKeepsTheOldContentOnErrors) {
    resource::cache c;
    // First loads propagate their errors.
    c.setDirectory(dir);
    // The failure must not stick: the same number loads below once the file exists.
    EXPECT_THROW(c.get(3), resource::resource_error);
    write("error_lamp_small.png", "lamp");
    resource::resource_t& lamp = c.get(3);
    EXPECT_EQ(lamp.path(), dir + "/error_lamp_small.png");
    EXPECT_EQ(lamp.content(), "lamp");
    // The same address shows that the entry is reused rather than built again.
    EXPECT_EQ(&c.get(3), &lamp);
    // Deleted later: logged, the old image stays in use.
    std::filesystem::remove(dir + "/error_lamp_small.png");
    // A fresh entry would be returned without a look at the file, and no error would be logged.
    age(lamp);
    testing::internal::CaptureStderr();
    resource::resource_t& again = c.get(3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(again.content(), "lamp");
    EXPECT_EQ(err, "Log: Error updating resource: Error retrieving timestamp for file: " + dir +
                       "/error_lamp_small.png\n");
}

// Valid numbers run from 0 to 34; the first one past the end yields null.
TEST(ResourceNames, TableEnds) {
    EXPECT_STREQ(resource::fileName(0), "kelvun.css");
    EXPECT_STREQ(resource::fileName(27), "graph.png");
    EXPECT_STREQ(resource::fileName(34), "spacer.gif");
    EXPECT_EQ(resource::fileName(35), nullptr);
}

TEST(ResourceNames, AnEmptyDirectoryMeansTheCurrentOne) {
    std::string templ = testsupport::temporaryDirectory() + "/kelvun-resource-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    const auto before = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back below before the
    // temporary directory is removed.
    std::filesystem::current_path(templ);
    std::ofstream("spacer.gif") << "gif";
    resource::cache c;
    // The path is the bare name, with no leading slash that would point at the root directory.
    EXPECT_EQ(c.get(34).path(), "spacer.gif");
    std::filesystem::current_path(before);
    std::filesystem::remove_all(templ);
}

}  // namespace
