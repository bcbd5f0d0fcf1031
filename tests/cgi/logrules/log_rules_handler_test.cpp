// The log-rule editor against a scripted server: the stored rules as text,
// the save that parses, resolves forward checks and writes the rules anew,
// and the answers for a text that does not parse, an agent without forward
// checks and a destination that does not exist.
#include "cgi/logrules/log_rules_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/editor/edit_page.h"
#include "cgi/logrules/log_rule_parser.h"
#include "cgi/widgets/dialog.h"
#include "common/errors.h"
#include "tests/cgi/editor/editor_support.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

// The order is given apart from the place among the children, so a test can hand rules over
// unsorted. Status and decision use the numbers of the parser's items: 2 with 0 is written as
// alert log.
O rule(const std::string& id, uint32_t order, const std::string& regex, uint32_t status,
       uint32_t decision) {
    O r("LogCheckRule", id);
    r.version("v" + id);
    r.unsignedValue("order", order).text("logCheckRegex", regex);
    r.enumeration("logCheckStatus", 0x10016, status)
        .enumeration("logCheckLogDecision", 0x10017, decision);
    r.boolean("hasInherits", false);
    return r;
}

// Comments share one order sequence with the rules, which is how a comment keeps its place between
// them.
O comment(const std::string& id, uint32_t order, const std::string& text) {
    O c("LogCheckRuleComment", id);
    c.version("v" + id)
        .unsignedValue("order", order)
        .text("text", text)
        .boolean("hasInherits", false);
    return c;
}

// Type 9 is the one the handler takes as a log check; another type, such as 3, gets no rules
// field.
std::unique_ptr<tqlquery::Object> logCheck(std::vector<O> children, uint32_t type = 9) {
    O check("Check", "1.40");
    check.version("v1").enumeration("checkType", 0x10012, type);
    for (O& c : children) check.child(std::move(c));
    return std::make_unique<tqlquery::Object>(*check.take());
}

// A source stands for the object the rules are inherited from. Left null, the edited check has
// rules of its own.
working_objs_t edited(std::unique_ptr<tqlquery::Object> object,
                      std::unique_ptr<tqlquery::Object> source = nullptr) {
    working_objs_t objects;
    objects.objects.push_back(working_obj_t{std::move(object), std::move(source)});
    return objects;
}

// The name must equal the key under which the tests post the rule text; otherwise the handler
// would not find that text.
FieldContext context() {
    FieldContext field;
    field.name = "2val";
    field.label = "Rules";
    return field;
}

// The way from the session's domain 1.2 to node 1.30 and its forward group.
void answerHolder(edtest::Peer& peer, int32_t serial) {
    O node("Node", "1.30");
    O domain("Domain", "1.2");
    domain.child(std::move(node));
    std::vector<std::unique_ptr<tqlquery::Object>> roots;
    roots.push_back(std::make_unique<tqlquery::Object>(*domain.take()));
    peer.answerSelect(serial, std::move(roots));
}

// Without the group the node comes back bare and checks is not used. With it, the forward checks
// sit three groups deep, 1.33 over 1.34 over 1.35, and 1.35 is the parent expected for a newly
// created check. The tree is built from the inside out, as each object is moved into its parent
// once its own children are in.
void answerForward(edtest::Peer& peer, int32_t serial, bool withGroup,
                   const std::vector<std::pair<std::string, std::string>>& checks) {
    O node("Node", "1.30");
    if (withGroup) {
        O forward("CheckGroup", "1.35");
        for (const auto& [id, name] : checks) {
            O c("Check", id);
            c.text("agentId", name);
            forward.child(std::move(c));
        }
        O log("CheckGroup", "1.34");
        log.child(std::move(forward));
        O agent("CheckGroup", "1.33");
        agent.child(std::move(log));
        node.child(std::move(agent));
    }
    std::vector<std::unique_ptr<tqlquery::Object>> roots;
    roots.push_back(std::make_unique<tqlquery::Object>(*node.take()));
    peer.answerSelect(serial, std::move(roots));
}

// Knows the kinds select, create and delete. Another word matches nothing and gives 0, so a
// misspelt kind would make an expectation of zero pass.
size_t count(edtest::Peer& peer, const char* kind) {
    size_t n = 0;
    for (const auto& message : peer.sent()) {
        const auto* request = dynamic_cast<const protocol::Request*>(message.get());
        if (request == nullptr) continue;
        const std::string k = kind;
        if ((k == "select" && dynamic_cast<const protocol::SelectReq*>(request->req.get())) ||
            (k == "create" && dynamic_cast<const protocol::CreateReq*>(request->req.get())) ||
            (k == "delete" && dynamic_cast<const protocol::EraseReq*>(request->req.get()))) {
            ++n;
        }
    }
    return n;
}

// The posted form lives outside the fixture, so it is emptied before and after each test to keep
// one test's fields from reaching the next. Registration has to come first because handler()
// dereferences the lookup result without a check. Each test has its own peer, whose request
// serials start at 0; the scripted answers are tied to these numbers, so an added or reordered
// request shifts them.
class LogRules : public ::testing::Test {
  protected:
    void SetUp() override {
        logrules::registerLogRulesHandler();
        edtest::post({});
    }
    void TearDown() override { edtest::post({}); }
    ChildObjectHandler& handler() { return *ChildObjectHandler::findByName("LogRules"); }
    edtest::Peer peer;
};

// The rules are handed over with orders 2, 0, 3 and 1 and have to come out as 0 to 3. As none of
// the children is a comment, the example text goes in front of them.
TEST_F(LogRules, StoredRulesAsText) {
    std::vector<O> children;
    O moved = rule("1.51", 2, "'x'", 0, 2);
    moved.ref("destination", "1.60");
    children.push_back(std::move(moved));
    children.push_back(rule("1.50", 0, "'^Error'", 2, 0));
    O gone = rule("1.52", 3, "'y'", 0, 3);
    gone.ref("destination", "1.61");
    children.push_back(std::move(gone));
    children.push_back(rule("1.53", 1, "'^Info'", 0, 1));
    O popup("Check", "1.60");
    popup.text("agentId", "it's");
    std::vector<std::unique_ptr<tqlquery::Object>> found;
    found.push_back(std::make_unique<tqlquery::Object>(*popup.take()));
    // This answer holds 1.60 but not 1.61, so the first destination is written as the check's
    // quoted name and the second as the marker for a deleted one.
    peer.answerSelect(0, std::move(found));
    const auto [text, own] = logrules::logRulesText(*logCheck(std::move(children)));
    EXPECT_TRUE(own);
    EXPECT_EQ(text, logrules::exampleText() +
                        "'^Error': alert log;\n'^Info': ok quiet;\n'x': moveto 'it''s';\n"
                        "'y': copyto <deleted forward LogCheck>;\n");
    // The example is 21 comment lines and one empty line.
    std::vector<LogRuleItem> items;
    std::vector<LogRuleError> errors;
    // The example stands in the same text as the rules, so it has to parse as well; its empty line
    // gives no item.
    ASSERT_TRUE(LogRuleParser::parse(logrules::exampleText(), items, errors));
    EXPECT_EQ(items.size(), 21u);
    EXPECT_EQ(items[0].text, " This is an example of five log rules suitable ");

    // With a comment the example stays away; nothing to look up.
    std::vector<O> noted;
    // The comment is handed over first but has order 1, so it is written second. Its leading blank
    // is part of the stored text, and the writer adds just the # sign.
    noted.push_back(comment("1.54", 1, " note"));
    noted.push_back(rule("1.55", 0, "'^Error'", 2, 0));
    EXPECT_EQ(logrules::logRulesText(*logCheck(std::move(noted))).first,
              "'^Error': alert log;\n# note\n");
}

TEST_F(LogRules, OnlyLogChecksGetTheField) {
    const working_objs_t objects = edited(logCheck({}, 3));
    FieldRows rows;
    FieldRows hidden;
    handler().createFields(rows, hidden, objects, context(), edtest::entry("rules", "Rules"),
                           false);
    EXPECT_TRUE(rows.empty());
    // The posted text would not parse, so the empty error list shows that it is not even read for
    // a check of another type.
    edtest::post({{"2val", "nonsense"}});
    MessageList errors;
    EXPECT_FALSE(handler().validate(errors, objects, context()));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(LogRules, ATextThatDoesNotParseIsReportedWithItsLine) {
    const working_objs_t objects = edited(logCheck({}));
    edtest::post({{"2val", "'a': ok;\n'x': moveto '<deleted forward LogCheck>\n"}});
    MessageList errors;
    // The return value is false here as it is in the successful cases, so the outcome has to be
    // read from the error list.
    EXPECT_FALSE(handler().validate(errors, objects, context()));
    EXPECT_EQ(errors, (MessageList{"Parse error in \"\": Unterminated character string"}));
    // The parser skips the line end while looking for the semicolon, so this error is found at the
    // very end of the text.
    edtest::post({{"2val", "'a': ok\n"}});
    errors.clear();
    handler().validate(errors, objects, context());
    EXPECT_EQ(errors, (MessageList{"Parse error in \"\": ';' expected"}));
    // Parsing comes before the lookup of forward checks: a text with an error costs no request.
    EXPECT_TRUE(peer.sent().empty());
}

// Saving does not compare old and new: '^Error' is the same before and after, yet it is deleted
// and created again. The new items are numbered 0, 1, 2 in the order of the text, comments
// included, and the EnumCheckTagRule child is left alone.
TEST_F(LogRules, SaveDeletesAndCreatesInOrder) {
    std::vector<O> children;
    children.push_back(rule("1.50", 0, "'^Error'", 2, 0));
    children.push_back(comment("1.51", 1, " old"));
    children.push_back(O("EnumCheckTagRule", "1.52"));
    working_objs_t objects = edited(logCheck(std::move(children)));
    edtest::post({{"2val", "'^Error': alert log;\r\n# note\r\n'x': moveto 'Popup';\n"}});
    // Serials 0 and 1 belong to validate(), which first finds the node holding the check and then
    // reads its forward checks. This happens because one rule has a destination.
    answerHolder(peer, 0);
    answerForward(peer, 1, true, {{"1.70", "Popup"}});
    MessageList errors;
    EXPECT_FALSE(handler().validate(errors, objects, context()));
    EXPECT_TRUE(errors.empty());
    // validate() leaves the names it resolved here, with their ids. The rule created by apply()
    // carries destination=1.70 from that step, so apply() depends on validate() having run before.
    EXPECT_EQ(logrules::forwardDestinations().at("Popup"), "1.70");

    // Requests 2 and 3 delete the old rule and the old comment, and 4 to 6 create the three new
    // items.
    for (int i = 2; i < 4; ++i) peer.answer(i, new protocol::EraseResp);
    for (int i = 4; i < 7; ++i) peer.answerCreate(i, "1.8" + std::to_string(i));
    handler().apply(errors, objects, context());
    EXPECT_TRUE(errors.empty());
    std::vector<std::string> written;
    for (const auto& message : peer.sent()) {
        const auto* request = dynamic_cast<const protocol::Request*>(message.get());
        if (request == nullptr) continue;
        if (const auto* d = dynamic_cast<const protocol::EraseReq*>(request->req.get())) {
            written.push_back("delete " + d->id);
        } else if (const auto* c = dynamic_cast<const protocol::CreateReq*>(request->req.get())) {
            std::string line = "create " + c->className;
            // Order, expression, text and destination are recorded with their values. Status and
            // decision are recorded by name alone, so the list below proves that they are sent,
            // not what they hold.
            for (const auto& p : c->properties) {
                line += " " + p->name;
                if (p->name == "order") {
                    uint32_t order = 0;
                    tql::decode(*p, p->type, order);
                    line += "=" + std::to_string(order);
                } else if (p->name == "destination" || p->name == "logCheckRegex" ||
                           p->name == "text") {
                    std::string value;
                    tql::decode(*p, p->type, value);
                    line += "=" + value;
                }
            }
            written.push_back(line);
        }
    }
    EXPECT_EQ(written, (std::vector<std::string>{
                           "delete 1.50", "delete 1.51",
                           "create LogCheckRule order=0 logCheckRegex='^Error' logCheckStatus "
                           "logCheckLogDecision",
                           "create LogCheckRuleComment order=1 text= note",
                           "create LogCheckRule order=2 logCheckRegex='x' logCheckStatus "
                           "logCheckLogDecision destination=1.70"}));
    // The other children of the check stay.
    ASSERT_EQ(objects.objects.front().object->children().size(), 1u);
}

// The node is found but has no forward group, so there is no parent under which a check could be
// created. The user gets an error instead of a confirmation page.
TEST_F(LogRules, AnAgentWithoutForwardChecksCannotForward) {
    const working_objs_t objects = edited(logCheck({}));
    edtest::post({{"2val", "'x': moveto 'Popup';"}});
    answerHolder(peer, 0);
    answerForward(peer, 1, false, {});
    MessageList errors;
    EXPECT_FALSE(handler().validate(errors, objects, context()));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().rfind("The agent does not support forward LogChecks.", 0), 0u);
    EXPECT_EQ(count(peer, "create"), 0u);
}

TEST_F(LogRules, AMissingDestinationAsksFirstAndThenCreatesIt) {
    const working_objs_t objects = edited(logCheck({}));
    edtest::post({{"2val", "'x': copyto 'Audit';"}});
    answerHolder(peer, 0);
    answerForward(peer, 1, true, {{"1.70", "Popup"}});
    MessageList errors;
    // The question to the user leaves validate() as an exception carrying the page. A normal
    // return would mean that the unknown name went through without being asked about.
    try {
        handler().validate(errors, objects, context());
        ADD_FAILURE() << "no confirmation page";
    } catch (const AlternateConfirmPage& page) {
        const std::string html = edtest::renderPass(page.dialog, cgi::kBodyPass);
        EXPECT_NE(html.find("Unknown forward LogChecks"), std::string::npos) << html;
        EXPECT_NE(html.find("LogCheck named &quot;Audit&quot;"), std::string::npos) << html;
        EXPECT_NE(html.find("logcheck_Audit"), std::string::npos) << html;
        EXPECT_NE(html.find("Use existing check &#39;Popup&#39; instead"), std::string::npos)
            << html;
    }
    // The error is added before the page is thrown, so the list holds it although validate() did
    // not return.
    EXPECT_EQ(errors, (MessageList{"No forward LogCheck named \"Audit\""}));

    // The answer of that page: create it.
    edtest::post({{"2val", "'x': copyto 'Audit';"},
                  {"submitted", "log_creation"},
                  {"logcheck_Audit", "create"}});
    // The serials go on from the first round: the node and its checks are looked up again as 2 and
    // 3, and the create request is number 4.
    answerHolder(peer, 2);
    answerForward(peer, 3, true, {{"1.70", "Popup"}});
    peer.answerCreate(4, "1.71");
    errors.clear();
    EXPECT_FALSE(handler().validate(errors, objects, context()));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(logrules::forwardDestinations().at("Audit"), "1.71");
    std::vector<const protocol::CreateReq*> creates;
    // Bare pointers are collected here, so the result of drain() is kept in a variable until they
    // have been read.
    auto held = peer.drain(creates);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0]->className, "Check");
    EXPECT_EQ(creates[0]->parentId, "1.35");

    // A posted id that is not one of the node's forward checks is refused.
    edtest::post({{"2val", "'x': copyto 'Audit';"},
                  {"submitted", "log_creation"},
                  {"logcheck_Audit", "1.999"}});
    // The answers list 1.70 and nothing else, so the posted 1.999 cannot be a choice the page
    // offered. No page is thrown this time; the error alone reports it.
    answerHolder(peer, 5);
    answerForward(peer, 6, true, {{"1.70", "Popup"}});
    errors.clear();
    handler().validate(errors, objects, context());
    EXPECT_EQ(errors, (MessageList{"No forward LogCheck named \"Audit\""}));
}

// With a source given, the posted '^Mine' is not stored: apply() deletes the own rule and creates
// nothing. The delete is request 0, so validate() sent none before it.
TEST_F(LogRules, InheritedRulesReplaceTheOwnOnes) {
    std::vector<O> children;
    children.push_back(rule("1.50", 0, "'^Error'", 2, 0));
    working_objs_t objects = edited(logCheck(std::move(children)), logCheck({}));
    edtest::post({{"2val", "'^Mine': warn;"}});
    MessageList errors;
    EXPECT_FALSE(handler().validate(errors, objects, context()));
    peer.answer(0, new protocol::EraseResp);
    handler().apply(errors, objects, context());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(count(peer, "delete"), 1u);
    EXPECT_EQ(count(peer, "create"), 0u);
}

}  // namespace
