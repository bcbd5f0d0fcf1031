#include "cgi/widgets/time_input.h"

#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/images.h"
#include "common/errors.h"
#include "common/text_parse.h"
#include "common/time_text.h"
#include "render/kvml/kvml.h"

namespace cgi {

namespace {

// A text inside the single-quoted script literal of a document.writeln
// call that writes markup: escaped for the markup, then for the literal.
std::string literalText(const std::string& text) { return kvml::escapeHtml(escapeScriptText(text)); }

void writeCalendar(std::ostream& out, const std::string& imageId, const Style& style) {
    out << "<script language=\"JavaScript\">"
        << "document.writeln('<img border=\\\"0\\\" id=\\\"" << literalText(imageId)
        << "\\\" class=\\\"date\\\" "
        << images::calendarPicker.source(style, ImageVariant::normal) << " border=\"0\""
        << " alt=\\\"Click to select date\\\">" << "<div id=\\\"" << literalText(imageId)
        << "div\\\" " << " class=\\\"caldiv\\\"></div>');" << "</script>";
}

void writeClock(std::ostream& out, const std::string& imageId, const Style& style) {
    out << "<script language=\"JavaScript\">"
        << "document.writeln('<img border=\\\"0\\\" id=\\\"" << literalText(imageId)
        << "\\\" class=\\\"time\\\"" << images::clockPicker.source(style, ImageVariant::normal)
        << " border=\"0\"" << " alt=\\\"Click to select time\\\">" << "<div id=\\\""
        << literalText(imageId) << "div\\\" class=\\\"caldiv\\\"></div>');" << "</script>";
}

}  // namespace

PickerEdit::PickerEdit(const std::string& name, const std::string& value, const std::string& kind,
                       int size, Picker picker)
    : edit_(name, value), imageId_(name + kind), picker_(picker) {
    edit_.id = name + kind + "::edit";
    edit_.setSize(size)->setMaxLength(size);
}

void PickerEdit::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        edit_.render(out, state, style);
        return;
    }
    out << "<table border=\"0\"><tr><td valign=\"center\">";
    renderCompact(&edit_, out, state, style);
    out << "</td><td valign=\"center\">";
    picker_(out, imageId_, style);
    out << "</td></tr></table>";
}

GenericDateEdit::GenericDateEdit(const std::string& name, const std::string& value)
    : PickerEdit(name, value, "date", 10, writeCalendar) {}

GenericDateEdit* GenericDateEdit::setNcValue(const std::string& text) {
    edit_.setNcValue(text);
    return this;
}

GenericTimeOfDayEdit::GenericTimeOfDayEdit(const std::string& name, const std::string& value)
    : PickerEdit(name, value, "time", 5, writeClock) {}

GenericTimeOfDayEdit* GenericTimeOfDayEdit::setNcValue(const std::string& text) {
    edit_.setNcValue(text);
    return this;
}

DownUntilComboBox::DownUntilComboBox(const std::string& name) : GenericComboBox(name) {
    static const char* const kOptions[][2] = {
        {"Not down", ""},          {"Until...", "until"},      {"for 5 minutes", "5"},
        {"for 15 minutes", "15"},  {"for 30 minutes", "30"},   {"for 45 minutes", "45"},
        {"for 1 hour", "60"},      {"for 3 hours", "180"},     {"for 6 hours", "360"},
        {"for 12 hours", "720"},   {"for 24 hours", "1440"},   {"Various times", "various"},
    };
    for (const auto& option : kOptions) addOption(option[0], option[1]);
    // "Not down" is a stored state like the others.
    emptyOriginalCounts_ = true;
}

DowntimeSelector::DowntimeSelector(const std::string& prefix, int64_t time)
    : prefix_(prefix), given_(time) {
    if (time < -1) error::assertFail("DowntimeSelector got negative time");
    list_ = new DownUntilComboBox(prefix + "sel");
    list_->setSelected(time == -1 ? "various" : time == 0 ? "" : "until");
    const bool shown = time > 0;
    date_ = new GenericEdit(prefix + "date", shown ? datePart2str(time, displayZone()) : "yyyy/mm/dd");
    date_->cssClass = "autosel";
    date_->setMaxLength(10)->setSize(10);
    time_ = new GenericEdit(prefix + "time", shown ? timePart2str(time, displayZone()) : "hh:mm");
    time_->cssClass = "autosel";
    time_->setMaxLength(5)->setSize(5);
}

DowntimeSelector* DowntimeSelector::setOriginalTime(int64_t time) {
    if (time < 1) {
        list_->setNcValue("");
        date_->setNcValue("yyyy/mm/dd");
        time_->setNcValue("hh:mm");
    } else {
        list_->setNcValue("until");
        date_->setNcValue(datePart2str(time, displayZone()));
        time_->setNcValue(timePart2str(time, displayZone()));
    }
    return this;
}

void DowntimeSelector::render(std::ostream& out, RenderState& state, const Style& style) {
    if (state.pass != kBodyPass) {
        list_->render(out, state, style);
        date_->render(out, state, style);
        time_->render(out, state, style);
        return;
    }
    out << "<table border=\"0\"><tr><td valign=\"center\">";
    renderCompact(list_, out, state, style);
    out << "</td><td valign=\"center\">";
    date_->id = prefix_ + "cal::edit";
    renderCompact(date_, out, state, style);
    out << "</td><td valign=\"center\">";
    writeCalendar(out, prefix_ + "cal", style);
    out << "</td><td>&nbsp;</td><td valign=\"center\">";
    time_->id = prefix_ + "time::edit";
    renderCompact(time_, out, state, style);
    out << "</td><td valign=\"center\">";
    writeClock(out, prefix_ + "time", style);
    out << "</td></tr></table>";
}

int64_t read_time_selection(const std::string& prefix, std::vector<content*>* hiddenFields) {
    if (hiddenFields) {
        for (const std::string& name : {prefix + "sel", prefix + "date", prefix + "time"}) {
            if (hasFormValue(name)) hiddenFields->push_back(new GenericHidden(name, getFormValue(name), ""));
        }
    }
    const std::string selection = getFormValue(prefix + "sel");
    if (selection.empty()) return 0;
    if (selection == "various") return -1;
    if (selection == "until") {
        return str2date(getFormValue(prefix + "date") + " " + getFormValue(prefix + "time"),
                        displayZone());
    }
    const int64_t minutes = parseInt(selection);
    return ((requestTime() + 59) / 60 + minutes) * 60;
}

}  // namespace cgi
