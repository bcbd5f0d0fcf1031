// The framed boxes of the interface: titled dialogs around tables with an
// OK button and an optional Cancel link, message boxes with an icon and up
// to two buttons, one-line pop-up forms that submit on a change of their
// list, and tab bars with the view of the selected tab. Titles and labels
// are plain texts, written escaped; every form carries the form token.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {

class GenericButton;
class TabbedBar;
class tablinebase;

// The picture and label of a message-box button kind (0 to 6); any other
// kind is error::EFatal "Unknown button encountered".
const ImageDescriptor& buttonImage(int32_t kind, std::string& label);

class dialog : public content {
  public:
    dialog(std::string title, std::string formId);
    dialog* add(content* table);
    dialog* setTarget(const pagepath& path);
    dialog* setCancelTarget(const pagepath& path);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string title_;
    std::string formId_;
    std::vector<content*> tables_;
    pagepath target_;
    bool cancelShown_ = false;
    pagepath cancelTarget_;
    content* cancelLink_ = nullptr;
    GenericButton* okButton_;
};

class messagebox : public content {
  public:
    enum Icon : int32_t { info = 0, warning = 1, error = 2 };

    messagebox(std::string title, int32_t icon) : title_(std::move(title)), icon_(icon) {}
    messagebox* add(content* widget);
    messagebox* setPrimaryButton(const pagepath& path, int32_t kind);
    messagebox* setSecondaryButton(const pagepath& path, int32_t kind);
    messagebox* setWide(bool flag);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string title_;
    int32_t icon_;
    std::vector<content*> body_;
    pagepath primaryTarget_;
    int32_t primaryKind_ = 1;
    pagepath secondaryTarget_;
    int32_t secondaryKind_ = 1;
    bool secondaryShown_ = false;
    bool wide_ = false;
};

class popdialog : public content {
  public:
    using Options = std::vector<std::pair<std::string, std::string>>;  // text, value

    popdialog(std::string fieldName, std::string label, Options options, std::string selectedText);
    popdialog* setEditBox(const std::string& value);
    popdialog* setTarget(const pagepath& path);
    int32_t number() const { return number_; }
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string label_;
    std::string name_;
    Options options_;
    std::string selected_;
    pagepath target_;
    int32_t number_;
    bool editShown_ = false;
    std::string editValue_;
    GenericButton* okButton_;
};

class TabbedBar : public content {
  public:
    explicit TabbedBar(int32_t layout) : layout_(layout) {}
    TabbedBar* addTab(const ImageDescriptor& image, const std::string& title,
                      const pagepath& target, int32_t number, const pagepath& noScriptTarget);
    TabbedBar* addTab(const ImageDescriptor& image, const std::string& title);
    TabbedBar* setSelected(int32_t number);
    TabbedBar* setLayout(int32_t layout, int32_t wrap);
    int32_t layout() const { return layout_; }
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    struct Tab {
        ImageDescriptor image;
        int32_t number;
        std::string title;
        pagepath target;
        pagepath noScriptTarget;
    };
    void writeVerticalTab(std::ostream& out, const Tab& tab, const Style& style) const;

    std::vector<Tab> tabs_;
    int32_t selected_ = 0;
    int32_t layout_;
    int32_t wrap_ = 0;
};

class TabbedView : public content {
  public:
    TabbedView(TabbedBar* bar, content* child, std::string tableWidth)
        : child_(child), bar_(bar), tableWidth_(std::move(tableWidth)) {}
    TabbedView* setWidth(const std::string& width);
    // The page under the tabs, for a view made before its content.
    TabbedView* setContent(content* child) {
        child_ = child;
        return this;
    }
    // A row above the bar and the content, such as a title line spanning
    // both.
    TabbedView* setHeader(tablinebase* row);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    content* child_;
    TabbedBar* bar_;
    std::string tableWidth_;
    std::string contentWidth_;
    tablinebase* header_ = nullptr;
};

// A box with the Error icon and the title holding the text, whose button
// ("Back") leads to the page; the page's automatic refresh goes off.
messagebox* error_box(const pagepath& page, const std::string& title, const std::string& text);

}  // namespace cgi
