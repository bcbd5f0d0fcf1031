/*
 * Drives an IcmpCheckProcess against a stub child program and judges it from two sides: the
 * results that reach the sink and the log lines read back from the in-memory parent queue. A test
 * submits checks, then runs the loop until a log line, a result count or a link state shows that
 * the exchange got far enough to assert on. The start-failure cases do without the loop, because
 * there the link has to fail and drop checks synchronously.
 */
#include "server/remcheck/icmp_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/server/remcheck/child_link_harness.h"
#include "tests/support/scratch.h"

namespace remchecktest {
namespace {

const std::string kIcmpStub = std::string(KELVUN_BIN_DIR) + "/kelvun-icmp-stub";

// Takes the address in host byte order and stores it in network order; the default is 127.0.0.1.
// The tests vary the last byte to steer the stub or to tell log lines apart: 0x7f000009 is the
// request after which the link is expected to fail.
remcheck::remcheck_conf ping(uint32_t number, uint32_t address = 0x7f000001) {
    remcheck::remcheck_conf c;
    c.host = "localhost";
    c.addr.addr = htonl(address);
    c.id = tql::id_t{1, number};
    c.service = 2;
    c.warnIfAbove = 100;
    c.alertIfAbove = 300;
    return c;
}

class IcmpLink : public ::testing::Test {
  protected:
    // Must be set before a test constructs its link, since the expected configuration lines
    // contain this spacing.
    IcmpLink() { config.remcheck_ping_spacing = 4321; }
    ~IcmpLink() override { setLogMask(~0u); }

    bool logged(const std::string& line) { return parent.logged(line); }

    // Declared first, so it is destroyed last: the parent queue stays installed while the other
    // members go away.
    MemoryParent parent;
    remcheck::Loop loop;
    Sink sink;
    control::Server_Configuration_Fields config;
    meter::Group group{nullptr, "icmp"};
};

TEST_F(IcmpLink, AnswersTheConfigurationAndRelaysWhatTheMaskLetsThrough) {
    setLogMask(0);
    remcheck::IcmpCheckProcess link(loop, sink, config, &group, kIcmpStub);
    ASSERT_TRUE(runUntil(loop, [&] { return logged("(ICMP) config serial 77 spacing 4321"); }));
    // Has to be checked before the mask changes: logged() searches everything written since the
    // test began, so a trace line from the second link would also match.
    EXPECT_FALSE(logged("(ICMP) trace config serial 77 spacing 4321"));
    setLogMask(0x400000);
    remcheck::IcmpCheckProcess traced(loop, sink, config, &group, kIcmpStub);
    EXPECT_TRUE(
        runUntil(loop, [&] { return logged("(ICMP) trace config serial 77 spacing 4321"); }));
}

// Without property 555 a request carries one attempt; with it, the property's value. A warnIfAbove
// of -1 travels unchanged as "good -1".
TEST_F(IcmpLink, RequestsCarryTheCheckAndSerialsWrapAfter65535) {
    remcheck::IcmpCheckProcess link(loop, sink, config, &group, kIcmpStub);
    remcheck::remcheck_conf threeAttempts = ping(2);
    threeAttempts.properties[555] = tql::property_uint_t::create(555, 3);
    remcheck::remcheck_conf unset = ping(3);
    unset.warnIfAbove = -1;
    link.submit(ping(1));
    link.submit(threeAttempts);
    link.submit(unset);
    // Pairs of id and serial are unique: the same check may come again
    // under another serial.
    for (uint32_t i = 4; i <= 65536; ++i) link.submit(ping(1));
    // Three submits plus 65533 from the loop (4 to 65536) make 65536. All are still queued because
    // the event loop has not run yet.
    EXPECT_EQ(link.queued(), 65536u);
    ASSERT_TRUE(runUntil(loop, [&] { return sink.results.size() == 5; }));
    EXPECT_TRUE(logged("(ICMP) ping 1.1 serial 1 attempts 1 good 100 acceptable 300"));
    EXPECT_TRUE(logged("(ICMP) ping 1.2 serial 2 attempts 3 good 100 acceptable 300"));
    EXPECT_TRUE(logged("(ICMP) ping 1.3 serial 3 attempts 1 good -1 acceptable 300"));
    EXPECT_TRUE(logged("(ICMP) ping 1.1 serial 65535 attempts 1 good 100 acceptable 300"));
    // The 65536th request travels as 0.
    EXPECT_TRUE(logged("(ICMP) ping 1.1 serial 0 attempts 1 good 100 acceptable 300"));
    EXPECT_EQ(sink.results.front().check_id, (tql::id_t{1, 1}));
    EXPECT_EQ(sink.results.front().replytime, 3);
    EXPECT_EQ(link.queued(), 0u);
}

TEST_F(IcmpLink, AfterTheChildFailsQueuedAndLaterChecksAreDroppedUnreported) {
    remcheck::IcmpCheckProcess link(loop, sink, config, &group, kIcmpStub);
    link.submit(ping(1, 0x7f000009));
    ASSERT_TRUE(runUntil(loop, [&] { return link.failed(); }));
    for (uint32_t i = 2; i <= 6; ++i) link.submit(ping(i, 0x7f000002));
    ASSERT_TRUE(runUntil(loop, [&] { return link.queued() == 0; }));
    link.submit(ping(7, 0x7f000003));
    ASSERT_TRUE(runUntil(loop, [&] { return link.queued() == 0; }));
    EXPECT_TRUE(sink.results.empty());
    int errors = 0, dropped = 0;
    for (const std::string& l : parent.lines()) {
        // Only the start and the end of the line are compared; the reason between them is left
        // open.
        errors += l.rfind("Error when reading from ICMP checker: ", 0) == 0 &&
                  l.find(". Will fail all ICMP checks") != std::string::npos;
        dropped += l == "Not performing ICMP check on 127.0.0.2 because of ICMP checker failure";
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(dropped, 5);
    EXPECT_TRUE(logged("Not performing ICMP check on 127.0.0.3 because of ICMP checker failure"));
}

// A child that cannot be started leaves the link in the failed state from
// the start: one line with the system's reason, and every ICMP check is
// dropped unreported while the rest of remcheck runs on.
struct StartCase {
    // Serves as both the test name suffix and part of the file name, so it may hold only letters,
    // digits and underscores.
    const char* label;
    mode_t mode;  // of the file planted as the program; 0: none
    const char* reason;
};

class IcmpLinkStart : public IcmpLink, public ::testing::WithParamInterface<StartCase> {};

TEST_P(IcmpLinkStart, AChildThatCannotStartFailsEveryCheck) {
    const std::string program =
        testsupport::scratchDirectory("kelvun-icmp") + "/kelvun-icmp-" + GetParam().label;
    if (GetParam().mode != 0) {
        std::FILE* f = std::fopen(program.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\n", f);
        std::fclose(f);
        // With no execute bit at all, 0644 makes the start fail even for root.
        ASSERT_EQ(::chmod(program.c_str(), GetParam().mode), 0);
    }
    {
        remcheck::IcmpCheckProcess link(loop, sink, config, &group, program);
        EXPECT_TRUE(link.failed());
        link.submit(ping(1, 0x7f000002));
        link.submit(ping(2, 0x7f000003));
        // The loop never ran, so the checks were dropped inside submit itself.
        EXPECT_EQ(link.queued(), 0u);
    }
    ::unlink(program.c_str());
    EXPECT_TRUE(sink.results.empty());
    int errors = 0;
    for (const std::string& l : parent.lines())
        errors += l.rfind("Error when starting ICMP checker: ", 0) == 0;
    EXPECT_EQ(errors, 1);
    // For NotExecutable this gives "Unable to execute: ", the path, then ": Permission denied";
    // for Missing the path is followed directly by ". Will fail all ICMP checks".
    EXPECT_TRUE(logged("Error when starting ICMP checker: " + std::string(GetParam().reason) +
                       program + (GetParam().mode ? ": Permission denied" : "") +
                       ". Will fail all ICMP checks"));
    EXPECT_TRUE(logged("Not performing ICMP check on 127.0.0.2 because of ICMP checker failure"));
    EXPECT_TRUE(logged("Not performing ICMP check on 127.0.0.3 because of ICMP checker failure"));
}

INSTANTIATE_TEST_SUITE_P(Cases, IcmpLinkStart,
                         ::testing::Values(StartCase{"Missing", 0, "File not found: "},
                                           StartCase{"NotExecutable", 0644, "Unable to execute: "}),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
}  // namespace remchecktest
