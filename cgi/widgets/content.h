// The widget base of the web pages: every page is a tree of widgets that the
// page writer renders in passes (head: script declarations inside the page's
// script element; body: the HTML; hidden: the hidden copies of form values,
// only below cgi::Hidden). The render state travels down the tree; every
// change a widget makes to it is undone by a scope guard, also when a child
// throws. Widgets are made with new for the one response and never deleted:
// containers keep plain pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/style.h"

namespace cgi {

inline constexpr int32_t kHeadPass = 0;
inline constexpr int32_t kBodyPass = 1;
inline constexpr int32_t kHiddenPass = 2;

struct RenderState {
    int32_t pass = kBodyPass;
    int32_t depth = 0;
    bool compact = false;
    int32_t tableDepth = 0;
};

// Widgets and table rows live until the process ends: their allocations are
// kept in one pool, which the page never frees, so that nothing counts them
// as lost.
class PageOwned {
  public:
    static void* operator new(std::size_t size);
    static void operator delete(void* pointer) noexcept;
};

class content : public PageOwned {
  public:
    content() = default;
    content(const content&) = delete;
    content& operator=(const content&) = delete;
    virtual ~content();
    virtual void render(std::ostream& out, RenderState& state, const Style& style) = 0;
};

// The id and class of widgets that carry them; an empty one is not written.
class Identifiable {
  public:
    virtual ~Identifiable();
    std::string id;
    std::string cssClass;
};

// Scope guards of the render state.
class DeeperScope {
  public:
    explicit DeeperScope(RenderState& state, int32_t levels = 1) : state_(state), levels_(levels) {
        state_.depth += levels_;
    }
    ~DeeperScope() { state_.depth -= levels_; }
    DeeperScope(const DeeperScope&) = delete;
    DeeperScope& operator=(const DeeperScope&) = delete;

  private:
    RenderState& state_;
    int32_t levels_;
};

class CompactScope {
  public:
    explicit CompactScope(RenderState& state, bool compact = true)
        : state_(state), saved_(state.compact) {
        state_.compact = compact;
    }
    ~CompactScope() { state_.compact = saved_; }
    CompactScope(const CompactScope&) = delete;
    CompactScope& operator=(const CompactScope&) = delete;

  private:
    RenderState& state_;
    bool saved_;
};

class TableDepthScope {
  public:
    explicit TableDepthScope(RenderState& state) : state_(state) { ++state_.tableDepth; }
    ~TableDepthScope() { --state_.tableDepth; }
    TableDepthScope(const TableDepthScope&) = delete;
    TableDepthScope& operator=(const TableDepthScope&) = delete;

  private:
    RenderState& state_;
};

// Renders a child compact (the old flag back afterwards).
void renderCompact(content* child, std::ostream& out, RenderState& state, const Style& style);
// Renders a child one level deeper.
void renderDeeper(content* child, std::ostream& out, RenderState& state, const Style& style);

// Text helpers.
std::string indent(const RenderState& state);   // two blanks a level, "" when compact
std::string newline(const RenderState& state);  // "\n", "" when compact
std::string scriptLine(const std::string& text);  // "\t" + text + "\n", "" for ""
std::string tabs(int n);
// A JavaScript string literal in double quotes: backslash, quote, CR, LF and
// tab escaped, every other byte kept.
std::string quoteScript(std::string_view text);
// quoteScript's escapes without the quotes, and the apostrophe escaped as
// well: a text inside a single-quoted literal of an inline script. The
// caller HTML-escapes the result for the attribute.
std::string escapeScriptText(std::string_view text);

// Nothing for an empty value, else " " + name + "=" + htmlQuote(value) + " ".
void writeAttribute(std::ostream& out, std::string_view name, std::string_view value);

// A picture of the interface: a normal and a handheld part, plain file names
// below the image directory (null when missing), sizes 0 = not written.
enum class ImageVariant : int32_t { normal = 0, over = 1, disabled = 2, down = 3 };

struct ImagePart {
    const char* file = nullptr;
    const char* overFile = nullptr;
    const char* disabledFile = nullptr;
    const char* downFile = nullptr;
    int32_t height = 0;
    int32_t width = 0;

    const char* variantFile(ImageVariant variant) const;
};

struct ImageDescriptor {
    ImagePart normal;
    ImagePart pda;

    // " src=\"" + directory + file + "\"" and the size attributes.
    std::string source(const Style& style, ImageVariant variant) const;
};

// The prefix of every image source (the configured image URL prefix).
void setImageDirectory(const std::string& directory);
const std::string& imageDirectory();
std::string spacerSource();
// The normal variant's source for the request's style, then " border=\"0\"".
void writeImageSource(std::ostream& out, const ImageDescriptor& image);

// Writes the cell's alignment attributes (bits 0-1 horizontal, 2-3
// vertical) and returns the widget to render in the cell: a cgi::align
// gives its alignment to the cell and its child is rendered in its place.
content* writeCellAlignment(std::ostream& out, int32_t bits, content* child,
                            bool defaultTopCenter);

// Gives an empty id the next "i<n>d" of the process; a set id is kept.
void ensureId(std::string& id);

// Clears the toolkit's per-response registries (dialog and group counters,
// the forms whose posting-link field is written); the id counter stays.
void resetPageRegistries();
// Per-response counters of the composite widgets, cleared by the reset.
int32_t& popupDialogCounter();
int32_t& checkBoxGroupCounter();
std::vector<std::string>& postingLinkForms();

// ---- generic wrappers ----

class joined : public content {
  public:
    joined() = default;
    // The children in order; a null pointer ends the list, as in a
    // null-terminated array.
    explicit joined(std::initializer_list<content*> children);
    joined* add(content* child);
    joined* prepend(content* child);
    const std::vector<content*>& children() const { return children_; }
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::vector<content*> children_;
};

class Hidden : public content {
  public:
    explicit Hidden(content* child) : child_(child) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    content* child_;
};

class align : public cgi::content {
  public:
    align(cgi::content* child, int32_t alignment) : child_(child), alignment_(alignment) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;
    virtual int32_t alignment() const { return alignment_; }
    virtual cgi::content* content() const { return child_; }

  private:
    cgi::content* child_;
    int32_t alignment_;
};

class aligntext : public align {
  public:
    aligntext(const std::string& text, int32_t alignment);
};

class NoBreak : public cgi::content {
  public:
    explicit NoBreak(cgi::content* child) : child_(child) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;
    virtual cgi::content* content() const { return child_; }

  private:
    cgi::content* child_;
};

class WidthConstraint : public content, public Identifiable {
  public:
    WidthConstraint(content* child, std::string suffix)
        : child_(child), suffix_(std::move(suffix)) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    content* child_;
    std::string suffix_;
};

class ToolTip : public content {
  public:
    ToolTip(content* child, std::string text) : child_(child), text_(std::move(text)) {}
    ToolTip(content* child, content* tip) : child_(child), tip_(tip) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    content* child_;
    content* tip_ = nullptr;
    std::string text_;
};

// Markup the page built itself (or a plain-text answer), written unchanged
// in the body pass and not at all in the others. Never for outside text.
class BodyRaw : public content {
  public:
    explicit BodyRaw(std::string text) : text_(std::move(text)) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

}  // namespace cgi
