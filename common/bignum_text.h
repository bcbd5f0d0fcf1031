// Big numbers as hexadecimal and decimal texts, and their product: what the
// web runtime needs for session ids, links and numeric form fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/bignum.h"

namespace security {

// Lower-case hexadecimal of max(minDigits, 8 x words in use) digits, so a
// non-zero number shows whole words with leading zeros (1 gives 00000001)
// and zero gives minDigits zeros.
std::string toHexString(const BigNum& number, std::size_t minDigits);

// The product. An internal carry that lands on a used word is the assertion
// "Multiplication error in BigNum".
BigNum operator*(const BigNum& a, const BigNum& b);

// Decimal digits only (no sign, no blanks); the empty text gives zero. Any
// other character raises error::ENumeric "Cannot parse number in string".
BigNum fromString(std::string_view decimal);

// Sets number to the hexadecimal text (digits in either case); the empty text
// gives zero. Any other character raises error::EParseError "Could not parse
// hexstring", after which the number's value is of no use.
void fromHex(BigNum& number, std::string_view hex);

}  // namespace security
