#include "io/dns_reverse_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "io/selector.h"
#include "platform/thread.h"

namespace io {
namespace {

// A thread drops its share of the record just after it signals the
// lookup's end, so the count reaches 0 a moment after the owner's.
bool recordsFreed() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (DnsReverseLookup::liveRecords() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(DnsReverseLookup, NamesLoopbackFromTheHostsFile) {
    {
        DnsReverseLookup lookup(htonl(0x7F000001));
        EXPECT_EQ(lookup.name(), "DnsReverseLookup");
        waitReady(&lookup);
        EXPECT_FALSE(lookup.hostName().empty());
    }
    // Both sides dropped their share: nothing is left behind.
    EXPECT_TRUE(recordsFreed());
}

TEST(DnsReverseLookup, AThreadThatCannotStartIsAnErrorAtOnce) {
    platform::failThreadStartsForTesting(EAGAIN);
    DnsReverseLookup lookup(htonl(0x7F000001));
    platform::failThreadStartsForTesting(0);
    waitReady(&lookup);
    try {
        lookup.hostName();
        FAIL() << "no error";
    } catch (const EResolv& e) {
        EXPECT_EQ(
            e.message().rfind("Error resolving 127.0.0.1: Error during reverse DNS lookup: ", 0),
            0u)
            << e.message();
    }
}

TEST(DnsReverseLookup, DestroyedBeforeTheThreadEnds) {
    for (int i = 0; i < 20; ++i) DnsReverseLookup lookup(htonl(0x7F000001));
    // The threads free their records when they end.
    EXPECT_TRUE(recordsFreed());
}

}  // namespace
}  // namespace io
