// The class tables as data: every row names known ids within the flag
// word's bits, every class registers and finalises, and the classes built
// from the rows list the properties, kinds, flag words and defaults that
// the classes' own tables give.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "common/class_names.h"
#include "common/property.h"
#include "server/database/dbcache/check_schema.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/schemas/classes.h"
#include "server/database/schemas/kinds.h"
#include "server/database/schemas/table_schema.h"
#include "tests/server/database/dbcache/fixture.h"

namespace schemas {
namespace {

// Tests the class tables from three sides. The raw rows are walked for known ids, flag bits and
// duplicates; each factory's class is built and printed as text, which must equal one long
// literal; and the classes are registered together, after which the registry is compared with the
// rows it came from. The printing is done by listing, which leans on defaultText, enumText and hex
// for the single columns. Only the last test needs the handler world; the others work on tables
// and freshly built schemas and can run in any order.
bool namedProperty(uint32_t id) {
    // The loop stops one short of the table size, so the last entry is never taken for a name.
    // Writing the bound as i + 1 < size, and not as size - 1, also keeps it right for a size of
    // zero, where the unsigned subtraction would wrap round to a huge number.
    for (size_t i = 0; i + 1 < tql::propertyNameTableSize; ++i)
        if (tql::propertyNameTable[i].id == id) return true;
    return false;
}

// The one property whose rows may carry the disabled flag. In the listing releaseKey of a node
// stands twice: with 0x200000 under subtype 1 and with 0x300000 under subtype 0.
constexpr uint32_t kReleaseKey = 201;

// Relies on className answering an unknown id with a text that begins with "<unknown". Calling
// rfind with position 0 can match only at the very start, so this is a prefix test: a name such as
// "Report" gives npos and counts as known, while a text starting with "<unknown" gives 0 and does
// not. If that wording changes, this check would accept every id.
bool namedClass(uint32_t id) { return tql::className(id).rfind("<unknown", 0) != 0; }

// The number of an enumerated value of one of the enumerations the tables
// store; empty for another value.
template <class... E>
std::string enumText(const mdb::Property* p) {
    // The comma fold below tries the enumerations from left to right. The first cast that succeeds
    // fills out, and since to_string never returns an empty text, out.empty() then skips the
    // remaining ones. The static_cast is valid because the dynamic_cast on the same type has just
    // succeeded. Values pass through uint32_t, so an enumerator of -1 would print as 4294967295
    // and not as a negative number.
    std::string out;
    ((out.empty() && dynamic_cast<const mdb::PropertyEnum<E>*>(p) != nullptr
          ? void(out = std::to_string(uint32_t(static_cast<const mdb::PropertyEnum<E>*>(p)->value)))
          : void()),
     ...);
    // An empty result means that none of the listed enumerations matched; defaultText depends on
    // that to tell a miss from the value 0, which comes back as "0".
    return out;
}

// Turns the default of a built property into the last column of the listing. A default has no
// common way to print itself, so the function probes for each stored type with dynamic_cast, and
// the first match wins. The forms are chosen so that different defaults look different: no default
// is a dash, a string stands in quotes, a set in braces. A class that starts to use a further
// stored type needs a branch here, or its rows print as a question mark.
std::string defaultText(const dbcache::PropertySchema& schema) {
    const mdb::Property* p = schema.defaultValue().get();
    // This comes first because a property without a default is the common case. The dash keeps it
    // apart from an empty string, which prints as two quotes: in the listing the label of a domain
    // has the default "", its infoUrl has none.
    if (p == nullptr) return "-";
    // The characters are copied without escaping. The separatorRegex row therefore shows
    // backslashes because the default itself contains them: it is the source text of a regular
    // expression, not a carriage return and a line feed. Real control characters would break the
    // listing into extra lines.
    if (auto* s = dynamic_cast<const mdb::PropertyString*>(p)) return "\"" + s->value + "\"";
    // Spelled out as words, so that a Bool column cannot be mistaken for a number such as the 0 of
    // a date.
    if (auto* b = dynamic_cast<const mdb::PropertyBool*>(p)) return b->value ? "true" : "false";
    // Unsigned, signed and date values are separate stored types, so each needs its own cast even
    // though all three print as plain numbers.
    if (auto* u = dynamic_cast<const dbcache::StoredUnsigned*>(p)) return std::to_string(u->value);
    // Keeps the sign: checkinScore of a node is stored as a signed value and appears as -5.
    if (auto* i = dynamic_cast<const dbcache::StoredSigned*>(p)) return std::to_string(i->value);
    // A date prints as its raw number. A start time with the default 0 therefore shows 0, while
    // one without a default shows the dash.
    if (auto* d = dynamic_cast<const dbcache::StoredDate*>(p)) return std::to_string(d->value);
    if (auto* r = dynamic_cast<const mdb::PropertyDouble*>(p)) {
        // A stream prints a double with up to six significant digits and drops trailing zeros, so
        // the threshold of a report appears as 99.5. With std::to_string it would be 99.500000.
        // The price is that two defaults which differ only after the sixth digit print alike.
        std::ostringstream real;
        real << r->value;
        return real.str();
    }
    // Only empty or not empty is told apart; the elements themselves never reach the listing. That
    // is enough for the present tables, where the set defaults are all empty, but a class with a
    // filled default set would need them printed to be really compared.
    if (auto* l = dynamic_cast<const dbcache::StoredNodeIdSet*>(p))
        return l->elements.empty() ? "{}" : "{...}";
    // The stored id is converted with mdb::toId first, because toString works on the other id
    // type.
    if (auto* r = dynamic_cast<const mdb::PropertyNodeId*>(p))
        return tql::id_t::toString(mdb::toId(r->value));
    // Each enumeration that a table uses for a default has to be in this list. Only the number is
    // printed, so minDelayScope shows 0 and the snmpType of a MIB object shows 10; which
    // enumeration the number belongs to can be read only from the kind column of the same row.
    // Order does not matter for distinct types, since a property object holds exactly one of them.
    std::string number =
        enumText<tql::enum_status, alarms::alert_strategy_t, dbms::path_type,
                 alert::min_delay_scope_t, timeutil::period_t, dbcache::yes_no_default_t,
                 reporter::report_type_t, reporter::report_period_t, snmp::Type::type_t,
                 dbcache::model_t, dbcache::sigclass_t, scan::rule_type_t, tql::notify_job_type_t,
                 tql::alert_time, tql::alert_esterror, services::servicetype,
                 services::http_version_t, snmp::protocol_version_t,
                 logcheck::separator_inclusion_t, dbcache::state_action_t>(p);
    // Tests for an empty text and not for zero, because 0 is a frequent and valid default among
    // the enumerations.
    if (!number.empty()) return number;
    // Reached by a default of a type that no branch above knows. No row of the expected text ends
    // in a bare question mark, so such a default makes the comparison fail at its own line, where
    // it can be found quickly.
    return "?";
}

// Writes flag words as the expected text has them: lower case, without leading zeros, and with the
// prefix even for zero. That is why the prefix is a literal part of the format: the alternate form
// %#x would print zero as plain 0 instead of 0x0.
std::string hex(uint32_t v) {
    // The longest result is 0xffffffff, ten characters and the terminator, so sixteen bytes hold
    // any 32-bit value.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// Each class as its factory builds it, before registration: the class
// line, then each property row in the table's order with what the built
// schema holds for it.
std::string listing() {
    std::ostringstream out;
    // The order of the factories is the order of the classes in the text. The literal runs by
    // rising node type with gaps, for example from 8 to 10 and from 24 to 26, so a factory put in
    // another place fails the comparison even if its class is right.
    for (dbcache::ClassFactory factory : classFactories()) {
        // Each schema lives for one turn of the loop only. Whatever is read from it, the table
        // pointer below included, is used up before the turn ends, and nothing here is registered
        // or kept.
        std::unique_ptr<dbcache::NodetypeSchema> schema = factory();
        // The way back from a built schema to the rows it was made from. The rows give the order
        // and the kinds, which the built schema is not asked for.
        const ClassTable* table = classTableOf(schema.get());
        // Gives up with a sentence in place of the listing. The text gathered so far is dropped,
        // and the comparison in the test then fails with this sentence as the actual value, which
        // says more than a crash on a null pointer.
        if (table == nullptr) return "a factory built a class without rows";
        // How a class behaves is read from the C++ type the factory chose, not from a field of the
        // row. The casts thus check that a table was given to the right kind of schema: a domain
        // must come out as a singleton, an agent check as a check.
        bool singleton = dynamic_cast<dbcache::SingletonSchema*>(schema.get()) != nullptr;
        bool check = dynamic_cast<dbcache::CheckSchema*>(schema.get()) != nullptr;
        // One header line for each class, such as "ReportSchema nodetype 10 class Report origin 20
        // plain". The first name comes from the table, the numbers and the class name from the
        // built schema. The last word is decided by the singleton test before the check test, so a
        // class that were both would print as singleton.
        out << table->classRow().name << " nodetype " << schema->nodeType() << " class "
            << tql::className(schema->tqlClass()) << " origin " << schema->originCode() << " "
            << (singleton ? "singleton"
                : check   ? "check"
                          : "plain")
            << "\n";
        // Goes through the rows of the table, not through the properties of the schema, so the
        // lines keep the order in which the table was written. Moving a row in a table is
        // therefore a visible change that has to be followed in the expected text.
        for (const Row& row : table->properties()) {
            // The lookup needs id and subtype together, because one id can be registered several
            // times: a report has period under the subtypes 1, 2 and 3, and a net check has port
            // with a different default for nearly every service. The result is used directly as an
            // index into the property entries.
            const dbcache::PropertyEntry& e =
                schema->properties()[schema->findProperty(row.id, row.subtype)];
            // Name and kind are taken from the row, while subtype, flags and default come from the
            // built entry. A mistake made while turning a row into a schema shows up here, and not
            // only a mistake in the row. For a report's threshold the line reads
            // "hideSectionThreshold 1 Real 0x0 99.5": present for subtype 1 only, no flags set,
            // default 99.5. The two leading spaces set the property lines off from the class
            // lines.
            out << "  " << tql::propertyName(row.id) << " " << e.subtype << " "
                << kindName(row.kind) << " " << hex(e.schema->flags()) << " "
                << defaultText(*e.schema) << "\n";
        }
    }
    // Ends in a line feed whenever at least one class was printed, because each line closes with
    // one. The literal must therefore have its last line closed too, before the end of the raw
    // string.
    return out.str();
}

// The classes' own tables, in node-type order.
const char* const kGolden = R"(DomainSchema nodetype 1 class Domain origin 0 singleton
  name -1 DomainIdentifier 0x400000 -
  label -1 String 0x0 ""
  infoUrl -1 String 0x40000 -
  alertGroup -1 NodeId 0x40000 -
  comment -1 Kvml 0x40000 -
  dependsOn -1 NodeIdSet 0x200000 {}
  stationLocale -1 Gid 0x40000 -
  activeMark -1 MarkIndex 0x280000 -
  inheritsMark -1 MarkIndex 0x280000 -
UserSchema nodetype 2 class User origin 5 plain
  name -1 LoginName 0x400000 -
  realName -1 String 0x0 -
  password -1 Password 0x0 -
  capSetCap -1 Bool 0x0 false
  capUsers -1 Bool 0x0 false
  capDomains -1 Bool 0x0 false
  capNodes -1 Bool 0x0 false
  capChecks -1 Bool 0x0 false
  capGroups -1 Bool 0x0 true
  capRead -1 Bool 0x0 true
  capSelf -1 Bool 0x0 true
  capReports -1 Bool 0x0 false
  capAction -1 Bool 0x0 false
  capAck -1 Bool 0x0 false
  capGridConf -1 BoolFrom 0x0 -
  capClusterConf -1 Bool 0x0 false
  tsdbIncident -1 TSDBBlock 0x280000 -
ViewSchema nodetype 3 class View origin 9 plain
  parentId -1 NodeId 0x0 -
  name -1 String 0x400000 -
  owner -1 NodeId 0x0 -
  public -1 Bool 0x0 false
  publicEdit -1 Bool 0x0 false
  noOfCols -1 BoundedUnsigned 0x0 3
  defaultAsAlertList -1 Bool 0x0 false
  tsdbIncident -1 TSDBBlock 0x280000 -
ViewEntrySchema nodetype 4 class ViewEntry origin 37 plain
  position -1 BoundedInt 0x440000 -
  entry -1 NodeId 0x0 -
  label -1 String 0x0 ""
  nodeClasses -1 NodeIdSet 0x40000 -
  showGraph 1 Bool 0x0 true
  showXAxis 1 Bool 0x0 true
  showYAxis 1 Bool 0x0 true
  showTopDetails 1 Bool 0x0 false
  condensed 0 Bool 0x0 false
AlertGroupSchema nodetype 5 class AlertGroup origin 18 plain
  name -1 Identifier 0x400000 -
  members -1 NodeIdSetFrom 0x0 -
AlertPathSchema nodetype 6 class AlertPath origin 5 plain
  method -1 AlertMethod 0x420000 -
  label -1 String 0x400000 ""
  customType 1 NodeId 0x400000 -
  destination -1 String 0x400000 -
  minDelay -1 UnsignedFromSigned 0x0 1800
  minDelayScope -1 MinDelayScope 0x0 0
  repeatInterval -1 UnsignedFromEither 0x40000 1800
  initialDelay -1 BoundedUnsigned 0x0 0
  initialUnknownDelay -1 BoundedUnsigned 0x0 120
  forWarnings -1 Bool 0x0 true
  forAlerts -1 Bool 0x0 true
  forForecasts -1 Bool 0x0 true
  forUnknowns -1 Bool 0x0 false
  forDowntimes -1 Bool 0x0 true
  forOks -1 Bool 0x0 false
  testPath -1 Action 0x200000 -
  showDomainPath 2 Bool 0x0 true
  showDomainPath 3 Bool 0x0 true
  showDomainPath 4 Bool 0x0 true
  showDomainPath 5 Bool 0x0 true
  includeGraphs 3 Bool 0x0 true
  graphInterval1 3 Period 0x0 7
  graphInterval2 3 Period 0x40000 -
  graphInterval3 3 Period 0x40000 -
  graphNo 3 BoundedUnsigned 0x0 1
  includeActions 3 Bool 0x0 true
  includeSummary 3 Bool 0x0 true
  uptimeGraphInterval 3 Period 0x0 1
  logCheckLines 3 BoundedUnsigned 0x0 20
  graphShowMinMax 3 YesNoDefault 0x0 2
  graphShowNoResponse 3 YesNoDefault 0x0 2
  graphAutoScale 3 YesNoDefault 0x0 2
  graphTabularUptime 3 YesNoDefault 0x0 2
  graphTabularEnum 3 YesNoDefault 0x0 2
  includeActions 2 Bool 0x0 true
  includeSummary 2 Bool 0x0 true
  includeGraphs 2 Bool 0x0 true
  logCheckLines 2 BoundedUnsigned 0x0 20
  includeSummarySms 5 Bool 0x0 true
  includeSummarySms 4 Bool 0x0 true
  smsSubject 4 String 0x40000 -
NodeSchema nodetype 7 class Node origin 1 plain
  parentId -1 NodeId 0x0 -
  name -1 ICaseString 0x400000 -
  keyPrime -1 BigNum 0x240000 -
  keyGenerator -1 BigNum 0x240000 -
  keySession -1 String 0x240000 -
  sessionKeyExpire -1 BoundedDate 0x240000 -
  keySecret -1 BigNum 0x240000 -
  releaseKey 1 Action 0x200000 -
  releaseKey 0 Action 0x300000 -
  clearUpgrade -1 Action 0x200000 -
  nodeClasses -1 NodeIdSet 0x200000 {}
  label -1 String 0x0 ""
  infoUrl -1 String 0x40000 -
  comment -1 Kvml 0x40000 -
  warn -1 BoundedInt 0x0 200
  warnCeiling -1 BoundedInt 0x0 300
  alert -1 BoundedInt 0x0 1000
  alertCeiling -1 BoundedInt 0x0 1100
  checkinFrequency -1 UnsignedWithActiveFrom 0x40000 -
  checkinScore -1 BoundedInt 0x0 -5
  missedCheckinScore -1 BoundedInt 0x0 10
  snmpPort -1 BoundedUnsigned 0x0 161
  snmpCommunity -1 String 0x0 "public"
  snmpVersion -1 SnmpVersion 0x0 0
  alertGroup -1 NodeId 0x40000 -
  alertStrategy -1 AlertStrategy 0x0 0
  acknowledgeAlerts -1 Bool 0x0 false
  lastAcknowledge -1 BoundedDate 0x240000 -
  dependsOn -1 NodeIdSet 0x200000 {}
  stationLocale -1 Gid 0x40000 -
  tsdbIncident -1 TSDBBlock 0x280000 -
  resetScore -1 Action 0x200000 -
  resetAllScores -1 Action 0x200000 -
  activeMark -1 MarkIndex 0x280000 -
  inheritsMark -1 MarkIndex 0x280000 -
ReportResultSchema nodetype 8 class ReportResult origin 37 plain
  text -1 String 0x0 -
  name -1 String 0x400000 -
  dataType -1 BoundedInt 0x0 -
  numData -1 BoundedUnsigned 0x0 -
  unit -1 UnitFrom 0x0 -
  checkType -1 AgentType 0x0 -
  originNode -1 NodeId 0x0 -
  tsdbIndex -1 TSDBBlock 0x280000 -
  tsdbIncident -1 TSDBBlock 0x280000 -
ReportSchema nodetype 10 class Report origin 20 plain
  name -1 ICaseString 0x400000 -
  owner -1 UserId 0x40000 -
  type -1 ReportType 0x20000 -
  period 1 ReportPeriod 0x40000 -
  period 2 ReportPeriod 0x40000 -
  period 3 ReportPeriod 0x40000 -
  startTime 1 BoundedDate 0x40000 -
  startTime 2 BoundedDate 0x40000 -
  startTime 3 BoundedDate 0x40000 -
  duration 1 BoundedDate 0x40000 -
  duration 2 BoundedDate 0x40000 -
  duration 3 BoundedDate 0x40000 -
  maxInstances -1 UnsignedFromCount 0x40000 -
  progress -1 BoundedUnsigned 0x0 0
  date -1 RecurrenceDay 0x0 -
  time -1 BoundedDate 0x40000 -
  frequency -1 BoundedUnsigned 0x40000 -
  contains -1 NodeIdSet 0x40000 -
  destination -1 String 0x40000 -
  public -1 Bool 0x0 false
  publicEdit -1 Bool 0x0 false
  autoPublish -1 Bool 0x0 true
  hideSectionLevel 1 BoundedUnsigned 0x40000 -
  hideSectionThreshold 1 Real 0x0 99.5
  formSummary 1 Bool 0x0 true
  formGraph 1 Bool 0x0 true
  graphShowMinMax 1 Bool 0x0 true
  graphShowNoResponse 1 Bool 0x0 true
  graphAutoScale 1 Bool 0x0 true
  graphTabularUptime 1 Bool 0x0 true
  graphTabularEnum 1 Bool 0x0 true
  goodScore 1 Bool 0x0 false
  goodScore 2 Bool 0x0 false
  warnScore 1 Bool 0x0 false
  warnScore 2 Bool 0x0 false
  alertScore 1 Bool 0x0 true
  alertScore 2 Bool 0x0 true
  includeConfig 1 Bool 0x0 true
  includeConfig 2 Bool 0x0 true
  lastGenerated -1 BoundedDate 0x40000 -
  order -1 BoundedUnsigned 0x0 0
  tsdbIncident -1 TSDBBlock 0x280000 -
AgentCheckSchema nodetype 11 class Check origin 3 check
  name -1 String 0x200000 -
  agentId -1 String 0x600000 -
  label -1 String 0x0 ""
  checkType -1 AgentCheckType 0x200000 -
  fire 3 Bool 0x200000 false
  executeAction 3 Action 0x200000 -
  active -1 Bool 0x0 false
  activeMark -1 MarkIndex 0x280000 -
  descriptionGood -1 String 0x200000 ""
  descriptionWarn -1 String 0x200000 ""
  descriptionAlert -1 String 0x200000 ""
  frequency 0 BoundedUnsigned 0x0 30
  unit 0 UnitFrom 0x200000 -
  preferredUnit 0 Unit 0x40000 -
  preferredBinary 0 DataUnitBool 0x40000 -
  warnIfAbove 0 RealIntConv 0x40000 -
  alertIfAbove 0 RealIntConv 0x40000 -
  warnIfBelow 0 RealIntConv 0x40000 -
  alertIfBelow 0 RealIntConv 0x40000 -
  warnIfAbovePct 0 Real 0x40000 -
  alertIfAbovePct 0 Real 0x40000 -
  warnIfBelowPct 0 Real 0x40000 -
  alertIfBelowPct 0 Real 0x40000 -
  rangeMin 0 Real 0x240000 -
  rangeMax 0 Real 0x240000 -
  plotMin 0 RealIntConv 0x40000 -
  plotMax 0 RealIntConv 0x40000 -
  frequency 1 BoundedUnsigned 0x0 30
  unit 1 UnitFrom 0x200000 -
  preferredUnit 1 Unit 0x40000 -
  preferredBinary 1 DataUnitBool 0x40000 -
  warnIfAbove 1 RealIntConv 0x40000 -
  alertIfAbove 1 RealIntConv 0x40000 -
  warnIfBelow 1 RealIntConv 0x40000 -
  alertIfBelow 1 RealIntConv 0x40000 -
  warnIfAbovePct 1 Real 0x40000 -
  alertIfAbovePct 1 Real 0x40000 -
  warnIfBelowPct 1 Real 0x40000 -
  alertIfBelowPct 1 Real 0x40000 -
  rangeMin 1 Real 0x240000 -
  rangeMax 1 Real 0x240000 -
  plotMin 1 RealIntConv 0x40000 -
  plotMax 1 RealIntConv 0x40000 -
  frequency 6 BoundedUnsigned 0x0 30
  unit 6 UnitFrom 0x200000 -
  warnIfAbove 6 RealIntConv 0x40000 -
  alertIfAbove 6 RealIntConv 0x40000 -
  warnIfBelow 6 RealIntConv 0x40000 -
  alertIfBelow 6 RealIntConv 0x40000 -
  automaticDowntime 6 BoundedUnsigned 0x40000 -
  automaticResetScores 6 Bool 0x0 false
  frequency 2 BoundedUnsigned 0x0 30
  frequency 4 BoundedUnsigned 0x0 30
  separatorRegex 4 Regex 0x0 "\r?\n"
  separatorInclusion 4 SeparatorInclusion 0x0 2
  silenceWarn 4 BoundedUnsigned 0x40000 -
  silenceAlert 4 BoundedUnsigned 0x40000 -
  parasiteOn 5 NodeId 0x40000 -
  parasitePattern 5 Pattern 0x0 "'.*'"
  silenceWarn 5 BoundedUnsigned 0x40000 -
  silenceAlert 5 BoundedUnsigned 0x40000 -
  tsdbIndex -1 TSDBBlock 0x280000 -
AgentCheckGroupSchema nodetype 12 class CheckGroup origin 3 plain
  agentId -1 String 0x400000 -
  name -1 String 0x0 -
  checkNameFormat -1 String 0x40000 -
  isArray -1 Bool 0x0 false
  activeMark -1 MarkIndex 0x280000 -
  inheritsMark -1 MarkIndex 0x280000 -
NetCheckSchema nodetype 13 class Check origin 3 check
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  infoUrl -1 String 0x40000 -
  comment -1 Kvml 0x40000 -
  alertGroup -1 NodeId 0x40000 -
  alertStrategy -1 AlertStrategy 0x0 1
  acknowledgeAlerts -1 Bool 0x0 false
  lastAcknowledge -1 BoundedDate 0x240000 -
  resetScore -1 Action 0x200000 -
  dependsOn -1 NodeIdSet 0x0 {}
  goodScore -1 BoundedInt 0x0 -5
  warnScore -1 BoundedInt 0x0 6
  alertScore -1 BoundedInt 0x0 20
  remoteName -1 String 0x400000 ""
  remoteType -1 ServiceType 0x420000 -
  active -1 Bool 0x20000 true
  activeMark -1 MarkIndex 0x280000 -
  frequency -1 BoundedUnsigned 0x0 30
  stationLocale -1 BoundedUnsigned 0x40000 -
  warnIfAbove -1 RealIntConv 0x0 500
  alertIfAbove -1 RealIntConv 0x0 1000
  plotMin -1 RealIntConv 0x40000 -
  plotMax -1 RealIntConv 0x40000 -
  port 1 BoundedUnsigned 0x400000 80
  httpUrl 1 String 0x40000 -
  httpVersion 1 HttpVersion 0x0 0
  httpUserAgent 1 String 0x40000 -
  httpStatusRegex 1 Regex 0x0 "^2.."
  httpContentRegex 1 Regex 0x0 ""
  useSsl 1 Bool 0x0 false
  port 3 BoundedUnsigned 0x400000 53
  dnsHost 3 String 0x40000 -
  dnsIp 3 String 0x40000 -
  port 4 BoundedUnsigned 0x400000 25
  smtpExecuteVrfy 4 Bool 0x0 false
  checkAttempts 2 BoundedUnsigned 0x0 1
  port 5 BoundedUnsigned 0x400000 110
  user 5 String 0x40000 -
  checkPassword 5 String 0x40000 -
  useSsl 5 Bool 0x0 false
  port 6 BoundedUnsigned 0x400000 -
  connClose 6 Bool 0x40000 -
  port 7 BoundedUnsigned 0x400000 21
  user 7 String 0x40000 -
  checkPassword 7 String 0x40000 -
  port 8 BoundedUnsigned 0x400000 143
  user 8 String 0x40000 -
  checkPassword 8 String 0x40000 -
  useSsl 8 Bool 0x0 false
  customType 15 String 0x420000 -
  tsdbIndex -1 TSDBBlock 0x280000 -
  tsdbForecast -1 TSDBBlock 0x280000 -
  forecastEnabled -1 Bool 0x0 false
  warnOnForecast -1 Bool 0x0 false
  forecastAlertTime -1 AlertTime 0x0 0
  forecastAlertEstError -1 AlertEstError 0x0 0
  preferredUnit -1 Unit 0x40000 -
SnmpCheckSchema nodetype 14 class Check origin 3 check
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  infoUrl -1 String 0x40000 -
  comment -1 Kvml 0x40000 -
  alertGroup -1 NodeId 0x40000 -
  alertStrategy -1 AlertStrategy 0x0 1
  acknowledgeAlerts -1 Bool 0x0 false
  lastAcknowledge -1 BoundedDate 0x240000 -
  resetScore -1 Action 0x200000 -
  dependsOn -1 NodeIdSet 0x0 {}
  goodScore -1 BoundedInt 0x0 -5
  warnScore -1 BoundedInt 0x0 6
  alertScore -1 BoundedInt 0x0 20
  mibObject -1 NodeId 0x620000 -
  label -1 String 0x0 ""
  active -1 Bool 0x0 false
  activeMark -1 MarkIndex 0x280000 -
  frequency -1 BoundedUnsigned 0x0 30
  stationLocale -1 Gid 0x40000 -
  stateAction0 1 MibStateAction 0x0 0
  stateAction1 1 MibStateAction 0x0 0
  stateAction2 1 MibStateAction 0x0 0
  stateAction3 1 MibStateAction 0x0 0
  stateAction4 1 MibStateAction 0x0 0
  stateAction5 1 MibStateAction 0x0 0
  stateAction6 1 MibStateAction 0x0 0
  stateAction7 1 MibStateAction 0x0 0
  stateAction8 1 MibStateAction 0x0 0
  stateAction9 1 MibStateAction 0x0 0
  stateAction10 1 MibStateAction 0x0 0
  stateAction11 1 MibStateAction 0x0 0
  stateAction12 1 MibStateAction 0x0 0
  stateAction13 1 MibStateAction 0x0 0
  stateAction14 1 MibStateAction 0x0 0
  stateAction15 1 MibStateAction 0x0 0
  stateAction16 1 MibStateAction 0x0 0
  stateAction17 1 MibStateAction 0x0 0
  stateAction18 1 MibStateAction 0x0 0
  stateAction19 1 MibStateAction 0x0 0
  stateAction20 1 MibStateAction 0x0 0
  stateAction21 1 MibStateAction 0x0 0
  stateAction22 1 MibStateAction 0x0 0
  stateAction23 1 MibStateAction 0x0 0
  stateAction24 1 MibStateAction 0x0 0
  stateAction25 1 MibStateAction 0x0 0
  stateAction26 1 MibStateAction 0x0 0
  stateAction27 1 MibStateAction 0x0 0
  stateAction28 1 MibStateAction 0x0 0
  stateAction29 1 MibStateAction 0x0 0
  stateAction30 1 MibStateAction 0x0 0
  stateAction31 1 MibStateAction 0x0 0
  alertIfAbove 0 Real 0x40000 -
  warnIfAbove 0 Real 0x40000 -
  warnIfBelow 0 Real 0x40000 -
  warnIfBelow 2 Real 0x40000 -
  alertIfBelow 0 Real 0x40000 -
  alertIfBelow 2 Real 0x40000 -
  preferredUnit 0 Unit 0x40000 -
  preferredBinary 0 MibDataUnitBool 0x40000 -
  tsdbIndex -1 TSDBBlock 0x280000 -
  tsdbForecast 0 TSDBBlock 0x280000 -
  forecastEnabled 0 Bool 0x0 false
  warnOnForecast 0 Bool 0x0 false
  forecastAlertTime 0 AlertTime 0x0 0
  forecastAlertEstError 0 AlertEstError 0x0 0
  plotMin 0 Real 0x40000 -
  plotMax 0 Real 0x40000 -
SnmpCheckGroupSchema nodetype 15 class CheckGroup origin 3 plain
  mibObject -1 NodeId 0x620000 -
  snmpInstanceId -1 SnmpOid 0x420000 -
  tag 1 NonEmptyString 0x420000 -
  tag 0 String 0x0 -
  tag 2 String 0x0 -
  manualTags -1 NodeIdSet 0x0 {}
  activeMark -1 MarkIndex 0x280000 -
  inheritsMark -1 MarkIndex 0x280000 -
MibObjectSchema nodetype 16 class MibObject origin 26 plain
  snmpId -1 SnmpOidFrom 0x400000 -
  name -1 String 0x0 -
  description -1 String 0x40000 -
  unit -1 UnitFrom 0x40000 -
  containingTable -1 SnmpOid 0x40000 -
  snmpType -1 SnmpType 0x0 10
  displayHint -1 String 0x40000 -
MibModuleSchema nodetype 17 class MibModule origin 26 plain
  name -1 String 0x400000 -
MibModuleObjectSchema nodetype 18 class MibModuleObject origin 26 plain
  name -1 String 0x400000 -
  snmpId -1 SnmpOid 0x0 -
MibModuleTypeSchema nodetype 19 class MibModuleType origin 26 plain
  name -1 String 0x400000 -
  snmpType -1 SnmpType 0x0 10
  displayHint -1 String 0x0 -
MibTypeEnumSchema nodetype 20 class MibTypeEnum origin 26 plain
  value -1 BoundedInt 0x400000 -
  text -1 String 0x0 -
NodeViewSchema nodetype 21 class NodeView origin 17 plain
  name -1 ICaseString 0x400000 -
  checks -1 NodeIdSet 0x0 -
PlanSchema nodetype 22 class Plan origin 37 plain
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  name -1 Identifier 0x400000 -
  description -1 String 0x0 ""
DayPlannerSchema nodetype 23 class DayPlanner origin 37 plain
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  name -1 Identifier 0x400000 -
WeekPlannerSchema nodetype 24 class WeekPlanner origin 37 singleton
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
EventSchema nodetype 26 class Event origin 37 plain
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  startTime -1 BoundedDate 0x400000 0
  duration -1 BoundedDate 0x400000 0
  active -1 Bool 0x0 true
ReportInstanceSchema nodetype 27 class ReportInstance origin 37 plain
  date -1 BoundedDate 0x0 -
  name -1 String 0x0 -
  issueNode -1 NodeId 0x0 -
  workerNode -1 BoundedUnsigned 0x0 0
  startTime -1 BoundedDate 0x0 -
  duration -1 BoundedDate 0x0 -
  orderTime -1 BoundedDate 0x440000 -
  progress -1 BoundedUnsigned 0x0 0
  generated -1 BoundedDate 0x40000 -
  public -1 Bool 0x0 true
  order -1 BoundedUnsigned 0x40000 -
ReportResultFolderSchema nodetype 28 class ReportResultFolder origin 37 plain
  order -1 BoundedUnsigned 0x400000 0
  folderType -1 ResultFolderType 0x0 -
  name -1 String 0x0 -
  originNode -1 NodeId 0x40000 -
  comment -1 String 0x40000 -
ReportResultRowSchema nodetype 29 class ReportResultRow origin 37 plain
  order -1 BoundedUnsigned 0x400000 -
  name -1 String 0x0 -
  text -1 String 0x0 -
  originNode -1 NodeId 0x40000 -
  comment -1 String 0x40000 -
ReportResultGraphSchema nodetype 30 class ReportResultGraph origin 37 plain
  order -1 BoundedUnsigned 0x400000 -
  name -1 String 0x0 -
  unit -1 UnitFrom 0x40000 -
  preferredUnit -1 Unit 0x40000 -
  preferredBinary -1 Bool 0x40000 -
  stateColors -1 StateColors 0x40000 -
  tsdbIndex -1 TSDBBlock 0x280000 -
  dataType -1 BoundedInt 0x40000 -
  stateLabel0 -1 String 0x40000 -
  stateLabel1 -1 String 0x40000 -
  stateLabel2 -1 String 0x40000 -
  stateLabel3 -1 String 0x40000 -
  stateLabel4 -1 String 0x40000 -
  stateLabel5 -1 String 0x40000 -
  stateLabel6 -1 String 0x40000 -
  stateLabel7 -1 String 0x40000 -
  stateLabel8 -1 String 0x40000 -
  stateLabel9 -1 String 0x40000 -
  stateLabel10 -1 String 0x40000 -
  stateLabel11 -1 String 0x40000 -
  stateLabel12 -1 String 0x40000 -
  stateLabel13 -1 String 0x40000 -
  stateLabel14 -1 String 0x40000 -
  stateLabel15 -1 String 0x40000 -
  stateLabel16 -1 String 0x40000 -
  stateLabel17 -1 String 0x40000 -
  stateLabel18 -1 String 0x40000 -
  stateLabel19 -1 String 0x40000 -
  stateLabel20 -1 String 0x40000 -
  stateLabel21 -1 String 0x40000 -
  stateLabel22 -1 String 0x40000 -
  stateLabel23 -1 String 0x40000 -
  stateLabel24 -1 String 0x40000 -
  stateLabel25 -1 String 0x40000 -
  stateLabel26 -1 String 0x40000 -
  stateLabel27 -1 String 0x40000 -
  stateLabel28 -1 String 0x40000 -
  stateLabel29 -1 String 0x40000 -
  stateLabel30 -1 String 0x40000 -
  stateLabel31 -1 String 0x40000 -
  plotMin -1 Real 0x40000 -
  plotMax -1 Real 0x40000 -
  alertIfAbove -1 Real 0x40000 -
  warnIfAbove -1 Real 0x40000 -
  warnIfBelow -1 Real 0x40000 -
  alertIfBelow -1 Real 0x40000 -
  comment -1 String 0x40000 -
  graphShowMinMax -1 Bool 0x0 false
  graphShowNoResponse -1 Bool 0x0 false
  graphTabularUptime -1 Bool 0x0 false
ReportResultLogSchema nodetype 31 class ReportResultLog origin 37 plain
  order -1 BoundedUnsigned 0x400000 -
  name -1 String 0x0 -
  tsdbIncident -1 TSDBBlock 0x280000 -
  comment -1 String 0x40000 -
UserProfileSchema nodetype 32 class UserProfile origin 5 singleton
  useJava -1 Bool 0x0 false
  disableBreadCrumbs -1 Bool 0x0 false
  graphShowMinMax -1 Bool 0x0 false
  graphShowNoResponse -1 Bool 0x0 false
  graphAutoScale -1 Bool 0x0 false
  graphTabularUptime -1 Bool 0x0 false
  graphTabularEnum -1 Bool 0x0 false
  refreshInterval -1 BoundedInt 0x0 60
  showRefreshCounter -1 Bool 0x0 true
  timeZone -1 BoundedInt 0x40000 -
LogCheckRuleSchema nodetype 33 class LogCheckRule origin 37 plain
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  order -1 BoundedUnsigned 0x400000 -
  logCheckRegex -1 Pattern 0x0 -
  logCheckStatus -1 RuleStatus 0x0 -
  logCheckLogDecision -1 LogDecision 0x0 -
  destination 2 NodeId 0x40000 -
  destination 3 NodeId 0x40000 -
NodeClassSchema nodetype 34 class NodeClass origin 2 plain
  parentId -1 NodeId 0x0 -
  name -1 ICaseString 0x400000 -
  description -1 String 0x0 ""
  abstract -1 Bool 0x0 false
  infoUrl -1 String 0x40000 -
  inheritsFrom -1 DACEdge 0x0 -
  icon -1 PNGData 0x40000 -
  autoPromote -1 Bool 0x0 false
  inheritsMark -1 MarkIndex 0x280000 -
NetworkScanSchema nodetype 35 class NetworkScan origin 1 plain
  ipRangeBegin -1 IPv4 0x440000 -
  ipRangeEnd -1 IPv4 0x440000 -
  nodes -1 NodeIdSet 0x400000 -
  ports -1 String 0x0 "22,111"
  icmp -1 Bool 0x0 true
  http -1 Bool 0x0 true
  smtp -1 Bool 0x0 true
  pop3 -1 Bool 0x0 true
  imap -1 Bool 0x0 true
  ftp -1 Bool 0x0 true
  dns -1 Bool 0x0 true
  https -1 Bool 0x0 true
  pop3s -1 Bool 0x0 true
  imaps -1 Bool 0x0 true
  snmpCommunity -1 String 0x0 ""
  snmpScan -1 Bool 0x0 false
  stationLocale -1 Gid 0x40000 -
LogCheckRuleCommentSchema nodetype 36 class LogCheckRuleComment origin 37 plain
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  order -1 BoundedUnsigned 0x400000 -
  text -1 String 0x0 -
GridConfigSchema nodetype 37 class GridConfig origin 27 singleton
  gid -1 Gid 0x0 -
  name -1 String 0x0 -
  signKeyPublic_n -1 BigNum 0x40000 -
  signKeyPublic_e -1 BigNum 0x40000 -
  signKeyPrivate_d -1 BigNum 0x40000 -
  cryptKeyPublic_n -1 BigNum 0x40000 -
  cryptKeyPublic_e -1 BigNum 0x40000 -
  cryptKeyPrivate_d -1 BigNum 0x40000 -
  workerNode -1 BoundedUnsigned 0x0 0
GridStationConfigSchema nodetype 38 class GridStationConfig origin 28 plain
  name -1 String 0x40000 -
  majorVersion -1 BoundedUnsigned 0x40000 -
  minorVersion -1 BoundedUnsigned 0x40000 -
  releaseVersion -1 BoundedUnsigned 0x40000 -
  buildno -1 BoundedUnsigned 0x40000 -
  gid -1 Gid 0x420000 -
  isLeeching -1 Bool 0x0 false
  releaseKey 1 Action 0x200000 -
  comment -1 Kvml 0x40000 -
  signKeyPublic_n -1 BigNum 0x40000 -
  signKeyPublic_e -1 BigNum 0x40000 -
  cryptKeyPublic_n -1 BigNum 0x40000 -
  cryptKeyPublic_e -1 BigNum 0x40000 -
  tsdbIncident -1 TSDBBlock 0x280000 -
GridLinkConfigSchema nodetype 39 class GridLinkConfig origin 29 plain
  name -1 String 0x400000 -
  gid -1 Gid 0x0 -
  active -1 Bool 0x0 true
  mayAccept -1 Bool 0x0 false
  mayInitiate -1 Bool 0x0 false
  peerAddress 0 IPv4 0x40000 -
  peerAddress 1 IPv4 0x0 -
  port -1 BoundedUnsigned 0x0 3241
  linkKeepAlive -1 BoundedUnsigned 0x0 30
  tsdbIncident -1 TSDBBlock 0x280000 -
NodeClassRegexRuleSchema nodetype 40 class NodeClassRegexRule origin 2 plain
  ruleType -1 RuleType 0x400000 3
  regex -1 Regex 0x400000 ""
ReportSelectionSchema nodetype 41 class ReportSelection origin 20 plain
  contains -1 NodeIdSet 0x400000 -
  nodeClasses -1 NodeIdSet 0x400000 -
ReportCheckSelectionSchema nodetype 42 class ReportCheckSelection origin 37 plain
  contains -1 StringList 0x400000 -
  longLabel -1 String 0x0 -
  remoteType -1 ServiceType 0x40000 -
  checkType -1 AgentType 0x40000 -
  snmpType -1 SnmpType 0x40000 -
  accumType -1 Bool 0x0 false
ClusterConfigSchema nodetype 43 class ClusterConfig origin 34 singleton
ClusterServerConfigSchema nodetype 44 class ClusterServerConfig origin 34 plain
  name -1 String 0x0 -
  serverNumber -1 BoundedUnsigned 0x400000 0
CustomAlertPathConfigSchema nodetype 45 class CustomAlertPathConfig origin 34 plain
  name -1 String 0x400000 -
  commandTemplate -1 String 0x0 -
CheckAccumulationSchema nodetype 46 class CheckAccumulation origin 3 plain
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  period -1 CheckedPeriod 0x420000 3
  rolling -1 Bool 0x420000 false
  alertOneShot -1 Bool 0x0 false
  infoUrl -1 String 0x40000 -
  comment -1 Kvml 0x40000 -
  alertGroup -1 NodeId 0x40000 -
  acknowledgeAlerts -1 Bool 0x0 false
  lastAcknowledge -1 BoundedDate 0x240000 -
  resetScore -1 Action 0x200000 -
  dependsOn -1 NodeIdSet 0x200000 {}
  warnIfAbove -1 Real 0x40000 -
  alertIfAbove -1 Real 0x40000 -
  warnIfBelow -1 Real 0x40000 -
  alertIfBelow -1 Real 0x40000 -
  warningSentTo -1 NodeIdSet 0x200000 {}
  alertSentTo -1 NodeIdSet 0x200000 {}
  preferredUnit -1 Unit 0x40000 -
  preferredBinary -1 Bool 0x40000 -
  tsdbIndex -1 TSDBBlock 0x280000 -
AlertPathUsageSchema nodetype 47 class AlertPathUsage origin 37 plain
  timestamp -1 BoundedDate 0x0 -
  status -1 Status 0x0 12
  path -1 NodeId 0x400000 -
  workerNode -1 BoundedUnsigned 0x0 0
NetworkScanWorkSchema nodetype 48 class NetworkScanWork origin 1 singleton
  progress -1 BoundedUnsigned 0x0 0
  workerNode -1 BoundedUnsigned 0x0 0
NodeAgentStatusSchema nodetype 49 class NodeAgentStatus origin 1 singleton
  agentReconfig -1 Bool 0x0 true
  agentRescan -1 Bool 0x0 true
  keyPrime -1 BigNum 0x40000 -
  keyGenerator -1 BigNum 0x40000 -
  keySession -1 String 0x40000 -
  sessionKeyExpire -1 BoundedDate 0x40000 -
  packageId -1 BoundedUnsigned 0x40000 -
  majorVersion -1 BoundedUnsigned 0x40000 -
  minorVersion -1 BoundedUnsigned 0x40000 -
  releaseVersion -1 BoundedUnsigned 0x40000 -
  buildno -1 BoundedUnsigned 0x40000 -
  agentCaps -1 BoundedUnsigned 0x40000 -
  hasDownloaded -1 BoundedUnsigned 0x40000 -
  hasDownloadedDate -1 BoundedDate 0x40000 -
  failedBuildno -1 BoundedUnsigned 0x40000 -
ReportSendToSchema nodetype 50 class ReportSendTo origin 37 plain
  destination -1 StringList 0x400000 -
ReportOrderSchema nodetype 51 class ReportOrder origin 37 plain
  orderTime -1 BoundedDate 0x400000 -
ForecastLockSchema nodetype 52 class ForecastLock origin 37 singleton
  forecastWorkerNode -1 BoundedUnsigned 0x0 0
ForecastModelSchema nodetype 53 class ForecastModel origin 37 singleton
  forecastLastModelEst -1 BoundedDate 0x0 0
  forecastModel -1 ForecastModel 0x0 0
  forecastSigClass 1 ForecastSigClass 0x0 0
  forecastOrder 1 BoundedUnsigned 0x0 -
  forecastSigFitLen 1 BoundedUnsigned 0x0 -
  forecastSampleTime 1 Real 0x0 -
  forecastLastForecTime 1 Real 0x0 -
ForecastEvalSchema nodetype 54 class ForecastEval origin 37 singleton
  forecastLastModelEval -1 BoundedDate 0x0 0
  forecastLastWeightedError -1 Real 0x0 -
NodeInfoGroupSchema nodetype 55 class NodeInfoGroup origin 37 plain
  tag -1 String 0x400000 -
  label -1 String 0x40000 -
  order -1 BoundedUnsigned 0x40000 -
NodeInfoLineSchema nodetype 56 class NodeInfoLine origin 37 plain
  tag -1 String 0x0 -
  label -1 String 0x0 -
  text -1 String 0x0 -
  order -1 BoundedUnsigned 0x400000 -
SnmpScanSchema nodetype 57 class SnmpScan origin 37 singleton
  workerNode -1 BoundedUnsigned 0x0 0
  done -1 Bool 0x0 false
QuickLinkSchema nodetype 58 class QuickLink origin 24 plain
  url -1 String 0x0 -
  name -1 ICaseString 0x400000 -
  visibleInSubdomains -1 Bool 0x0 true
  openInNewWindow -1 Bool 0x0 true
NodeClassNodeConfigSchema nodetype 59 class NodeClassNodeConfig origin 2 singleton
  inheritsMark -1 MarkIndex 0x280000 -
NodeClassCheckGroupConfigSchema nodetype 60 class NodeClassCheckGroupConfig origin 2 plain
  tag -1 String 0x420000 -
  forAll -1 Bool 0x420000 -
  tagId -1 NodeId 0x440000 -
  inheritsMark -1 MarkIndex 0x280000 -
NodeClassCheckConfigSchema nodetype 61 class NodeClassCheckConfig origin 2 plain
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  tag -1 String 0x620000 -
  forAll -1 Bool 0x620000 -
  tagId -1 NodeId 0x440000 -
  treeLabel -1 String 0x220000 -
  longLabel -1 String 0x220000 -
  final -1 Bool 0x200000 false
  mustHave -1 Bool 0x200000 false
  hasConfiguration -1 Bool 0x200000 true
  remoteName -1 String 0x260000 -
  remoteType -1 ServiceType 0x260000 -
  checkType -1 AgentType 0x260000 -
  snmpType -1 SnmpType 0x260000 -
  label -1 String 0x40000 -
  infoUrl -1 String 0x40000 -
  comment -1 Kvml 0x40000 -
  frequency -1 BoundedUnsigned 0x40000 -
  active -1 Bool 0x0 -
  stationLocale -1 Gid 0x40000 -
  alertGroup -1 NodeId 0x40000 -
  alertStrategy -1 AlertStrategy 0x40000 -
  acknowledgeAlerts -1 Bool 0x40000 -
  goodScore -1 BoundedInt 0x40000 -
  warnScore -1 BoundedInt 0x40000 -
  alertScore -1 BoundedInt 0x40000 -
  stateAction0 -1 StateAction 0x40000 -
  stateLabel0 -1 String 0x40000 -
  stateAction1 -1 StateAction 0x40000 -
  stateLabel1 -1 String 0x40000 -
  stateAction2 -1 StateAction 0x40000 -
  stateLabel2 -1 String 0x40000 -
  stateAction3 -1 StateAction 0x40000 -
  stateLabel3 -1 String 0x40000 -
  stateAction4 -1 StateAction 0x40000 -
  stateLabel4 -1 String 0x40000 -
  stateAction5 -1 StateAction 0x40000 -
  stateLabel5 -1 String 0x40000 -
  stateAction6 -1 StateAction 0x40000 -
  stateLabel6 -1 String 0x40000 -
  stateAction7 -1 StateAction 0x40000 -
  stateLabel7 -1 String 0x40000 -
  stateAction8 -1 StateAction 0x40000 -
  stateLabel8 -1 String 0x40000 -
  stateAction9 -1 StateAction 0x40000 -
  stateLabel9 -1 String 0x40000 -
  stateAction10 -1 StateAction 0x40000 -
  stateLabel10 -1 String 0x40000 -
  stateAction11 -1 StateAction 0x40000 -
  stateLabel11 -1 String 0x40000 -
  stateAction12 -1 StateAction 0x40000 -
  stateLabel12 -1 String 0x40000 -
  stateAction13 -1 StateAction 0x40000 -
  stateLabel13 -1 String 0x40000 -
  stateAction14 -1 StateAction 0x40000 -
  stateLabel14 -1 String 0x40000 -
  stateAction15 -1 StateAction 0x40000 -
  stateLabel15 -1 String 0x40000 -
  stateAction16 -1 StateAction 0x40000 -
  stateLabel16 -1 String 0x40000 -
  stateAction17 -1 StateAction 0x40000 -
  stateLabel17 -1 String 0x40000 -
  stateAction18 -1 StateAction 0x40000 -
  stateLabel18 -1 String 0x40000 -
  stateAction19 -1 StateAction 0x40000 -
  stateLabel19 -1 String 0x40000 -
  stateAction20 -1 StateAction 0x40000 -
  stateLabel20 -1 String 0x40000 -
  stateAction21 -1 StateAction 0x40000 -
  stateLabel21 -1 String 0x40000 -
  stateAction22 -1 StateAction 0x40000 -
  stateLabel22 -1 String 0x40000 -
  stateAction23 -1 StateAction 0x40000 -
  stateLabel23 -1 String 0x40000 -
  stateAction24 -1 StateAction 0x40000 -
  stateLabel24 -1 String 0x40000 -
  stateAction25 -1 StateAction 0x40000 -
  stateLabel25 -1 String 0x40000 -
  stateAction26 -1 StateAction 0x40000 -
  stateLabel26 -1 String 0x40000 -
  stateAction27 -1 StateAction 0x40000 -
  stateLabel27 -1 String 0x40000 -
  stateAction28 -1 StateAction 0x40000 -
  stateLabel28 -1 String 0x40000 -
  stateAction29 -1 StateAction 0x40000 -
  stateLabel29 -1 String 0x40000 -
  stateAction30 -1 StateAction 0x40000 -
  stateLabel30 -1 String 0x40000 -
  stateAction31 -1 StateAction 0x40000 -
  stateLabel31 -1 String 0x40000 -
  warnIfAbove -1 Real 0x40000 -
  alertIfAbove -1 Real 0x40000 -
  warnIfBelow -1 Real 0x40000 -
  alertIfBelow -1 Real 0x40000 -
  warnIfAbovePct -1 Real 0x40000 -
  alertIfAbovePct -1 Real 0x40000 -
  warnIfBelowPct -1 Real 0x40000 -
  alertIfBelowPct -1 Real 0x40000 -
  unit -1 UnitFrom 0x40000 -
  preferredUnit -1 Unit 0x40000 -
  preferredBinary -1 Bool 0x40000 -
  dependsOn -1 NodeIdSet 0x0 -
  automaticDowntime -1 BoundedUnsigned 0x40000 -
  automaticResetScores -1 Bool 0x40000 -
  parasiteOn -1 NodeId 0x40000 -
  parasitePattern -1 Pattern 0x40000 -
  separatorRegex -1 Regex 0x40000 -
  separatorInclusion -1 SeparatorInclusion 0x40000 -
  silenceWarn -1 BoundedUnsigned 0x40000 -
  silenceAlert -1 BoundedUnsigned 0x40000 -
  port -1 BoundedUnsigned 0x40000 -
  useSsl -1 Bool 0x40000 -
  httpUrl -1 String 0x40000 -
  httpVersion -1 HttpVersion 0x40000 -
  httpUserAgent -1 String 0x40000 -
  httpStatusRegex -1 Regex 0x40000 -
  httpContentRegex -1 Regex 0x40000 -
  dnsHost -1 String 0x40000 -
  dnsIp -1 String 0x40000 -
  smtpExecuteVrfy -1 Bool 0x40000 -
  checkAttempts -1 BoundedUnsigned 0x40000 -
  user -1 String 0x40000 -
  checkPassword -1 String 0x40000 -
  connClose -1 Bool 0x40000 -
  customType -1 String 0x260000 -
  forecastEnabled -1 Bool 0x40000 -
  warnOnForecast -1 Bool 0x40000 -
  forecastAlertTime -1 AlertTime 0x40000 -
  forecastAlertEstError -1 AlertEstError 0x40000 -
  plotMin -1 Real 0x40000 -
  plotMax -1 Real 0x40000 -
NodeClassCheckAccumulationConfigSchema nodetype 62 class NodeClassCheckAccumulationConfig origin 2 plain
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  tag -1 String 0x620000 -
  forAll -1 Bool 0x620000 -
  treeLabel -1 String 0x220000 -
  longLabel -1 String 0x220000 -
  final -1 Bool 0x200000 false
  mustHave -1 Bool 0x200000 false
  period -1 Period 0x220000 3
  rolling -1 Bool 0x220000 false
  alertOneShot -1 Bool 0x0 false
  infoUrl -1 String 0x40000 -
  comment -1 Kvml 0x40000 -
  alertGroup -1 NodeId 0x40000 -
  acknowledgeAlerts -1 Bool 0x0 false
  warnIfAbove -1 Real 0x40000 -
  alertIfAbove -1 Real 0x40000 -
  warnIfBelow -1 Real 0x40000 -
  alertIfBelow -1 Real 0x40000 -
  preferredUnit -1 Unit 0x40000 -
  preferredBinary -1 Bool 0x40000 -
NodeClassConflictSchema nodetype 63 class NodeClassConflict origin 2 plain
  object -1 NodeId 0x400000 -
  node -1 NodeId 0x400000 -
  classConfigObjects -1 NodeIdSet 0x0 -
  explanation -1 String 0x40000 -
MountPointSchema nodetype 64 class MountPoint origin 31 plain
  name -1 DomainIdentifier 0x400000 -
  gid -1 Gid 0x20000 -
  exportPath -1 String 0x0 -
  mountedDomain -1 NodeId 0x40000 -
  syncStatus -1 Status 0x0 0
  activeMark -1 MarkIndex 0x280000 -
  inheritsMark -1 MarkIndex 0x280000 -
DomainExportSchema nodetype 65 class DomainExport origin 30 plain
  gid -1 Gid 0x400000 -
  label -1 String 0x0 ""
  infoUrl -1 String 0x40000 -
  comment -1 Kvml 0x40000 -
  alertGroup -1 NodeId 0x40000 -
  alertStrategy -1 AlertStrategy 0x0 0
  goodScore -1 BoundedInt 0x0 -10000
  warnScore -1 BoundedInt 0x0 2
  alertScore -1 BoundedInt 0x0 20
  warn -1 BoundedInt 0x0 5000
  warnCeiling -1 BoundedInt 0x0 6000
  alert -1 BoundedInt 0x0 10000
  alertCeiling -1 BoundedInt 0x0 11000
  tsdbIndex -1 TSDBBlock 0x280000 -
  tsdbIncident -1 TSDBBlock 0x280000 -
NotificationJobSchema nodetype 66 class NotificationJob origin 36 plain
  alertNotifySerial -1 BoundedUnsigned 0x440000 -
  attemptNo -1 BoundedUnsigned 0x0 0
  path -1 NodeId 0x0 -
  method -1 AlertMethod 0x20000 -
  transmissionDue -1 BoundedDate 0x0 -
  alertNotifyNode 0 NodeId 0x0 -
  alertNotifyNode 3 NodeId 0x0 -
  alertNotifyObject 0 NodeId 0x0 -
  alertNotifyObject 3 NodeId 0x0 -
  alertNotifyJobType -1 NotifyJobType 0x0 -
  status 0 Status 0x0 -
  alertNotifyMailBody 2 String 0x0 -
  alertNotifyMailSubj 2 String 0x0 -
  alertNotifySMSBody 2 String 0x0 -
  alertNotifySMSSubj 2 String 0x0 -
  user -1 NodeId 0x40000 -
  comment -1 String 0x40000 -
  workerNode -1 BoundedUnsigned 0x0 0
CandidateNodeSchema nodetype 67 class CandidateNode origin 1 plain
  name -1 String 0x400000 -
  domainName -1 String 0x400000 -
  label -1 String 0x40000 -
AgentMultiCheckSchema nodetype 70 class MultiCheck origin 3 plain
  name -1 ICaseString 0x400000 -
  active -1 Bool 0x20000 true
  activeMark -1 MarkIndex 0x280000 -
  infoUrl -1 String 0x40000 -
  comment -1 Kvml 0x40000 -
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
NetMultiCheckSchema nodetype 71 class MultiCheck origin 3 plain
  name -1 ICaseString 0x400000 -
  active -1 Bool 0x20000 true
  activeMark -1 MarkIndex 0x280000 -
  infoUrl -1 String 0x40000 -
  comment -1 Kvml 0x40000 -
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
SnmpMultiCheckSchema nodetype 72 class MultiCheck origin 3 plain
  name -1 ICaseString 0x400000 -
  active -1 Bool 0x20000 true
  activeMark -1 MarkIndex 0x280000 -
  infoUrl -1 String 0x40000 -
  comment -1 Kvml 0x40000 -
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
SeriesSchema nodetype 73 class Series origin 37 plain
  name -1 ICaseString 0x400000 -
  expression -1 NodeId 0x240000 -
  inherits -1 NodeId 0x240000 -
SumExpressionSchema nodetype 74 class SumExpression origin 37 plain
  terms -1 NodeIdSet 0x600000 -
  inherits -1 NodeId 0x240000 -
CheckExpressionSchema nodetype 75 class CheckExpression origin 37 plain
  check -1 NodeId 0x440000 -
  inherits -1 NodeId 0x240000 -
MultiCheckExpressionSchema nodetype 76 class MultiCheckExpression origin 37 plain
  check -1 NodeIdSet 0x400000 -
  inherits -1 NodeId 0x240000 -
NodeClassMultiCheckConfigSchema nodetype 77 class NodeClassMultiCheckConfig origin 2 plain
  tag -1 String 0x420000 -
  name -1 ICaseString 0x20000 -
  active -1 Bool 0x0 -
  infoUrl -1 String 0x40000 -
  comment -1 Kvml 0x40000 -
  treeLabel -1 String 0x220000 -
  longLabel -1 String 0x220000 -
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
DomainReportTextSchema nodetype 78 class ReportText origin 0 plain
  type -1 ReportTextType 0x400000 -
  comment -1 Kvml 0x40000 -
ReportTextSchema nodetype 79 class ReportText origin 37 plain
  order -1 BoundedUnsigned 0x400000 -
  comment -1 Kvml 0x40000 -
ActionConnectionSchema nodetype 80 class ActionConnection origin 37 plain
  comment -1 Kvml 0x40000 -
  order -1 BoundedUnsigned 0x400000 -
  active -1 Bool 0x0 true
  activeMark -1 MarkIndex 0x280000 -
  actionId -1 NodeId 0x0 -
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
ExpectedEventSchema nodetype 81 class ExpectedEvent origin 4 plain
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  startTime -1 BoundedDate 0x400000 0
  endTime -1 BoundedDate 0x400000 0
  active -1 Bool 0x0 true
  comment -1 Kvml 0x40000 -
  user -1 LastUpdatedByUser 0xc0000 -
UnexpectedEventSchema nodetype 82 class UnexpectedEvent origin 4 singleton
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
  endTime -1 BoundedDate 0x400000 0
  active -1 Bool 0x0 true
  comment -1 Kvml 0x40000 -
  user -1 LastUpdatedByUser 0xc0000 -
CustomParameterSchema nodetype 83 class CustomParameter origin 3 plain
  tag -1 String 0x400000 -
  value -1 String 0x0 -
EnumCheckTagRuleSchema nodetype 84 class EnumCheckTagRule origin 3 plain
  state -1 BoundedInt 0x420000 -
  tagId -1 NodeId 0x420000 -
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
TagRuleMatchSchema nodetype 85 class TagRuleMatch origin 3 singleton
  rule -1 NodeId 0x420000 -
  tagId -1 NodeId 0x420000 -
  activeMark -1 MarkIndex 0x280000 -
TagSchema nodetype 86 class Tag origin 37 plain
  name -1 String 0x400000 -
  comment -1 String 0x0 -
  inherits -1 NodeId 0x240000 -
  inheritsMark -1 MarkIndex 0x280000 -
GraphicalViewSchema nodetype 87 class GraphicalView origin 13 plain
  name -1 String 0x400000 -
  largeImage -1 LargePNGData 0x0 -
  owner -1 UserId 0x40000 -
  public -1 Bool 0x0 false
  publicEdit -1 Bool 0x0 false
  tsdbIncident -1 TSDBBlock 0x280000 -
  showPopupOnAlert -1 Bool 0x0 true
  showPopupOnWarning -1 Bool 0x0 true
  showPopupOnUnknown -1 Bool 0x0 false
  showPopupOnDowntime -1 Bool 0x0 false
  showPopupOnOK -1 Bool 0x0 false
GraphicalViewNodeSchema nodetype 88 class GraphicalViewNode origin 37 plain
  entry 0 NodeId 0x400000 -
  nodeClasses -1 NodeIdSet 0x40000 -
  label -1 String 0x0 ""
  showLabel -1 Bool 0x0 true
  xCoordinate -1 BoundedUnsigned 0x0 0
  yCoordinate -1 BoundedUnsigned 0x0 0
)";

// Compares the whole text at once, so names, order, spacing and the final line feed all count. Any
// deliberate change to a table, a kind name or a default has to be made in the literal as well:
// changing the default of frequency from 30 to 60 in one class, for instance, means editing
// exactly the lines of that class. The literal is written by hand as the second source, so it
// should be updated from the intended change and not by pasting in whatever the test printed.
TEST(ClassTables, ListTheClassesOwnTables) { EXPECT_EQ(listing(), kGolden); }

// Works on the raw rows alone, without building a schema. A wrong id or a stray flag is thus
// reported with its class and row, instead of surfacing later as an exception during registration.
// The checks are EXPECTs, so one run lists all bad rows and does not stop at the first.
TEST(ClassTables, RowsNameKnownIdsWithinTheFlagBits) {
    // Lives outside the loop because node types must be unique across all classes. The set of
    // registered properties further down is made anew for each class, since different classes may
    // well use the same property.
    std::set<int32_t> nodeTypes;
    for (std::span<const Row> rows : classesByNodetype()) {
        // The first row of each span describes the class itself: its id is a class id, and it
        // alone supplies the class name, node type and origin used in these tests. A span must
        // therefore never be empty, as front() on an empty span is undefined.
        const Row& klass = rows.front();
        // Puts the class name into each failure below. The single checks print no more than a row
        // id, and the same id occurs in many classes.
        SCOPED_TRACE(klass.name);
        EXPECT_TRUE(namedClass(klass.id));
        // The second member of the insert result is false if the number was there already. Only
        // the node type has to be unique, not the class id: Check stands for the node types 11, 13
        // and 14, and ReportText for 78 and 79.
        EXPECT_TRUE(nodeTypes.insert(klass.nodeType).second) << "node type twice";
        // Keyed by property id and subtype, in step with the lookup that listing makes with the
        // same two values.
        std::set<std::pair<uint32_t, int32_t>> registered;
        for (const Row& row : rows) {
            // What the id of a row means depends on the row's type: for property and computed rows
            // it is a property id, for child and sibling rows a class id. Each case must therefore
            // ask the matching name table.
            switch (row.type) {
                case RowType::prop:
                    EXPECT_TRUE(namedProperty(row.id)) << row.id;
                    // Masks away the permitted bits and expects nothing to be left. A bit outside
                    // schemaBits in a row would get into the flag word of the built property,
                    // where it does not belong.
                    EXPECT_EQ(row.flags & ~dbcache::pflag::schemaBits, 0u) << row.id;
                    // Only the action a subtype cannot use is offered disabled.
                    if (row.id != kReleaseKey) {
                        EXPECT_EQ(row.flags & dbcache::pflag::disabled, 0u) << row.id;
                    }
                    // The same id may come back under another subtype, as user does for the
                    // subtypes 5, 7 and 8 of a net check. The same pair twice makes insert return
                    // false and fails, because a lookup by id and subtype could then find only one
                    // of the two rows.
                    EXPECT_TRUE(registered.insert({row.id, row.subtype}).second) << row.id;
                    // Reads only the first count entries of ids. A row that names no classes has a
                    // count of zero and passes without a check.
                    for (uint8_t i = 0; i < row.classes.count; ++i)
                        EXPECT_TRUE(namedClass(row.classes.ids[i])) << row.id;
                    break;
                // Computed rows are only asked for a known property id. Neither their flags nor
                // repeated ids are looked at, and they are not entered in registered, so a
                // computed id never collides with a stored one here.
                case RowType::computed:
                case RowType::templateComputed:
                    EXPECT_TRUE(namedProperty(row.id)) << row.id;
                    break;
                // Both kinds of row name another class by its class id together with the node type
                // it is stored under, so the two parts are checked separately. Whether they belong
                // to each other cannot be seen from the row; the registration test below compares
                // them for the child rows.
                case RowType::child:
                case RowType::sibling:
                    EXPECT_TRUE(namedClass(row.id)) << row.id;
                    // Node types must lie from 0 up to, but not including, kNodetypeCount. The
                    // lower bound is needed as well, since the field is signed and a negative
                    // number would satisfy the upper bound alone.
                    EXPECT_GE(row.nodeType, 0);
                    EXPECT_LT(row.nodeType, dbcache::kNodetypeCount);
                    break;
                // Class, group and group child rows end up here unchecked. The class row has been
                // dealt with before the loop, and the group rows are compared with the built
                // groups in the registration test.
                default:
                    break;
            }
        }
    }
}

// These two tables hold property rows only and have no class row in front, so the previous test,
// which takes its class from the first row, could not read them. The checks on ids and flags are
// the same, with a stricter rule on row types and subtypes.
TEST(ClassTables, CheckBaseRowsNameKnownIdsWithinTheFlagBits) {
    for (std::span<const Row> rows : {checkBaseRows(), checkPropertyRows()}) {
        for (const Row& row : rows) {
            // There is no class name to show, so the property id marks the row in a failure
            // message. It is set for each row inside the inner loop and ends with it.
            SCOPED_TRACE(row.id);
            // Any other row type would be wrong at every position, the first included. In the
            // class tables the first row is a class row and is never of this type.
            EXPECT_EQ(row.type, RowType::prop);
            EXPECT_TRUE(namedProperty(row.id));
            EXPECT_EQ(row.flags & ~dbcache::pflag::schemaBits, 0u);
            // Each row must apply to all subtypes. The subtype numbers mean different things from
            // class to class: 1 goes with port 80 and the HTTP properties in a net check, but with
            // the state actions in an SNMP check. A row tied to one number would therefore turn up
            // in the wrong place in one of them.
            EXPECT_EQ(row.subtype, dbcache::kAllSubtypes);
        }
    }
}

// Compares the registry with the rows after all classes have been registered together. This finds
// what the rows alone cannot show: whether a class ended up under its own node type, and whether
// the parent's idea of a child agrees with the child's idea of itself.
TEST(ClassTables, RegisterFinaliseAndNameTheirChildrenRightly) {
    // An ASSERT and not an EXPECT, because everything below reads the registry that this call
    // fills. If registering or finalising throws, the test ends here, and the message points to
    // the cause and not to a row of failed lookups.
    ASSERT_NO_THROW(dbtest::openHandlerWorld(classFactories()));
    for (std::span<const Row> rows : classesByNodetype()) {
        const Row& klass = rows.front();
        SCOPED_TRACE(klass.name);
        // Looked up by the node type in the class row, so a class registered under another number
        // gives null or a different class, and the following checks notice either.
        dbcache::NodetypeSchema* schema = dbcache::nodetypeSchema(klass.nodeType);
        // Has to stop the test, since the pointer is used on the next line. The checks after it
        // may fail one by one without harm.
        ASSERT_NE(schema, nullptr);
        // Class id and origin must have passed unchanged from the row into the schema. An origin
        // code of 0, as the domain has, is an ordinary value here and not a sign that something
        // was left out.
        EXPECT_EQ(schema->tqlClass(), klass.id);
        EXPECT_EQ(schema->originCode(), klass.origin);
        // Whatever other classes take part in the key, the class itself must be among them.
        EXPECT_EQ(schema->primaryKeyClasses().count(klass.id), 1u);
        // The rows are walked again, this time with the schema built from them at hand. The type
        // of the row decides how subtype is read: in group and group child rows it is the position
        // of the group, not a subtype of a property.
        for (const Row& row : rows) {
            if (row.type == RowType::group) {
                // The use of at() matters: a position without a group throws, which the test
                // framework reports as a failure, where operator[] might read past the end or add
                // an empty entry.
                EXPECT_EQ(schema->groups().at(row.subtype).tqlClass, row.id);
            }
            if (row.type == RowType::groupChild) {
                // Two lookups in a row: subtype selects the group, then the class id of the child
                // selects its node type within that group. The result must be the node type
                // written in the same row. A child filed under the wrong group makes the inner
                // at() throw.
                EXPECT_EQ(schema->groups().at(row.subtype).childMap.at(row.id), row.nodeType);
            }
            // From here on only direct children are of interest. Sibling rows are left out as
            // well; the earlier test has checked their ids and ranges.
            if (row.type != RowType::child) continue;
            // The map leads from class id to node type, so below one parent a class id can stand
            // for a single node type only. This is how a class with several node types is
            // resolved: the parent decides. A ReportText created in a domain becomes node type 78
            // with a type as its key, one created below a report instance becomes 79 with an order
            // number.
            EXPECT_EQ(schema->childMap().at(row.id), row.nodeType);
            // A child class built here must be the class the row names.
            if (dbcache::NodetypeSchema* child = dbcache::nodetypeSchema(row.nodeType)) {
                // Closes the circle: the child found by node type must call itself by the class id
                // that the parent's row uses. If a row paired the class id of Report with node
                // type 27, the map check above would still pass, because the map was built from
                // that same row. This line would fail, as node type 27 is ReportInstance.
                EXPECT_EQ(child->tqlClass(), row.id) << row.id;
            }
        }
    }
}

}  // namespace
}  // namespace schemas
