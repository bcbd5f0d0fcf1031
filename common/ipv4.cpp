/*
 * Converts IPv4 addresses to and from dotted text and resolves host names through the system.
 * parseIPv4 tries a one-pass reader first and falls back to splitting the text, which also
 * produces the errors. Its numbers, like those formatIPv4 takes, hold the first byte highest,
 * whereas lookupIPv4 and resolveIPv4 give network order, so a resolved address needs ntohl before
 * it is formatted.
 */
#include "common/ipv4.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/errors.h"
#include "common/text.h"

namespace {

[[noreturn]] void malformed(std::string_view text) {
    throw error::EParseError("Malformed IP address: \"" + std::string(text) + "\"");
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The common text read in one pass: four runs of one to three digits, each
// at most 255, joined by dots. False for any other text, which the general
// reader then takes apart; both agree wherever this one succeeds.
bool readPlainDotted(std::string_view text, uint32_t& address) {
    uint32_t value = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        std::size_t start = i;
        uint32_t byte = 0;
        // A fourth digit stops the run and then fails the test for a dot or the end, so
        // "0001.2.3.4" is left to the general reader.
        while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9')
            byte = byte * 10 + uint32_t(text[i++] - '0');
        if (i == start || byte > 255) return false;
        value = value << 8 | byte;
    }
    if (i != text.size()) return false;
    // Written only once the whole text has matched, so a false return leaves the caller's address
    // untouched.
    address = value;
    return true;
}

// lookupIPv4's text for a name without an address.
constexpr std::string_view kNoAddress = "No address found";

}  // namespace

std::string formatIPv4(uint32_t address) {
    // At most 15 characters: the text stays in the string's own buffer.
    char text[16];
    char* p = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned byte = (address >> shift) & 0xFF;
        if (byte >= 100) *p++ = char('0' + byte / 100);
        // The test is on the whole byte, not on the tens digit, so the middle zero of 205 is kept.
        if (byte >= 10) *p++ = char('0' + byte / 10 % 10);
        *p++ = char('0' + byte % 10);
        if (shift != 0) *p++ = '.';
    }
    return std::string(text, std::size_t(p - text));
}

uint32_t parseIPv4(std::string_view text) {
    uint32_t address = 0;
    if (readPlainDotted(text, address)) return address;
    std::string_view parts[4];
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        // Tested before the store, so a fifth part is refused instead of being written past the
        // array.
        if (count == 4) malformed(text);
        parts[count++] = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 4) malformed(text);
    for (std::string_view part : parts) {
        if (part.empty()) malformed(text);
        uint32_t byte = parseUnsigned(part);
        if (byte > 255) malformed(text);
        address = address << 8 | byte;
    }
    return address;
}

bool lookupIPv4(const std::string& host, uint32_t& address, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // Saved at once, because later calls may change errno; it has a meaning only when rc is
    // EAI_SYSTEM.
    int lookup_errno = errno;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(rc == 0 ? found : nullptr,
                                                              &::freeaddrinfo);
    if (rc != 0) {
        error = rc == EAI_SYSTEM ? error::systemErrorText(lookup_errno)
                                 : std::string(::gai_strerror(rc));
        return false;
    }
    if (list == nullptr || list->ai_addr == nullptr) {
        error = std::string(kNoAddress);
        return false;
    }
    // The cast holds because the hints admit AF_INET results only.
    address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    return true;
}

std::optional<std::string> resolveIPv4(const std::string& text, uint32_t& address) {
    in_addr dotted{};
    if (::inet_pton(AF_INET, text.c_str(), &dotted) == 1) {
        address = dotted.s_addr;
        return std::nullopt;
    }
    // A separate variable keeps address unchanged when the lookup fails.
    uint32_t found = 0;
    std::string error;
    if (!lookupIPv4(text, found, error)) {
        if (error == kNoAddress) return "No addresses found when resolving " + quoted(text);
        return "Error resolving " + quoted(text) + ": " + error;
    }
    address = found;
    return std::nullopt;
}

bool get_host_name(char* buffer, std::size_t size) {
    // With a size of 0 the index size - 1 below would wrap.
    if (size == 0) return false;
    if (::gethostname(buffer, size) != 0) return false;
    // POSIX does not say whether a name cut to fit is terminated, so the last byte is set here.
    buffer[size - 1] = '\0';
    return true;
}
