/*
 * Reflows plain text at word boundaries on its way to the part's stream and passes other types
 * through untouched. overflow sorts characters into a pending word and the blanks before it; a
 * blank, a line feed or the destructor then has writeWord decide whether those blanks are written
 * or replaced by a line break.
 */
#include "render/email/text_body.h"

#include "common/utf8.h"

namespace email {

TextMimeBody::TextMimeBody(std::string text, const std::string& contentType)
    : UnstructuredMimeBody(contentType, quotedPrintable, std::string(), std::string()),
      text_(std::move(text)),
      plain_(contentType == "text/plain") {}

void TextMimeBody::writeContent(std::ostream& stream) {
    if (!plain_) {
        stream << text_;
        return;
    }
    {
        // The scope must close before the method returns: the last word is written by the buffer's
        // destructor, since flush() does not release it.
        LinebreakStreambuf reflow(stream);
        std::ostream out(&reflow);
        out << text_;
        out.flush();
    }
}

LinebreakStreambuf::~LinebreakStreambuf() { writeWord(); }

LinebreakStreambuf::int_type LinebreakStreambuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    switch (ch) {
        case '\r':
            break;
        case '\n':
            writeWord();
            target_->put('\n');
            blanks_.clear();
            lineLength_ = 0;
            break;
        case ' ':
        case '\t':
        case '\v':
        case '\f':
            writeWord();
            blanks_ += ch;
            break;
        default:
            word_ += ch;
    }
    return c;
}

void LinebreakStreambuf::writeWord() {
    if (word_.empty()) return;
    // Widths count code points, so that a line of accented letters wraps
    // where a reader sees it end.
    const uint32_t wordLength = static_cast<uint32_t>(utf8::length(word_));
    const uint32_t blankLength = static_cast<uint32_t>(blanks_.size());
    // With 60 on the line and one blank, a word of 9 makes 70 and stays, one of 10 wraps. The test
    // for 0 lets an overlong word start a line without an empty one before it.
    if (lineLength_ != 0 && blankLength + wordLength + lineLength_ > kLineLength) {
        target_->put('\n');
        *target_ << word_;
        lineLength_ = wordLength;
    } else {
        *target_ << blanks_ << word_;
        lineLength_ += blankLength + wordLength;
    }
    word_.clear();
    blanks_.clear();
}

}  // namespace email
