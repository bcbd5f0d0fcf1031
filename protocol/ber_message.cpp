#include "protocol/ber_message.h"

namespace protocol::gen {

void assertNullField(const char* name) {
    error::assertFail(std::string("this->") + name + " is NULL during BER write");
}

void throwUnexpectedTag(int tag, const char* className, const char* field) {
    throw EBer("Unexpected tag " + std::to_string(tag) + " received in Union " + className +
               ".this->" + field);
}

}  // namespace protocol::gen
