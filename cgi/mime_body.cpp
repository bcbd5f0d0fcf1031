/*
 * Maps MIME keywords to their codes and prints parsed entities as text for inspection. Each lookup
 * function hands its own table to one shared template. A body's write prints its header fields
 * through their virtual write, then an empty line, then the content or the parts; a part may
 * itself be multipart, so the printing recurses. Fields are owned by the body in a map keyed by
 * name.
 */
#include "cgi/mime_body.h"

#include <utility>

namespace mime {

namespace {

template <typename Code>
struct Keyword {
    std::string_view text;
    Code code;
};

constexpr Keyword<TransferEncoding> kTransferEncodings[] = {
    {"7bit", TransferEncoding::SevenBit},
    {"8bit", TransferEncoding::EightBit},
    {"base64", TransferEncoding::Base64},
    {"binary", TransferEncoding::Binary},
    {"quoted-printable", TransferEncoding::QuotedPrintable},
};

constexpr Keyword<MediaType> kMediaTypes[] = {
    {"multipart", MediaType::Multipart},
    {"message", MediaType::Message},
    {"image", MediaType::Image},
    {"text", MediaType::Text},
    {"audio", MediaType::Audio},
    {"video", MediaType::Video},
    {"application", MediaType::Application},
};

constexpr Keyword<MultipartSubtype> kMultipartSubtypes[] = {
    {"related", MultipartSubtype::Related},         {"mixed", MultipartSubtype::Mixed},
    {"alternative", MultipartSubtype::Alternative}, {"parallel", MultipartSubtype::Parallel},
    {"digest", MultipartSubtype::Digest},           {"form-data", MultipartSubtype::FormData},
};

// The comparison is exact, so "Base64" is not found while "base64" is. On a miss code keeps the
// value the caller gave it.
template <typename Code, size_t N>
bool lookup(const Keyword<Code> (&table)[N], std::string_view keyword, Code& code) {
    for (const auto& entry : table) {
        if (entry.text == keyword) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

}  // namespace

bool transferEncodingOf(std::string_view keyword, TransferEncoding& code) {
    return lookup(kTransferEncodings, keyword, code);
}

bool mediaTypeOf(std::string_view keyword, MediaType& code) {
    return lookup(kMediaTypes, keyword, code);
}

bool multipartSubtypeOf(std::string_view keyword, MultipartSubtype& code) {
    return lookup(kMultipartSubtypes, keyword, code);
}

void BodyHeaderField::write(std::ostream& out) const {
    out << name() << ':' << value_ << std::endl;
}

std::string ParameterHeaderField::parameter(const std::string& name) const {
    const auto it = parameters_.find(name);
    // An absent parameter and one with an empty value look the same here; parameters() tells them
    // apart.
    return it == parameters_.end() ? std::string() : it->second;
}

void ParameterHeaderField::setParameter(const std::string& name, std::string value) {
    parameters_[name] = std::move(value);
}

void ParameterHeaderField::writeParameters(std::ostream& out) const {
    for (const auto& [name, value] : parameters_) out << '[' << name << "=(" << value << ")] ";
    out << std::endl;
}

void ParameterHeaderField::write(std::ostream& out) const {
    out << name() << std::endl;
    out << "\t\t{" << value_ << '}' << std::endl;
    writeParameters(out);
}

// Unlike the base class, this leaves out the value and puts the parameters straight after the
// name.
void ContentTypeHeaderField::write(std::ostream& out) const {
    out << name() << std::endl;
    out << '\t';
    writeParameters(out);
}

void Body::setHeader(std::unique_ptr<HeaderField> field) {
    // field must not be null. The key is a copy because name() refers into the field, which the
    // map then takes over.
    const std::string name = field->name();
    headers_[name] = std::move(field);
}

void Body::setHeaders(std::vector<std::unique_ptr<HeaderField>> fields) {
    for (auto& field : fields) setHeader(std::move(field));
}

const ParameterHeaderField* Body::findDisposition() const {
    for (const auto& [name, field] : headers_) {
        // Names are compared as stored, so "Content-Disposition" would not match; a plain
        // BodyHeaderField under the matching name gives null.
        if (name != "content-disposition") continue;
        if (const auto* found = dynamic_cast<const ParameterHeaderField*>(field.get())) {
            return found;
        }
    }
    return nullptr;
}

void Body::writeHeaders(std::ostream& out) const {
    for (const auto& entry : headers_) entry.second->write(out);
    out << std::endl;
}

void StringBody::write(std::ostream& out) const {
    writeHeaders(out);
    out << content_ << std::endl;
}

void MultipartBody::write(std::ostream& out) const {
    writeHeaders(out);
    if (!preamble_.empty()) out << preamble_ << std::endl;
    // Parts are printed in the order they were added, with no delimiter lines between them, so the
    // output cannot be parsed back as a multipart body.
    for (const auto& part : parts_) part->write(out);
    if (!epilogue_.empty()) out << epilogue_ << std::endl;
}

}  // namespace mime
