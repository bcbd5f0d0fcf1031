// Links between the pages: plain links to page paths, links into new or
// named windows, image links with a mouse-over look, links outside the
// interface, links that post their form with a value, named anchors and the
// status lamps. Labels, texts and values are plain texts, written escaped.
#pragma once

#include <cstdint>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {

class link : public content {
  public:
    link(const pagepath& path, content* child, std::string target = "", std::string cssClass = "")
        : path_(path), child_(child), target_(std::move(target)), cssClass_(std::move(cssClass)) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    pagepath path_;
    content* child_;
    std::string target_;
    std::string cssClass_;
};

// The help, tool and persistent-applet links share one layout and differ in
// the window they open.
class HelpLink : public content {
  public:
    HelpLink(const pagepath& path, content* child) : path_(path), child_(child) {}
    HelpLink(const pagepath& path, const std::string& label) : path_(path), label_(label) {}
    HelpLink(const pagepath& path, const char* label) : path_(path), label_(label) {}
    HelpLink* setId(const std::string& text);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  protected:
    enum class Window { help, tool, persistentApplet };
    HelpLink(const pagepath& path, content* child, Window window)
        : path_(path), child_(child), window_(window) {}

  private:
    pagepath path_;
    std::string label_;
    content* child_ = nullptr;
    std::string id_;
    Window window_ = Window::help;
};

class ToolLink : public HelpLink {
  public:
    ToolLink(const pagepath& path, content* child) : HelpLink(path, child, Window::tool) {}
};

class PersistentAppletLink : public HelpLink {
  public:
    PersistentAppletLink(const pagepath& path, content* child)
        : HelpLink(path, child, Window::persistentApplet) {}
};

class newlink : public content {
  public:
    newlink(const pagepath& path, content* child, int32_t flag)
        : flag_(flag), path_(path), child_(child) {}
    newlink* setWindowSize(int32_t first, int32_t second);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    int32_t flag_;
    int32_t first_ = -1;
    int32_t second_ = -1;
    pagepath path_;
    content* child_;
};

class MouseOverLink : public content {
  public:
    MouseOverLink(const pagepath& path, const ImageDescriptor* image, std::string label)
        : path_(path), image_(image), label_(std::move(label)) {}
    MouseOverLink* setPdaTextLink();
    MouseOverLink* setStatic(bool flag);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    pagepath path_;
    const ImageDescriptor* image_;
    std::string label_;
    bool pdaText_ = false;
    bool static_ = false;
};

class MouseOverImage : public content, public Identifiable {
  public:
    MouseOverImage(const ImageDescriptor* image, std::string label)
        : image_(image), label_(std::move(label)) {}
    MouseOverImage* setPdaText();
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    const ImageDescriptor* image_;
    std::string label_;
    bool pdaText_ = false;
};

class OtherLink : public content, public Identifiable {
  public:
    OtherLink(std::string url, content* child, std::string target = "")
        : url_(std::move(url)), child_(child), target_(std::move(target)) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string url_;
    content* child_;
    std::string target_;
};

// Posts the form of the given id with the value in its field formId + "link".
class PostingLink : public content {
  public:
    PostingLink(content* child, std::string formId, std::string value)
        : child_(child), formId_(std::move(formId)), value_(std::move(value)) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    content* child_;
    std::string formId_;
    std::string value_;
};

class FragmentNamedAnchor : public content {
  public:
    explicit FragmentNamedAnchor(std::string name) : name_(std::move(name)) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string name_;
};

// The kind of a check result, which picks a lamp of its own.
enum class ResultKind : int32_t {};

class lamp : public content {
  public:
    lamp(int32_t state, const std::string& text, const pagepath& path, int32_t variant,
         bool linked);
    lamp(int32_t state, int32_t variant);
    lamp(ResultKind kind, int32_t variant);
    const std::string& alternativeText() const { return text_; }
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    pagepath path_;
    bool linked_ = false;
    std::string text_;
    ImageDescriptor image_;
};

}  // namespace cgi
