// A test program by itself: it prints the scratch directory it was given
// and ends normally once its standard input closes, so that the test that
// started it can look at that directory while it lives and at what its end
// left.
#include <unistd.h>

#include <cstdio>

#include "tests/support/scratch.h"

int main() {
    const std::string dir = testsupport::scratchDirectory("probe");
    std::printf("%s\n", dir.c_str());
    std::fflush(stdout);
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return dir.empty() ? 1 : 0;
}
