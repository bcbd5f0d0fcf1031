// The property flag word: one unsigned 32-bit word per property schema,
// fixed when the class schema builds it. Clients read the same bits in every
// value the server sends, with a value marker added; the client protocol
// packs a value's type code into bits 0 to 16 of that word, so those bits
// stay clear, and bits 23 to 29 are unused.
//
//   bit  value       name           rule
//   17   0x20000     const_         the value never changes once the object exists
//   18   0x40000     nullable       null is an allowed value
//   19   0x80000     computed       the server keeps the value; clients never send it
//   20   0x100000    disabled       the action offered is not available (clients only)
//   21   0x200000    noInherit      never taken from the inheritance parent
//   22   0x400000    primaryKey     part of the class's key, unique among siblings
//
// Value markers, in the flags of a value only (never in a schema's word):
//
//   30   0x40000000  explicitValue  with inherited: store the value as given,
//                                   marked inherited
//   31   0x80000000  inherited      the value is the parent's; in a request
//                                   without explicitValue, an inherit request
#pragma once

#include <cstdint>

namespace dbcache::pflag {

inline constexpr uint32_t const_ = 0x20000;
inline constexpr uint32_t nullable = 0x40000;
inline constexpr uint32_t computed = 0x80000;
inline constexpr uint32_t disabled = 0x100000;
inline constexpr uint32_t noInherit = 0x200000;
inline constexpr uint32_t primaryKey = 0x400000;

inline constexpr uint32_t explicitValue = 0x40000000;
inline constexpr uint32_t inherited = 0x80000000;

// Every bit a schema's word may carry, and the two markers.
inline constexpr uint32_t schemaBits =
    const_ | nullable | computed | disabled | noInherit | primaryKey;
inline constexpr uint32_t markerBits = explicitValue | inherited;

}  // namespace dbcache::pflag
