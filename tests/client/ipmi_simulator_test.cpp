// The IPMI sensor scanner against OpenIPMI's BMC simulator on loopback:
// every request goes out as "ipmitool raw" over the simulator's LAN
// interface, and the readings are checked against ipmitool's own sensor
// list.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/ipmi_scanner.h"
#include "tests/client/scanner_fixture.h"

namespace {

namespace fs = std::filesystem;

// Starts the simulator as a child process, replaces the agent's IPMI transport hooks with ones
// that run a command per request, and lets the agent's own scan and read work on top of them.
// SetUp picks the port, writes both configuration files, forks, installs the hooks and polls until
// a request succeeds; TearDown stops the child and resets the agent's IPMI state. port_ has to be
// set before the first call of ipmitool(), which raw() and listed() both go through. The test then
// compares two decodings of one sensor: the agent's from raw octets, and ipmitool's printed
// number.
constexpr const char* kSimulator = "/usr/bin/ipmi_sim";
constexpr const char* kIpmitool = "/usr/bin/ipmitool";

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning because the simulator has to bind that port itself.
int freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A full sensor record's body (after the 5 header octets): owner 0x20,
// the sensor number, entity, sensor type 1 (temperature), threshold
// reading type, unsigned, degrees C, the factor M and the name.
std::string fullRecordBody(int number, int entity, int m, const std::string& name) {
    // The indices are offsets in the body, five less than in the whole record. Octets left at 0
    // include the offset B and both exponents, so a reading is simply M times the raw value.
    std::vector<int> r(43 + name.size(), 0);
    r[0] = 0x20;
    r[2] = number;
    r[3] = entity;
    r[4] = 1;
    r[5] = 0x7F;
    r[6] = 0x68;
    r[7] = 1;
    r[8] = 1;
    r[16] = 1;
    r[19] = m;
    // The top two bits mark the name as 8-bit text and the low five hold its length: "CPU Temp"
    // has 8 characters, giving 0xC8.
    r[42] = 0xC0 | static_cast<int>(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) r[43 + i] = name[i];
    std::string text;
    for (int b : r) text += " " + std::to_string(b);
    return text;
}

class IpmiSimulator : public agenttest::ScannerFixture {
  protected:
    void SetUp() override {
        ScannerFixture::SetUp();
        // The skip returns before the fork, so simulator_ stays -1 and TearDown has no child to
        // stop.
        if (::access(kSimulator, X_OK) != 0 || ::access(kIpmitool, X_OK) != 0)
            GTEST_SKIP() << "openipmi and ipmitool are not installed (scripts/install-deps)";
        port_ = freeUdpPort();
        const fs::path conf = dir_ / "lan.conf";
        std::ofstream(conf) << "name \"kelvuntest\"\n"
                               "set_working_mc 0x20\n"
                               "  startlan 1\n"
                               "    addr 127.0.0.1 " << port_ << "\n"
                               "    priv_limit admin\n"
                               "    allowed_auths_callback none md2 md5 straight\n"
                               "    allowed_auths_user none md2 md5 straight\n"
                               "    allowed_auths_operator none md2 md5 straight\n"
                               "    allowed_auths_admin none md2 md5 straight\n"
                               "    guid a123456789abcdefa123456789abcdef\n"
                               "  endlan\n"
                               "user 2 true \"admin\" \"kelvun\" admin 10 none md2 md5 straight\n";
        // The record lengths written below are 43 fixed octets plus the name: 51 for "CPU Temp",
        // 53 for "Board Temp". They have to change whenever a name does.
        const std::string cpu = fullRecordBody(0x30, 3, 2, "CPU Temp");
        const std::string board = fullRecordBody(0x31, 7, 1, "Board Temp");
        std::ofstream(dir_ / "bmc.emu")
            << "mc_setbmc 0x20\n"
               "mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02 persist_sdr\n"
               "main_sdr_add 0x20 0 0 0x51 1 51" << cpu << "\n"
               "main_sdr_add 0x20 0 0 0x51 1 53" << board << "\n"
               "sensor_add 0x20 0 0x30 0x01 0x01\n"
               "sensor_set_value 0x20 0 0x30 0x30 0\n"
               "sensor_add 0x20 0 0x31 0x01 0x01\n"
               "sensor_set_value 0x20 0 0x31 0x1B 0\n"
               "mc_enable 0x20\n";
        fs::create_directories(dir_ / "state");
        simulator_ = ::fork();
        ASSERT_GE(simulator_, 0);
        // The child may leave this block only through exec or _exit; returning would run the rest
        // of the test a second time in a copy of the process.
        if (simulator_ == 0) {
            if (::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
            ::execl(kSimulator, kSimulator, "-c", conf.c_str(), "-f", (dir_ / "bmc.emu").c_str(),
                    "-s", (dir_ / "state").c_str(), "-n", "-p", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // No device is opened. The descriptor is a mere token that the other two hooks ignore, and
        // close does nothing because 1 is the test's own standard output.
        agent::ipmi_io().open = [](const std::string&, int& fd) {
            fd = 1;
            return 0;
        };
        // The hook captures this fixture, so TearDown has to reset the transport before the object
        // goes away.
        agent::ipmi_io().exchange = [this](int, const agent::ipmi_request& q,
                                           std::vector<uint8_t>& reply) {
            return raw(q, reply);
        };
        agent::ipmi_io().close = [](int) {};
        // The simulator answers once its LAN interface is up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<uint8_t> reply;
        // Ready means that the exchange worked and the completion code is 0. The test for an empty
        // reply has to come before reply[0].
        while (raw({0x06, 0, 0x01, {}}, reply) != 0 || reply.empty() || reply[0] != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the simulator did not answer";
            int status = 0;
            // With WNOHANG, 0 means the child is still running. A simulator that ended early fails
            // the test here instead of using up the 30 seconds.
            ASSERT_EQ(::waitpid(simulator_, &status, WNOHANG), 0) << "the simulator ended";
        }
    }
    void TearDown() override {
        // Guards against the initial -1, with which kill would signal every process the user may
        // signal.
        if (simulator_ > 0) {
            ::kill(simulator_, SIGTERM);
            ::waitpid(simulator_, nullptr, 0);
        }
        agent::ipmi_release();
        agent::reset_ipmi_transport();
        agent::sdr_sensors().clear();
        agent::reset_sdr_reservation();
        ScannerFixture::TearDown();
    }

    std::string ipmitool(const std::string& arguments) {
        const std::string command = std::string(kIpmitool) + " -I lan -H 127.0.0.1 -p " +
                                    std::to_string(port_) + " -U admin -P kelvun -R 2 -N 1 " +
                                    arguments + " 2>&1";
        // Standard error is merged into the output and the exit status is dropped, so callers
        // judge success by the text alone.
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
            ::pclose(p);
        }
        return out;
    }

    // One request as "ipmitool raw": the completion code, then the data.
    int raw(const agent::ipmi_request& q, std::vector<uint8_t>& reply) {
        std::string arguments = "raw " + std::to_string(q.network_function) + " " +
                                std::to_string(q.command);
        for (uint8_t b : q.data) arguments += " " + std::to_string(b);
        const std::string out = ipmitool(arguments);
        reply.clear();
        // A refusal by the BMC is a completed exchange: "rsp=0xc1" yields the single octet 0xC1
        // and a return of 0. This has to be looked for first, because ipmitool's message for it
        // also contains "Unable".
        const std::size_t rsp = out.find("rsp=0x");
        if (rsp != std::string::npos) {
            reply.push_back(static_cast<uint8_t>(std::strtoul(out.c_str() + rsp + 6, nullptr, 16)));
            return 0;
        }
        if (out.find("Unable") != std::string::npos || out.find("Error") != std::string::npos)
            return EIO;
        // On success ipmitool prints only the data, so the completion code 0 is put in front: "20
        // 01" becomes 00 20 01.
        reply.push_back(0);
        std::istringstream in(out);
        std::string octet;
        while (in >> octet) reply.push_back(static_cast<uint8_t>(std::stoul(octet, nullptr, 16)));
        return 0;
    }

    agent::devnode* sensorNode(uint8_t entity, const std::string& id) {
        agent::devtree* g = child(root_, "ipmisens");
        char e[8];
        std::snprintf(e, sizeof e, "E%02X", entity);
        for (const std::string& name : {std::string(e), std::string("I01"), std::string("S01")}) {
            // Checked before each step down, so a missing level gives a null result that the test
            // reports with the sensor's name.
            if (g == nullptr) return nullptr;
            g = child(*g, name);
        }
        if (g == nullptr) return nullptr;
        for (auto& d : g->devnodes)
            if (d->id == id) return d.get();
        return nullptr;
    }

    // The value ipmitool's sensor list shows for the name.
    double listed(const std::string& name) {
        std::istringstream in(ipmitool("sdr list"));
        for (std::string line; std::getline(in, line);) {
            // Only a line that begins with the name counts; strtod then reads the number after the
            // first bar and stops at the unit. A name not found gives -1, which neither configured
            // sensor reads.
            if (line.rfind(name, 0) != 0) continue;
            const std::size_t bar = line.find('|');
            if (bar != std::string::npos) return std::strtod(line.c_str() + bar + 1, nullptr);
        }
        return -1;
    }

    int port_ = 0;
    pid_t simulator_ = -1;
};

TEST_F(IpmiSimulator, ScannedSensorsReadAsIpmitoolListsThem) {
    ASSERT_FALSE(agent::ipmi_scan(root_, context_));
    ASSERT_NE(child(*child(root_, "ipmisens"), "chassisstatus"), nullptr);
    const struct {
        uint8_t entity;
        const char* id;
        const char* name;
    } sensors[] = {{3, "00:30", "CPU Temp"}, {7, "00:31", "Board Temp"}};
    for (const auto& s : sensors) {
        agent::devnode* node = sensorNode(s.entity, s.id);
        ASSERT_NE(node, nullptr) << s.name;
        EXPECT_EQ(node->name, std::string(s.name) + " (Analog)");
        EXPECT_EQ(node->unit, "C");
        std::string error;
        agent::resnode r = check(agent::ipmi_read, *node, &error);
        EXPECT_EQ(error, "");
        EXPECT_DOUBLE_EQ(r.real_value, listed(s.name)) << s.name;
    }
    // A fixed value as well, in case both decodings were wrong alike: raw 0x30 is 48, times the
    // factor 2 is 96.
    EXPECT_DOUBLE_EQ(check(agent::ipmi_read, *sensorNode(3, "00:30")).real_value, 96.0);
}

}  // namespace
