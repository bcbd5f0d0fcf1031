#include "cgi/widgets/dialog.h"

#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "render/kvml/kvml.h"

namespace cgi {

namespace {

void renderEach(const std::vector<content*>& widgets, std::ostream& out, RenderState& state,
                const Style& style) {
    for (content* widget : widgets) {
        if (widget) widget->render(out, state, style);
    }
}

void writeTokenLine(std::ostream& out, const RenderState& state) {
    out << indent(state) << formTokenField() << newline(state);
}

}  // namespace

const ImageDescriptor& buttonImage(int32_t kind, std::string& label) {
    switch (kind) {
        case 0:
        case 1: label = "OK"; return images::okButton;
        case 2: label = "Delete"; return images::deleteButton;
        case 3: label = "Back to Login"; return images::backToLoginButton;
        case 4: label = "Retry"; return images::retryButton;
        case 5: label = "Cancel"; return images::cancelButton;
        case 6: label = "Back"; return images::backButton;
        default: throw error::EFatal("Unknown button encountered");
    }
}

// ---- dialogs ----

dialog::dialog(std::string title, std::string formId)
    : title_(std::move(title)),
      formId_(std::move(formId)),
      okButton_(new GenericButton("ok", &images::okButton, "OK")) {}

dialog* dialog::add(content* table) {
    tables_.push_back(table);
    return this;
}

dialog* dialog::setTarget(const pagepath& path) {
    target_ = path;
    return this;
}

dialog* dialog::setCancelTarget(const pagepath& path) {
    cancelShown_ = true;
    cancelTarget_ = path;
    std::string label;
    const ImageDescriptor& image = buttonImage(5, label);
    cancelLink_ = new MouseOverLink(cancelTarget_, &image, label);
    return this;
}

void dialog::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        renderEach(tables_, out, state, style);
        if (cancelLink_) cancelLink_->render(out, state, style);
        okButton_->render(out, state, style);
        return;
    }
    out << indent(state) << "<form method=\"post\" action=\"" << pageLink(target_, true) << '"';
    if (!formId_.empty()) out << " id=" << htmlQuote(formId_);
    out << " name=\"dialog\"" << '>' << newline(state);
    writeTokenLine(out, state);
    out << indent(state) << inputTag(InputType::image, "ok", "", false)
        << "class=\"hiddensubmit\" border=\"0\" " << spacerSource()
        << " width=\"1\" height=\"1\" alt=\"OK\" " << '>' << newline(state);
    if (style.kind == 1) {
        out << indent(state) << "<table border=\"0\" " << "width='" << style.contentWidth << "'>"
            << newline(state);
    } else {
        out << indent(state) << "<table border=\"0\">" << newline(state);
    }
    out << indent(state) << "<tr><th class=\"blank\" align=\"left\" valign=\"top\">"
        << "<table border=\"0\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><th "
           "align=\"left\" valign=\"top\">"
        << "<img " << images::leftTopCorner.source(style, ImageVariant::normal) << " border=\"0\""
        << "></th><th align=\"center\">" << "<b>" << kvml::escapeHtmlLines(title_) << "</b>"
        << newline(state) << "</th><th align=\"right\" valign=\"top\"><img "
        << images::rightTopCorner.source(style, ImageVariant::normal) << " border=\"0\""
        << "></th></tr></table>" << "</th></tr>";
    TableDepthScope nested(state);
    out << "<tr><td>" << newline(state);
    for (content* table : tables_) renderDeeper(table, out, state, style);
    out << "</td></tr>" << newline(state);
    out << indent(state) << "<tr><td align=\"center\">";
    out << "<span class=\"dialogbutton\">" << newline(state);
    okButton_->render(out, state, style);
    out << "</span>" << newline(state);
    if (cancelShown_ && cancelLink_) {
        out << "<span class=\"dialogbutton\">" << newline(state);
        cancelLink_->render(out, state, style);
        out << "</span>" << newline(state);
    }
    out << "</td></tr>" << newline(state);
    out << indent(state) << "</table></form>" << newline(state);
}

// ---- message boxes ----

messagebox* messagebox::add(content* widget) {
    body_.push_back(widget);
    return this;
}

messagebox* messagebox::setPrimaryButton(const pagepath& path, int32_t kind) {
    primaryTarget_ = path;
    primaryKind_ = kind;
    return this;
}

messagebox* messagebox::setSecondaryButton(const pagepath& path, int32_t kind) {
    secondaryTarget_ = path;
    secondaryKind_ = kind;
    secondaryShown_ = true;
    return this;
}

messagebox* messagebox::setWide(bool flag) {
    wide_ = flag;
    return this;
}

void messagebox::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        renderEach(body_, out, state, style);
        return;
    }
    out << indent(state) << "<form id=\"msgbox\" name=\"msgbox\" method=\"post\" action=\""
        << pageLink(primaryTarget_, true) << "\">" << newline(state);
    writeTokenLine(out, state);
    out << indent(state) << "<center><table class=\"messagebox\" border=\"0\""
        << " cellspacing=\"0\" cellpadding=\"0\"" << (wide_ ? " width=\"100%\"" : "") << '>'
        << newline(state);
    out << indent(state) << "<tr><th" << (wide_ ? " class=\"messagebox\"" : "") << " colspan=\"2\"";
    if (wide_) {
        out << '>' << kvml::escapeHtmlLines(title_) << newline(state);
    } else {
        out << " class=\"blank\" align=\"left\" valign=\"top\">"
            << "<table border=\"0\" width=\"100%\" cellpadding=\"0\" "
            << "cellspacing=\"0\"><tr><th class=\"messagebox\" align=\"left\" valign=\"top\">"
            << "<img " << images::leftTopCorner.source(style, ImageVariant::normal)
            << " border=\"0\"" << "></th><th class=\"messagebox\">" << kvml::escapeHtmlLines(title_)
            << newline(state) << "</th><th class=\"messagebox\" align=\"right\" valign=\"top\"><img "
            << images::rightTopCorner.source(style, ImageVariant::normal) << " border=\"0\""
            << "></th></tr></table>";
    }
    static const char* const kAlt[] = {" alt=\"Info", " alt=\"Warning", " alt=\"Error"};
    const int32_t icon = (icon_ >= 0 && icon_ <= 2) ? icon_ : 2;
    const ImageDescriptor* icons[] = {&images::infoIcon, &images::warningIcon, &images::errorIcon};
    out << indent(state) << "</th></tr><tr><td rowspan=" << body_.size() << "><img";
    writeImageSource(out, *icons[icon]);
    out << kAlt[icon] << "\"></td><td valign=\"center\">";
    {
        TableDepthScope nested(state);
        for (std::size_t i = 0; i < body_.size(); ++i) {
            if (i != 0) out << indent(state) << "<tr><td valign=\"center\">" << newline(state);
            renderDeeper(body_[i], out, state, style);
            out << indent(state) << "</td></tr>" << newline(state);
        }
        out << indent(state) << "<tr><td colspan=\"2\" align=\"center\">" << newline(state)
            << indent(state);
        if (primaryKind_ != 0) {
            std::string label;
            const ImageDescriptor& image = buttonImage(primaryKind_, label);
            out << inputTag(InputType::image, "", "", false)
                << image.source(style, ImageVariant::normal) << " border=\"0\"" << " alt=\""
                << label << "\" class=\"gb\" border=\"0\"" << '>';
        }
        if (secondaryShown_ && secondaryKind_ != 0) {
            std::string label;
            const ImageDescriptor& image = buttonImage(secondaryKind_, label);
            out << "&nbsp;<a href=\"" << pageLink(secondaryTarget_, true) << "\">"
                << "<img border=\"0\"";
            writeImageSource(out, image);
            out << " alt=\"" << label << "\" class=\"gb\">" << "</a>";
        }
        out << "</td></tr>" << newline(state);
        out << indent(state) << "</table></center></form>" << newline(state);
    }
}

// ---- pop-up dialogs ----

popdialog::popdialog(std::string fieldName, std::string label, Options options,
                     std::string selectedText)
    : label_(std::move(label)),
      name_(std::move(fieldName)),
      options_(std::move(options)),
      selected_(std::move(selectedText)),
      number_(popupDialogCounter()++),
      okButton_((new GenericButton("ok", &images::okButton, "OK"))->setOkButton()) {}

popdialog* popdialog::setEditBox(const std::string& value) {
    editShown_ = true;
    editValue_ = value;
    return this;
}

popdialog* popdialog::setTarget(const pagepath& path) {
    target_ = path;
    return this;
}

void popdialog::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass == kHeadPass) return;
    if (state.pass == kHiddenPass) {
        if (editShown_) out << inputTag(InputType::hidden, name_ + "EDIT", editValue_, true) << '>';
        okButton_->render(out, state, style);
        return;
    }
    const std::string n = std::to_string(number_);
    out << indent(state) << "<form " << "name=\"popdialog" << n << "\" " << "id=\"popdialog" << n
        << "\" " << "method=\"post\" action=\"" << pageLink(target_, true) << "\">"
        << newline(state);
    writeTokenLine(out, state);
    out << indent(state) << "<table class='popdialog' border=\"0\" cellspacing=\"0\""
        << " cellpadding=\"0\"><tr>";
    if (!label_.empty()) {
        out << "<td valign=\"middle\">" << kvml::escapeHtmlLines(label_) << ":&nbsp" << "</td>";
    }
    out << "<td valign=\"middle\">" << "<select name=" << htmlQuote(name_)
        << " onChange=\" window.document.popdialog" << n << ".submit();" << " return false; \">"
        << newline(state);
    {
        DeeperScope deeper(state);
        for (const auto& [text, value] : options_) {
            out << indent(state) << "<option " << (text == selected_ ? "selected=\"selected\" " : "")
                << "value=" << htmlQuote(value) << '>' << kvml::escapeHtmlLines(text) << "</option>"
                << newline(state);
        }
    }
    out << indent(state) << "</select></td>";
    if (style.kind == 1) out << "</tr><tr>";
    if (editShown_) {
        out << "<td valign=\"middle\">" << (style.kind == 1 ? "" : "x")
            << inputTag(InputType::text, name_ + "EDIT", editValue_, false) << " size=\"3\"></td>";
        if (style.kind == 1) out << "</tr><tr>";
    }
    out << "<td valign=\"middle\">" << newline(state) << indent(state) << "&nbsp;";
    renderCompact(okButton_, out, state, style);
    out << "</td></tr></table>" << newline(state);
    out << indent(state) << "</form>" << newline(state);
}

// ---- tab bars ----

TabbedBar* TabbedBar::addTab(const ImageDescriptor& image, const std::string& title,
                             const pagepath& target, int32_t number,
                             const pagepath& noScriptTarget) {
    if (number < 0) error::assertFail("Trying to add a title with a negative number");
    tabs_.push_back(Tab{image, number, title, target, noScriptTarget});
    return this;
}

TabbedBar* TabbedBar::addTab(const ImageDescriptor& image, const std::string& title) {
    tabs_.push_back(Tab{image, -1, title, pagepath(), pagepath()});
    return this;
}

TabbedBar* TabbedBar::setSelected(int32_t number) {
    selected_ = number;
    return this;
}

TabbedBar* TabbedBar::setLayout(int32_t layout, int32_t wrap) {
    layout_ = layout;
    wrap_ = wrap;
    return this;
}

void TabbedBar::writeVerticalTab(std::ostream& out, const Tab& tab, const Style& style) const {
    const bool selected = tab.number >= 0 && tab.number == selected_;
    const ImageVariant variant = selected ? ImageVariant::down : ImageVariant::normal;
    const bool script = tab.noScriptTarget.depth() > 1;
    if (script) {
        // The tag goes into a single-quoted script literal, which keeps the
        // HTML escapes and needs its backslashes doubled.
        std::string alt;
        if (!tab.title.empty()) alt = " alt=" + htmlQuote(escapeScriptText(tab.title)) + " ";
        out << "<script><!--\n" << "document.write('<a href=\"" << pageLink(tab.target, true)
            << "\">" << "<img class=\"tb\" border=\"0\"" << tab.image.source(style, variant) << " "
            << alt << "></a>');\n" << "//--></script>" << "<noscript>" << "\n";
    }
    const std::string title = kvml::escapeHtml(tab.title);
    if (tab.number < 0) {
        out << "<img class=\"tbdisabled\" " << "border=\"0\""
            << tab.image.source(style, ImageVariant::disabled) << " title=\"\" alt=\"" << title
            << "\">";
    } else {
        out << "<a href=\"" << pageLink(script ? tab.noScriptTarget : tab.target, true) << "\">"
            << "<img class=\"tb" << (selected ? "disabled" : "") << "\" border=\"0\""
            << tab.image.source(style, variant) << " title=\"\" alt=\"" << title << "\"></a>";
    }
    if (script) out << "</noscript>";
}

void TabbedBar::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) return;
    if (layout_ == 1) {
        out << indent(state) << "<table border=\"0\" cellspacing=\"0\" " << "cellpadding=\"2\">"
            << newline(state);
        {
            DeeperScope deeper(state);
            for (const Tab& tab : tabs_) {
                out << indent(state) << "<tr><td>";
                writeVerticalTab(out, tab, style);
                out << "</td></tr>" << newline(state);
            }
        }
        out << newline(state) << indent(state) << "</table>" << newline(state);
        return;
    }
    out << indent(state) << "<table border=\"0\" cellspacing=\"0\" "
        << "cellpadding=\"2\" width='100%'><tr>" << newline(state);
    {
        DeeperScope deeper(state);
        for (std::size_t i = 0; i < tabs_.size(); ++i) {
            const Tab& tab = tabs_[i];
            const bool selected = tab.number >= 0 && tab.number == selected_;
            const std::string title = kvml::escapeHtml(tab.title);
            if (wrap_ > 0 && i > 0 && i % static_cast<std::size_t>(wrap_) == 0) out << "<tr></tr>";
            out << indent(state) << "<td align='center'>";
            if (style.kind == 1) {
                if (tab.number < 0) {
                    out << '[' << title << "]</td>";
                } else {
                    out << "<a href=\"" << pageLink(tab.target, true) << "\" "
                        << (selected ? "class='selectedtab'" : "class='deselectedtab'") << ">["
                        << title << "]</a></td>";
                }
            } else {
                const bool isLink = !selected && tab.number >= 0;
                if (isLink) {
                    out << "<a href=\"" << pageLink(tab.target, true) << "\" "
                        << "class='deselectedtab'" << '>';
                }
                out << "<img name=\"vertbutton" << i << "\" border=\"0\""
                    << tab.image.source(style, selected ? ImageVariant::down : ImageVariant::normal)
                    << " title=\"\" alt=\"" << title << "\">" << (isLink ? "</a>" : "") << "</td>";
            }
            out << newline(state);
        }
    }
    out << indent(state) << "</tr></table>" << newline(state);
}

TabbedView* TabbedView::setWidth(const std::string& width) {
    contentWidth_ = width;
    return this;
}

TabbedView* TabbedView::setHeader(tablinebase* row) {
    header_ = row;
    return this;
}

void TabbedView::render(std::ostream& out, RenderState& state, const Style& style) {
    if (style.kind == 1) bar_->setLayout(0, 3);
    tabular table(false, tableWidth_);
    table.cssClass = "tabbedview";
    table.setSpacing(0, 0);
    if (header_ != nullptr) {
        table.addLine(header_);
        table.newLine();
    }
    constexpr int32_t kLeftTop = 2 | (2 << 2);
    table.add(bar_, kLeftTop, "", "");
    if (bar_->layout() != 1) table.newLine();
    table.add(child_, kLeftTop, contentWidth_, "");
    TableDepthScope nested(state);
    table.render(out, state, style);
}

messagebox* error_box(const pagepath& page, const std::string& title, const std::string& text) {
    auto* box = new messagebox(title, messagebox::error);
    box->add(new textfield(text, 0));
    box->setPrimaryButton(page, 6);
    thePage.setRefresh(-1, "");
    return box;
}

}  // namespace cgi
