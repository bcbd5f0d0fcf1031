// The whole server started while another program listens on the front end's
// port: the front end cannot start, the daemon stops the others wherever
// their own start has got to, and none of them leaves a crash report.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/system/created_database.h"

namespace {

namespace fs = std::filesystem;
using kelvund::daemontest::Daemon;

// A listener of another program on every address of the port.
class Listener {
  public:
    explicit Listener(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        listening_ =
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    ~Listener() { ::close(fd_); }
    bool listening() const { return listening_; }

  private:
    int fd_ = -1;
    bool listening_ = false;
};

// The crash reports in the directory (each program writes its own beside
// its executable), each its name and its text.
std::vector<std::string> crashReports(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".dmp") {
            std::ifstream in(e.path());
            found.push_back(e.path().filename().string() + ": " +
                            std::string(std::istreambuf_iterator<char>(in), {}));
        }
    return found;
}

TEST(StartCutShort, WithTheFrontEndsPortTakenNoProgramLeavesACrashReport) {
    constexpr int kStarts = 20;
    Daemon d(Daemon::allPrograms());
    testsupport::LoopbackPort front;
    ASSERT_NE(front.port(), 0);
    ASSERT_NO_FATAL_FAILURE(systemtest::setUpOnCreatedDatabase(d, "cut-admin", front.port()));
    // Copies of the programs, so that their reports would land in this
    // directory and nowhere another test writes.
    const std::string bin = d.dir() + "/bin";
    for (const auto& e : fs::directory_iterator(bin)) {
        if (!fs::is_symlink(e.symlink_status())) continue;
        const fs::path target = fs::read_symlink(e.path());
        fs::remove(e.path());
        fs::copy_file(target, e.path());
    }
    Listener other(front.port());
    ASSERT_TRUE(other.listening());
    for (int start = 1; start <= kStarts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        d.restart();
        EXPECT_EQ(d.waitExit(), 1) << d.log() << d.errors();
        EXPECT_EQ(crashReports(bin), std::vector<std::string>{}) << d.log() << d.errors();
        EXPECT_FALSE(d.logHas("An application error has been detected")) << d.log();
        if (HasFailure()) break;
    }
    EXPECT_FALSE(d.logHas("All children up and running")) << d.log();
}

}  // namespace
