#include "server/netcheck/dns_check.h"

#include <cstring>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "common/port_number.h"
#include "common/service_texts.h"
#include "common/text_parse.h"
#include "server/netcheck/dns_codec.h"

namespace netcheck {

namespace {

constexpr uint32_t kDnsHost = 518;
constexpr uint32_t kDnsIp = 519;

constexpr int32_t kCouldNotSend = 3;
constexpr int32_t kBadReply = 6;

constexpr std::size_t kHeaderSize = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kClassIn = 1;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void write16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

DNSNetCheck::DNSNetCheck(Loop& loop, ParentHandler& parent, const remcheck::remcheck_conf& conf)
    : NetCheck(loop, parent, conf) {}

void DNSNetCheck::start() {
    queryName = stringProperty(kDnsHost, netcheck_dns_default_name);
    expected = stringProperty(kDnsIp, "");
    try {
        udp = std::make_unique<io::UDPClientSocket>(kDnsBufferSize);
    } catch (const error::Exception& e) {
        // Out of descriptors, say: this check cannot send, the others go on.
        log_message("DNS: " + e.text());
        reportResult(kCouldNotSend);
        return;
    }
    udp->name = "DNS check";
    loop.add(&udp->sender, this);
    log_message("Will wait for output to become ready", kDebug);
}

void DNSNetCheck::handleIo(io::Selectable* ready) {
    if (ready == &udp->sender) {
        if (!sent) {
            sendQuery();
            return;
        }
        log_message("DNS: request sent, will wait for reply", kDebug);
        loop.remove(&udp->sender);
        sent = false;
        loop.add(&udp->receiver, this);
        return;
    }
    if (ready == &udp->receiver) receiveAnswer();
}

void DNSNetCheck::sendQuery() {
    log_message("Sending DNS request", kDebug);
    loop.remove(&udp->sender);
    // As for a TCP check: a stored port past 16 bits is not asked.
    const std::optional<uint16_t> port = ports::portOf(conf.port);
    if (!port) {
        log_message(ports::notAPortText(conf.port));
        reportResult(kResultNotAPort);
        return;
    }
    io::UDPAddress peer;
    peer.address = conf.addr.addr;
    peer.port = *port;
    udp->sender.setPeer(peer);
    char* space = nullptr;
    std::size_t room = 0;
    try {
        room = udp->sender.writeBegin(space);
    } catch (const error::Exception& e) {
        log_message("writeBegin fails: " + e.text());
        reportResult(kCouldNotSend);
        return;
    }
    if (room < kHeaderSize) error::assertFail("buf_size too small");
    uint8_t* out = reinterpret_cast<uint8_t*>(space);
    std::memset(out, 0, kHeaderSize);
    write16(out, kDnsQueryId);
    write16(out + 2, 0x0100);
    write16(out + 4, 1);
    uint8_t* end = nullptr;
    try {
        end = writeDnsQuestion(out + kHeaderSize, out + room, queryName, kTypeA, kClassIn);
    } catch (const EDnsError& e) {
        log_message("DNS: could not write the request: " + e.text());
        reportResult(kCouldNotSend);
        return;
    }
    timer.restart();
    udp->sender.writeCommit(static_cast<std::size_t>(end - out));
    sent = true;
    loop.add(&udp->sender, this);
}

void DNSNetCheck::receiveAnswer() {
    log_message("Reading DNS server reply", kDebug);
    loop.remove(&udp->receiver);
    std::vector<uint8_t> datagram;
    try {
        const char* data = nullptr;
        const std::size_t n = udp->receiver.readBegin(data);
        datagram.assign(data, data + n);
        udp->receiver.readCommit(n);
    } catch (const error::Exception& e) {
        log_message("readBegin fails: " + e.text());
        reportResult(kCouldNotSend);
        return;
    }
    if (datagram.size() < kHeaderSize) {
        log_message("Bad reply from dns server (length)");
        reportResult(kBadReply);
        return;
    }
    if (read16(datagram.data()) != kDnsQueryId) {
        log_message("Will wait for next reply", kDebug);
        loop.add(&udp->receiver, this);
        return;
    }
    judge(datagram.data(), datagram.size());
}

void DNSNetCheck::judge(const uint8_t* data, std::size_t size) {
    const uint16_t flags = read16(data + 2);
    if ((flags & 0x8000) == 0 || (flags & 0x000f) != 0) {
        log_message("Bad reply from dns server (flags)");
        reportResult(kBadReply);
        return;
    }
    std::string wanted = queryName;
    if (wanted.empty() || wanted.back() != '.') wanted += '.';
    std::string address;
    bool found = false;
    const uint8_t* end = data + size;
    try {
        const uint8_t* pos = data + kHeaderSize;
        for (uint16_t i = read16(data + 4); i > 0; --i) pos = skipDnsQuestion(data, pos, end);
        const uint32_t answers = read16(data + 6);
        const uint32_t records = answers + read16(data + 8) + read16(data + 10);
        for (uint32_t i = 0; i < records; ++i) {
            dns_record_t record;
            pos = readDnsRecord(data, pos, end, record);
            if (i >= answers || record.class_ != kClassIn || record.name != wanted) continue;
            if (record.type == kTypeA) {
                address = record.data;
                found = true;
            } else if (record.type == kTypeCname) {
                wanted = record.data;
            }
        }
    } catch (const EDnsError& e) {
        log_message("Bad reply from dns server: " + e.text());
        reportResult(kBadReply);
        return;
    }
    if (!found) {
        log_message("Bad reply from dns server");
        reportResult(kBadReply);
        return;
    }
    std::string text;
    for (char c : address) {
        if (!text.empty()) text += '.';
        text += std::to_string(static_cast<unsigned char>(c));
    }
    if (!expected.empty()) {
        bool listed = false;
        for (const std::string& piece : splitToList(expected, ", ;:", false))
            if (piece == text) listed = true;
        if (!listed) {
            log_message("Bad reply from dns server (tokens)");
            reportResult(kBadReply);
            return;
        }
    }
    reportSuccess();
}

}  // namespace netcheck
