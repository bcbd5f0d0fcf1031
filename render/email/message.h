// An outgoing e-mail: its date and a new Message-ID, sender (qualified with
// the host's full name when it has no domain), recipients, subject, extra
// headers and a tree
// of MIME parts, streamed into the SMTP data phase while it is written (no
// message is assembled in memory). All lines end CR LF. The subject and the
// header values are folded at blanks near 78 characters; text that is not
// ASCII, or a word too long for the 998-character limit of a mail line, goes
// out as UTF-8 encoded words. Every multipart numbers its boundary while its Content-Type is
// written, so writing a message twice numbers its multiparts again from 2.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "render/email/transfer_encoding.h"

namespace email {

// The host's name as its resolver gives it in full ("mail.example.org"),
// the bare host name when it gives none.
std::string hostFullName();
// A sender address without a domain ("root") with the host's full name as
// its domain; any other unchanged.
std::string qualifiedSender(const std::string& address);
// The date of a Date: header, RFC 5322's form in local time with its offset
// ("Thu, 31 Dec 2026 04:13:43 +0000").
std::string dateHeaderText(int64_t seconds);
// A Message-ID: header's value, new for every call.
std::string newMessageId();

// The value of an attachment's Content-Disposition: "attachment;", a line
// break and tab, then the name with its control characters (below 32, and
// DEL) written as blanks, as the subject's are: filename="name" for a name
// of printable ASCII without quotes or backslashes; any other name (UTF-8,
// say) as RFC 2231's filename*=UTF-8''... with its other bytes %-encoded,
// continued over numbered parameters (filename*0*=, filename*1*= ...) on
// lines of their own when it is long.
std::string attachmentDisposition(const std::string& fileName);
// A content id as the Content-ID header gives it: of ASCII only, every
// byte outside the letters, digits and "!#$&'*+-./=?^_`{|}~@" written as
// "%" and two upper-case hex digits ("%" itself too), so that an id of
// such bytes alone is written unchanged.
std::string asciiContentId(const std::string& id);

// One address, kept as given; it is written lower-cased, local part too.
class Address {
  public:
    explicit Address(std::string text) : text_(std::move(text)) {}
    virtual ~Address() = default;
    // "<" + address() + ">"
    virtual std::string headerText() const;
    virtual std::string address() const;
    // The text as given.
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

class MimeBody {
  public:
    virtual ~MimeBody() = default;
    virtual void setContentId(const std::string& id) { contentId_ = id; }
    virtual std::string contentId() const { return contentId_; }
    virtual std::string transferEncoding() const { return "7bit"; }
    virtual std::string disposition() const { return std::string(); }
    // The value of the part's Content-Type header; a multipart takes its
    // number from counter here.
    virtual std::string contentType(const std::string& stem, int32_t& counter) = 0;
    virtual void write(std::ostream& stream, const std::string& stem, int32_t& counter) = 0;

  private:
    std::string contentId_;
};

// A leaf part whose content is encoded while writeContent writes it.
class UnstructuredMimeBody : public MimeBody {
  public:
    UnstructuredMimeBody(std::string contentType, const ContentTransferEncoding& encoding,
                         const std::string& contentId, std::string disposition);

    std::string transferEncoding() const override { return encoding_->name(); }
    std::string disposition() const override { return disposition_; }
    std::string contentType(const std::string& stem, int32_t& counter) override;
    void write(std::ostream& stream, const std::string& stem, int32_t& counter) override;
    // The raw content.
    virtual void writeContent(std::ostream& stream) = 0;

  private:
    const ContentTransferEncoding* encoding_;
    std::string contentType_;
    std::string disposition_;
};

// Bytes attached under a file name; they are not copied and must outlive
// the message.
class DataMimeBody : public UnstructuredMimeBody {
  public:
    DataMimeBody(const void* data, int32_t size, const std::string& contentId,
                 const std::string& fileName, std::string contentType,
                 const ContentTransferEncoding& encoding);
    void writeContent(std::ostream& stream) override;

  private:
    const char* data_;
    int32_t size_;
};

class MimeMultipart : public MimeBody {
  public:
    enum Kind { Mixed = 0, Alternative = 1, Related = 2 };

    explicit MimeMultipart(Kind kind) : kind_(kind) {}
    // Appends a part; one appended while an earlier part is being written is
    // written too.
    void add(std::unique_ptr<MimeBody> part) { parts_.push_back(std::move(part)); }
    std::string contentType(const std::string& stem, int32_t& counter) override;
    void write(std::ostream& stream, const std::string& stem, int32_t& counter) override;

  private:
    std::string boundary(const std::string& stem) const;

    Kind kind_;
    int32_t number_ = 0;
    std::vector<std::unique_ptr<MimeBody>> parts_;
};

class Message {
  public:
    void setFrom(std::unique_ptr<Address> sender) { from_ = std::move(sender); }
    const Address* from() const { return from_.get(); }
    void addTo(std::unique_ptr<Address> recipient) { to_.push_back(std::move(recipient)); }
    const std::vector<std::unique_ptr<Address>>& to() const { return to_; }
    // Takes the recipient at index out of the list; the later ones move up.
    std::unique_ptr<Address> removeTo(size_t index);
    // Control characters of the subject are written as blanks, so that it
    // stays one header field.
    void setSubject(const std::string& subject) { subject_ = subject; }
    // Sets the header "X-" + name, replacing an earlier value; each line
    // feed of the value starts a continuation line. A name that is not
    // printable ASCII without ":" raises error::ERange.
    void setHeader(const std::string& name, const std::string& value);
    void setBody(std::unique_ptr<MimeBody> body) { body_ = std::move(body); }

    // Needs the sender and the body set.
    void write(std::ostream& stream);

  private:
    std::string stem_;
    std::unique_ptr<Address> from_;
    std::vector<std::unique_ptr<Address>> to_;
    std::unique_ptr<MimeBody> body_;
    std::string subject_;
    std::map<std::string, std::string> headers_;
};

}  // namespace email
