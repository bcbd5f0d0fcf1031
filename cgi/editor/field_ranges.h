// The ranges of number fields narrower than their types: bounds the forms
// hold a field to themselves (what a preference or a mail can use), and
// the server's own bounds, which the forms leave to the server and name
// when it refuses a value, with the field's label and the range as the
// forms' own refusals give them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "cgi/editor/requests.h"
#include "cgi/metainfo.h"

struct FieldRange {
    double lowest;
    double highest;
    // One value below lowest taken as well, and what it stands for.
    std::optional<double> alone;
    const char* aloneMeaning;
    // The server holds the bound: the form sends the value and names the
    // server's refusal.
    bool heldByServer;
    // For a value the form works out from other fields rather than takes
    // as typed: the handler whose fields give it, the label the page gives
    // them and the range said in their terms.
    const char* shownByHandler = nullptr;
    const char* shownLabel = nullptr;
    const char* rangeWords = nullptr;
    // The one class whose property of this name the server leaves
    // unbounded: there the range is not the field's, and only the
    // server's refusals elsewhere are named by it.
    const char* unboundedIn = nullptr;
};

// The range of the property's field, none when its type's range is all.
const FieldRange* fieldRange(const std::string& property);

// Every range, by property name.
const std::map<std::string, FieldRange>& fieldRanges();

// Whether the value, truncated toward zero as a whole-number type stores
// it, lies in the range.
bool inFieldRange(const FieldRange& range, double value);

// "(lowest to highest<unit>)", "(alone (meaning) or lowest to
// highest<unit>)", the numbers divided by the factor (what one of the unit
// shown is in the stored unit).
std::string fieldRangeText(const FieldRange& range, double factor, const std::string& unitSuffix);

// The server's refusal of a bounded value, "Value for <property> too low"
// or "too high" (with anything behind it), as "<label> is out of range
// (<range> <unit>)" for a property the layout labels, or whose fields a
// handler of the layout shows, and whose range is known; "" for any other
// text.
std::string namedBoundRefusal(const std::string& text, const metainfo::ClassLayout* layout);
