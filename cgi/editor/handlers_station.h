// Numbers chosen by name: a station of the grid by its GID (typed in, or
// chosen from the configured stations), a display unit from a fixed table
// of units that fit the object's unit, a state of a check by its state
// labels, and the read-only name of a view entry.
#pragma once

#include <vector>

#include "cgi/editor/handlers_basic.h"
#include "common/units.h"

class NumericGIDHandler : public PropertyHandlerTemplate<uint32_t> {
  public:
    explicit NumericGIDHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 13) {}
    KELVUN_VALUE_HANDLER_OPS(uint32_t)
};

// "GID" offers this station and the stations the object's domains are
// exported to; "excludeselfGID" every configured station but this one.
class GIDHandler : public PropertyHandlerTemplate<uint32_t> {
  public:
    explicit GIDHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 13) {}
    KELVUN_VALUE_HANDLER_OPS(uint32_t)
};

class UnitHandler : public PropertyHandlerTemplate<std::vector<uint8_t>> {
  public:
    explicit UnitHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 12) {}
    KELVUN_VALUE_HANDLER_OPS(std::vector<uint8_t>)
};

class CheckStateHandler : public PropertyHandlerTemplate<int32_t> {
  public:
    explicit CheckStateHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 3) {}
    KELVUN_VALUE_HANDLER_OPS(int32_t)
};

class ViewEntryNameHandler : public PropertyHandlerTemplate<std::string> {
  public:
    explicit ViewEntryNameHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 7) {}
    KELVUN_VALUE_HANDLER_OPS(std::string)
};

// The 38 display units a unit property offers, built once.
const std::vector<units::Unit>& unitTable();
