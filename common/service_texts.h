// The texts of the network services that checks probe and of the results
// that the network checker reports for them.
#pragma once

#include <cstdint>
#include <string>

// The name of a service type: the network check types' names for 0 to 15
// (14 is printed "RPC"), "(Uninitialized)" for 16. Any other type raises
// error::EFatal "Unknown protocol printed (<type>)".
std::string serviceName(uint32_t type);

// The result of a network check whose stored port lies outside 1 to 65535:
// it was not probed.
constexpr int32_t kResultNotAPort = 10;

// The text of a network check's result code; "Undefined state in
// explanation" for a code outside 0 to 10.
std::string resultText(int32_t result);

// "Response in <replytime> ms" for the results that got an answer (codes 0,
// 1, 2 and 6), "No response." for all others.
std::string responseText(int32_t result, int32_t replytime);
