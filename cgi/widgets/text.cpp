/*
 * Writes the small pieces of a page as HTML: texts, headings, lists, converted markup and simple
 * graphics. Output belongs to the body pass; widgets without children return at once in other
 * passes, while those with children hand the pass on to them. Plain text is escaped on the way
 * out, whereas Raw and KVMLText write markup that is already finished. The number kept as a text's
 * kind picks element and class, and the code that opens the element has to agree with the shared
 * function that closes it.
 */
#include "cgi/widgets/text.h"

#include "common/errors.h"
#include "common/utf8.h"
#include "render/kvml/kvml.h"

namespace cgi {

namespace {

// The class names of the text kinds 1 to 10.
const char* const kKindClasses[] = {"",          "header",      "name",        "reportdomain",
                                    "reportnode", "reportcheckh", "reportcheck", "reportcomment",
                                    "reportgrouping", "small",   "grey"};

// Kind 0 and unlisted numbers end as a span too, so code that opens an element for them must open
// a span.
const char* closingTag(int32_t kind) {
    if (kind == 11) return "</em>";
    if (kind == 12) return "</div>";
    return "</span>";
}

}  // namespace

textfield* textfield::setId(const std::string& id) {
    id_ = id;
    return this;
}

textfield* textfield::addClass(const std::string& name) {
    // Each name is stored with a space after it, so that render can put the kind's class directly
    // behind: after adding "wide", kind 9 gives "wide small".
    classes_ += name + " ";
    return this;
}

textfield* textfield::setSingleLine(bool flag) {
    singleLine_ = flag;
    return this;
}

void textfield::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << indent(state);
    const std::string escaped = singleLine_ ? kvml::escapeHtml(text_) : kvml::escapeHtmlLines(text_);
    // Bare text needs no element, but an id or class needs a tag to sit on, so kind 0 then becomes
    // a span.
    if (kind_ == 0 && id_.empty() && classes_.empty()) {
        out << escaped << newline(state);
        return;
    }
    const std::string classes = kvml::escapeHtml(classes_);
    if (kind_ >= 1 && kind_ <= 10) {
        out << "<span ";
        writeAttribute(out, "id", id_);
        out << (kind_ == 4 ? " class=\"" : "class=\"") << classes << kKindClasses[kind_] << "\">";
    } else if (kind_ == 11 || kind_ == 12) {
        out << (kind_ == 11 ? "<em" : "<div");
        writeAttribute(out, "id", id_);
        if (!classes.empty()) out << " class=\"" << classes << '"';
        out << '>';
    } else {
        // Kind 0, and any kind outside the table, as a plain span.
        out << "<span ";
        if (!classes.empty()) out << " class=\"" << classes << '"';
        writeAttribute(out, "id", id_);
        out << '>';
    }
    out << escaped << closingTag(kind_) << newline(state);
}

void Raw::render(std::ostream& out, RenderState& state, const Style&) {
    // The markup goes out unescaped and without indentation or line end, so whoever builds it has
    // to escape any text in it.
    if (state.pass == kBodyPass) out << markup_;
}

Paragraph::Paragraph(const std::string& text) : child_(new textfield(text, 0)) {}

Paragraph* Paragraph::setClass(const std::string& name) {
    class_ = name;
    return this;
}

void Paragraph::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        if (child_) child_->render(out, state, style);
        return;
    }
    out << indent(state) << "<p";
    if (!class_.empty()) out << " class=\"" << kvml::escapeHtml(class_) << '"';
    out << '>' << newline(state);
    renderDeeper(child_, out, state, style);
    out << indent(state) << "</p>" << newline(state);
}

headerfield* headerfield::setClass(const std::string& name) {
    class_ = name;
    return this;
}

void headerfield::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        if (child_) child_->render(out, state, style);
        return;
    }
    out << indent(state) << "<h" << level_;
    if (!class_.empty()) out << " class=\"" << kvml::escapeHtml(class_) << '"';
    out << '>' << kvml::escapeHtmlLines(text_);
    // The child comes after the text, inside the same heading element. Without one, the heading
    // stays on a single line.
    if (child_) {
        out << newline(state);
        renderDeeper(child_, out, state, style);
        out << indent(state);
    }
    out << "</h" << level_ << '>' << newline(state);
}

void ConfinedText::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << indent(state);
    // The opening tag is left without its ">" until the length is known, because a shortened text
    // adds a title to it. Kind 2 shares the class of kind 1 here, while textfield gives it "name".
    if (kind_ == 1 || kind_ == 2) {
        out << "<span class=\"header\"";
    } else if (kind_ >= 3 && kind_ <= 10) {
        out << "<span class=\"" << kKindClasses[kind_] << '"';
    } else if (kind_ == 11) {
        out << "<em";
    } else if (kind_ == 12) {
        out << "<div";
    }
    const std::size_t length = utf8::length(text_);
    const std::size_t limit = maxLength_ > 0 ? static_cast<std::size_t>(maxLength_) : 0;
    // Limits below 3 turn shortening off: the dots would not fit, and limit - 3 would wrap around.
    // A text of 12 characters with limit 10 keeps 7, which with the dots makes 10; with keepEnd_
    // the first 12 - 7 = 5 are skipped instead. The title holds the full text.
    if (length > limit && limit >= 3) {
        // These kinds opened nothing above, but the title needs an element; a span matches what
        // closingTag returns for them.
        if (kind_ == 0 || kind_ < 0 || kind_ > 12) out << "<span";
        out << " title=" << htmlQuote(text_) << '>';
        const std::size_t keep = limit - 3;
        if (keepEnd_) {
            const std::size_t from = utf8::prefixBytes(text_, length - keep);
            out << "..." << kvml::escapeHtmlLines(std::string_view(text_).substr(from));
        } else {
            out << kvml::escapeHtmlLines(std::string_view(text_).substr(0, utf8::prefixBytes(text_, keep)))
                << "...";
        }
        out << closingTag(kind_);
    } else {
        // The same kinds as those opened above. Others stay bare text, so they get neither the ">"
        // nor a closing tag.
        const bool element = kind_ >= 1 && kind_ <= 12;
        if (element) out << '>';
        out << kvml::escapeHtmlLines(text_);
        if (element) out << closingTag(kind_);
    }
    out << newline(state);
}

void textcolor::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        if (child_) child_->render(out, state, style);
        return;
    }
    static const char* const kColours[] = {"FF0000", "00CC00", "FFFF00", "0000FF", "999999"};
    // Numbers outside the table fall back to its last entry, grey; 2 gives FFFF00.
    const char* digits = (colour_ >= 0 && colour_ <= 4) ? kColours[colour_] : kColours[4];
    out << indent(state) << "<font color=\"#" << digits << "\">" << newline(state);
    renderDeeper(child_, out, state, style);
    out << indent(state) << "</font>" << newline(state);
}

KVMLText::KVMLText(const std::string& kvml) {
    std::string html;
    try {
        // Conversion happens once, at construction, and render just writes the result. The local
        // string is moved over after success alone, so a parse error shows the message and the
        // source, both escaped, and no half-finished markup. Other exceptions reach the caller.
        kvml::toHtml(html, kvml, "_blank");
        html_ = std::move(html);
    } catch (const error::EParseError& e) {
        html_ = "Parse error: " + kvml::escapeHtmlLines(e.message()) + " in \"" +
                kvml::escapeHtmlLines(kvml) + "\"";
    }
}

void KVMLText::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << html_ << newline(state);
}

ulist* ulist::add(content* item) {
    items_.push_back(item);
    return this;
}

void ulist::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        for (content* item : items_) {
            if (item) item->render(out, state, style);
        }
        return;
    }
    out << indent(state) << "<ul>" << newline(state);
    for (content* item : items_) {
        // No closing tag is written for the item; HTML lets the next li or the end of the list
        // close it.
        out << indent(state) << "<li>" << newline(state);
        renderDeeper(item, out, state, style);
    }
    out << indent(state) << "</ul>" << newline(state);
}

void nbsp::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) out << indent(state) << "&nbsp;" << newline(state);
}

void NewLine::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) out << indent(state) << "<br/>" << newline(state);
}

void LineBreak::render(std::ostream& out, RenderState& state, const Style&) {
    // Unlike NewLine, this adds no indentation or line end, so it brings no extra whitespace into
    // running text.
    if (state.pass == kBodyPass) out << "<br>";
}

void spacer::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << indent(state) << "<img " << spacerSource() << " width=\"" << width_ << "\" height=\""
        << height_ << "\">" << newline(state);
}

void ColorBox::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << indent(state) << "<div class=\"box\" style=\"background-color: "
        << kvml::escapeHtml(colour_) << "\"></div>" << newline(state);
}

void progressbar::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    // The percentage is both the label and the width of the inner blue table: 40 shows "40%" and
    // fills 40% of the right-hand cell. It is used unchanged, so it should already lie between 0
    // and 100.
    out << indent(state) << "<table class=\"progress\" width=\"100%\"><tr><td width=\"1%\">"
        << "<b>" << percent_ << "%</b></td><td width=\"99%\">"
        << "<table bgcolor=\"blue\" border=\"0\" width=\"" << percent_ << "%\"><tr>"
        << "<td align=\"center\">&nbsp;</td></tr>"
        << "</table></td></tr></table>" << newline(state);
}

}  // namespace cgi
