// References to other objects: one object chosen from a drop-down list, a
// set of objects as check boxes (any candidates, the alert paths of a
// domain's users, the checks of a node), and action buttons that post the
// action they name.
#pragma once

#include <list>
#include <set>
#include <string>
#include <vector>

#include "cgi/editor/handlers_basic.h"

// The candidates of a reference property: the layout entry's selector with
// its markers resolved against the edited object's chain, by "longLabel".
std::vector<const tqlquery::Object*> findChoiceObjects(const tqlquery::Object& object,
                                                       const metainfo::PropertyLayout& entry);
// The selector with "!Class" markers replaced by the quoted id of the
// nearest object of that class on the chain (last first) and "[longLabel]"
// after a level tag outside braces.
std::string rewriteChoiceQuery(const std::string& values,
                               const std::vector<const tqlquery::Object*>& chain);

class ObjectHandler : public PropertyHandlerTemplate<std::string> {
  public:
    explicit ObjectHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 7) {}
    KELVUN_VALUE_HANDLER_OPS(std::string)
    void getPostedField(PostedProperties& properties, MessageList& errors,
                        const FieldContext& field) override;
};

class ObjectSetHandler : public PropertyHandlerTemplate<std::list<std::string>> {
  public:
    explicit ObjectSetHandler(std::string name) : PropertyHandlerTemplate(std::move(name), 8) {}
    KELVUN_VALUE_HANDLER_OPS(std::list<std::string>)
};

class ListAllMembersHandler : public ObjectSetHandler {
  public:
    using ObjectSetHandler::ObjectSetHandler;
    void createValueFields(FieldRows& rows, FieldRows& hiddenRows, const tqlquery::Object& object,
                           const protocol::Property& property, const std::list<std::string>& value,
                           const tqlquery::Object* inheritSource,
                           const protocol::Property* inheritProperty,
                           const std::list<std::string>& inheritValue, const FieldContext& field,
                           const metainfo::PropertyLayout& entry, bool fromPost) override;
};

class ListAllChecksHandler : public ObjectSetHandler {
  public:
    using ObjectSetHandler::ObjectSetHandler;
    void createValueFields(FieldRows& rows, FieldRows& hiddenRows, const tqlquery::Object& object,
                           const protocol::Property& property, const std::list<std::string>& value,
                           const tqlquery::Object* inheritSource,
                           const protocol::Property* inheritProperty,
                           const std::list<std::string>& inheritValue, const FieldContext& field,
                           const metainfo::PropertyLayout& entry, bool fromPost) override;
};

class ActionHandler : public PropertyHandler {
  public:
    explicit ActionHandler(std::string name) : PropertyHandler(std::move(name)) {}
    void createFieldsEx(FieldRows& rows, FieldRows& hiddenRows, const tqlquery::Object& object,
                        const tqlquery::Object* inheritSource, const FieldContext& field,
                        const metainfo::PropertyLayout& entry, bool fromPost) override;
    void getPostedField(PostedProperties& properties, MessageList& errors,
                        const FieldContext& field) override;
};

void list_all_paths_helper(FieldRows& rows, const std::string& domainPath, tqlquery::Object& node,
                           const FieldContext& field, const std::set<std::string>& selected);
void listCheckRows(FieldRows& rows, const std::string& name, tqlquery::Object& node,
                   const std::set<std::string>& selected);
