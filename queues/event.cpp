/*
 * Serializes and prints the exception event, and renders any event as text, leaving the payload
 * part to the event's own virtual printer.
 */
#include "queues/event.h"

namespace queues {

event::~event() = default;

std::unique_ptr<event> exevent::clone() const { return std::make_unique<exevent>(*this); }

void exevent::writePayload(fdio& out) const { out.writeString(text); }

void exevent::printPayload(std::ostream& os, unsigned) const {
    os << "Exception: " << quoteEscaped(text) << '\n';
}

void dump(std::ostream& os, const event& e, unsigned depth) {
    std::string ind = indentation(depth);
    os << eventTypeName(e.type) << " {\n";
    os << ind << "  dest: " << queueName(e.dest) << '\n';
    os << ind << "  inresponse: " << e.inresponse << '\n';
    // The payload printer must end its own last line, since the closing brace follows directly.
    e.printPayload(os, depth + 1);
    os << ind << "}\n";
}

}  // namespace queues
