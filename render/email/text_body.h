// The text parts of an alert mail: a MIME body that carries composed text in
// quoted-printable, and the reflow that keeps plain text readable in mail
// readers that do not wrap long lines themselves.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "render/email/message.h"

namespace email {

// Text sent as given, always quoted-printable, declaring the system's
// charset. "text/plain" is reflowed to lines of at most kLineLength code
// points on the way into the encoder; every other type (HTML) goes in
// unchanged.
class TextMimeBody : public UnstructuredMimeBody {
  public:
    TextMimeBody(std::string text, const std::string& contentType);
    void writeContent(std::ostream& stream) override;

    const std::string& text() const { return text_; }

  private:
    std::string text_;
    bool plain_;
};

// Reflows text on its way into target: words are never split, and a word
// that would end a line past kLineLength code points starts the next line
// instead, the blanks before it dropped. Carriage returns are dropped, line
// feeds kept; blanks before a line end or at the end of the text vanish,
// leading blanks of a line stay. No put area, so every character reaches
// overflow; the destructor writes the pending word.
class LinebreakStreambuf : public std::streambuf {
  public:
    static constexpr uint32_t kLineLength = 70;

    explicit LinebreakStreambuf(std::ostream& target) : target_(&target) {}
    ~LinebreakStreambuf() override;

  protected:
    int_type overflow(int_type c) override;

  private:
    void writeWord();

    std::ostream* target_;
    uint32_t lineLength_ = 0;
    std::string word_;
    std::string blanks_;
};

}  // namespace email
