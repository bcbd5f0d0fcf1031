/*
 * Carries what the widget tree stands on: page-long allocation, rendering of children under scope
 * guards, text and attribute helpers, image sources, ids, and the simple wrappers. One RenderState
 * goes from parent to child; its pass decides what is written, while depth and compact shape the
 * white space through indent and newline. Process-wide state sits in function-local statics behind
 * accessors. Between responses resetPageRegistries clears the two counters and the list of forms,
 * whereas the pool, the image directory and the id counter keep their values.
 */
#include "cgi/widgets/content.h"

#include "cgi/runtime.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "render/kvml/kvml.h"

namespace cgi {

namespace {
// The vector is itself made with new and never deleted, so no destructor at exit drops the
// pointers it holds.
std::vector<void*>& pagePool() {
    static std::vector<void*>* pool = new std::vector<void*>;
    return *pool;
}
}  // namespace

void* PageOwned::operator new(std::size_t size) {
    void* pointer = ::operator new(size);
    pagePool().push_back(pointer);
    return pointer;
}

// The search runs from the back, where the newest allocations are, and takes linear time. For a
// reverse iterator, std::next(it).base() is the forward iterator to the same element, which erase
// needs; it.base() would point one past it.
void PageOwned::operator delete(void* pointer) noexcept {
    std::vector<void*>& pool = pagePool();
    for (auto it = pool.rbegin(); it != pool.rend(); ++it) {
        if (*it == pointer) {
            pool.erase(std::next(it).base());
            break;
        }
    }
    ::operator delete(pointer);
}

content::~content() = default;
Identifiable::~Identifiable() = default;

void renderCompact(content* child, std::ostream& out, RenderState& state, const Style& style) {
    if (!child) return;
    CompactScope compact(state);
    child->render(out, state, style);
}

void renderDeeper(content* child, std::ostream& out, RenderState& state, const Style& style) {
    if (!child) return;
    DeeperScope deeper(state);
    child->render(out, state, style);
}

// Depth 3 gives 6 blanks. The test for depth <= 0 also keeps a negative depth from turning into a
// huge size in the cast.
std::string indent(const RenderState& state) {
    if (state.compact || state.depth <= 0) return std::string();
    return std::string(static_cast<std::size_t>(state.depth) * 2, ' ');
}

std::string newline(const RenderState& state) { return state.compact ? std::string() : "\n"; }

std::string scriptLine(const std::string& text) {
    return text.empty() ? std::string() : "\t" + text + "\n";
}

std::string tabs(int n) { return n > 0 ? std::string(static_cast<std::size_t>(n), '\t') : ""; }

namespace {
// Works byte by byte, so UTF-8 sequences pass unchanged. The flag is the only difference between
// the callers: it's stays as it is for quoteScript, whose literal has double quotes, and becomes
// it\'s for escapeScriptText.
void appendScriptEscaped(std::string& out, std::string_view text, bool apostrophe) {
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\'':
                if (apostrophe) {
                    out += "\\'";
                } else {
                    out += c;
                }
                break;
            default: out += c;
        }
    }
}
}  // namespace

std::string quoteScript(std::string_view text) {
    std::string out = "\"";
    appendScriptEscaped(out, text, false);
    out += '"';
    return out;
}

std::string escapeScriptText(std::string_view text) {
    std::string out;
    appendScriptEscaped(out, text, true);
    return out;
}

void writeAttribute(std::ostream& out, std::string_view name, std::string_view value) {
    if (value.empty()) return;
    out << ' ' << name << '=' << htmlQuote(value) << ' ';
}

// ---- images ----

const char* ImagePart::variantFile(ImageVariant variant) const {
    switch (variant) {
        case ImageVariant::over: return overFile;
        case ImageVariant::disabled: return disabledFile;
        case ImageVariant::down: return downFile;
        case ImageVariant::normal: break;
    }
    return file;
}

namespace {
std::string& imageDirectoryText() {
    static std::string directory;
    return directory;
}
}  // namespace

void setImageDirectory(const std::string& directory) { imageDirectoryText() = directory; }
const std::string& imageDirectory() { return imageDirectoryText(); }

// The handheld part counts only when style.kind is 1 and it has a file; otherwise the normal part
// serves. A missing variant falls back to the plain file of the same part, and the sizes come from
// that part too. No separator is put between directory and file name, so the directory has to end
// with its own.
std::string ImageDescriptor::source(const Style& style, ImageVariant variant) const {
    const char* chosen = nullptr;
    const ImagePart* sized = &normal;
    if (style.kind == 1 && pda.file) {
        chosen = pda.variantFile(variant);
        if (!chosen) chosen = pda.file;
        sized = &pda;
    } else {
        chosen = normal.variantFile(variant);
        if (!chosen) chosen = normal.file;
    }
    std::string out = " src=\"" + imageDirectory() + (chosen ? chosen : "") + "\"";
    if (sized->height != 0) out += " height=\"" + std::to_string(sized->height) + "\"";
    if (sized->width != 0) out += " width=\"" + std::to_string(sized->width) + "\"";
    return out;
}

std::string spacerSource() { return " src=\"" + imageDirectory() + "spacer.gif\""; }

void writeImageSource(std::ostream& out, const ImageDescriptor& image) {
    out << image.source(style(), ImageVariant::normal) << " border=\"0\"";
}

// Bits 6 mean left (6 & 3 is 2) and middle (6 >> 2 is 1). An align child overrides only the
// horizontal part and is replaced by its own child, which may be null; an align inside that one
// still renders as a div. defaultTopCenter fills in each direction that is still 0.
content* writeCellAlignment(std::ostream& out, int32_t bits, content* child,
                            bool defaultTopCenter) {
    int32_t horizontal = bits & 3;
    const int32_t vertical = (bits >> 2) & 3;
    content* result = child;
    if (auto* a = dynamic_cast<align*>(child)) {
        // The align's own numbering (0 left, 1 right, 2 centre) in the
        // cell's (1 centre, 2 left, 3 right).
        switch (a->alignment()) {
            case 0: horizontal = 2; break;
            case 1: horizontal = 3; break;
            case 2: horizontal = 1; break;
            default: break;
        }
        result = a->content();
    }
    static const char* const kHorizontal[] = {"", " align=\"center\"", " align=\"left\"",
                                              " align=\"right\""};
    static const char* const kVertical[] = {"", " valign=\"middle\"", " valign=\"top\"",
                                            " valign=\"bottom\""};
    if (horizontal != 0) {
        out << kHorizontal[horizontal];
    } else if (defaultTopCenter) {
        out << kHorizontal[1];
    }
    if (vertical != 0) {
        out << kVertical[vertical];
    } else if (defaultTopCenter) {
        out << kVertical[2];
    }
    return result;
}

// ---- ids and registries ----

namespace {
int64_t& idCounter() {
    static int64_t counter = 0;
    return counter;
}
}  // namespace

// Gives i0d, then i1d and so on. As the counter is not reset between responses, generated ids do
// not repeat within the process.
void ensureId(std::string& id) {
    if (!id.empty()) return;
    id = "i" + std::to_string(idCounter()++) + "d";
}

int32_t& popupDialogCounter() {
    static int32_t counter = 0;
    return counter;
}

int32_t& checkBoxGroupCounter() {
    static int32_t counter = 0;
    return counter;
}

std::vector<std::string>& postingLinkForms() {
    static std::vector<std::string> forms;
    return forms;
}

void resetPageRegistries() {
    popupDialogCounter() = 0;
    checkBoxGroupCounter() = 0;
    postingLinkForms().clear();
}

namespace {
// The runtime clears the registries between responses of one process.
const bool kResetRegistered = [] {
    // Runs while kResetRegistered is initialised, so no caller has to register the hook.
    registerResetHook(&resetPageRegistries);
    return true;
}();
}  // namespace

// ---- wrappers ----

joined::joined(std::initializer_list<content*> children) {
    for (content* child : children) {
        if (!child) break;
        children_.push_back(child);
    }
}

// Unlike the constructor, add and prepend store a null as well; render skips it.
joined* joined::add(content* child) {
    children_.push_back(child);
    return this;
}

joined* joined::prepend(content* child) {
    children_.insert(children_.begin(), child);
    return this;
}

// One textfield among the direct children puts the whole body output on a single line, because a
// line break between inline pieces would show as a blank in the browser. Text nested deeper is not
// noticed.
void joined::render(std::ostream& out, RenderState& state, const Style& style) {
    bool hasText = false;
    for (content* child : children_) {
        if (dynamic_cast<textfield*>(child)) {
            hasText = true;
            break;
        }
    }
    if (state.pass == kBodyPass && hasText) {
        out << indent(state);
        for (content* child : children_) renderCompact(child, out, state, style);
        out << newline(state);
        return;
    }
    for (content* child : children_) {
        if (child) child->render(out, state, style);
    }
}

// The body pass starts the child on a fresh state in the hidden pass, so the caller's state stays
// untouched. A Hidden below another one passes that state on, and in the head pass nothing is
// written.
void Hidden::render(std::ostream& out, RenderState& state, const Style& style) {
    if (!child_) return;
    if (state.pass == kBodyPass) {
        RenderState hidden{kHiddenPass, 0, false, 0};
        child_->render(out, hidden, style);
    } else if (state.pass == kHiddenPass) {
        child_->render(out, state, style);
    }
}

void align::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        if (child_) child_->render(out, state, style);
        return;
    }
    static const char* const kDivs[] = {"<div align=\"left\">", "<div align=\"right\">",
                                        "<div align=\"center\">"};
    // An alignment outside 0 to 2 falls back to left, which keeps the array index in range.
    out << indent(state) << kDivs[(alignment_ >= 0 && alignment_ <= 2) ? alignment_ : 0]
        << newline(state);
    renderDeeper(child_, out, state, style);
    out << indent(state) << "</div>" << newline(state);
}

aligntext::aligntext(const std::string& text, int32_t alignment)
    : align(new textfield(text, 0), alignment) {}

void NoBreak::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        if (child_) child_->render(out, state, style);
        return;
    }
    out << "<nobr>";
    renderCompact(child_, out, state, style);
    out << "</nobr>";
}

// The suffix is joined straight to the class name, so x gives widthconstraintx, while cssClass
// follows as a separate class. The child stays at the caller's depth.
void WidthConstraint::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        if (child_) child_->render(out, state, style);
        return;
    }
    out << indent(state) << "<div class=\"widthconstraint" << kvml::escapeHtml(suffix_);
    if (!cssClass.empty()) out << ' ' << kvml::escapeHtml(cssClass);
    out << "\" ";
    writeAttribute(out, "id", id);
    out << '>' << newline(state);
    if (child_) child_->render(out, state, style);
    out << indent(state) << "</div>" << newline(state);
}

void BodyRaw::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) out << text_;
}

void ToolTip::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) return;
    // For this kind the tip is dropped and the child renders in the caller's own state, not
    // compact.
    if (style.kind == 1) {
        if (child_) child_->render(out, state, style);
        return;
    }
    out << indent(state) << "<span class=\"hastooltip\">";
    renderCompact(child_, out, state, style);
    out << "</span><div class=\"tooltip\">";
    if (style.msie) out << "<table><tr><td>";
    // A tip widget takes precedence over text_, which the constructor with a widget leaves empty.
    if (tip_) {
        renderCompact(tip_, out, state, style);
    } else {
        out << kvml::escapeHtmlLines(text_);
    }
    if (style.msie) out << "</td></tr></table>";
    out << "</div>" << newline(state);
}

}  // namespace cgi
