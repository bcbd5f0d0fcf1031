// The real kelvun-createdb as a shell runs it: two runs at once on one
// empty directory, and a run under a limit of file size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/database/mdb/index.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/mdb/test_db.h"

namespace {

const char* const kNames[] = {"main.odb", "main.odbj", "main.tsdb"};

std::string readText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Starts the tool on the directory with its error stream into errPath,
// under the limit of file size in bytes when one is given.
pid_t start(const std::string& dir, const std::string& errPath, rlim_t fileLimit = 0) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int none = ::open("/dev/null", O_RDWR);
    if (err < 0 || none < 0) ::_exit(126);
    ::dup2(none, 0);
    ::dup2(none, 1);
    ::dup2(err, 2);
    if (fileLimit != 0) {
        const rlimit limit{fileLimit, fileLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    std::string bin = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
    std::string d = dir;
    char dOption[] = "-d", fOption[] = "-f";
    char* argv[] = {bin.data(), dOption, d.data(), fOption, nullptr};
    char password[] = "KELVUN_INITIAL_ADMIN_PASSWORD=createdb-program-pw";
    char path[] = "PATH=/usr/bin:/bin";
    char* env[] = {password, path, nullptr};
    ::execve(argv[0], argv, env);
    ::_exit(127);
}

// The wait status of the child.
int finish(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The files of the directory, the error files of the runs aside.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("err", 0) != 0) out.push_back(name);
    }
    return out;
}

// The block file opens and holds the administrator, the journal and the
// time-series file have their sizes.
void expectComplete(const std::string& dir, int round) {
    struct stat st;
    ASSERT_EQ(::stat((dir + "/main.odbj").c_str(), &st), 0) << round;
    EXPECT_EQ(st.st_size, 8 * 1048576) << round;
    ASSERT_EQ(::stat((dir + "/main.tsdb").c_str(), &st), 0) << round;
    EXPECT_GT(st.st_size, 0) << round;
    mdb::Engine e;
    e.open(dir + "/main.odb");
    mdb::AllocatorBlockSource blocks(e);
    mdb::IndexStore indexes(e, blocks);
    indexes.initIndexes();
    EXPECT_NO_THROW(indexes.uniqueLookup(0, mdb::NodeId{0, 6})) << round;
}

// Two runs at once: in every round one makes the three files whole, the
// other fails on the one that exists and removes nothing it did not make.
TEST(CreatedbProgram, TwoRunsAtOnceLeaveTheWinnersFilesWhole) {
    for (int round = 0; round < 40; ++round) {
        mdbtest::TempDir dir;
        const std::string errA = dir.file("errA"), errB = dir.file("errB");
        const pid_t a = start(dir.path(), errA);
        const pid_t b = start(dir.path(), errB);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        const int sa = finish(a), sb = finish(b);
        const bool aWon = exitedWith(sa, 0);
        ASSERT_TRUE(aWon != exitedWith(sb, 0)) << round << ": " << sa << " " << sb << "\n"
                                               << readText(errA) << readText(errB);
        const int loser = aWon ? sb : sa;
        const std::string loserErr = readText(aWon ? errB : errA);
        EXPECT_TRUE(exitedWith(loser, 1)) << round << ": " << loser;
        bool named = false;
        for (const char* name : kNames)
            named |= loserErr.find("Unable to create file \"" + dir.file(name) +
                                   "\": File exists\n") != std::string::npos;
        EXPECT_TRUE(named) << round << ": " << loserErr;
        EXPECT_EQ(filesIn(dir.path()).size(), 3u) << round;
        ASSERT_NO_FATAL_FAILURE(expectComplete(dir.path(), round));
    }
}

// Past a limit of file size the write fails with the system's reason: the
// run exits 1 (no signal ends it), says so, and leaves no file.
TEST(CreatedbProgram, ARunPastTheFileSizeLimitExitsOneAndLeavesNothing) {
    for (const rlim_t limit : {rlim_t{1} << 20, rlim_t{4} << 20}) {
        mdbtest::TempDir dir;
        const std::string err = dir.file("err");
        const int status = finish(start(dir.path(), err, limit));
        const std::string text = readText(err);
        EXPECT_TRUE(exitedWith(status, 1)) << limit << ": " << status << " " << text;
        EXPECT_NE(text.find("Unable to write to \""), std::string::npos) << text;
        EXPECT_NE(text.find("\": File too large"), std::string::npos) << text;
        EXPECT_TRUE(filesIn(dir.path()).empty()) << limit << ": " << text;
    }
}

}  // namespace
