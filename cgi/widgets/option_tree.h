// The navigation list of the configuration and overview pages: the path
// from a root object down to the current one, each level indented with
// branch images, then the children of the current object, every row with
// the same option columns, and optionally a footer whose selection column
// bends into the box of the actions on the selected rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cgi/widgets/content.h"

namespace cgi {

class MultiSelectionActionBox;

class optiontree : public content {
  public:
    struct Option {
        cgi::content* content;
        std::string width;
        std::string cssClass;
        int32_t alignment = 0;
    };
    using Options = std::vector<Option>;

    optiontree(content* title, Options columns)
        : title_(title), columns_(std::move(columns)) {}

    void add_node(content* label, const Options& options, content* icon);
    void add_child(content* label, const Options& options, content* icon);
    void add_image_node(content* label, const Options& options, const ImageDescriptor& image,
                        const std::string& alt, const std::string& toolTip);
    void add_image_child(content* label, const Options& options, const ImageDescriptor& image,
                         const std::string& alt, const std::string& toolTip);
    void setHeader(bool flag) { header_ = flag; }
    optiontree* setWidth(const std::string& width);
    optiontree* setActionBox(MultiSelectionActionBox* box);
    optiontree* setFooter(content* widget);
    optiontree* setExt(bool flag);

    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    struct Node {
        cgi::content* icon;
        cgi::content* label;
        Options options;
    };

    void writeOptions(std::ostream& out, RenderState& state, const Style& style, const Node& node,
                      bool childRow, int32_t& selection);
    void writeFooter(std::ostream& out, RenderState& state, const Style& style, int32_t selection);

    cgi::content* title_;
    Options columns_;
    std::vector<Node> nodes_;
    std::vector<Node> children_;
    bool header_ = true;
    std::string width_;
    MultiSelectionActionBox* actionBox_ = nullptr;
    cgi::content* footer_ = nullptr;
    bool ext_ = false;
};

}  // namespace cgi
