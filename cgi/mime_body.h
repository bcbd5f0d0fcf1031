// A parsed MIME entity as the form reader sees a posted multipart body: header
// fields (plain, or typed for the three fields the reader interprets) and
// bodies that hold either decoded content or their parts. These classes hold
// and print what the reader made; they never encode.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

// The codes are the values the reader stores; keywords are matched lower-case.
enum class TransferEncoding : int32_t {
    SevenBit = 1,  // also every keyword the table does not know
    EightBit = 2,
    Base64 = 3,
    Binary = 4,
    QuotedPrintable = 5,
};

enum class MediaType : int32_t {
    Multipart = 0,
    Message = 1,
    Image = 2,
    Text = 3,
    Audio = 4,
    Video = 5,
    Application = 6,
};

enum class MultipartSubtype : int32_t {
    Related = 0,
    Mixed = 1,
    Alternative = 2,
    Parallel = 3,
    Digest = 4,
    FormData = 5,
};

// Keyword lookups; false when the keyword is not in the table.
bool transferEncodingOf(std::string_view keyword, TransferEncoding& code);
bool mediaTypeOf(std::string_view keyword, MediaType& code);
bool multipartSubtypeOf(std::string_view keyword, MultipartSubtype& code);

class HeaderField {
  public:
    explicit HeaderField(std::string name) : name_(std::move(name)) {}
    virtual ~HeaderField() = default;
    // A dump for inspection; every line end is a line feed with a flush.
    virtual void write(std::ostream& out) const = 0;

    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

// A field the reader has no class of its own for: the value is everything
// after the colon, folded lines joined.
class BodyHeaderField : public HeaderField {
  public:
    BodyHeaderField(std::string name, std::string value)
        : HeaderField(std::move(name)), value_(std::move(value)) {}
    void write(std::ostream& out) const override;

    const std::string& value() const { return value_; }

  private:
    std::string value_;
};

// Keeps the raw value text beside the code it names.
class ContentTransferEncodingHeaderField : public BodyHeaderField {
  public:
    ContentTransferEncodingHeaderField(std::string name, std::string value,
                                       TransferEncoding encoding)
        : BodyHeaderField(std::move(name), std::move(value)), encoding_(encoding) {}

    TransferEncoding encoding() const { return encoding_; }

  private:
    TransferEncoding encoding_;
};

// A value before the first semicolon and name=value parameters after it.
// Parameter names keep their case and match exactly.
class ParameterHeaderField : public HeaderField {
  public:
    using Parameters = std::map<std::string, std::string>;

    ParameterHeaderField(std::string name, std::string value)
        : HeaderField(std::move(name)), value_(std::move(value)) {}
    void write(std::ostream& out) const override;

    const std::string& value() const { return value_; }
    void setValue(std::string value) { value_ = std::move(value); }

    const Parameters& parameters() const { return parameters_; }
    // The empty text when the parameter is absent.
    std::string parameter(const std::string& name) const;
    void setParameter(const std::string& name, std::string value);
    void setParameters(const Parameters& parameters) { parameters_ = parameters; }

  protected:
    void writeParameters(std::ostream& out) const;

  private:
    std::string value_;
    Parameters parameters_;
};

// value() holds the normalised "type/subtype" in lower case once the reader
// has set it, not the raw text.
class ContentTypeHeaderField : public ParameterHeaderField {
  public:
    ContentTypeHeaderField(std::string name, std::string value, MediaType mediaType,
                           std::string subtype)
        : ParameterHeaderField(std::move(name), std::move(value)),
          mediaType_(mediaType),
          subtype_(std::move(subtype)) {}
    void write(std::ostream& out) const override;

    MediaType mediaType() const { return mediaType_; }
    std::string subtype() const { return subtype_; }

  private:
    MediaType mediaType_;
    std::string subtype_;
};

class Body {
  public:
    // One field per name, in name order.
    using Headers = std::map<std::string, std::unique_ptr<HeaderField>>;

    Body() = default;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    virtual ~Body() = default;
    virtual void write(std::ostream& out) const = 0;

    const Headers& headers() const { return headers_; }
    // Stores the field under its name; one stored there before is deleted.
    void setHeader(std::unique_ptr<HeaderField> field);
    // setHeader for each, first to last: the last field of a name wins.
    void setHeaders(std::vector<std::unique_ptr<HeaderField>> fields);
    // The "content-disposition" field when it is a parameter field, else
    // null; the body keeps owning it.
    const ParameterHeaderField* findDisposition() const;

  protected:
    void writeHeaders(std::ostream& out) const;

  private:
    Headers headers_;
};

class StringBody : public Body {
  public:
    explicit StringBody(std::string content) : content_(std::move(content)) {}
    void write(std::ostream& out) const override;

    const std::string& content() const { return content_; }
    // Hands the content over, leaving the body empty: a large part is never
    // held twice.
    std::string takeContent() { return std::move(content_); }

  private:
    std::string content_;
};

class MultipartBody : public Body {
  public:
    explicit MultipartBody(MultipartSubtype subtype) : subtype_(subtype) {}
    void write(std::ostream& out) const override;

    MultipartSubtype subtype() const { return subtype_; }
    const std::vector<std::unique_ptr<Body>>& parts() const { return parts_; }
    void addPart(std::unique_ptr<Body> part) { parts_.push_back(std::move(part)); }
    const std::string& preamble() const { return preamble_; }
    void setPreamble(std::string text) { preamble_ = std::move(text); }
    // Text after the close delimiter; the reader never fills it.
    const std::string& epilogue() const { return epilogue_; }

  private:
    MultipartSubtype subtype_;
    std::vector<std::unique_ptr<Body>> parts_;
    std::string preamble_;
    std::string epilogue_;
};

}  // namespace mime
