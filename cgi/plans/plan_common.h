// What the three plan editors of the generic object editor share. A plan
// property of an object (a weekly schedule, expected events, an unexpected
// downtime) is a small tree of child objects:
//
//   <object> > Plan{name} > WeekPlanner > DayPlanner{name = "monday" ...} > Event
//   <object> > Plan{name} > ExpectedEvent
//   <object> > Plan{name} > UnexpectedEvent            (at most one)
//
// All state of an edit in progress travels in the posted form. A list of
// rows is an order list in a hidden field: every entry preceded by a blank,
// blanks and backslashes inside escaped ("o" + siblingName an own event
// shown, "d" + siblingName one deleted on save, "t" a new row, "" a new row
// removed again). An entry's position i names its row's fields (R = list
// prefix + i + ":") and never changes while the form is edited. R + "obj"
// carries the own event's id ":" version as first shown: a save finds the
// event again by its siblingName and applies the row only when the two
// agree, so that the second of two browsers does not overwrite the first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cgi/editor/property_handler.h"
#include "cgi/query_requests.h"
#include "cgi/result_object.h"

namespace plans {

inline constexpr uint32_t kBool = 1;
inline constexpr uint32_t kTime = 5;
inline constexpr uint32_t kString = 6;
inline constexpr uint32_t kObjectId = 7;

// "hh:mm" of seconds after midnight, clamped to 0 .. 86400 ("24:00").
std::string formatTimeOfDay(int64_t seconds);
// Whether a ends before b: startTime + duration, a missing or null value
// counting 0.
bool eventEndsBefore(const tqlquery::Object& a, const tqlquery::Object& b);
// Status 0 returns; otherwise errors::tql with the status and the context,
// ": " and the request's texts joined by ", " (the code's own text when the
// server sent none).
void checkRequestStatus(int32_t status, const MessageList& texts, const std::string& context);

// The first child of the class with that name, or null; a null object
// gives null.
tqlquery::Object* findPlan(const tqlquery::Object* object, const std::string& name);
tqlquery::Object* findWeekPlanner(const tqlquery::Object* object);
tqlquery::Object* findDayPlanner(const tqlquery::Object* object, const std::string& name);

// " " + id ":" version per event, " t" for none.
std::string eventVersionSignature(const std::vector<const tqlquery::Object*>& events);

// The selector of a plan property's Plan with everything below it.
std::string planChildQuery(const std::string& propertyName);

// The order list of a posted field; absent or empty is no entry. A value
// that no form wrote raises error::EParseError.
std::vector<std::string> readOrderList(const std::string& field);
std::string writeOrderList(const std::vector<std::string>& entries);

// The field-name prefix of row i of the list whose prefix is list.
std::string rowPrefix(const std::string& list, std::size_t i);

// The rows of an event list as the form shows them. Read from the post
// when redisplaying: the "<list>:create" button appends a new row "t"
// (added gives its place), a row's "del" button empties a new row and
// marks a stored one "d". Otherwise one "o" + siblingName per stored
// event, in the order given. added stays size_t(-1) when nothing is added.
std::vector<std::string> rowOrderList(const std::string& list, bool redisplay,
                                      const std::vector<const tqlquery::Object*>& events,
                                      std::size_t& added);

// Whether the result object stands for one still to be created.
bool isTemplate(const tqlquery::Object& object);
// The own event of a row: the first non-template child of the class whose
// siblingName is the one given.
tqlquery::Object* ownEvent(const tqlquery::Object* container, const std::string& className,
                           const std::string& siblingName);
// The child of the template container whose id the own event inherits
// from, or null.
const tqlquery::Object* templateEvent(const tqlquery::Object& own,
                                      const tqlquery::Object* templateContainer);
// The concurrency check of a row coded "o" or "d": its own event when the
// posted R + "obj" names it as it is now; otherwise "Someone else has
// updated the object" goes to errors and the result is null.
tqlquery::Object* checkedEvent(MessageList& errors, const tqlquery::Object* container,
                               const std::string& className, const std::string& siblingName,
                               const std::string& rowPrefix);

// A value collected over several edited objects: none, one, or various.
class MultiValue {
  public:
    void add(const std::string& value);
    bool single() const { return state_ == State::single; }
    bool various() const { return state_ == State::various; }
    // Only for a single value; otherwise the assertion "Multivalue".
    const std::string& value() const;

  private:
    enum class State { none, single, various };
    State state_ = State::none;
    std::string value_;
};

// One property of a request, the inherited bit set when inherited.
protocol::Property timeProperty(const std::string& name, int64_t value, bool inherited);
protocol::Property boolProperty(const std::string& name, bool value, bool inherited);
protocol::Property stringProperty(const std::string& name, const std::string& value,
                                  bool inherited);

// Creates the object under parent, awaits it and checks it with the
// context; the created object is appended to parent's children so that
// the later steps of the same save find it.
tqlquery::Object& createMirrored(tqlquery::Object& parent, const std::string& className,
                                 const PostedProperties& properties, const std::string& context);
// Sends the update or delete, awaits it and checks it with the context.
void updateEvent(const tqlquery::Object& event, const PostedProperties& properties,
                 const std::string& context);
void deleteEvent(const tqlquery::Object& event, const std::string& context);
void createEvent(const tqlquery::Object& parent, const std::string& className,
                 const PostedProperties& properties, const std::string& context);

// The handlers' one edited object; "No objects" / "More than one object".
working_obj_t& singleEntry(const working_objs_t& objects);

// Registers "WeeklyPlan", "ExpectedPlan" and "UnexpectedPlan" with the
// editor; the handlers live until the process ends.
void registerPlanHandlers();

}  // namespace plans
