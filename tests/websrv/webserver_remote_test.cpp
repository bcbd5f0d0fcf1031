// The real webserver program asked by a browser on another host: a network
// namespace of the test's own, joined to this one by a pair of virtual
// links, stands for that host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/named_netns.h"
#include "webserver_harness.h"

namespace {

using webtest::Client;
using webtest::Server;
using webtest::Site;

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

constexpr const char* kPrefix = "kvw";

// A namespace named after the test process, so that parallel runs never
// meet, with one link to this namespace: this side 10.234.a.b+1, that side
// b+2, a /30 of the process's own. It goes with the object, and those of
// runs that were killed go when the next one starts.
class OtherHost {
  public:
    OtherHost() : name_(kPrefix + std::to_string(::getpid())) {
        const unsigned base = (static_cast<unsigned>(::getpid()) % 16384u) * 4u;
        const std::string net = "10.234." + std::to_string(base / 256) + ".";
        here_ = net + std::to_string(base % 256 + 1);
        there_ = net + std::to_string(base % 256 + 2);
    }
    ~OtherHost() {
        if (made_) run("ip netns del " + name_);
    }
    OtherHost(const OtherHost&) = delete;
    OtherHost& operator=(const OtherHost&) = delete;

    bool build() {
        removeStale();
        if (!run("ip netns add " + name_)) return false;
        made_ = true;
        const std::string inside = name_ + "i";
        const std::string outside = name_ + "o";
        return run("ip link add " + outside + " type veth peer name " + inside + " netns " +
                   name_) &&
               run("ip addr add " + here_ + "/30 dev " + outside) &&
               run("ip link set " + outside + " up") &&
               run("ip -n " + name_ + " addr add " + there_ + "/30 dev " + inside) &&
               run("ip -n " + name_ + " link set " + inside + " up") &&
               run("ip -n " + name_ + " link set lo up");
    }
    const std::string& name() const { return name_; }
    // This host's address as the other host reaches it.
    const std::string& here() const { return here_; }
    // The other host's address.
    const std::string& there() const { return there_; }

  private:
    static void removeStale() {
        FILE* list = ::popen("ip netns list 2>/dev/null", "r");
        if (list == nullptr) return;
        char line[256];
        std::vector<std::string> stale;
        while (std::fgets(line, sizeof line, list) != nullptr) {
            std::string name = line;
            name = name.substr(0, name.find_first_of(" \n"));
            if (name.rfind(kPrefix, 0) != 0) continue;
            const pid_t pid = std::atoi(name.c_str() + std::strlen(kPrefix));
            if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
                stale.push_back(name);
        }
        ::pclose(list);
        for (const std::string& name : stale) run("ip netns del " + name);
    }

    std::string name_;
    std::string here_;
    std::string there_;
    bool made_ = false;
};

// One request from the other host, the connection closed after its answer:
// everything the server sent, or empty when it could not be asked.
std::string askFrom(const OtherHost& host, uint16_t port, const std::string& request) {
    int fd = -1;
    {
        // The socket is the other host's for its life once made there.
        testsupport::InNamespace inside(host.name());
        if (!inside.entered()) return {};
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host.here().c_str(), &to.sin_addr);
    std::string got;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

// A browser's owner is only ever what the kernel tells of its socket: one
// that the server was started with never reaches the programs, or every
// browser on another host would log in keyed as that user.
TEST(WebserverOtherHost, ABrowserOfAnotherHostIsGivenNoOwnerFromTheServersEnvironment) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a network namespace";
    OtherHost host;
    if (!host.build()) GTEST_SKIP() << "ip could not make a network namespace with a link";
    Site site;
    site.script("env.cgi", "echo 'Content-Type: text/plain'\necho\nenv | sort\n");
    Server server(site, {"time_out = 60"}, {"KELVUN_REMOTE_UID=4242", "KELVUN_MARK=seen"});

    const std::string remote = "\n" + askFrom(host, server.port(),
                                              "GET /env.cgi HTTP/1.1\r\nHost: h\r\n"
                                              "Connection: close\r\n\r\n");
    ASSERT_NE(remote.find("\nREMOTE_ADDR=" + host.there() + "\n"), std::string::npos) << remote;
    EXPECT_NE(remote.find("\nKELVUN_MARK=seen\n"), std::string::npos) << remote;
    EXPECT_EQ(remote.find("KELVUN_REMOTE_UID"), std::string::npos) << remote;

    // A browser of this host is still told apart by its owner.
    Client local(server.port());
    ASSERT_TRUE(local.send("GET /env.cgi HTTP/1.1\r\nHost: h\r\n\r\n"));
    Client::Response r;
    ASSERT_TRUE(local.read(r));
    EXPECT_NE(("\n" + r.body).find("\nKELVUN_REMOTE_UID=" + std::to_string(::geteuid()) + "\n"),
              std::string::npos)
        << r.body;
}

}  // namespace
