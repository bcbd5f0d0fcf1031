// Child object handlers: a class layout entry that names a class stands for
// the child objects of that class. Its handler selects them with the parent,
// shows one row group per child inside the parent's form with links that add
// a child from a template or remove one, notices a pressed link, and applies
// the rows once the parent was saved.
//
// The rows of one child field travel as tokens in the hidden field
// N + "order" (blank-delimited): "o" + sibling name an existing child, "t" +
// sibling name a new one from that template, "d" + sibling name a child to
// delete, empty a new row removed again. A token's position r never moves;
// the child of row r posts its fields under N + r + ":".
#pragma once

#include <string>

#include "cgi/editor/property_handler.h"
#include "cgi/editor/working_objects.h"
#include "cgi/metainfo.h"

class ChildObjectHandler {
  public:
    // Registers the handler under its name; the first of a name stays.
    explicit ChildObjectHandler(std::string name);
    virtual ~ChildObjectHandler();
    ChildObjectHandler(const ChildObjectHandler&) = delete;
    ChildObjectHandler& operator=(const ChildObjectHandler&) = delete;

    // The selector of the children, relative to the parent.
    virtual std::string childQuery(const metainfo::PropertyLayout& entry) = 0;
    // The selector used on the inheritance source.
    virtual std::string inheritedChildQuery(const metainfo::PropertyLayout& entry) {
        return childQuery(entry);
    }
    virtual void createFields(FieldRows& rows, FieldRows& hiddenRows,
                              const working_objs_t& workingObjects, const FieldContext& field,
                              const metainfo::PropertyLayout& entry, bool fromPost) = 0;
    // Whether a link of this field was pressed: the form is shown again.
    virtual bool validate(MessageList& errors, const working_objs_t& workingObjects,
                          const FieldContext& field) = 0;
    // Applies the posted rows after the parent's own request.
    virtual void apply(MessageList& errors, working_objs_t& workingObjects,
                       const FieldContext& field) = 0;

    // "Class" + a class name gives the default handler of that class; any
    // other name the registered handler, or null.
    static ChildObjectHandler* findByName(const std::string& name);
    // The default handler of a class whose name starts with A to Z, else
    // null.
    static ChildObjectHandler* defaultForClass(const std::string& className);

    const std::string name;
};

// Children of one class, created from the templates of that class.
class DefaultChildHandler : public ChildObjectHandler {
  public:
    explicit DefaultChildHandler(std::string childClass);

    std::string childQuery(const metainfo::PropertyLayout& entry) override;
    void createFields(FieldRows& rows, FieldRows& hiddenRows, const working_objs_t& workingObjects,
                      const FieldContext& field, const metainfo::PropertyLayout& entry,
                      bool fromPost) override;
    bool validate(MessageList& errors, const working_objs_t& workingObjects,
                  const FieldContext& field) override;
    void apply(MessageList& errors, working_objs_t& workingObjects,
               const FieldContext& field) override;
    // Whether the rows offer links that create a child from a template.
    virtual bool canCreate(const tqlquery::Object& parent);

    const std::string className;
};
