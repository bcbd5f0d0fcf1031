// What the tests against the real stack share: kelvund with the real
// database, time-series and front-end programs on a database made by the
// creation tool, an administrator's session for the test's own requests,
// the programs of the build run as processes of their own, lighttpd serving
// the client files and a CGI program on loopback, and headless Chromium
// loading a page, its screenshot kept for a person to look at.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/query_requests.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_data.h"
#include "tests/cgi/program_run.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tql/value_codec.h"

namespace servedstack {

using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;

// Makes the object and time-series databases in dir with kelvun-createdb,
// the administrator's password given; the tool's exit status, what it
// wrote in output.
int createDatabases(const std::string& dir, const std::string& password, std::string& output);

// Opens the front end's streams over loopback.
comquery::StreamFactory streamFactory();

// Logs the user in on the front end at 127.0.0.1:port.
std::unique_ptr<comquery::Session> logIn(uint16_t port, const std::string& user,
                                         const std::string& password,
                                         const std::string& clientAddress = "127.0.0.1");

template <class T>
protocol::Property prop(const std::string& name, uint32_t type, const T& value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}
inline protocol::Property text(const std::string& name, const std::string& value) {
    return prop(name, 6, value);
}
inline protocol::Property flag(const std::string& name, bool value) { return prop(name, 1, value); }
inline protocol::Property enumeration(const std::string& name, uint32_t type, uint32_t value) {
    return prop(name, type, value);
}

// Holds the creator's reference of a request for the test.
template <class T>
struct Held {
    template <class... Args>
    explicit Held(Args&&... args) : request(new T(std::forward<Args>(args)...)) {}
    ~Held() { request->release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return request; }
    T& operator*() const { return *request; }
    T* request;
};

// Creates the object through the session; its id, and a failure of the
// test with the server's texts when refused.
std::string create(comquery::Session& session, const std::string& parent,
                   const std::string& className, tqlquery::PropertyList properties);

// Creates the databases of the daemon with the password, links the real
// database, time-series and front-end programs and the more that are named,
// puts the front end on the port, applies the settings and starts the
// daemon; "" when its children come up, else what went wrong.
std::string startServers(Daemon& d, uint16_t port, const std::string& password,
                         const std::vector<std::string>& more = {},
                         const std::vector<std::pair<std::string, std::string>>& settings = {});

// A fresh registry directory whose KVWeb settings are the lines.
std::string webRegistry(const std::string& prefix, const std::string& lines);

// The daemon of a test with the real database, time-series and front-end
// programs, the front end on a held loopback port.
class ServedTest : public ::testing::Test {
  protected:
    void TearDown() override { comquery::grantWrites(false); }

    // The daemon of the test as servedstack::startServers starts one; a
    // fatal failure when it does not come up.
    void startServers(const std::string& password, const std::vector<std::string>& more = {},
                      const std::vector<std::pair<std::string, std::string>>& settings = {}) {
        const std::string failure =
            servedstack::startServers(d, port.port(), password, more, settings);
        ASSERT_TRUE(failure.empty()) << failure;
    }

    // Logs the administrator in as session, writes granted.
    void openSession(const std::string& password, const std::string& clientAddress = "127.0.0.1");

    // Creates the databases in the daemon's directory with the time-series
    // file alone in dir (a small disk of the test's own, say), the settings
    // naming both files and the test's port; the time-series file's path,
    // empty (and the test failed) when they could not be made.
    std::string createDatabasesWithTsdbIn(const std::string& dir, const std::string& password);

    std::string create(const std::string& parent, const std::string& className,
                       tqlquery::PropertyList properties) {
        return servedstack::create(*session, parent, className, std::move(properties));
    }

    // "127.0.0.1:port" of the front end.
    std::string serverAddress() const { return "127.0.0.1:" + std::to_string(port.port()); }

    // The object with what the query selects below it, as the session reads
    // it now.
    std::unique_ptr<tqlquery::Object> read(const std::string& id, const std::string& query);
    // The same, null when the server has no such object.
    std::unique_ptr<tqlquery::Object> find(const std::string& id, const std::string& query);
    // The id of the first object that the query selects below the parent,
    // "" when none.
    std::string firstBelow(const std::string& parent, const std::string& query);

    Daemon d{Daemon::allPrograms()};
    testsupport::LoopbackPort port;
    std::unique_ptr<comquery::Session> session;
};

struct ProgramRun {
    int status;
    std::string out;
    std::string errors;
};

// The names of the entries of a directory, none for one that cannot be read.
std::set<std::string> namesIn(const std::string& dir);

// Sends the signal to a program started by startProgram and waits for its
// end, then lets the process held stopped (SIGSTOP) go on; the program's
// wait status.
int stopWhileHeld(pid_t program, int signal, pid_t held);

// Starts the program of the build (a name in the build's program
// directory) in dir with the words, without a terminal, its standard
// output and error to the files and standard input from input
// (/dev/null when empty).
pid_t startProgram(const std::string& dir, const std::string& program,
                   const std::vector<std::string>& words, const std::string& out,
                   const std::string& err, const std::string& input = "");

// Runs the program to its end as startProgram does, its output in files of
// dir named after it.
ProgramRun runProgram(const std::string& dir, const std::string& program,
                      const std::vector<std::string>& words, const std::string& input = "");

// A loopback listener that accepts no one: a client connects and waits for
// an answer that never comes.
class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    // 0 when the listener could not be made.
    uint16_t port() const { return port_; }
    // Whether a connection is waiting within the seconds.
    bool connected(int seconds = 60) const;

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Whether something listens on the loopback port.
bool connectable(uint16_t port);

// The whole answer of one request to the loopback port on a connection of
// its own, "" when nothing listens there.
std::string roundTrip(uint16_t port, const std::string& request);

// The value of the first header line of that name in an HTTP or CGI
// answer, "" when none.
std::string header(const std::string& answer, const std::string& name);

// The value of the cookie of that name that the answer sets, "" when none.
std::string cookieValue(const std::string& answer, const std::string& name);

// The text with HTML's entities replaced by what they stand for.
std::string unescape(std::string text);

// The value of the attribute in a tag's text, unescaped; "" when absent.
std::string attribute(const std::string& tag, const std::string& name);

// What a browser posts for a form: its action and its fields in document
// order (checked boxes only, a list's selected option).
struct PostedForm {
    std::string action;
    std::vector<std::pair<std::string, std::string>> fields;
    // The field's value, added empty when the form has none of that name.
    std::string& value(const std::string& name);
};

// The form around the first place of the text in the page, or around the
// element of that id; an empty form (no action) when the page has none.
PostedForm formAround(const std::string& html, const std::string& text);
PostedForm readForm(const std::string& html, const std::string& id);

// The name N of the generic editor's field that edits the property (the
// field whose N + "attr" names it), "" when the form has none.
std::string fieldOf(const PostedForm& form, const std::string& property);

// Logs the user in on the server ("host:port") as the web pages' login
// form does, with a registry of its own naming the server, through the CGI
// program (the road's test program when "") on the path "path=1.1"; the
// value of the session's cookie, a failure of the test with the program's
// output when it sets none.
std::string webLogIn(const std::string& server, const std::string& user,
                     const std::string& password, const std::string& domain = "",
                     const std::string& program = "");

inline constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
inline constexpr const char* kCurl = "/usr/bin/curl";
inline constexpr const char* kChromium = "/usr/bin/chromium";

// lighttpd on a loopback port serving the client files of the build and
// the CGI program as index.cgi from a scratch directory, its CGI programs
// reading the registry of that directory, whose web configuration names the
// server.
class Lighttpd {
  public:
    Lighttpd(const std::string& prefix, const std::string& indexProgram, const std::string& server);
    ~Lighttpd();
    Lighttpd(const Lighttpd&) = delete;
    Lighttpd& operator=(const Lighttpd&) = delete;

    // Whether lighttpd and curl are installed.
    static bool available();
    // Starts it and waits until it takes connections; a fatal failure when
    // it ends or does not come up.
    void start();

    uint16_t port() const { return held_.port(); }
    std::string url(const std::string& rest) const;
    // curl's answer with its header lines, with the cookie jar of the
    // directory; the test fails when curl does.
    std::string curl(std::vector<std::string> args) const;
    // Stops it, then the requests it answered with neither 200, 303 nor
    // 304 (a missing site icon aside), as "status method target protocol"
    // lines.
    std::vector<std::string> stopForFailedRequests();

    // curl's answer to index.cgi with the query as the web session of that
    // cookie value on the server.
    std::string page(const std::string& sessionId, const std::string& query) const;
    // The same with the fields ("name=value", URL-encoded by curl) posted.
    std::string post(const std::string& sessionId, const std::string& query,
                     const std::vector<std::string>& fields) const;
    // The form's fields posted to its action as the web session.
    std::string postForm(const std::string& sessionId, const PostedForm& form) const;

    const std::string dir;
    const std::string docs;
    // The front end ("host:port") that the CGI programs talk to.
    const std::string server;

  private:
    testsupport::LoopbackPort held_;
    pid_t pid_ = -1;
};

// For benchmarks of whole requests: the daemon of startServers on a
// created database, filled through the administrator's session, lighttpd
// serving index.cgi and a web session logged in by a posted login form;
// kept as long as it lives.
class WebStack {
  public:
    // fill makes the objects of the benchmark before lighttpd starts.
    WebStack(const std::string& prefix, const std::string& password,
             const std::function<void(comquery::Session&)>& fill);
    WebStack(const WebStack&) = delete;
    WebStack& operator=(const WebStack&) = delete;

    // What did not come up, "" when all did.
    const std::string& failure() const { return failure_; }
    // The whole answer to a GET of the target as the web session.
    std::string get(const std::string& target) const;

  private:
    Daemon daemon_{Daemon::allPrograms()};
    testsupport::LoopbackPort front_;
    std::unique_ptr<Lighttpd> web_;
    std::string cookie_;
    std::string failure_;
};

// Stores a batch of intervals of the type in an object's series, as a
// collector would.
class PutData : public comquery::Request {
  public:
    PutData(std::string id, int32_t type, std::vector<protocol::DataInterval> intervals)
        : id_(std::move(id)), type_(type), intervals_(std::move(intervals)) {}
    std::unique_ptr<protocol::BerValue> encode() override {
        auto body = std::make_unique<protocol::PutDataReq>();
        body->object = id_;
        body->property = "tsdbIndex";
        body->dataType = type_;
        for (const auto& i : intervals_)
            body->intervals.emplace_back(std::make_unique<protocol::DataInterval>(i));
        return body;
    }
    void decode(const protocol::BerValue& body) override {
        if (const auto* e = dynamic_cast<const protocol::ErrorResp*>(&body)) status_ = e->code;
    }
    void answered(comquery::Session& session) override { session.forget(*this); }

  private:
    std::string id_;
    int32_t type_;
    std::vector<protocol::DataInterval> intervals_;
};

// A PNG answer as libpng reads it: its size and how many colours it shows
// (0 by 0 when the bytes are no PNG).
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::size_t colours = 0;
};
Picture decodePng(const std::string& bytes);

// Headless Chromium on the URL with one more flag (a screenshot or the
// DOM), its profile under home; its console lines go to its standard error.
cgitest::RunResult chromium(const std::string& home, const std::string& what,
                            const std::string& url, const std::string& size = "1024,768");

// Script errors and failed loads among Chromium's console lines.
std::vector<std::string> consoleErrors(const std::string& log);

// Where a screenshot for a person to look at goes.
std::string screenshotPath(const std::string& name);

// The page as the browser was served it (an answer with or without its
// header lines), screenshotted in Chromium as <name>.png: kept beside the
// web server's client files as <name>.html, so that its styles and
// pictures load as they did. The test fails when Chromium fails, makes no
// picture or logs a script error or a failed load.
void screenshotAnswer(const Lighttpd& web, const std::string& answer, const std::string& name,
                      const std::string& size = "1024,900");

}  // namespace servedstack
