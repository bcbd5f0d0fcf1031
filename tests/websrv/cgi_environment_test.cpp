// The browser's owner in a CGI program's environment: the owner the kernel
// told at the accept, though the browser closed its socket right after its
// request, or "unknown" for a client of this host whose owner was not told,
// and nothing for a client of another host. Real connections accepted from
// loopback addresses, their owners set as the loop sets them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "io/listen_socket.h"
#include "tests/support/connect_from.h"
#include "tests/support/loopback_port.h"
#include "websrv/cgi_web_object.h"
#include "websrv/config.h"
#include "websrv/connection.h"

namespace {

using websrv::connection_t;

struct OwnerCase {
    const char* label;
    // The browser's address, and the address the connection is taken to
    // come from when it differs (a client of another host).
    const char* from;
    const char* seenFrom;
    // What the accept found.
    std::optional<uid_t> owner;
    // KELVUN_REMOTE_UID; null: none.
    const char* uid;
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.label; }

class CgiEnvironment : public ::testing::TestWithParam<OwnerCase> {
  protected:
    void SetUp() override {
        ASSERT_NE(port_.port(), 0);
        listener_ = std::make_unique<io::ListenSocket>(port_.port(), htonl(INADDR_LOOPBACK), 4);
    }

    // A connection accepted from the address, whose client has sent its
    // request and closed its socket.
    std::unique_ptr<connection_t> closedAfterItsRequest(const std::string& from) {
        const int fd = testsupport::connectFrom(from, port_.port());
        EXPECT_GE(fd, 0) << from;
        auto c = std::make_unique<connection_t>(*listener_, "test");
        c->request.feed("GET /index.cgi?path=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ::close(fd);
        return c;
    }

  private:
    testsupport::LoopbackPort port_;
    std::unique_ptr<io::ListenSocket> listener_;
};

TEST_P(CgiEnvironment, CarriesTheOwnerOfTheAccept) {
    const OwnerCase& k = GetParam();
    std::unique_ptr<connection_t> c = closedAfterItsRequest(k.from);
    ASSERT_EQ(c->peer(), k.from);
    c->localOwner = k.owner;
    if (k.seenFrom != nullptr) {
        ASSERT_EQ(::inet_pton(AF_INET, k.seenFrom, &c->socket.address), 1);
        c->socket.name = k.seenFrom;
    }
    const websrv::Environment env = websrv::createEnvars(*c);
    const auto it = env.find("KELVUN_REMOTE_UID");
    if (k.uid == nullptr) {
        EXPECT_EQ(it, env.end()) << it->second;
    } else {
        ASSERT_NE(it, env.end());
        EXPECT_EQ(it->second, k.uid);
    }
    EXPECT_EQ(env.at("REMOTE_ADDR"), k.seenFrom != nullptr ? k.seenFrom : k.from);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, CgiEnvironment,
    ::testing::Values(
        OwnerCase{"AnotherAccountsBrowser", "127.0.0.1", nullptr, 65534, "65534"},
        OwnerCase{"RootsBrowser", "127.0.0.1", nullptr, 0, "0"},
        OwnerCase{"ABrowserAtAnotherLoopbackAddress", "127.64.65.33", nullptr, 65534, "65534"},
        // Its socket had gone already when the accept asked.
        OwnerCase{"NoOwnerOnTheLoopback", "127.0.0.1", nullptr, std::nullopt, "unknown"},
        OwnerCase{"NoOwnerAtAnotherLoopbackAddress", "127.64.65.33", nullptr, std::nullopt,
                  "unknown"},
        OwnerCase{"AClientOfAnotherHost", "127.0.0.1", "192.0.2.7", std::nullopt, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
