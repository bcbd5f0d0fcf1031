#include "render/email/transfer_encoding.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

struct Case {
    std::string input;
    std::string output;
};

// What a buffer made by encoding writes for input, closing characters included.
std::string encode(const email::ContentTransferEncoding& encoding, const std::string& input) {
    std::ostringstream target;
    {
        auto buffer = encoding.makeStreambuf(target);
        std::ostream stream(buffer.get());
        stream << input;
        stream.flush();
    }
    return target.str();
}

std::string dotStuff(const std::string& input) {
    std::ostringstream target;
    SmtpEscapeStreambuf buffer(target);
    std::ostream stream(&buffer);
    stream << input;
    return target.str();
}

TEST(TransferEncoding, NamesAndBuffers) {
    EXPECT_EQ(email::base64.name(), "base64");
    EXPECT_EQ(email::quotedPrintable.name(), "quoted-printable");
    std::ostringstream target;
    EXPECT_NE(dynamic_cast<email::Base64Streambuf*>(email::base64.makeStreambuf(target).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<email::QuotingStreambuf*>(
                  email::quotedPrintable.makeStreambuf(target).get()),
              nullptr);
}

TEST(Base64Streambuf, EncodesInLinesOf76) {
    const std::string line57(57, 'x');
    std::string encoded57;  // "xxx" is "eHh4"
    for (int i = 0; i < 19; ++i) encoded57 += "eHh4";
    for (const Case& c : {
             Case{"", ""},
             // The vectors of RFC 4648, section 10.
             Case{"f", "Zg==\r\n"},
             Case{"fo", "Zm8=\r\n"},
             Case{"foo", "Zm9v\r\n"},
             Case{"foob", "Zm9vYg==\r\n\r\n"},
             Case{"fooba", "Zm9vYmE=\r\n\r\n"},
             Case{"foobar", "Zm9vYmFy\r\n"},
             Case{"abc", "YWJj\r\n"},
             Case{"abcd", "YWJjZA==\r\n\r\n"},
             // Bytes from 128 up and the last letters of the alphabet.
             Case{"\xff\xfe\xfd", "//79\r\n"},
             Case{std::string("\0\0\0", 3), "AAAA\r\n"},
             // A full line ends with its CR LF and nothing further; a padded
             // group that begins a line ends without an empty line.
             Case{line57, encoded57 + "\r\n"},
             Case{line57 + "y", encoded57 + "\r\neQ==\r\n"},
             Case{line57 + "yy", encoded57 + "\r\neXk=\r\n"},
             Case{line57 + "yyy", encoded57 + "\r\neXl5\r\n"},
             Case{line57 + line57, encoded57 + "\r\n" + encoded57 + "\r\n"},
         }) {
        EXPECT_EQ(encode(email::base64, c.input), c.output) << c.input.size() << " bytes";
    }
}

TEST(QuotingStreambuf, EscapesAndBreaksLines) {
    const std::string letters75(75, 'a');
    for (const Case& c : {
             Case{"", ""},
             Case{"a=b", "a=3Db=\r\n"},
             Case{"\xe9", "=E9=\r\n"},
             Case{"line\n", "line\r\n"},
             // CR is dropped; white space before a line end or at the end of
             // the data is escaped, elsewhere it stays literal.
             Case{"a \r\nb", "a=20\r\nb=\r\n"},
             Case{"a\tb \n", "a\tb=20\r\n"},
             Case{"a ", "a=20=\r\n"},
             Case{"a  b", "a  b=\r\n"},
             Case{"\r\r\n", "\r\n"},
             // Controls, DEL and the equals sign are escaped; "~" and "!" not.
             Case{std::string("\0\x01\x0b\x0c\x7f~!", 7), "=00=01=0B=0C=7F~!=\r\n"},
             // 80 letters: 75, a soft break, the other 5 and the closing break.
             Case{std::string(80, 'a'), letters75 + "=\r\n" + "aaaaa=\r\n"},
             Case{letters75, letters75 + "=\r\n"},
             Case{letters75 + "\n", letters75 + "\r\n"},
             // An escape that would pass the limit moves to the next line whole.
             Case{std::string(73, 'a') + "=", std::string(73, 'a') + "=\r\n=3D=\r\n"},
             Case{std::string(72, 'a') + "=", std::string(72, 'a') + "=3D=\r\n"},
             // A held blank counts when it is written, not when it comes.
             Case{std::string(74, 'a') + " \n", std::string(74, 'a') + "=\r\n=20\r\n"},
             Case{std::string(74, 'a') + " b", std::string(74, 'a') + " =\r\nb=\r\n"},
         }) {
        EXPECT_EQ(encode(email::quotedPrintable, c.input), c.output) << c.input;
    }
}

TEST(SmtpEscapeStreambuf, DoublesDotsAtLineStarts) {
    for (const Case& c : {
             Case{"", ""},
             Case{".", ".."},
             Case{"a\r\n.\r\nb", "a\r\n..\r\nb"},
             Case{"..x", "...x"},
             Case{"a\r\n.end", "a\r\n..end"},
             Case{"a.b\r\n", "a.b\r\n"},
             Case{"a\r.b", "a\r.b"},
             Case{"\n\n.", "\n\n.."},
         }) {
        EXPECT_EQ(dotStuff(c.input), c.output) << c.input;
    }
}

}  // namespace
