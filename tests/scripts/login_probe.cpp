// Logs in to a running front end on loopback as a client would: the proof
// that a server started by `make run` serves its administrator.
// Usage: kelvun-login-probe PORT USER PASSWORD_FILE
// Prints "logged in, root domain <id>" and exits 0, or names the failure
// and exits 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/admin_client.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kelvun-login-probe PORT USER PASSWORD_FILE\n");
        return 2;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "bad port %s\n", argv[1]);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 2;
    }
    std::string password((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();

    testclient::AdminClient client;
    const std::string failure = client.open(static_cast<uint16_t>(port), argv[2], password);
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    std::printf("logged in, root domain %s\n", client.rootId.c_str());
    return 0;
}
