/*
 * Compares written mail byte for byte with the text it should have, and checks the helpers that
 * form dates, senders, attachment names and content ids. A test sets up a Message with sender,
 * headers and a body, writes it into a string stream and strips the Date: and Message-ID: lines,
 * which differ between writings. The rest is compared whole or cut down to the header in question.
 * The cases centre on line lengths, on text that is not ASCII and on line ends in values that must
 * not start new headers.
 */
#include "render/email/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "common/banner.h"
#include "common/errors.h"
#include "common/text.h"

namespace {

using email::MimeMultipart;

// A text part as the mail writers make them: its content comes from a string.
class TextBody : public email::UnstructuredMimeBody {
  public:
    TextBody(const std::string& type, std::string content)
        : UnstructuredMimeBody(type, email::quotedPrintable, "", ""),
          content_(std::move(content)) {}
    // Writes the text as it is. The encoding named in the constructor is applied outside this
    // method, so "a=b" reaches the mail as "a=3Db".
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
    // Runs while the parent multipart is going through its parts, so the parent has to notice a
    // part added behind the current one and cannot rely on an iterator that add() might
    // invalidate. Each writing adds one more picture, so a message with this body is written once.
    void writeContent(std::ostream& stream) override {
        TextBody::writeContent(stream);
        parent_.add(std::make_unique<email::DataMimeBody>(picture_.data(), picture_.size(), "pic",
                                                          "pic.png", "image/png", email::base64));
    }

  private:
    MimeMultipart& parent_;
    const std::string& picture_;
};

// The mailer line names the host's kernel release: on a host whose release
// is long it folds before the last blank that keeps it within 78 columns.
std::string mailerLine() {
    std::string line = "X-Mailer: Kelvun Monitoring Server " + versionBanner();
    std::string out;
    while (line.size() > 78) {
        // rfind() looks no further than index 78, so the piece before the blank has at most 78
        // characters. The blank itself opens the next line, which marks that line as a
        // continuation.
        const size_t blank = line.rfind(' ', 78);
        // A continuation starts with its blank. When no other blank is in reach, cutting at 0
        // would take nothing off and the loop would never end.
        if (blank == std::string::npos || blank == 0) break;
        out += line.substr(0, blank) + "\r\n";
        line = line.substr(blank);
    }
    return out + line;
}

std::string header(const std::string& to, const std::string& subject) {
    return "From: <sender@example.org>\r\n" + mailerLine() + "\r\nTo: " + to +
           "\r\nSubject: " + subject + "\r\nMIME-Version: 1.0\r\n";
}

// The message without the Date: and Message-ID: lines it begins with,
// which each writing makes anew.
std::string withoutDateAndId(std::string text) {
    // Date: has to come first and Message-ID: next; a text that does not go on with the expected
    // line is returned from there on unchanged.
    for (const char* name : {"Date: ", "Message-ID: "}) {
        if (!text.starts_with(name)) return text;
        text.erase(0, text.find("\r\n") + 2);
    }
    return text;
}

TEST(Message, TheMailersLineStaysWithinTheLineLimit) {
    email::Message m;
    m.setFrom(std::make_unique<email::Address>("sender@example.org"));
    m.setBody(std::make_unique<TextBody>("text/plain", "Hello\n"));
    std::ostringstream out;
    m.write(out);
    const std::string all = withoutDateAndId(out.str());
    const std::string head = all.substr(0, all.find("\r\nTo: "));
    EXPECT_EQ(head, "From: <sender@example.org>\r\n" + mailerLine());
    for (size_t at = 0; at < head.size();) {
        // head was cut before its last line end, so the last search finds nothing; min() turns
        // that into the end of the text, and the loop stops after this line.
        const size_t end = std::min(head.find("\r\n", at), head.size());
        EXPECT_LE(end - at, 78u) << head.substr(at, end - at);
        at = end + 2;
    }
}

// Stands ahead of the first boundary in nested multiparts as well as in the outermost one.
const char kPreamble[] =
    "Your email program does not understand MIME format.\r\n"
    "You can edit your Kelvun alert path to use plain-text only,\r\n"
    "or your could upgrade your mail reader in order to read\r\n"
    "this mail.\r\n\r\n";

std::string written(email::Message& m) {
    std::ostringstream out;
    m.write(out);
    return withoutDateAndId(out.str());
}

// Every message begins with its date, in the mail format's form, and a
// Message-ID of its own; a sender without a domain gets the host's full
// name, one with a domain is kept.
TEST(Message, DateIdAndAQualifiedSender) {
    email::Message m;
    m.setFrom(std::make_unique<email::Address>("Root"));
    m.setBody(std::make_unique<TextBody>("text/plain", "Hello\n"));
    std::ostringstream first, second;
    m.write(first);
    m.write(second);
    const std::string host = email::hostFullName();
    ASSERT_FALSE(host.empty());
    EXPECT_TRUE(withoutDateAndId(first.str()).starts_with("From: <root@" + host + ">\r\n"))
        << first.str();
    // Cuts out the id with its closing bracket. 15 is the length of the searched text, line end
    // and opening bracket included, and the search for the end starts at at + 2 to pass the line
    // end already matched. A missing header gives an empty string, which fails the ends_with
    // check.
    const auto idOf = [](const std::string& text) {
        const size_t at = text.find("\r\nMessage-ID: <");
        return at == std::string::npos ? std::string()
                                       : text.substr(at + 15, text.find("\r\n", at + 2) - at - 15);
    };
    EXPECT_TRUE(idOf(first.str()).ends_with("@" + host + ">")) << first.str();
    EXPECT_NE(idOf(first.str()), idOf(second.str()));
    EXPECT_TRUE(first.str().starts_with("Date: ")) << first.str();
    EXPECT_EQ(email::qualifiedSender("kelvun@example.org"), "kelvun@example.org");
    EXPECT_EQ(email::qualifiedSender("root"), "root@" + host);
    // 2026-12-31 04:13:43 UTC, in the zone of the process.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(email::dateHeaderText(1798690423), "Thu, 31 Dec 2026 04:13:43 +0000");
    ::setenv("TZ", "EST5EDT", 1);
    ::tzset();
    // Five hours back crosses midnight, so the weekday and the day change along with the hour.
    EXPECT_EQ(email::dateHeaderText(1798690423), "Wed, 30 Dec 2026 23:13:43 -0500");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(Message, WritesAnAlternativeMail) {
    email::Message m;
    m.setFrom(std::make_unique<email::Address>("Sender@Example.ORG"));
    m.addTo(std::make_unique<email::Address>("One@Example.org"));
    m.addTo(std::make_unique<email::Address>("two@example.org"));
    // The two line end characters become two blanks, so Bcc: stays inside the subject and starts
    // no header of its own.
    m.setSubject("Status\r\nBcc: x@y");
    m.setHeader("Priority", "1");
    // Inside a header value a line end starts a continuation indented by a tab, and one at the
    // very end adds none. X-Note is written before X-Priority although it was set after it.
    m.setHeader("Note", "first\r\nsecond\n");
    auto body = std::make_unique<MimeMultipart>(MimeMultipart::Alternative);
    // The line feed at the end of this text becomes a real line end. The HTML below has none and
    // is closed with "=", the soft break of quoted-printable that a decoder removes again.
    body->add(std::make_unique<TextBody>("text/plain", "Hello\n"));
    body->add(std::make_unique<TextBody>("text/html", "<p>Hello</p>"));
    m.setBody(std::move(body));

    // A boundary line is the boundary with two dashes in front, hence eleven dashes where the
    // parameter has nine; the closing line has two more behind.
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
    // headerText() adds angle brackets, as the From: line shows them, while the To: line lists
    // bare addresses.
    EXPECT_EQ(m.to()[0]->headerText(), "<one@example.org>");
}

TEST(Message, NumbersNestedMultipartsAndWritesPartsAddedWhileWriting) {
    const std::string picture = "\x89PNG";
    email::Message m;
    m.setFrom(std::make_unique<email::Address>("sender@example.org"));
    auto related = std::make_unique<MimeMultipart>(MimeMultipart::Related);
    auto alternative = std::make_unique<MimeMultipart>(MimeMultipart::Alternative);
    alternative->add(std::make_unique<TextBody>("text/plain", "a=b"));
    // The reference stays good when related is moved into the message: moving the unique_ptr
    // leaves the multipart itself where it is.
    alternative->add(std::make_unique<AppendingBody>(*related, picture));
    related->add(std::move(alternative));
    m.setBody(std::move(related));

    // The outer multipart takes number 2 and the inner one 3, in the order they are written. The
    // picture, added while the inner one is written, follows as the second part of the outer. The
    // type parameter names the type of the first part. The four bytes of the picture give eight
    // Base64 characters, two of them padding.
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

// The header block of a written message, from its Subject line to the end
// of its last X- header.
std::string headerLines(email::Message& m) {
    const std::string all = written(m);
    const auto from = all.find("Subject: ");
    // The 2 keeps the line end of the last header and leaves out the blank line after it.
    return all.substr(from, all.find("\r\n\r\n") + 2 - from);
}

email::Message bare() {
    email::Message m;
    m.setFrom(std::make_unique<email::Address>("sender@example.org"));
    m.setBody(std::make_unique<TextBody>("text/plain", "x"));
    return m;
}

TEST(Message, FoldsLongHeadersAndEncodesWhatIsNotAscii) {
    // "X-Kv-A: " has 8 characters, so with these 70 the line is exactly 78 long and the blank
    // behind them has to open the next line.
    const std::string seventy(70, 'a');
    // Has no blank to fold at and is longer than the 998 characters a mail line may have, so
    // folding alone cannot carry it.
    const std::string long1000(1000, 'w');
    struct Case {
        const char* label;
        std::string subject;
        std::string value;  // of X-Kv-A
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {"short", "Disk full", "a b",
              "Subject: Disk full\r\nMIME-Version: 1.0\r\n"
              "X-Kv-A: a b\r\n"},
             {"folded before the blank that passes 78", "s", seventy + " tail  end ",
              "Subject: s\r\nMIME-Version: 1.0\r\n"
              "X-Kv-A: " +
                  seventy + "\r\n tail  end \r\n"},
             {"a line feed starts a tab line, a last one only ends", "s", "one\n\ntwo\n",
              "Subject: s\r\nMIME-Version: 1.0\r\n"
              "X-Kv-A: one\r\n\t\r\n\ttwo\r\n"},
             {"not ASCII", "St\xc3\xb6rung", "",
              "Subject: =?UTF-8?B?U3TDtnJ1bmc=?=\r\nMIME-Version: 1.0\r\n"
              "X-Kv-A: \r\n"},
         }) {
        email::Message m = bare();
        m.setSubject(c.subject);
        m.setHeader("Kv-A", c.value);
        std::string lines = headerLines(m);
        // Between the subject and the X- headers stand the body's headers.
        const auto mime = lines.find("MIME-Version: 1.0\r\n") + 19;
        // mime stands 19 characters after the start of the MIME-Version line, just past its line
        // end. What goes are the Content- lines, which the expected texts leave out.
        lines.erase(mime, lines.find("X-Kv-A") - mime);
        EXPECT_EQ(lines, c.expected) << c.label;
    }

    // A word too long for one mail line, and text that is not ASCII, go out
    // as encoded words whose lines stay within 76 characters and whose
    // Base64 text gives back the bytes, no character split between words.
    std::string accented;
    // One round has characters of 2, 3 and 4 bytes, 9 bytes in all. Six of every nine byte
    // positions lie inside a character, so the writer has to choose where it cuts.
    for (int i = 0; i < 40; ++i) accented += "\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\xa5";
    for (const std::string& value : {long1000, accented}) {
        email::Message m = bare();
        m.setHeader("Kv-Result-Str", value);
        const std::string lines = headerLines(m);
        const std::string header = lines.substr(lines.find("X-Kv-Result-Str: "));
        std::istringstream in(header);
        std::string decoded;
        int count = 0;
        for (std::string line; std::getline(in, line) && !line.empty();) {
            ASSERT_EQ(line.back(), '\r');
            line.pop_back();
            if (line.empty()) break;
            EXPECT_LE(line.size(), 76u) << line;
            const auto open = line.find("=?UTF-8?B?");
            ASSERT_NE(open, std::string::npos) << line;
            ASSERT_EQ(line.substr(line.size() - 2), "?=") << line;
            // An encoded word opens with 10 characters and closes with 2, hence the 12.
            const std::string text = line.substr(open + 10, line.size() - open - 12);
            std::string bytes;
            // The decoder starts anew for each line, since an encoded word is a Base64 text of its
            // own with its own padding.
            uint32_t bits = 0;
            int held = 0;
            for (char d : text) {
                if (d == '=') break;
                const char* digits =
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
                bits = (bits << 6) | static_cast<uint32_t>(std::string(digits).find(d));
                held += 6;
                // Each digit brings six bits, and a byte leaves as soon as eight are held: in
                // "U3TD" the first two digits make 12 bits, which give S and leave 4. Bits shifted
                // out at the top have been used already.
                if (held >= 8) {
                    held -= 8;
                    bytes += static_cast<char>((bits >> held) & 0xFF);
                }
            }
            // Every word starts with a whole character.
            EXPECT_NE(static_cast<unsigned char>(bytes[0]) & 0xC0, 0x80) << line;
            decoded += bytes;
            ++count;
        }
        EXPECT_GT(count, 1);
        EXPECT_EQ(decoded, value);
    }
}

// The To: line of a long list folds after a comma, never inside an
// address: every line stays within 78 characters, and unfolded it is the
// list as a short one would be written.
TEST(Message, FoldsTheRecipientListAfterItsCommas) {
    const std::string word998(998, 'x');
    struct Case {
        const char* label;
        std::vector<std::string> to;
        std::string expected;  // the To: field as written
    };
    std::vector<std::string> sixty;
    // 100 + i keeps the addresses at 18 characters each. The first line takes three, 63 characters
    // with the last comma, and a fourth would make 82. A later line has up to 60 and would reach
    // 79, so three go on each.
    for (int i = 0; i < 60; ++i) sixty.push_back("Recipient" + std::to_string(100 + i) + "@a.org");
    std::string sixtyFolded = "To: recipient100@a.org, recipient101@a.org, recipient102@a.org,";
    for (int i = 3; i < 60; i += 3)
        sixtyFolded += "\r\n recipient" + std::to_string(100 + i) + "@a.org, recipient" +
                       std::to_string(101 + i) + "@a.org, recipient" + std::to_string(102 + i) +
                       "@a.org" + (i + 3 < 60 ? "," : "");
    // Two cases meet the limit from both sides: 4 + 42 + 2 + 30 is 78 and stays on one line, while
    // one more c makes 79 and folds after the comma, with the blank opening the next line.
    for (const Case& c : std::vector<Case>{
             {"none", {}, "To: "},
             {"one", {"A@b.org"}, "To: a@b.org"},
             {"up to 78 on one line",
              {std::string(36, 'a') + "@b.org", std::string(24, 'c') + "@d.org"},
              "To: " + std::string(36, 'a') + "@b.org, " + std::string(24, 'c') + "@d.org"},
             {"one past 78 folds",
              {std::string(36, 'a') + "@b.org", std::string(25, 'c') + "@d.org"},
              "To: " + std::string(36, 'a') + "@b.org,\r\n " + std::string(25, 'c') + "@d.org"},
             {"sixty", sixty, sixtyFolded},
             // Longer than a line may be: written whole, as nothing else
             // could carry it.
             {"an address longer than a line", {"a@b.org", word998}, "To: a@b.org, " + word998},
         }) {
        email::Message m = bare();
        for (const std::string& t : c.to) m.addTo(std::make_unique<email::Address>(t));
        const std::string all = written(m);
        const auto at = all.find("\r\nTo: ") + 2;
        EXPECT_EQ(all.substr(at, all.find("\r\nSubject: ") - at), c.expected) << c.label;
    }
}

TEST(Message, RefusesHeaderNamesThatCouldAddLines) {
    // The last name needs its length of 4: without it the string would end at the zero byte and be
    // just Kv.
    for (const std::string& name : {std::string("Kv\r\nBcc"), std::string("Kv\nBcc"),
                                    std::string("Kv:A"), std::string("Kv A"), std::string(""),
                                    std::string("K\xc3\xa4"), std::string("Kv\0A", 4)}) {
        email::Message m = bare();
        EXPECT_THROW(m.setHeader(name, "v"), error::ERange) << name;
        // After a refusal the message can still be written and holds nothing of the refused name.
        EXPECT_EQ(written(m).find("Bcc"), std::string::npos);
    }
    email::Message m = bare();
    m.setHeader("Kv-Result_Str.1", "v");
    EXPECT_NE(written(m).find("\r\nX-Kv-Result_Str.1: v\r\n"), std::string::npos);
}

// A file name of plain ASCII goes in quotes as it is; any other (UTF-8, a
// quote that would end the quoted string) by RFC 2231, continued over
// numbered parameters when long; a content id becomes ASCII.
TEST(Message, AttachmentNamesAndContentIdsOfAnyText) {
    struct Case {
        std::string name, disposition;
    };
    // Encoded, the name has 40 + 6 + 30 characters. The first piece takes 40 + 6 + 7 = 53 of them
    // and the other 23 go to the second, with %C3%A4 kept whole.
    const std::string longName = std::string(40, 'a') + "\xc3\xa4" + std::string(30, 'b');
    for (const Case& c : std::vector<Case>{
             {"pic.png", "attachment;\r\n\tfilename=\"pic.png\""},
             {"St\xc3\xb6rung 1.png", "attachment;\r\n\tfilename*=UTF-8''St%C3%B6rung%201.png"},
             {"say \"hi\".png", "attachment;\r\n\tfilename*=UTF-8''say%20%22hi%22.png"},
             {"a\\b.png", "attachment;\r\n\tfilename*=UTF-8''a%5Cb.png"},
             {longName, "attachment;\r\n\tfilename*0*=UTF-8''" + std::string(40, 'a') + "%C3%A4" +
                            std::string(7, 'b') + ";\r\n\tfilename*1*=" + std::string(23, 'b')},
         })
        EXPECT_EQ(email::attachmentDisposition(c.name), c.disposition) << c.name;

    // A reader saving the part takes the decoded name: its control bytes
    // become blanks, as the subject's do, however the name is written.
    const std::string longControls = std::string(40, 'a') + "\x01\xc3\xa4" + std::string(30, 'b');
    // Control bytes are replaced before the form is chosen: a name whose one trouble is a line end
    // stays in quotes, and one that also has an umlaut or a quote is encoded, with %20 for each
    // control byte. The name with a zero byte needs its length of 10 to keep what follows that
    // byte.
    for (const Case& c : std::vector<Case>{
             {"a\r\nContent-Type: text/html",
              "attachment;\r\n\tfilename=\"a  Content-Type: text/html\""},
             {std::string("b\0.exe.png", 10), "attachment;\r\n\tfilename=\"b .exe.png\""},
             {"c\td\x7f\x01\x1f.png", "attachment;\r\n\tfilename=\"c d   .png\""},
             {"St\xc3\xb6rung\r\n.png", "attachment;\r\n\tfilename*=UTF-8''St%C3%B6rung%20%20.png"},
             {"say \"\n\".png", "attachment;\r\n\tfilename*=UTF-8''say%20%22%20%22.png"},
             {longControls, "attachment;\r\n\tfilename*0*=UTF-8''" + std::string(40, 'a') +
                                "%20%C3%A4" + std::string(4, 'b') +
                                ";\r\n\tfilename*1*=" + std::string(26, 'b')},
         })
        EXPECT_EQ(email::attachmentDisposition(c.name), c.disposition) << quoteEscaped(c.name);

    // The percent sign is encoded as well, which keeps "a<" and "a%3C" from ending up as the same
    // id.
    for (const auto& [id, ascii] : std::vector<std::pair<std::string, std::string>>{
             {"chart0", "chart0"},
             {"pic@example.org", "pic@example.org"},
             {"bild-\xc3\xa4", "bild-%C3%A4"},
             {"a<b> c%", "a%3Cb%3E%20c%25"},
         })
        EXPECT_EQ(email::asciiContentId(id), ascii) << id;

    email::Message m = bare();
    auto related = std::make_unique<MimeMultipart>(MimeMultipart::Related);
    const std::string bytes = "GIF89a";
    // Takes both conversions through a whole message: the file name goes to Content-Disposition
    // and the id to Content-ID. The last check then looks for the raw bytes in the complete text,
    // not just in these two headers.
    related->add(std::make_unique<email::DataMimeBody>(
        bytes.data(), 6, "bild-\xc3\xa4", "Bild \xc3\xa4.gif", "image/gif", email::base64));
    m.setBody(std::move(related));
    const std::string text = written(m);
    EXPECT_NE(text.find("Content-Disposition: attachment;\r\n\tfilename*=UTF-8''Bild%20%C3%A4.gif"
                        "\r\nContent-ID: <bild-%C3%A4>\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\xc3\xa4"), std::string::npos) << text;
}

}  // namespace
