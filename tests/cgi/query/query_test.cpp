// query.cgi in-process: the tag reader's errors and accepted forms, the
// translation of requests into one select text, the answer writer's
// markup, and the answer road over a scripted session.
#include "cgi/query/query.h"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/metainfo.h"
#include "cgi/result_object.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

// The query text of a body, or "!" and the error text.
std::string translate(const std::string& body) {
    std::istringstream in(body);
    // Catching the base class turns every kind of refusal into text, so one table can list errors
    // beside translations. A select starts with a class name, so the leading "!" can't be taken
    // for part of one.
    try {
        return querycgi::parseQuery(in);
    } catch (const error::Exception& e) {
        return "!" + e.text();
    }
}

// The select for a check element with neither name nor id. One branch reaches a check below any
// groups, the other an accumulation below such a check. The condition active=true stands on the
// check in both, so it also governs which accumulations are found. The cases compare it byte for
// byte.
const char* const kAllChecks =
    "CheckGroup*[siblingName] > Check[siblingName, longLabel]{active=true} > ScoreInfo[status] | "
    "CheckGroup*[siblingName] > Check[siblingName, longLabel]{active=true} > "
    "CheckAccumulation[siblingName, longLabel] > ScoreInfo[status]";

struct Case {
    const char* body;
    std::string expected;
};

// The reader needs a character after the last bracket: the same domain element ends in "Unexpected
// end of input" without its newline and translates with it, so the accepted bodies here end in
// one. An unknown tag is reported by where it stands: at the top it is extra input, while inside a
// domain the reader was waiting for the end tag and says so.
TEST(QueryRequest, ReaderErrorsAndAcceptedForms) {
    // Entities are decoded before the value is quoted for the select, so &quot; arrives as a plain
    // quote and leaves as \" in the query text. A numeric reference such as &#38; is refused at
    // its "#", where the reader wants the semicolon.
    const Case cases[] = {
        {"", ""},
        {" \r\n\t ", ""},
        {"<domain name='Main'/>", "!Unexpected end of input"},
        {"<domain name='Main'/>\n", "Domain[name, treeLabel]{name = \"Main\"}"},
        {"<?xml version=\"1.0\"?>\n<domain/>\n", "!Expected >"},
        {"text\n", "!Expected <"},
        {"<domain name />\n", "!Expected ="},
        {"<domain name\n", "!Unexpected end of input"},
        {"<domain name=x\"y/>\n", "!Stray quote"},
        {"<domain name=\"a&copy;\"/>\n", "!Unrecognized xml entity: &copy;"},
        {"<domain name=\"a&#38;\"/>\n", "!Expected ;"},
        {"<domain name='Main'", "!Unexpected end of input"},
        {"<domain name='say \"hi\"'/>\n", "Domain[name, treeLabel]{name = \"say \\\"hi\\\"\"}"},
        {"<domain name=\"it's\"/>\n", "Domain[name, treeLabel]{name = \"it's\"}"},
        {"<domain name=\"a&amp;b&lt;&gt;&quot;&apos;\"/>\n",
         "Domain[name, treeLabel]{name = \"a&b<>\\\"'\"}"},
        {"<domain name=host1/>\n", "Domain[name, treeLabel]{name = \"host1\"}"},
        {"<domain name=host1 />\n", "Domain[name, treeLabel]{name = \"host1\"}"},
        {"<domain name=host1></domain>\n", "Domain[name, treeLabel]{name = \"host1\"}"},
        {"<domain/></domain>\n", "!Extra input at end of parsing"},
        {"<other/>\n", "!Extra input at end of parsing"},
        {"<domain><other/></domain>\n", "!Expected </domain>"},
        {"<domain><node></domain>\n", "!Expected </node>"},
        {"<check><node/></check>\n", "!Expected </check>"},
        {"<domain id='1.2; drop'/>\n", "!Malformed object id: \"1.2; drop\""},
        {"<check id='x'/>\n", "!Malformed object id: \"x\""},
    };
    for (const Case& c : cases) EXPECT_EQ(translate(c.body), c.expected) << c.body;
}

// A check's name is a path split at "^", and the last part may name a check or an accumulation, so
// a path of several parts gives two branches. For A^B^C they are groups A and B with check C, or
// group A with check B and accumulation C. A single part can only be a check and gives one branch.
// A "^" after a backslash belongs to the name, and an id makes the name ignored.
TEST(QueryRequest, TranslationOfElements) {
    // An empty name is still a condition: name='' asks for objects whose name is "", while a
    // missing attribute leaves the condition out altogether.
    const Case cases[] = {
        {"<domain id=\"1.5\" name=\"Main\"/>\n",
         "Domain[name, treeLabel]{id = \"1.5\", name = \"Main\"}"},
        {"<node/>\n", "Node[name, treeLabel]"},
        {"<node></node>\n", "Node[name, treeLabel]"},
        {"<node name=''/>\n", "Node[name, treeLabel]{name = \"\"}"},
        {"<domain/><node/>\n", "Domain[name, treeLabel] | Node[name, treeLabel]"},
        {"<domain name='D'><node name='n'/><check/></domain>\n",
         std::string("Domain[name, treeLabel]{name = \"D\"} > (Node[name, treeLabel]{name = "
                     "\"n\"} | ") +
             kAllChecks + ")"},
        {"<check/>\n", kAllChecks},
        {"<check name='C'/>\n",
         "Check[siblingName, longLabel]{active=true & siblingName=\"C\"} > ScoreInfo[status]"},
        {"<check name='A^B^C'/>\n",
         "CheckGroup[siblingName]{siblingName=\"A\"} > CheckGroup[siblingName]{siblingName=\"B\"} "
         "> Check[siblingName, longLabel]{active=true & siblingName=\"C\"} > ScoreInfo[status] | "
         "CheckGroup[siblingName]{siblingName=\"A\"} > Check[siblingName, longLabel]{active=true "
         "& siblingName=\"B\"} > CheckAccumulation[siblingName, longLabel]{siblingName=\"C\"} > "
         "ScoreInfo[status]"},
        {"<check name='G^a\\^b\"'/>\n",
         "CheckGroup[siblingName]{siblingName=\"G\"} > Check[siblingName, longLabel]{active=true "
         "& siblingName=\"a^b\\\"\"} > ScoreInfo[status] | Check[siblingName, "
         "longLabel]{active=true & siblingName=\"G\"} > CheckAccumulation[siblingName, "
         "longLabel]{siblingName=\"a^b\\\"\"} > ScoreInfo[status]"},
        {"<check id='1.9' name='ignored'></check>\n",
         "CheckGroup*[siblingName] > Check[siblingName, longLabel]{active=true & id=\"1.9\"} > "
         "ScoreInfo[status] | CheckGroup*[siblingName] > Check[siblingName, "
         "longLabel]{active=true} > CheckAccumulation[siblingName, longLabel]{id=\"1.9\"} > "
         "ScoreInfo[status]"},
    };
    for (const Case& c : cases) EXPECT_EQ(translate(c.body), c.expected) << c.body;
}

TEST(QueryRequest, NestingIsBounded) {
    // The tags are balanced and the closing newline is present, so depth is the one thing that can
    // make such a body fail.
    auto nested = [](int levels) {
        std::string body;
        for (int i = 0; i < levels; ++i) body += "<node>";
        for (int i = 0; i < levels; ++i) body += "</node>";
        return body + "\n";
    };
    // The 22 characters are the first step and the blank after it, which shows both that no error
    // came back and that the select goes on to a second step.
    EXPECT_EQ(translate(nested(64)).substr(0, 22), "Node[name, treeLabel] ");
    EXPECT_EQ(translate(nested(65)), "!Nesting too deep");
    // A flood of levels must end in the same error as one level too many, so that depth is never
    // left to the stack.
    EXPECT_EQ(translate(nested(100000)), "!Nesting too deep");
}

// Each element costs many times its text in the select: the count of
// elements and the select's size are bounded, well below the body's.
TEST(QueryRequest, WhatOneRequestAsksIsBounded) {
    // The name goes into the body as it is, between single quotes, so callers may pass only text
    // without quotes or markup.
    auto checks = [](std::size_t n, const std::string& name) {
        std::string body;
        for (std::size_t i = 0; i < n; ++i) body += "<check name='" + name + "'/>";
        return body + "\n";
    };
    EXPECT_EQ(translate(checks(1000, "c")).substr(0, 10), "Check[sibl");
    EXPECT_EQ(translate(checks(1001, "c")), "!Request asks for too much: more than 1000 elements");
    // The enclosing node counts as an element too: 1 + 1000 makes 1001, one over the bound,
    // although the same checks alone are accepted above.
    EXPECT_EQ(translate("<node>" + checks(1000, "c") + "</node>\n"),
              "!Request asks for too much: more than 1000 elements");
    // Few elements with long names: the select is what is bounded.
    EXPECT_EQ(translate(checks(20, std::string(100000, 'n') + "^" + std::string(100000, 'm'))),
              "!Request asks for too much: a select of more than 1048576 bytes");
    // Names of one part appear once each in the select, so eight of them give 960000 bytes and the
    // ninth passes 1048576. The names have to stay within kMaxFieldBytes, or the error for a
    // single field would come first.
    EXPECT_EQ(translate("<domain>" + checks(10, std::string(120000, 'n')) + "</domain>\n"),
              "!Request asks for too much: a select of more than 1048576 bytes");
}

// One name or value is bounded as it is read, wherever it stands: at the
// bound it is taken, one byte more is refused before the rest is read.
TEST(QueryRequest, OneNameOrValueIsBoundedAsItIsRead) {
    const std::size_t bound = querycgi::kMaxFieldBytes;
    const std::string refused = "!Request asks for too much: a name or value of more than " +
                                std::to_string(bound) + " bytes";
    // The two texts differ by one byte, which pins the bound itself as allowed. Both come from the
    // constant, so the cases follow it when it changes.
    const std::string at(bound, 'n'), over(bound + 1, 'n');
    const struct {
        const char* what;
        std::string body;
        std::string expected;  // the start of the query text, or the error
    } cases[] = {
        {"a quoted value at the bound", "<domain name='" + at + "'/>\n",
         "Domain[name, treeLabel]{name = \"" + at.substr(0, 10)},
        {"an unquoted value at the bound", "<domain name=" + at + "/>\n",
         "Domain[name, treeLabel]{name = \"" + at.substr(0, 10)},
        {"a quoted value over it", "<domain name='" + over + "'/>\n", refused},
        {"an unquoted value over it", "<domain name=" + over + " />\n", refused},
        {"a quoted value over it never closed", "<domain name='" + over, refused},
        {"a tag name over it", "<" + over + "/>\n", refused},
        {"an end tag's name over it", "<domain></" + over + ">\n", refused},
        {"an attribute name over it", "<domain " + over + "='x'/>\n", refused},
    };
    // Only the start is compared, which keeps the rows at the bound short. The row that is never
    // closed shows when the check happens: were the value read to its end first, the answer would
    // be "Unexpected end of input".
    for (const auto& c : cases)
        EXPECT_EQ(translate(c.body).substr(0, c.expected.size()), c.expected) << c.what;
}

// What a request body gives its reader: the whole of it, read through.
std::string readBody(std::istream& in, const char* contentLength) {
    // The length is passed as text, the way CONTENT_LENGTH carries it, and a null pointer stands
    // for a variable that is not set.
    querycgi::RequestBody body(in, contentLength);
    return std::string(std::istreambuf_iterator<char>(&body), std::istreambuf_iterator<char>());
}

TEST(QueryRequest, BodyIsReadByItsLength) {
    std::istringstream in("<node/>\nrest that is never read");
    EXPECT_EQ(readBody(in, "8"), "<node/>\n");
    // One stream serves three reads, and their order matters: a missing length and a malformed one
    // must take nothing from it, or the last read would no longer find "abc" whole.
    std::istringstream again("abc");
    EXPECT_EQ(readBody(again, nullptr), "");
    EXPECT_EQ(readBody(again, "12x"), "");
    EXPECT_EQ(readBody(again, "10"), "abc");  // a short body is what arrived
    std::istringstream big("x");
    try {
        (void)readBody(big, "16777217");
        ADD_FAILURE() << "no error";
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.text(), "Request body too large");
    }
    // This length has more digits than 64 bits can hold. It must be refused as well, not wrap
    // round to a small number that looks acceptable.
    EXPECT_THROW((void)readBody(big, "99999999999999999999999"), error::EParseError);
}

// A body larger than one block of its reading is read whole and parsed as
// it arrives, and what the parse left unread is drained to the length,
// never past it.
TEST(QueryRequest, BodyIsParsedAsItIsReadAndDrainedToItsLength) {
    std::string names;
    // Forty values of 5000 bytes make a body of over 200000 bytes, while each single value stays
    // below the bound for one field.
    for (int i = 0; i < 40; ++i)
        names += " a" + std::to_string(i) + "='" + std::string(5000, 'v') + "'";
    const std::string body = "<check name='c'" + names + "/>\n";
    std::istringstream in(body + "<node/>\nnext");
    // The text of the length is a temporary that ends with this statement, so its pointer is good
    // only while the body is being constructed.
    querycgi::RequestBody input(in, std::to_string(body.size()).c_str());
    std::istream stream(&input);
    std::istringstream whole(body);
    const std::string expected = querycgi::parseQuery(whole);
    // Both sides of the next comparison come from the same parser, so this first makes sure that
    // the expected text is a real translation carrying the name.
    EXPECT_NE(expected.find("siblingName=\"c\""), std::string::npos) << expected;
    EXPECT_EQ(querycgi::parseQuery(stream), expected);
    // Reading from the underlying stream shows where the body stopped. Had it fetched even one
    // byte beyond its length to fill a block, "<node/>" would arrive without its start.
    std::string next;
    in >> next;
    EXPECT_EQ(next, "<node/>");
    std::istringstream refused("<" + std::string(querycgi::kMaxFieldBytes + 1, 'n') + "/>\n" +
                               std::string(200000, ' ') + "after");
    // The element takes kMaxFieldBytes + 5 bytes: the opening bracket, the name of kMaxFieldBytes
    // + 1, the slash, the closing bracket and the newline. With the 200000 blanks the length ends
    // right before "after".
    querycgi::RequestBody rest(refused,
                               std::to_string(querycgi::kMaxFieldBytes + 5 + 200000).c_str());
    std::istream partly(&rest);
    EXPECT_THROW((void)querycgi::parseQuery(partly), error::EParseError);
    rest.drain();
    std::string after;
    // A drain that ran one byte past the length would leave "fter" here.
    refused >> after;
    EXPECT_EQ(after, "after");
}

// A domain, one node, the group Disk with the check C and its accumulation
// X, and a check without a status whose accumulation has one.
O scoreInfo(uint32_t status) {
    O s("ScoreInfo", "");
    // The type 0x10005 ties this value to the table in enumerationRoot; in decimal it is the 65541
    // that the error for an unknown value names.
    s.enumeration("status", 0x10005, status);
    return s;
}

// The tree is built from the leaves up, so each object has its texts and children before it is
// handed to its parent. A status sits in a ScoreInfo child, not in the check itself, so the writer
// has to look one level down for it.
O answerTree() {
    O accumulation("CheckAccumulation", "1.13");
    accumulation.text("siblingName", "X").text("longLabel", "Sum").child(scoreInfo(12));
    O check("Check", "1.12");
    check.text("siblingName", "C").text("longLabel", "Drive <C> & more").child(scoreInfo(1));
    check.child(accumulation);
    O group("CheckGroup", "1.11");
    group.text("siblingName", "Disk").child(check);
    // No ScoreInfo is attached here, so this check gets no line of its own: its id 1.14 is absent
    // from the expected answer, and only its accumulation 1.15 appears.
    O bare("Check", "1.14");
    O barePart("CheckAccumulation", "1.15");
    barePart.text("siblingName", "Y").text("longLabel", "Y\tsum").child(scoreInfo(13));
    // The "^" in this name must come out as a\^b in the written path, or it would read as a
    // separator between two parts.
    bare.text("siblingName", "a^b").text("longLabel", "none").child(barePart);
    O node("Node", "1.10");
    node.text("name", "host\"1").text("treeLabel", "Host 1").child(group).child(bare);
    O domain("Domain", "1.1");
    domain.text("name", "Main").text("treeLabel", "Main domain").child(node);
    return domain;
}

O enumerationRoot() {
    O values("Enumeration");
    values.unsignedValue("type", 0x10005);
    // The position is the status value: 1 is Good, 12 is Warning and 13 is Alert, the three that
    // answerTree uses. The loop below runs to 14, the number of words, and the two have to change
    // together.
    const char* words[] = {"NA", "Good", "", "", "",        "",        "",
                           "",   "",     "", "", "Unknown", "Warning", "Alert"};
    for (uint32_t v = 0; v < 14; ++v) {
        O value("EnumerationValue");
        value.unsignedValue("value", v).text("text", words[v]);
        values.child(value);
    }
    O root("");
    root.child(values);
    return root;
}

// The serial is the number of the request that this answer belongs to, counted from 0 over the
// session. The root is given up through take(), so the caller's object is spent afterwards, and
// the response is handed to the peer and not deleted here.
void answerSelect(test::MemoryPeer& peer, int32_t serial, O&& root) {
    auto* answer = new protocol::SelectResp;
    answer->objects.emplace_back(root.take());
    peer.answer(serial, answer);
}

const char* const kHeader =
    "Content-Type: text/xml; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

TEST(QueryAnswer, WritesTheTreeAndAppendsFailures) {
    test::MemoryPeer peer;
    // The status names are loaded on first need and kept for the run.
    answerSelect(peer, 0, answerTree());
    // The first status makes the writer ask for the table, which uses up serial 1, so the next
    // select is number 2. A second load would shift all the serials scripted further down.
    answerSelect(peer, 1, enumerationRoot());
    std::ostringstream out;
    // The answers are scripted, so the query text doesn't select anything here; it has to parse,
    // and it is echoed when something fails.
    querycgi::answerQuery(*peer.session, "Domain", out);
    // The group has no element of its own and only lends its name to the paths below it. An
    // accumulation is written beside its check, not inside it, with a path one part longer:
    // Disk^C, then Disk^C^X.
    EXPECT_EQ(out.str(), std::string(kHeader) +
                             "<domain name=\"Main\" label=\"Main domain\" id=\"1.1\">\r\n"
                             "  <node name=\"host&quot;1\" label=\"Host 1\" id=\"1.10\">\r\n"
                             "    <check name=\"Disk^C\" label=\"Drive &lt;C&gt; &amp; more\" "
                             "id=\"1.12\" status=\"Good\"/>\r\n"
                             "    <check name=\"Disk^C^X\" label=\"Sum\" id=\"1.13\" "
                             "status=\"Warning\"/>\r\n"
                             "    <check name=\"a\\^b^Y\" label=\"Y&#9;sum\" id=\"1.15\" "
                             "status=\"Alert\"/>\r\n"
                             "  </node>\r\n"
                             "</domain>\r\n");

    // No match below the root: one self-closed line; no top result: the
    // declaration alone.
    O lone("Domain", "1.1");
    lone.text("name", "Main").text("treeLabel", "M");
    answerSelect(peer, 2, std::move(lone));
    std::ostringstream single;
    querycgi::answerQuery(*peer.session, "Domain", single);
    EXPECT_EQ(single.str(),
              std::string(kHeader) + "<domain name=\"Main\" label=\"M\" id=\"1.1\"/>\r\n");
    // A response without objects is a valid answer, not a failure, so nothing follows the
    // declaration.
    peer.answer(3, new protocol::SelectResp);
    std::ostringstream none;
    querycgi::answerQuery(*peer.session, "Domain", none);
    EXPECT_EQ(none.str(), kHeader);

    // A status the table lacks (a known type is not loaded again) and an
    // unknown class end the answer where they happen; open elements stay
    // open.
    O odd("Domain", "1.1");
    odd.text("name", "M").text("treeLabel", "M");
    // Value 99 lies outside the table of 0 to 13 that was loaded with the first answer.
    O unknownStatus("Check", "1.2");
    unknownStatus.text("siblingName", "C").text("longLabel", "L").child(scoreInfo(99));
    odd.child(unknownStatus);
    answerSelect(peer, 4, std::move(odd));
    std::ostringstream failed;
    querycgi::answerQuery(*peer.session, "Domain > Check", failed);
    // The domain's start tag was finished because a child element followed. The check's tag is cut
    // off just before its status, where the lookup failed, and the error text runs on directly
    // after the id.
    EXPECT_EQ(failed.str(), std::string(kHeader) +
                                "<domain name=\"M\" label=\"M\" id=\"1.1\">\r\n"
                                "  <check name=\"C\" label=\"L\" id=\"1.2\""
                                "Exception: Value 99 not found in enum 65541\r\n"
                                "Query was: Domain > Check\r\n");

    O strange("Domain", "1.1");
    // Here the domain's own tag is left unfinished: the writer closes it only once it knows
    // whether an element follows, and the class Plan fails before that is settled.
    strange.text("name", "M").text("treeLabel", "M").child(O("Plan", "1.3"));
    answerSelect(peer, 5, std::move(strange));
    std::ostringstream unhandled;
    querycgi::answerQuery(*peer.session, "Domain", unhandled);
    EXPECT_EQ(unhandled.str(), std::string(kHeader) +
                                   "<domain name=\"M\" label=\"M\" id=\"1.1\""
                                   "Exception: Unhandled class: Plan\r\n"
                                   "Query was: Domain\r\n");
}

TEST(QueryAnswer, ServerRefusalAndBadQueryTextAreReported) {
    test::MemoryPeer peer;
    // Code 15 becomes the text "Access denied". The header is already out when the refusal
    // arrives, so the error follows it in the same answer.
    auto* refusal = new protocol::ErrorResp;
    refusal->code = 15;
    peer.answer(0, refusal);
    std::ostringstream out;
    querycgi::answerQuery(*peer.session, "Domain", out);
    EXPECT_EQ(out.str(),
              std::string(kHeader) + "Exception: Access denied\r\nQuery was: Domain\r\n");

    std::ostringstream bad;
    querycgi::answerQuery(*peer.session, "Domain{", bad);
    // This text fails in the parser, so no answer is scripted for it. The message is searched for,
    // not compared whole, because further text may follow the part checked here.
    EXPECT_NE(bad.str().find("\r\nException: Expected property name"), std::string::npos)
        << bad.str();
    EXPECT_NE(bad.str().find("Query was: Domain{\r\n"), std::string::npos);
}

}  // namespace
