#include "render/email/message.h"

#include <netdb.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/banner.h"
#include "common/errors.h"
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

// Header lines are folded at a blank before they pass the first length;
// no line may pass the second, which mail servers enforce ("500 Line too
// long"). A line of encoded words stays within the third.
constexpr size_t kFoldLength = 78;
constexpr size_t kMaxLineLength = 998;
constexpr size_t kEncodedLineLength = 76;
// "=?UTF-8?B?" and "?=" around the Base64 text of an encoded word.
constexpr size_t kEncodedWordOverhead = 12;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes a header can carry as they are: printable ASCII and blanks.
bool isPlainText(const std::string& text) {
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t') || c >= 127) return false;
    }
    return true;
}

std::string base64(const std::string& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

// The text folded before the blanks where a line would pass the fold
// length, after a first line already column characters long; empty when
// some line would still pass the hard limit (a word too long to carry).
std::string foldAtBlanks(const std::string& text, size_t column) {
    std::string out;
    size_t lineLength = column;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        // A piece is a run of blanks and the word after it; a run of blanks
        // at the end goes with the piece before it, so that no folded line
        // holds blanks only.
        size_t end = at;
        while (end < text.size() && isBlank(text[end])) ++end;
        while (end < text.size() && !isBlank(text[end])) ++end;
        size_t tail = end;
        while (tail < text.size() && isBlank(text[tail])) ++tail;
        if (tail == text.size()) end = tail;
        const size_t length = end - at;
        if (!first && lineLength + length > kFoldLength) {
            out += "\r\n";
            lineLength = 0;
        }
        out.append(text, at, length);
        lineLength += length;
        if (lineLength > kMaxLineLength) return std::string();
        first = false;
        at = end;
    }
    return out;
}

// The text as UTF-8 encoded words, one a line, none splitting a character.
std::string encodedWords(const std::string& text, size_t column) {
    std::string out;
    size_t at = 0;
    // The smallest word carries one character of four bytes.
    if (column + kEncodedWordOverhead + 8 > kEncodedLineLength) {
        out += "\r\n ";
        column = 1;
    }
    while (at < text.size()) {
        const size_t room = (kEncodedLineLength - column - kEncodedWordOverhead) / 4 * 3;
        size_t take = std::min(room, text.size() - at);
        size_t end = at + take;
        // Back to the start of a character cut at the end.
        for (int back = 0; back < 3 && end < text.size() && end > at + 1 &&
                           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
             ++back)
            --end;
        if (at > 0) out += "\r\n ";
        out += "=?" + std::string(kCharset) + "?B?" + base64(text.substr(at, end - at)) + "?=";
        at = end;
        column = 1;
    }
    return out;
}

// One line of a header value, after column characters of its line: folded
// at blanks when it is plain text that folds within the limit, else as
// encoded words.
void writeHeaderText(std::ostream& stream, const std::string& text, size_t column) {
    if (isPlainText(text)) {
        const std::string folded = foldAtBlanks(text, column);
        if (!folded.empty() || text.empty()) {
            stream << folded;
            return;
        }
    }
    stream << encodedWords(text, column);
}

// A header name is printable ASCII without ":"; anything else could end the
// header line or add lines of its own.
bool isHeaderName(const std::string& name) {
    if (name.empty()) return false;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    return true;
}

}  // namespace

void Message::setHeader(const std::string& name, const std::string& value) {
    if (!isHeaderName(name)) throw error::ERange("Bad mail header name " + quoteEscaped(name));
    headers_[name] = value;
}

std::unique_ptr<Address> Message::removeTo(size_t index) {
    std::unique_ptr<Address> taken = std::move(to_.at(index));
    to_.erase(to_.begin() + static_cast<std::ptrdiff_t>(index));
    return taken;
}

std::string hostFullName() {
    static const std::string name = [] {
        char own[256] = {};
        if (::gethostname(own, sizeof own - 1) != 0 || own[0] == '\0')
            return std::string("localhost");
        std::string full = own;
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (::getaddrinfo(own, nullptr, &hints, &found) == 0) {
            if (found != nullptr && found->ai_canonname != nullptr &&
                found->ai_canonname[0] != '\0')
                full = found->ai_canonname;
            ::freeaddrinfo(found);
        }
        return toLower(full);
    }();
    return name;
}

std::string qualifiedSender(const std::string& address) {
    if (address.empty() || address.find('@') != std::string::npos) return address;
    return address + "@" + hostFullName();
}

std::string dateHeaderText(int64_t seconds) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) ::gmtime_r(&t, &local);
    const long offset = local.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld",
                  kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

std::string newMessageId() {
    static std::atomic<uint32_t> counter{0};
    uint64_t unique = 0;
    // Without random bytes the time, the process and the counter alone
    // still tell this host's mails apart.
    if (::getrandom(&unique, sizeof unique, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof unique))
        unique = 0;
    char text[96];
    std::snprintf(text, sizeof text, "%lld.%d.%u.%016llx",
                  static_cast<long long>(std::time(nullptr)), static_cast<int>(::getpid()),
                  counter.fetch_add(1), static_cast<unsigned long long>(unique));
    return "<" + std::string(text) + "@" + hostFullName() + ">";
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void percentEncode(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

// Parameter lines stay well within the fold length.
constexpr size_t kParameterPiece = 60;

}  // namespace

std::string attachmentDisposition(const std::string& name) {
    // The encoding alone keeps the header whole, but a reader saving the
    // part takes the decoded name, where a NUL cuts it short and a line
    // break or other control byte disguises it in a listing.
    const std::string fileName = blankControls(name);
    const bool plain = std::all_of(fileName.begin(), fileName.end(), [](char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        return c >= 32 && c < 127 && c != '"' && c != '\\';
    });
    if (plain) return "attachment;\r\n\tfilename=\"" + fileName + "\"";
    // RFC 2231's attribute characters stay; a piece never ends inside a
    // %-escape.
    std::vector<std::string> pieces{"UTF-8''"};
    for (const char ch : fileName) {
        const unsigned char c = static_cast<unsigned char>(ch);
        std::string item;
        if (std::isalnum(c) != 0 && c < 128)
            item.push_back(ch);
        else if (c < 128 && std::strchr("!#$&+-.^_`|~", ch) != nullptr && ch != '\0')
            item.push_back(ch);
        else
            percentEncode(item, c);
        if (pieces.back().size() + item.size() > kParameterPiece) pieces.emplace_back();
        pieces.back() += item;
    }
    if (pieces.size() == 1) return "attachment;\r\n\tfilename*=" + pieces.front();
    std::string out = "attachment";
    for (size_t i = 0; i < pieces.size(); ++i)
        out += ";\r\n\tfilename*" + std::to_string(i) + "*=" + pieces[i];
    return out;
}

std::string asciiContentId(const std::string& id) {
    std::string out;
    for (const char ch : id) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 128 && (std::isalnum(c) != 0 ||
                        (ch != '\0' && std::strchr("!#$&'*+-./=?^_`{|}~@", ch) != nullptr)))
            out.push_back(ch);
        else
            percentEncode(out, c);
    }
    return out;
}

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
                           attachmentDisposition(fileName)),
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
        if (!id.empty()) stream << "Content-ID: <" << asciiContentId(id) << ">\r\n";
        stream << "\r\n";
        part.write(stream, stem, counter);
        stream << "\r\n";
    }
    stream << delimiter << "--\r\n";
}

void Message::write(std::ostream& stream) {
    stem_ = "1";
    int32_t counter = 1;
    // A sender without a domain is no address to a strict server, and a
    // relay adds one only for the clients it trusts.
    std::string from = from_->headerText();
    if (from.find('@') == std::string::npos && from.size() > 2 && from.front() == '<' &&
        from.back() == '>')
        from = "<" + qualifiedSender(from.substr(1, from.size() - 2)) + ">";
    // Date and Message-ID are what the mail format asks of every message.
    stream << "Date: " << dateHeaderText(std::time(nullptr)) << "\r\nMessage-ID: " << newMessageId()
           << "\r\nFrom: " << from << "\r\nX-Mailer: ";
    // The banner names the host's kernel release, whose length is the host's:
    // folded like any other text so that the line stays within the limit.
    writeHeaderText(stream, "Kelvun Monitoring Server " + versionBanner(), 10);
    stream << "\r\nTo: ";
    // A long list folds after its commas, so that a mail to many stays
    // within the line length servers accept; an address is never split.
    std::string list;
    for (size_t i = 0; i < to_.size(); ++i) {
        if (i > 0) list += ", ";
        list += to_[i]->address();
    }
    const std::string folded = foldAtBlanks(list, 4);
    stream << (folded.empty() ? list : folded);
    stream << "\r\nSubject: ";
    writeHeaderText(stream, blankControls(subject_), 9);
    stream << "\r\nMIME-Version: 1.0\r\n";
    stream << "Content-Type: " << body_->contentType(stem_, counter) << "\r\n";
    stream << "Content-Transfer-Encoding: " << body_->transferEncoding() << "\r\n";
    for (const auto& [name, value] : headers_) {
        stream << "X-" << name << ": ";
        // Each line feed of the value is a fold before a tab; a line feed at
        // the end only ends the header.
        std::string text;
        for (char c : value)
            if (c != '\r') text += c;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        size_t column = name.size() + 4;
        for (size_t start = 0;;) {
            const size_t end = std::min(text.find('\n', start), text.size());
            writeHeaderText(stream, text.substr(start, end - start), column);
            if (end == text.size()) break;
            stream << "\r\n\t";
            column = 1;
            start = end + 1;
        }
        stream << "\r\n";
    }
    stream << "\r\n";
    body_->write(stream, stem_, counter);
    stream << "\r\n";
    stream.flush();
}

}  // namespace email
