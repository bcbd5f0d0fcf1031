// IPv4 addresses as texts: the dotted form of an address held as a number,
// the number of a dotted text, the address of a host name, and the name of
// this host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The four bytes of the address, most significant first, as decimal numbers
// joined by "." (0x0A000001 is 10.0.0.1).
std::string formatIPv4(uint32_t address);

// The address of a dotted text, (a << 24) + (b << 16) + (c << 8) + d. Each
// part is read by parseUnsigned, whose error passes through ("1.2.3.x"
// gives "Error parsing: \"x\""). A text of another number of parts, or
// with an empty part or a part above 255, raises error::EParseError
// "Malformed IP address: " and the text in double quotes: such a part
// would carry into its neighbour.
uint32_t parseIPv4(std::string_view text);

// The first IPv4 address of host for a stream socket (network order).
// Returns true, or false with the reason in error: the resolver's text, or
// "No address found" for an empty answer.
bool lookupIPv4(const std::string& host, uint32_t& address, std::string& error);

// The address (network order) that a text names: a dotted IPv4 address as
// inet_pton reads it (255.255.255.255 included), else the first IPv4
// address of the host of that name. No message on success; on failure the
// address is left alone and the message is "Error resolving \"<text>\": "
// and the system's text, or "No addresses found when resolving \"<text>\""
// when the name has no address.
std::optional<std::string> resolveIPv4(const std::string& text, uint32_t& address);

// True when the operating system wrote the host name into the buffer of
// size bytes (always terminated).
bool get_host_name(char* buffer, std::size_t size);
