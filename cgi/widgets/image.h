// Pictures on a page: icons of the interface's own image set, images from
// any address (graphs), the background of a graphical view with the boxes
// placed over it and their pop-up bubbles, and the applet element of the
// tool pages.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cgi/widgets/content.h"

namespace cgi {

class ImageBase : public content, public Identifiable {
  public:
    ImageBase(int32_t width = -1, int32_t height = -1) : width_(width), height_(height) {}
    ImageBase* setSize(int32_t width, int32_t height);
    ImageBase* setAlternativeText(const std::string& text);

  protected:
    std::string alternative_;
    int32_t width_;
    int32_t height_;
};

class image : public ImageBase {
  public:
    image(const ImageDescriptor& descriptor, const std::string& alternative);
    image* setAttribute(const std::string& name, const std::string& value);
    image* setPdaText();
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    ImageDescriptor image_;
    std::map<std::string, std::string> attributes_;
    bool pdaText_ = false;
};

class GenericImage : public ImageBase {
  public:
    GenericImage(std::string source, const std::string& alternative);
    GenericImage* setOnLoad(const std::string& script);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  protected:
    void write(std::ostream& out, bool withSize) const;

  private:
    std::string source_;
    std::string onload_;
};

class GraphicalViewImage : public GenericImage {
  public:
    GraphicalViewImage(std::string source, const std::string& alternative)
        : GenericImage(std::move(source), alternative) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;
};

class GraphicalViewEntry : public content, public Identifiable {
  public:
    GraphicalViewEntry(int32_t left, int32_t top, bool clickable, content* child)
        : left_(left), top_(top), clickable_(clickable), child_(child) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    int32_t left_;
    int32_t top_;
    bool clickable_;
    content* child_;
};

class GrayBubble : public content, public Identifiable {
  public:
    GrayBubble(const std::string& bubbleId, int32_t left, int32_t top, content* child);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    int32_t left_;
    int32_t top_;
    content* child_;
};

class Applet : public content {
  public:
    Applet(std::string code, int32_t width, int32_t height, std::string archive)
        : code_(std::move(code)), archive_(std::move(archive)), width_(width), height_(height) {}
    Applet* addAttribute(const std::string& name, const std::string& value);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string code_;
    std::string archive_;
    int32_t width_;
    int32_t height_;
    std::map<std::string, std::string> attributes_;
};

}  // namespace cgi
