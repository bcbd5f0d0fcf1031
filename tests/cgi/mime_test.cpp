#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cgi/mime_body.h"
#include "cgi/mime_reader.h"
#include "common/errors.h"

namespace {

using mime::BodyHeaderField;
using mime::MultipartBody;
using mime::ParameterHeaderField;
using mime::StringBody;

// The message of the EParseError that fn raises, or "no error".
template <typename Fn>
std::string parseError(Fn fn) {
    try {
        fn();
    } catch (const error::EParseError& e) {
        return e.message();
    }
    return "no error";
}

std::unique_ptr<MultipartBody> readForm(const std::string& body, const std::string& boundary) {
    std::istringstream in(body);
    mime::Parser parser(in);
    return parser.readMultipart(boundary, "form-data");
}

std::string formError(const std::string& body, const std::string& boundary = "b") {
    return parseError([&] { readForm(body, boundary); });
}

const StringBody& stringPart(const MultipartBody& body, size_t index) {
    const auto* part = dynamic_cast<const StringBody*>(body.parts().at(index).get());
    EXPECT_NE(part, nullptr) << index;
    return *part;
}

std::string dump(const mime::Body& body) {
    std::ostringstream out;
    body.write(out);
    return out.str();
}

TEST(MimeBody, SetHeadersKeepsTheLastOfAName) {
    mime::StringBody body("x");
    std::vector<std::unique_ptr<mime::HeaderField>> fields;
    fields.push_back(std::make_unique<mime::ContentTypeHeaderField>(
        "content-type", "text/plain", mime::MediaType::Text, "plain"));
    fields.push_back(std::make_unique<mime::ContentTypeHeaderField>("content-type", "text/html",
                                                                    mime::MediaType::Text, "html"));
    fields.push_back(std::make_unique<BodyHeaderField>("x-a", "1"));
    body.setHeaders(std::move(fields));
    ASSERT_EQ(body.headers().size(), 2u);
    const auto& type =
        dynamic_cast<const mime::ContentTypeHeaderField&>(*body.headers().at("content-type"));
    EXPECT_EQ(type.subtype(), "html");
}

TEST(MimeBody, ParametersMatchExactlyAndDispositionMustBeTyped) {
    ParameterHeaderField field("content-disposition", "form-data");
    field.setParameter("Name", "a");
    EXPECT_EQ(field.parameter("Name"), "a");
    EXPECT_EQ(field.parameter("name"), "");
    field.setParameter("Name", "b");
    EXPECT_EQ(field.parameter("Name"), "b");
    field.setParameters({{"x", "1"}});
    EXPECT_EQ(field.parameter("Name"), "");

    mime::StringBody plain("");
    plain.setHeader(std::make_unique<BodyHeaderField>("content-disposition", "form-data"));
    EXPECT_EQ(plain.findDisposition(), nullptr);

    mime::StringBody typed("");
    auto disposition = std::make_unique<ParameterHeaderField>("content-disposition", "x");
    const ParameterHeaderField* stored = disposition.get();
    typed.setHeader(std::move(disposition));
    typed.setHeader(std::make_unique<BodyHeaderField>("content-type", "text/plain"));
    EXPECT_EQ(typed.findDisposition(), stored);
}

TEST(MimeBody, Dumps) {
    MultipartBody body(mime::MultipartSubtype::FormData);
    body.setPreamble("pre");
    auto part = std::make_unique<StringBody>("text");
    auto disposition = std::make_unique<ParameterHeaderField>("content-disposition", "form-data");
    disposition->setParameters({{"name", "a"}, {"filename", "f"}});
    part->setHeader(std::move(disposition));
    auto type = std::make_unique<mime::ContentTypeHeaderField>("content-type", "text/plain",
                                                               mime::MediaType::Text, "plain");
    type->setParameter("charset", "utf-8");
    part->setHeader(std::move(type));
    part->setHeader(std::make_unique<BodyHeaderField>("x-other", " v"));
    body.addPart(std::move(part));
    EXPECT_EQ(dump(body),
              "\npre\n"
              "content-disposition\n\t\t{form-data}\n[filename=(f)] [name=(a)] \n"
              "content-type\n\t[charset=(utf-8)] \n"
              "x-other: v\n"
              "\ntext\n");
}

TEST(MimeReader, FormDataPartWithCrLfOrLoneLf) {
    for (const std::string end : {"\r\n", "\n"}) {
        const std::string body = "--b" + end + "Content-Disposition: form-data; name=\"a\"" + end +
                                 end + "x" + end + "--b--" + end;
        const auto form = readForm(body, "b");
        ASSERT_EQ(form->parts().size(), 1u);
        const StringBody& part = stringPart(*form, 0);
        EXPECT_EQ(part.content(), "x" + end);
        const ParameterHeaderField* disposition = part.findDisposition();
        ASSERT_NE(disposition, nullptr);
        EXPECT_EQ(disposition->value(), " form-data");
        EXPECT_EQ(disposition->parameter("name"), "a");
        EXPECT_TRUE(form->preamble().empty());
        EXPECT_TRUE(form->epilogue().empty());
    }
}

TEST(MimeReader, HeaderFieldNames) {
    struct Case {
        std::string input;
        std::string error;  // empty: the field parses
        std::string name;
        std::string value;
    } cases[] = {
        {"Content-Typ e: x\r\n\r\n", "Got invalid character ' ' in line 0 column 12", "", ""},
        {"Content x: y\n\n", "Got invalid character ' ' in line 0 column 8", "", ""},
        {": x\n\n", "Header field name is empty in line 0 column 1", "", ""},
        {"X-\x80: y\n\n", "Got invalid character '\x80' in line 0 column 3", "", ""},
        {"X-\x7F: y\n\n", "", "x-\x7F", " y"},
        {"X-Folded: a\r\n b\r\n\tc\r\nNext: 1\r\n", "", "x-folded", " a b\tc"},
        {"X-Cr: a\rb\r\n\r\n", "", "x-cr", " a\rb"},
        {"X-Open: a", "HeaderField not terminated by CRLF in line 0 column 9", "", ""},
        {"X-Open: a\r\n", "Unexpected end of stream in line 1 column 0", "", ""},
        {"X-Name", "HeaderField not terminated by CRLF in line 0 column 6", "", ""},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        mime::Parser parser(in);
        if (!c.error.empty()) {
            EXPECT_EQ(parseError([&] { parser.readHeaderField(); }), c.error) << c.input;
            continue;
        }
        const auto field = parser.readHeaderField();
        EXPECT_EQ(field->name(), c.name);
        EXPECT_EQ(field->value(), c.value);
    }
}

TEST(MimeReader, LineEndBudgetOfOneField) {
    auto folded = [](int folds, const std::string& end) {
        std::string text = "X-Long: a";
        for (int i = 0; i < folds; ++i) text += end + " a";
        return text + end + end;
    };
    const struct {
        int folds;
        std::string end;
        bool ok;
    } cases[] = {
        {511, "\r\n", true}, {512, "\r\n", false}, {1023, "\n", true}, {1024, "\n", false}};
    for (const auto& c : cases) {
        std::istringstream in(folded(c.folds, c.end));
        mime::Parser parser(in);
        const std::string error = parseError([&] { parser.readHeaderField(); });
        if (c.ok) {
            EXPECT_EQ(error, "no error") << c.folds;
        } else {
            EXPECT_EQ(error.rfind("HeaderField not terminated by CRLF in ", 0), 0u) << error;
        }
    }
    // One long line has no limit.
    std::istringstream in("X-Long: " + std::string(100000, 'a') + "\r\n\r\n");
    mime::Parser parser(in);
    EXPECT_EQ(parser.readHeaderField()->value().size(), 100001u);
}

TEST(MimeReader, ContentTypeAndDispositionValues) {
    const auto type = mime::makeContentTypeField(
        BodyHeaderField("content-type", " Text/HTML; Charset=\"utf-8\""));
    EXPECT_EQ(type->mediaType(), mime::MediaType::Text);
    EXPECT_EQ(type->subtype(), "html");
    EXPECT_EQ(type->value(), "text/html");
    EXPECT_EQ(type->parameter("Charset"), "utf-8");
    EXPECT_EQ(type->parameter("charset"), "");

    const auto bare = mime::makeContentTypeField(BodyHeaderField("content-type", "image/png"));
    EXPECT_TRUE(bare->parameters().empty());

    const auto params = mime::makeContentTypeField(BodyHeaderField(
        "content-type", "multipart/mixed; boundary = \"a;b\" ; =x; boundary2=\\q\\ ;x"));
    EXPECT_EQ(params->parameters(),
              (ParameterHeaderField::Parameters{
                  {"boundary", "a"}, {"b\" ;", "x"}, {"boundary2", "\\q\\"}, {"x", ""}}));

    EXPECT_EQ(
        parseError([] { mime::makeContentTypeField(BodyHeaderField("content-type", " text")); }),
        "Unexpected end of stream in line 0 column 5");
    EXPECT_EQ(parseError(
                  [] { mime::makeContentTypeField(BodyHeaderField("content-type", "font/woff")); }),
              "Unknown top level MIME type");
    EXPECT_EQ(parseError([] {
                  mime::makeDispositionField(BodyHeaderField("content-disposition", " inline"));
              }),
              "Unexpected end of stream in line 0 column 7");

    const auto disposition = mime::makeDispositionField(
        BodyHeaderField("content-disposition", "Form-Data ; name=\"\"\"x\"\"\"; filename= f.txt "));
    EXPECT_EQ(disposition->value(), "Form-Data ");
    EXPECT_EQ(disposition->parameter("name"), "x");
    EXPECT_EQ(disposition->parameter("filename"), "f.txt");

    const struct {
        const char* text;
        mime::TransferEncoding code;
    } encodings[] = {
        {"BASE64", mime::TransferEncoding::Base64},
        {" base64 ", mime::TransferEncoding::Base64},
        {"Quoted-Printable", mime::TransferEncoding::QuotedPrintable},
        {"8BIT", mime::TransferEncoding::EightBit},
        {"x-unknown", mime::TransferEncoding::SevenBit},
        {"\tbase64", mime::TransferEncoding::SevenBit},  // only blanks are trimmed
    };
    for (const auto& c : encodings) {
        const auto field =
            mime::makeTransferEncodingField(BodyHeaderField("content-transfer-encoding", c.text));
        EXPECT_EQ(field->value(), c.text);
        EXPECT_EQ(field->encoding(), c.code) << c.text;
    }
}

TEST(MimeReader, Boundaries) {
    // Trailing blanks still make a delimiter; more characters make content.
    const auto form = readForm("pre\r\n--b \t\r\n\r\n--bx\r\n--b--\r\nafter", "b");
    EXPECT_EQ(form->preamble(), "pre\r\n");
    ASSERT_EQ(form->parts().size(), 1u);
    EXPECT_EQ(stringPart(*form, 0).content(), "--bx\r\n");

    // A lone CR ends a line too, and its own line end stays in the text.
    const auto cr = readForm("--b\r\r\na\rb\r--b--\r", "b");
    EXPECT_EQ(stringPart(*cr, 0).content(), "a\rb\r");

    // The first delimiter being the close delimiter still reads a part.
    EXPECT_EQ(formError("--b--\r\n"),
              "Unexpected en of stream during reading of headers in line 1 column 0");
    const auto closeFirst = readForm("--b--\r\n\r\nx\r\n--b--\r\n", "b");
    EXPECT_EQ(closeFirst->parts().size(), 1u);

    EXPECT_EQ(formError("--b\r\n\r\nx\r\n--b--"), "Unexpected end of stream in line 3 column 5");
    EXPECT_EQ(formError(""), "Unexpected end of stream in line 0 column 0");
    EXPECT_EQ(formError("--b\r\n\r\nx"), "Unexpected end of stream in line 2 column 1");

    // Without a boundary parameter the delimiters are "--" and "----".
    const auto empty = readForm("--\n\na\n--\n\nb\n----\n", "");
    ASSERT_EQ(empty->parts().size(), 2u);
    EXPECT_EQ(stringPart(*empty, 1).content(), "b\n");

    EXPECT_EQ(parseError([] {
                  std::istringstream in("--b--\r\n");
                  mime::Parser(in).readMultipart("b", "weird");
              }),
              "unknown multipart subtype weird");
}

TEST(MimeReader, TransferEncodingsOfParts) {
    const std::string body =
        "--b\r\nContent-Transfer-Encoding: BASE64\r\n\r\naGVs\r\nbG8=IGlnbm9yZWQ=\r\n"
        "--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=41=42=4a=4G=\r\n  x\r\n"
        "--b\r\nContent-Transfer-Encoding: binary\r\n\r\n=41\r\n"
        "--b--\r\n";
    const auto form = readForm(body, "b");
    ASSERT_EQ(form->parts().size(), 3u);
    EXPECT_EQ(stringPart(*form, 0).content(), "hello");
    EXPECT_EQ(stringPart(*form, 1).content(), "ABJ4Gx\r\n");
    EXPECT_EQ(stringPart(*form, 2).content(), "=41\r\n");
}

TEST(MimeReader, Decoders) {
    const struct {
        const char* in;
        const char* base64;
    } base64[] = {
        {"aGVsbG8=", "hello"},
        {"aGVsbG8", "hello"},
        {"a GV\r\nsb*G8", "hello"},
        {"aA", "h"},
        {"a", ""},
        {"aGVs=bG8", "hel"},
        {"=", ""},
        {"", ""},
        {"////", "\xff\xff\xff"},
    };
    for (const auto& c : base64) EXPECT_EQ(mime::decodeBase64(c.in), c.base64) << c.in;

    const struct {
        std::string in;
        std::string qp;
    } qp[] = {
        {"=41=42", "AB"},  {"=4a", "\x4a"},
        {"=4G", "4G"},     {"a=", "a"},
        {"a=b", "ab"},     {"a= ", "a"},
        {"a=\t", "a"},     {"a=\r\n \tb", "ab"},
        {"a=\nb", "a\nb"}, {"end  \r\n", "end  \r\n"},
        {"=ff", "\xff"},   {"=4=41", "4=41"},
    };
    for (const auto& c : qp) EXPECT_EQ(mime::decodeQuotedPrintable(c.in), c.qp) << c.in;
}

TEST(MimeReader, NestedMultipartCountsFromItsOwnContent) {
    const std::string inner =
        "--in\r\nContent-Type: text/plain\r\n\r\none\r\n--in\r\n\r\ntwo\r\n--in--\r\n";
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"files\"\r\n"
        "Content-Type: multipart/mixed; boundary=in\r\n\r\n" +
        inner + "--b--\r\n";
    const auto form = readForm(body, "b");
    ASSERT_EQ(form->parts().size(), 1u);
    const auto* nested = dynamic_cast<const MultipartBody*>(form->parts()[0].get());
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->subtype(), mime::MultipartSubtype::Mixed);
    ASSERT_EQ(nested->parts().size(), 2u);
    EXPECT_EQ(stringPart(*nested, 0).content(), "one\r\n");
    EXPECT_EQ(stringPart(*nested, 1).content(), "two\r\n");

    const std::string broken =
        "--b\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\n: x\r\n--b--\r\n";
    // The colon is read twice, once to see that a field begins.
    EXPECT_EQ(formError(broken), "Header field name is empty in line 1 column 2");
}

// A body of depth levels of multipart/mixed, each one part of the one above.
std::string nestedBody(int depth) {
    std::string content = "leaf\r\n";
    for (int level = depth; level >= 1; --level) {
        const std::string boundary = "l" + std::to_string(level);
        const std::string type = level == depth
                                     ? std::string("text/plain")
                                     : "multipart/mixed; boundary=l" + std::to_string(level + 1);
        content = "--" + boundary + "\r\nContent-Type: " + type + "\r\n\r\n" + content + "--" +
                  boundary + "--\r\n";
    }
    return content;
}

TEST(MimeReader, NestingIsBounded) {
    {
        std::istringstream in(nestedBody(mime::kMaxNesting));
        EXPECT_NO_THROW(mime::Parser(in).readMultipart("l1", "mixed"));
    }
    std::istringstream in(nestedBody(mime::kMaxNesting + 1));
    const std::string error = parseError([&] { mime::Parser(in).readMultipart("l1", "mixed"); });
    EXPECT_EQ(error.rfind("MIME nesting deeper than 16 in line ", 0), 0u) << error;
}

// A reader bounded to ten bytes a part: content (with its line ends) up to
// the bound is read, one byte more fails as soon as it is read, in a part
// and in the preamble; the delimiter line after content at the bound is
// still a delimiter.
TEST(MimeReader, OnePartIsBoundedAsItIsRead) {
    const std::string head = "--b\r\n\r\n";
    const struct {
        const char* what;
        std::string body;
        std::string outcome;  // the first part's content, or the error
    } cases[] = {
        {"content at the bound", head + "12345678\r\n--b--\r\n", "12345678\r\n"},
        {"lines at the bound", head + "1\r\n2\n3\r4\r\n--b--\r\n", "1\r\n2\n3\r4\r\n"},
        {"a padded delimiter after content at the bound", head + "12345678\r\n --b-- \r\n",
         "12345678\r\n"},
        {"a line end past the bound", head + "123456789\r\n--b--\r\n",
         "A part of more than 10 bytes in line 3 column 0"},
        {"a line past the bound and the delimiter's room",
         head + std::string(100, 'x') + "\r\n--b--\r\n",
         "A part of more than 10 bytes in line 2 column 18"},
        {"a preamble past the bound", "0123456789\r\n" + head + "x\r\n--b--\r\n",
         "A part of more than 10 bytes in line 1 column 0"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.body);
        mime::Parser parser(in, 1, 10);
        std::string outcome;
        try {
            const auto form = parser.readMultipart("b", "form-data");
            outcome = stringPart(*form, 0).content();
        } catch (const error::EParseError& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, c.outcome) << c.what;
    }
}

// Parts handed over as they are read: the same parts, in order, as the
// whole body holds, each handed over before the next is read, and those
// before an error are handed over when the error comes.
TEST(MimeReader, PartsAreHandedOverAsTheyAreRead) {
    const std::string body =
        "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
        "--b\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\n\r\nx\r\n--in--\r\n"
        "--b\r\nContent-Transfer-Encoding: base64\r\n\r\nMjI=\r\n--b--\r\n";
    const auto whole = readForm(body, "b");
    ASSERT_EQ(whole->parts().size(), 3u);
    std::istringstream in(body);
    mime::Parser parser(in);
    std::vector<std::unique_ptr<mime::Body>> handed;
    std::vector<std::string> readBefore;
    parser.readMultipart("b", "form-data", [&](std::unique_ptr<mime::Body> part) {
        readBefore.push_back(body.substr(0, static_cast<std::size_t>(in.tellg())));
        handed.push_back(std::move(part));
    });
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(dynamic_cast<const StringBody&>(*handed[0]).content(),
              stringPart(*whole, 0).content());
    EXPECT_EQ(handed[0]->headers().count("content-disposition"), 1u);
    EXPECT_NE(dynamic_cast<const MultipartBody*>(handed[1].get()), nullptr);
    EXPECT_EQ(dynamic_cast<const StringBody&>(*handed[2]).content(), "22");
    // The first part came before the second was read.
    EXPECT_EQ(readBefore[0].find("multipart/mixed"), std::string::npos) << readBefore[0];

    std::istringstream broken("--b\r\n\r\n1\r\n--b\r\nBad Name: x\r\n\r\n2\r\n--b--\r\n");
    mime::Parser reader(broken);
    std::size_t before = 0;
    EXPECT_EQ(parseError([&] {
                  reader.readMultipart("b", "form-data",
                                       [&](std::unique_ptr<mime::Body>) { ++before; });
              }),
              "Got invalid character ' ' in line 4 column 5");
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(parseError([&] {
                  std::istringstream any("--b--\r\n");
                  mime::Parser(any).readMultipart("b", "weird", [](std::unique_ptr<mime::Body>) {});
              }),
              "unknown multipart subtype weird");
}

TEST(MimeReader, TwoContentTypesTakeTheFirstForTheBody) {
    const std::string body =
        "--b\r\nContent-Type: multipart/mixed; boundary=in\r\nContent-Type: text/plain\r\n\r\n"
        "--in\r\n\r\nx\r\n--in--\r\n--b--\r\n";
    const auto form = readForm(body, "b");
    const auto* nested = dynamic_cast<const MultipartBody*>(form->parts().at(0).get());
    ASSERT_NE(nested, nullptr);
    const auto& type =
        dynamic_cast<const mime::ContentTypeHeaderField&>(*nested->headers().at("content-type"));
    EXPECT_EQ(type.value(), "text/plain");
}

TEST(MimeReader, HeaderListsAndDefaults) {
    mime::HeaderFields none;
    EXPECT_EQ(mime::findContentType(none),
              std::make_pair(mime::MediaType::Text, std::string("plain")));
    EXPECT_EQ(mime::findTransferEncoding(none), mime::TransferEncoding::SevenBit);

    // A part without a Content-Type is a string body and gets no field.
    const auto form = readForm("--b\r\nX-A: 1\r\n\r\nx\r\n--b--\r\n", "b");
    EXPECT_EQ(stringPart(*form, 0).headers().count("content-type"), 0u);
    EXPECT_EQ(stringPart(*form, 0).headers().count("x-a"), 1u);
}

}  // namespace
