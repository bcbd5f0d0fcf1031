#include "cgi/editor/requests.h"

#include <memory>

#include "cgi/editor/child_handlers.h"
#include "cgi/editor/field_ranges.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/web_constants.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace {

tqlquery::PropertyList toVector(const PostedProperties& properties) {
    return tqlquery::PropertyList(properties.begin(), properties.end());
}

// Gives back the creator's reference when the request goes out of use.
template <class R>
class Held {
  public:
    explicit Held(R* request) : request_(request) {}
    ~Held() { request_->release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    R* operator->() const { return request_; }
    R& operator*() const { return *request_; }

  private:
    R* request_;
};

// One entry of a posted form: what its P + i + "attr" names.
struct PostedEntry {
    std::string kind;
    std::string handler;
    FieldContext context;
};

// False once P + i + "attr" was not posted.
bool readEntry(const std::string& prefix, int i, const cgi::pagepath& page,
               const working_objs_t& objects, PostedEntry& out) {
    const std::string attrName = prefix + std::to_string(i) + "attr";
    if (!cgi::hasFormValue(attrName)) return false;
    const std::string value = cgi::getFormValue(attrName);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = value.find(':', start);
        const std::size_t end = colon == std::string::npos ? value.size() : colon;
        if (end > start) parts.push_back(value.substr(start, end - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 2) throw EWrongEncoding("Malformed info encoding " + attrName);
    out.kind = parts[0];
    out.handler = parts[1];
    out.context = FieldContext();
    out.context.name = prefix + std::to_string(i) + "val";
    out.context.page = page;
    out.context.object = objects.objects.empty() ? nullptr : objects.objects.front().object.get();
    out.context.layout = objects.layout;
    return true;
}

PropertyHandler* postedHandler(const PostedEntry& entry) {
    PropertyHandler* handler = PropertyHandler::findByName(entry.handler);
    if (handler == nullptr) throw EWrongEncoding("Unknown field handler " + entry.handler);
    return handler;
}

ChildObjectHandler* postedChildHandler(const PostedEntry& entry) {
    ChildObjectHandler* handler = ChildObjectHandler::findByName(entry.handler);
    if (handler == nullptr) throw EWrongEncoding("Unknown child handler " + entry.handler);
    return handler;
}

// Reads the "prop" entries into properties; every "obj" entry goes to
// onChild with its index. A forged entry is a message in errors, and reading
// stops there.
void readEntries(
    MessageList& errors, const cgi::pagepath& page, const working_objs_t& objects,
    const std::string& prefix, PostedProperties* properties,
    const std::function<void(int, ChildObjectHandler&, const FieldContext&)>& onChild) {
    try {
        PostedEntry entry;
        for (int i = 0; readEntry(prefix, i, page, objects, entry); ++i) {
            if (entry.kind == "prop") {
                if (properties == nullptr) continue;
                PostedProperties read;
                postedHandler(entry)->getPostedField(read, errors, entry.context);
                const bool own = cgi::getFormValue(entry.context.name + "ovr") == "on";
                for (protocol::Property& p : read) {
                    if (own) {
                        p.type &= ~typeword::kInherited;
                    } else {
                        p.type |= typeword::kInherited;
                    }
                }
                properties->splice(properties->end(), read);
            } else if (entry.kind == "obj") {
                ChildObjectHandler* child = postedChildHandler(entry);
                if (onChild) onChild(i, *child, entry.context);
            } else {
                throw error::EFatal("Unhandled info encoding");
            }
        }
    } catch (const EWrongEncoding& e) {
        errors.push_back(e.message());
    }
}

bool isTemplate(const tqlquery::Object& object) { return (object.flags() & 2) != 0; }

}  // namespace

void refuse_overlong_texts(const PostedProperties& properties, const metainfo::ClassLayout* layout,
                           MessageList& errors) {
    for (const protocol::Property& p : properties) {
        bool overlong = false;
        if (const auto* text = dynamic_cast<const protocol::StringProp*>(p.data.get())) {
            overlong = text->value.size() > kMaxTextLength;
        } else if (const auto* list = dynamic_cast<const protocol::StringListProp*>(p.data.get())) {
            for (const std::string& item : list->values)
                overlong = overlong || item.size() > kMaxTextLength;
        }
        if (!overlong) continue;
        std::string label = p.name;
        if (layout != nullptr) {
            for (const metainfo::GroupLayout& group : layout->groups)
                for (const metainfo::PropertyLayout& entry : group.properties)
                    if (entry.name == p.name && !entry.label.empty() && label == p.name)
                        label = entry.label;
        }
        errors.push_back("The field \"" + label + "\" may be at most " +
                         std::to_string(kMaxTextLength) + " bytes long.");
    }
}

const Validator& defaultValidator() {
    static const Validator validator = cgi::acceptAllValidator();
    return validator;
}

comquery::Session& editorSession() {
    comquery::Session* session = cgi::requestSession();
    if (session == nullptr) error::assertFail("The editor needs the request's session");
    return *session;
}

CgiCreate::CgiCreate(std::string parentId, std::string className,
                     const PostedProperties& properties, MessageList* errorTexts)
    : Create(std::move(parentId), std::move(className), toVector(properties)),
      errorTexts_(errorTexts) {}

void CgiCreate::onError(int32_t, const std::list<std::string>& texts) {
    if (errorTexts_ != nullptr) *errorTexts_ = texts;
}

CgiUpdate::CgiUpdate(std::string id, std::string version, const PostedProperties& properties,
                     MessageList* errorTexts)
    : Update(std::move(id), std::move(version), toVector(properties)), errorTexts_(errorTexts) {}

void CgiUpdate::onError(int32_t, const std::list<std::string>& texts) {
    if (errorTexts_ != nullptr) *errorTexts_ = texts;
}

CgiDelete::CgiDelete(std::string id, std::string version, MessageList* errorTexts)
    : Delete(std::move(id), std::move(version)), errorTexts_(errorTexts) {}

void CgiDelete::onError(int32_t, const std::list<std::string>& texts) {
    if (errorTexts_ != nullptr) *errorTexts_ = texts;
}

int32_t executeRequest(comquery::Request& request) {
    comquery::Session& session = editorSession();
    session.send(request);
    return session.await(request);
}

void report_concurrent_edit(MessageList& errors) {
    errors.emplace_back("Someone else has updated the object");
    errors.emplace_back(
        "Another change came first, and this form still shows the object as it was before it: "
        "press Cancel and open the form again to see the other change, then type your changes "
        "again.");
}

void reportRequestErrors(int32_t status, const MessageList& texts, MessageList& errors,
                         const metainfo::ClassLayout* layout) {
    if (status == 0) return;
    if (texts.empty()) {
        errors.emplace_back(tql::errorText(status));
        return;
    }
    // The server names a bounded property, not the field: the box gives the
    // field's label and range, as the form's own refusals do.
    for (const std::string& text : texts) {
        const std::string named = namedBoundRefusal(text, layout);
        errors.push_back(named.empty() ? text : named);
    }
}

ValidateResult process_validate(MessageList& errors, MessageList& warnings,
                                const cgi::pagepath& page, const ObjectList& objects,
                                const std::string& prefix, PostedProperties& properties,
                                const Validator& validator, const metainfo::ClassLayout* layout) {
    const working_objs_t working(objects, layout);
    if (!isTemplate(*working.objects.front().object) &&
        cgi::getFormValue(prefix + "obj") != working.key()) {
        report_concurrent_edit(errors);
        return {};
    }
    ValidateResult result;
    readEntries(errors, page, working, prefix, &properties,
                [&](int i, ChildObjectHandler& child, const FieldContext& context) {
                    if (child.validate(errors, working, context)) result = {true, i};
                });
    if (errors.empty()) {
        validator(properties, errors, warnings);
        if (cgi::getFormValue("submitted") == "confirmed") warnings.clear();
    }
    // After the page's own checks, which may word the bound of a field in
    // their own terms: what the protocol cannot carry would otherwise end
    // the page when it is sent.
    if (errors.empty()) refuse_overlong_texts(properties, working.layout, errors);
    return result;
}

void process_commit(MessageList& errors, const cgi::pagepath& page, const ObjectList& objects,
                    const std::string& prefix, const PostedProperties* parsedProperties,
                    const PostedProperties& extraProperties, const metainfo::ClassLayout* layout,
                    std::vector<std::string>* newIds) {
    working_objs_t working(objects, layout);
    const bool creating = isTemplate(*working.objects.front().object);
    if (!creating && cgi::getFormValue(prefix + "obj") != working.key()) {
        report_concurrent_edit(errors);
        return;
    }
    PostedProperties properties;
    if (parsedProperties == nullptr) {
        readEntries(errors, page, working, prefix, &properties, nullptr);
        refuse_overlong_texts(properties, working.layout, errors);
    } else {
        properties = *parsedProperties;
    }
    properties.insert(properties.end(), extraProperties.begin(), extraProperties.end());
    if (!errors.empty()) return;

    for (working_obj_t& each : working.objects) {
        MessageList texts;
        int32_t status = 0;
        if (creating) {
            Held<CgiCreate> create(
                new CgiCreate(each.object->id(), each.object->className(), properties, &texts));
            status = executeRequest(*create);
            if (status == 0) {
                protocol::Object created;
                created.className = each.object->className();
                created.id = create->newId();
                created.version = create->newVersion();
                each.object = std::make_unique<tqlquery::Object>(created);
                if (newIds != nullptr) newIds->push_back(create->newId());
            } else {
                each.object.reset();
                if (newIds != nullptr) newIds->emplace_back();
            }
        } else if (!properties.empty()) {
            Held<CgiUpdate> update(
                new CgiUpdate(each.object->id(), each.object->version(), properties, &texts));
            status = executeRequest(*update);
        }
        reportRequestErrors(status, texts, errors, working.layout);
    }

    readEntries(errors, page, working, prefix, nullptr,
                [&](int, ChildObjectHandler& child, const FieldContext& context) {
                    child.apply(errors, working, context);
                });
}

working_objs_t::working_objs_t(const std::vector<const tqlquery::Object*>& given,
                               const metainfo::ClassLayout* classLayout)
    : layout(classLayout) {
    if (layout == nullptr && !given.empty()) {
        layout = &metainfo::classLayouts(given.front()->className(), editorSession());
    }
    for (const tqlquery::Object* object : given)
        objects.push_back(loadWorkingObject(*object, layout));
    check(classLayout != nullptr);
}

UnitPair working_objs_t::commonUnit(const std::string& unitText) const {
    if (objects.empty()) error::assertFail("Empty working_objs_t");
    UnitPair first = resolveUnits(unitText, *objects.front().object);
    for (const working_obj_t& each : objects) {
        const UnitPair other = resolveUnits(unitText, *each.object);
        if (!(other.unit == first.unit) || !(other.displayUnit == first.displayUnit)) {
            throw ENotTheSame();
        }
    }
    return first;
}

working_obj_t loadWorkingObject(const tqlquery::Object& object,
                                const metainfo::ClassLayout* layout) {
    working_obj_t out;
    out.object = object.clone();
    std::string children;
    std::string inheritedChildren;
    if (layout != nullptr) {
        for (const metainfo::GroupLayout& group : layout->groups) {
            for (const metainfo::PropertyLayout& entry : group.properties) {
                if (entry.className.empty()) continue;
                ChildObjectHandler* handler = nullptr;
                if (!entry.handler.empty()) handler = ChildObjectHandler::findByName(entry.handler);
                if (handler == nullptr)
                    handler = ChildObjectHandler::defaultForClass(entry.className);
                if (handler == nullptr) continue;
                if (!children.empty()) {
                    children += " | ";
                    inheritedChildren += " | ";
                }
                children += handler->childQuery(entry);
                inheritedChildren += handler->inheritedChildQuery(entry);
            }
        }
    }
    if (!children.empty()) {
        Held<tqlquery::Select> select(
            new tqlquery::Select(object.id(), ".$ > (" + children + ")", 0));
        executeRequest(*select);
        const tqlquery::Object& result = select->find_only_result();
        std::unique_ptr<protocol::Object> message = object.clone()->toMessage();
        for (const auto& child : result.children())
            message->children.emplace_back(child->toMessage());
        out.object = std::make_unique<tqlquery::Object>(*message);
    }
    if (out.object->has("inherits") && !out.object->is_null("inherits")) {
        const std::string sourceId = out.object->get_object("inherits");
        const std::string query =
            children.empty() ? std::string(".!") : ".!$ > (" + inheritedChildren + ")";
        Held<tqlquery::Select> select(new tqlquery::Select(sourceId, query, 0));
        executeRequest(*select);
        if (const tqlquery::Object* source = select->find_result_opt(sourceId)) {
            out.inheritSource = std::make_unique<tqlquery::Object>(*source->toMessage());
            fillNullsFrom(*out.inheritSource, *out.object);
        }
    }
    return out;
}

void fillNullsFrom(tqlquery::Object& source, const tqlquery::Object& object) {
    std::vector<protocol::Property> filled;
    for (const auto& [name, property] : object.properties()) {
        if ((property.type & (typeword::kNullAllowed | typeword::kNotInheritable)) != 0) continue;
        if (!source.has(name) || !source.is_null(name)) continue;
        protocol::Property copy = property;
        copy.type = source.property(name).type;
        filled.push_back(std::move(copy));
    }
    source.set_properties(filled);
}

UnitPair resolveUnits(const std::string& unitText, const tqlquery::Object& object) {
    if (unitText.empty() || unitText[0] != '$') {
        const units::Unit unit(unitText);
        return {unit, unit};
    }
    if (unitText != "$unit") throw error::EFatal("Only unit property allowed for substitution");
    std::vector<uint8_t> blob;
    object.get_blob_opt(blob, "unit", {});
    if (blob.empty()) return {units::Unit(std::string()), units::Unit(std::string())};
    const units::Unit stored = units::Unit::fromBlob(std::string(blob.begin(), blob.end()));
    if (stored.empty()) return {units::Unit(std::string()), units::Unit(std::string())};
    if (!object.has("preferredUnit") || object.is_null("preferredUnit")) return {stored, stored};
    std::vector<uint8_t> preferred;
    object.get_blob_opt(preferred, "preferredUnit", {});
    units::Unit display = units::Unit::fromBlob(std::string(preferred.begin(), preferred.end()));
    if (object.has("preferredBinary") && !object.is_null("preferredBinary")) {
        display.setBinary(object.get_bool("preferredBinary"));
    }
    return {stored, display};
}
