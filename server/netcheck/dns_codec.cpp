#include "server/netcheck/dns_codec.h"

#include "common/text_parse.h"

namespace netcheck {

namespace {

constexpr const char* kBeyondEnd = "Read beyond end of DNS datagram";

[[noreturn]] void beyondEnd() { throw EDnsError(kBeyondEnd); }

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint8_t* write16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}

bool isNameType(uint32_t type) {
    switch (type) {
        case 2:
        case 3:
        case 4:
        case 5:
        case 7:
        case 8:
        case 9:
        case 12:
            return true;
        default:
            return false;
    }
}

}  // namespace

uint8_t* writeDnsQuestion(uint8_t* pos, uint8_t* end, std::string_view name, uint16_t type,
                          uint16_t qclass) {
    if (name.size() > kDnsNameMax) throw EDnsError("DNS name too long");
    for (const std::string& label : splitToList(name, '.', false)) {
        if (label.size() > kDnsLabelMax) throw EDnsError("DNS label too long");
        if (end - pos < static_cast<ptrdiff_t>(label.size() + 1)) {
            throw EDnsError("Not enough buffer space");
        }
        *pos++ = static_cast<uint8_t>(label.size());
        for (char c : label) *pos++ = static_cast<uint8_t>(c);
    }
    if (end - pos < 5) throw EDnsError("Not enough buffer space");
    *pos++ = 0;
    pos = write16(pos, type);
    return write16(pos, qclass);
}

const uint8_t* skipDnsQuestion(const uint8_t*, const uint8_t* pos, const uint8_t* end) {
    for (;;) {
        if (pos >= end) beyondEnd();
        const uint8_t b = *pos;
        if (b == 0) {
            ++pos;
            break;
        }
        if (b >= 192) {
            if (end - pos < 2) beyondEnd();
            pos += 2;
            break;
        }
        if (b >= 64) {
            ++pos;
            continue;
        }
        if (end - pos < 1 + b) beyondEnd();
        pos += 1 + b;
    }
    if (end - pos < 4) beyondEnd();
    return pos + 4;
}

const uint8_t* readDnsName(const uint8_t* start, const uint8_t* pos, const uint8_t* end,
                           std::string& result) {
    // Following a pointer appends the name it names in place; the name's
    // own end is right after the first pointer.
    const uint8_t* after = nullptr;
    int pointers = 0;
    while (pos < end) {
        const uint8_t b = *pos;
        if (b == 0) return after != nullptr ? after : pos + 1;
        if (b >= 192) {
            if (end - pos < 2) beyondEnd();
            const uint16_t offset = read16(pos) & 0x3fff;
            if (offset >= end - start) beyondEnd();
            if (++pointers > kDnsPointerMax) beyondEnd();
            if (after == nullptr) after = pos + 2;
            pos = start + offset;
            continue;
        }
        if (b >= 64) {
            ++pos;
            continue;
        }
        if (end - pos < 1 + b) beyondEnd();
        result.append(reinterpret_cast<const char*>(pos + 1), b);
        result += '.';
        pos += 1 + b;
    }
    beyondEnd();
}

const uint8_t* readDnsRecord(const uint8_t* start, const uint8_t* pos, const uint8_t* end,
                             dns_record_t& record) {
    pos = readDnsName(start, pos, end, record.name);
    if (end - pos < 10) beyondEnd();
    record.type = read16(pos);
    record.class_ = read16(pos + 2);
    record.ttl = static_cast<uint32_t>(read16(pos + 4)) << 16 | read16(pos + 6);
    const uint16_t length = read16(pos + 8);
    pos += 10;
    if (length > kDnsDataMax || end - pos < length) beyondEnd();
    if (isNameType(record.type)) {
        // The name may run on past the data by its pointers: the datagram
        // is its limit, not the data length.
        readDnsName(start, pos, end, record.data);
    } else {
        record.data.assign(reinterpret_cast<const char*>(pos), length);
    }
    return pos + length;
}

}  // namespace netcheck
