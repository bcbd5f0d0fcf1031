#include "render/email/message.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/banner.h"

namespace {

using email::MimeMultipart;

// A text part as the mail writers make them: its content comes from a string.
class TextBody : public email::UnstructuredMimeBody {
public:
    TextBody(const std::string& type, std::string content)
        : UnstructuredMimeBody(type, email::quotedPrintable, "", ""), content_(std::move(content)) {}
    void writeContent(std::ostream& stream) override { stream << content_; }

private:
    std::string content_;
};

// A part that appends a picture to its multipart while it is written, as the
// report's HTML part does.
class AppendingBody : public TextBody {
public:
    AppendingBody(MimeMultipart& parent, const std::string& picture)
        : TextBody("text/html", "<img src='cid:pic'>"), parent_(parent), picture_(picture) {}
    void writeContent(std::ostream& stream) override {
        TextBody::writeContent(stream);
        parent_.add(std::make_unique<email::DataMimeBody>(picture_.data(), picture_.size(), "pic",
                                                          "pic.png", "image/png", email::base64));
    }

private:
    MimeMultipart& parent_;
    const std::string& picture_;
};

std::string header(const std::string& to, const std::string& subject) {
    return "From: <sender@example.org>\r\nX-Mailer: Kelvun Monitoring Server " + versionBanner() +
           "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMIME-Version: 1.0\r\n";
}

const char kPreamble[] =
    "Your email program does not understand MIME format.\r\n"
    "You can edit your Kelvun alert path to use plain-text only,\r\n"
    "or your could upgrade your mail reader in order to read\r\n"
    "this mail.\r\n\r\n";

std::string written(email::Message& m) {
    std::ostringstream out;
    m.write(out);
    return out.str();
}

TEST(Message, WritesAnAlternativeMail) {
    email::Message m;
    m.setFrom(std::make_unique<email::Address>("Sender@Example.ORG"));
    m.addTo(std::make_unique<email::Address>("One@Example.org"));
    m.addTo(std::make_unique<email::Address>("two@example.org"));
    m.setSubject("Status\r\nBcc: x@y");
    m.setHeader("Priority", "1");
    m.setHeader("Note", "first\r\nsecond\n");
    auto body = std::make_unique<MimeMultipart>(MimeMultipart::Alternative);
    body->add(std::make_unique<TextBody>("text/plain", "Hello\n"));
    body->add(std::make_unique<TextBody>("text/html", "<p>Hello</p>"));
    m.setBody(std::move(body));

    const std::string expected =
        header("one@example.org, two@example.org", "Status  Bcc: x@y") +
        "Content-Type: multipart/alternative;\r\n\tboundary=\"---------_=_1.2\"\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "X-Note: first\r\n\tsecond\r\n"
        "X-Priority: 1\r\n"
        "\r\n" +
        kPreamble +
        "-----------_=_1.2\r\n"
        "Content-Type: text/plain;\r\n\tcharset=\"UTF-8\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "Hello\r\n"
        "\r\n"
        "-----------_=_1.2\r\n"
        "Content-Type: text/html;\r\n\tcharset=\"UTF-8\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "<p>Hello</p>=\r\n"
        "\r\n"
        "-----------_=_1.2--\r\n"
        "\r\n";
    EXPECT_EQ(written(m), expected);
    // A second write numbers the multiparts from 2 again.
    EXPECT_EQ(written(m), expected);
    EXPECT_EQ(m.from()->address(), "sender@example.org");
    ASSERT_EQ(m.to().size(), 2u);
    EXPECT_EQ(m.to()[0]->headerText(), "<one@example.org>");
}

TEST(Message, NumbersNestedMultipartsAndWritesPartsAddedWhileWriting) {
    const std::string picture = "\x89PNG";
    email::Message m;
    m.setFrom(std::make_unique<email::Address>("sender@example.org"));
    auto related = std::make_unique<MimeMultipart>(MimeMultipart::Related);
    auto alternative = std::make_unique<MimeMultipart>(MimeMultipart::Alternative);
    alternative->add(std::make_unique<TextBody>("text/plain", "a=b"));
    alternative->add(std::make_unique<AppendingBody>(*related, picture));
    related->add(std::move(alternative));
    m.setBody(std::move(related));

    const std::string expected =
        header("", "") +
        "Content-Type: multipart/related;\r\n\ttype=\"multipart/alternative\";\r\n"
        "\tboundary=\"---------_=_1.2\"\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "\r\n" +
        kPreamble +
        "-----------_=_1.2\r\n"
        "Content-Type: multipart/alternative;\r\n\tboundary=\"---------_=_1.3\"\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "\r\n" +
        kPreamble +
        "-----------_=_1.3\r\n"
        "Content-Type: text/plain;\r\n\tcharset=\"UTF-8\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "a=3Db=\r\n"
        "\r\n"
        "-----------_=_1.3\r\n"
        "Content-Type: text/html;\r\n\tcharset=\"UTF-8\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "<img src=3D'cid:pic'>=\r\n"
        "\r\n"
        "-----------_=_1.3--\r\n"
        "\r\n"
        "-----------_=_1.2\r\n"
        "Content-Type: image/png;\r\n\tcharset=\"UTF-8\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment;\r\n\tfilename=\"pic.png\"\r\n"
        "Content-ID: <pic>\r\n"
        "\r\n"
        "iVBORw==\r\n\r\n"
        "\r\n"
        "-----------_=_1.2--\r\n"
        "\r\n";
    EXPECT_EQ(written(m), expected);
}

}  // namespace
