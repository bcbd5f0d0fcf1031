/*
 * Turns each request into its wire message and stores the answer back in the same object. Encoding
 * builds the message from the fields given at construction. Decoding goes by the dynamic type of
 * the answer: the expected type is stored, sets the status to 0 and ends in onSuccess, an error
 * answer goes through takeError to onError, and any other type raises protocol::EBer. Results are
 * stored before the hook runs, so an override can read the fields. The lookups of a Select depend
 * on state(), which decoding does not set itself.
 */
#include "cgi/query_requests.h"

#include <utility>

#include "cgi/query_parser.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"

namespace tqlquery {

namespace {

// Null when the body is of another type, which lets each decode try the expected answer first and
// the error answer second. The pointer borrows from body and must not outlive it.
template <class T>
const T* as(const protocol::BerValue& body) {
    return dynamic_cast<const T*>(&body);
}

// Appends copies in the order given. The request keeps its own list, so its accessors still return
// the properties after the message was built.
void copyProperties(const PropertyList& from, protocol::ListOfProperty::Container& to) {
    for (const protocol::Property& property : from)
        to.emplace_back(std::make_unique<protocol::Property>(property));
}

[[noreturn]] void wrongType(const char* text) { throw protocol::EBer(text); }

const char* const kWrongSelect = "Wrong type in Select::decode.";

}  // namespace

// The status is set before onError runs, so the hook finds the new code already in place. The
// texts are copied into a list of their own, independent of the body.
bool Hooks::takeError(const protocol::BerValue& body) {
    const auto* error = as<protocol::ErrorResp>(body);
    if (error == nullptr) return false;
    status_ = error->code;
    onError(error->code, std::list<std::string>(error->messages.begin(), error->messages.end()));
    return true;
}

void WriteRequest::checkSend() const {
    // The grant is asked for at the check and not at construction, so a request may be built
    // before writes are granted.
    if (!comquery::writesGranted())
        throw error::EFatal("Request refused: form token missing or wrong");
}

// ---- Select ----

Select::Select(const std::vector<std::string>& rootIds, const std::string& query, uint32_t option)
    : rootIds_(rootIds.begin(), rootIds.end()),
      parsed_(parseQuery(query)),
      option_(option),
      query_(query) {}

// Goes through the vector constructor with exactly one root.
Select::Select(const std::string& rootId, const std::string& query, uint32_t option)
    : Select(std::vector<std::string>{rootId}, query, option) {}

// A set gives the roots sorted and without duplicates, while the vector constructor keeps the
// caller's order and repeats.
Select::Select(const std::set<std::string>& rootIds, const std::string& query, uint32_t option)
    : rootIds_(rootIds.begin(), rootIds.end()),
      parsed_(parseQuery(query)),
      option_(option),
      query_(query) {}

Select::~Select() = default;

// Roots 1.2 and 1.3 with the query .! give ["1.2", "1.3"] .! and no roots give an empty pair of
// brackets.
std::string Select::describe() const {
    std::string text = "[";
    bool first = true;
    for (const std::string& id : rootIds_) {
        if (!first) text += ", ";
        first = false;
        text += '"';
        text += id;
        text += '"';
    }
    text += "] ";
    text += query_;
    return text;
}

std::unique_ptr<protocol::BerValue> Select::encode() {
    auto body = std::make_unique<protocol::SelectReq>();
    body->rootIds.assign(rootIds_.begin(), rootIds_.end());
    // Hands the tree over and leaves parsed_ null, so a second call would build a message without
    // a pattern. The text in query_ stays for describe() and the lookup errors.
    body->pattern.reset(parsed_.release());
    body->flags = option_;
    return body;
}

void Select::decode(const protocol::BerValue& body) {
    if (const auto* answer = as<protocol::SelectResp>(body)) {
        // A Select that stays in the session can be answered again. References and pointers got
        // from the lookups before that end here.
        results_.clear();
        for (const auto& object : answer->objects) {
            auto result = std::make_unique<Object>(*object);
            const std::string id = result->id();
            // Of two objects with one id the later one replaces the earlier, which is destroyed.
            results_.insert_or_assign(id, std::move(result));
        }
        // Clears the code that an earlier error answer may have left.
        status_ = 0;
        onSuccess();
        return;
    }
    if (!takeError(body)) wrongType(kWrongSelect);
}

void Select::answered(comquery::Session& session) {
    // Only bit 0 counts: options 0 and 2 are forgotten, options 1 and 3 stay.
    if ((option_ & 1u) == 0) session.forget(*this);
}

// Looks at the state and not at the status, so whether the server refused the request is for the
// caller to check. The lookup passes its own name for the message.
void Select::requireAnswer(const char* lookup) const {
    if (state() != kAnswered)
        throw errors::selecterror(std::string(lookup) + "() invoked before await() for query \"" +
                                  query_ + "\"");
}

Object& Select::find_result(const std::string& id) const {
    requireAnswer("find_result");
    const auto found = results_.find(id);
    if (found == results_.end())
        throw errors::resultnotfound("Id (" + id + ") not found in result set for query \"" +
                                     query_ + "\"");
    // The results map keeps ownership. The method is const, yet the caller may change the object
    // through the reference.
    return *found->second;
}

// Null means only that the id is missing; a call before the answer still raises.
Object* Select::find_result_opt(const std::string& id) const {
    requireAnswer("find_result_opt");
    const auto found = results_.find(id);
    return found == results_.end() ? nullptr : found->second.get();
}

Object& Select::find_only_result() const {
    requireAnswer("find_only_result");
    // No result: the object asked for is gone, or the session may not see
    // it, as when find_result finds no object of the id.
    if (results_.empty()) throw errors::resultnotfound("find_only_result() invoked, but no result");
    // Several results raise the base class, so a handler for resultnotfound does not catch this
    // case, while one for selecterror catches both.
    if (results_.size() > 1)
        throw errors::selecterror("find_only_result() invoked, but multiple results");
    return *results_.begin()->second;
}

Object* Select::find_only_result_opt() const {
    requireAnswer("find_only_result_opt");
    if (results_.empty()) return nullptr;
    // Null stands for an empty result alone. With several, the first would merely be the smallest
    // id in string order.
    if (results_.size() > 1)
        throw errors::selecterror("find_only_result_opt() invoked, but multiple results");
    return results_.begin()->second.get();
}

// ---- Create ----

Create::Create(std::string parentId, std::string className, PropertyList properties)
    : parentId_(std::move(parentId)),
      className_(std::move(className)),
      properties_(std::move(properties)) {}

std::unique_ptr<protocol::BerValue> Create::encode() {
    auto body = std::make_unique<protocol::CreateReq>();
    body->parentId = parentId_;
    body->className = className_;
    copyProperties(properties_, body->properties);
    return body;
}

void Create::decode(const protocol::BerValue& body) {
    if (const auto* answer = as<protocol::CreateResp>(body)) {
        newId_ = answer->newId;
        newVersion_ = answer->newVersion;
        status_ = 0;
        onSuccess();
        return;
    }
    if (!takeError(body)) wrongType("Wrong type in Create::decode.");
}

// ---- Update ----

Update::Update(std::string id, std::string version, PropertyList properties)
    : id_(std::move(id)), version_(std::move(version)), properties_(std::move(properties)) {}

std::unique_ptr<protocol::BerValue> Update::encode() {
    auto body = std::make_unique<protocol::UpdateReq>();
    body->id = id_;
    body->version = version_;
    copyProperties(properties_, body->properties);
    return body;
}

void Update::decode(const protocol::BerValue& body) {
    if (const auto* answer = as<protocol::UpdateResp>(body)) {
        // The version given at construction is not advanced: version() still returns the one that
        // was sent.
        newVersion_ = answer->newVersion;
        status_ = 0;
        onSuccess();
        return;
    }
    if (!takeError(body)) wrongType(kWrongSelect);
}

// ---- Delete ----

Delete::Delete(std::string id, std::string version)
    : id_(std::move(id)), version_(std::move(version)) {}

std::unique_ptr<protocol::BerValue> Delete::encode() {
    auto body = std::make_unique<protocol::EraseReq>();
    body->id = id_;
    body->version = version_;
    return body;
}

void Delete::decode(const protocol::BerValue& body) {
    // Nothing is read from the answer; its type alone marks the success.
    if (as<protocol::EraseResp>(body) != nullptr) {
        status_ = 0;
        onSuccess();
        return;
    }
    if (!takeError(body)) wrongType(kWrongSelect);
}

// ---- Call ----

Call::Call(int32_t procedure, PropertyList arguments, std::vector<const Object*> objects)
    : procedure_(procedure), arguments_(std::move(arguments)), objects_(std::move(objects)) {}

Call::~Call() = default;

std::unique_ptr<protocol::BerValue> Call::encode() {
    auto body = std::make_unique<protocol::CallReq>();
    body->procedure = procedure_;
    copyProperties(arguments_, body->arguments);
    // The objects are turned into messages only now, so changes made since construction are sent
    // too. Each pointer must be non-null and still valid.
    for (const Object* object : objects_) body->objects.emplace_back(object->toMessage());
    return body;
}

void Call::decode(const protocol::BerValue& body) {
    if (const auto* answer = as<protocol::CallResp>(body)) {
        for (const auto& property : answer->results)
            resultProperties_.emplace(property->name, *property);
        // The objects are replaced as a whole and keep the order of the answer, repeated ids
        // included, unlike the map of a Select.
        resultObjects_.clear();
        for (const auto& object : answer->objects)
            resultObjects_.push_back(std::make_unique<Object>(*object));
        status_ = 0;
        onSuccess();
        return;
    }
    if (!takeError(body)) wrongType(kWrongSelect);
}

}  // namespace tqlquery
