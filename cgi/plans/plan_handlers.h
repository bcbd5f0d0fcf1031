// The three plan editors of the generic object editor. Each is one
// stateless handler; everything of an edit in progress is in the form.
#pragma once

#include <cstdint>
#include <string>

#include "cgi/editor/child_handlers.h"

namespace plans {

enum class Mode { none, create, update, remove };

// "hh:mm" as users type it: the text split at ":" with empty fields
// dropped must give two unsigned decimal numbers; seconds after midnight,
// without a range check. error::EParseError "Invalid time format (text)"
// or "Error parsing: " and the field quoted.
int64_t parseTimeOfDay(const std::string& text);

class WeeklyPlanHandler : public ChildObjectHandler {
  public:
    WeeklyPlanHandler() : ChildObjectHandler("WeeklyPlan") {}
    std::string childQuery(const metainfo::PropertyLayout& entry) override;
    void createFields(FieldRows& rows, FieldRows& hiddenRows, const working_objs_t& workingObjects,
                      const FieldContext& field, const metainfo::PropertyLayout& entry,
                      bool fromPost) override;
    bool validate(MessageList& errors, const working_objs_t& workingObjects,
                  const FieldContext& field) override;
    void apply(MessageList& errors, working_objs_t& workingObjects,
               const FieldContext& field) override;

  private:
    static void renderDayRows(FieldRows& rows, FieldRows& hiddenRows, const std::string& day,
                              const std::string& p, const tqlquery::Object* own,
                              const tqlquery::Object* source, bool redisplay);
    static void renderWeeklyRow(FieldRows& rows, FieldRows& hiddenRows, const std::string& r,
                                const tqlquery::Object* event, const tqlquery::Object* source,
                                bool usePosted, cgi::content*& label);
    static void applyWeeklyRow(MessageList& errors, tqlquery::Object& planner, Mode mode,
                               const std::string& r, const std::string& siblingName);
};

class ExpectedPlanHandler : public ChildObjectHandler {
  public:
    ExpectedPlanHandler() : ChildObjectHandler("ExpectedPlan") {}
    std::string childQuery(const metainfo::PropertyLayout& entry) override;
    void createFields(FieldRows& rows, FieldRows& hiddenRows, const working_objs_t& workingObjects,
                      const FieldContext& field, const metainfo::PropertyLayout& entry,
                      bool fromPost) override;
    bool validate(MessageList& errors, const working_objs_t& workingObjects,
                  const FieldContext& field) override;
    void apply(MessageList& errors, working_objs_t& workingObjects,
               const FieldContext& field) override;

  private:
    static void renderExpectedRow(FieldRows& rows, FieldRows& hiddenRows, const std::string& r,
                                  const tqlquery::Object* event, const tqlquery::Object* source,
                                  bool usePosted);
    static void validateExpectedRow(MessageList& errors, const std::string& r);
    static void applyExpectedRow(MessageList& errors, tqlquery::Object& plan, Mode mode,
                                 const std::string& r, const std::string& siblingName);
};

class UnexpectedPlanHandler : public ChildObjectHandler {
  public:
    UnexpectedPlanHandler() : ChildObjectHandler("UnexpectedPlan") {}
    std::string childQuery(const metainfo::PropertyLayout& entry) override;
    void createFields(FieldRows& rows, FieldRows& hiddenRows, const working_objs_t& workingObjects,
                      const FieldContext& field, const metainfo::PropertyLayout& entry,
                      bool fromPost) override;
    bool validate(MessageList& errors, const working_objs_t& workingObjects,
                  const FieldContext& field) override;
    void apply(MessageList& errors, working_objs_t& workingObjects,
               const FieldContext& field) override;
};

}  // namespace plans
