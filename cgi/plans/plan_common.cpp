#include "cgi/plans/plan_common.h"

#include <algorithm>

#include "cgi/editor/requests.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/widgets/form.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "tql/value_codec.h"

namespace plans {

namespace {

// The request's reference goes back once it is checked.
template <class R>
struct Released {
    R* request;
    ~Released() { request->release(); }
};

int64_t timeOrZero(const tqlquery::Object& object, const char* name) {
    if (!object.has(name) || object.is_null(name)) return 0;
    return object.get_time(name);
}

tqlquery::Object* firstChild(const tqlquery::Object* object, const char* className,
                             const std::string* name) {
    if (object == nullptr) return nullptr;
    for (const auto& child : object->children()) {
        if (child->className() != className) continue;
        if (name != nullptr && child->get_string_opt("name", "") != *name) continue;
        return child.get();
    }
    return nullptr;
}

}  // namespace

std::string formatTimeOfDay(int64_t seconds) {
    const int64_t value = std::clamp<int64_t>(seconds, 0, 86400);
    const int64_t hours = value / 3600;
    const int64_t minutes = value / 60 - hours * 60;
    auto two = [](int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    return two(hours) + ":" + two(minutes);
}

bool eventEndsBefore(const tqlquery::Object& a, const tqlquery::Object& b) {
    return timeOrZero(a, "startTime") + timeOrZero(a, "duration") <
           timeOrZero(b, "startTime") + timeOrZero(b, "duration");
}

void checkRequestStatus(int32_t status, const MessageList& texts, const std::string& context) {
    if (status == 0) return;
    std::string message = context + ": ";
    if (texts.empty()) {
        message += tql::errorText(status);
    } else {
        bool first = true;
        for (const std::string& text : texts) {
            if (!first) message += ", ";
            first = false;
            message += text;
        }
    }
    throw errors::tql(status, message);
}

tqlquery::Object* findPlan(const tqlquery::Object* object, const std::string& name) {
    return firstChild(object, "Plan", &name);
}

tqlquery::Object* findWeekPlanner(const tqlquery::Object* object) {
    return firstChild(object, "WeekPlanner", nullptr);
}

tqlquery::Object* findDayPlanner(const tqlquery::Object* object, const std::string& name) {
    return firstChild(object, "DayPlanner", &name);
}

std::string eventVersionSignature(const std::vector<const tqlquery::Object*>& events) {
    std::string out;
    for (const tqlquery::Object* event : events) {
        out += event == nullptr ? std::string(" t") : " " + event->id() + ":" + event->version();
    }
    return out;
}

std::string planChildQuery(const std::string& propertyName) {
    return "Plan$! { name = " + tql_quote_literal(propertyName) + " } > .*!";
}

std::vector<std::string> readOrderList(const std::string& field) {
    std::vector<std::string> entries;
    split_escaped_list(cgi::getFormValue(field), ' ', entries);
    return entries;
}

std::string writeOrderList(const std::vector<std::string>& entries) {
    return join_escaped_list(entries, ' ');
}

std::string rowPrefix(const std::string& list, std::size_t i) {
    return list + std::to_string(i) + ":";
}

std::vector<std::string> rowOrderList(const std::string& list, bool redisplay,
                                      const std::vector<const tqlquery::Object*>& events,
                                      std::size_t& added) {
    std::vector<std::string> order;
    added = static_cast<std::size_t>(-1);
    if (!redisplay) {
        for (const tqlquery::Object* event : events) {
            order.push_back("o" + event->get_string_opt("siblingName", ""));
        }
        return order;
    }
    order = readOrderList(list + ":order");
    if (cgi::buttonPressed(list + ":create")) {
        added = order.size();
        order.emplace_back("t");
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i].empty() || !cgi::buttonPressed(rowPrefix(list, i) + "del")) continue;
        if (order[i][0] == 't') {
            order[i].clear();
        } else if (order[i][0] == 'o') {
            order[i][0] = 'd';
        }
    }
    return order;
}

bool isTemplate(const tqlquery::Object& object) { return (object.flags() & 2) != 0; }

tqlquery::Object* ownEvent(const tqlquery::Object* container, const std::string& className,
                           const std::string& siblingName) {
    if (container == nullptr) return nullptr;
    for (const auto& child : container->children()) {
        if (child->className() != className || isTemplate(*child)) continue;
        if (child->get_string_opt("siblingName", "") == siblingName) return child.get();
    }
    return nullptr;
}

const tqlquery::Object* templateEvent(const tqlquery::Object& own,
                                      const tqlquery::Object* templateContainer) {
    if (templateContainer == nullptr || !own.has("inherits") || own.is_null("inherits")) {
        return nullptr;
    }
    const std::string source = own.get_object("inherits");
    for (const auto& child : templateContainer->children()) {
        if (child->id() == source) return child.get();
    }
    return nullptr;
}

tqlquery::Object* checkedEvent(MessageList& errors, const tqlquery::Object* container,
                               const std::string& className, const std::string& siblingName,
                               const std::string& rowPrefix) {
    tqlquery::Object* event = ownEvent(container, className, siblingName);
    if (event == nullptr ||
        cgi::getFormValue(rowPrefix + "obj") != event->id() + ":" + event->version()) {
        report_concurrent_edit(errors);
        return nullptr;
    }
    return event;
}

void MultiValue::add(const std::string& value) {
    switch (state_) {
        case State::none:
            state_ = State::single;
            value_ = value;
            break;
        case State::single:
            if (value != value_) state_ = State::various;
            break;
        case State::various:
            break;
    }
}

const std::string& MultiValue::value() const {
    if (state_ != State::single) error::assertFail("Multivalue");
    return value_;
}

protocol::Property timeProperty(const std::string& name, int64_t value, bool inherited) {
    protocol::Property p;
    tql::encode(p, name, kTime | (inherited ? typeword::kInherited : 0u), value);
    return p;
}

protocol::Property boolProperty(const std::string& name, bool value, bool inherited) {
    protocol::Property p;
    tql::encode(p, name, kBool | (inherited ? typeword::kInherited : 0u), value);
    return p;
}

protocol::Property stringProperty(const std::string& name, const std::string& value,
                                  bool inherited) {
    protocol::Property p;
    tql::encode(p, name, kString | (inherited ? typeword::kInherited : 0u), value);
    return p;
}

tqlquery::Object& createMirrored(tqlquery::Object& parent, const std::string& className,
                                 const PostedProperties& properties, const std::string& context) {
    MessageList texts;
    Released<CgiCreate> create{new CgiCreate(parent.id(), className, properties, &texts)};
    checkRequestStatus(executeRequest(*create.request), texts, context);
    protocol::Object created;
    created.className = className;
    created.id = create.request->newId();
    created.version = create.request->newVersion();
    auto mirror = std::make_unique<tqlquery::Object>(created);
    mirror->set_properties(std::vector<protocol::Property>(properties.begin(), properties.end()));
    parent.mutable_children().push_back(std::move(mirror));
    return *parent.mutable_children().back();
}

void updateEvent(const tqlquery::Object& event, const PostedProperties& properties,
                 const std::string& context) {
    MessageList texts;
    Released<CgiUpdate> update{new CgiUpdate(event.id(), event.version(), properties, &texts)};
    checkRequestStatus(executeRequest(*update.request), texts, context);
}

void deleteEvent(const tqlquery::Object& event, const std::string& context) {
    MessageList texts;
    Released<CgiDelete> remove{new CgiDelete(event.id(), event.version(), &texts)};
    checkRequestStatus(executeRequest(*remove.request), texts, context);
}

void createEvent(const tqlquery::Object& parent, const std::string& className,
                 const PostedProperties& properties, const std::string& context) {
    MessageList texts;
    Released<CgiCreate> create{new CgiCreate(parent.id(), className, properties, &texts)};
    checkRequestStatus(executeRequest(*create.request), texts, context);
}

working_obj_t& singleEntry(const working_objs_t& objects) {
    if (objects.objects.empty()) error::assertFail("No objects");
    if (objects.objects.size() > 1) error::assertFail("More than one object");
    return const_cast<working_obj_t&>(objects.objects.front());
}

}  // namespace plans
