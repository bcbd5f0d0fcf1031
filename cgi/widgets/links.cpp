/*
 * Writes the HTML of text links, image links, named anchors and status lamps. The passes share one
 * RenderState. Apart from PostingLink, the classes write their own markup in the body pass; in the
 * other passes those with a child hand the call on, so that the child can add its part.
 * PostingLink has output of its own in the hidden pass and none in the head pass, and its objects
 * share the list from postingLinkForms(), so that a form's field is written once in the body. The
 * setters return the object, so that calls can be chained before rendering.
 */
#include "cgi/widgets/links.h"

#include <algorithm>
#include <sstream>

#include "cgi/text_utils.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "render/kvml/kvml.h"

namespace cgi {

namespace {

// A null child is allowed and writes nothing, so callers need no test of their own.
void renderChild(content* child, std::ostream& out, RenderState& state, const Style& style) {
    if (child) child->render(out, state, style);
}

}  // namespace

void link::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        // The child may have output for this pass although the link has none; without this call a
        // nested widget would lose it.
        renderChild(child_, out, state, style);
        return;
    }
    out << indent(state) << "<a href=\"" << pageLink(path_, true) << '"';
    if (!cssClass_.empty()) out << " class=\"" << kvml::escapeHtml(cssClass_) << '"';
    if (!target_.empty()) out << " target=\"" << kvml::escapeHtml(target_) << '"';
    out << '>' << newline(state);
    renderDeeper(child_, out, state, style);
    out << indent(state) << "</a>" << newline(state);
}

HelpLink* HelpLink::setId(const std::string& text) {
    id_ = text;
    return this;
}

// The window kinds differ in class, target name and script; the rest is common. The constructors
// that take a label leave child_ null, which is how the last step tells a text link from one
// around a widget.
void HelpLink::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        renderChild(child_, out, state, style);
        return;
    }
    const std::string target = pageLink(path_, true);
    out << indent(state) << "<a ";
    writeAttribute(out, "id", id_);
    switch (window_) {
        case Window::help:
            out << "class=\"descrlink\" target=\"hw\" href=\"" << target << "\">";
            break;
        case Window::tool:
            out << "class=\"toollink\" target=\"tw\" href=\"" << target << "\">";
            break;
        case Window::persistentApplet:
            // The href and target serve a browser without scripts. With scripts, the handler asks
            // for a 10 by 10 window in the top left corner, keeps it in pappletwin and takes the
            // focus from it; return false then stops the browser from following the href as well.
            out << "class=\"toollink\" target=\"pw\" href=\"" << target
                << "\" onclick=\"pappletwin = newWindow('" << target
                << "','persistwindow','width=10,top=0,"
                << "left=0,resizable,scrollbars,height=10');"
                << "pappletwin.blur(); return false;\">";
            break;
    }
    if (child_) {
        renderCompact(child_, out, state, style);
    } else {
        out << kvml::escapeHtml(label_);
    }
    out << "</a>" << newline(state);
}

newlink* newlink::setWindowSize(int32_t first, int32_t second) {
    first_ = first;
    second_ = second;
    return this;
}

// The body pass writes the link twice: a script that writes an anchor calling openWin, and a
// noscript block with an ordinary anchor. The child is rendered twice too, so an id it writes
// stands in both copies.
void newlink::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        renderChild(child_, out, state, style);
        return;
    }
    const std::string target = pageLink(path_, true);
    out << indent(state) << "<script language=\"JavaScript\">\n<!--\n";
    // The page gets backslashed quotes, which the script reads as plain quotes inside its
    // single-quoted string. Bit 0 of flag_ is inverted, and the second size goes before the first:
    // with flag 1, setWindowSize(300, 400) ends in the arguments 0,400,300. Sizes never set go out
    // as -1.
    out << "document.writeln('<a href=\\\"javascript:openWin" << "(\\'" << target << "\\',"
        << ((flag_ & 1) ? 0 : 1) << ',' << second_ << ',' << first_ << ");\\\">";
    std::ostringstream inner;
    {
        // Working on a copy ends the compact setting with this block, so the noscript part is laid
        // out with the caller's state.
        RenderState compact = state;
        compact.compact = true;
        renderChild(child_, inner, compact, style);
    }
    // The child's markup inside a single-quoted script literal: quotes and
    // backslashes escaped, and no raw line end or closing script tag.
    std::string escaped;
    // Each character is looked at once, so the backslashes added here are not escaped again. The
    // script drops the one before a slash, which leaves the written text unchanged while the HTML
    // parser finds no end tag in it.
    for (const char c : inner.str()) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\'': escaped += "\\'"; break;
            case '"': escaped += "\\\""; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '/': escaped += "\\/"; break;
            default: escaped += c;
        }
    }
    out << escaped;
    out << "</a>');\n" << "//-->" << newline(state) << indent(state) << "</script>"
        << newline(state);
    out << indent(state) << "<noscript>" << newline(state);
    out << indent(state) << "<a href=\"" << target << "\" target=\"_blank\">" << newline(state);
    renderDeeper(child_, out, state, style);
    out << indent(state) << "</a>" << newline(state);
    out << indent(state) << "</noscript>" << newline(state);
}

MouseOverLink* MouseOverLink::setPdaTextLink() {
    pdaText_ = true;
    return this;
}

MouseOverLink* MouseOverLink::setStatic(bool flag) {
    static_ = flag;
    return this;
}

// On a handheld (style kind 1) setPdaTextLink() puts the label in brackets in place of the
// picture; on other styles it has no effect. A static link has the class tbstatic and shows the
// over picture from the start.
void MouseOverLink::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) return;
    const std::string target = pageLink(path_, true);
    if (style.kind == 1 && pdaText_) {
        out << indent(state) << "<a href=\"" << target << "\" "
            << "onmouseover=\"this.style.color='#000000';\" "
            << "onmouseout=\"this.style.color='#444444';" << "\">[" << kvml::escapeHtml(label_)
            << "]</a>" << newline(state);
        return;
    }
    out << indent(state) << "<a href=\"" << target << "\">" << "<img border=\"0\" class=\"tb";
    if (static_) out << "static";
    out << '"';
    if (image_) out << image_->source(style, static_ ? ImageVariant::over : ImageVariant::normal);
    out << " title=\"\" " << " alt=\"" << kvml::escapeHtml(label_) << "\"></a>" << newline(state);
}

MouseOverImage* MouseOverImage::setPdaText() {
    pdaText_ = true;
    return this;
}

void MouseOverImage::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) return;
    if (style.kind == 1 && pdaText_) {
        out << indent(state) << "<div " << "onmouseover=\"this.style.color='#000000';\" "
            << "onmouseout=\"this.style.color='#444444';\">[" << kvml::escapeHtml(label_)
            << "]</div>" << newline(state);
        return;
    }
    // Unlike the text form above, the picture is written inline, with no indent and no line end.
    out << "<img ";
    writeAttribute(out, "class", cssClass);
    out << " border=\"0\" ";
    if (image_) writeImageSource(out, *image_);
    out << " title=\"\" alt=\"" << kvml::escapeHtml(label_) << "\">";
}

void OtherLink::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        renderChild(child_, out, state, style);
        return;
    }
    out << indent(state) << "<a ";
    writeAttribute(out, "id", id);
    writeAttribute(out, "class", cssClass);
    writeAttribute(out, "href", url_);
    writeAttribute(out, "target", target_);
    out << '>';
    renderCompact(child_, out, state, style);
    out << "</a>" << newline(state);
}

void PostingLink::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass == kHeadPass) return;
    if (state.pass == kHiddenPass) {
        out << inputTag(InputType::hidden, formId_ + "link", "", true) << '>';
        renderChild(child_, out, state, style);
        return;
    }
    std::vector<std::string>& written = postingLinkForms();
    // Several links may post the same form. The first one rendered writes the hidden field, and
    // the later ones reuse it: for form id f the field's id is flink. The list outlives this
    // object, so it must not still hold the forms of an earlier page, or the field would be
    // missing.
    if (std::find(written.begin(), written.end(), formId_) == written.end()) {
        out << indent(state) << inputTag(InputType::hidden, formId_ + "link", "", false)
            << " id=\"" << kvml::escapeHtml(formId_) << "link\" value=\"" << "\">"
            << newline(state);
        written.push_back(formId_);
    }
    // Inside the onclick handler the form id and the value stand in
    // single-quoted script literals: script-escaped first, then escaped for
    // the attribute.
    const std::string form = kvml::escapeHtml(escapeScriptText(formId_));
    // The browser decodes the attribute before it parses the script, so the HTML escape has to be
    // the outer one. Return false keeps it from following the # href.
    out << indent(state) << "<a href=\"#\" onclick=\"tmp=" << "getById('" << form << "link"
        << "');tmp.value='" << kvml::escapeHtml(escapeScriptText(value_)) << "';"
        << "tmp=getById('" << form << "');tmp.submit(); return false;\">";
    renderCompact(child_, out, state, style);
    out << "</a>" << newline(state);
}

void FragmentNamedAnchor::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << indent(state) << "<a name=" << htmlQuote(name_) << '>' << "</a>" << newline(state);
}

// An empty text leaves the state's name alone; otherwise the name follows the text after a colon.
lamp::lamp(int32_t state, const std::string& text, const pagepath& path, int32_t variant,
           bool linked)
    : path_(path),
      linked_(linked),
      text_(text.empty() ? images::lampStateName(state)
                         : text + ": " + images::lampStateName(state)),
      image_(images::lamp(state, variant)) {}

// Here linked_ stays false, so render() does not use the default path_.
lamp::lamp(int32_t state, int32_t variant)
    : text_(images::lampStateName(state)), image_(images::lamp(state, variant)) {}

namespace {
// ResultKind names no values, so any number can arrive; those other than 1, 2 and 4, such as 0 or
// 3, share lamp state 11. Keep the cases in step with resultLampText(), or text and lamp would
// disagree.
int32_t resultLampState(int32_t kind) {
    switch (kind) {
        case 1: return 1;
        case 2: return 12;
        case 4: return 13;
        default: return 11;
    }
}
const char* resultLampText(int32_t kind) {
    switch (kind) {
        case 1: return "Normal";
        case 2: return "Warning";
        case 4: return "Alert";
        default: return "Error!!!";
    }
}
}  // namespace

// The number follows the word: kind 2 gives "Warning 2" with lamp state 12, kind 3 gives "Error!!!
// 3" with state 11.
lamp::lamp(ResultKind kind, int32_t variant)
    : text_(std::string(resultLampText(static_cast<int32_t>(kind))) + " " +
            std::to_string(static_cast<int32_t>(kind))),
      image_(images::lamp(resultLampState(static_cast<int32_t>(kind)), variant)) {}

void lamp::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << indent(state);
    if (linked_) out << "<a href=\"" << pageLink(path_, true) << "\">";
    out << "<img border=\"0\"";
    writeImageSource(out, image_);
    out << " alt=\"" << kvml::escapeHtml(text_) << '"';
    // The class tells a linked lamp (la) from a bare one (lb).
    out << (linked_ ? " class=\"la\"" : " class=\"lb\"") << '>';
    if (linked_) out << "</a>";
    out << newline(state);
}

}  // namespace cgi
