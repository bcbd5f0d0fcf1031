// The static handler table: every named handler, created in this order, and
// the default handler of each type code.
#include "cgi/editor/handlers_basic.h"
#include "cgi/editor/handlers_number.h"
#include "cgi/editor/handlers_reference.h"
#include "cgi/editor/handlers_report.h"
#include "cgi/editor/handlers_station.h"
#include "cgi/editor/handlers_time.h"
#include "cgi/editor/property_handler.h"

// Many handlers are created and the pointer dropped, so these are reached by name, while
// registerDefault also ties a handler to a type code for entries that name none. Nothing here
// deletes them.
void registerStandardHandlers() {
    PropertyHandler::registerDefault(new BooleanHandler("Boolean"), 1);
    // One handler object serves the three codes 2, 3 and 4, so any state kept in it would be
    // shared between them.
    auto* number = new NumberHandler("Number");
    PropertyHandler::registerDefault(number, 3);
    PropertyHandler::registerDefault(number, 2);
    PropertyHandler::registerDefault(number, 4);
    new AbsoluteOrPercentHandler("AbsoluteOrPercent");
    PropertyHandler::registerDefault(new TimeFromNowHandler("TimeFromNow"), 5);
    new TimeOfDayHandler("TimeOfDay");
    PropertyHandler::registerDefault(new StringHandler("String"), 6);
    // These share the class of "String" and differ only by name, which StringHandler compares in
    // its own code to choose the widgets and the treatment of empty text.
    new StringHandler("LongString");
    new StringHandler("SnmpCommunity");
    new StringHandler("NoEmptyString");
    PropertyHandler::registerDefault(new BigNumHandler("BigNum"), 18);
    PropertyHandler::registerDefault(new ObjectHandler("Object"), 7);
    PropertyHandler::registerDefault(new ObjectSetHandler("ObjectSet"), 8);
    PropertyHandler::registerDefault(new ActionHandler("Action"), 9);
    // Code 12 is given twice: the handler keeps one copy to check the posted property's type, the
    // other makes it the default.
    PropertyHandler::registerDefault(
        new FileHandler("Blob", 12, 2048, "Uploaded file must not exceed 2048 bytes"), 12);
    PropertyHandler::registerDefault(
        new FileHandler("Lob", 19, 2097152, "Uploaded file must not exceed 2MB"), 19);
    new GraphIntervalsHandler("GraphIntervals");
    new ReportPeriodHandler("ReportPeriod");
    new ReportRecurrenceHandler("ReportRecurrence");
    new NumericGIDHandler("NumericGID");
    PropertyHandler::registerDefault(new GIDHandler("GID"), 13);
    new GIDHandler("excludeselfGID");
    new TimeZoneHandler("TimeZone");
    new UnitHandler("UnitHandler");
    new BoolNullHandler("BoolNullHandler");
    new ListAllMembersHandler("ListAllMembers");
    new ListAllChecksHandler("ListAllChecks");
    new ViewEntryNameHandler("ViewEntryName");
    new CheckStateHandler("CheckState");
}

// Looks for "Enum" plus the decimal type word first, for example "Enum70" for 70, so that a known
// type word gets its existing handler.
PropertyHandler* makeEnumHandler(uint32_t typeWord) {
    if (PropertyHandler* known = PropertyHandler::findRegistered("Enum" + std::to_string(typeWord))) {
        return known;
    }
    return new EnumHandler(typeWord);
}
