// The layout description file and the computed objects it turns into:
// class layouts with their templates and groups, the property lines of each
// group and, on request, the special values of a property line. Clients
// select them below the meta-information object; nothing changes them once
// the file has been read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/database/tqlengine/computed_handler.h"

namespace tqlengine {

// Class numbers of the layout objects.
inline constexpr uint32_t kClassLayoutClass = 23;
inline constexpr uint32_t kGroupLayoutClass = 24;
inline constexpr uint32_t kPropertyLayoutClass = 25;
inline constexpr uint32_t kPropertySpecialValueClass = 26;
inline constexpr uint32_t kTemplateLayoutClass = 73;

// The origin code of layouts and the meta information.
inline constexpr int32_t kLayoutOrigin = 35;

// The computed base with what every layout object shares: a position among
// its siblings of the same class, no parent to ask for, origin 35.
class LayoutObjectHandler : public TqlComputedObjectHandler {
  public:
    LayoutObjectHandler(uint32_t classNumber, int32_t position)
        : TqlComputedObjectHandler(classNumber), position_(position) {}

    int32_t position() const { return position_; }
    TqlInternalId tqlInternalId() const override;
    TqlObjectHandlerRef tqlParentHandler() override;
    tql::origin_t tqlOrigin() override;

  private:
    int32_t position_;
};

class TemplateLayoutHandler : public LayoutObjectHandler {
  public:
    TemplateLayoutHandler(int32_t position, std::string name, std::string onCreate);
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;

    const std::string& name() const { return name_; }
    const std::string& onCreate() const { return onCreate_; }

  private:
    std::string name_;
    std::string onCreate_;
};

// What a property line of the file holds.
struct PropertyLine {
    std::string className;
    std::string name;
    std::string label;
    std::string nullText;
    std::string handler;
    std::string description;
    std::string unit;
    std::string blobMime;
    std::string values;
    // Value text to display text, bytewise order.
    std::map<std::string, std::string> specials;
    bool password = false;
    bool multiline = false;
    bool hiddenCreate = false;
};

class PropertyLayoutHandler : public LayoutObjectHandler {
  public:
    PropertyLayoutHandler(int32_t position, PropertyLine line);
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
    // A new special-value object per special value, when the step asks.
    void tqlChildrenHandlres(TqlObjectHandlerList& out, const tql::select_node_t& step) override;

    const PropertyLine& line() const { return line_; }

  private:
    PropertyLine line_;
};

// One entry of a property line's special values; made per request and
// deleted at its last release.
class PropertySpecialValueHandler : public LayoutObjectHandler {
  public:
    PropertySpecialValueHandler(int32_t position,
                                const std::pair<const std::string, std::string>& entry);
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;

  private:
    const std::pair<const std::string, std::string>& entry_;
};

class GroupLayoutHandler : public LayoutObjectHandler {
  public:
    GroupLayoutHandler(int32_t position, std::string label, int32_t requiredExperience,
                       TqlObjectHandlerList properties);
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
    void tqlChildrenHandlres(TqlObjectHandlerList& out, const tql::select_node_t& step) override;

    const std::string& label() const { return label_; }
    int32_t requiredExperience() const { return requiredExperience_; }
    const TqlObjectHandlerList& properties() const { return properties_; }

  private:
    std::string label_;
    int32_t requiredExperience_;
    TqlObjectHandlerList properties_;
};

class ClassLayoutHandler : public LayoutObjectHandler {
  public:
    ClassLayoutHandler(int32_t position, std::string name, std::string label, std::string onDelete,
                       std::string onCreate, TqlObjectHandlerList templates,
                       TqlObjectHandlerList groups);
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;
    // Groups first, then templates, as the step asks for them.
    void tqlChildrenHandlres(TqlObjectHandlerList& out, const tql::select_node_t& step) override;

    const std::string& name() const { return name_; }
    const std::string& label() const { return label_; }
    const std::string& onDelete() const { return onDelete_; }
    const std::string& onCreate() const { return onCreate_; }
    const TqlObjectHandlerList& templates() const { return templates_; }
    const TqlObjectHandlerList& groups() const { return groups_; }

  private:
    std::string name_;
    std::string label_;
    std::string onDelete_;
    std::string onCreate_;
    TqlObjectHandlerList templates_;
    TqlObjectHandlerList groups_;
};

// The classes of a layout text in file order. A syntax error raises
// error::EParseError "In: <line> syntax error", the line being the one on
// which the offending token stands (one past the last line feed when the
// text ends early). line is the reader's line counter, which goes on
// counting from where it stands.
TqlObjectHandlerList parseLayout(const std::string& text, int32_t& line);

// Reads the layout description file at path into the process-wide list of
// class layouts. A file that cannot be opened raises error::EFatal "Error
// opening <path>"; a read error ends the process with exit code 2 after
// "input in flex scanner failed" on standard error; a syntax error leaves
// the list as it was. The number of classes read.
size_t readLayoutFile(const std::string& path);

// The class layouts of the file, in file order.
const TqlObjectHandlerList& classLayouts();

// Whether the step asks for the property: all of them ("!") or this one.
bool stepWants(const tql::select_node_t& step, uint32_t propertyId);

}  // namespace tqlengine
