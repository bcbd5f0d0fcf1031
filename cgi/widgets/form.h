// Forms and their fields. A field shows the value the page wants and keeps
// the stored value in "ncvalue" for the page's scripts; in the hidden pass
// each value-carrying field writes itself as a hidden input, so that the
// values travel with the next post unseen. Every form carries the request's
// form token, without which the runtime refuses to write.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {

enum class InputType : int32_t {
    hidden = 0,
    text = 1,
    image = 2,
    submit = 3,
    checkbox = 4,
    password = 5,
    radio = 6,
    file = 7,
};

// "<input " + type + value + name, open for more attributes.
std::string inputTag(InputType type, const std::string& name, const std::string& value,
                     bool forceValue);
// Whether the post carries the button: its name, or the click position an
// image button posts as name.x and name.y.
bool buttonPressed(const std::string& name);
// The hidden form-token field every form writes right after its form tag.
std::string formTokenField();

class GenericForm : public content {
  public:
    GenericForm(content* child, const pagepath& path) : child_(child), path_(path) {}
    GenericForm* setId(const std::string& text);
    GenericForm* setMultipart(bool flag);
    const std::string& id() const { return id_; }
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    content* child_;
    pagepath path_;
    bool multipart_ = false;
    std::string id_;
};

class GenericEdit : public content, public Identifiable {
  public:
    GenericEdit(std::string name, std::string value);
    GenericEdit* setSize(int32_t n);
    GenericEdit* setMaxLength(int32_t n);
    GenericEdit* setNcValue(const std::string& text);
    GenericEdit* setReadOnly(bool flag);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string name_;
    std::string value_;
    std::string ncValue_;
    int32_t size_ = -1;
    int32_t maxLength_ = -1;
    bool readOnly_ = false;
};

class GenericPassword : public content {
  public:
    GenericPassword(std::string name, std::string value)
        : name_(std::move(name)), value_(std::move(value)) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string name_;
    std::string value_;
};

class TextArea : public content {
  public:
    TextArea(std::string name, std::string text, int32_t rows, int32_t columns)
        : name_(std::move(name)), text_(std::move(text)), rows_(rows), columns_(columns) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string name_;
    std::string text_;
    int32_t rows_;
    int32_t columns_;
};

class GenericTextArea : public content {
  public:
    GenericTextArea(std::string name, std::string value, int32_t rows, int32_t columns)
        : name_(std::move(name)), value_(std::move(value)), rows_(rows), columns_(columns) {}
    GenericTextArea* setNcValue(const std::string& text);
    GenericTextArea* setReadOnly(bool flag);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string name_;
    std::string value_;
    int32_t rows_;
    int32_t columns_;
    bool readOnly_ = false;
    std::string ncValue_;
};

class GenericCheckBox : public content {
  public:
    GenericCheckBox(std::string name, std::string value);
    GenericCheckBox* setId(const std::string& text);
    GenericCheckBox* setClass(const std::string& text);
    GenericCheckBox* setChecked(bool flag);
    GenericCheckBox* setNcValue(bool flag);
    GenericCheckBox* setAttribute(const std::string& name, const std::string& value);
    const std::string& id() const { return id_; }
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  protected:
    std::string name_;
    std::string value_;
    std::string id_;
    std::string class_;
    bool checked_ = false;
    bool ncValue_ = false;
    std::map<std::string, std::string> attributes_;
};

class GenericButton;

// The select-all box of a group of check boxes and the buttons that act on
// the group's selection.
class SelectionCheckBox : public GenericCheckBox {
  public:
    SelectionCheckBox(std::string name, std::string value);
    SelectionCheckBox* addMember(GenericCheckBox* box, bool assignId);
    SelectionCheckBox* addDependentButton(GenericButton* button, bool assignId);
    int32_t group() const { return group_; }
    bool hasMembers() const { return !members_.empty(); }
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    int32_t group_;
    std::vector<GenericCheckBox*> members_;
    std::vector<GenericButton*> buttons_;
};

class GenericRadioButton : public content {
  public:
    GenericRadioButton(std::string name, std::string value);
    GenericRadioButton* setId(const std::string& text);
    GenericRadioButton* setChecked(bool flag);
    GenericRadioButton* setNcValue(bool flag);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string name_;
    std::string value_;
    std::string id_;
    bool checked_ = false;
    bool ncValue_ = false;
};

// A drop-down list. Its labels are plain texts, written escaped.
class GenericComboBox : public content {
  public:
    explicit GenericComboBox(std::string name) : name_(std::move(name)) {}
    GenericComboBox* addOption(const std::string& label, const std::string& value);
    GenericComboBox* setSelected(const std::string& value);
    GenericComboBox* setNcValue(const std::string& value);
    const std::string& name() const { return name_; }
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  protected:
    // A list whose first option has the empty value takes an original value
    // that was set to "" as that option's.
    bool emptyOriginalCounts_ = false;

  private:
    struct Option {
        std::string label;
        std::string value;
    };
    std::vector<Option> options_;
    std::string selected_;
    std::string name_;
    std::string ncValue_;
    bool ncGiven_ = false;
};

class GenericListBox : public content {
  public:
    explicit GenericListBox(std::string name) : name_(std::move(name)) {}
    GenericListBox* addOption(const std::string& label, const std::string& value, bool selected);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    struct Option {
        std::string label;
        std::string value;
        bool selected;
    };
    std::vector<Option> options_;
    std::string name_;
};

class GenericHidden : public content {
  public:
    GenericHidden(std::string name, std::string value, std::string id = "")
        : name_(std::move(name)), value_(std::move(value)), id_(std::move(id)) {}
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string name_;
    std::string value_;
    std::string id_;
};

class GenericButton : public content, public Identifiable {
  public:
    GenericButton(std::string name, const ImageDescriptor* image, std::string label);
    GenericButton* setOkButton();
    GenericButton* setDisabled(bool flag);
    // A page part that submits a caller's button under a name of its own
    // (the basket's "gb_next") renames it; the id follows the name.
    GenericButton* setName(const std::string& name);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string name_;
    const ImageDescriptor* image_;
    std::string label_;
    bool okButton_ = false;
    bool disabled_ = false;
};

class GenericHiddenButton : public content, public Identifiable {
  public:
    GenericHiddenButton(std::string name, std::string label);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string name_;
    std::string label_;
};

class GenericFileUpload : public content {
  public:
    explicit GenericFileUpload(std::string name) : name_(std::move(name)) {}
    GenericFileUpload* setAccept(const std::string& text);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    std::string name_;
    std::string accept_;
};

}  // namespace cgi
