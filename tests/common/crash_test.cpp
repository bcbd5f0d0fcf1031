/*
 * Runs a table of executable paths through error::crashDumpPath. A dot in a directory name is no
 * extension, so /opt/kelvun.2/bin/kelvund just gains .dmp, and an empty path gives a default name.
 */
#include "common/crash.h"

#include <gtest/gtest.h>

namespace {

TEST(CrashDumpPath, OnlyTheFileNamesExtensionIsReplaced) {
    struct {
        const char* executable;
        const char* dump;
    } cases[] = {
        {"/opt/kelvun/bin/kelvun-report", "/opt/kelvun/bin/kelvun-report.dmp"},
        {"/opt/kelvun/bin/kelvun-report.exe", "/opt/kelvun/bin/kelvun-report.dmp"},
        {"/opt/kelvun.2/bin/kelvund", "/opt/kelvun.2/bin/kelvund.dmp"},
        {"/a.b/c.d.e", "/a.b/c.d.dmp"},
        {"relative", "relative.dmp"},
        {"", "quorvane.dmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(error::crashDumpPath(c.executable), c.dump);
}

}  // namespace
