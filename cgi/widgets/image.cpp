#include "cgi/widgets/image.h"

#include "render/kvml/kvml.h"

namespace cgi {

ImageBase* ImageBase::setSize(int32_t width, int32_t height) {
    width_ = width;
    height_ = height;
    return this;
}

ImageBase* ImageBase::setAlternativeText(const std::string& text) {
    alternative_ = text;
    return this;
}

image::image(const ImageDescriptor& descriptor, const std::string& alternative)
    : image_(descriptor) {
    alternative_ = alternative;
}

image* image::setAttribute(const std::string& name, const std::string& value) {
    attributes_[name] = value;
    return this;
}

image* image::setPdaText() {
    pdaText_ = true;
    return this;
}

void image::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) return;
    if (style.kind == 1 && pdaText_) {
        out << '[' << kvml::escapeHtml(alternative_) << ']';
        return;
    }
    out << indent(state) << "<img border=\"0\" title=\"\"";
    writeAttribute(out, "alt", alternative_);
    writeAttribute(out, "id", id);
    writeAttribute(out, "class", cssClass);
    for (const auto& [name, value] : attributes_) out << ' ' << name << '=' << htmlQuote(value);
    out << image_.source(style, ImageVariant::normal) << '>';
}

GenericImage::GenericImage(std::string source, const std::string& alternative)
    : source_(std::move(source)) {
    alternative_ = alternative;
}

GenericImage* GenericImage::setOnLoad(const std::string& script) {
    onload_ = script;
    return this;
}

void GenericImage::write(std::ostream& out, bool withSize) const {
    out << "<img ";
    if (withSize) {
        if (width_ > 0) out << "width='" << width_ << "' ";
        if (height_ > 0) out << "height='" << height_ << "' ";
    }
    out << "border=\"0\"";
    writeAttribute(out, "alt", alternative_);
    out << " title=\"\"" << " src=" << htmlQuote(source_);
    writeAttribute(out, "onload", onload_);
    writeAttribute(out, "id", id);
    writeAttribute(out, "class", cssClass);
    out << '>';
}

void GenericImage::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass == kBodyPass) write(out, style.kind == 1);
}

void GraphicalViewImage::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) write(out, true);
}

void GraphicalViewEntry::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) return;
    if (clickable_) {
        out << "<a onclick=\"graphicalViewEntryShow(getById('"
            << kvml::escapeHtml(escapeScriptText(id)) << "'))\" href=\"#\">";
    }
    out << "<div";
    writeAttribute(out, "id", id);
    writeAttribute(out, "class", cssClass);
    out << " style=\"position:absolute; " << "top: " << top_ << "px; left: " << left_ << "px;\""
        << ">\n <div class=\"unselectable\">";
    if (child_) child_->render(out, state, style);
    out << " </div>\n</div>\n";
    if (clickable_) out << "</a>\n";
}

GrayBubble::GrayBubble(const std::string& bubbleId, int32_t left, int32_t top, content* child)
    : left_(left), top_(top), child_(child) {
    id = bubbleId;
}

void GrayBubble::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) return;
    out << "<div";
    writeAttribute(out, "id", id);
    out << " class=\"graybubble\" style=\"top: " << top_ << "px; left: " << left_
        << "px; z-index: " << (top_ < 1 ? 1 : top_) << "; visibility: hidden;\">\n";
    out << " <div class=\"shadow-container\">\n"
        << "  <div class=\"shadow1\">\n"
        << "   <div class=\"shadow2\">\n"
        << "    <div class=\"shadow3\">\n"
        << "     <div class=\"container\">\n";
    out << "      <table><tr><td><!-- Konqueror dummy table -->";
    out << "       <div class=\"close\" onclick=\"bubbleHide(getById('"
        << kvml::escapeHtml(escapeScriptText(id)) << "'))\"><img src=\"cross.png\"></div>";
    if (child_) child_->render(out, state, style);
    out << "      </td></tr></table>\n";
    out << "     </div>\n" << "    </div>\n" << "   </div>\n" << "  </div>\n" << " </div>\n";
    out << "</div><!-- GrayBubble end -->\n";
}

Applet* Applet::addAttribute(const std::string& name, const std::string& value) {
    attributes_.emplace(name, value);
    return this;
}

void Applet::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << indent(state) << "<applet code=\"" << kvml::escapeHtml(code_) << "\" width=\"" << width_
        << "\" height=\"" << height_ << "\" codebase=\".";
    if (!archive_.empty()) out << "\" archive=\"" << kvml::escapeHtml(archive_);
    for (const auto& [name, value] : attributes_) {
        out << "\" " << name << "=\"" << kvml::escapeHtml(value);
    }
    out << "\">" << newline(state);
    out << indent(state) << "</applet>" << newline(state);
}

}  // namespace cgi
