// Constants that the page frame and the page subsystems of the web
// interface share: legend colours, fixed query-text pieces, the parameter
// names of the tool browser and the form validator that accepts every form.
// The session cookie's name, the class names (common/class_names.h), the
// status lamps (widgets/lamps.def), the display zone and the style presets
// are where their users already find them.
#pragma once

#include <list>
#include <string>

#include "protocol/messages_object.h"

namespace cgi {

// A bound member function with three arguments: the validator slot of the
// create and edit form builders.
template <class Target, class Result, class A1, class A2, class A3>
class Closure3 {
  public:
    using Method = Result (Target::*)(A1, A2, A3);
    Closure3(Target& target, Method method) : target_(&target), method_(method) {}
    Result operator()(A1 a1, A2 a2, A3 a3) const {
        return (target_->*method_)(static_cast<A1>(a1), static_cast<A2>(a2), static_cast<A3>(a3));
    }

  private:
    Target* target_;
    Method method_;
};

// Raises no objection to any form: the posted properties and both text
// lists stay as they are.
class OKValidator {
  public:
    void validate(std::list<protocol::Property>& properties, std::list<std::string>& first,
                  std::list<std::string>& second);
};

using ValidatorClosure = Closure3<OKValidator, void, std::list<protocol::Property>&,
                                  std::list<std::string>&, std::list<std::string>&>;

// For forms that need no check of their values.
const ValidatorClosure& acceptAllValidator();

// Legend colours of the history and node-class check overview pages.
inline constexpr const char* kLegendUp = "#31ea31";
inline constexpr const char* kLegendDown = "#c80000";
inline constexpr const char* kLegendExpands = "#0A51DE";
inline constexpr const char* kLegendPresent = "#000000";
inline constexpr const char* kLegendPartly = "#999999";

// A plan with its week planners, their day planners and events, and its
// expected and unexpected events; appended to a path prefix such as ".$ > ".
inline constexpr const char* kPlanEventsQuery =
    "Plan > (WeekPlanner! > DayPlanner! > Event! | ExpectedEvent! | UnexpectedEvent!)";

// The log rules, comments and plan events an object defines or overrides
// itself. A property list goes after each class name; the runs of blanks
// belong to the pieces.
inline constexpr const char* kOwnRulesPieces[] = {
    " LogCheckRule",
    "{hasInherits = false} | LogCheckRuleComment",
    "{hasInherits = false} | Plan > .* > (Event",
    "{anyOverridden = true}                | Event",
    "{hasInherits = false}                | ExpectedEvent",
    "{anyOverridden = true})",
};

// The properties that tell the kind of a check.
inline constexpr const char* kCheckKindProperties =
    "snmpType, remoteType, checkType, isSpecialArrayEntry";

// URL parameters of the tool browser (page 1.25).
inline constexpr const char* kToolAutolaunch = "autolaunch";
inline constexpr const char* kToolAutodelete = "autodelete";

}  // namespace cgi
