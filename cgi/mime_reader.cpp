/*
 * Reads a byte stream into MIME header fields and bodies. Bytes read one at a time pass through
 * get(), which keeps the position used in error messages and hands out a pushed-back byte before
 * the stream's next one; readStringBody drains the rest in bulk and updates that position itself.
 * A part is read in stream order: its headers, then its raw content up to the next delimiter line,
 * which is then decoded. A multipart part is parsed again by a nested Parser over the decoded
 * content. The typed header fields are made by small Parsers over the field's value.
 */
#include "cgi/mime_reader.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "common/errors.h"
#include "common/text.h"

namespace mime {

namespace {

// Trimmed from header values and parameter names, and allowed around a delimiter line.
constexpr std::string_view kBlanks = " \t";
// Content up to this grows as a string grows.
constexpr std::size_t kSmallPart = 64 * 1024;

[[noreturn]] void fail(std::string message) { throw error::EParseError(std::move(message)); }

// Finds the field by its class, so only fields that readHeaders has turned into typed ones count.
// The pointer is owned by fields and is null when there is no such field.
const ContentTypeHeaderField* firstContentType(const HeaderFields& fields) {
    for (const auto& field : fields) {
        if (const auto* found = dynamic_cast<const ContentTypeHeaderField*>(field.get())) {
            return found;
        }
    }
    return nullptr;
}

// Relies on the letters and digits being contiguous, as in ASCII: 'b' gives 1 + 26 = 27. The -1
// lets decodeBase64 tell line ends and other foreign bytes from the valid value 0.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Reads from the stream buffer directly, so the stream's own eof flag is not set; atEnd_ is what
// callers must test after each call. At the end the previous byte comes back, which cannot be told
// from a real one without that test, and line and column stay as they are.
char Parser::get() {
    char c;
    if (pushed_) {
        pushed_ = false;
        c = pushedByte_;
    } else {
        const auto r = stream_.rdbuf()->sbumpc();
        if (r == std::char_traits<char>::eof()) {
            atEnd_ = true;
            return last_;
        }
        c = std::char_traits<char>::to_char_type(r);
    }
    // Cleared on every delivered byte, so a byte pushed back after the end was met reads as a
    // normal byte again.
    atEnd_ = false;
    ++column_;
    if (c == '\n') {
        ++line_;
        column_ = 0;
    }
    last_ = c;
    return c;
}

// Peeks without consuming and leaves atEnd_ and the position alone. The pushed-back byte has to be
// tested first, since the stream itself may already be empty.
bool Parser::more() { return pushed_ || stream_.rdbuf()->sgetc() != std::char_traits<char>::eof(); }

std::string Parser::position() const {
    return "line " + std::to_string(line_) + " column " + std::to_string(column_);
}

std::unique_ptr<BodyHeaderField> Parser::readHeaderField() {
    std::string name;
    for (;;) {
        const char c = get();
        if (atEnd() || c == ':') break;
        const auto byte = static_cast<unsigned char>(c);
        // A blank is 0x20 and so fails here, which also refuses a space between the name and its
        // colon. If the stream ends inside the name, the loop above stops and the first read of
        // the value reports it.
        if (byte < 0x21 || byte > 0x7F) {
            fail("Got invalid character '" + std::string(1, c) + "' in " + position());
        }
        name += c;
    }
    if (name.empty()) fail("Header field name is empty in " + position());
    name = toLower(name);

    std::string value;
    // Limits how many folded lines one field may have. CR LF costs two and a lone LF one, so a
    // field that goes on after its 512th CR LF or 1024th LF fails. The test stands after the
    // return, so a field that ends exactly at the limit is still accepted.
    int budget = 1024;
    for (;;) {
        char c = get();
        if (atEnd()) fail("HeaderField not terminated by CRLF in " + position());
        bool lineEnd = false;
        if (c == '\r') {
            const char next = get();
            if (atEnd()) fail("HeaderField not terminated by CRLF in " + position());
            if (next == '\n') {
                --budget;
                lineEnd = true;
            } else {
                // A CR without LF does not end a header line; it is kept in the value with the
                // byte after it.
                value += c;
                value += next;
            }
        } else if (c == '\n') {
            lineEnd = true;
        } else {
            value += c;
        }
        if (lineEnd) {
            // Whether the field is over shows only in the first byte of the next line: a blank or
            // tab continues the value and is kept in it. Anything else belongs to the next field
            // or to the empty line, so it is pushed back for readHeaders.
            const char next = get();
            --budget;
            if (atEnd()) fail("Unexpected end of stream in " + position());
            if (next != ' ' && next != '\t') {
                pushBack(next);
                return std::make_unique<BodyHeaderField>(std::move(name), std::move(value));
            }
            value += next;
        }
        if (budget <= 0) fail("HeaderField not terminated by CRLF in " + position());
    }
}

HeaderFields Parser::readHeaders() {
    HeaderFields fields;
    for (;;) {
        const char c = get();
        if (atEnd()) {
            fail("Unexpected en of stream during reading of headers in " + position());
        }
        // The empty line may be CR LF, LF or a lone CR. After a lone CR the byte just read is
        // already content and goes back, or the body would lose its first byte.
        if (c == '\r') {
            const char next = get();
            if (!atEnd() && next != '\n') pushBack(next);
            return fields;
        }
        if (c == '\n') return fields;
        pushBack(c);
        std::unique_ptr<BodyHeaderField> raw = readHeaderField();
        // A reference into raw, so raw may only be moved away once the last comparison is done, as
        // the final branch does.
        const std::string& name = raw->name();
        if (name == "content-type") {
            fields.push_back(makeContentTypeField(*raw));
        } else if (name == "content-transfer-encoding") {
            fields.push_back(makeTransferEncodingField(*raw));
        } else if (name == "content-disposition") {
            fields.push_back(makeDispositionField(*raw));
        } else {
            fields.push_back(std::move(raw));
        }
    }
}

bool Parser::readUntilBoundary(std::string& out, const std::string& boundary) {
    const std::string delimiter = "--" + boundary;
    const std::string close = delimiter + "--";
    // Each line goes straight into out, and a delimiter line is taken off
    // again: the content is never held twice.
    const std::size_t base = out.size();
    // Keeps the sum on the next line from wrapping around. The default limit of SIZE_MAX fails
    // this test and so means no bound at all.
    const bool bounded = maxPartBytes_ <= SIZE_MAX - close.size() - 2 - kSmallPart;
    // While a line is still being read it may turn out to be a delimiter, so it gets some slack
    // over the limit. With a limit of 1000 and the boundary "abc", close is "--abc--" with 7 bytes
    // and bound is 1009.
    const std::size_t bound = bounded ? maxPartBytes_ + close.size() + 2 : SIZE_MAX;
    auto tooLong = [&] {
        fail("A part of more than " + std::to_string(maxPartBytes_) + " bytes in " + position());
    };
    // Under a bound, content that outgrows a small part gets room for the
    // whole bound at once: growing by doubling would copy a large part at
    // every step and hold two copies at the last. Room it did not use is
    // given back once the part is read.
    bool roomForTheBound = false;
    auto grow = [&](std::size_t adding) {
        if (!bounded || roomForTheBound || out.size() - base < kSmallPart ||
            out.size() + adding <= out.capacity())
            return;
        out.reserve(base + bound + 1);
        roomForTheBound = true;
    };
    auto giveBackRoom = [&] {
        if (roomForTheBound && out.capacity() - out.size() > kSmallPart) out.shrink_to_fit();
    };
    for (;;) {
        const std::size_t lineStart = out.size();
        std::string_view ending;
        for (;;) {
            const char c = get();
            // The content has to be ended by a delimiter line; what was read so far is not
            // returned as a truncated part.
            if (atEnd()) fail("Unexpected end of stream in " + position());
            if (c == '\r') {
                const char next = get();
                if (!atEnd() && next == '\n') {
                    ending = "\r\n";
                } else {
                    // The byte after a lone CR is the first of the next line and must be seen
                    // there, since it may begin a delimiter.
                    if (!atEnd()) pushBack(next);
                    ending = "\r";
                }
                break;
            }
            if (c == '\n') {
                ending = "\n";
                break;
            }
            grow(1);
            out += c;
            // Tested for each byte, not just at line ends, so that content without any line end is
            // stopped too.
            if (out.size() - base > bound) tooLong();
        }
        // Most lines are content: compare only what may be a delimiter.
        const std::size_t length = out.size() - lineStart;
        // The line end is not in out yet, so the length and the comparison below cover the line's
        // text only. The whole trimmed line must match: with the boundary "abc", " --abc " is a
        // delimiter while "--abcd" is content.
        if (length >= delimiter.size()) {
            const std::string_view line = std::string_view(out).substr(lineStart);
            const std::size_t first = line.find_first_not_of(kBlanks);
            const std::string_view trimmed =
                first == std::string_view::npos
                    ? std::string_view()
                    : line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
            if (trimmed == delimiter || trimmed == close) {
                // Has to be worked out before the resize: trimmed is a view into out, and
                // shortening out overwrites the byte at lineStart.
                const bool more = trimmed == delimiter;
                out.resize(lineStart);
                giveBackRoom();
                return more;
            }
        }
        grow(ending.size());
        // The line end before a delimiter stays part of the content. Nested multiparts depend on
        // it: it also ends the inner close delimiter, which would otherwise run into the end of
        // the inner stream and fail.
        out += ending;
        // The line is now known to be content, so the exact limit applies, without the slack.
        if (out.size() - base > maxPartBytes_) tooLong();
    }
}

// Takes a pushed-back byte first, then the stream buffer in one go. As this bypasses get(), the
// position is brought up to date from the content afterwards.
std::unique_ptr<StringBody> Parser::readStringBody() {
    std::string content;
    if (pushed_) {
        pushed_ = false;
        content += pushedByte_;
    }
    content.append(std::istreambuf_iterator<char>(stream_.rdbuf()),
                   std::istreambuf_iterator<char>());
    if (!content.empty()) {
        const auto lastFeed = content.rfind('\n');
        if (lastFeed == std::string::npos) {
            column_ += static_cast<int32_t>(content.size());
        } else {
            line_ += static_cast<int32_t>(std::count(content.begin(), content.end(), '\n'));
            // Counts the bytes after the last line feed, as get() would: for "ab\ncd" the size is
            // 5 and lastFeed is 2, which gives column 2.
            column_ = static_cast<int32_t>(content.size() - lastFeed - 1);
        }
        last_ = content.back();
    }
    atEnd_ = true;
    return std::make_unique<StringBody>(std::move(content));
}

std::pair<std::unique_ptr<Body>, bool> Parser::readPart(const std::string& boundary) {
    HeaderFields headers = readHeaders();
    const auto [mediaType, subtype] = findContentType(headers);

    std::string raw;
    // The part's limit is applied here, to the encoded bytes. Neither decoder produces more bytes
    // than it is given, so the decoded content stays within it too.
    const bool more = readUntilBoundary(raw, boundary);
    std::string decoded;
    switch (findTransferEncoding(headers)) {
        case TransferEncoding::Base64:
            decoded = decodeBase64(raw);
            break;
        case TransferEncoding::QuotedPrintable:
            decoded = decodeQuotedPrintable(raw);
            break;
        default:
            decoded = std::move(raw);
            break;
    }

    std::unique_ptr<Body> body;
    if (mediaType == MediaType::Multipart) {
        // The outermost multipart is read at depth 1, so 16 levels can be read and a multipart
        // part found at level 16 fails. This also bounds the recursion between readPart and
        // readMultipart.
        if (depth_ >= kMaxNesting) {
            fail("MIME nesting deeper than " + std::to_string(kMaxNesting) + " in " + position());
        }
        std::istringstream content(std::move(decoded));
        Parser inner(content, depth_ + 1, maxPartBytes_);
        // The pointer cannot be null here: without a Content-Type field findContentType reports
        // text, so Multipart can only have come from such a field.
        body = inner.readMultipart(firstContentType(headers)->parameter("boundary"), subtype);
    } else {
        // The whole decoded content is the body: taken over, not read again.
        body = std::make_unique<StringBody>(std::move(decoded));
    }
    // Comes last because the encoding and the boundary are looked up in headers above.
    body->setHeaders(std::move(headers));
    return {std::move(body), more};
}

std::unique_ptr<MultipartBody> Parser::readMultipart(const std::string& boundary,
                                                     const std::string& subtype) {
    MultipartSubtype code;
    // Checked before anything is read, so an unknown subtype leaves the stream where it was.
    if (!multipartSubtypeOf(subtype, code)) fail("unknown multipart subtype " + subtype);
    auto body = std::make_unique<MultipartBody>(code);
    std::string preamble;
    // Whichever delimiter ends the preamble, one part follows.
    readUntilBoundary(preamble, boundary);
    body->setPreamble(std::move(preamble));
    readParts(boundary, [&](std::unique_ptr<Body> part) { body->addPart(std::move(part)); });
    return body;
}

void Parser::readMultipart(const std::string& boundary, const std::string& subtype,
                           const PartSink& onPart) {
    MultipartSubtype code;
    if (!multipartSubtypeOf(subtype, code)) fail("unknown multipart subtype " + subtype);
    std::string preamble;
    readUntilBoundary(preamble, boundary);
    preamble = std::string();  // let go before the parts come
    readParts(boundary, onPart);
}

// The part goes out before the flag is looked at, because the part ended by the close delimiter is
// a part as well. What follows the close delimiter stays unread in the stream. An exception from
// onPart ends the reading.
void Parser::readParts(const std::string& boundary, const PartSink& onPart) {
    for (;;) {
        auto [part, more] = readPart(boundary);
        onPart(std::move(part));
        if (!more) break;
    }
}

std::unique_ptr<ContentTypeHeaderField> makeContentTypeField(const BodyHeaderField& field) {
    std::istringstream in(field.value());
    // A reader of its own over the value, so positions in errors raised here count from the start
    // of the value and not of the whole input.
    Parser reader(in);
    std::string type;
    for (;;) {
        const char c = reader.get();
        if (reader.atEnd()) fail("Unexpected end of stream in " + reader.position());
        if (c == '/') break;
        type += c;
    }
    std::string subtype;
    bool ended = false;
    for (;;) {
        const char c = reader.get();
        if (reader.atEnd()) {
            ended = true;
            break;
        }
        if (c == ';') break;
        subtype += c;
    }
    type = toLower(trimAny(type, kBlanks));
    subtype = toLower(trimAny(subtype, kBlanks));
    MediaType mediaType;
    if (!mediaTypeOf(type, mediaType)) fail("Unknown top level MIME type");
    auto typed =
        std::make_unique<ContentTypeHeaderField>(field.name(), field.value(), mediaType, subtype);
    // Replaces the raw value by its normal form: " Text/HTML; charset=utf-8" becomes "text/html",
    // with charset kept as a parameter.
    typed->setValue(type + "/" + subtype);
    if (!ended) typed->setParameters(readParameters(reader));
    return typed;
}

std::unique_ptr<ContentTransferEncodingHeaderField> makeTransferEncodingField(
    const BodyHeaderField& field) {
    TransferEncoding encoding = TransferEncoding::SevenBit;
    if (!transferEncodingOf(toLower(trim(field.value(), ' ')), encoding)) {
        // An encoding that is not recognised does not fail the part, unlike an unknown media type;
        // its content is taken as it stands. Setting the code again makes the result independent
        // of what the failed lookup left in it.
        encoding = TransferEncoding::SevenBit;
    }
    return std::make_unique<ContentTransferEncodingHeaderField>(field.name(), field.value(),
                                                                encoding);
}

std::unique_ptr<ParameterHeaderField> makeDispositionField(const BodyHeaderField& field) {
    std::istringstream in(field.value());
    Parser reader(in);
    std::string disposition;
    for (;;) {
        const char c = reader.get();
        if (reader.atEnd()) fail("Unexpected end of stream in " + reader.position());
        if (c == ';') break;
        disposition += c;
    }
    // The value keeps its case and the blanks around it, so a blank after the header's colon is
    // still there.
    auto typed = std::make_unique<ParameterHeaderField>(field.name(), std::move(disposition));
    typed->setParameters(readParameters(reader));
    return typed;
}

std::map<std::string, std::string> readParameters(Parser& reader) {
    std::map<std::string, std::string> parameters;
    // Asked before each pair, so a semicolon at the very end does not start another one.
    while (reader.more()) {
        std::string name;
        for (;;) {
            const char c = reader.get();
            if (reader.atEnd() || c == '=') break;
            name += c;
        }
        std::string value;
        for (;;) {
            const char c = reader.get();
            // Quotes are not looked at while splitting: a="x;y" gives a the value x and then a
            // second parameter named y" with an empty value.
            if (reader.atEnd() || c == ';') break;
            value += c;
        }
        name = trimAny(name, kBlanks);
        if (name.empty()) continue;
        // Blanks go first so that the quotes are outermost when they are stripped; blanks inside
        // the quotes survive.
        parameters[name] = trimAny(trimAny(value, kBlanks), "\"");
    }
    return parameters;
}

std::pair<MediaType, std::string> findContentType(const HeaderFields& fields) {
    if (const auto* type = firstContentType(fields)) return {type->mediaType(), type->subtype()};
    return {MediaType::Text, "plain"};
}

TransferEncoding findTransferEncoding(const HeaderFields& fields) {
    for (const auto& field : fields) {
        if (const auto* found =
                dynamic_cast<const ContentTransferEncodingHeaderField*>(field.get())) {
            return found->encoding();
        }
    }
    return TransferEncoding::SevenBit;
}

std::string decodeBase64(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    int group[4];
    int count = 0;
    // Turns the collected 6-bit values into bytes: two give one byte, three give two, four give
    // three, and a single one gives nothing. "TWFu" is 19, 22, 5, 46: 19 << 2 | 22 >> 4 = 77 'M',
    // 6 << 4 | 5 >> 2 = 97 'a', 1 << 6 | 46 = 110 'n'.
    auto flush = [&] {
        if (count >= 2) out += static_cast<char>(group[0] << 2 | group[1] >> 4);
        if (count >= 3) out += static_cast<char>((group[1] & 0x0F) << 4 | group[2] >> 2);
        if (count >= 4) out += static_cast<char>((group[2] & 0x03) << 6 | group[3]);
        count = 0;
    };
    for (const char c : text) {
        if (c == '=') break;
        const int value = base64Value(c);
        if (value < 0) continue;
        group[count++] = value;
        if (count == 4) flush();
    }
    // Writes the incomplete last group: "TWE=" stops at the padding with three values and yields
    // "Ma". After a full group count is 0 and nothing is added.
    flush();
    return out;
}

std::string decodeQuotedPrintable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c != '=') {
            out += c;
            ++i;
            continue;
        }
        const size_t rest = n - i - 1;
        if (rest == 0) break;
        // One byte after the "=" is too short for an escape or a CR LF; it is kept unless it is
        // blank.
        if (rest == 1) {
            const char last = text[i + 1];
            if (last != ' ' && last != '\t') out += last;
            break;
        }
        const char a = text[i + 1];
        const char b = text[i + 2];
        i += 3;
        // A soft line break: it joins two lines and leaves nothing in the output, and blanks at
        // the start of the next line are dropped with it.
        if (a == '\r' && b == '\n') {
            while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        } else if (hexValue(a) >= 0 && hexValue(b) >= 0) {
            // "=3D" gives 3 << 4 | 13 = 61, the equals sign itself.
            out += static_cast<char>(hexValue(a) << 4 | hexValue(b));
        } else {
            out += a;
            out += b;
        }
    }
    return out;
}

}  // namespace mime
