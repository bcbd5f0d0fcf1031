// The plain-text and minimal-HTML overviews against a scripted server: the
// exact output of both for one tree, the applet page, and the arguments and
// the server checked before any connection is made.
#include "cgi/overview/text_overview.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "cgi/index/road.h"
#include "common/errors.h"
#include "protocol/messages_query.h"
#include "tests/cgi/memory_peer.h"
#include "tests/cgi/object_builder.h"

namespace {

using test::O;

// Shared by the status properties built below and by the "type" of the Enumeration in
// statusNames(). The two have to agree for a number such as 13 to be printed as Alert.
constexpr uint32_t kStatus = 0x10005;

// Scripts a select response with a single root object for the request numbered serial. The writers
// run on the test's own thread, so each answer must be in place before the writer is called.
void answer(test::MemoryPeer& peer, int32_t serial, O&& root) {
    auto* response = new protocol::SelectResp;
    response->objects.emplace_back(root.take());
    peer.answer(serial, response);
}

// The three values come out in argument order, as N, C and A in the plain text and as netstatus,
// checkinstatus and agentstatus in the HTML. For example, (1, 12, 99) reads OK, Warning and an
// unknown value once statusNames() is applied.
O statusInfo(uint32_t network, uint32_t checkin, uint32_t system) {
    O info("StatusInfo", "");
    info.enumeration("network", kStatus, network)
        .enumeration("checkin", kStatus, checkin)
        .enumeration("system", kStatus, system);
    return info;
}

O score(uint32_t status) {
    O s("ScoreInfo", "");
    s.enumeration("status", kStatus, status);
    return s;
}

// Sets longLabel, which the plain text prints for a check. The HTML test builds its checks by hand
// because that output shows treeLabel.
O check(const std::string& id, const std::string& label) {
    O c("Check", id);
    c.text("longLabel", label);
    return c;
}

// Leaves out 99 on purpose, so a status with that value has to fall back to the unknown text. The
// Enumeration hangs below an unnamed root because answer() sends one root object.
O statusNames() {
    O e("Enumeration");
    e.unsignedValue("type", kStatus);
    for (const auto& [value, text] : std::vector<std::pair<uint32_t, std::string>>{
             {0, "No checks"}, {1, "OK"}, {12, "Warning"}, {13, "Alert"}}) {
        O v("EnumerationValue");
        v.unsignedValue("value", value).text("text", text);
        e.child(std::move(v));
    }
    O root("");
    root.child(std::move(e));
    return root;
}

TEST(PlainTextOverview, TheTreeOneLineEach) {
    test::MemoryPeer peer;
    O main("Domain", "1.2");
    main.text("treeLabel", "Main").child(statusInfo(1, 1, 13));
    O sub("Domain", "1.3");
    sub.text("treeLabel", "Sub");
    O node("Node", "1.30");
    node.text("treeLabel", "web01").child(statusInfo(1, 12, 99));
    O group("CheckGroup", "1.31");
    group.text("treeLabel", "Agent");
    // Chained child() calls work on the same builder and hand back a reference to it, so std::move
    // is needed to pass the temporary on. A plain check() without a chain, as for "memory", is
    // already a temporary.
    group.child(std::move(check("1.40", "disk C:").child(score(12))));
    O nested("CheckGroup", "1.32");
    nested.text("treeLabel", "Inner");
    nested.child(std::move(check("1.41", "cpu").child(score(99))));
    // No ScoreInfo here, so the expected line ends after the label, without a tab or a status.
    nested.child(check("1.42", "memory"));
    group.child(std::move(nested));
    node.child(std::move(group));
    main.child(std::move(node)).child(std::move(sub));
    answer(peer, 0, std::move(main));
    // The second request of the plain-text writer fetches the status names; the tree alone would
    // give it only numbers.
    answer(peer, 1, statusNames());

    std::ostringstream out;
    overview::write_plain_text(out, *peer.session);
    // Domains come before nodes whatever the order of the answer; nested
    // groups add no heading and keep their top group's depth.
    EXPECT_EQ(out.str(),
              "Kelvun text overview page\n\n"
              "Main\tN: OK\tC: OK\tA: Alert\n"
              "*** Domains ***\n"
              "\tSub\n"
              "*** Nodes ***\n"
              "\tweb01\tN: OK\tC: Warning\tA: Unknown Enumeration Value\n"
              "\t*** Agent ***\n"
              "\t\tdisk C:\tWarning\n"
              "\t\tcpu\tUnknown Enumeration Value\n"
              "\t\tmemory\n");
}

// Calls print_domain directly, without a session. With no StatusInfo and no children, only the
// label and a newline remain.
TEST(PlainTextOverview, ADomainAloneHasNoHeadings) {
    O main("Domain", "1.2");
    main.text("treeLabel", "Main");
    std::ostringstream out;
    overview::print_domain(out, tqlquery::Object(*main.take()), 0, {});
    EXPECT_EQ(out.str(), "Main\n");
    O unlabelled("Domain", "1.2");
    // A missing treeLabel is an error here, whereas the HTML writer prints [UNKNOWN] for it.
    EXPECT_THROW(overview::print_domain(out, tqlquery::Object(*unlabelled.take()), 0, {}),
                 error::Exception);
}

// Statuses stay numbers in this output. Which attribute receives a check's score depends on its
// ids: agentId puts 12 in agentstatus, while remoteName and snmpId put 13 and 11 in netstatus.
TEST(MinimalHtmlOverview, TheDomainAndItsChildren) {
    test::MemoryPeer peer;
    O main("Domain", "1.2");
    main.text("treeLabel", "Main").child(statusInfo(1, 12, 13));
    O unnamed("Domain", "1.3");
    O node("Node", "1.30");
    // Holds the characters that need escaping. The attributes are single-quoted, so a raw
    // apostrophe would end the value early.
    node.text("treeLabel", "it's <web> & \"co\"");
    O agent("Check", "1.40");
    agent.text("treeLabel", "a").text("agentId", "disk").child(score(12));
    O net("Check", "1.41");
    net.text("treeLabel", "n").text("remoteName", "www").child(score(13));
    O snmp("Check", "1.42");
    snmp.text("treeLabel", "s").text("snmpId", "x").child(score(11));
    // Has a score of 13 but none of the three ids, so the score is dropped and all three
    // attributes are 0.
    O other("Check", "1.43");
    other.text("treeLabel", "o").child(score(13));
    main.child(std::move(unnamed)).child(std::move(node)).child(std::move(agent));
    main.child(std::move(net)).child(std::move(snmp)).child(std::move(other));
    // A class for which the expected text has no element, so it must be skipped without leaving a
    // trace.
    main.child(O("NodeView", "1.44"));
    // One answer is enough, as no status names are needed for numeric output.
    answer(peer, 0, std::move(main));

    std::ostringstream out;
    overview::write_element_lines(out, *peer.session);
    EXPECT_EQ(out.str(),
              "<Domain id='1.2' treeLabel='Main' netstatus='1' checkinstatus='12' "
              "agentstatus='13'>\n"
              "    <Domain id='1.3' treeLabel='[UNKNOWN]' netstatus='0' checkinstatus='0' "
              "agentstatus='0'>\n"
              "    </Domain>\n"
              "    <Node id='1.30' treeLabel='it&#39;s &lt;web&gt; &amp; &quot;co&quot;' "
              "netstatus='0' checkinstatus='0' agentstatus='0'>\n"
              "    </Node>\n"
              "    <Check id='1.40' treeLabel='a' netstatus='0' checkinstatus='0' "
              "agentstatus='12'>\n"
              "    </Check>\n"
              "    <Check id='1.41' treeLabel='n' netstatus='13' checkinstatus='0' "
              "agentstatus='0'>\n"
              "    </Check>\n"
              "    <Check id='1.42' treeLabel='s' netstatus='11' checkinstatus='0' "
              "agentstatus='0'>\n"
              "    </Check>\n"
              "    <Check id='1.43' treeLabel='o' netstatus='0' checkinstatus='0' "
              "agentstatus='0'>\n"
              "    </Check>\n"
              "</Domain>\n");
}

// webConfiguration() hands out shared, writable state. Each test changes it freely, and the saved
// copy is put back so that no later test sees the change.
class OverviewLogin : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = cgi::webConfiguration(); }
    void TearDown() override { cgi::webConfiguration() = saved_; }

    // Turns the outcome into text: the message of the error::Exception, or a marker that matches
    // none of the expected messages if the login succeeds. Other exception types pass through and
    // fail the test.
    static std::string refusal(const std::string& query) {
        try {
            overview::overview_login(cgi::pagepath::fromQuery(query));
        } catch (const error::Exception& e) {
            return e.text();
        }
        return "(logged in)";
    }

    web_configuration_t saved_;
};

// The first row lacks all four arguments and still names the server, so that one is checked first.
// The last row shows that an empty value counts as missing.
TEST_F(OverviewLogin, ArgumentsAreCheckedInOrder) {
    const struct {
        const char* query;
        const char* message;
    } cases[] = {
        {"path=2", "No server specified in the arguments"},
        {"path=2&username=u&passwd=p&tld=t", "No server specified in the arguments"},
        {"path=2&server=h:1&passwd=p", "No username specified in the arguments"},
        {"path=3&server=h:1&username=u&tld=t", "No passwd specified in the arguments"},
        {"path=3.1&server=h:1&username=u&passwd=p", "No tld specified in the arguments"},
        {"path=2&server=h:1&username=u&passwd=p&tld=", "No tld specified in the arguments"},
    };
    for (const auto& c : cases) {
        const std::string text = refusal(c.query);
        EXPECT_NE(text.find(c.message), std::string::npos) << c.query << ": " << text;
    }
}

TEST_F(OverviewLogin, TheServerIsCheckedBeforeAnyConnection) {
    // A listening socket that the overview must never reach.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The socket is non-blocking so that the accept() below returns at once when nobody has
    // connected, rather than hanging the test.
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the kernel pick a free one; getsockname() then reads it
    // back.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    // Same host as the listener but port 1, so a match on the host alone would wrongly let the
    // request through.
    cgi::webConfiguration().servers = {server_entry_t{"127.0.0.1", 1}};
    const std::string args = "&username=u&passwd=p&tld=t";
    const std::string unconfigured = refusal("path=2&server=127.0.0.1:" + port + args);
    EXPECT_NE(unconfigured.find(
                  "The requested server does not match any in the webinterface configuration"),
              std::string::npos)
        << unconfigured;
    // Parsing comes before the comparison with the configuration. Without a port the whole text is
    // quoted; with a bad one only the port is, as for 12x and for 70000, which exceeds 65535.
    EXPECT_NE(refusal("path=2&server=localhost" + args).find("Error parsing: \"localhost\""),
              std::string::npos);
    EXPECT_NE(refusal("path=2&server=127.0.0.1:12x" + args).find("Error parsing: \"12x\""),
              std::string::npos);
    EXPECT_NE(refusal("path=2&server=127.0.0.1:70000" + args).find("Error parsing: \"70000\""),
              std::string::npos);
    // A connection made by any of the four refusals would be waiting in the backlog and accept()
    // would return it. EAGAIN shows the queue is empty.
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    close(listener);

    // A configured server that does not answer is down.
    cgi::webConfiguration().servers = {server_entry_t{"127.0.0.1", std::stoi(port)}};
    const int closed = socket(AF_INET, SOCK_STREAM, 0);
    // The address still carries the port chosen earlier. Binding it again shows that the listener
    // has released it, and without listen() a connection attempt is refused.
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(closed);
    const std::string down = refusal("path=2&server=127.0.0.1:" + port + args);
    EXPECT_NE(down, "(logged in)");
}

// Values are URL-encoded first and the separators escaped for HTML afterwards: "Main&Co" becomes
// Main%26Co, while the joining ampersands become &amp;. The base address is put directly before
// index.cgi, so it has to end in a slash.
TEST_F(OverviewLogin, TheAppletPageLinksWithoutThePassword) {
    cgi::webConfiguration().applet_base_address = "https://mon.example/kv/";
    cgi::webConfiguration().applet_server = "mon.example:3241";
    cgi::webConfiguration().applet_username = "applet user";
    cgi::webConfiguration().applet_domain = "Main&Co";
    std::ostringstream out;
    overview::write_applet_page(out);
    const std::string page = out.str();
    // The page begins at the html tag, so the Content-Type header is not part of what
    // write_applet_page() writes.
    EXPECT_EQ(page.rfind("<html><body><style>", 0), 0u) << page;
    EXPECT_NE(page.find("<a href=\"https://mon.example/kv/index.cgi?path=3.1&amp;server=mon."
                        "example:3241&amp;username=applet+user&amp;tld=Main%26Co\">"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("passwd"), std::string::npos);
    EXPECT_NE(page.find("kv_ok_lamp_14x14.png"), std::string::npos);
    EXPECT_NE(page.find("Kelvun Monitoring Applet"), std::string::npos);
    EXPECT_NE(page.find("table { #border-bottom: solid rgb(140,140,255) 3px; }"),
              std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");
}

}  // namespace
