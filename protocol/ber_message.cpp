#include "protocol/ber_message.h"

namespace protocol::gen {

namespace {
thread_local int openWrites = 0;
}  // namespace

void throwMissingField(const char* name) {
    throw EBer(std::string("this->") + name + " is NULL during BER write");
}

void throwMissingElement() { throw EBer("(*it) is NULL during BER write"); }

WriteScope::WriteScope() : outermost_(openWrites++ == 0) {}

WriteScope::~WriteScope() { --openWrites; }

void throwUnexpectedTag(int tag, const char* className, const char* field) {
    throw EBer("Unexpected tag " + std::to_string(tag) + " received in Union " + className +
               ".this->" + field);
}

}  // namespace protocol::gen
