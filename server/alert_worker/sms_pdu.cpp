/*
 * Builds the octets of a short message for PDU mode, with phone numbers packed as half-octets and
 * text as 7-bit codes. PhoneNumber checks its digits once, on construction, and then writes them
 * either as a recipient or as a service centre. SmsSubmit::encode appends header, recipient and
 * packed text to whatever the buffer already holds.
 */
#include "server/alert_worker/sms_pdu.h"

#include <array>
#include <cctype>

#include "common/errors.h"
#include "common/utf8.h"

namespace alertworker {

namespace {

// Values stop at 14, which leaves 15 free as the filler for an odd digit count; -1 marks a
// character that is no digit.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    switch (c) {
        case '*':
            return 10;
        case '#':
            return 11;
        case 'a':
        case 'A':
            return 12;
        case 'b':
        case 'B':
            return 13;
        case 'c':
        case 'C':
            return 14;
        default:
            return -1;
    }
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The default alphabet's positions that hold ASCII characters, in its order.
const std::array<uint8_t, 256>& gsmTable() {
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        // Unmapped characters become a blank; code 0 would show as "@".
        t.fill(32);
        t['@'] = 0;
        t['$'] = 2;
        t['\n'] = 10;
        t['\r'] = 13;
        t['_'] = 17;
        // The ranges leave out "$", which has its own position, 2, in this alphabet.
        for (int c = ' '; c <= '#'; ++c) t[c] = static_cast<uint8_t>(c);
        for (int c = '%'; c <= '?'; ++c) t[c] = static_cast<uint8_t>(c);
        for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c);
        for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c);
        t['['] = '(';
        t[']'] = ')';
        return t;
    }();
    return table;
}

}  // namespace

bool isPhoneDigit(char c) { return digitValue(c) >= 0; }

PhoneNumber::PhoneNumber(const std::string& text) {
    std::size_t i = 0;
    const auto skipSpace = [&] {
        while (i < text.size() && isSpace(text[i])) ++i;
    };
    skipSpace();
    bool international = false;
    if (i < text.size() && text[i] == '+') {
        international = true;
        ++i;
        skipSpace();
    }
    for (; i < text.size(); skipSpace()) {
        const int value = digitValue(text[i]);
        if (value < 0) throw error::EParseError(std::string("Illegal character: ") + text[i]);
        digits_.push_back(static_cast<uint8_t>(value));
        ++i;
    }
    if (digits_.size() > kMaxDigits)
        throw error::EParseError("Phone numbers must not exceed 20 digits");
    type_ = international ? kInternational : kNational;
}

// The length counts digits, and each pair is stored with its halves swapped: 1, 2, 3 gives length
// 3 and the octets 0x21, 0xF3.
void PhoneNumber::encode(Octets& out) const {
    if (type_ == 0) error::assertFail("encode() called on uninitialized PhoneNumber");
    out.push_back(static_cast<uint8_t>(digits_.size()));
    out.push_back(type_);
    for (std::size_t i = 0; i < digits_.size(); i += 2) {
        const uint8_t high = i + 1 < digits_.size() ? digits_[i + 1] : 0x0F;
        out.push_back(static_cast<uint8_t>(high << 4 | digits_[i]));
    }
}

Octets PhoneNumber::serviceCentre() const {
    Octets out;
    encode(out);
    // Here the length counts the octets after it, not the digits: for 12 digits it changes from 12
    // to 7, the type plus six pairs.
    out[0] = static_cast<uint8_t>(out.size() - 1);
    return out;
}

uint8_t gsmCode(unsigned char c) { return gsmTable()[c]; }

// Counts code points, the same unit encode turns into codes, so a two-byte letter counts once.
std::size_t septetCount(const std::string& text) { return utf8::length(text); }

void SmsSubmit::encode(Octets& out) const {
    out.push_back(0x01);
    out.push_back(0x00);
    recipient_.encode(out);
    out.push_back(0x00);
    out.push_back(0x00);
    // One septet per code point: an ASCII one through the alphabet, any
    // other (a letter the alphabet may not hold) a blank.
    std::vector<uint8_t> codes;
    for (std::size_t i = 0; i < text_.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text_[i]);
        if (i != 0 && utf8::isContinuation(c)) continue;
        codes.push_back(c < 0x80 ? gsmCode(c) : 32);
    }
    // This is the number of codes, not of packed octets.
    out.push_back(static_cast<uint8_t>(codes.size()));
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const unsigned s = i % 8;
        const unsigned c = codes[i];
        // The low bits of each code fill the free top bits of the previous octet. For "hi", 0x68
        // becomes 0xE8 and 0x34 follows. Every eighth code fits entirely into the previous octet,
        // so eight codes take seven octets.
        if (s != 0) out.back() = static_cast<uint8_t>(out.back() | ((c << (8 - s)) & 0xFF));
        if (s != 7) out.push_back(static_cast<uint8_t>(c >> s));
    }
}

}  // namespace alertworker
