// query.cgi against the real kelvun-socketio under kelvund, beside the real
// database, time-series and scheduler programs on a created database, over
// loopback: a posted request answered with the created domain, node and
// check, markup in names escaped, the request faults the program must
// refuse; and under the suite's own webserver a POST on a connection that
// stays open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "common/bignum.h"
#include "common/bignum_text.h"
#include "protocol/gui_protocol.h"
#include "tests/cgi/program_run.h"
#include "tests/support/served_stack.h"
#include "tests/websrv/webserver_harness.h"
#include "tql/value_codec.h"

namespace {

namespace fs = std::filesystem;

const char* const kPassword = "query-cgi";
// KELVUN_BIN_DIR comes from the build, so the tests run the program that was built with them.
const std::string kQuery = std::string(KELVUN_BIN_DIR) + "/query.cgi";

using servedstack::text;

const std::string kXmlHeader =
    "Content-Type: text/xml; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
// This header goes before the text of a refused body. The parse therefore has to be over before
// any header is written, since the XML header could not be taken back.
const std::string kPlainHeader =
    "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n";

class QueryServed : public servedstack::ServedTest {
  protected:
    // The order is fixed: the registry file needs the address of servers that are already running,
    // and the session id exists only once a session is open. The macro stops SetUp when a helper
    // fails, because a fatal failure inside a helper merely returns from that helper.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServers(kPassword, {"kelvun-scheduler"}));
        registry = servedstack::webRegistry("query-registry",
                                            "server_list = sz:" + serverAddress() + "\n");
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword));
        sessionId = security::toHexString(session->sessionId(), 0);
    }

    // An empty argument leaves its variable out, which is how the case without a method is made,
    // since an unset variable and an empty one are different things to the child. The child
    // inherits nothing, so even PATH has to be listed.
    std::vector<std::string> environment(const std::string& method, const std::string& length) {
        std::vector<std::string> env = {"QUERY_STRING=session_id=" + sessionId,
                                        "KELVUN_REGISTRY_DIR=" + registry, "PATH=/usr/bin:/bin"};
        if (!method.empty()) env.push_back("REQUEST_METHOD=" + method);
        if (!length.empty()) env.push_back("CONTENT_LENGTH=" + length);
        return env;
    }
    cgitest::RunResult post(const std::string& body) {
        return cgitest::runProgram({kQuery}, environment("POST", std::to_string(body.size())),
                                   body, 60);
    }

    std::string registry;
    std::string sessionId;
};

TEST_F(QueryServed, APostedRequestListsTheMatchingObjects) {
    const std::string domain =
        create(session->domainId(), "Domain", {text("name", "<script>x</script>\"'")});
    const std::string node = create(domain, "Node", {text("name", "web & <b>")});
    protocol::Property type;
    tql::encode(type, "remoteType", 0x10004, uint32_t{1});
    // The check is created under the node's id with ".0" appended, not under the node's id itself,
    // yet the requests below still find it as a check inside that node.
    const std::string check =
        create(node + ".0", "Check", {text("remoteName", "web1"), std::move(type)});

    // The first step is the session's root domain itself.
    const auto all = post("<domain><domain><node><check/></node></domain></domain>\n");
    EXPECT_EQ(all.status, 0) << all.err;
    // The header is asserted first, because the searches for missing text below would also succeed
    // on an empty answer.
    ASSERT_EQ(all.out.substr(0, kXmlHeader.size()), kXmlHeader) << all.out;
    EXPECT_EQ(all.out.find("<script>"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("<domain name=\"&lt;script&gt;x&lt;/script&gt;&quot;"),
              std::string::npos)
        << all.out;
    // Each level is indented by two blanks, so four of them place the node inside the second
    // domain.
    EXPECT_NE(all.out.find("\r\n    <node name=\"web &amp; &lt;b&gt;\""), std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find(" id=\"" + node + "\""), std::string::npos) << all.out;
    // A failure is appended to the answer after the header, so the text has to be searched for it
    // as well as the status being checked.
    EXPECT_EQ(all.out.find("Exception: "), std::string::npos) << all.out;

    // By id the check is found at any depth of groups, with its status word.
    const auto byId =
        post("<domain><domain><node><check id=\"" + check + "\"/></node></domain></domain>\n");
    EXPECT_EQ(byId.status, 0) << byId.err;
    EXPECT_EQ(byId.out.find("Exception: "), std::string::npos) << byId.out;
    EXPECT_NE(byId.out.find("<check name=\""), std::string::npos) << byId.out;
    // Only the start of the status attribute is compared, since the word in it depends on what the
    // running servers have made of the new check.
    EXPECT_NE(byId.out.find(" id=\"" + check + "\" status=\""), std::string::npos) << byId.out;
}

TEST_F(QueryServed, BadRequestsGetOneTextAnswer) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string input;
        std::string header;
        std::string body;
    };
    // One byte over 16 MiB. Only the variable claims this size: the input sent with it is the
    // short valid request, so the refusal has to come from the length alone.
    const std::string tooLarge = std::to_string(16u * 1024 * 1024 + 1);
    const std::string valid = "<domain/>\n";
    // The valid request is 10 bytes long, so a length of 9 cuts just its newline, and the reader
    // then misses the character it needs after the last bracket. In the last row the id tries to
    // close its condition and add a branch to the select; it is refused as an id before it reaches
    // the query text.
    const Case cases[] = {
        {"a GET", environment("GET", ""), "",
         "content-type: text/html\r\nCache-Control: no-cache\r\n\r\n",
         "This script supports only POST request method"},
        {"no method", environment("", ""), "",
         "content-type: text/html\r\nCache-Control: no-cache\r\n\r\n",
         "This script supports only POST request method"},
        {"a body cut after its last bracket", environment("POST", "9"), valid, kPlainHeader,
         "Error parsing query: Unexpected end of input\r\n"},
        {"a length beyond what arrives", environment("POST", "200"), "<domain", kPlainHeader,
         "Error parsing query: Unexpected end of input\r\n"},
        {"an oversized length", environment("POST", tooLarge), valid, kPlainHeader,
         "Error parsing query: Request body too large\r\n"},
        {"a declaration", environment("POST", "30"), "<?xml version=\"1.0\"?>\n<domain/>\n",
         kPlainHeader, "Error parsing query: Expected >\r\n"},
        {"an unknown element", environment("POST", "7"), "<bad/>\n", kPlainHeader,
         "Error parsing query: Extra input at end of parsing\r\n"},
        {"an id that is no id", environment("POST", "25"), "<check id='1 } | Node'/>\n",
         kPlainHeader, "Error parsing query: Malformed object id: \"1 } | Node\"\r\n"},
    };
    for (const Case& c : cases) {
        const auto run = cgitest::runProgram({kQuery}, c.env, c.input, 60);
        // A refused request is still an answered one: the program exits with 0 and the fault is
        // told only in the body.
        EXPECT_EQ(run.status, 0) << c.what << run.err;
        EXPECT_EQ(run.out, c.header + c.body) << c.what;
    }

    // Only Content-Length bytes are read: what follows stays unread.
    const std::string flood(1 << 20, ' ');
    // The length covers exactly the 10 bytes of the request, and the 1 MiB of blanks after it is
    // more than a pipe usually holds. A program that read to the end of its input would take them
    // all and leave nothing unread.
    const auto padded =
        cgitest::runProgram({kQuery}, environment("POST", "10"), valid + flood, 60);
    EXPECT_EQ(padded.status, 0) << padded.err;
    EXPECT_EQ(padded.out.substr(0, kXmlHeader.size()), kXmlHeader) << padded.out;
    EXPECT_GT(padded.unread, 0u);
}

// Under the suite's webserver a client posts with Content-Length and keeps
// its side open: the answer comes without the end of the body's stream.
class QueryWebserver : public QueryServed {};

TEST_F(QueryWebserver, APostOnAnOpenConnectionIsAnswered) {
    create(session->domainId(), "Domain", {text("name", "Branch")});
    webtest::Site site;
    // The program is copied into the site's own CGI directory, and the registry reaches it through
    // the environment given to the webserver below, as the fixture's environment() isn't used on
    // this road.
    fs::copy_file(kQuery, site.cgi + "query.cgi");
    webtest::Server web(site, {"time_out = 60"}, {"KELVUN_REGISTRY_DIR=" + registry});
    webtest::Client client(web.port());
    const std::string body = "<domain>\n  <domain name=\"Branch\"/>\n</domain>\n";
    // HTTP/1.1 keeps the connection open unless told otherwise, and no such header is sent, so the
    // program gets no end of input after the body and has to stop at Content-Length.
    ASSERT_TRUE(client.send("POST /query.cgi?session_id=" + sessionId +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    webtest::Client::Response response;
    ASSERT_TRUE(client.read(response, 20)) << web.log();
    EXPECT_NE(response.statusLine.find(" 200"), std::string::npos) << response.statusLine;
    EXPECT_EQ(webtest::header(response, "Content-Type"), "text/xml; charset=UTF-8");
    EXPECT_NE(response.body.find("<domain name=\"Branch\""), std::string::npos) << response.body;
    // The request stops at the inner domain, so nothing below it may be listed.
    EXPECT_EQ(response.body.find("<node"), std::string::npos) << response.body;
    EXPECT_EQ(web.stop(), 0);
}

}  // namespace
