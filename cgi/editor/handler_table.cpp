// The static handler table: every named handler, created in this order, and
// the default handler of each type code.
#include "cgi/editor/handlers_basic.h"
#include "cgi/editor/handlers_number.h"
#include "cgi/editor/property_handler.h"

void registerStandardHandlers() {
    auto* boolean = new BooleanHandler("Boolean");
    PropertyHandler::registerDefault(boolean, 1);
    auto* number = new NumberHandler("Number");
    PropertyHandler::registerDefault(number, 3);
    PropertyHandler::registerDefault(number, 2);
    PropertyHandler::registerDefault(number, 4);
    new AbsoluteOrPercentHandler("AbsoluteOrPercent");
    auto* string = new StringHandler("String");
    PropertyHandler::registerDefault(string, 6);
    new StringHandler("LongString");
    new StringHandler("SnmpCommunity");
    new StringHandler("NoEmptyString");
    PropertyHandler::registerDefault(new BigNumHandler("BigNum"), 18);
    PropertyHandler::registerDefault(
        new FileHandler("Blob", 12, 2048, "Uploaded file must not exceed 2048 bytes"), 12);
    PropertyHandler::registerDefault(
        new FileHandler("Lob", 19, 2097152, "Uploaded file must not exceed 2MB"), 19);
    new BoolNullHandler("BoolNullHandler");
}

PropertyHandler* makeEnumHandler(uint32_t typeWord) {
    if (PropertyHandler* known = PropertyHandler::findRegistered("Enum" + std::to_string(typeWord))) {
        return known;
    }
    return new EnumHandler(typeWord);
}
