// The editor framework against a memory peer: handler choice and its
// fallbacks, the override column, the posted round trip from a written form
// to the exact update or create, the refusals of stale and forged posts, the
// child rows and the error items.
#include <gtest/gtest.h>

#include "cgi/editor/child_handlers.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/field_layout.h"
#include "cgi/editor/handlers_basic.h"
#include "cgi/editor/requests.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/widgets/form.h"
#include "tests/cgi/editor/editor_support.h"
#include "tql/value_codec.h"

namespace {

using edtest::entry;
using edtest::group;
using edtest::object;
using edtest::prop;

// One form as written: its widgets, its visible markup and the fields it would post. The tests
// change the posted list and hand it to edtest::post(), which leaves the widgets as they were.
struct Written {
    FieldRows rows;
    FieldRows hidden;
    bool showOverride = false;
    FieldTitle title;
    std::string body;
    std::vector<std::pair<std::string, std::string>> posted;
};

// Takes objects through the same steps as the page and back to a post. Fields are named by the
// entry's position N in the layout: N + "attr" records the handler, N + "val" holds the value, N +
// "valattr" the property as name:type, and N + "valovr" the override. The field "obj" lists the
// ids and versions that the form was written from.
Written write(const ObjectList& objects, const metainfo::ClassLayout& layout,
              bool fromPost = false) {
    Written w;
    w.showOverride = generic_object_fields(w.rows, w.hidden, cgi::pagepath(), objects, fromPost, "",
                                           &layout, &w.title);
    auto* table = new cgi::tabular(false, "");
    layout_field_rows(*table, w.rows, w.showOverride);
    w.body = edtest::renderPass(table, cgi::kBodyPass);
    w.posted = edtest::postOf(w.rows, w.hidden);
    return w;
}

// A missing field gives "(absent)" instead of an empty string, so that the tests can tell a field
// that was not written from one that was written empty.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& name) {
    for (const auto& [n, v] : fields) {
        if (n == name) return v;
    }
    return "(absent)";
}

// Checks the lookups directly first, then through a written form, where the order of choice shows:
// the handler named by the layout, else the default for the type, else a text that says the field
// is unhandled.
TEST(HandlerChoice, NamesDefaultsAndFallbacks) {
    edtest::Peer peer;
    PropertyHandler* longString = PropertyHandler::findByName("LongString");
    ASSERT_NE(longString, nullptr);
    // The same pointer comes back for a repeated lookup, so handlers are shared and not made anew
    // for each field.
    EXPECT_EQ(PropertyHandler::findByName("LongString"), longString);
    EXPECT_EQ(PropertyHandler::defaultForType(6), PropertyHandler::findByName("String"));
    // The number after "Enum" is the type word in decimal: 65538 is 0x10002, the type that is
    // looked up by number below.
    auto* named = dynamic_cast<EnumHandler*>(PropertyHandler::findByName("Enum65538"));
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->type, 65538u);
    EXPECT_EQ(named->name, "Enum65538");
    auto* byType = dynamic_cast<EnumHandler*>(PropertyHandler::defaultForType(0x10002));
    ASSERT_NE(byType, nullptr);
    EXPECT_EQ(byType->type, 0x10002u);
    // An unknown name yields null so that the caller can fall back to the type, whereas "Enum"
    // followed by something that is not a number throws.
    EXPECT_EQ(PropertyHandler::findByName("Foo"), nullptr);
    EXPECT_EQ(PropertyHandler::defaultForType(10), nullptr);
    EXPECT_THROW(PropertyHandler::findByName("Enumx"), error::EParseError);

    // "Foo" on type 6 falls back to String, while type 10 has no default to fall back to. The text
    // then names the handler if the layout gave one and the type if not, with its flag bits
    // included: 10 | 0x80000000 shows as 2147483658.
    struct Case {
        uint32_t type;
        const char* handler;
        const char* shown;  // the unhandled text, or "" when a handler served
        const char* attr;   // the layout's record of entry 0, or "(absent)"
    } cases[] = {
        {6, "", "", "prop:String"},
        {6, "LongString", "", "prop:LongString"},
        {6, "Foo", "", "prop:String"},
        {10, "", "Unhandled field: type 10", "(absent)"},
        {10 | 0x80000000u, "", "Unhandled field: type 2147483658", "(absent)"},
        {10, "Foo", "Unhandled field: Foo", "(absent)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.handler);
        auto o = object("EdThing", "1.5", "3", {prop("p", c.type)});
        const auto l = edtest::layout("EdThing", {group("G", {entry("p", "P", c.handler)})});
        const Written w = write({o.get()}, l);
        EXPECT_EQ(valueOf(w.posted, "0attr"), c.attr);
        // An unhandled field must leave no trace in the post, neither a handler record nor a
        // property, or the next request would try to read a value for it.
        if (*c.shown != 0) {
            EXPECT_NE(w.body.find(c.shown), std::string::npos) << w.body;
            EXPECT_EQ(valueOf(w.posted, "0valattr"), "(absent)");
        } else {
            EXPECT_EQ(valueOf(w.posted, "0valattr"), "p:" + std::to_string(c.type));
        }
    }
}

// Pairs an object with the one it inherits from and takes ownership of both. A null source means
// that there is nothing to inherit. It lets a test call a handler directly with a source of its
// own making, which write() has no way to pass in.
working_objs_t pairOf(std::unique_ptr<tqlquery::Object> o,
                      std::unique_ptr<tqlquery::Object> source) {
    working_objs_t w;
    working_obj_t each;
    each.object = std::move(o);
    each.inheritSource = std::move(source);
    w.objects.push_back(std::move(each));
    return w;
}

// The override state reaches the post in one of three ways: a box that the user can tick, a hidden
// "on" when the value can only be the object's own, or nothing at all when the value is computed
// or is a constant that is inherited. A box needs a source that has the property, and a property
// that may be inherited and is neither constant nor computed.
TEST(HandlerFramework, OverrideColumn) {
    edtest::Peer peer;
    struct Case {
        const char* name;
        uint32_t type;
        bool withSource;
        bool sourceHasIt;
        const char* nullText;
        const char* box;        // "" none, else the checked state and "ovrlines"
        const char* hiddenOvr;  // the hidden N + "ovr", or "(absent)"
    } cases[] = {
        {"no source", 6, false, false, "", "", "on"},
        {"own value", 6, true, true, "", "checked", "(absent)"},
        {"inherited", 6 | 0x80000000u, true, true, "", "unchecked", "(absent)"},
        {"two rows", 6 | 0x40000, true, true, "none", "checked ovrlines=\"2\"", "(absent)"},
        {"not inheritable", 6 | 0x200000, true, true, "", "", "on"},
        {"constant own", 6 | 0x20000, true, true, "", "", "on"},
        {"constant inherited", 6 | 0x20000 | 0x80000000u, true, true, "", "", "(absent)"},
        {"computed", 6 | 0x80000, true, true, "", "", "(absent)"},
        {"source lacks it", 6, true, false, "", "", "on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = object("EdThing", "1.5", "3", {prop("p", c.type, std::string("v"))});
        std::unique_ptr<tqlquery::Object> source;
        if (c.withSource) {
            // A source without the property counts like no source: the value has nothing to fall
            // back to, so the hidden "on" is expected in both cases.
            source = c.sourceHasIt ? object("EdThing", "1.1", "1", {prop("p", 6, std::string("s"))})
                                   : object("EdThing", "1.1", "1", {});
        }
        working_objs_t w = pairOf(std::move(o), std::move(source));
        FieldRows rows;
        FieldRows hidden;
        FieldContext field;
        // The handler derives the names of its other fields from this one, so the override is
        // looked for as "0valovr".
        field.name = "0val";
        field.nullText = c.nullText;
        field.labelWidget = new cgi::textfield("P");
        metainfo::PropertyLayout e = entry("p", "P");
        PropertyHandler::findByName("String")->createFields(rows, hidden, w, field, e, false);
        // The rows are left out on purpose, so that "0valovr" is found just when it was written as
        // a hidden field and not when it comes from the box.
        const auto fields = edtest::postOf({}, hidden);
        EXPECT_EQ(valueOf(fields, "0valovr"), c.hiddenOvr);
        ASSERT_FALSE(rows.empty());
        // Without a box the first row has no override widget, and there is no markup to examine.
        if (*c.box == 0) {
            EXPECT_EQ(rows.front().override, nullptr);
            continue;
        }
        ASSERT_NE(rows.front().override, nullptr);
        const std::string box = edtest::renderPass(rows.front().override, cgi::kBodyPass);
        EXPECT_NE(box.find("name=\"0valovr\""), std::string::npos) << box;
        const std::string expect = c.box;
        // The expected text has to start with "checked". A plain search would also find the word
        // inside "unchecked" and take the inherited case for a ticked one.
        EXPECT_EQ(box.find("checked=\"checked\"") != std::string::npos,
                  expect.rfind("checked", 0) == 0)
            << box;
        // The count of lines is expected just for the case with a null text, where the box stands
        // for two rows instead of one.
        EXPECT_EQ(box.find("ovrlines=\"2\"") != std::string::npos,
                  expect.find("ovrlines") != std::string::npos)
            << box;
    }
}

// The positions are used throughout the tests below: name is 0, label 1, flag 2 and sum 3. A
// change of order here means changing the field names in those tests.
metainfo::ClassLayout thingLayout() {
    return edtest::layout("EdThing", {group("Main", {entry("name", "Name"), entry("label", "Label"),
                                                     entry("flag", "Flag"), entry("sum", "Sum")})});
}

// The sum carries the computed bit 0x80000, so the form shows it but it must not come back in an
// update. Of the four properties, three can be sent.
std::unique_ptr<tqlquery::Object> thing(const std::string& id, const std::string& version) {
    return object("EdThing", id, version,
                  {prop("name", 6, std::string("a")), prop("label", 6, std::string("x")),
                   prop("flag", 1, true), prop("sum", 6 | 0x80000, std::string("c"))});
}

// Follows one edit all the way: write the form, change the post, validate it, commit it, then
// compare the request with what the user changed.
TEST(RequestBuilder, AWrittenFormPostsBackTheExactUpdate) {
    edtest::Peer peer;
    auto o = thing("1.5", "3");
    const auto l = thingLayout();
    Written w = write({o.get()}, l);
    EXPECT_EQ(w.title.text, "EdThing");
    // Each key is a space followed by id:version. The version is the one the form was written
    // from, and the commit uses it to notice that someone else saved in between.
    EXPECT_EQ(valueOf(w.posted, "obj"), " 1.5:3");
    edtest::set(w.posted, "1val", "new label");
    edtest::drop(w.posted, "2val");  // the box unticked
    edtest::post(w.posted);

    MessageList errors;
    MessageList warnings;
    PostedProperties properties;
    const ValidateResult result = process_validate(errors, warnings, cgi::pagepath(), {o.get()}, "",
                                                   properties, defaultValidator(), &l);
    EXPECT_FALSE(result.linkPressed);
    ASSERT_TRUE(errors.empty()) << errors.front();
    // Queued ahead of the commit, which waits for the reply. Serial 0 holds because validation
    // sends no request.
    peer.answerUpdate(0, "4");
    std::vector<std::string> newIds;
    // Passes on the properties that validation read. Other tests pass null instead, and the commit
    // then reads the post itself.
    process_commit(errors, cgi::pagepath(), {o.get()}, "", &properties, {}, &l, &newIds);
    EXPECT_TRUE(errors.empty());
    // An update creates nothing, so the list of new ids stays empty.
    EXPECT_TRUE(newIds.empty());
    std::vector<const protocol::UpdateReq*> updates;
    auto keep = peer.drain(updates);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]->id, "1.5");
    EXPECT_EQ(updates[0]->version, "3");
    // All writable properties are sent, in layout order, and not just the changed ones: name goes
    // out with its old value. The flag is sent as false although its field was missing from the
    // post, and the computed sum is left out.
    const std::vector<protocol::Property> expected = {prop("name", 6, std::string("a")),
                                                      prop("label", 6, std::string("new label")),
                                                      prop("flag", 1, false)};
    ASSERT_EQ(updates[0]->properties.size(), expected.size());
    auto it = updates[0]->properties.begin();
    for (const protocol::Property& p : expected) {
        EXPECT_EQ((*it)->name, p.name);
        EXPECT_EQ((*it)->type, p.type);
        // Comparing the encoded forms covers the value as well, whatever its type. The name and
        // type are compared first so that a failure there is easier to read.
        EXPECT_EQ(protocol::encode(**it, false), protocol::encode(p, false)) << p.name;
        ++it;
    }
}

// The form wrote a hidden "0valovr" since the object has no source. Taking it out of the post must
// set the inherited bit on that one property and leave the others as they are.
TEST(RequestBuilder, AMissingOverrideSendsTheValueAsInherited) {
    edtest::Peer peer;
    auto o = thing("1.5", "3");
    const auto l = thingLayout();
    Written w = write({o.get()}, l);
    edtest::drop(w.posted, "0valovr");
    edtest::post(w.posted);
    MessageList errors;
    MessageList warnings;
    PostedProperties properties;
    process_validate(errors, warnings, cgi::pagepath(), {o.get()}, "", properties,
                     defaultValidator(), &l);
    // Name, label and flag; the computed sum is not among them. The first has become 6 |
    // 0x80000000, while the last, the flag, keeps its plain type 1.
    ASSERT_EQ(properties.size(), 3u);
    EXPECT_EQ(properties.front().name, "name");
    EXPECT_EQ(properties.front().type, 6u | 0x80000000u);
    EXPECT_EQ(properties.back().type, 1u);
}

// Each case changes one field of an otherwise good post. The type words are compared with those of
// the object itself: the sum is 6 | 0x80000, so "sum:6" has lost its computed bit, and 1048582 is
// 6 | 0x100000, a bit that the label does not have.
TEST(RequestBuilder, StaleAndForgedPostsAreRefusedAndSendNothing) {
    struct Case {
        const char* name;
        const char* field;
        const char* value;
        const char* message;
    } cases[] = {
        {"stale key", "obj", " 1.5:2", "Someone else has updated the object"},
        {"other property", "0valattr", "other:6", "Wrong encoding"},
        {"computed made writable", "3valattr", "sum:6", "Wrong encoding"},
        {"read-only bit claimed", "1valattr", "label:1048582", "Wrong encoding"},
        {"other type word", "1valattr", "label:1", "Wrong encoding"},
        {"one part", "1valattr", "label", "Wrong encoding"},
        {"not a number", "1valattr", "label:6x", "Wrong encoding"},
        {"empty handler", "0attr", "prop:", "Malformed info encoding 0attr"},
        {"unknown handler", "0attr", "prop:Nobody", "Unknown field handler Nobody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case, so that the check for an empty list of requests at the end
        // speaks about this case alone.
        edtest::Peer peer;
        auto o = thing("1.5", "3");
        const auto l = thingLayout();
        Written w = write({o.get()}, l);
        edtest::set(w.posted, c.field, c.value);
        edtest::post(w.posted);
        MessageList errors;
        MessageList warnings;
        PostedProperties properties;
        process_validate(errors, warnings, cgi::pagepath(), {o.get()}, "", properties,
                         defaultValidator(), &l);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), c.message);
        MessageList commitErrors;
        // Null properties make the commit read the post again. It must come to the same refusal by
        // itself, since a caller may commit without the result of an earlier validation.
        process_commit(commitErrors, cgi::pagepath(), {o.get()}, "", nullptr, {}, &l, nullptr);
        ASSERT_FALSE(commitErrors.empty());
        EXPECT_EQ(commitErrors.front(), c.message);
        EXPECT_TRUE(peer.sent().empty());
    }
    // A type word that only differs in the inherited bit is the property's.
    edtest::Peer peer;
    auto o = thing("1.5", "3");
    const auto l = thingLayout();
    Written w = write({o.get()}, l);
    // 2147483654 is 6 + 0x80000000. The bit must be accepted because the same property may be
    // inherited or the object's own, while the rest of the word still has to match.
    edtest::set(w.posted, "1valattr", "label:2147483654");
    edtest::post(w.posted);
    MessageList errors;
    MessageList warnings;
    PostedProperties properties;
    process_validate(errors, warnings, cgi::pagepath(), {o.get()}, "", properties,
                     defaultValidator(), &l);
    EXPECT_TRUE(errors.empty());
}

TEST(RequestBuilder, SeveralObjectsGetOneListEachWithItsVersion) {
    // A handler shows one object only; several are edited together through
    // the properties the page adds.
    edtest::Peer peer;
    auto a = thing("1.5", "3");
    auto b = thing("1.6", "9");
    // A layout without groups writes no fields for properties, which leaves the "obj" field with
    // both keys as the part that matters here.
    const auto l = edtest::layout("EdThing", {});
    Written w = write({a.get(), b.get()}, l);
    EXPECT_EQ(w.title.text, "multiple objects");
    EXPECT_EQ(valueOf(w.posted, "obj"), " 1.5:3 1.6:9");
    edtest::post(w.posted);
    MessageList errors;
    // Nothing to change: no update is sent.
    process_commit(errors, cgi::pagepath(), {a.get(), b.get()}, "", nullptr, {}, &l, nullptr);
    EXPECT_TRUE(peer.sent().empty());
    // Serials 0 and 1 are still free because the commit above sent nothing. The second update is
    // refused, to show that its error is reported although the first one succeeded.
    peer.answerUpdate(0, "4");
    peer.answerError(1, 3, {"refused by the server"});
    // The added property goes to both objects, each in an update of its own with its own id and
    // version.
    process_commit(errors, cgi::pagepath(), {a.get(), b.get()}, "", nullptr,
                   {prop("label", 6, std::string("both"))}, &l, nullptr);
    std::vector<const protocol::UpdateReq*> updates;
    auto keep = peer.drain(updates);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]->id + ":" + updates[0]->version, "1.5:3");
    EXPECT_EQ(updates[1]->id + ":" + updates[1]->version, "1.6:9");
    ASSERT_EQ(updates[1]->properties.size(), 1u);
    EXPECT_EQ(updates[1]->properties.front()->name, "label");
    EXPECT_EQ(errors, MessageList{"refused by the server"});
}

// Flag 2 marks the object as a template: its id 1.2 becomes the parent of the new object, and its
// empty version is never compared with the post.
TEST(RequestBuilder, TemplatesCreateAndReportTheirIds) {
    edtest::Peer peer;
    auto t = object("EdThing", "1.2", "", {prop("name", 6, std::string("n"))}, 2);
    const auto l = edtest::layout("EdThing", {group("Main", {entry("name", "Name")})});
    Written w = write({t.get()}, l);
    EXPECT_EQ(w.title.text, "EdThing");
    edtest::set(w.posted, "obj", "anything: templates have no key to check");
    edtest::post(w.posted);
    peer.answerCreate(0, "1.2.44");
    MessageList errors;
    std::vector<std::string> newIds;
    // The extra property is not on the form; the caller adds it, and it follows the ones that the
    // form gave.
    process_commit(errors, cgi::pagepath(), {t.get()}, "", nullptr, {prop("extra", 1, true)}, &l,
                   &newIds);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(newIds, std::vector<std::string>{"1.2.44"});
    std::vector<const protocol::CreateReq*> creates;
    auto keep = peer.drain(creates);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0]->parentId, "1.2");
    EXPECT_EQ(creates[0]->className, "EdThing");
    ASSERT_EQ(creates[0]->properties.size(), 2u);
    EXPECT_EQ(creates[0]->properties.back()->name, "extra");

    // A refused create leaves its place in the ids empty; the server's
    // code gives the text when it sent none.
    peer.answerError(1, 3, {});
    errors.clear();
    newIds.clear();
    // The fields posted above still stand, so this sends the same create again without the extra
    // property. It is the second request of the session, hence the answer with serial 1.
    process_commit(errors, cgi::pagepath(), {t.get()}, "", nullptr, {}, &l, &newIds);
    EXPECT_EQ(newIds, std::vector<std::string>{""});
    EXPECT_EQ(errors, MessageList{tql::errorText(3)});
}

// The validator warns in both rounds and the rest of the post is equal, so the value of
// "submitted" alone decides whether the warning is kept.
TEST(RequestBuilder, WarningsAreDroppedOnlyWhenConfirmed) {
    const Validator warns = [](PostedProperties&, MessageList&, MessageList& warnings) {
        warnings.emplace_back("Are you sure?");
    };
    for (const char* submitted : {"yes", "confirmed"}) {
        SCOPED_TRACE(submitted);
        edtest::Peer peer;
        auto o = thing("1.5", "3");
        const auto l = thingLayout();
        Written w = write({o.get()}, l);
        edtest::set(w.posted, "submitted", submitted);
        edtest::post(w.posted);
        MessageList errors;
        MessageList warnings;
        PostedProperties properties;
        process_validate(errors, warnings, cgi::pagepath(), {o.get()}, "", properties, warns, &l);
        // Checks both directions at once: "yes" must keep the warning, and "confirmed" must leave
        // none.
        EXPECT_EQ(warnings.empty(), std::string(submitted) == "confirmed");
    }
}

TEST(RequestBuilder, ATextLongerThanTheProtocolCarriesIsRefusedBeforeAnythingIsSent) {
    // Reports an error whatever the post holds, standing for a page that checks the field with a
    // message of its own.
    const Validator portsOwnWords = [](PostedProperties&, MessageList& errors, MessageList&) {
        errors.emplace_back("The page's own words");
    };
    std::string accents;
    // Each letter is two bytes in UTF-8, so the string has 1024 letters but 2048 bytes. Its first
    // 1024 bytes are 512 whole letters, since the cut falls on an even position.
    for (int i = 0; i < 1024; ++i) accents += "\xc3\xa9";
    // The lengths sit on both sides of the bound: 1024 bytes pass and 1025 do not. The message
    // names the field by its label in the layout, "Label", and not by the property's name.
    const struct {
        std::string text;
        const Validator* validator;
        std::vector<std::string> errors;
    } cases[] = {
        {std::string(1024, 'x'), &defaultValidator(), {}},
        {std::string(1025, 'x'),
         &defaultValidator(),
         {"The field \"Label\" may be at most 1024 bytes long."}},
        {std::string(4096, 'x'),
         &defaultValidator(),
         {"The field \"Label\" may be at most 1024 bytes long."}},
        // The bound counts bytes: 512 two-byte letters fit, 1024 do not.
        {accents.substr(0, 1024), &defaultValidator(), {}},
        {accents, &defaultValidator(), {"The field \"Label\" may be at most 1024 bytes long."}},
        // The page's own check of the field speaks alone.
        {std::string(1025, 'x'), &portsOwnWords, {"The page's own words"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        edtest::Peer peer;
        auto o = thing("1.5", "3");
        const auto l = thingLayout();
        Written w = write({o.get()}, l);
        edtest::set(w.posted, "1val", c.text);
        edtest::post(w.posted);
        MessageList errors;
        MessageList warnings;
        PostedProperties properties;
        process_validate(errors, warnings, cgi::pagepath(), {o.get()}, "", properties, *c.validator,
                         &l);
        // Compares the whole list, so a second message next to the expected one fails as well.
        EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.end()), c.errors);
        EXPECT_TRUE(peer.sent().empty());
    }
    // A text of a list, and a property the layout does not label.
    PostedProperties listed(2);
    // One text over the bound is enough to refuse the list, though "a" is short. The layout has no
    // entry for "names", so the message falls back to the property's name.
    tql::encode(listed.front(), "names", 11, std::list<std::string>{"a", std::string(1025, 'b')});
    // Exactly at the bound, so this property must add no error of its own.
    tql::encode(listed.back(), "label", 6, std::string(1024, 'c'));
    MessageList errors;
    const auto l = thingLayout();
    refuse_overlong_texts(listed, &l, errors);
    EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.end()),
              std::vector<std::string>{"The field \"names\" may be at most 1024 bytes long."});
}

TEST(EditPage, ErrorItemsNameTheOtherObject) {
    edtest::Peer peer;
    // The lambda builds the vector in place because an initializer list would have to copy the
    // unique pointers, which cannot be copied.
    peer.answerSelect(0, [] {
        std::vector<std::unique_ptr<tqlquery::Object>> roots;
        roots.push_back(
            object("Domain", "1.9", "1", {prop("longLabel", 6, std::string("Lab <1>"))}));
        return roots;
    }());
    auto* list = new cgi::ulist;
    // The id between the braces is looked up with a select, and the label of the object found is
    // added to the item. The answer was queued beforehand as serial 0.
    addErrorItems(*list, "Name clash EXISTS{1.9}");
    const std::string html = edtest::renderPass(list, cgi::kBodyPass);
    // The label contains "<1>" to show that text from the server is escaped before it enters the
    // page.
    EXPECT_NE(html.find("That object is called : Lab &lt;1&gt;"), std::string::npos) << html;
    EXPECT_NE(html.find("Please go back and change the name"), std::string::npos);
    std::vector<const protocol::SelectReq*> selects;
    // This also empties the peer's list of requests, which the check for no further request below
    // depends on.
    auto keep = peer.drain(selects);
    EXPECT_EQ(selects.size(), 1u);

    // Not an id: the text stands, and nothing is asked.
    auto* plain = new cgi::ulist;
    // What stands between the braces starts like an id but goes on with a quote and more, so it
    // must not become part of a query.
    addErrorItems(*plain, R"(Bad EXISTS{1.9" } | Domain})");
    EXPECT_TRUE(peer.sent().empty());
    // Looks for the text up to the brace alone, as the quote after it is changed by escaping.
    EXPECT_NE(edtest::renderPass(plain, cgi::kBodyPass).find("Bad EXISTS{"), std::string::npos);
}

// The forms of an object judge the login once, before anything is shown:
// its capabilities for the object's class (a user's own object by capSelf
// too), then one select from the login's domain (1.2 below the root 1.1)
// for every object that is not a template.
TEST(EditPage, AnObjectTheLoginMayNotChangeIsNotFound) {
    // Two checks in a row: the capability first, and the select only if that passes. That is why a
    // missing capability expects no request even where the domain does hold the object, and why a
    // template, which has no place in the tree yet, passes without either.
    const struct {
        const char* what;
        const char* className;
        const char* id;
        uint32_t flags;
        std::vector<const char*> capabilities;
        bool inDomain;  // the select's answer holds the object
        bool asked;     // the select is sent
        bool allowed;
    } cases[] = {
        {"a domain below the login's", "Domain", "1.9", 0, {"capDomains"}, true, true, true},
        {"a domain above it", "Domain", "1.9", 0, {"capDomains"}, false, true, false},
        {"without the capability", "Domain", "1.9", 0, {"capNodes"}, true, false, false},
        {"a class no capability governs", "NodeView", "1.9", 0, {}, true, true, true},
        {"the user's own object by capSelf", "User", "1.3", 0, {"capSelf"}, true, true, true},
        {"another user by capSelf", "User", "1.8", 0, {"capSelf"}, true, false, false},
        {"a template", "Domain", "1.9", 2, {}, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        edtest::Peer peer;
        std::vector<protocol::Property> caps;
        // The user gets all four capabilities as properties, with just the listed ones true, so a
        // refusal comes from a false value and not from a missing property.
        for (const char* name : {"capDomains", "capNodes", "capUsers", "capSelf"}) {
            bool granted = false;
            for (const char* given : c.capabilities)
                granted = granted || std::string(given) == name;
            caps.push_back(edtest::prop(name, 1, granted));
        }
        const auto user = edtest::object("User", "1.3", "1", caps);
        cgi::setCurrentUser(user.get(), nullptr);
        // Stands for the login's own domain as the select returns it. Whether the edited object is
        // among its children is what decides the second check.
        auto domain = edtest::object("Domain", "1.2", "1", {});
        if (c.inDomain)
            domain->mutable_children().push_back(edtest::object(c.className, c.id, "1", {}));
        std::vector<std::unique_ptr<tqlquery::Object>> roots;
        roots.push_back(std::move(domain));
        // Queued in every case, also where no request is expected; the count of selects below
        // tells whether it was used.
        peer.answerSelect(0, std::move(roots));
        // The version differs from the one in the answer, 4 against 1, so the object has to be
        // recognised by its id.
        const auto edited = edtest::object(c.className, c.id, "4", {}, c.flags);
        bool allowed = true;
        try {
            // A refusal comes as an exception that says the object was not found, the same as for
            // an id that does not exist, so the page does not reveal which of the two it was.
            require_changeable({edited.get()});
        } catch (const errors::resultnotfound&) {
            allowed = false;
        }
        // Done before the checks, because a failed ASSERT leaves the test at once and the request
        // would keep a pointer to a user that is destroyed with this round.
        cgi::setCurrentUser(nullptr, nullptr);
        EXPECT_EQ(allowed, c.allowed);
        std::vector<const protocol::SelectReq*> selects;
        auto keep = peer.drain(selects);
        ASSERT_EQ(selects.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            // The search must start at the login's domain, so that an object elsewhere in the tree
            // is not found at all.
            const auto& rootIds = selects.front()->rootIds;
            EXPECT_EQ(std::vector<std::string>(rootIds.begin(), rootIds.end()),
                      std::vector<std::string>{"1.2"});
        }
    }
}

}  // namespace
