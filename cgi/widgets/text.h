// Leaf widgets that put text and simple decoration on a page: text fields
// with their fixed text kinds, paragraphs, headings, cut texts, coloured
// text, KVML rich text, lists, breaks, spacers, colour squares and a
// progress bar. Every text given is written escaped; finished markup enters
// only through KVMLText, which converts the rich-text markup itself, and
// through Raw at the few places that write the system's own markup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cgi/widgets/content.h"

namespace cgi {

class textfield : public content {
  public:
    textfield(std::string text, int32_t kind = 0) : text_(std::move(text)), kind_(kind) {}
    textfield* setId(const std::string& id);
    textfield* addClass(const std::string& name);
    textfield* setSingleLine(bool flag);
    const std::string& text() const { return text_; }
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string text_;
    int32_t kind_;
    std::string id_;
    std::string classes_;  // each added class followed by one blank
    bool singleLine_ = true;
};

class Paragraph : public content {
  public:
    explicit Paragraph(const std::string& text);
    explicit Paragraph(content* child) : child_(child) {}
    Paragraph* setClass(const std::string& name);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    content* child_;
    std::string class_;
};

class headerfield : public content {
  public:
    headerfield(std::string text, int32_t level, content* child = nullptr)
        : text_(std::move(text)), level_(level), child_(child) {}
    headerfield* setClass(const std::string& name);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string text_;
    std::string class_;
    int32_t level_;
    content* child_;
};

// A text cut to a number of characters (code points), the whole text as
// its tool tip.
class ConfinedText : public content {
  public:
    ConfinedText(std::string text, int32_t maxLength, bool keepEnd, int32_t kind)
        : text_(std::move(text)), maxLength_(maxLength), keepEnd_(keepEnd), kind_(kind) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string text_;
    int32_t maxLength_;
    bool keepEnd_;
    int32_t kind_;
};

class textcolor : public content {
  public:
    textcolor(content* child, int32_t colour) : child_(child), colour_(colour) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    content* child_;
    int32_t colour_;
};

// KVML rich text converted to HTML when made; broken markup shows a visible
// "Parse error: " line in its place.
// Markup written as it stands, unescaped: only for texts the system wrote
// itself (the server's layout descriptions), never for stored names.
class Raw : public content {
  public:
    explicit Raw(std::string markup) : markup_(std::move(markup)) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string markup_;
};

class KVMLText : public content {
  public:
    explicit KVMLText(const std::string& kvml);
    const std::string& html() const { return html_; }
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string html_;
};

class ulist : public content {
  public:
    ulist* add(content* item);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::vector<content*> items_;
};

class nbsp : public content {
  public:
    void render(std::ostream& out, RenderState& state, const Style& style) override;
};

class NewLine : public content {
  public:
    void render(std::ostream& out, RenderState& state, const Style& style) override;
};

class LineBreak : public content {
  public:
    void render(std::ostream& out, RenderState& state, const Style& style) override;
};

class spacer : public content {
  public:
    spacer(int32_t width, int32_t height) : width_(width), height_(height) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    int32_t width_;
    int32_t height_;
};

class ColorBox : public content {
  public:
    explicit ColorBox(std::string colour) : colour_(std::move(colour)) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string colour_;
};

class progressbar : public content {
  public:
    explicit progressbar(int32_t percent) : percent_(percent) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    int32_t percent_;
};

}  // namespace cgi
