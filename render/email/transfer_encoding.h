// Output filters that make bytes mail-safe while they are written: the two
// content transfer encodings of MIME parts (Base64 and quoted-printable) and
// the dot-stuffing of the SMTP data phase. Each buffer has no put area, so
// every byte reaches overflow and the encoded text is never held as a whole;
// its destructor writes the closing characters, so it must be destroyed
// before anything else goes to the target stream.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace email {

// The encoding a body part names; it also makes the matching stream buffer.
class ContentTransferEncoding {
public:
    virtual ~ContentTransferEncoding() = default;
    // The value of the Content-Transfer-Encoding header.
    virtual const std::string& name() const = 0;
    // A new buffer writing the encoded form of what it gets into target.
    virtual std::unique_ptr<std::streambuf> makeStreambuf(std::ostream& target) const = 0;
};

class Base64Encoding : public ContentTransferEncoding {
public:
    const std::string& name() const override;
    std::unique_ptr<std::streambuf> makeStreambuf(std::ostream& target) const override;
};

class QuotedPrintableEncoding : public ContentTransferEncoding {
public:
    const std::string& name() const override;
    std::unique_ptr<std::streambuf> makeStreambuf(std::ostream& target) const override;
};

// The two shared encodings; body parts point at them and never delete them.
extern const Base64Encoding base64;
extern const QuotedPrintableEncoding quotedPrintable;

// Base64 in lines of 76 characters ending CR LF. A padded last group is
// followed by CR LF, and by one more when its line held other groups.
class Base64Streambuf : public std::streambuf {
public:
    explicit Base64Streambuf(std::ostream& target) : target_(&target) {}
    ~Base64Streambuf() override;

protected:
    int_type overflow(int_type c) override;

private:
    void writeGroups(int groups);

    std::ostream* target_;
    int32_t pending_ = 0;
    int32_t accumulator_ = 0;
    int32_t lineLength_ = 0;
};

// Quoted-printable: CR is dropped and LF becomes a hard CR LF; white space is
// escaped only before a line end or at the end of the data; a soft break
// "=\r\n" keeps every line at 75 characters before it. Data that does not
// end with a line feed ends with a soft break.
class QuotingStreambuf : public std::streambuf {
public:
    explicit QuotingStreambuf(std::ostream& target) : target_(&target) {}
    ~QuotingStreambuf() override;

protected:
    int_type overflow(int_type c) override;

private:
    void writeLiteral(unsigned char c);
    void writeEscape(unsigned char c);
    void makeRoom(int32_t width);

    std::ostream* target_;
    int32_t lineLength_ = 0;
    unsigned char pendingBlank_ = 0;
};

}  // namespace email

// Doubles a "." at the start of the data and after every line feed, so that
// no line of the mail reads as the end of the data phase. Adds no line ends.
class SmtpEscapeStreambuf : public std::streambuf {
public:
    explicit SmtpEscapeStreambuf(std::ostream& target) : target_(&target) {}

protected:
    int_type overflow(int_type c) override;

private:
    std::ostream* target_;
    bool lineStart_ = true;
};
