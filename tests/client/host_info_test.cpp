#include "client/host_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if_arp.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/banner.h"
#include "common/ipv4.h"
#include "tests/client/host_fixture.h"

namespace {

namespace fs = std::filesystem;

using Line = std::pair<std::string, std::string>;  // label, value ("-" for none)

uint32_t ip(const char* text) {
    uint32_t a = 0;
    ::inet_pton(AF_INET, text, &a);
    return a;
}

std::vector<Line> lines(const std::vector<agent::clinfo>& info) {
    std::vector<Line> out;
    for (const agent::clinfo& l : info) out.emplace_back(l.label, l.value.value_or("-"));
    return out;
}

std::string agentLine() {
    std::string banner = logBanner();
    return banner.substr(std::string("Kelvun ").size());
}

std::string hostName() {
    char host[256] = "";
    get_host_name(host, sizeof host);
    return host;
}

class HostInfo : public agenttest::HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        useHost("host_info");
        agent::sources().machine = [this] { return machine_; };
        agent::sources().adapters = [this] { return adapters_; };
        adapters_ = {
            {"lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}, {{ip("127.0.0.1"), ip("255.0.0.0")}}},
            {"eth0",
             ARPHRD_ETHER,
             {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef},
             {{ip("192.168.1.10"), ip("255.255.255.0")}, {ip("10.0.0.5"), ip("255.0.0.0")}}},
            {"ppp0", ARPHRD_PPP, {}, {}},
        };
    }

    std::string machine_ = "x86_64";
    std::vector<agent::adapter_entry> adapters_;
};

TEST_F(HostInfo, TheLinesOfARecordedHost) {
    std::vector<Line> expected = {
        {"Hardware", "-"},
        {"Architecture", "x64 (AMD or Intel)"},
        {"Number of CPUs", "2"},
        {"CPU 0 status", "Enabled"},
        {"CPU 1 status", "Disabled"},
        {"Installed Memory", "  15.62GB"},
        {"Software", "-"},
        {"OS Id", "Debian GNU/Linux 12 (bookworm)"},
        {"Platform", "non-NT"},
        {"Version", "6.1"},
        {"Build", "0"},
        {"Updates", "-18-amd64"},
        {"Kelvun agent", agentLine()},
        {"Identification", "-"},
    };
    if (!hostName().empty()) expected.push_back({"Hostname", hostName()});
    const std::vector<Line> network = {
        {"Domain Name", "lab.example.org"},
        {"DNS Servers", "192.168.1.1, 9.9.9.9"},
        {"Routing", "Enabled"},
        {"ARP Proxy", "Disabled"},
        {"Network Interface", "lo"},
        {"", "Loopback interface"},
        {"", "IP: 127.0.0.1/255.0.0.0"},
        {"", "DHCP disabled"},
        {"", "WINS disabled"},
        {"", "MAC address: 00:00:00:00:00:00"},
        {"Network Interface", "eth0"},
        {"", "Ethernet interface"},
        {"", "IP: 192.168.1.10/255.255.255.0"},
        {"", "IP: 10.0.0.5/255.0.0.0"},
        {"", "Gateway: 192.168.1.1"},
        {"", "DHCP server: 192.168.1.1"},
        {"", "WINS disabled"},
        {"", "MAC address: 52:54:00:AB:CD:EF"},
        {"Network Interface", "ppp0"},
        {"", "PPP interface"},
        {"", "DHCP disabled"},
        {"", "WINS disabled"},
        {"", "MAC address: "},
    };
    expected.insert(expected.end(), network.begin(), network.end());
    EXPECT_EQ(lines(agent::get_host_info()), expected);
}

TEST_F(HostInfo, ArchitectureByMachineName) {
    struct {
        const char* machine;
        const char* text;
    } cases[] = {
        {"x86_64", "x64 (AMD or Intel)"}, {"i686", "x86"},        {"i386", "x86"},
        {"ia64", "Intel Itanium"},        {"aarch64", "Unknown"}, {"", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        machine_ = c.machine;
        EXPECT_EQ(lines(agent::get_host_info())[1], Line("Architecture", c.text));
    }
}

TEST_F(HostInfo, TheKernelReleaseGivesVersionBuildAndUpdates) {
    struct {
        const char* release;
        std::vector<Line> lines;  // from "Version" on, or "System" alone
    } cases[] = {
        {"6.1.0-18-amd64", {{"Version", "6.1"}, {"Build", "0"}, {"Updates", "-18-amd64"}}},
        {"5.15.153", {{"Version", "5.15"}, {"Build", "153"}, {"Updates", " "}}},
        {"6.8-rc1", {{"Version", "6.8"}, {"Build", "0"}, {"Updates", "-rc1"}}},
        {"weird", {{"System", "Unknown"}}},
    };
    const fs::path tree = dir_ / "release";
    fs::copy(agent::sources().root, tree, fs::copy_options::recursive);
    agent::sources().root = tree.string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        agenttest::writeFile(tree / "proc/sys/kernel/osrelease", std::string(c.release) + "\n");
        std::vector<Line> all = lines(agent::get_host_info());
        auto software = std::find(all.begin(), all.end(), Line("Software", "-"));
        ASSERT_NE(software, all.end());
        const bool known = c.lines.size() > 1;
        std::vector<Line> got(software + (known ? 3 : 1),
                              software + (known ? 3 : 1) + static_cast<long>(c.lines.size()));
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(*(software + (known ? 6 : 2)), Line("Kelvun agent", agentLine()));
    }
}

TEST_F(HostInfo, MissingSourcesLeaveTheirLinesOut) {
    agent::sources().root = (dir_ / "empty").string();
    adapters_.clear();
    std::vector<Line> expected = {
        {"Hardware", "-"},       {"Architecture", "x64 (AMD or Intel)"},
        {"Number of CPUs", "0"}, {"Software", "-"},
        {"System", "Unknown"},   {"Kelvun agent", agentLine()},
        {"Identification", "-"},
    };
    if (!hostName().empty()) expected.push_back({"Hostname", hostName()});
    expected.push_back({"Routing", "Disabled"});
    expected.push_back({"ARP Proxy", "Disabled"});
    EXPECT_EQ(lines(agent::get_host_info()), expected);
    const std::vector<std::string> log = logged();
    EXPECT_NE(std::find(log.begin(), log.end(), "marker"), log.end());
}

TEST_F(HostInfo, TheHostsOwnLines) {
    agent::reset_host_sources();
    std::vector<Line> all = lines(agent::get_host_info());
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(all[0], Line("Hardware", "-"));
    EXPECT_NE(std::find(all.begin(), all.end(), Line("Kelvun agent", agentLine())), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), Line("Network Interface", "lo")), all.end());
}

}  // namespace
