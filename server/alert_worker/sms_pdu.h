// Phone numbers as users type them, and the octets of one SMS-SUBMIT
// message (GSM 03.40) with its text packed in the GSM 03.38 7-bit default
// alphabet, as a modem in PDU mode takes them (as hexadecimal text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace alertworker {

using Octets = std::vector<uint8_t>;

// The characters a phone number may hold besides blanks: what
// PhoneNumber parses ("+" only first).
bool isPhoneDigit(char c);

class PhoneNumber {
  public:
    static constexpr std::size_t kMaxDigits = 20;
    static constexpr uint8_t kInternational = 0x91;
    static constexpr uint8_t kNational = 0xA1;

    PhoneNumber() = default;
    // White space is skipped everywhere; a leading "+" makes the number
    // international. error::EParseError "Illegal character: " + the
    // character, or "Phone numbers must not exceed 20 digits".
    explicit PhoneNumber(const std::string& text);

    // The address field: digit count, type of address, the digits as
    // semi-octets (low nibble first, an odd count filled with F). An
    // unparsed number is an assertion failure.
    void encode(Octets& out) const;
    // The service centre's form: as encode, but the first octet counts the
    // octets that follow it.
    Octets serviceCentre() const;

    uint8_t typeOfAddress() const { return type_; }
    // 0 to 9, then 10 "*", 11 "#", 12 to 14 "a" to "c".
    const std::vector<uint8_t>& digits() const { return digits_; }

  private:
    uint8_t type_ = 0;
    std::vector<uint8_t> digits_;
};

// The GSM code of an ASCII byte: its position in the default alphabet
// where that position holds the same ASCII character, "[" and "]" as "("
// and ")", anything else 32 (a blank).
uint8_t gsmCode(unsigned char c);

// The number of septets the text takes: one per UTF-8 code point.
std::size_t septetCount(const std::string& text);

class SmsSubmit {
  public:
    SmsSubmit(PhoneNumber recipient, std::string text)
        : recipient_(std::move(recipient)), text_(std::move(text)) {}
    // Appends first octet, message reference, the recipient, protocol
    // identifier, data coding, the septet count and the packed text.
    void encode(Octets& out) const;

  private:
    PhoneNumber recipient_;
    std::string text_;
};

}  // namespace alertworker
