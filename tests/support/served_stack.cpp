/*
 * Brings up a database daemon and, over it, a lighttpd that runs the index program, then talks to
 * both as a client session, a raw HTTP peer, curl or a headless Chromium. Databases are created
 * before the daemon starts, and its port must answer before a session logs in or the web server is
 * of use. Pages come back as whole answers, headers first, which the parsing functions take apart
 * into headers, cookies and forms that can be posted again. Child processes belong to whoever
 * started them and have to be waited for. Failures are reported partly as text and partly as test
 * failures, so a caller has to look at both.
 */
#include "tests/support/served_stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cgi/osal_socket.h"
#include "tests/cgi/index/road_support.h"
#include "tests/support/scratch.h"
#include "tql/grpc_call.h"

namespace servedstack {

namespace fs = std::filesystem;

namespace {

const std::string kWebDir = std::string(KELVUN_BIN_DIR) + "/../web";

// Waits for the child's end and so reaps it: a pid can be given here once. Any end by a signal
// gives 128, whichever signal it was; 127 is what the children started here give when execv fails.
int exitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A Create that keeps the server's texts of a refusal.
struct TellingCreate : tqlquery::Create {
    using Create::Create;
    // Joined in the order they come, each followed by "; ", so two texts "a" and "b" read "a; b; "
    // in the failure message of create.
    void onError(int32_t, const std::list<std::string>& texts) override {
        for (const std::string& t : texts) why += t + "; ";
    }
    std::string why;
};

}  // namespace

// Runs kelvun-createdb on dir, which must exist already since the tool's output goes to a file in
// it. Returns the exit status, 0 for success, and fills output in either case, so a caller can
// show why it failed.
int createDatabases(const std::string& dir, const std::string& password, std::string& output) {
    const std::string out = dir + "/createdb.out";
    pid_t pid = ::fork();
    if (pid == 0) {
        // Emptied on opening, so a second run in the same directory reports its own text only.
        // Both output streams share this one description and so keep their order.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // A tool that asks for something reads the end of its input at once instead of waiting on
        // the test's terminal.
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::setenv("KELVUN_INITIAL_ADMIN_PASSWORD", password.c_str(), 1);
        std::string tool = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
        std::string d = dir;
        // execv takes pointers to non-const characters, so the words are held in writable arrays
        // and strings rather than passed as literals.
        char dashD[] = "-d", dashF[] = "-f";
        char* argv[] = {tool.data(), dashD, d.data(), dashF, nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    // Wait first, read second: before the child has ended the file may hold only part of its text.
    const int status = exitStatus(pid);
    output = readFile(out);
    return status;
}

// The raw pointer from openBufferIo goes straight into a unique_ptr, so the session that asks for
// a stream owns it.
comquery::StreamFactory streamFactory() {
    return [](const std::string& host, uint16_t port) {
        return std::unique_ptr<old_protocol::BasicIo>(old_protocol::openBufferIo(host, port));
    };
}

// The result can be null, and both users of it in this file test for that before sending anything.
std::unique_ptr<comquery::Session> logIn(uint16_t port, const std::string& user,
                                         const std::string& password,
                                         const std::string& clientAddress) {
    return comquery::login(streamFactory(), "127.0.0.1", port, clientAddress, user, password, "");
}

// A refusal marks the test as failed but does not end it, since EXPECT_EQ goes on; newId is
// returned then too, so the id is of use only when the status was 0.
std::string create(comquery::Session& session, const std::string& parent,
                   const std::string& className, tqlquery::PropertyList properties) {
    Held<TellingCreate> request(parent, className, std::move(properties));
    session.send(*request);
    const int32_t status = session.await(*request);
    EXPECT_EQ(status, 0) << className << " below " << parent << ": " << tql::errorText(status)
                         << ": " << request->why;
    return request->newId();
}

std::string webRegistry(const std::string& prefix, const std::string& lines) {
    const std::string dir = testsupport::scratchDirectory(prefix);
    fs::create_directories(dir + "/user");
    std::ofstream(dir + "/user/KVWeb.ini") << "[SOFTWARE\\Kelvun\\KVWeb]\n" << lines;
    return dir;
}

// Returns an empty text when all is up, else the reason, with the daemon's log where it was
// started. The steps depend on each other: programs linked, databases made, settings written, then
// the start, which is the first to need all of them.
std::string startServers(Daemon& d, uint16_t port, const std::string& password,
                         const std::vector<std::string>& more,
                         const std::vector<std::pair<std::string, std::string>>& settings) {
    d.linkReal("kelvun-dbms");
    d.linkReal("kelvun-tsdb");
    for (const std::string& program : more) d.linkReal(program);
    d.linkReal("kelvun-socketio");
    std::string output;
    if (createDatabases(d.dir(), password, output) != 0) {
        return "kelvun-createdb failed: " + output;
    }
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
    d.setSetting("socketio_bind_port", std::to_string(port));
    // The caller's settings come after the three above, so the paths and the port are already set
    // when they are applied.
    for (const auto& [name, value] : settings) d.setSetting(name, value);
    d.start();
    if (!d.waitLog("All children up and running")) {
        return "the daemon's children did not come up:\n" + d.log() + d.errors();
    }
    return "";
}

// For an object that must be there: the result is used without a test for null, unlike in find.
// The copy is needed because the result belongs to the request, which ends with this function.
// Needs an open session.
std::unique_ptr<tqlquery::Object> ServedTest::read(const std::string& id,
                                                   const std::string& query) {
    Held<tqlquery::Select> s(id, query, 0u);
    session->send(*s);
    session->await(*s);
    return s->find_result(id).deepCopy();
}

// Like read, but an object the answer does not hold gives null, so a test can ask whether
// something exists.
std::unique_ptr<tqlquery::Object> ServedTest::find(const std::string& id,
                                                   const std::string& query) {
    Held<tqlquery::Select> s(id, query, 0u);
    session->send(*s);
    session->await(*s);
    const tqlquery::Object* found = s->find_result_opt(id);
    return found == nullptr ? nullptr : found->deepCopy();
}

// Empty both when the parent is not found and when it has no children; a test that must tell these
// apart uses find.
std::string ServedTest::firstBelow(const std::string& parent, const std::string& query) {
    const auto found = find(parent, query);
    return found == nullptr || found->children().empty() ? "" : found->children().front()->id();
}

std::string webLogIn(const std::string& server, const std::string& user,
                     const std::string& password, const std::string& domain,
                     const std::string& program) {
    const indextest::Registry registry("server_list = sz:" + server + "\n");
    const auto run = indextest::runIndex(registry, {}, {user, password, domain, "path=1.1"}, "",
                                         program.empty() ? indextest::kRoadTest : program);
    const std::string id = cookieValue(run.out, "KelvunSession" + server);
    EXPECT_FALSE(id.empty()) << user << run.out << run.err;
    return id;
}

// Prepares a daemon whose time series database lies in dir instead of its own directory, and
// leaves starting it to the caller. Returns the new path, or an empty one when the databases could
// not be made.
std::string ServedTest::createDatabasesWithTsdbIn(const std::string& dir,
                                                  const std::string& password) {
    std::string output;
    const int status = createDatabases(d.dir(), password, output);
    EXPECT_EQ(status, 0) << output;
    if (status != 0) return "";
    const std::string tsdb = dir + "/main.tsdb";
    // Copied and removed rather than renamed, because a rename fails when dir lies on another file
    // system. The setting below has to name the new place, since the old file is gone.
    std::filesystem::copy_file(d.dir() + "/main.tsdb", tsdb);
    std::filesystem::remove(d.dir() + "/main.tsdb");
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + tsdb + "\"");
    d.setSetting("socketio_bind_port", std::to_string(port.port()));
    return tsdb;
}

// The assertion leaves only this function, so a test has to check for a fatal failure before it
// uses session. Writes are granted only once there is a session.
void ServedTest::openSession(const std::string& password, const std::string& clientAddress) {
    session = logIn(port.port(), "admin", password, clientAddress);
    ASSERT_TRUE(session) << d.log();
    comquery::grantWrites(true);
}

// A directory that cannot be opened gives an empty set, the same as one with nothing in it.
std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// The held process is continued only after the program has ended, so the program goes through its
// whole stop without an answer from it. The program must be a child of the test and must end by
// itself, as the wait has no limit. Returns the raw wait status, to be read with WIFEXITED or
// WIFSIGNALED.
int stopWhileHeld(pid_t program, int signal, pid_t held) {
    ::kill(program, signal);
    int status = 0;
    ::waitpid(program, &status, 0);
    ::kill(held, SIGCONT);
    return status;
}

// Returns at once with the child's pid, which the caller must wait for. The input is the path of a
// file, not text; an empty one stands for /dev/null.
pid_t startProgram(const std::string& dir, const std::string& program,
                   const std::vector<std::string>& words, const std::string& out,
                   const std::string& err, const std::string& input) {
    std::vector<std::string> all{std::string(KELVUN_BIN_DIR) + "/" + program};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of all, so nothing may be added to all or changed in it
    // from here to the execv.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Done before the files are opened, so relative paths for output and input are taken from
        // dir. Exit status 126 tells this failure from 127, a program that could not be run.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::dup2(in, 0);
        ::setsid();  // no terminal to ask for a password on
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The output files are named after the program, so a second run of the same program in the same
// directory replaces the first one's. They are read only after its end.
ProgramRun runProgram(const std::string& dir, const std::string& program,
                      const std::vector<std::string>& words, const std::string& input) {
    const std::string out = dir + "/" + program + ".out", err = dir + "/" + program + ".err";
    const int status = exitStatus(startProgram(dir, program, words, out, err, input));
    return {status, readFile(out), readFile(err)};
}

// Listens but never accepts: the kernel completes a client's connection, and then the client hears
// nothing. Port 0 in the address lets the kernel choose a free one, which getsockname then tells.
// On a failure port_ is not set, and an open fd_ is left to the destructor.
SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        return;
    }
    port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
}

// A listening socket becomes readable when a connection waits in its queue. As none is taken from
// it, asking again does not use the connection up. With no socket, poll passes over the negative
// descriptor and the answer is false after the full time.
bool SilentListener::connected(int seconds) const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, seconds * 1000) == 1;
}

// Makes a real connection and drops it, so the server sees a client that comes and goes without a
// request.
bool connectable(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Reads until the server closes the connection, so the request should ask for "Connection: close";
// with a connection kept open this waits until the server gives up on it. The result holds status
// line, headers and body together, and is empty when no connection was made.
std::string roundTrip(uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A request the socket does not take whole gets no answer.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[16384];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// The name is matched with its exact case and only at the start of a line. For "Location" found
// after a line break at 20, the value starts at 20 + 8 + 3 = 31, past the break, the colon and the
// space; at the very start of the answer there is no break, so it starts at 10. A missing header
// and an empty one both give "".
std::string header(const std::string& answer, const std::string& name) {
    const size_t at = answer.find("\n" + name + ": ");
    const size_t start = at == std::string::npos && answer.rfind(name + ": ", 0) == 0
                             ? name.size() + 2
                             : (at == std::string::npos ? std::string::npos : at + name.size() + 3);
    if (start == std::string::npos) return "";
    const size_t end = answer.find_first_of("\r\n", start);
    return answer.substr(start, end - start);
}

// The 12 is the length of "Set-Cookie: ". In "Set-Cookie: a=xy; path=/" the value of a starts at
// 12 + 1 + 1 = 14 and ends before the semicolon at 16, giving "xy". Of several cookies with the
// name the first counts.
std::string cookieValue(const std::string& answer, const std::string& name) {
    const size_t at = answer.find("Set-Cookie: " + name + "=");
    if (at == std::string::npos) return "";
    const size_t start = at + 12 + name.size() + 1;
    return answer.substr(start, answer.find_first_of(";\r\n", start) - start);
}

std::string unescape(std::string text) {
    // The ampersand has to come last: "&amp;lt;" then becomes "&lt;", the text that was escaped.
    // Were it first, the new "&lt;" would be turned into "<" as well.
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&lt;", "<"},   {"&gt;", ">"}, {"&#39;", "'"},
        {"&#10;", "\n"},  {"&#13;", "\r"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        const std::string f = from;
        // Goes on behind the character just put in, so "&amp;amp;" becomes "&amp;" and is not
        // unescaped twice.
        for (size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + 1)) {
            text.replace(at, f.size(), to);
        }
    }
    return text;
}

// Without std::regex: its matcher recurses once a character of a
// repetition, and a page's long values (a selection of thousands of
// objects) would take the test's whole stack.
std::string attribute(const std::string& tag, const std::string& name) {
    const std::string opening = name + "=\"";
    for (std::size_t at = tag.find(opening); at != std::string::npos;
         at = tag.find(opening, at + 1)) {
        // The name must not be the tail of a longer word: asked for name in classname="a"
        // name="b", the first place follows an s and is passed over, and the result is "b".
        const bool word = at == 0 || !(std::isalnum(static_cast<unsigned char>(tag[at - 1])) ||
                                       tag[at - 1] == '_');
        if (!word) continue;
        const std::size_t from = at + opening.size();
        const std::size_t close = tag.find('"', from);
        if (close == std::string::npos) return "";
        // Unescaped only after the closing quote is found, so a &quot; within the value does not
        // end it.
        return unescape(tag.substr(from, close - from));
    }
    return "";
}

// A reference, so that a test can change what will be posted. A missing field is added with an
// empty value, even if the caller only wants to read it, and postForm then sends it.
std::string& PostedForm::value(const std::string& name) {
    for (auto& [n, v] : fields) {
        if (n == name) return v;
    }
    fields.emplace_back(name, "");
    return fields.back().second;
}

// The id may be that of the form or of an element within it, since formAround looks backwards from
// the place for the form's start.
PostedForm readForm(const std::string& html, const std::string& id) {
    return formAround(html, "id=\"" + id + "\"");
}

// Finds the common start of a property's field names: a field "p3attr" with the value "title" or
// "title:1" gives "p3" for the property title. The bare name "attr" does not count, as its empty
// start would look like nothing found.
std::string fieldOf(const PostedForm& form, const std::string& property) {
    for (const auto& [n, v] : form.fields) {
        if (n.size() > 4 && n.compare(n.size() - 4, 4, "attr") == 0 &&
            (v == property || v.rfind(property + ":", 0) == 0)) {
            return n.substr(0, n.size() - 4);
        }
    }
    return "";
}

// Collects what a browser would post from the form around the first place where text stands, in
// the order of the page. Without such a place, or with no form before it, the result is an empty
// form with an empty action.
PostedForm formAround(const std::string& html, const std::string& text) {
    PostedForm form;
    const size_t named = html.find(text);
    if (named == std::string::npos) return form;
    const size_t start = html.rfind("<form ", named);
    if (start == std::string::npos) return form;
    const size_t end = html.find("</form>", start);
    const std::string body = html.substr(start, end - start);
    form.action = attribute(body.substr(0, body.find('>')), "action");
    // The elements found by hand, not by std::regex (see attribute).
    for (std::size_t open = body.find('<'); open != std::string::npos;
         open = body.find('<', open + 1)) {
        std::string kind;
        // The character after the element's name must not continue the word, so "<selection" is no
        // select. An end tag does not match, as its slash comes first.
        for (const char* k : {"input", "select", "textarea"}) {
            const std::size_t n = std::strlen(k);
            if (body.compare(open + 1, n, k) == 0 &&
                (open + 1 + n >= body.size() ||
                 !(std::isalnum(static_cast<unsigned char>(body[open + 1 + n])) ||
                   body[open + 1 + n] == '_'))) {
                kind = k;
            }
        }
        if (kind.empty()) continue;
        const std::size_t close = body.find('>', open);
        if (close == std::string::npos) break;
        // The attributes alone, without the element's name and the closing bracket: in <input
        // name="a"> the bracket is at 15, so 9 characters are taken from 6 on.
        const std::string tag = body.substr(open + 1 + kind.size(), close - open - 1 - kind.size());
        const std::size_t after = close + 1;
        const std::string name = attribute(tag, "name");
        if (name.empty()) continue;
        if (kind == "input") {
            const std::string type = attribute(tag, "type");
            // A browser sends a submit or image button only when it is the one pressed, so none is
            // taken here; a test that presses one adds it with value.
            if (type == "image" || type == "submit" || type == "file") continue;
            if ((type == "checkbox" || type == "radio") &&
                tag.find("checked") == std::string::npos) {
                continue;
            }
            form.fields.emplace_back(name, attribute(tag, "value"));
        } else if (kind == "select") {
            const size_t from = after;
            const std::string options = body.substr(from, body.find("</select>", from) - from);
            static const std::regex option("<option\\b([^>]*)>");
            std::string chosen;
            bool first = true;
            for (auto o = std::sregex_iterator(options.begin(), options.end(), option);
                 o != std::sregex_iterator(); ++o) {
                const std::string otag = (*o)[1];
                // The first option stands until a selected one is met, which ends the search: of
                // a, b selected and c, chosen is first a and then b. A select without options is
                // posted with an empty value.
                if (first || otag.find("selected") != std::string::npos)
                    chosen = attribute(otag, "value");
                if (otag.find("selected") != std::string::npos) break;
                first = false;
            }
            form.fields.emplace_back(name, chosen);
        } else {
            size_t from = after;
            // A browser drops the line break that opens the text.
            if (body.compare(from, 1, "\n") == 0) ++from;
            form.fields.emplace_back(
                name, unescape(body.substr(from, body.find("</textarea>", from) - from)));
        }
    }
    return form;
}

// Lays out the directory but starts nothing: docs gets the client's files and the index program,
// the registry the name of the server to log in to. Only regular files directly in the web
// directory are copied. As docs is built from dir, dir must be declared before it in the class.
Lighttpd::Lighttpd(const std::string& prefix, const std::string& indexProgram,
                   const std::string& server)
    : dir(testsupport::scratchDirectory(prefix)), docs(dir + "/docs"), server(server) {
    fs::create_directories(docs);
    fs::create_directories(dir + "/registry/user");
    for (const auto& entry : fs::directory_iterator(kWebDir)) {
        if (entry.is_regular_file()) {
            fs::copy_file(entry.path(), docs + "/" + entry.path().filename().string());
        }
    }
    fs::copy_file(indexProgram, docs + "/index.cgi");
    std::ofstream(dir + "/registry/user/KVWeb.ini")
        << "[SOFTWARE\\Kelvun\\KVWeb]\nserver_list = sz:" << server << "\n";
}

// The test of pid_ matters: kill with 0 or -1 would signal the test's process group or every
// process it may signal.
Lighttpd::~Lighttpd() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Lighttpd::available() { return ::access(kLighttpd, X_OK) == 0 && ::access(kCurl, X_OK) == 0; }

// Returns once the server takes connections. The assertions leave only this function, so after a
// failure the object still exists and its destructor stops a server that still runs.
void Lighttpd::start() {
    ASSERT_NE(held_.port(), 0);
    const std::string conf = dir + "/lighttpd.conf";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before lighttpd reads it. The access log's format puts the status first, which
    // stopForFailedRequests relies on.
    std::ofstream(conf) << "server.document-root = \"" << docs << "\"\n"
                        << "server.bind = \"127.0.0.1\"\n"
                        << "server.port = " << held_.port() << "\n"
                        << "server.errorlog = \"" << dir << "/error.log\"\n"
                        << "server.modules = (\"mod_cgi\", \"mod_setenv\", \"mod_accesslog\")\n"
                        << "accesslog.filename = \"" << dir << "/access.log\"\n"
                        << "accesslog.format = \"%>s %r\"\n"
                        << "cgi.assign = (\".cgi\" => \"\")\n"
                        << "index-file.names = (\"index.cgi\")\n"
                        << "setenv.add-environment = (\"KELVUN_REGISTRY_DIR\" => \"" << dir
                        << "/registry\")\n"
                        << "mimetype.assign = (\".css\" => \"text/css\", \".js\" => "
                           "\"text/javascript\", \".png\" => \"image/png\", \".gif\" => "
                           "\"image/gif\", \".html\" => \"text/html; charset=UTF-8\")\n";
    // With -D lighttpd stays in the foreground, so pid_ is the server itself and can be signalled
    // and waited for.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execl(kLighttpd, kLighttpd, "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!connectable(held_.port())) {
        int status = 0;
        // A server that ends early, over its configuration for one, is reported at once and not
        // after 30 seconds. It is reaped by this call, so pid_ is cleared lest the destructor
        // signal a pid that now belongs to another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            FAIL() << "lighttpd ended: " << readFile(dir + "/error.log");
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "lighttpd not up";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Lighttpd::url(const std::string& rest) const {
    return "http://127.0.0.1:" + std::to_string(held_.port()) + "/" + rest;
}

// Returns the log's lines of requests answered with anything but 200, 303 or 304, such as "404 GET
// /a.png HTTP/1.1". The server is gone afterwards, so this comes after a test's last request.
std::vector<std::string> Lighttpd::stopForFailedRequests() {
    // lighttpd writes its access log about once a second, and all of it
    // when it ends.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::vector<std::string> failed;
    std::istringstream lines(readFile(dir + "/access.log"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("200 ", 0) == 0 || line.rfind("304 ", 0) == 0 ||
            line.rfind("303 ", 0) == 0) {
            continue;
        }
        // Chromium asks for a site icon the client files do not have.
        if (line.rfind("404 GET /favicon.ico ", 0) == 0) continue;
        failed.push_back(line);
    }
    return failed;
}

std::string Lighttpd::page(const std::string& sessionId, const std::string& query) const {
    return curl({"-H", "Cookie: KelvunSession" + server + "=" + sessionId,
                 url("index.cgi?" + query)});
}

// Each field is "name=value". curl encodes only what follows the first equals sign, so a value may
// hold any character but a name must be fit to send as it is.
std::string Lighttpd::post(const std::string& sessionId, const std::string& query,
                           const std::vector<std::string>& fields) const {
    std::vector<std::string> args = {"-H", "Cookie: KelvunSession" + server + "=" + sessionId};
    for (const std::string& field : fields) {
        args.push_back("--data-urlencode");
        args.push_back(field);
    }
    args.push_back(url("index.cgi?" + query));
    return curl(args);
}

// Posts a form as formAround read it, with the changes a test made. The action is put behind the
// server's root, so it has to be relative, as in "index.cgi?path=1.1".
std::string Lighttpd::postForm(const std::string& sessionId, const PostedForm& form) const {
    std::vector<std::string> args = {"-H", "Cookie: KelvunSession" + server + "=" + sessionId};
    for (const auto& [name, value] : form.fields) {
        args.push_back("--data-urlencode");
        args.push_back(name + "=" + value);
    }
    args.push_back(url(form.action));
    return curl(args);
}

// Goes as far as it can and keeps the reason for stopping in failure_. The databases are filled
// through a session before the web server starts, so no page is served from half-filled ones, and
// writes are granted only around fill.
WebStack::WebStack(const std::string& prefix, const std::string& password,
                   const std::function<void(comquery::Session&)>& fill) {
    if (!startServers(daemon_, front_.port(), password).empty()) {
        failure_ = "the daemon did not come up";
        return;
    }
    const std::unique_ptr<comquery::Session> session = logIn(front_.port(), "admin", password);
    if (!session) {
        failure_ = "no session of the administrator";
        return;
    }
    comquery::grantWrites(true);
    fill(*session);
    comquery::grantWrites(false);

    web_ = std::make_unique<Lighttpd>(prefix, std::string(KELVUN_BIN_DIR) + "/index.cgi",
                                      "127.0.0.1:" + std::to_string(front_.port()));
    web_->start();
    // The password goes into the form unencoded, so it must not hold characters with a meaning
    // there, such as an ampersand, a plus or a percent sign.
    const std::string body = "USERNAME=admin&PASSWD=" + password + "&TLD=&ok=OK";
    const std::string login = roundTrip(
        web_->port(),
        "POST /index.cgi?path=1.1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    // If the web server did not start, roundTrip gave an empty answer, and that ends here too as a
    // login without a session.
    const size_t at = login.find("Set-Cookie: ");
    if (at == std::string::npos) {
        failure_ = "the login gave no session";
        return;
    }
    // Keeps name and value but not the cookie's attributes: "Set-Cookie: K=7; path=/" leaves
    // "K=7", ready to be sent back by get.
    cookie_ = login.substr(at + 12, login.find(';', at) - at - 12);
}

// The target begins with a slash. Only for a stack that came up: after an early failure there is
// no web_ to ask.
std::string WebStack::get(const std::string& target) const {
    return roundTrip(web_->port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                       cookie_ + "\r\nConnection: close\r\n\r\n");
}

// The jar is both read and written, so a cookie set by one answer goes with later calls on the
// same object. The answer includes its headers, as header and cookieValue need. curl ends with 0
// for a page of status 404 or 500 as well, so the check here catches failed transfers, not refused
// pages.
std::string Lighttpd::curl(std::vector<std::string> args) const {
    args.insert(args.begin(), {kCurl, "--silent", "--show-error", "--max-time", "60", "--include",
                               "--cookie-jar", dir + "/jar", "--cookie", dir + "/jar"});
    const auto result = cgitest::runProgram(args, {"PATH=/usr/bin:/bin"}, "", 120);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

cgitest::RunResult chromium(const std::string& home, const std::string& what,
                            const std::string& url, const std::string& size) {
    const std::vector<std::string> argv = {kChromium,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--no-first-run",
                                           "--enable-logging=stderr",
                                           "--v=0",
                                           "--user-data-dir=" + home + "/chromium",
                                           "--virtual-time-budget=10000",
                                           "--window-size=" + size,
                                           what,
                                           url};
    return cgitest::runProgram(argv, testsupport::ownEnvironment(home), "", 120);
}

std::vector<std::string> consoleErrors(const std::string& log) {
    std::vector<std::string> errors;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // A line counts only if it is a console message and also tells of a failure, so the
        // browser's own complaints and a page's plain output are left out.
        if (line.find("CONSOLE") != std::string::npos &&
            (line.find("Uncaught") != std::string::npos ||
             line.find("Error") != std::string::npos ||
             line.find("Failed to load") != std::string::npos)) {
            errors.push_back(line);
        }
    }
    return errors;
}

// Bytes that are no readable PNG give a Picture as it is first made. The number of distinct
// colours lets a test tell a drawn page from a blank one, which has a single colour.
Picture decodePng(const std::string& bytes) {
    Picture picture;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return picture;
    image.format = PNG_FORMAT_RGB;
    // The size depends on the format, so the format is set first: RGB takes three bytes a pixel,
    // and a picture of 2 by 1 takes 6.
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return picture;
    picture.width = image.width;
    picture.height = image.height;
    std::set<uint32_t> seen;
    // Each pixel is packed into one number to be counted once: red 255, green 0 and blue 16 become
    // 0xFF0010.
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3)
        seen.insert(uint32_t{pixels[i]} << 16 | uint32_t{pixels[i + 1]} << 8 | pixels[i + 2]);
    picture.colours = seen.size();
    return picture;
}

// Beside the programs' directory and not in a scratch directory, so the pictures are still there
// after the test process ends.
std::string screenshotPath(const std::string& name) {
    const fs::path shots = fs::path(KELVUN_BIN_DIR).parent_path() / "screenshots";
    fs::create_directories(shots);
    return (shots / name).string();
}

// Shows a page that a test already has, such as the answer to a post, which a browser could not
// fetch by its address alone. It is put among the served files so that its relative links to
// styles and scripts still lead somewhere; web must be running.
void screenshotAnswer(const Lighttpd& web, const std::string& answer, const std::string& name,
                      const std::string& size) {
    // The last such place is taken and all before it dropped, the answer's headers among it, so
    // the browser gets the page alone.
    std::size_t start = answer.rfind("<!DOCTYPE");
    if (start == std::string::npos) start = answer.rfind("<html");
    ASSERT_NE(start, std::string::npos) << name << ": no page";
    const std::string file = name + ".html";
    std::ofstream(web.docs + "/" + file) << answer.substr(start);
    const std::string shot = screenshotPath(name + ".png");
    const auto picture = chromium(web.dir, "--screenshot=" + shot, web.url(file), size);
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
    EXPECT_EQ(consoleErrors(picture.err), std::vector<std::string>{}) << name;
}

}  // namespace servedstack
