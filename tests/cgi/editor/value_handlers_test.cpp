// The time, report, reference, station, unit and check-state handlers: what
// they write for stored values and what posts make of them, the queries
// they send answered by a memory peer.
#include <gtest/gtest.h>

#include "cgi/editor/handlers_reference.h"
#include "cgi/editor/handlers_report.h"
#include "cgi/editor/handlers_station.h"
#include "cgi/editor/handlers_time.h"
#include "cgi/runtime.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/editor/editor_support.h"
#include "tests/cgi/object_builder.h"

namespace {

using edtest::object;
using edtest::prop;

// What one call of a handler's createFields leaves behind. The tests search body for markup and
// ask fields what the form would post; body is rendered from rows alone, so a hidden field shows
// up only in fields.
struct Built {
    FieldRows rows;
    FieldRows hidden;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Runs createFields for a single working object, renders the rows it made and collects what they
// and the hidden fields would post. The field is named "0val", so its companions appear as
// "0valattr", "0valon" and so on. The handler is looked up by name and used at once, so the name
// has to be a registered one.
Built build(const std::string& handler, std::vector<protocol::Property> properties,
            const metainfo::PropertyLayout& e, const std::string& nullText = "",
            const std::string& id = "1.5") {
    Built b;
    cgi::presetStyle(cgi::kNormalStyle);
    working_objs_t w;
    working_obj_t each;
    each.object = object("EdThing", id, "3", properties);
    w.objects.push_back(std::move(each));
    FieldContext field;
    field.name = "0val";
    field.label = e.label;
    field.nullText = nullText;
    field.labelWidget = new cgi::textfield(e.label);
    PropertyHandler::findByName(handler)->createFields(b.rows, b.hidden, w, field, e, false);
    // The widgets lie scattered over the rows; they are gathered into one joined widget so that a
    // single body pass yields a single text to search.
    auto* all = new cgi::joined;
    collect_row_widgets(*all, b.rows);
    b.body = edtest::renderPass(all, cgi::kBodyPass);
    b.fields = edtest::postOf(b.rows, b.hidden);
    return b;
}

// Flattens the outcome of a post into one line: name=value; for each property in order, then each
// message behind an exclamation mark. A refused time of day thus reads at=null;!Error parsing
// time: 24:00, and a post that changes nothing gives the empty text. A value of a kind not tested
// here prints as name=; with nothing between.
std::string describe(const PostedProperties& properties, const MessageList& errors) {
    std::string out;
    for (const protocol::Property& p : properties) {
        out += p.name + "=";
        // Null is tested before the value's kind, so a null property stays distinct from an empty
        // text, printed as '', and from an empty list, printed as [].
        if (tql::holdsNull(p)) {
            out += "null";
        } else if (const auto* s = dynamic_cast<const protocol::StringProp*>(p.data.get())) {
            out += "'" + s->value + "'";
        } else if (const auto* i = dynamic_cast<const protocol::SignedIntProp*>(p.data.get())) {
            out += std::to_string(i->value);
        } else if (const auto* u = dynamic_cast<const protocol::UnsignedIntProp*>(p.data.get())) {
            // Signed and unsigned numbers print alike, so an expected text such as s=2; does not
            // tell which of the two kinds was posted.
            out += std::to_string(u->value);
        } else if (const auto* l = dynamic_cast<const protocol::StringListProp*>(p.data.get())) {
            out += "[";
            for (const auto& v : l->values) out += v + ",";
            out += "]";
        } else if (const auto* b = dynamic_cast<const protocol::BlobProp*>(p.data.get())) {
            // A blob is shown by its size only, so two blobs of equal length look the same in an
            // expectation.
            out += std::to_string(b->value.size()) + "b";
        }
        out += ";";
    }
    for (const std::string& e : errors) out += "!" + e;
    return out;
}

// Feeds the handler a form and returns what it makes of it, as describe writes it. The form is put
// in place first, since getPostedField is handed only the field's name and the stored object, not
// the values. Stored types matter: the same empty post can be null or an error depending on the
// type word of the stored property.
std::string posted(const std::string& handler, std::vector<protocol::Property> stored,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
    edtest::post(fields);
    auto o = object("EdThing", "1.5", "3", stored);
    FieldContext field;
    field.name = "0val";
    field.object = o.get();
    PostedProperties properties;
    MessageList errors;
    PropertyHandler::findByName(handler)->getPostedField(properties, errors, field);
    return describe(properties, errors);
}

// Returns the value of the first field with that name; later ones of the same name are not seen.
// The marker "(absent)" keeps a field that is not posted apart from one posted empty.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& name) {
    for (const auto& [n, v] : fields) {
        if (n == name) return v;
    }
    return "(absent)";
}

// A date field's "from now" select posted with more minutes than a 32-bit
// date reaches is refused in the form's box instead of failing the request;
// the last minute it holds is taken.
TEST(TimeHandlers, ADateFromNowBeyondThe32BitsIsRefused) {
    // The "until" case is read in the display zone, so the zone is fixed at offset 0: 2038/01/19
    // 03:14 is then 2147483640, seven seconds before the last 32-bit second.
    cgi::setDisplayZone(TimeZone(0));
    const auto date = prop("t", 5, int64_t{0});
    const std::string refused = "t=null;!Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)";
    for (const auto& [fields, expect] :
         std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>>{
             {{{"0valsel", "35791395"}}, refused},
             {{{"0valsel", "2147483647"}}, refused},
             {{{"0valsel", "until"}, {"0valdate", "2038/01/19"}, {"0valtime", "03:14"}},
              "t=2147483640;"}}) {
        // These two fields are the same in each case. The attr value is the property's name and
        // its type word in decimal, here type 5 as in the stored property above.
        std::vector<std::pair<std::string, std::string>> form = {{"0valattr", "t:5"},
                                                                 {"0valon", "on"}};
        form.insert(form.end(), fields.begin(), fields.end());
        EXPECT_EQ(posted("TimeFromNow", {date}, form), expect) << fields.front().second;
    }
}

TEST(TimeHandlers, TimesOfDayAndZones) {
    // Seconds are dropped, not rounded: 86399 is 23:59:59 and gives 23:59. Hours do not wrap at a
    // day's end, so 90000, which is 25 * 3600, gives 25:00.
    for (const auto& [seconds, text] : std::vector<std::pair<int64_t, const char*>>{
             {0, "00:00"}, {86399, "23:59"}, {90000, "25:00"}}) {
        EXPECT_EQ(timeOfDayToText(seconds), text);
    }
    const auto tod = prop("at", 5, int64_t{0});
    struct Case {
        const char* text;
        const char* on;
        const char* expect;
    } cases[] = {
        {"7:5", "on", "at=25500;"},
        {"07:05x", "on", "at=25500;"},
        {"24:00", "on", "at=null;!Error parsing time: 24:00"},
        {"12:60", "on", "at=null;!Error parsing time: 12:60"},
        {"hh:mm", "on", "at=null;"},
        {"10:00", "", "at=null;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(
            posted("TimeOfDay", {tod}, {{"0valattr", "at:5"}, {"0val", c.text}, {"0valon", c.on}}),
            c.expect);
    }
    // The way back: 25500 is written with both parts padded to two digits, and the "on" field is
    // set because the stored value is not null.
    Built shown = build("TimeOfDay", {prop("at", 5, int64_t{25500})}, edtest::entry("at", "At"));
    EXPECT_EQ(valueOf(shown.fields, "0val"), "07:05");
    EXPECT_EQ(valueOf(shown.fields, "0valon"), "on");
    // With 0x20000 added to the type word the handler offers no time; it writes a note that names
    // the type it was given.
    Built readOnly =
        build("TimeOfDay", {prop("at", 5 | 0x20000, int64_t{1})}, edtest::entry("at", "At"));
    EXPECT_NE(readOnly.body.find("Unhandled type: Const Date"), std::string::npos);

    // 19800 seconds are five and a half hours. 20700 would be +05:45, which has no label, and the
    // empty label is how the caller learns that.
    EXPECT_EQ(timeZoneLabel(19800), "+05:30");
    EXPECT_EQ(timeZoneLabel(-43200), "-12:00");
    EXPECT_EQ(timeZoneLabel(20700), "");
    Built listed = build("TimeZone", {prop("tz", 3, int32_t{19800})}, edtest::entry("tz", "Zone"));
    EXPECT_NE(listed.body.find("value=\"19800\" selected"), std::string::npos) << listed.body;
    // A stored zone without a label selects nothing rather than a near neighbour.
    Built unlisted =
        build("TimeZone", {prop("tz", 3, int32_t{20700})}, edtest::entry("tz", "Zone"));
    EXPECT_EQ(unlisted.body.find("selected"), std::string::npos);
    // With 0x40000 in the type word an option for null is added, under the caller's text and ahead
    // of the first zone. Were it missing, find would give npos, the largest value, and the
    // comparison would fail.
    Built nullable =
        build("TimeZone", {prop("tz", 3 | 0x40000)}, edtest::entry("tz", "Zone"), "Server");
    EXPECT_LT(nullable.body.find(">Server<"), nullable.body.find("-12:00"));
    // 262147 is 0x40000 + 3, the stored type word in decimal.
    EXPECT_EQ(
        posted("TimeZone", {prop("tz", 3 | 0x40000)}, {{"0valattr", "tz:262147"}, {"0val", ""}}),
        "tz=null;");
    // The whole text has to be a number here, unlike a time of day, where the tail is ignored. On
    // failure no property is posted at all, so the stored zone stays out of the result.
    EXPECT_EQ(
        posted("TimeZone", {prop("tz", 3, int32_t{0})}, {{"0valattr", "tz:3"}, {"0val", "3600x"}}),
        "!Error parsing: \"3600x\"");
}

TEST(ReportHandlers, IntervalsDatesAndRecurrence) {
    cgi::setDisplayZone(TimeZone(0));
    // Gives g1 the value 5 and appends whatever the case adds. The g2 and g3 passed in below are
    // made without a value and so are null.
    auto intervals = [](std::vector<protocol::Property> extra) {
        std::vector<protocol::Property> p = {prop("g1", 0x10019, uint32_t{5})};
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    };
    // The three properties are shown as one select whose value stands for the combination: 5 with
    // two nulls is choice 1, while 7, 5, 4 is choice 13.
    Built one = build("GraphIntervals", intervals({prop("g2", 0x10019), prop("g3", 0x10019)}),
                      edtest::entry("g1", "Graphs"));
    EXPECT_NE(one.body.find("value=\"1\" selected"), std::string::npos) << one.body;
    // The attr is the shared name without its digit, since this one field covers g1, g2 and g3.
    EXPECT_EQ(valueOf(one.fields, "0valattr"), "g");
    Built thirteen = build("GraphIntervals",
                           {prop("g1", 0x10019, uint32_t{7}), prop("g2", 0x10019, uint32_t{5}),
                            prop("g3", 0x10019, uint32_t{4})},
                           edtest::entry("g1", "Graphs"));
    EXPECT_NE(thirteen.body.find("value=\"13\" selected"), std::string::npos);
    const auto stored = intervals({prop("g2", 0x10019), prop("g3", 0x10019)});
    // One choice writes all three properties, and those it does not use become null: choice 8 is
    // 5, 4 and null. The choices 18 and -1 lie outside the range and post nothing but the message.
    EXPECT_EQ(posted("GraphIntervals", stored, {{"0valattr", "g"}, {"0val", "8"}}),
              "g1=5;g2=4;g3=null;");
    EXPECT_EQ(posted("GraphIntervals", stored, {{"0valattr", "g"}, {"0val", "18"}}),
              "!Period out of bounds");
    EXPECT_EQ(posted("GraphIntervals", stored, {{"0valattr", "g"}, {"0val", "-1"}}),
              "!Period out of bounds");
    // A layout that names a property the object was answered without is the
    // server's inconsistency, whichever handler shows it.
    for (const char* handler :
         {"Boolean", "Number", "AbsoluteOrPercent", "String", "Action", "TimeOfDay", "TimeZone"}) {
        EXPECT_THROW(build(handler, {prop("other", 6, std::string("x"))},
                           edtest::entry("missing", "Missing")),
                     cgi::InconsistentAnswer)
            << handler;
    }
    // A layout that hands the intervals' handler a property of another name
    // is the server's inconsistency: the request road answers its error page.
    EXPECT_THROW(
        build("GraphIntervals", {prop("gx", 0x10019, uint32_t{5})}, edtest::entry("gx", "Graphs")),
        cgi::InconsistentAnswer);

    // The dates a downtime takes, in the display zone (UTC here): a day
    // the month lacks is refused with the month's days, the last day a
    // 32-bit date starts is taken and the next refused.
    struct DateCase {
        const char* text;
        const char* refusal;  // "" when taken
    } dates[] = {
        {"1969/12/31", "Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)"},
        {"2038/01/19", ""},
        {"2038/01/20", "Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)"},
        {"2039/01/01", "Date out of range (1970-01-01 to 2038-01-19 03:14:07 UTC)"},
        {"2009/13/01", "Month out of range (1-12)"},
        {"2009/01/32", "Day of month out of range (1-31)"},
        {"2009/04/31", "Day of month out of range (1-30)"},
        {"2031/02/30", "Day of month out of range (1-28)"},
        {"2032/02/30", "Day of month out of range (1-29)"},
        {"2032/02/29", ""},
        {"2009/3/7", ""},
        {"2009/03", "Unable to parse date."},
    };
    for (const DateCase& c : dates) {
        SCOPED_TRACE(c.text);
        // Stays empty when nothing is thrown, which is how a date that is taken shows up in the
        // comparison below.
        std::string refusal;
        try {
            (void)textToDate(c.text);
        } catch (const error::EParseError& e) {
            refusal = e.message();
        }
        if (*c.refusal == '\0') {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_EQ(refusal, std::string("Invalid date format \"") + c.text + "\": " + c.refusal);
        }
    }
    // Midnight of that day is 24855 * 86400 = 2147472000, which leaves 11647 seconds, or 03:14:07,
    // up to the limit. The next midnight is already past it.
    EXPECT_EQ(textToDate("2038/01/19"), 2147472000);
    EXPECT_EQ(dateToText(textToDate("2009/3/7")), "2009/03/07");
    const std::vector<protocol::Property> report = {prop("period", 0x1000A), prop("startTime", 5),
                                                    prop("duration", 5)};
    // With "0valint" on, the two dates decide: the start is midnight of the first, and the
    // duration is the distance to midnight of the second, 86400 for one day, so the end date
    // itself is not covered. The period becomes null.
    EXPECT_EQ(posted("ReportPeriod", report,
                     {{"0valattr", "period"},
                      {"0valint", "on"},
                      {"0valfrom", "2009/03/01"},
                      {"0valto", "2009/03/02"}}),
              "period=null;startTime=1235865600;duration=86400;");
    // Without "0valint" it is the other way round: the period is set and both start and duration
    // become null, so the two ways of giving a report's span do not remain side by side.
    EXPECT_EQ(posted("ReportPeriod", report, {{"0valattr", "period"}, {"0val", "3"}}),
              "period=3;startTime=null;duration=null;");

    // What frequency means depends on recur: under 2 it is a day of the week, where 4 shows as
    // Friday; under 3 the post takes it from the day of the month.
    const std::vector<protocol::Property> recurring = {prop("recur", 0x10011, uint32_t{2}),
                                                       prop("frequency", 2, uint32_t{4})};
    Built weekly = build("ReportRecurrence", recurring, edtest::entry("recur", "Recurs"));
    const std::size_t friday = weekly.body.find(">Friday<");
    ASSERT_NE(friday, std::string::npos);
    // The mark stands inside the option's tag, ahead of its text, so the search runs backwards
    // from the label.
    EXPECT_NE(weekly.body.rfind("selected", friday), std::string::npos);
    EXPECT_EQ(posted("ReportRecurrence", recurring,
                     {{"0valattr", "recur"}, {"0val", "3"}, {"0valwhichmonthday", "31"}}),
              "recur=3;frequency=31;");
    // This recurrence has no day to choose, so frequency is not posted, not even as null.
    EXPECT_EQ(posted("ReportRecurrence", recurring, {{"0valattr", "recur"}, {"0val", "4"}}),
              "recur=4;");
}

TEST(ReferenceHandlers, ChoiceQueriesAndPosts) {
    // The chain holds plain pointers; domain and node own the objects and have to live as long as
    // it is used.
    std::vector<const tqlquery::Object*> chain;
    auto domain = object("Domain", "1.2", "1", {});
    auto node = object("Node", "1.2.3", "1", {});
    chain = {domain.get(), node.get()};
    struct Case {
        const char* values;
        const char* sent;
    } cases[] = {
        {"Node{domain=!Domain} > Check=0", "Node{domain=\"1.2\"} > Check=0[longLabel]"},
        {"Node =0", "Node =0[longLabel]"},
        {"Check{state=2}", "Check{state=2}"},
        {"Plain > Text", "Plain > Text"},
        {"X{n=!Missing}", "X{n=\"\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(rewriteChoiceQuery(c.values, chain), c.sent);

    // A null-allowed reference to an object that is no longer offered keeps
    // its id, which matches no option.
    edtest::Peer peer;
    auto chainAnswer = [&](int serial) {
        std::vector<std::unique_ptr<tqlquery::Object>> roots;
        roots.push_back(object("Root", "1.1", "1", {}));
        peer.answerSelect(serial, std::move(roots));
    };
    // Answers with a root that is not tagged and two tagged nodes below it. Only the first node
    // has a longLabel, and the tags are set before the nodes are moved into the root.
    auto candidates = [&](int serial) {
        test::O root("Root", "1.1");
        test::O a("Node", "1.7");
        a.text("longLabel", "Beta");
        test::O b("Node", "1.8");
        auto* answer = new protocol::SelectResp;
        auto message = root.take();
        auto first = a.take();
        first->tags.push_back(0);
        auto second = b.take();
        second->tags.push_back(0);
        message->children.push_back(std::move(first));
        message->children.push_back(std::move(second));
        answer->objects.push_back(std::move(message));
        peer.answer(serial, answer);
    };
    // Both answers are laid ready before build runs, under the numbers of the queries: the
    // object's chain first, then the candidates.
    chainAnswer(0);
    candidates(1);
    metainfo::PropertyLayout ref = edtest::entry("target", "Target");
    ref.values = "Node=0";
    Built stale = build("Object", {prop("target", 7 | 0x40000, std::string("1.99"))}, ref, "none");
    const std::size_t unknown = stale.body.find(">(unknown)<");
    const std::size_t beta = stale.body.find(">Beta<");
    // The positions are compared next, so the test stops here if the text was not found.
    ASSERT_NE(unknown, std::string::npos) << stale.body;
    EXPECT_LT(stale.body.find(">none<"), unknown);
    // Beta's node came first in the answer, yet its option is last: the options do not keep the
    // order of arrival.
    EXPECT_LT(unknown, beta);
    EXPECT_EQ(stale.body.find("selected"), std::string::npos);
    // With no option selected the field counts as not posted, so the stale reference is not turned
    // into the null choice.
    EXPECT_EQ(valueOf(stale.fields, "0val"), "(absent)");

    const auto target = prop("target", 7, std::string("1.7"));
    EXPECT_EQ(posted("Object", {target}, {{"0valattr", "target:7"}, {"0val", "1.8"}}),
              "target='1.8';");
    // An id holding a quote could not be put between quotes in a query. It is refused without
    // posting the property, and the message writes the inner quote with a backslash.
    EXPECT_EQ(posted("Object", {target}, {{"0valattr", "target:7"}, {"0val", "1.8\" | Node"}}),
              "!Malformed object id: \"1.8\\\" | Node\"");
    const auto set = prop("members", 8, std::list<std::string>{"1.7"});
    // No chosen member at all means an empty list, not null. One malformed id among correct ones
    // refuses the whole set, so no partial list is posted.
    EXPECT_EQ(posted("ObjectSet", {set}, {{"0valattr", "members:8"}}), "members=[];");
    EXPECT_EQ(
        posted("ObjectSet", {set}, {{"0valattr", "members:8"}, {"0val", "1.7"}, {"0val", "x"}}),
        "!Malformed object id: \"x\"");

    // Actions: the button of a known action, posted only when pressed.
    Built scan =
        build("Action", {prop("snmpScan", 9 | 0x100000)}, edtest::entry("snmpScan", "Scan"));
    EXPECT_EQ(scan.body.find("class=\"gbd\""), std::string::npos) << scan.body;
    // Both actions have the same type word and differ only in name, so the "gbd" class follows
    // from the action's name.
    Built release =
        build("Action", {prop("releaseKey", 9 | 0x100000)}, edtest::entry("releaseKey", "Key"));
    EXPECT_NE(release.body.find("class=\"gbd\""), std::string::npos) << release.body;
    Built other = build("Action", {prop("reboot", 9)}, edtest::entry("reboot", "Reboot"));
    // An action the handler does not know gets no row, rather than a button that does nothing.
    EXPECT_TRUE(other.rows.empty());
    const auto action = prop("snmpScan", 9);
    EXPECT_EQ(posted("Action", {action}, {{"0valattr", "snmpScan"}}), "");
    // An image button posts its click position as name.x and name.y and no plain "0val", so these
    // are the sign of a press. An action carries no value and is posted as null.
    EXPECT_EQ(
        posted("Action", {action}, {{"0valattr", "snmpScan"}, {"0val.x", "3"}, {"0val.y", "4"}}),
        "snmpScan=null;");
}

TEST(StationHandlers, EnumerationsUnitsAndStates) {
    // Units: the index posts the table entry; out of range is refused.
    EXPECT_EQ(unitTable().size(), 38u);
    const auto unit = prop("shown", 12, std::vector<uint8_t>{});
    EXPECT_EQ(posted("UnitHandler", {unit}, {{"0valattr", "shown:12"}, {"0val", "38"}}),
              "!Unit index out of range in UnitHandler");
    EXPECT_EQ(posted("UnitHandler", {unit}, {{"0valattr", "shown:12"}, {"0val", "-1"}}),
              "!Unit index out of range in UnitHandler");
    // An empty choice is null, not an index error, although the stored type word has no 0x40000.
    EXPECT_EQ(posted("UnitHandler", {unit}, {{"0valattr", "shown:12"}, {"0val", ""}}),
              "shown=null;");

    // A typed GID that does not parse posts null with its message.
    const auto gid = prop("gid", 13, uint32_t{1});
    // Four hexadecimal bytes make one number, the last being the lowest. An empty text is an error
    // for a plain type, but a silent null once 0x40000 is set; 262157 is 0x40000 + 13.
    EXPECT_EQ(posted("NumericGID", {gid}, {{"0valattr", "gid:13"}, {"0val", "00:00:00:02"}}),
              "gid=2;");
    EXPECT_EQ(posted("NumericGID", {gid}, {{"0valattr", "gid:13"}, {"0val", ""}}),
              "gid=null;!Error parsing GID: ");
    EXPECT_EQ(posted("NumericGID", {prop("gid", 13 | 0x40000)},
                     {{"0valattr", "gid:262157"}, {"0val", ""}}),
              "gid=null;");
    EXPECT_EQ(
        posted("CheckState", {prop("s", 3, int32_t{0})}, {{"0valattr", "s:3"}, {"0val", "2"}}),
        "s=2;");
    EXPECT_EQ(
        posted("CheckState", {prop("s", 3, int32_t{0})}, {{"0valattr", "s:3"}, {"0val", "2x"}}),
        "!Error parsing: \"2x\"");
    // The handler's name ends in the type number it serves, which is also the type word of the
    // property.
    EXPECT_EQ(posted("Enum65538", {prop("e", 65538, uint32_t{1})},
                     {{"0valattr", "e:65538"}, {"0val", "x"}}),
              "!Error parsing: \"x\"");

    // Check states: the labels of the tagged check, by number.
    edtest::Peer peer;
    test::O root("Root", "1.1");
    test::O check("Check", "1.5");
    // Label 1 is left out on purpose of a gap, and 32 is a number the select does not offer, so
    // its text must not appear.
    check.text("stateLabel0", "Fine").text("stateLabel2", "Bad").text("stateLabel32", "Never");
    auto answer = new protocol::SelectResp;
    auto message = root.take();
    auto tagged = check.take();
    tagged->tags.push_back(0);
    message->children.push_back(std::move(tagged));
    answer->objects.push_back(std::move(message));
    peer.answer(0, answer);
    Built states = build("CheckState", {prop("s", 3, int32_t{2})}, edtest::entry("s", "State"));
    EXPECT_NE(states.body.find("value=\"0\""), std::string::npos) << states.body;
    EXPECT_NE(states.body.find("value=\"2\" selected"), std::string::npos) << states.body;
    EXPECT_EQ(states.body.find("Never"), std::string::npos);
}

}  // namespace
