// The page frame against a scripted server: each case runs main_view in a
// child process (it writes the page and ends the process itself) on a
// session whose answers are queued beforehand, and reads back the page, the
// exit code and the selects the frame sent. The session's user is 1.3, its
// domain 1.2 (Main) below the root 1.1; Europe 1.20 lies below Main.
#include "cgi/index/main_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/runtime.h"
#include "cgi/sitemap.h"
#include "cgi/style.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_query.h"
#include "protocol/string_io.h"
#include "tests/cgi/markup_text.h"
#include "tests/cgi/object_builder.h"
#include "tests/cgi/pattern_dump.h"
#include "tests/support/scratch.h"

namespace {

using test::O;

// What the session writes goes to a buffer that outlives the session, so
// that the child can list the selects when main_view has ended it.
std::vector<uint8_t>& written() {
    static std::vector<uint8_t> bytes;
    return bytes;
}

// Serves both directions from memory. Bytes sent are collected in written(), and bytes received
// come from input, which runChild fills before the session exists. Nothing links the two: an
// answer waits in the queue whether or not its select has been sent, so tests must check the
// selects separately.
class ScriptedStream final : public old_protocol::BasicIo {
  public:
    void write(const void* data, std::size_t count) override {
        const auto* octets = static_cast<const uint8_t*>(data);
        written().insert(written().end(), octets, octets + count);
    }
    void flush() override {}
    // Hands out at most maximum bytes and fewer when the queue runs short: with 10 bytes queued
    // and 64 asked for, it returns 10. An empty queue throws instead of returning 0, so a select
    // that the script has no answer for fails at once rather than waiting.
    std::size_t read(void* destination, std::size_t maximum) override {
        if (input.empty()) throw error::ESystemError("Error reading: nothing queued");
        std::size_t n = 0;
        auto* out = static_cast<uint8_t*>(destination);
        while (n < maximum && !input.empty()) {
            out[n++] = input.front();
            input.pop_front();
        }
        return n;
    }
    bool readable() override { return !input.empty(); }

    std::deque<uint8_t> input;
};

// One object serves both the session's reader and the parser in listSelects. The second runs in an
// exit handler, so the protocol has to live in static storage and not inside runChild.
protocol::guiProtocol& wireProtocol() {
    static protocol::guiProtocol protocol;
    return protocol;
}

// One line per select sent: its roots and its pattern.
void listSelects() {
    protocol::BerParser parser(wireProtocol());
    try {
        parser.parse(written().data(), written().size(), protocol::BerParser::Stop::never);
    } catch (const error::Exception& e) {
        // This line also starts with "SELECT ", so run() files it among the selects. Bytes that
        // cannot be parsed thus show up as an additional entry there and upset the tests that
        // count or compare the selects.
        std::cerr << "SELECT unreadable: " << e.text() << "\n";
    }
    while (parser.hasMessage()) {
        const auto message = parser.takeMessage();
        const auto* request = dynamic_cast<const protocol::Request*>(message.get());
        if (!request) continue;
        const auto* select = dynamic_cast<const protocol::SelectReq*>(request->req.get());
        if (!select) continue;
        std::string roots;
        // Each root gets its own brackets, so an empty root id still shows as "[]", as it does for
        // the ClusterInfo select, and two roots would read "[1.1][1.2]".
        for (const std::string& root : select->rootIds) roots += "[" + root + "]";
        std::cerr << "SELECT " << roots << " " << test::dumpPattern(*select->pattern) << "\n";
    }
    std::cerr.flush();
}

// Builds the user without any profile. That matters to the callers: without a profile the frame
// shows breadcrumbs and sends one more select, so a case using the bare user must either queue an
// answer for it or suppress the crumbs.
O user(bool setup, bool nodes = false) {
    O u("User", "1.3");
    u.text("name", "Ada").boolean("capGridConf", setup).boolean("capClusterConf", false);
    u.boolean("capNodes", nodes);
    return u;
}

// Turning the breadcrumbs off spares most scripts the answer to the breadcrumb select, leaving
// just the frame's own selects to be queued.
O profile() {
    O p("UserProfile", "1.3.1");
    p.boolean("disableBreadCrumbs", true);
    return p;
}

std::string dotted(const cgi::pagepath& path) {
    std::string text;
    for (const uint32_t element : path.elements()) {
        text += (text.empty() ? "" : ".") + std::to_string(element);
    }
    return text;
}

// The defaults describe a link that subdomains see and that opens in a new window. A case names a
// flag only where it departs from that.
O quickLink(const std::string& id, const std::string& name, const std::string& url,
            bool visible = true, bool newWindow = true) {
    O q("QuickLink", id);
    q.text("name", name).text("url", url).boolean("visibleInSubdomains", visible);
    q.boolean("openInNewWindow", newWindow);
    return q;
}

// The tree of the quick-links select.
O links() {
    // The tree is the same whatever domain the select names, since the script does not look at the
    // request. What the page leaves out has therefore been left out by main_view itself.
    O europe("Domain", "1.20");
    europe.child(quickLink("1.20.1", "Europe wiki", "http://wiki.example/eu"));
    O main("Domain", "1.2");
    // Under Main, one link comes late in the alphabet, one has a name too long for the box and
    // stays in the same window, and one has no URL. The tests check sorting, shortening and
    // omission with them.
    main.child(quickLink("1.2.7", "Zeta board", "http://board.example/"))
        .child(quickLink("1.2.8", "A name of more than eighteen characters",
                         "http://long.example/", true, false))
        .child(quickLink("1.2.9", "Empty", ""))
        .child(std::move(europe));
    O root("Domain", "1.1");
    // These two differ in visibleInSubdomains. Seen from Main, a subdomain of 1.1, Shared appears
    // and Hidden does not.
    root.child(quickLink("1.1.5", "Shared", "http://shared.example/", true))
        .child(quickLink("1.1.6", "Hidden", "http://hidden.example/", false))
        .child(std::move(main));
    return root;
}

// Describes one run. The defaults give a normal-style page with all servers up, a readable user
// without special rights and no candidate node, so a test sets just what it is about. A query is
// needed as well, because it selects the section.
struct Script {
    std::string query;
    bool pda = false;
    bool soundApplet = false;
    bool allUp = true;
    bool clusterReadable = true;
    bool userReadable = true;
    bool setup = false;
    bool nodes = false;
    bool candidates = false;  // a candidate node below the session's domain
    // When set, it replaces the standard user altogether, and setup and nodes are then ignored. It
    // is a function and not a stored object because the tree is given away when it is queued.
    std::function<O()> profileTree;  // the user object with its profiles
    std::function<void()> install;   // section entries of the case
    // Queued after the quick links, so the first entry answers the first select that follows the
    // frame's own, such as the one for the breadcrumbs.
    std::vector<O> extra;            // answers of later selects, in order
};

// The status is the child's exit code, or 128 plus the signal number if a signal ended it. The
// selects are stored without their "SELECT " prefix, and err keeps the remaining lines of standard
// error.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> selects;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Encodes one complete response and appends it to the stream's input. An empty list is still a
// response, one without objects; this is how the scripts play an object the user may not read. The
// objects are taken out of the list and belong to the response afterwards.
void queueAnswer(ScriptedStream& stream, int32_t serial, std::vector<O> objects) {
    protocol::Response response;
    response.reqId = serial;
    auto* body = new protocol::SelectResp;
    for (O& o : objects) body->objects.emplace_back(o.take());
    response.resp.reset(body);
    const std::vector<uint8_t> octets = protocol::encode(response, false);
    stream.input.insert(stream.input.end(), octets.begin(), octets.end());
}

// A braced initializer list would copy its element. Pushing the object in moves it instead.
std::vector<O> one(O&& o) {
    std::vector<O> list;
    list.push_back(std::move(o));
    return list;
}

// Must not return to run(): the child would then carry on as a second copy of the test program.
// The paths below therefore end in std::exit, which also runs listSelects, so the selects are
// reported for failed runs too.
void runChild(Script& script, const std::string& outPath, const std::string& errPath) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The buffer and the protocol are made before the handler is
    // registered, so that they are destroyed after it ran.
    written().clear();
    wireProtocol();
    std::atexit(listSelects);

    cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
    cgi::presetStyle(script.pda ? cgi::kPdaStyle : cgi::kNormalStyle);
    web_configuration_t& config = cgi::webConfiguration();
    config.title = "Kelvun";
    config.show_sound_applet = script.soundApplet;
    // Runs in the child, so the section entries it registers vanish with that process and cannot
    // leak into the next run.
    if (script.install) script.install();

    const cgi::pagepath path = cgi::pagepath::fromQuery(script.query);
    // True for path=1.2 and path=1.2.2, false for path=1.1. It has to agree with the frame's own
    // condition for sending the candidates select, since that decides whether an answer is queued
    // for it below.
    const bool configuration = path.depth() >= 2 && path.element(0) == 1 && path.element(1) == 2;
    auto stream = std::make_unique<ScriptedStream>();
    ScriptedStream& wire = *stream;
    // Answers are numbered from 0 in the order in which the frame sends its selects: cluster,
    // candidates if asked for, user, quick links, then the extras. On path=1.1 the quick links are
    // number 2, on path=1.2 number 3. Adding a select to the frame means adding its answer at the
    // same place here.
    int32_t serial = 0;
    O cluster("ClusterInfo", "");
    cluster.boolean("allUp", script.allUp);
    queueAnswer(wire, serial++, script.clusterReadable ? one(std::move(cluster)) : std::vector<O>{});
    if (configuration && !script.pda) {
        O domain("Domain", "1.2");
        if (script.candidates) domain.child(O("CandidateNode", "1.2.40"));
        // Without a candidate the answer is empty but is still queued. Leaving it out would give
        // its number to the user's answer and shift the later ones too.
        queueAnswer(wire, serial++, script.candidates ? one(std::move(domain)) : std::vector<O>{});
    }
    std::vector<O> profiles;
    if (script.userReadable) {
        if (script.profileTree) {
            profiles.push_back(script.profileTree());
        } else {
            O u = user(script.setup, script.nodes);
            u.child(profile());
            profiles.push_back(std::move(u));
        }
    }
    // The list stays empty when the user is not readable, which gives a response without objects.
    queueAnswer(wire, serial++, std::move(profiles));
    queueAnswer(wire, serial++, one(links()));
    for (O& o : script.extra) queueAnswer(wire, serial++, one(std::move(o)));

    // The session takes over the stream here, so the answers have to be in the queue already. The
    // reference wire is not used after this point.
    cgi::setSession(std::make_unique<comquery::Session>(
        std::make_unique<old_protocol::BerReader>(wireProtocol(), std::move(stream)),
        security::BigNum(4711), "1.3", "1.2", "1.1", 0));
    // The exit codes tell the outcomes apart: 0 and 1 come from main_view itself, 3 is a redirect,
    // 4 an exception that left main_view, and 5 a return that should not happen. The redirect's
    // link and the exception's text go to standard output, where the tests look for them.
    try {
        cgi::main_view(path);
    } catch (const cgi::NewPage& redirect) {
        std::cout << "NewPage " << cgi::pageLink(redirect.path, false) << "\n";
        std::cout.flush();
        std::exit(3);
    } catch (const error::Exception& e) {
        std::cout << "Exception " << e.text() << "\n";
        std::cout.flush();
        std::exit(4);
    }
    std::exit(5);  // main_view never returns
}

// Runs the script in a fresh process and collects what it left in the two files. The child works
// on its own copy of memory, so moving script.extra out there leaves the parent's script whole,
// and a test may change a field and run the same script again.
Result run(Script& script) {
    const std::string dir = testsupport::scratchDirectory("main-view");
    const std::string outPath = dir + "/out", errPath = dir + "/err";
    // Text still buffered at the fork would exist in both processes, and the child would write its
    // copy into the page file.
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) runChild(script, outPath, errPath);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Result result;
    // An abort, signal 6, gives 134, which cannot be mistaken for one of the child's own exit
    // codes.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readAll(outPath);
    std::istringstream lines(readAll(errPath));
    for (std::string line; std::getline(lines, line);) {
        // The prefix is seven characters long, hence the substr(7). The lines keep the order in
        // which the selects were sent.
        if (line.rfind("SELECT ", 0) == 0) {
            result.selects.push_back(line.substr(7));
        } else {
            result.err += line + "\n";
        }
    }
    return result;
}

using cgitest::has;

// The widget of a section entry that names its path.
cgi::content* named(const std::string& what) { return new cgi::textfield(what, 0); }

TEST(MainView, SendsEveryFrameSelectBeforeAwaitingAny) {
    // The configuration section adds the candidates select; the quick links
    // are those of the domain parameter.
    Script script;
    script.query = "path=1.2&domain=1.20";
    const Result r = run(script);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The select for the candidates starts at the session's domain 1.2, the one for the quick
    // links at the root 1.1. The domain parameter 1.20 appears in the latter's pattern alone.
    const std::vector<std::string> expected = {
        "[] ClusterInfo/2",
        "[1.2] Domain/1>(CandidateNode)",
        "[1.3] ./6>(UserProfile/2|UserProfile/10)",
        "[1.1] Domain/1>(QuickLink/2|Domain{id 0 7:1.20})",
    };
    // The size is asserted first because the loop indexes r.selects by the expected list's length.
    ASSERT_EQ(r.selects.size(), expected.size()) << r.err;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.selects[i], expected[i]);
    }
    // Outside the configuration section and in PDA style: no candidates.
    script.query = "path=1.1";
    // The three are the cluster, the user and the quick links.
    EXPECT_EQ(run(script).selects.size(), 3u);
    script.query = "path=1.2";
    script.pda = true;
    EXPECT_EQ(run(script).selects.size(), 3u);
}

TEST(MainView, TabsFollowTheRightsAndTheStyle) {
    Script script;
    script.query = "path=1.1";
    const Result plain = run(script);
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    for (const char* tab : {">Overview<", ">Domain tree<", ">Alert list<", ">Configure<",
                            ">Views<", ">Logout<"}) {
        EXPECT_TRUE(has(plain.out, tab)) << tab;
    }
    EXPECT_FALSE(has(plain.out, "System Setup"));
    EXPECT_TRUE(has(plain.out, "accesskey=\"c\"")) << plain.out;
    EXPECT_TRUE(has(plain.out, "name=\"search\"")) << plain.out;
    EXPECT_TRUE(has(plain.out, "value=\"Search\""));
    EXPECT_TRUE(has(plain.out, "path=1.7"));
    EXPECT_TRUE(has(plain.out, "<title>Kelvun</title>")) << plain.out;

    // The right stays set for the handheld run below, which is why "[Setup]" is expected there.
    script.setup = true;
    const Result setup = run(script);
    EXPECT_TRUE(has(setup.out, ">System Setup<")) << setup.out;
    EXPECT_TRUE(has(setup.out, "accesskey=\"s\""));

    script.pda = true;
    script.query = "path=1.1&PDA=true";
    const Result pda = run(script);
    ASSERT_EQ(pda.status, 0) << pda.out << pda.err;
    EXPECT_TRUE(has(pda.out, "[Tree]")) << pda.out;
    EXPECT_TRUE(has(pda.out, "[Setup]"));
    // No boxes but the state filter in the handheld style.
    EXPECT_FALSE(has(pda.out, "Logged in as"));
    EXPECT_FALSE(has(pda.out, "Quick links"));
}

TEST(MainView, DisabletopHidesTheTopBand) {
    // The header without its frame writes its content alone: no logos,
    // tabs, search box or breadcrumbs.
    for (const char* query : {"path=1.1&disabletop=yes", "path=1.3&viewdisabletop=yes"}) {
        Script script;
        script.query = query;
        script.profileTree = [] { return user(false); };  // crumbs would be shown
        script.install = [] {
            // The two queries open different sections, 1.1 the overview and 1.3 the views, so both
            // need an entry.
            for (const auto section : {cgi::Section::overview, cgi::Section::views}) {
                cgi::setSectionEntry(section, [](const cgi::pagepath&) { return named("content"); });
            }
        };
        const Result r = run(script);
        ASSERT_EQ(r.status, 0) << query << r.out << r.err;
        EXPECT_FALSE(has(r.out, ">Overview<")) << query;
        EXPECT_FALSE(has(r.out, "name=\"search\"")) << query;
        EXPECT_FALSE(has(r.out, "top-left.png")) << query;
        EXPECT_FALSE(has(r.out, " -&gt; ")) << query;
        EXPECT_TRUE(has(r.out, "\ncontent\n")) << query << r.out;
        EXPECT_EQ(r.selects.size(), 3u) << query;  // no breadcrumb select
    }
}

TEST(MainView, LeftBoxesInTheirOrder) {
    Script script;
    script.query = "path=1.2";
    script.allUp = false;
    script.nodes = true;
    script.candidates = true;
    const Result r = run(script);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> order = {
        "Warning", "Not all Kelvun servers in the cluster are available!", "New nodes",
        "A checkin from an unknown agent has occurred.", "[setup node]", "Logged in as",
        "Quick links"};
    // Each search starts where the previous piece was found. A piece that occurs only further up
    // is therefore not found, and the test fails on a wrong order as well as on a missing box.
    std::size_t at = 0;
    for (const std::string& piece : order) {
        const std::size_t found = r.out.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << r.out;
        at = found;
    }
    EXPECT_TRUE(has(r.out, "path=1.2.11"));
    // Without capNodes, or with every server up, those boxes stay away.
    script.nodes = false;
    script.allUp = true;
    const Result quiet = run(script);
    EXPECT_FALSE(has(quiet.out, "New nodes"));
    EXPECT_FALSE(has(quiet.out, "Warning"));
}

TEST(MainView, QuickLinksOfTheDomainAndItsAncestors) {
    Script script;
    script.query = "path=1.1";
    const Result r = run(script);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Sorted by name; the parent's hidden link and the empty URL left out.
    const std::size_t a = r.out.find("A name of more");
    const std::size_t shared = r.out.find(">Shared<");
    const std::size_t zeta = r.out.find(">Zeta board<");
    ASSERT_NE(a, std::string::npos) << r.out;
    ASSERT_NE(shared, std::string::npos);
    ASSERT_NE(zeta, std::string::npos);
    EXPECT_LT(a, shared);
    EXPECT_LT(shared, zeta);
    EXPECT_FALSE(has(r.out, "Hidden"));
    EXPECT_FALSE(has(r.out, ">Empty<"));
    EXPECT_FALSE(has(r.out, "Europe wiki"));
    // The closing "<" limits the check to the link's text; the full name may still occur elsewhere
    // in the page.
    EXPECT_FALSE(has(r.out, "A name of more than eighteen characters<"));
    // The target attribute depends on openInNewWindow. Zeta board has it set, the long link has it
    // cleared and gets no attribute.
    EXPECT_TRUE(has(r.out, "href=\"http://board.example/\"  target=\"_blank\"")) << r.out;
    EXPECT_TRUE(has(r.out, "href=\"http://long.example/\" >")) << r.out;
    // The shortened text is 18 characters long: the first 15 of the name, the last of them a
    // space, and three dots.
    EXPECT_TRUE(has(r.out, ">A name of more ...<"));
    // A subdomain sees its own link and what its ancestors share.
    script.query = "path=1.1&domain=1.20";
    // Shared lies two levels above Europe, so links are inherited from further up than the direct
    // parent.
    const Result europe = run(script);
    EXPECT_TRUE(has(europe.out, ">Europe wiki<")) << europe.out;
    EXPECT_TRUE(has(europe.out, ">Shared<"));
    // A domain outside the tree shows no box.
    script.query = "path=1.1&domain=9.9";
    EXPECT_FALSE(has(run(script).out, "Quick links"));
}

TEST(MainView, StateFilterAndAlertSoundBySection) {
    // The filter is recognized by its red icon and the full set of choices by the green one. The
    // alert list on 1.6 has the filter without the green choice, and 1.1.1 has no filter although
    // 1.1 does.
    struct Case {
        std::string query;
        bool filter;
        bool allChoices;
        bool sound;
    };
    const Case cases[] = {
        {"path=1.1", true, true, false},
        {"path=1.1.1", false, false, false},
        {"path=1.6", true, false, false},
        {"path=1.3", false, false, true},
    };
    for (const Case& c : cases) {
        Script script;
        script.query = c.query;
        // Switched on for all the cases, so that the section alone decides whether the sound box
        // appears.
        script.soundApplet = true;
        const Result r = run(script);
        ASSERT_EQ(r.status, 0) << c.query << r.out << r.err;
        EXPECT_EQ(has(r.out, "red_t.png"), c.filter) << c.query;
        EXPECT_EQ(has(r.out, "green_t.png"), c.allChoices) << c.query;
        EXPECT_EQ(has(r.out, "Alert Sound"), c.sound) << c.query;
        EXPECT_EQ(has(r.out, "id=\"soundbutton\""), c.sound) << c.query;
        EXPECT_EQ(has(r.out, "[Test sound]"), c.sound) << c.query;
    }
    // Sounds switched off: no box on the views either.
    Script off;
    off.query = "path=1.3";
    EXPECT_FALSE(has(run(off).out, "Alert Sound"));
}

TEST(MainView, DispatchByTheSecondElement) {
    struct Case {
        std::string query;
        int status;
        std::string piece;
    };
    // The first four paths name no section and end in an error page with code 1, although the
    // entries below are installed. Path 1.4 is answered by a redirect that drops the cookie, hence
    // 3. The remaining pieces contain the path, which shows that the entry receives it unchanged.
    const Case cases[] = {
        {"path=1.8", 1, "Interface error"},
        {"path=1.0", 1, "Interface error"},
        {"path=1.24", 1, "Interface error"},
        {"path=1.100", 1, "Interface error"},
        {"path=1.4", 3, "NewPage index.cgi?path=1&unsetcookie=true"},
        {"path=1.1", 0, "overview 1.1"},
        {"path=1.2.2", 0, "configuration 1.2.2"},
        {"path=1.3", 0, "views 1.3"},
        {"path=1.5", 0, "setup 1.5"},
        {"path=1.6", 0, "alerts 1.6"},
        {"path=1.7", 0, "search 1.7"},
        {"path=1.25", 0, "tools 1.25"},
        {"path=1.26", 0, "sound 1.26"},
        {"path=1.99", 0, "help 1.99"},
    };
    const auto install = [] {
        using cgi::Section;
        const std::pair<Section, const char*> entries[] = {
            {Section::overview, "overview"}, {Section::configuration, "configuration"},
            {Section::views, "views"},       {Section::setup, "setup"},
            {Section::alerts, "alerts"},     {Section::search, "search"}};
        for (const auto& [section, name] : entries) {
            // A C++17 lambda cannot capture a structured binding, so the name is copied into a
            // variable first. Capturing that by value also lets the entry outlive the loop.
            const std::string label = name;
            cgi::setSectionEntry(section, [label](const cgi::pagepath& path) {
                return named(label + " " + dotted(path));
            });
        }
        const std::pair<Section, const char*> windows[] = {
            {Section::tools, "tools"}, {Section::soundApplet, "sound"}, {Section::help, "help"}};
        for (const auto& [section, name] : windows) {
            const std::string label = name;
            // The return type is spelled out because a lambda that only throws would otherwise be
            // deduced to return void, which does not fit an entry that returns content.
            cgi::setSectionEntry(section, [label](const cgi::pagepath& path) -> cgi::content* {
                throw cgi::ReplaceContent(named(label + " " + dotted(path)), "", "w");
            });
        }
    };
    for (const Case& c : cases) {
        Script script;
        script.query = c.query;
        script.install = install;
        const Result r = run(script);
        EXPECT_EQ(r.status, c.status) << c.query << r.out << r.err;
        EXPECT_TRUE(has(r.out, c.piece)) << c.query << "\n" << r.out;
    }
}

TEST(MainView, ReplacedContentDropsTheFrame) {
    Script script;
    script.query = "path=1.5";
    script.install = [] {
        cgi::setSectionEntry(cgi::Section::setup, [](const cgi::pagepath&) -> cgi::content* {
            // What a section has put on the page before it throws is kept: the checks below expect
            // it next to the replacement, while the tabs and boxes are gone.
            cgi::thePage.add(named("added directly"));
            throw cgi::ReplaceContent(named("alone"), "Browser Tools", "tools");
        });
    };
    const Result r = run(script);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "alone"));
    EXPECT_TRUE(has(r.out, "added directly"));
    EXPECT_TRUE(has(r.out, "<title>Browser Tools</title>")) << r.out;
    EXPECT_TRUE(has(r.out, "class=\"tools\"")) << r.out;
    EXPECT_FALSE(has(r.out, ">Configure<"));
    EXPECT_FALSE(has(r.out, "Logged in as"));
    // An empty title falls back to the configured one.
    script.install = [] {
        cgi::setSectionEntry(cgi::Section::setup, [](const cgi::pagepath&) -> cgi::content* {
            throw cgi::ReplaceContent(named("alone"), "", "comment");
        });
    };
    EXPECT_TRUE(has(run(script).out, "<title>Kelvun</title>"));
}

TEST(MainView, FailuresOfTheServerData) {
    Script script;
    script.query = "path=1.1";
    // The answer for ClusterInfo then has no objects. The frame ends with an explanatory page and
    // code 1, not with an exception.
    script.clusterReadable = false;
    const Result noCluster = run(script);
    EXPECT_EQ(noCluster.status, 1);
    EXPECT_TRUE(has(noCluster.out, "User does not have read access")) << noCluster.out;
    EXPECT_TRUE(has(noCluster.out, "enable readaccess for the user."));

    script.clusterReadable = true;
    // A missing user object is treated differently from a missing cluster object: the page
    // redirects and drops the cookie, which runChild reports as 3.
    script.userReadable = false;
    const Result noUser = run(script);
    EXPECT_EQ(noUser.status, 3);
    EXPECT_TRUE(has(noUser.out, "unsetcookie=true")) << noUser.out;

    // A user object without its name is the loop's exception.
    script.userReadable = true;
    script.profileTree = [] {
        O u("User", "1.3");
        u.child(profile());
        return u;
    };
    const Result noName = run(script);
    EXPECT_EQ(noName.status, 4);
    EXPECT_TRUE(has(noName.out, "Exception Property \"name\" not found")) << noName.out;

    // A forged domain never reaches a query text.
    Script forged;
    // The value decodes to 1"}|Domain*, which is not a dotted number. It is refused with an
    // exception that leaves main_view, hence code 4.
    forged.query = "path=1.1&domain=1%22%7D%7CDomain*";
    const Result refused = run(forged);
    EXPECT_EQ(refused.status, 4);
    EXPECT_TRUE(has(refused.out, "Malformed object id")) << refused.out;
}

TEST(MainView, TheProfileSettings) {
    Script script;
    script.query = "path=1.1";
    script.profileTree = [] {
        O u = user(false);
        // The profile with flag 2 clear wins over a later one with it set.
        O chosen("UserProfile", "1.3.1");
        // The two intervals differ, so the Refresh header shows which profile was read: 30 for
        // this one, 90 for the other. Both profiles switch the breadcrumbs off, so no further
        // answer is needed.
        chosen.integer("refreshInterval", 30).boolean("showRefreshCounter", false);
        chosen.boolean("disableBreadCrumbs", true);
        O other("UserProfile", "1.3.2");
        other.integer("refreshInterval", 90).boolean("disableBreadCrumbs", true);
        other.flags(2);
        u.child(std::move(chosen)).child(std::move(other));
        return u;
    };
    const Result r = run(script);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Refresh: 30\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "update_refresh_counter"));

    // Only a profile with flag 2 set: that one is taken.
    script.profileTree = [] {
        O u = user(false);
        O other("UserProfile", "1.3.2");
        other.integer("refreshInterval", 90).boolean("disableBreadCrumbs", true);
        other.flags(2);
        u.child(std::move(other));
        return u;
    };
    EXPECT_TRUE(has(run(script).out, "Refresh: 90\r\n"));
}

TEST(MainView, BreadcrumbsLeadTheContent) {
    Script script;
    script.query = "path=1.1";
    script.profileTree = [] { return user(false); };  // no profile: crumbs shown
    // Answers the breadcrumb select, the fourth of this run, with the session's domain. The crumb
    // text "Overview for Main" takes the name from its labels.
    O main("Domain", "1.2");
    main.text("treeLabel", "Main").text("longLabel", "Main");
    script.extra.push_back(std::move(main));
    script.install = [] {
        cgi::setSectionEntry(cgi::Section::overview,
                             [](const cgi::pagepath&) { return named("the overview"); });
    };
    const Result r = run(script);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::size_t crumb = r.out.find("Overview for Main");
    ASSERT_NE(crumb, std::string::npos) << r.out;
    EXPECT_LT(crumb, r.out.find("the overview"));
}

}  // namespace
