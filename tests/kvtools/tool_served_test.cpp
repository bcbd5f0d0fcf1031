// The real kelvun-tool against the real front end and object database
// (under the real daemon, on a database made by the creation tool), over
// loopback: paths and ids resolved to their objects, the listings of a small
// tree, the properties of one object, and the errors of paths that name
// nothing, too much or the wrong class.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/osal_socket.h"
#include "cgi/query_requests.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"
#include "tests/support/served_stack.h"
#include "tests/support/small_file_system.h"
#include "tql/value_codec.h"

namespace {

using servedstack::readFile;

const char* const kPassword = "tool-served-pw";
// The printed path of the root's subdomain x,y"z\w^v.
const std::string kOddPath = "x\\,y\"z\\\\\\\\w^v";

using servedstack::flag;
using servedstack::text;
using ToolRun = servedstack::ProgramRun;

// Runs kelvun-tool in dir with the words, without a terminal; standard
// input is empty.
ToolRun runTool(const std::string& dir, const std::vector<std::string>& words) {
    return servedstack::runProgram(dir, "kelvun-tool", words);
}

std::string usage(const std::string& message) {
    return "Error: " + message + "\n\nFor usage information, use:\n  kelvun-tool -h\n\n";
}

// The command line alone: every refusal comes before a password is asked
// or a connection is tried (the port given is closed).
TEST(ToolProgram, CommandLineErrorsAndHelp) {
    std::string templ = testsupport::temporaryDirectory() + "/kvtool-XXXXXX";
    const std::string dir = ::mkdtemp(templ.data());
    testsupport::LoopbackPort closed;
    const std::string port = std::to_string(closed.port());
    const std::string help = "\nKelvun database utility\n\nUsage:\n";
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;  // the beginning of standard output
        std::string errors;
    };
    const std::vector<std::string> login{"-s", "127.0.0.1", "-p", port, "-l", "admin"};
    const auto with = [&](std::vector<std::string> words) {
        words.insert(words.begin(), login.begin(), login.end());
        return words;
    };
    for (const Case& c : std::vector<Case>{
             {{}, 0, help, ""},
             {{"-h"}, 0, help, ""},
             {{"-l", "admin", "-h", "select"}, 0, help, ""},
             {{"-p", "70000", "listdomains"},
              1,
              "",
              usage("The port number must be between 1 and 65535")},
             {{"-p", "0", "listdomains"},
              1,
              "",
              usage("The port number must be between 1 and 65535")},
             {{"-p", "12ab", "listdomains"},
              1,
              "",
              usage("The -p switch takes a number. Perhaps you meant -P?")},
             {{"-p", "99999999999999999999", "listdomains"},
              1,
              "",
              usage("The port number must be between 1 and 65535")},
             {{"-l", "admin"}, 1, "", usage("No command given.")},
             {{"select", "x"}, 1, "", usage("A login must be specified.")},
             {{"-ll", "admin", "listdomains"}, 1, "", usage("Unknown option -ll")},
             {{"-q"}, 1, "", usage("Unknown option -q")},
             {{"-l"}, 1, "", usage("Missing parameter to option -l")},
             // An option's value is never the next option, "-" and a letter;
             // "-" alone is the standard input or output, and a password is
             // any text.
             {{"-f", "-u", "-l", "admin", "select", "."},
              1,
              "",
              usage("Missing parameter to option -f")},
             {{"-s", "-l", "admin", "listdomains"}, 1, "", usage("Missing parameter to option -s")},
             {{"-l", "-P", "pw", "listdomains"}, 1, "", usage("Missing parameter to option -l")},
             {with({"-P", "-secret", "-f", "-", "listnodes", "-o", "x", "."}), 1, "",
              usage("Unrecognized output option: 'x'. Allowed values are 'Nipdn'")},
             {with({"listnodes", "-o", "-r", "."}), 1, "", usage("Missing parameter to option -o")},
             {with({"listproperties", "-i", "-t"}), 1, "", usage("Missing parameter to option -i")},
             {with({"listnodes", "-i", "1.2", "more"}), 1, "",
              usage("No arguments allowed after path specification.")},
             {with({"listchecks", "-r", "-i", "1.2", "."}), 1, "",
              usage("No arguments allowed after path specification.")},
             // Only "-" starts an option: a word beginning with "/" is the
             // command word, and an option's value whatever it begins with.
             {{"/l", "admin"}, 1, "", usage("A login must be specified.")},
             {{"-l", "admin", "/P"}, 1, "", usage("Unrecognized command `/P'")},
             {with({"listnodes", "/srv", "more"}), 1, "",
              usage("No arguments allowed after path specification.")},
             {with({"update", "/i", "x"}), 1, "", usage("attribute=value expected, got: x")},
             {{"-l", "admin", "Frobnicate"}, 1, "", usage("Unrecognized command `Frobnicate'")},
             {with({"LISTDomains", "-o", "Nix", "."}), 1, "",
              usage("Unrecognized output option: 'x'. Allowed values are 'Nipd'")},
             {with({"listnodes", "-o", "c", "."}), 1, "",
              usage("Unrecognized output option: 'c'. Allowed values are 'Nipdn'")},
             {with({"listchecks", "-o", "x", "."}), 1, "",
              usage("Unrecognized output option: 'x'. Allowed values are 'Nipdnc'")},
             {with({"listnodes"}), 1, "",
              usage("No path specified. Either use -i or supply a path.")},
             {with({"listnodes", ".", "more"}), 1, "",
              usage("No arguments allowed after path specification.")},
             {with({"listnodes", "-i"}), 1, "", usage("Missing parameter to option -i")},
             {with({"listnodes", "-o"}), 1, "", usage("Missing parameter to option -o")},
             {with({"listnodes", "-x", "."}), 1, "", usage("Unknown option -x")},
             {with({"listnodes", "-rr", "."}), 1, "", usage("Unknown option -rr")},
             {with({"listproperties", "-o", "."}), 1, "", usage("Unknown option -o")},
             {with({"listproperties", "-a"}), 1, "",
              usage("No path specified. Either use -i or supply a path.")},
             // A property name cannot change the query it enters.
             {with({"-P", "pw", "listproperties", ".", "name]>User[name"}), 1, "",
              "Caught error: Malformed property name: \"name]>User[name\"\n"},
             // No terminal to ask the password on.
             {with({"listdomains", "."}), 1, "", "Caught error: Error getting password\n"},
             {{"-s", "127.0.0.1", "-p", port, "-S", "1:2:3", "listdomains", "."},
              1,
              "",
              "Caught error: Malformed GID: \"1:2:3\"\n"},
         }) {
        const ToolRun r = runTool(dir, c.words);
        const std::string what = c.words.empty() ? "(none)" : c.words.back();
        EXPECT_EQ(r.status, c.status) << what << r.errors;
        EXPECT_TRUE(r.out.starts_with(c.out)) << what << r.out;
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "") << what;
        }
        EXPECT_EQ(r.errors, c.errors) << what;
    }
    // The help ends with its last paragraph and an empty line.
    EXPECT_TRUE(runTool(dir, {"-h"}).out.ends_with("\n  kelvun-tool | more\n\n\n"));
    // A closed port: the connection's failure is a caught error.
    const ToolRun refused = runTool(dir, with({"-P", "", "listdomains", "."}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.errors.starts_with("Caught error: ")) << refused.errors;
    std::filesystem::remove_all(dir);
}

// A server that closes at once or answers with bytes that are no message:
// the run ends with a caught error, never a crash or a hang.
TEST(ToolProgram, AServerThatBreaksOffOrSpeaksNonsense) {
    std::string templ = testsupport::temporaryDirectory() + "/kvtool-XXXXXX";
    const std::string dir = ::mkdtemp(templ.data());
    for (const std::string& answer :
         {std::string(), std::string("\xff\xff\xff\xff\x7f", 5), std::string(70000, '\x30')}) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t length = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
        const pid_t server = ::fork();
        if (server == 0) {
            const int peer = ::accept(listener, nullptr, nullptr);
            if (!answer.empty()) (void)!::write(peer, answer.data(), answer.size());
            ::shutdown(peer, SHUT_WR);
            char sink[4096];
            while (::read(peer, sink, sizeof sink) > 0) {
            }
            ::_exit(0);
        }
        ::close(listener);
        const ToolRun r =
            runTool(dir, {"-s", "127.0.0.1", "-p", std::to_string(ntohs(addr.sin_port)), "-l",
                          "admin", "-P", "pw", "listdomains", "."});
        EXPECT_EQ(r.status, 1) << answer.size();
        EXPECT_TRUE(r.errors.starts_with("Caught error: ")) << r.errors;
        EXPECT_EQ(r.out, "");
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
}

// The password given with -P is gone from the program's argument memory by
// the time it connects; a server that never answers keeps it waiting.
TEST(ToolProgram, PasswordLeavesTheArgumentMemory) {
    const servedstack::SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    const std::string marker = "argv-marker-4417";
    const pid_t pid =
        servedstack::startProgram("/", "kelvun-tool",
                                  {"-s", "127.0.0.1", "-p", std::to_string(listener.port()), "-l",
                                   "admin", "-P", marker, "listdomains", "."},
                                  "/dev/null", "/dev/null");
    ASSERT_TRUE(listener.connected());
    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_NE(cmdline.find("admin"), std::string::npos);
    EXPECT_EQ(cmdline.find(marker), std::string::npos);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "waits for the server's answer";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

class ToolServed : public servedstack::ServedTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startServers(kPassword));
        ASSERT_NO_FATAL_FAILURE(openSession(kPassword, "test"));
    }

    ToolRun tool(std::vector<std::string> words) {
        words.insert(words.begin(), {"-s", "127.0.0.1", "-p", std::to_string(port.port()), "-l",
                                     "admin", "-P", kPassword});
        return runTool(d.dir(), words);
    }
};

// A small tree: Backbone.Routers with the node mainrouter, holding a network
// check, an agent group with an active and an inactive state check, and a
// node rootnode in the root domain; names that need escapes beside them.
class ToolTree : public ToolServed {
  protected:
    void SetUp() override {
        ToolServed::SetUp();
        if (HasFatalFailure()) return;
        root = session->domainId();
        backbone = create(root, "Domain", {text("name", "Backbone")});
        routers = create(backbone, "Domain", {text("name", "Routers")});
        odd = create(root, "Domain", {text("name", "x,y\"z\\w^v")});
        node = create(routers, "Node", {text("name", "mainrouter")});
        rootNode = create(root, "Node", {text("name", "rootnode")});
        protocol::Property http;
        tql::encode(http, "remoteType", 0x10004, uint32_t{1});
        web = create(node + ".0", "Check", {text("remoteName", "web1"), http});
        group = create(node + ".1", "CheckGroup", {text("agentId", "grp"), text("name", "grp")});
        cpu = create(group, "Check", agentCheck("cpu", true));
        off = create(group, "Check", agentCheck("off", false));
    }

    static tqlquery::PropertyList agentCheck(const std::string& name, bool active) {
        protocol::Property type;
        tql::encode(type, "checkType", 0x10012, uint32_t{2});
        return {text("agentId", name), text("name", name), type, flag("active", active)};
    }

    std::string root, backbone, routers, odd, node, rootNode, web, group, cpu, off;
};

TEST_F(ToolTree, ListDomains) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{
             // Direct subdomains of the root, then with -r depth first; the
             // odd name's domain part escapes its backslash, its path the
             // comma and every backslash once more.
             {{"listdomains", "."},
              "x,y\"z\\w^v\t" + odd + "\t" + kOddPath + "\n" + "Backbone\t" + backbone +
                  "\tBackbone\n"},
             {{"listdomains", "-r", "-o", "ipd", "."},
              odd + "\t" + kOddPath + "\t" + "x,y\"z\\\\w^v\n" + backbone +
                  "\tBackbone\tBackbone\n" + routers + "\tBackbone.Routers\tBackbone.Routers\n"},
             {{"listdomains", "-o", "dp", "Backbone"}, "Backbone.Routers\tBackbone.Routers\n"},
             {{"listdomains", "-i", backbone}, "Routers\t" + routers + "\tBackbone.Routers\n"},
             // An empty letter list prints an empty line per object.
             {{"listdomains", "-o", "", "Backbone"}, "\n"},
             {{"listdomains", "Backbone.Routers"}, ""},
         }) {
        const ToolRun r = tool(c.words);
        EXPECT_EQ(r.status, 0) << c.words.back() << r.errors;
        EXPECT_EQ(r.out, c.out) << c.words.back();
        EXPECT_EQ(r.errors, "");
    }
}

TEST_F(ToolTree, ListNodesAndChecks) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    const std::string webPath = "Backbone.Routers,mainrouter,netchecks^HTTP.web1.80";
    const std::string cpuPath = "Backbone.Routers,mainrouter,agentchecks^grp^cpu";
    for (const Case& c : std::vector<Case>{
             {{"listnodes", "-o", "d", "."}, ".\n"},
             {{"listnodes", "-r", "-o", "Nipdn", "."},
              "rootnode\t" + rootNode + "\t.,rootnode\t.\trootnode\n" + "mainrouter\t" + node +
                  "\tBackbone.Routers,mainrouter\tBackbone.Routers\tmainrouter\n"},
             {{"listnodes", "-o", "pn", "Backbone.Routers"},
              "Backbone.Routers,mainrouter\tmainrouter\n"},
             // The active checks only, also those in groups.
             {{"listchecks", "-o", "Nipc", "Backbone.Routers,mainrouter"},
              "web1 [HTTP/80]\t" + web + "\t" + webPath + "\t^netchecks^HTTP.web1.80\n" +
                  "grp for cpu\t" + cpu + "\t" + cpuPath + "\t^agentchecks^grp^cpu\n"},
             // From a domain: its nodes' checks, with -r those further down.
             {{"listchecks", "-o", "i", "Backbone"}, ""},
             {{"listchecks", "-r", "-o", "i", "Backbone"}, web + "\n" + cpu + "\n"},
             {{"listchecks", "-r", "-o", "i", "-i", node}, web + "\n" + cpu + "\n"},
         }) {
        const ToolRun r = tool(c.words);
        EXPECT_EQ(r.status, 0) << c.words.back() << r.errors;
        EXPECT_EQ(r.out, c.out) << c.words.back();
    }
}

TEST_F(ToolTree, PathsAndIdsResolve) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;
        std::string errors;
    };
    const std::string caught = "Caught error: ";
    for (const Case& c : std::vector<Case>{
             {{"listproperties", "Backbone.Routers,mainrouter", "name"},
              0,
              "name=\"mainrouter\"\n",
              ""},
             {{"listproperties", "Backbone.Routers,mainrouter,agentchecks^grp^cpu", "id", "active"},
              0,
              "id=" + cpu + "\nactive=true\n",
              ""},
             {{"listproperties", "-i", web, "siblingName"},
              0,
              "siblingName=\"HTTP.web1.80\"\n",
              ""},
             // The escaped path of the odd name reaches it.
             {{"listproperties", kOddPath, "id"}, 0, "id=" + odd + "\n", ""},
             {{"listproperties", ".", "id"}, 0, "id=" + root + "\n", ""},
             {{"listdomains", "Backbone.Nowhere"},
              1,
              "",
              caught + "No Domain found that matches \"Backbone.Nowhere\"\n"},
             {{"listproperties", "-i", "1.999999", "id"},
              1,
              "",
              caught + "No object found that matches \"1.999999\"\n"},
             {{"listdomains", "-i", "1.999999"},
              1,
              "",
              caught + "No Domain found that matches \"1.999999\"\n"},
             // Quotes and backslashes of a name stay inside its literal.
             {{"listproperties", "x\" } > User[password", "id"},
              1,
              "",
              caught + "No object found that matches \"x\" } > User[password\"\n"},
             {{"listchecks", "Backbone.Routers,mainrouter,agentchecks^grp"},
              1,
              "",
              caught + "Path does not specify a Domain or Node, as it should.\n"},
             {{"listnodes", "Backbone.Routers,mainrouter"},
              1,
              "",
              caught + "Path does not specify a Domain, as it should.\n"},
             {{"listdomains", "a,b,c,d"}, 1, "", caught + "Too many ,'s in path specification\n"},
             {{"listdomains", ",x"}, 1, "", caught + "path invalid or not specified\n"},
             {{"listdomains", ""}, 1, "", caught + "path invalid or not specified\n"},
         }) {
        const ToolRun r = tool(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[1] << r.errors;
        EXPECT_EQ(r.out, c.out) << c.words[1];
        EXPECT_EQ(r.errors, c.errors) << c.words[1];
    }
    // Other spellings of the web check's id, which a lenient reading takes
    // for it: no id, so nothing is read or changed.
    const std::string number = web.substr(web.find('.') + 1);
    for (const std::string& spelling : {"+" + web, " " + web, web + ".", "." + web, "1.." + number,
                                        "-4294967295." + number, "1.+" + number, "1. " + number}) {
        for (const std::vector<std::string>& words :
             std::vector<std::vector<std::string>>{{"listproperties", "-i", spelling, "id"},
                                                   {"update", "-i", spelling, "name=moved"}}) {
            const ToolRun r = tool(words);
            EXPECT_EQ(r.status, 1) << words[0] << " " << spelling;
            EXPECT_EQ(r.out, "") << words[0] << " " << spelling;
            EXPECT_EQ(r.errors, caught + "Bad object id \"" + spelling + "\"\n")
                << words[0] << " " << spelling;
        }
    }
    const ToolRun named = tool({"listproperties", "-i", web, "name"});
    EXPECT_EQ(named.out.find("moved"), std::string::npos) << named.out;
}

// The login's failures and a session taken up by a wrong id are caught
// errors; the password appears in no output and no log.
TEST_F(ToolTree, LoginFailuresAndThePasswordStaysHidden) {
    const std::string port = std::to_string(this->port.port());
    const ToolRun wrong = runTool(d.dir(), {"-s", "127.0.0.1", "-p", port, "-l", "admin", "-P",
                                            "not-it", "listdomains", "."});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.errors, "Caught error: Wrong username / password\n");
    const ToolRun expired =
        runTool(d.dir(), {"-s", "127.0.0.1", "-p", port, "-S", "00:00:00:01", "listdomains", "."});
    EXPECT_EQ(expired.status, 1);
    EXPECT_EQ(expired.errors, "Caught error: Session expired\n");
    const ToolRun listed = tool({"-d", ".", "listproperties", "-a", "-t", "."});
    EXPECT_EQ(listed.status, 0) << listed.errors;
    for (const std::string& seen :
         {wrong.out, wrong.errors, listed.out, listed.errors, d.log(), d.errors()})
        EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;
}

// A run that logged in ends its session as it ends, so that scripted runs
// never fill the user's sessions and end the user's other ones; the
// test's own session of the same user goes on.
TEST_F(ToolTree, ARunEndsTheSessionItLoggedInWith) {
    using kelvund::daemontest::countOf;
    const int before = kelvund::daemontest::sessionsFreed(d.log());
    for (int run = 1; run <= 3; ++run) {
        const ToolRun listed = tool({"listdomains", "."});
        EXPECT_EQ(listed.status, 0) << listed.errors;
        EXPECT_TRUE(kelvund::daemontest::waitFor([&] {
            return kelvund::daemontest::sessionsFreed(d.log()) == before + run;
        })) << d.log();
    }
    EXPECT_NE(read(backbone, "."), nullptr);
}

// A check and a check group of one name below a node: the name alone
// matches both.
TEST_F(ToolTree, APathMatchingTwoObjectsIsAmbiguous) {
    create(group, "CheckGroup", {text("agentId", "twin"), text("name", "twin")});
    create(group, "Check", agentCheck("twin", true));
    const ToolRun r =
        tool({"listproperties", "Backbone.Routers,mainrouter,agentchecks^grp^twin", "id"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.errors, "Caught error: Path is ambiguous.\n");
}

TEST_F(ToolTree, PropertiesWithTypes) {
    const ToolRun r = tool(
        {"-f", "props.txt", "listproperties", "-a", "-t", "Backbone.Routers,mainrouter", "extra"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.errors,
              "Notice: Both -a and specific properties specified.\n-a includes all properties.\n");
    const std::string file = d.dir() + "/props.txt";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string printed = readFile(file);
    for (const std::string& line : {
             "id=" + node + " (Const Id)\n",
             std::string("class=Node (Const Class Type)\n"),
             std::string("name=\"mainrouter\" (String, Primary Key)\n"),
             std::string("longLabel=\"mainrouter\" (String, Computed)\n"),
             std::string("alertGroup=(NULL) (Id, NULL allowed)\n"),
             std::string("dependsOn= (Id Set)\n"),
             std::string("releaseKey=(NULL) (Action, Read Only)\n"),
             std::string("parentId=") + routers + " (Id)\n",
             std::string("tsdbIncident=1 (Index, Computed)\n"),
             std::string("snmpVersion=0 (Enumeration)\n"),
             std::string("checkinScore=-5 (Signed Integer)\n"),
         })
        EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
    EXPECT_TRUE(printed.starts_with("id=" + node +
                                    " (Const Id)\nclass=Node (Const Class Type)\n"
                                    "version="))
        << printed;

    // The object's own fields by name, beside a property.
    const ToolRun own = tool({"listproperties", "-i", web, "version", "class", "id", "remoteName"});
    EXPECT_EQ(own.status, 0) << own.errors;
    EXPECT_TRUE(own.out.starts_with("id=" + web + "\nclass=Check\nversion=")) << own.out;
    EXPECT_TRUE(own.out.ends_with("\nremoteName=\"web1\"\n")) << own.out;

    // An output file that cannot be made is a usage error, after the select.
    const ToolRun unopened = tool({"-f", d.dir() + "/missing/dir/out.txt", "listdomains", "."});
    EXPECT_EQ(unopened.status, 1);
    EXPECT_EQ(unopened.errors, usage("Cannot open file \"" + d.dir() + "/missing/dir/out.txt\""));

    // A constant property's type begins with "Const ".
    const ToolRun check = tool({"listproperties", "-t", "-i", web, "active", "remoteName"});
    EXPECT_EQ(check.out, "active=true (Const Boolean)\nremoteName=\"web1\" (String, Primary Key)\n")
        << check.errors;
}

// The output file is written beside its name and put in its place once the
// command has written it all. A name that holds a link, a FIFO or another
// account's file is refused by name at once, the name and what it reaches
// as they were; a command refused after the file was begun leaves the old
// file whole.
std::string nobodyName() {
    const passwd* p = ::getpwuid(65534);
    return p != nullptr ? p->pw_name : "65534";
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST_F(ToolTree, AnOutputNameAnotherAccountReachesIsRefusedAndTheOldFileKept) {
    const std::string dir = d.dir() + "/shared";
    ASSERT_EQ(::mkdir(dir.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const std::string victim = d.dir() + "/root-file";
    writeFile(victim, "root's own\n");
    const std::string name = dir + "/x.csv";
    struct Case {
        const char* label;
        std::function<bool()> plant;  // false: cannot be planted here
        std::string refusal;
    };
    const Case cases[] = {
        {"a link to a file of root's", [&] { return ::symlink(victim.c_str(), name.c_str()) == 0; },
         name + " is a symbolic link: not written"},
        {"a FIFO", [&] { return ::mkfifo(name.c_str(), 0666) == 0; },
         name + " is not a regular file: not written"},
        {"another account's file",
         [&] {
             writeFile(name, "theirs\n");
             return ::chmod(name.c_str(), 0666) == 0 && ::chown(name.c_str(), 65534, 65534) == 0;
         },
         name + " is owned by user " + nobodyName() + ": not written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ::unlink(name.c_str());
        if (!c.plant()) {
            if (::geteuid() != 0) continue;  // only root gives a file away
            FAIL() << "not planted";
        }
        struct stat before {};
        ASSERT_EQ(::lstat(name.c_str(), &before), 0);
        const ToolRun r = tool({"-f", name, "listdomains", "."});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, usage(c.refusal));
        struct stat after {};
        ASSERT_EQ(::lstat(name.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(readFile(victim), "root's own\n");
        // Nothing left beside the name either.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
        EXPECT_EQ(entries, 1u);
    }
    // A link of another account's on the way, to a directory of root's:
    // refused by its own name, root's file there as it was.
    if (::geteuid() == 0) {
        ::unlink(name.c_str());
        const std::string roots = d.dir() + "/roots";
        ASSERT_EQ(::mkdir(roots.c_str(), 0700), 0);
        writeFile(roots + "/x.csv", "root's own\n");
        const std::string linked = dir + "/linked";
        ASSERT_EQ(::symlink(roots.c_str(), linked.c_str()), 0);
        ASSERT_EQ(::lchown(linked.c_str(), 65534, 65534), 0);
        const ToolRun r = tool({"-f", linked + "/x.csv", "listdomains", "."});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, usage(linked + " is owned by user " + nobodyName() + ": not written"));
        EXPECT_EQ(readFile(roots + "/x.csv"), "root's own\n");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(roots),
                                std::filesystem::directory_iterator()),
                  1);
        ::unlink(linked.c_str());
    }
    // A file of the caller's is replaced whole; a command refused once the
    // new one was begun leaves it as it was.
    ::unlink(name.c_str());
    const ToolRun listed = tool({"-f", name, "listdomains", "."});
    ASSERT_EQ(listed.status, 0) << listed.errors;
    const std::string domains = readFile(name);
    EXPECT_NE(domains.find("Backbone"), std::string::npos) << domains;
    const ToolRun refused = tool({"-f", name, "select", "-i", off});
    EXPECT_NE(refused.status, 0) << refused.errors;
    EXPECT_EQ(readFile(name), domains);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Stopped by SIGTERM, SIGHUP or SIGINT while it writes, the tool removes its
// new file and dies of the signal; the old file at the name stays whole.
// The time-series server, held stopped, keeps a select waiting with the new
// file open.
TEST_F(ToolTree, AStopSignalRemovesTheNewOutputFileAndKeepsTheOld) {
    const pid_t tsdb = d.spawnedPid("kelvun-tsdb");
    ASSERT_GT(tsdb, 0);
    for (const int stop : {SIGTERM, SIGHUP, SIGINT}) {
        const std::string dir = d.dir() + "/stopped-" + std::to_string(stop);
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        writeFile(dir + "/x.csv", "the old rows\n");
        const auto files = [&] { return servedstack::namesIn(dir); };
        ASSERT_EQ(::kill(tsdb, SIGSTOP), 0);
        const pid_t pid = servedstack::startProgram(
            dir, "kelvun-tool",
            {"-s", "127.0.0.1", "-p", std::to_string(port.port()), "-l", "admin", "-P", kPassword,
             "-f", "x.csv", "select", "-i", cpu},
            d.dir() + "/stopped.out", d.dir() + "/stopped.err");
        const bool writing = kelvund::daemontest::waitFor([&] { return files().size() == 2; });
        const int status = servedstack::stopWhileHeld(pid, stop, tsdb);
        ASSERT_TRUE(writing) << readFile(d.dir() + "/stopped.err");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << status;
        EXPECT_EQ(files(), std::set<std::string>{"x.csv"}) << stop;
        EXPECT_EQ(readFile(dir + "/x.csv"), "the old rows\n");
    }
}

// A disk that fills while the new file is written leaves the old one whole
// and nothing beside it.
TEST_F(ToolTree, AFullDiskLeavesTheOldOutputFileWhole) {
    const std::string small = d.dir() + "/small";
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    testsupport::SmallFileSystem disk(small, 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of its own can be mounted here";
    const std::string name = small + "/x.csv";
    writeFile(name, "the old rows\n");
    testsupport::SmallFileSystem::fill(small + "/filler");
    const ToolRun r = tool({"-f", name, "listdomains", "-r", "."});
    EXPECT_NE(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find("No space left on device"), std::string::npos) << r.errors;
    EXPECT_EQ(readFile(name), "the old rows\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(small)) ++entries;
    EXPECT_EQ(entries, 2u);
}

}  // namespace
