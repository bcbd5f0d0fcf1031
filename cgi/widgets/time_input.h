// Inputs of a point in time: a date edit and a time-of-day edit with their
// picker images, the list of downtime ends, the downtime selector made of
// the three, and the reading of a posted selector back into a time. Dates
// and times are shown in the display time zone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cgi/widgets/content.h"
#include "cgi/widgets/form.h"

namespace cgi {

// An edit box with its picker image beside it in the body; in the other
// passes the edit alone.
class PickerEdit : public content {
  public:
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  protected:
    // Writes the picker image whose id is given.
    using Picker = void (*)(std::ostream& out, const std::string& imageId, const Style& style);
    // kind names the edit's id (name + kind + "::edit") and the picker
    // image's (name + kind); size is the edit's width and most characters.
    PickerEdit(const std::string& name, const std::string& value, const std::string& kind, int size,
               Picker picker);

    GenericEdit edit_;

  private:
    std::string imageId_;
    Picker picker_;
};

class GenericDateEdit : public PickerEdit {
  public:
    GenericDateEdit(const std::string& name, const std::string& value);
    GenericDateEdit* setNcValue(const std::string& text);
};

class GenericTimeOfDayEdit : public PickerEdit {
  public:
    GenericTimeOfDayEdit(const std::string& name, const std::string& value);
    GenericTimeOfDayEdit* setNcValue(const std::string& text);
};

class DownUntilComboBox : public GenericComboBox {
  public:
    explicit DownUntilComboBox(const std::string& name);
};

class DowntimeSelector : public content {
  public:
    // time: 0 not down, -1 various times, else the end; below -1 an
    // assertion failure.
    DowntimeSelector(const std::string& prefix, int64_t time);
    DowntimeSelector* setOriginalTime(int64_t time);
    void render(std::ostream& out, RenderState& state, const Style& style) override;

  private:
    DownUntilComboBox* list_;
    GenericEdit* date_;
    GenericEdit* time_;
    std::string prefix_;
    int64_t given_;
};

// The end time a posted downtime selector chose: 0 not down, -1 various
// times, the time of "until", or the request time rounded up to a minute
// plus the chosen minutes. When hiddenFields is given, the posted fields are
// added to it as hidden fields first. Parse errors reach the caller.
int64_t read_time_selection(const std::string& prefix, std::vector<content*>* hiddenFields);

}  // namespace cgi
