#include "cgi/widgets/form.h"

#include "cgi/request.h"
#include "render/kvml/kvml.h"

namespace cgi {

std::string inputTag(InputType type, const std::string& name, const std::string& value,
                     bool forceValue) {
    static const char* const kTypes[] = {
        "type=\"hidden\" ",   "type=\"text\" ",     "type=\"image\" ", "type=\"submit\" ",
        "type=\"checkbox\" ", "type=\"password\" ", "type=\"radio\" ", "type=\"file\" ",
    };
    std::string out = "<input ";
    const auto code = static_cast<int32_t>(type);
    if (code >= 0 && code <= 7) out += kTypes[code];
    if (!value.empty() || forceValue) out += "value=" + htmlQuote(value) + " ";
    if (!name.empty()) out += "name=" + htmlQuote(name) + " ";
    return out;
}

bool buttonPressed(const std::string& name) {
    return hasFormValue(name) || hasFormValue(name + ".x") || hasFormValue(name + ".y");
}

std::string formTokenField() { return inputTag(InputType::hidden, "kvtoken", formToken(), true) + ">"; }

// ---- the form ----

GenericForm* GenericForm::setId(const std::string& text) {
    id_ = text;
    return this;
}

GenericForm* GenericForm::setMultipart(bool flag) {
    multipart_ = flag;
    return this;
}

void GenericForm::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        if (child_) child_->render(out, state, style);
        return;
    }
    out << indent(state) << "<form method=\"post\" action=\"" << pageLink(path_, true) << '"';
    if (!id_.empty()) out << " id=" << htmlQuote(id_);
    if (multipart_) out << " enctype=\"multipart/form-data\"";
    out << '>' << newline(state);
    {
        DeeperScope deeper(state);
        out << indent(state) << formTokenField() << newline(state);
        if (child_) child_->render(out, state, style);
    }
    out << indent(state) << "</form>" << newline(state);
}

// ---- one-line edits and passwords ----

GenericEdit::GenericEdit(std::string name, std::string value)
    : name_(std::move(name)), value_(std::move(value)), ncValue_(value_) {}

GenericEdit* GenericEdit::setSize(int32_t n) {
    size_ = n;
    return this;
}

GenericEdit* GenericEdit::setMaxLength(int32_t n) {
    maxLength_ = n;
    return this;
}

GenericEdit* GenericEdit::setNcValue(const std::string& text) {
    ncValue_ = text;
    return this;
}

GenericEdit* GenericEdit::setReadOnly(bool flag) {
    readOnly_ = flag;
    return this;
}

void GenericEdit::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) {
        out << inputTag(InputType::text, name_, value_, false)
            << " id=" << htmlQuote(id.empty() ? name_ : id);
        writeAttribute(out, "class", cssClass);
        out << " ncvalue=" << htmlQuote(ncValue_);
        if (readOnly_) out << " readonly=\"readonly\"";
        if (maxLength_ >= 0) out << " maxlength=" << htmlQuote(std::to_string(maxLength_));
        if (size_ >= 0) out << " size=" << htmlQuote(std::to_string(size_));
        out << '>';
    } else if (state.pass == kHiddenPass) {
        out << inputTag(InputType::hidden, name_, value_, true) << '>';
    }
}

void GenericPassword::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) {
        out << inputTag(InputType::password, name_, value_, false) << " id=" << htmlQuote(name_)
            << '>';
    } else if (state.pass == kHiddenPass) {
        out << inputTag(InputType::hidden, name_, value_, true) << '>';
    }
}

// ---- text areas ----

void TextArea::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << indent(state) << "<textarea class=\"kvtextarea\" name=" << htmlQuote(name_)
        << " rows=\"" << rows_ << "\" cols=\"" << columns_ << "\">" << kvml::escapeHtml(text_)
        << "</textarea>" << newline(state);
}

GenericTextArea* GenericTextArea::setNcValue(const std::string& text) {
    ncValue_ = text;
    return this;
}

GenericTextArea* GenericTextArea::setReadOnly(bool flag) {
    readOnly_ = flag;
    return this;
}

void GenericTextArea::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) {
        out << indent(state) << "<textarea class=\"kvtextarea\"" << " id=" << htmlQuote(name_);
        if (readOnly_) out << " readonly=\"readonly\"";
        out << " name=" << htmlQuote(name_) << " ncvalue=" << htmlQuote(ncValue_)
            << " errpos=\"42\"" << " rows=\"" << rows_ << "\" cols=\"" << columns_ << "\">"
            << newline(state) << kvml::escapeHtml(value_) << "</textarea>" << newline(state);
    } else if (state.pass == kHiddenPass) {
        out << inputTag(InputType::hidden, name_, value_, true) << '>';
    }
}

// ---- check boxes ----

GenericCheckBox::GenericCheckBox(std::string name, std::string value)
    : name_(std::move(name)), value_(std::move(value)), id_(name_) {}

GenericCheckBox* GenericCheckBox::setId(const std::string& text) {
    id_ = text;
    return this;
}

GenericCheckBox* GenericCheckBox::setClass(const std::string& text) {
    class_ = text;
    return this;
}

GenericCheckBox* GenericCheckBox::setChecked(bool flag) {
    checked_ = flag;
    return this;
}

GenericCheckBox* GenericCheckBox::setNcValue(bool flag) {
    ncValue_ = flag;
    return this;
}

GenericCheckBox* GenericCheckBox::setAttribute(const std::string& name, const std::string& value) {
    attributes_[name] = value;
    return this;
}

void GenericCheckBox::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) {
        out << inputTag(InputType::checkbox, name_, value_, false);
        writeAttribute(out, "class", class_);
        out << " id=" << htmlQuote(id_);
        if (checked_) out << " checked=\"checked\"";
        out << (ncValue_ ? " ncvalue=\"1\"" : " ncvalue=\"0\"");
        for (const auto& [name, value] : attributes_) out << ' ' << name << '=' << htmlQuote(value);
        out << '>';
    } else if (state.pass == kHiddenPass && checked_) {
        out << inputTag(InputType::hidden, name_, value_, true) << '>';
    }
}

SelectionCheckBox::SelectionCheckBox(std::string name, std::string value)
    : GenericCheckBox(std::move(name), std::move(value)), group_(checkBoxGroupCounter()++) {
    id_ = "sel_all" + std::to_string(group_);
}

SelectionCheckBox* SelectionCheckBox::addMember(GenericCheckBox* box, bool assignId) {
    if (assignId) {
        box->setId("g" + std::to_string(group_) + ":" + std::to_string(members_.size()));
    }
    members_.push_back(box);
    return this;
}

SelectionCheckBox* SelectionCheckBox::addDependentButton(GenericButton* button, bool assignId) {
    if (assignId) {
        button->id = "g" + std::to_string(group_) + ":" + std::to_string(buttons_.size()) + "d";
    }
    buttons_.push_back(button);
    return this;
}

void SelectionCheckBox::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) {
        std::string members;
        for (GenericCheckBox* box : members_) {
            const auto* nested = dynamic_cast<SelectionCheckBox*>(box);
            if (nested && !nested->hasMembers()) continue;
            if (!members.empty()) members += ',';
            members += box->id();
        }
        std::string buttons;
        for (GenericButton* button : buttons_) {
            if (!buttons.empty()) buttons += ',';
            buttons += button->id;
        }
        out << inputTag(InputType::checkbox, name_, value_, false);
        writeAttribute(out, "class", class_.empty() ? "depselect" : class_ + " depselect");
        writeAttribute(out, "id", id_);
        if (checked_) out << " checked=\"checked\"";
        writeAttribute(out, "connections", members);
        writeAttribute(out, "dependencies", buttons);
        out << '>';
    } else if (state.pass == kHiddenPass && checked_) {
        out << inputTag(InputType::hidden, name_, value_, true) << '>';
    }
}

// ---- radio buttons ----

GenericRadioButton::GenericRadioButton(std::string name, std::string value)
    : name_(std::move(name)), value_(std::move(value)), id_(name_) {}

GenericRadioButton* GenericRadioButton::setId(const std::string& text) {
    id_ = text;
    return this;
}

GenericRadioButton* GenericRadioButton::setChecked(bool flag) {
    checked_ = flag;
    return this;
}

GenericRadioButton* GenericRadioButton::setNcValue(bool flag) {
    ncValue_ = flag;
    return this;
}

void GenericRadioButton::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) {
        out << inputTag(InputType::radio, name_, value_, true);
        if (!id_.empty()) out << " id=" << htmlQuote(id_);
        if (checked_) out << " checked=\"checked\"";
        out << (ncValue_ ? " ncvalue=\"1\"" : " ncvalue=\"0\"") << '>';
    } else if (state.pass == kHiddenPass && checked_) {
        out << inputTag(InputType::hidden, name_, value_, true) << '>';
    }
}

// ---- lists ----

GenericComboBox* GenericComboBox::addOption(const std::string& label, const std::string& value) {
    options_.push_back(Option{label, value});
    return this;
}

GenericComboBox* GenericComboBox::setSelected(const std::string& value) {
    selected_ = value;
    return this;
}

GenericComboBox* GenericComboBox::setNcValue(const std::string& value) {
    ncValue_ = value;
    ncGiven_ = true;
    return this;
}

void GenericComboBox::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) {
        std::string original;
        if (!ncValue_.empty() || (emptyOriginalCounts_ && ncGiven_)) {
            for (std::size_t i = 0; i < options_.size(); ++i) {
                if (options_[i].value == ncValue_) {
                    original = " ncvalue=" + htmlQuote(std::to_string(i));
                    break;
                }
            }
        }
        out << indent(state) << "<select id=" << htmlQuote(name_) << " name=" << htmlQuote(name_)
            << original << '>' << newline(state);
        {
            DeeperScope deeper(state);
            for (const Option& option : options_) {
                out << indent(state) << "<option value=" << htmlQuote(option.value);
                if (option.value == selected_) out << " selected=\"selected\"";
                out << '>' << kvml::escapeHtml(option.label) << "</option>" << newline(state);
            }
        }
        out << indent(state) << "</select>" << newline(state);
    } else if (state.pass == kHiddenPass) {
        for (const Option& option : options_) {
            if (option.value == selected_) {
                out << inputTag(InputType::hidden, name_, option.value, true) << '>';
                break;
            }
        }
    }
}

GenericListBox* GenericListBox::addOption(const std::string& label, const std::string& value,
                                          bool selected) {
    options_.push_back(Option{label, value, selected});
    return this;
}

void GenericListBox::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << indent(state) << "<select size=\"6\" id=" << htmlQuote(name_)
        << " name=" << htmlQuote(name_) << " multiple=\"multiple\">" << newline(state);
    for (const Option& option : options_) {
        out << indent(state) << "<option value=" << htmlQuote(option.value);
        if (option.selected) out << " selected=\"selected\"";
        out << '>' << kvml::escapeHtmlLines(option.label) << "</option>" << newline(state);
    }
    out << indent(state) << "</select>" << newline(state);
}

// ---- hidden fields and buttons ----

void GenericHidden::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass == kBodyPass) {
        out << inputTag(InputType::hidden, name_, value_, false)
            << " id=" << htmlQuote(id_.empty() ? name_ : id_) << '>';
    } else if (state.pass == kHiddenPass) {
        out << inputTag(InputType::hidden, name_, value_, true) << '>';
    }
}

GenericButton::GenericButton(std::string name, const ImageDescriptor* image, std::string label)
    : name_(std::move(name)), image_(image), label_(std::move(label)) {
    id = name_;
}

GenericButton* GenericButton::setName(const std::string& name) {
    name_ = name;
    id = name_;
    return this;
}

GenericButton* GenericButton::setOkButton() {
    okButton_ = true;
    return this;
}

GenericButton* GenericButton::setDisabled(bool flag) {
    disabled_ = flag;
    return this;
}

void GenericButton::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) return;
    if (style.kind == 1 && okButton_) {
        out << inputTag(InputType::submit, name_, label_, false) << " border=\"0\" ";
        writeAttribute(out, "class", cssClass.empty() ? "okbutton" : cssClass + " okbutton");
        out << " alt=" << htmlQuote(label_) << " id=" << htmlQuote(id) << '>';
        return;
    }
    const char* word = disabled_ ? "gbd" : "gb";
    out << inputTag(InputType::image, name_, "", false) << " border=\"0\" ";
    writeAttribute(out, "class", cssClass.empty() ? std::string(word) : cssClass + " " + word);
    if (image_) writeImageSource(out, *image_);
    out << " alt=" << htmlQuote(label_) << " id=" << htmlQuote(id) << '>';
}

GenericHiddenButton::GenericHiddenButton(std::string name, std::string label)
    : name_(std::move(name)), label_(std::move(label)) {
    id = name_;
}

void GenericHiddenButton::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << inputTag(InputType::image, name_, "", false) << " border=\"0\" class='hiddensubmit' "
        << spacerSource() << " width=\"1\" height=\"1\"" << " alt=" << htmlQuote(label_)
        << " id=" << htmlQuote(id) << '>';
}

GenericFileUpload* GenericFileUpload::setAccept(const std::string& text) {
    accept_ = text;
    return this;
}

void GenericFileUpload::render(std::ostream& out, RenderState& state, const Style&) {
    if (state.pass != kBodyPass) return;
    out << inputTag(InputType::file, name_, "", false) << " id=" << htmlQuote(name_);
    if (!accept_.empty()) out << " accept=" << htmlQuote(accept_);
    out << '>';
}

}  // namespace cgi
