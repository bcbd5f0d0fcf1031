/*
 * Encodes bytes one at a time as Base64, quoted-printable or dot-stuffed SMTP data. The encoding
 * objects hold no state and act as factories; each buffer they make carries the state of a single
 * body. Both encoders hold back what they cannot write yet, an unfinished group of three bytes or
 * a blank, and settle it in the destructor.
 */
#include "render/email/transfer_encoding.h"

namespace email {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";
// Characters of a line before its soft break (or, for Base64, its CR LF).
constexpr int32_t kLineLimit = 75;

}  // namespace

const Base64Encoding base64;
const QuotedPrintableEncoding quotedPrintable;

const std::string& Base64Encoding::name() const {
    static const std::string kName = "base64";
    return kName;
}

std::unique_ptr<std::streambuf> Base64Encoding::makeStreambuf(std::ostream& target) const {
    return std::make_unique<Base64Streambuf>(target);
}

const std::string& QuotedPrintableEncoding::name() const {
    static const std::string kName = "quoted-printable";
    return kName;
}

std::unique_ptr<std::streambuf> QuotedPrintableEncoding::makeStreambuf(
    std::ostream& target) const {
    return std::make_unique<QuotingStreambuf>(target);
}

// Writes the accumulator six bits at a time from the top: four groups use the shifts 18, 12, 6 and
// 0.
void Base64Streambuf::writeGroups(int groups) {
    for (int i = 0; i < groups; ++i) {
        const int shift = 6 * (groups - 1 - i);
        target_->put(kBase64Alphabet[(accumulator_ >> shift) & 0x3f]);
    }
}

Base64Streambuf::int_type Base64Streambuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return c;
    accumulator_ = (accumulator_ << 8) | static_cast<unsigned char>(traits_type::to_char_type(c));
    if (++pending_ == 3) {
        writeGroups(4);
        lineLength_ += 4;
        // The length grows by 4, so it first passes 75 at 76, after 57 input bytes.
        if (lineLength_ > kLineLimit) {
            *target_ << "\r\n";
            lineLength_ = 0;
        }
        pending_ = 0;
        accumulator_ = 0;
    }
    return c;
}

Base64Streambuf::~Base64Streambuf() {
    // One byte left over is padded with four zero bits to make two characters, so "M" ends as
    // "TQ=="; two bytes need two zero bits and make three characters.
    if (pending_ == 1) {
        accumulator_ <<= 4;
        writeGroups(2);
        *target_ << "==\r\n";
    } else if (pending_ == 2) {
        accumulator_ <<= 2;
        writeGroups(3);
        *target_ << "=\r\n";
    }
    if (lineLength_ != 0) *target_ << "\r\n";
}

// Callers reserve the full width before writing, so an escape is never split: at 73 an escape
// would reach 76, so the soft break comes first and the new line counts 3.
void QuotingStreambuf::makeRoom(int32_t width) {
    lineLength_ += width;
    if (lineLength_ > kLineLimit) {
        *target_ << "=\r\n";
        lineLength_ = width;
    }
}

void QuotingStreambuf::writeLiteral(unsigned char c) {
    makeRoom(1);
    target_->put(static_cast<char>(c));
}

void QuotingStreambuf::writeEscape(unsigned char c) {
    makeRoom(3);
    target_->put('=');
    target_->put(kHexDigits[c >> 4]);
    target_->put(kHexDigits[c & 0xf]);
}

QuotingStreambuf::int_type QuotingStreambuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return ch;
    const unsigned char c = static_cast<unsigned char>(traits_type::to_char_type(ch));
    if (c == '\r') return ch;
    if (c == '\n') {
        // Mail transport may strip white space at a line end, so a blank is held until the next
        // character shows whether it needs escaping.
        if (pendingBlank_ != 0) {
            writeEscape(pendingBlank_);
            pendingBlank_ = 0;
        }
        *target_ << "\r\n";
        lineLength_ = 0;
        return ch;
    }
    if (pendingBlank_ != 0) {
        writeLiteral(pendingBlank_);
        pendingBlank_ = 0;
    }
    if (c == ' ' || c == '\t')
        pendingBlank_ = c;
    else if (c >= 33 && c <= 126 && c != '=')
        writeLiteral(c);
    else
        writeEscape(c);
    return ch;
}

QuotingStreambuf::~QuotingStreambuf() {
    if (pendingBlank_ != 0) writeEscape(pendingBlank_);
    // The soft break closes the line without adding a line feed to the decoded text.
    if (lineLength_ != 0) *target_ << "=\r\n";
}

}  // namespace email

SmtpEscapeStreambuf::int_type SmtpEscapeStreambuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return ch;
    const char c = traits_type::to_char_type(ch);
    // The flag outlives a single write, so a dot is doubled even when its line feed came with an
    // earlier one.
    if (lineStart_ && c == '.') target_->put('.');
    target_->put(c);
    lineStart_ = c == '\n';
    return ch;
}
