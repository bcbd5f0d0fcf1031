// The property handlers one table each: what a stored value writes, and
// what a post makes of it; and the delete page against a memory peer.
#include <gtest/gtest.h>

#include <cmath>

#include "cgi/editor/delete_page.h"
#include "cgi/editor/handlers_basic.h"
#include "cgi/editor/handlers_number.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "tests/cgi/editor/editor_support.h"

namespace {

using edtest::object;
using edtest::prop;

// What one build() leaves for the checks: the visible and hidden rows as the handler made them,
// the body pass of those rows as markup, and the name and value pairs that posting the untouched
// form would send.
struct Built {
    FieldRows rows;
    FieldRows hidden;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Runs a handler's createFields over a single object holding just the property p. The field is
// named "0val", so what the handler adds appears under names such as "0valattr", "0valon" and
// "0valunit". The fields of the result can be changed with edtest::set and handed to posted(),
// which uses the same base name.
Built build(const std::string& handler, const protocol::Property& p,
            const metainfo::PropertyLayout& e, const std::string& nullText = "",
            const std::string& unit = "") {
    Built b;
    cgi::presetStyle(cgi::kNormalStyle);
    working_objs_t w;
    working_obj_t each;
    each.object = object("EdThing", "1.5", "3", {p});
    w.objects.push_back(std::move(each));
    FieldContext field;
    field.name = "0val";
    field.label = e.label;
    field.nullText = nullText;
    field.labelWidget = new cgi::textfield(e.label);
    // each has been moved into w by now, so the object has to be reached through w.
    const UnitPair units = resolveUnits(unit, *w.objects.front().object);
    field.unit = units.unit;
    field.displayUnit = units.displayUnit;
    PropertyHandler::findByName(handler)->createFields(b.rows, b.hidden, w, field, e, false);
    auto* all = new cgi::joined;
    collect_row_widgets(*all, b.rows);
    b.body = edtest::renderPass(all, cgi::kBodyPass);
    b.fields = edtest::postOf(b.rows, b.hidden);
    return b;
}

// What the handler posts for the fields; "" and the message when it
// refused.
std::string posted(const std::string& handler, const protocol::Property& stored,
                   const std::vector<std::pair<std::string, std::string>>& fields,
                   const std::string& label = "Thing", uint32_t flags = 0) {
    // getPostedField is handed no form, so the request has to be in place before it is called.
    edtest::post(fields);
    // o owns the object that field.object points to, and so has to live until the handler returns.
    // The flags value 2 stands for a new object in the string tests; 0 is an existing one.
    auto o = object("EdThing", "1.5", "3", {stored}, flags);
    FieldContext field;
    field.name = "0val";
    field.label = label;
    field.object = o.get();
    PostedProperties properties;
    MessageList errors;
    PropertyHandler::findByName(handler)->getPostedField(properties, errors, field);
    std::string out;
    for (const protocol::Property& p : properties) {
        // The type is written whole, flag bits included: a boolean that may be null is 1 |
        // 0x40000, which reads "b:262145". Expected strings for such properties have to carry the
        // sum.
        out += p.name + ":" + std::to_string(p.type) + "=";
        // Null is asked for before any cast, so a null of whatever type reads "null" and can't be
        // mistaken for a zero or an empty string.
        if (tql::holdsNull(p)) {
            out += "null";
        } else if (const auto* s = dynamic_cast<const protocol::StringProp*>(p.data.get())) {
            out += "'" + s->value + "'";
        } else if (const auto* b = dynamic_cast<const protocol::BooleanProp*>(p.data.get())) {
            out += b->value ? "true" : "false";
        } else if (const auto* r = dynamic_cast<const protocol::RealProp*>(p.data.get())) {
            // Reals are compared as formatNumber writes them, so a difference it rounds away, such
            // as 0.0004 against 0, doesn't show in the result.
            out += NumberHandlerBase::formatNumber(r->value);
        } else if (const auto* i = dynamic_cast<const protocol::SignedIntProp*>(p.data.get())) {
            out += std::to_string(i->value);
        } else if (const auto* u = dynamic_cast<const protocol::UnsignedIntProp*>(p.data.get())) {
            out += std::to_string(u->value);
        } else if (const auto* l = dynamic_cast<const protocol::BlobProp*>(p.data.get())) {
            out += std::to_string(l->value.size()) + " bytes";
        }
        out += ";";
    }
    // Messages follow the properties in the same string, so one comparison covers both:
    // "s:6=null;!You must specify a Thing" is a null sent along with a refusal, while a string
    // starting with "!" is a refusal with no property at all.
    for (const std::string& e : errors) out += "!" + e;
    return out;
}

// Gives the value of the first field with that name. "(absent)" keeps a field that isn't posted
// apart from one posted empty, a difference several tests rest on.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& name) {
    for (const auto& [n, v] : fields) {
        if (n == name) return v;
    }
    return "(absent)";
}

TEST(BooleanHandlers, RowsAndPosts) {
    edtest::Peer peer;
    Built on = build("Boolean", prop("b", 1, true), edtest::entry("b", "B"));
    EXPECT_NE(on.body.find("type=\"checkbox\" value=\"on\" name=\"0val\""), std::string::npos)
        << on.body;
    EXPECT_NE(on.body.find("checked"), std::string::npos);
    Built constant = build("Boolean", prop("b", 1 | 0x20000, false), edtest::entry("b", "B"));
    EXPECT_NE(constant.body.find("off"), std::string::npos);
    EXPECT_EQ(valueOf(constant.fields, "0val"), "off");
    // A constant without a value posts "", where the constant false above posts "off", so null and
    // false stay apart in the hidden field.
    Built null = build("Boolean", prop("b", 1 | 0x20000), edtest::entry("b", "B"));
    EXPECT_EQ(valueOf(null.fields, "0val"), "");

    // An unticked box posts false, not null.
    EXPECT_EQ(posted("Boolean", prop("b", 1, true), {{"0valattr", "b:1"}}), "b:1=false;");
    // The two posts differ just in "0val": browsers leave an unticked checkbox out of the form
    // altogether, and a ticked one sends its value, "on".
    EXPECT_EQ(posted("Boolean", prop("b", 1, true), {{"0valattr", "b:1"}, {"0val", "on"}}),
              "b:1=true;");
    // The same missing "0val" that Boolean reads as false is null to this handler. 262145 is
    // 0x40000 + 1.
    EXPECT_EQ(posted("BoolNullHandler", prop("b", 1 | 0x40000), {{"0valattr", "b:262145"}}),
              "b:262145=null;");
    Built ro = build("BoolNullHandler", prop("b", 1 | 0x20000), edtest::entry("b", "B"));
    EXPECT_NE(ro.body.find("Default"), std::string::npos);
}

TEST(StringHandlers, PostsByVariant) {
    edtest::Peer peer;
    const auto plain = prop("s", 6, std::string("v"));
    // Each row posts against the stored "v", which no row expects back, so a result can't come
    // from the stored value by accident. Spaces at the ends are cut but tabs stay; the cut comes
    // before the test for emptiness, so three spaces count as nothing typed for NoEmptyString. A
    // "0valagain" field makes the post a password form, whose two inputs have to agree.
    struct Case {
        const char* handler;
        std::vector<std::pair<std::string, std::string>> fields;
        const char* expect;
    } cases[] = {
        {"String", {{"0valattr", "s:6"}, {"0val", ""}}, "s:6='';"},
        {"NoEmptyString", {{"0valattr", "s:6"}, {"0val", ""}}, "s:6=null;!You must specify a Thing"},
        {"String", {{"0valattr", "s:6"}, {"0val", "  a b  "}}, "s:6='a b';"},
        {"String", {{"0valattr", "s:6"}, {"0val", "\ta\t"}}, "s:6='\ta\t';"},
        {"NoEmptyString", {{"0valattr", "s:6"}, {"0val", "   "}}, "s:6=null;!You must specify a Thing"},
        {"String", {{"0valattr", "s:6"}, {"0val", "a"}, {"0valagain", "b"}},
         "s:6=null;!The two passwords don't match"},
        // Both inputs left empty on an existing object keep the stored one.
        {"String", {{"0valattr", "s:6"}, {"0val", ""}, {"0valagain", ""}}, ""},
        {"SnmpCommunity", {{"0valattr", "s:6"}, {"0val", "x"}, {"0valagain", "x"}}, "s:6='x';"},
        {"SnmpCommunity", {{"0valattr", "s:6"}, {"0val", ""}, {"0valagain", ""}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.handler) + " " + c.expect);
        EXPECT_EQ(posted(c.handler, plain, c.fields), c.expect);
    }
    // On a new object the password form's empty inputs leave a community
    // out, so the class's default stays; a password left empty is sent as
    // none, which the server refuses for a user.
    const std::vector<std::pair<std::string, std::string>> bothEmpty = {
        {"0valattr", "s:6"}, {"0val", ""}, {"0valagain", ""}};
    EXPECT_EQ(posted("SnmpCommunity", plain, bothEmpty, "Thing", 2), "");
    EXPECT_EQ(posted("SnmpCommunity", plain,
                     {{"0valattr", "s:6"}, {"0val", "ours"}, {"0valagain", "ours"}}, "Thing", 2),
              "s:6='ours';");
    EXPECT_EQ(posted("String", plain, bothEmpty, "Thing", 2), "s:6=null;");
    // The attr field is the property's name and type joined by a colon. A third part makes the
    // handler throw, where a bad value typed by the user ends up in the message list.
    EXPECT_THROW(posted("String", plain, {{"0valattr", "s:6:x"}}), EWrongEncoding);
    // Null allowed: the switch decides.
    const auto nullable = prop("s", 6 | 0x40000, std::string("v"));
    // "a" is posted both times and just "0valon" differs: empty gives null in spite of the typed
    // text, "on" takes the text. 262150 is 0x40000 + 6.
    EXPECT_EQ(posted("String", nullable, {{"0valattr", "s:262150"}, {"0val", "a"}, {"0valon", ""}}),
              "s:262150=null;");
    EXPECT_EQ(posted("String", nullable, {{"0valattr", "s:262150"}, {"0val", "a"}, {"0valon", "on"}}),
              "s:262150='a';");
    // A password field never carries the stored value.
    metainfo::PropertyLayout secret = edtest::entry("s", "Secret");
    secret.isPassword = true;
    Built pw = build("String", prop("s", 6, std::string("stored-secret")), secret);
    EXPECT_EQ(pw.body.find("stored-secret"), std::string::npos) << pw.body;
    // The expected value is "" and not "(absent)": the input is still part of the form, it just
    // starts out empty.
    EXPECT_EQ(valueOf(pw.fields, "0val"), "");
    // isPassword isn't set here as it was for the String handler above; SnmpCommunity withholds
    // the stored value by itself.
    Built snmp = build("SnmpCommunity", prop("s", 6, std::string("public")), edtest::entry("s", "C"));
    EXPECT_EQ(snmp.body.find("public"), std::string::npos);
    // Null switch rows: the radios share the name, the second is checked.
    Built sw = build("String", prop("s", 6 | 0x40000), edtest::entry("s", "S"), "Inherit");
    // Has to be an ASSERT, since rows[1] is read next and a single row would put that out of
    // bounds.
    ASSERT_EQ(sw.rows.size(), 2u);
    // The second row's choice is rendered by itself, so "checked" is shown to belong to the "off"
    // radio; in the whole body it could come from either of the two.
    const std::string second = edtest::renderPass(sw.rows[1].choice, cgi::kBodyPass);
    EXPECT_NE(second.find("id=\"0valoff\""), std::string::npos) << second;
    EXPECT_NE(second.find("name=\"0valon\""), std::string::npos);
    EXPECT_NE(second.find("checked"), std::string::npos);
    // Computed and read-only: no hidden value; constant: hidden value and "on".
    EXPECT_EQ(valueOf(build("String", prop("s", 6 | 0x180000, std::string("v")),
                            edtest::entry("s", "S"))
                          .fields,
                      "0val"),
              "(absent)");
    Built constant = build("String", prop("s", 6 | 0x20000, std::string("v")), edtest::entry("s", "S"));
    EXPECT_EQ(valueOf(constant.fields, "0val"), "v");
    EXPECT_EQ(valueOf(constant.fields, "0valon"), "on");
}

TEST(BigNumAndFileHandlers, Posts) {
    edtest::Peer peer;
    const auto big = prop("n", 18, security::BigNum(7));
    // posted() has no branch for big numbers, so the comparison stops after the name and type, the
    // first five characters.
    EXPECT_EQ(posted("BigNum", big, {{"0valattr", "n:18"}, {"0val", "123"}}).substr(0, 5), "n:18=");
    EXPECT_EQ(posted("BigNum", big, {{"0valattr", "n:18"}, {"0val", ""}}),
              "n:18=null;!You must specify a Thing");
    EXPECT_EQ(posted("BigNum", big, {{"0valattr", "n:18"}, {"0val", "12a"}}),
              "n:18=null;!You must enter a number in Thing");
    const auto blob = prop("f", 12, std::vector<uint8_t>{});
    // The limit is inclusive: 2048 bytes pass and 2049 are refused. The attr field here is the
    // bare name "f", as the form itself posts it further down, yet the property comes out with
    // type 12.
    EXPECT_EQ(posted("Blob", blob, {{"0valattr", "f"}, {"0val", std::string(2048, 'x')}}),
              "f:12=2048 bytes;");
    EXPECT_EQ(posted("Blob", blob, {{"0valattr", "f"}, {"0val", std::string(2049, 'x')}}),
              "!Uploaded file must not exceed 2048 bytes");
    // No file chosen yields neither a property nor a message, so an edit of other fields sends
    // nothing for the blob.
    EXPECT_EQ(posted("Blob", blob, {{"0valattr", "f"}, {"0val", ""}}), "");
    Built upload = build("Blob", blob, edtest::entry("f", "F"));
    EXPECT_EQ(upload.body.find("accept"), std::string::npos) << upload.body;
    EXPECT_EQ(valueOf(upload.fields, "0valattr"), "f");
}

TEST(NumberHandlers, UnitsFormattingAndPosts) {
    edtest::Peer peer;
    // Three decimals at most, with trailing zeros dropped from the fraction alone: 0.0004 becomes
    // "0", while 100 keeps its zeros.
    for (const auto& [value, text] : std::vector<std::pair<double, const char*>>{
             {2.0, "2"}, {2.25, "2.25"}, {0.0004, "0"}, {100, "100"}, {2.5, "2.5"}}) {
        EXPECT_EQ(NumberHandlerBase::formatNumber(value), text);
    }
    // Stored in ms, shown in s from 1000 on.
    for (const auto& [stored, shown, unitLabel] :
         std::vector<std::tuple<uint32_t, const char*, const char*>>{{999, "999", "ms"},
                                                                     {1000, "1", "s"}}) {
        std::list<UnitChoice> choices;
        std::string text;
        // Fills both the list of units and the text for the input. 999 ms is under one second and
        // stays as it is; 1000 ms becomes "1" with s selected. Both units are offered either way.
        NumberHandlerBase::unitChoices(choices, text, units::Unit(std::string("ms")),
                                       units::Unit(std::string("s")), stored);
        EXPECT_EQ(text, shown);
        ASSERT_EQ(choices.size(), 2u);
        for (const UnitChoice& c : choices) {
            if (c.selected) {
                EXPECT_EQ(c.unit.label(), unitLabel);
            }
        }
    }
    Built ms = build("Number", prop("t", 2, uint32_t{1500}), edtest::entry("t", "T"), "", "ms");
    EXPECT_EQ(valueOf(ms.fields, "0val"), "1.5");
    EXPECT_EQ(valueOf(ms.fields, "0valtype_str"), "uint");
    // The copy carries the unit fields the form posted, with seconds selected because 1500 ms is
    // shown as 1.5. That is why the typed "2.5" comes back as 2500.
    auto fields = ms.fields;
    edtest::set(fields, "0val", "2.5");
    EXPECT_EQ(posted("Number", prop("t", 2, uint32_t{1500}), fields), "t:2=2500;");
    edtest::set(fields, "0val", "");
    EXPECT_EQ(posted("Number", prop("t", 2, uint32_t{1500}), fields), "t:2=0;");
    edtest::set(fields, "0val", "12x");
    EXPECT_EQ(posted("Number", prop("t", 2, uint32_t{1500}), fields),
              "!Error parsing: \"12x\"");
    // A forged name or type is refused.
    edtest::set(fields, "0valattr", "other");
    edtest::post(fields);
    auto o = object("EdThing", "1.5", "3", {prop("t", 2, uint32_t{1500})});
    FieldContext field;
    field.name = "0val";
    field.object = o.get();
    PostedProperties properties;
    MessageList errors;
    // The object has no property "other", and the handler throws instead of adding a message, so a
    // caller can't go on with the remaining fields as after a typing error.
    EXPECT_THROW(PropertyHandler::findByName("Number")->getPostedField(properties, errors, field),
                 EWrongEncoding);
    // Null allowed without a value: empty input, "off" checked, posts null.
    Built none = build("Number", prop("t", 3 | 0x40000), edtest::entry("t", "T"), "None");
    EXPECT_EQ(valueOf(none.fields, "0val"), "");
    // The form is posted back just as it was built. The type comes out as plain 3, without the
    // 0x40000 bit that the string and boolean posts repeat.
    EXPECT_EQ(posted("Number", prop("t", 3 | 0x40000), none.fields), "t:3=null;");
}

// A typed number the field's type cannot hold is refused with the range
// rather than stored as another number; "" reads as 0 and a fraction is
// truncated toward zero for the whole-number types.
TEST(NumberHandlers, NumbersTheirTypeCannotHoldAreRefused) {
    edtest::Peer peer;
    // Both strings have to outlive the table below, which keeps just their c_str() pointers. 5,000
    // digits go far past the largest double, about 1.8e308, and still have to be reported as out
    // of range, not as a parsing error.
    const std::string longNumber(5000, '7');
    const std::string longText(3000, 'a');
    struct Case {
        // The property type: 2 is uint, 3 is int and 4 is real. It picks the stored value in the
        // loop and with it the range the message names.
        uint32_t code;
        const char* typed;
        const char* posted;
    };
    // Truncation comes before the range check, which decides the rows at the edges: 4294967295.9
    // becomes 4294967295 and fits, -0.5 becomes 0 and fits, -1 stays -1 and is refused for uint.
    // Reals are neither truncated nor held to a range, they just have to be finite.
    const Case cases[] = {
        {2, "-1", "!Thing: -1 is out of range (0 to 4294967295)"},
        {2, "4294967296", "!Thing: 4294967296 is out of range (0 to 4294967295)"},
        {2, "1e20", "!Thing: 1e20 is out of range (0 to 4294967295)"},
        // A number of 5,000 digits, or a text of 3,000 letters, is named by
        // its first 32 characters.
        {2, longNumber.c_str(),
         "!Thing: 77777777777777777777777777777777... is out of range (0 to 4294967295)"},
        {2, longText.c_str(), "!Error parsing: \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...\""},
        {2, "12abc", "!Error parsing: \"12abc\""},
        {2, "nan", "!Thing: nan is out of range (0 to 4294967295)"},
        {2, "inf", "!Thing: inf is out of range (0 to 4294967295)"},
        {2, "-inf", "!Thing: -inf is out of range (0 to 4294967295)"},
        {2, "2147483648", "t:2=2147483648;"},
        {2, "4294967295.9", "t:2=4294967295;"},
        {2, "-0.5", "t:2=0;"},
        {2, "", "t:2=0;"},
        {2, "1.5", "t:2=1;"},
        {3, "2147483648", "!Thing: 2147483648 is out of range (-2147483648 to 2147483647)"},
        {3, "4294967296", "!Thing: 4294967296 is out of range (-2147483648 to 2147483647)"},
        {3, "1e20", "!Thing: 1e20 is out of range (-2147483648 to 2147483647)"},
        {3, "-2147483649", "!Thing: -2147483649 is out of range (-2147483648 to 2147483647)"},
        {3, "nan", "!Thing: nan is out of range (-2147483648 to 2147483647)"},
        {3, "inf", "!Thing: inf is out of range (-2147483648 to 2147483647)"},
        {3, "-1", "t:3=-1;"},
        {3, "-2147483648", "t:3=-2147483648;"},
        {3, "", "t:3=0;"},
        {3, "1.5", "t:3=1;"},
        {3, "-1.5", "t:3=-1;"},
        {4, "nan", "!Thing: nan is out of range (finite numbers only)"},
        {4, "inf", "!Thing: inf is out of range (finite numbers only)"},
        {4, "-inf", "!Thing: -inf is out of range (finite numbers only)"},
        {4, "1e20", "t:4=100000000000000000000;"},
        {4, "", "t:4=0;"},
        {4, "1.5", "t:4=1.5;"},
    };
    for (const Case& c : cases) {
        // The C++ type of the 7 has to match the code, since it decides how the value is stored.
        // No row expects 7, so a stored value coming back would fail the comparison.
        const protocol::Property stored = c.code == 2   ? prop("t", 2, uint32_t{7})
                                          : c.code == 3 ? prop("t", 3, int32_t{7})
                                                        : prop("t", 4, 7.0);
        auto fields = build("Number", stored, edtest::entry("t", "T")).fields;
        edtest::set(fields, "0val", c.typed);
        EXPECT_EQ(posted("Number", stored, fields), c.posted) << c.code << " " << c.typed;
    }
    // The range is that of the stored value: seconds typed into a field
    // kept in milliseconds overflow a thousand times sooner, and the
    // message gives the range in the unit typed.
    const protocol::Property ms = prop("t", 2, uint32_t{1500});
    auto fields = build("Number", ms, edtest::entry("t", "T"), "", "ms").fields;
    // The typed numbers below are meant as seconds. Were the form to show 1500 ms, "4294968" would
    // be a valid number of milliseconds and the table would test something else. As seconds it is
    // 4294968000 ms, past 4294967295, and -0.001 s is -1 ms.
    ASSERT_EQ(valueOf(fields, "0val"), "1.5");
    for (const auto& [typed, result] : std::vector<std::pair<const char*, const char*>>{
             {"4294967.295", "t:2=4294967295;"},
             {"4294968", "!Thing: 4294968 s is out of range (0 to 4294967.295 s)"},
             {"-0.001", "!Thing: -0.001 s is out of range (0 to 4294967.295 s)"}}) {
        edtest::set(fields, "0val", typed);
        EXPECT_EQ(posted("Number", ms, fields), result) << typed;
    }
    // A percentage is a real of its own and is held by the same check; the
    // absolute value of the same field by its type's.
    const std::vector<protocol::Property> ranged = {
        prop("a", 2, uint32_t{5}), prop("aPct", 4), prop("rangeMin", 4, 0.0),
        prop("rangeMax", 4, 10.0)};
    for (const auto& [unit, typed, result] :
         std::vector<std::tuple<const char*, const char*, const char*>>{
             {"%", "nan", "!Thing: nan % is out of range (finite numbers only)"},
             {"%", "inf", "!Thing: inf % is out of range (finite numbers only)"},
             {"%", "150", "a:2=null;aPct:4=150;"},
             {"", "4294967296", "!Thing: 4294967296 is out of range (0 to 4294967295)"},
             {"", "12.5", "a:2=12;aPct:4=null;"}}) {
        // The round before left its form as the current request; it is replaced by an empty one
        // before this round's form is built.
        edtest::post({});
        working_objs_t w;
        working_obj_t each;
        each.object = object("EdThing", "1.5", "3", ranged);
        w.objects.push_back(std::move(each));
        FieldContext field;
        field.name = "0val";
        field.label = "Thing";
        field.labelWidget = new cgi::textfield("Thing");
        FieldRows rows;
        FieldRows hidden;
        PropertyHandler::findByName("AbsoluteOrPercent")
            ->createFields(rows, hidden, w, field, edtest::entry("a", "A"), false);
        auto form = edtest::postOf(rows, hidden);
        edtest::set(form, "0val", typed);
        // With an empty unit the form's own choice is left alone, which for these stored values is
        // the absolute one, as the last two rows show.
        if (*unit != '\0') edtest::set(form, "0valunit", unit);
        edtest::post(form);
        auto o = object("EdThing", "1.5", "3", ranged);
        field.object = o.get();
        PostedProperties properties;
        MessageList errors;
        PropertyHandler::findByName("AbsoluteOrPercent")->getPostedField(properties, errors, field);
        std::string out;
        for (const protocol::Property& p : properties) {
            // Unlike in posted(), the flag bits are masked off here, so the expected strings carry
            // the bare types 2 and 4.
            out += p.name + ":" + std::to_string(p.type & 0xff) + "=";
            if (tql::holdsNull(p)) {
                out += "null";
            } else if (const auto* r = dynamic_cast<const protocol::RealProp*>(p.data.get())) {
                out += NumberHandlerBase::formatNumber(r->value);
            } else if (const auto* u =
                           dynamic_cast<const protocol::UnsignedIntProp*>(p.data.get())) {
                out += std::to_string(u->value);
            }
            out += ";";
        }
        for (const std::string& e : errors) out += "!" + e;
        EXPECT_EQ(out, result) << unit << " " << typed;
    }
    // The encoding itself refuses what the type cannot hold, whoever calls it.
    protocol::Property p;
    // The first two values lie one past the end of their type, 4294967295 for uint and -2147483648
    // for int. encodeTyped has no message list to add to, so its refusal is an exception.
    EXPECT_THROW(NumberHandlerBase::encodeTyped(p, "t", "uint", 4294967296.0), error::EParseError);
    EXPECT_THROW(NumberHandlerBase::encodeTyped(p, "t", "int", -2147483649.0), error::EParseError);
    EXPECT_THROW(NumberHandlerBase::encodeTyped(p, "t", "real", std::nan("")), error::EParseError);
}

TEST(DeletePage, TextsListsAndCommits) {
    // %n takes the name and %m the plural "s" when the last argument is true. The name's own "%n"
    // comes out untouched, so inserted text isn't expanded a second time.
    EXPECT_EQ(fill_object_text("Delete %n and its check%m?", "Web %n", true),
              "Delete Web %n and its checks?");
    // A percent sign that starts no known placeholder is kept, also as the last character, where
    // nothing follows it to look at.
    EXPECT_EQ(fill_object_text("100% %x %", "a", false), "100% %x %");

    // sent is the number of erase requests that reach the peer. A refusal at the second of three
    // gives 2, as the commit stops there and leaves the third alone. Lists that don't pair up give
    // 0: they are checked whole before the first request goes out. Doubled and trailing spaces in
    // a list don't count as entries.
    struct Case {
        const char* name;
        const char* ids;
        const char* versions;
        int refuseAt;         // -1: none
        size_t sent;
        const char* outcome;  // "redirect" or the box text
    } cases[] = {
        {"three", "1.1  1.2 1.3 ", "4 5 6", -1, 3, "redirect"},
        {"refused at the second", "1.1 1.2 1.3", "4 5 6", 1, 2,
         "The delete operation failed with the following error: "},
        {"counts differ", "1.1 1.2", "4", -1, 0,
         "Not same number of ids and versions when trying to delete"},
        {"not an id", "1.1 x", "4 5", -1, 0,
         "Not same number of ids and versions when trying to delete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case, so that neither queued answers nor recorded requests reach the
        // next one.
        edtest::Peer peer;
        edtest::post({{"delobjects", c.ids}, {"versions", c.versions}});
        // Answers are queued by request number before the commit runs. After the refusal none is
        // queued, as no further request is expected.
        for (int i = 0; i < 3; ++i) {
            if (i == c.refuseAt) {
                peer.answerError(i, 3, {});
                break;
            }
            peer.answer(i, new protocol::EraseResp);
        }
        std::string outcome;
        // The commit reports success by throwing NewPage and failure by returning a box, so both
        // ways are brought down to one string for the table.
        try {
            cgi::content* box = generic_object_delete_commit(cgi::pagepath("1.5", cgi::pagepath()), {});
            outcome = edtest::renderPass(box, cgi::kBodyPass);
        } catch (const cgi::NewPage& page) {
            outcome = "redirect";
        }
        EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
        std::vector<const protocol::EraseReq*> erased;
        auto keep = peer.drain(erased);
        ASSERT_EQ(erased.size(), c.sent);
        if (c.sent > 0) {
            // Ids and versions are paired by position: the first id, 1.1, goes with the first
            // version, 4. The check is skipped when nothing was sent, as erased is empty then.
            EXPECT_EQ(erased[0]->id + ":" + erased[0]->version, "1.1:4");
        }
    }
    // Replacements update instead of deleting.
    edtest::Peer peer;
    edtest::post({{"delobjects", "1.1 1.2"}, {"versions", "4 5"}});
    peer.answerUpdate(0, "5");
    peer.answerUpdate(1, "6");
    // A property list that isn't empty turns each deletion into an update, one for each id, and
    // success is still the redirect.
    EXPECT_THROW(generic_object_delete_commit(cgi::pagepath(), {prop("deleted", 1, true)}),
                 cgi::NewPage);
    std::vector<const protocol::UpdateReq*> updates;
    auto keep = peer.drain(updates);
    EXPECT_EQ(updates.size(), 2u);
}

}  // namespace
