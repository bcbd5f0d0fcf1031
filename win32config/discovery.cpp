#include "win32config/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/errors.h"
#include "protocol/broadcast_datagrams.h"

namespace kvconfig {

namespace {

constexpr std::size_t kReceiveBuffer = 4096;
// A round ends after a second of silence, or after this many datagrams: a
// peer that never stops sending would otherwise hold the scan for ever.
constexpr int kMaxDatagramsPerRound = 1024;

std::string dotted(uint32_t networkOrder) {
    const uint32_t a = ntohl(networkOrder);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

uint32_t word(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A UDP socket for one search, closed at the end.
class UdpSocket {
  public:
    UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~UdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::optional<std::vector<Interface>> get_interfaces() {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<Interface> result;
    for (const struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr)
            continue;
        Interface row;
        row.name = "no name(" + std::to_string(result.size()) + ")";
        row.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        row.mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        row.broadcast = (row.address & row.mask) | ~row.mask;
        result.push_back(std::move(row));
    }
    ::freeifaddrs(list);
    return result;
}

bool isScanReply(const uint8_t* data, std::size_t size) {
    return size >= 16 && word(data) == broadcast::kMagic && word(data + 8) == broadcast::kScan &&
           word(data + 12) == broadcast::kScanAnswer;
}

error_text find_servers(uint16_t port, std::vector<std::string>& found,
                        const ScanSettings& settings) {
    found.clear();
    std::vector<Interface> interfaces = settings.interfaces().value_or(std::vector<Interface>{});
    if (interfaces.empty() || interfaces.front().name.empty()) {
        interfaces.assign(1, Interface{"dummy", 0, 0, INADDR_BROADCAST});
    }
    UdpSocket udp;
    if (!udp.open()) return std::string("Could not create socket");
    const int on = 1;
    if (::setsockopt(udp.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return std::string("UDP receive failed");
    uint8_t request[20];
    broadcast::scan_t(broadcast::kScanRequest).encode(std::span<uint8_t>(request, 16));
    broadcast::appendCrc(std::span<uint8_t>(request, sizeof request), 16);
    std::vector<std::string> heard;
    for (int round = 0; round < settings.rounds; ++round) {
        for (const Interface& i : interfaces) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = i.broadcast;
            if (::sendto(udp.fd(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to) < 0) {
                const int code = errno;
                // An unreachable network counts as sent.
                if (code != ENETUNREACH && code != EHOSTUNREACH)
                    return std::string(format_message("UDP send failed error code %i", code));
            }
        }
        for (int datagrams = 0; datagrams < kMaxDatagramsPerRound;) {
            struct pollfd p = {udp.fd(), POLLIN, 0};
            const int ready = ::poll(&p, 1, settings.silenceMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            ++datagrams;
            uint8_t buffer[kReceiveBuffer];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(udp.fd(), buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0 || !isScanReply(buffer, static_cast<std::size_t>(n))) continue;
            std::string address = dotted(from.sin_addr.s_addr);
            if (std::find(heard.begin(), heard.end(), address) == heard.end())
                heard.push_back(std::move(address));
        }
    }
    found = std::move(heard);
    return std::nullopt;
}

std::vector<std::string> scanServers(Ui& ui, uint16_t port, const ScanSettings& settings) {
    const int window = ui.showServiceWindow("Scanning for Kelvun Servers running at port " +
                                            std::to_string(port) + ". Please be patient.");
    std::vector<std::string> found;
    if (error_text e = find_servers(port, found, settings)) {
        ui.messageBox("Error scanning for Kelvun Servers:\n\n" + *e,
                      "Error scanning for Kelvun Servers", Icon::stop);
        ui.closeServiceWindow(window);
        return {};
    }
    ui.closeServiceWindow(window);
    return found;
}

}  // namespace kvconfig
