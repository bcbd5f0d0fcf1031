#include "cgi/widgets/lazy.h"

#include "cgi/comquery.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace lazy {

namespace {

std::list<ContentBase*>& pendingList() {
    static std::list<ContentBase*>* list = new std::list<ContentBase*>;
    return *list;
}

std::string errorLine(const std::string& message) { return "An error occured: " + message; }

// The Select of one property of one object; an id that is not digits and
// dots, or a property name the query text cannot hold, makes none.
comquery::Request* propertySelect(const std::string& object, const std::string& property,
                                  std::string& refusal) {
    try {
        (void)tqlquery::idLiteral(object);
        return new tqlquery::Select(object, ".[" + property + "]", 0);
    } catch (const error::Exception& e) {
        refusal = errorLine(e.message());
        return nullptr;
    }
}

}  // namespace

ContentBase::ContentBase(comquery::Request* request) : request_(request) {
    std::list<ContentBase*>& pending = pendingList();
    place_ = pending.insert(pending.end(), this);
    pending_ = true;
    if (request_) {
        comquery::Session* session = cgi::requestSession();
        if (!session) error::assertFail("lazy widget made without a session");
        session->send(*request_);
    }
}

ContentBase::~ContentBase() {
    if (pending_) pendingList().erase(place_);
}

void ContentBase::realize() {
    if (realised_) error::assertFail("Evaluated twice");
    if (request_ && request_->state() != comquery::Request::kAnswered) {
        try {
            cgi::requestSession()->await(*request_);
        } catch (const error::Exception&) {
            // evaluate shows what the unanswered request gives.
        }
    }
    realised_ = evaluate();
    if (!realised_) realised_ = new cgi::textfield("", 0);
    if (request_) {
        // A request whose answer never came is still held by the session.
        comquery::Session* session = cgi::requestSession();
        if (session && session->holds(*request_)) session->forget(*request_);
        request_->release();
        request_ = nullptr;
    }
    if (pending_) {
        pendingList().erase(place_);
        pending_ = false;
    }
}

void ContentBase::render(std::ostream& out, cgi::RenderState& state, const cgi::Style& style) {
    if (!realised_) error::assertFail("lazy::ContentBase::realize invoked on non evaluated");
    realised_->render(out, state, style);
}

TextField::TextField(const std::string& object, const std::string& property, std::string prefix,
                     std::string suffix, std::string fallback)
    : TextField(object, property, std::move(prefix), std::move(suffix), std::move(fallback), "") {}

TextField::TextField(const std::string& object, const std::string& property, std::string prefix,
                     std::string suffix, std::string fallback, std::string refusal)
    : ContentBase(propertySelect(object, property, refusal)),
      object_(object),
      property_(property),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      fallback_(std::move(fallback)),
      refusal_(std::move(refusal)) {}

cgi::content* TextField::evaluate() {
    if (!request()) return new cgi::textfield(refusal_, 0);
    try {
        auto* select = dynamic_cast<tqlquery::Select*>(request());
        if (select->status() != 0) return new cgi::textfield(errorLine(tql::errorText(select->status())), 0);
        const tqlquery::Object* found = select->find_result_opt(object_);
        if (found && found->has(property_) && !found->is_null(property_)) {
            return new cgi::textfield(prefix_ + found->get_text(property_) + suffix_, 0);
        }
        return new cgi::textfield(fallback_, 0);
    } catch (const error::Exception& e) {
        return new cgi::textfield(errorLine(e.message()), 0);
    }
}

void realizeAll() {
    std::list<ContentBase*>& pending = pendingList();
    while (!pending.empty()) pending.front()->realize();
}

std::size_t pendingCount() { return pendingList().size(); }

}  // namespace lazy
