// Base64 of RFC 4648 (the "+/" alphabet, "=" padding, one line): how BLOB
// values travel in the export document and on kelvun-tool's command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace porter {

std::string base64Encode(const std::vector<uint8_t>& bytes);

// The strict inverse: the length a multiple of four, padding only at the
// end. Anything else raises error::EParseError "Malformed Base64 text".
std::vector<uint8_t> base64Decode(std::string_view text);

}  // namespace porter
