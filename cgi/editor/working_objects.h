// The objects one form edits together, each with the object it inherits
// from; their concurrent-edit key; texts resolved against them; and the
// display name and icon of an object's class.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cgi/metainfo.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"
#include "common/units.h"

// A value the form shows once for all working objects differs between them.
class ENotTheSame {};

// The set owns copies of the objects (tqlquery::Object::clone).
struct working_obj_t {
    std::unique_ptr<tqlquery::Object> object;
    std::unique_ptr<tqlquery::Object> inheritSource;  // null when it inherits nothing

    // identifier ":" version
    std::string key() const;
};

// The unit a property is stored in and the one it is shown and entered in.
struct UnitPair {
    units::Unit unit;
    units::Unit displayUnit;
};

struct working_objs_t {
    working_objs_t() = default;
    // Loads every object with its child objects and its inheritance source
    // (loadWorkingObject); without a layout, the class layout of the first
    // object's class. The rules are checked.
    working_objs_t(const std::vector<const tqlquery::Object*>& given,
                   const metainfo::ClassLayout* classLayout);

    std::vector<working_obj_t> objects;
    const metainfo::ClassLayout* layout = nullptr;

    // The rules of a set: not empty, one class (unless the caller gave a
    // class layout), one templateness, all or none with an inheritance
    // source. A broken rule is an assertion failure.
    void check(bool mixedClassesAllowed) const;
    // " id:version" for every object, run together.
    std::string key() const;
    // The text resolved against every object; ENotTheSame when two differ.
    std::string common(const std::string& text) const;
    // The unit pair of a layout entry's unit text over every object;
    // ENotTheSame when two differ.
    UnitPair commonUnit(const std::string& unitText) const;
};

// "$name" gives the string value of the property name, "" when the object
// lacks it or it is null; any other text is returned as it is.
std::string resolve_text(const std::string& text, const tqlquery::Object& object);

// Sets label to the display name of the object's class and returns its
// icon; open picks the open folder for domains and check groups. Besides the
// class it reads the properties that tell a check's kind
// (cgi::kCheckKindProperties), which the object's select names.
const cgi::ImageDescriptor& class_label(const tqlquery::Object& object, std::string& label,
                                        bool open);
