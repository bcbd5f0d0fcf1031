#include "render/email/message.h"

#include "common/banner.h"
#include "common/text.h"

namespace email {

namespace {

// Mails declare the charset of the system's own texts.
constexpr char kCharset[] = "UTF-8";

const char* const kPreamble =
    "Your email program does not understand MIME format.\r\n"
    "You can edit your Kelvun alert path to use plain-text only,\r\n"
    "or your could upgrade your mail reader in order to read\r\n"
    "this mail.\r\n\r\n";

std::string blankControls(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) c = ' ';
    }
    return out;
}

}  // namespace

std::string Address::headerText() const { return "<" + address() + ">"; }

std::string Address::address() const { return toLower(text_); }

UnstructuredMimeBody::UnstructuredMimeBody(std::string contentType,
                                           const ContentTransferEncoding& encoding,
                                           const std::string& contentId, std::string disposition)
    : encoding_(&encoding),
      contentType_(std::move(contentType)),
      disposition_(std::move(disposition)) {
    setContentId(contentId);
}

std::string UnstructuredMimeBody::contentType(const std::string&, int32_t&) {
    return contentType_ + ";\r\n\tcharset=\"" + kCharset + "\"";
}

void UnstructuredMimeBody::write(std::ostream& stream, const std::string&, int32_t&) {
    std::unique_ptr<std::streambuf> buffer = encoding_->makeStreambuf(stream);
    std::ostream encoded(buffer.get());
    writeContent(encoded);
    encoded.flush();
    // Destroying the buffer writes the encoding's closing characters.
    buffer.reset();
}

DataMimeBody::DataMimeBody(const void* data, int32_t size, const std::string& contentId,
                           const std::string& fileName, std::string contentType,
                           const ContentTransferEncoding& encoding)
    : UnstructuredMimeBody(std::move(contentType), encoding, contentId,
                           "attachment;\r\n\tfilename=\"" + fileName + "\""),
      data_(static_cast<const char*>(data)),
      size_(size) {}

void DataMimeBody::writeContent(std::ostream& stream) {
    if (size_ > 0) stream.write(data_, size_);
}

std::string MimeMultipart::boundary(const std::string& stem) const {
    return "---------_=_" + stem + "." + std::to_string(number_);
}

std::string MimeMultipart::contentType(const std::string& stem, int32_t& counter) {
    number_ = ++counter;
    switch (kind_) {
        case Mixed:
            return "multipart/mixed;\r\n\tboundary=\"" + boundary(stem) + "\"";
        case Alternative:
            return "multipart/alternative;\r\n\tboundary=\"" + boundary(stem) + "\"";
        case Related:
            break;
    }
    return "multipart/related;\r\n\ttype=\"multipart/alternative\";\r\n\tboundary=\"" +
           boundary(stem) + "\"";
}

void MimeMultipart::write(std::ostream& stream, const std::string& stem, int32_t& counter) {
    stream << kPreamble;
    const std::string delimiter = "--" + boundary(stem);
    // By index: a part written here may append further parts.
    for (size_t i = 0; i < parts_.size(); ++i) {
        MimeBody& part = *parts_[i];
        stream << delimiter << "\r\n";
        stream << "Content-Type: " << part.contentType(stem, counter) << "\r\n";
        stream << "Content-Transfer-Encoding: " << part.transferEncoding() << "\r\n";
        const std::string disposition = part.disposition();
        if (!disposition.empty()) stream << "Content-Disposition: " << disposition << "\r\n";
        const std::string id = part.contentId();
        if (!id.empty()) stream << "Content-ID: <" << id << ">\r\n";
        stream << "\r\n";
        part.write(stream, stem, counter);
        stream << "\r\n";
    }
    stream << delimiter << "--\r\n";
}

void Message::write(std::ostream& stream) {
    stem_ = "1";
    int32_t counter = 1;
    stream << "From: " << from_->headerText() << "\r\nX-Mailer: Kelvun Monitoring Server "
           << versionBanner() << "\r\nTo: ";
    for (size_t i = 0; i < to_.size(); ++i) {
        if (i > 0) stream << ", ";
        stream << to_[i]->address();
    }
    stream << "\r\nSubject: " << blankControls(subject_) << "\r\nMIME-Version: 1.0\r\n";
    stream << "Content-Type: " << body_->contentType(stem_, counter) << "\r\n";
    stream << "Content-Transfer-Encoding: " << body_->transferEncoding() << "\r\n";
    for (const auto& [name, value] : headers_) {
        stream << "X-" << name << ": ";
        bool lineEnd = false;
        for (char c : value) {
            if (c == '\r') continue;
            if (lineEnd) stream << '\t';
            if (c == '\n')
                stream << "\r\n";
            else
                stream << c;
            lineEnd = c == '\n';
        }
        if (!lineEnd) stream << "\r\n";
    }
    stream << "\r\n";
    body_->write(stream, stem_, counter);
    stream << "\r\n";
    stream.flush();
}

}  // namespace email
