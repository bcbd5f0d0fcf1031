// A test fixture for the daemon as a whole: the real kelvund started on a
// temporary directory, with the stand-in program linked under the names of
// the process table (or the real program, where one is built).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/main/process_table.h"
#include "tests/support/scratch.h"

extern char** environ;

namespace kelvund::daemontest {

namespace fs = std::filesystem;

// A user as the event directory's lines name one: "user <name> (uid <n>)",
// or "uid <n>" where the user has no name.
inline std::string ownerText(uid_t uid) {
    const struct passwd* entry = ::getpwuid(uid);
    const std::string number = "uid " + std::to_string(uid);
    return entry != nullptr ? "user " + std::string(entry->pw_name) + " (" + number + ")" : number;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How often part stands in text.
inline int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// How many lines of the server log hold part, each line that the log
// folded into the "Last message repeated N times" after it counted: a
// line written again and again (with nothing between, as the front end's
// login lines are folded) stands once, and its repeats are counted once
// another line follows.
inline int countLogged(const std::string& log, const std::string& part) {
    static const std::string repeated = "Last message repeated ";
    int n = 0;
    bool lastHeld = false;
    std::size_t from = 0;
    while (from < log.size()) {
        std::size_t end = log.find('\n', from);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(from, end - from);
        from = end + 1;
        const std::size_t at = line.find(repeated);
        if (at != std::string::npos) {
            if (lastHeld) n += std::atoi(line.c_str() + at + repeated.size()) - 1;
            continue;
        }
        lastHeld = line.find(part) != std::string::npos;
        if (lastHeld) ++n;
    }
    return n;
}

// The sessions the front end's log tells of as freed: the "Freed session
// id" lines (of an end the client asked for, or of a new login that
// replaced the session), and those its count lines count (past a few such
// lines a second, they are counted in one line ten seconds after the first).
inline int sessionsFreed(const std::string& log) {
    int n = countLogged(log, "Freed session id");
    for (const char* counted :
         {"Sessions ended by their client not logged one by one since the last such line: ",
          "Sessions replaced by a new login not logged one by one since the last such line: "}) {
        const std::string head = counted;
        for (auto at = log.find(head); at != std::string::npos; at = log.find(head, at + 1))
            n += std::atoi(log.c_str() + at + head.size());
    }
    return n;
}

// Waits for the condition, looking again every few milliseconds, until the
// deadline.
inline bool waitFor(const std::function<bool()>& done, int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Daemon {
  public:
    // programs: the table's programs that exist; the others are missing.
    explicit Daemon(const std::set<std::string>& programs) {
        std::string templ = testsupport::temporaryDirectory() + "/kelvund-test-XXXXXX";
        dir_ = ::mkdtemp(templ.data());
        fs::create_directories(dir_ + "/bin");
        fs::create_directories(dir_ + "/log");
        fs::create_directories(dir_ + "/registry/user");
        std::ofstream(dir_ + "/registry/user/KVServer.ini")
            << "[SOFTWARE\\Kelvun\\KVServer\\Variables]\n";
        // The layout description of the settings below: no class layouts.
        std::ofstream(dir_ + "/l");
        fs::copy_file(std::string(KELVUN_BIN_DIR) + "/kelvund", dir_ + "/bin/kelvund");
        for (const std::string& p : programs)
            fs::create_symlink(std::string(KELVUN_BIN_DIR) + "/kelvun-standin", dir_ + "/bin/" + p);
        settings_ = "logdir = \"" + dir_ + "/log\"\nworking_directory = \"" + dir_ +
                    "\"\ndbms_odb = \"main.odb\"\ndbms_tsdb = \"tsdb\"\nlayout_conf = \"l\"\n"
                    "host_name = \"testhost\"\nsmem_size = 16\n";
    }

    static std::set<std::string> allPrograms() {
        std::set<std::string> all;
        for (const ProcessRow& row : processTable()) all.insert(row.program);
        return all;
    }

    ~Daemon() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        killBackgroundCopies();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void addSetting(const std::string& line) { settings_ += line + "\n"; }
    // Replaces the line of a setting the fixture writes itself (the first of
    // a name counts), or adds one.
    void setSetting(const std::string& name, const std::string& value) {
        std::istringstream in(settings_);
        std::string line, kept;
        while (std::getline(in, line))
            if (line.rfind(name + " =", 0) != 0) kept += line + "\n";
        settings_ = kept + name + " = " + value + "\n";
    }
    // Runs kelvund (and every later run) as this user and group, through
    // setpriv, with the daemon's directory handed to that user. Needs root,
    // and a directory that other users can reach: see closedAncestor().
    void runAs(uid_t uid) { runAs_ = uid; }
    void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
    void linkExtra(const std::string& name) {
        fs::create_symlink(std::string(KELVUN_BIN_DIR) + "/kelvun-standin", dir_ + "/bin/" + name);
    }
    // Puts the real program of the build tree in place of its stand-in.
    void linkReal(const std::string& program) {
        fs::remove(dir_ + "/bin/" + program);
        fs::create_symlink(std::string(KELVUN_BIN_DIR) + "/" + program, dir_ + "/bin/" + program);
    }
    const std::string& dir() const { return dir_; }

    // Starts kelvund with the given mode options, then "-f" and the
    // configuration file. Its standard error goes to errors(), its standard
    // output to output().
    void start(const std::vector<std::string>& mode = {"-v"}) {
        std::vector<std::string> args = mode;
        args.push_back("-f");
        args.push_back(configFile());
        pid_ = spawn(args, dir_ + "/stdout", dir_ + "/stderr");
        ASSERT_GT(pid_, 0);
    }

    // One more run of kelvund with exactly these arguments (say, a shutdown
    // request), to its end.
    struct Run {
        int code = -1;  // -1: it did not end in time
        std::string out;
        std::string err;
    };
    Run run(const std::vector<std::string>& args) {
        const std::string out = dir_ + "/run.stdout";
        const std::string err = dir_ + "/run.stderr";
        Run r;
        pid_t pid = spawn(args, out, err);
        if (pid <= 0) return r;
        int status = 0;
        bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        } else {
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        r.out = readFile(out);
        r.err = readFile(err);
        return r;
    }

    // Writes the settings; the path of the configuration file.
    std::string configFile() {
        const std::string path = dir_ + "/kv.cfg";
        {
            std::ofstream cfg(path);
            cfg << settings_;
        }
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path;
    }
    // The directory of named events of this daemon (KELVUN_EVENT_DIR).
    std::string eventDir() const {
        auto it = env_.find("KELVUN_EVENT_DIR");
        return it != env_.end() ? it->second : dir_ + "/events";
    }
    std::string output() const { return readFile(dir_ + "/stdout"); }

    std::string registry() const { return readFile(dir_ + "/registry/user/KVServer.ini"); }
    void restart(const std::vector<std::string>& mode = {"-v"}) {
        exited_ = false;
        start(mode);
    }
    std::string log() const { return readFile(dir_ + "/log/server.log"); }
    std::string errors() const { return readFile(dir_ + "/stderr"); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
    bool waitLog(const std::string& text) {
        return waitFor([&] { return logHas(text) || checkExit(); }) && logHas(text);
    }

    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    bool checkExit() {
        if (exited_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exited_;
    }
    // The exit code, or -1 when the daemon did not end in time.
    int waitExit() {
        return waitFor([&] { return checkExit(); }) ? exitCode_ : -1;
    }

    // The texts of the log's lines, without their time stamps.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(log());
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(": ", 20);
            out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
        }
        return out;
    }
    // The pid of a program the daemon started, from its "Spawned" line; -1
    // before that line.
    pid_t spawnedPid(const std::string& program) const {
        std::smatch m;
        const std::string text = log();
        if (!std::regex_search(text, m, std::regex("Spawned " + program + " with pid ([0-9]+)")))
            return -1;
        return std::stoi(m[1]);
    }

    // The index of the first line equal to text, or -1.
    int lineOf(const std::string& text) const {
        auto l = lines();
        for (std::size_t i = 0; i < l.size(); ++i)
            if (l[i] == text) return static_cast<int>(i);
        return -1;
    }

  private:
    // Starts kelvund in the daemon's directory with the test's environment
    // but for what a test sets itself; the pid, or -1.
    pid_t spawn(const std::vector<std::string>& args, const std::string& out,
                const std::string& err) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (entry.rfind("KV_", 0) != 0 && entry.rfind("KELVUN_", 0) != 0 &&
                entry.rfind("NOTIFY_SOCKET=", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("KELVUN_RUN_DIR=" + dir_ + "/run");
        env.push_back("KELVUN_REGISTRY_DIR=" + dir_ + "/registry");
        if (env_.count("KELVUN_EVENT_DIR") == 0) env.push_back("KELVUN_EVENT_DIR=" + eventDir());
        // Fatal reports of the daemon's modes never reach the machine's log.
        if (env_.count("KELVUN_SYSLOG_SOCKET") == 0)
            env.push_back("KELVUN_SYSLOG_SOCKET=" + dir_ + "/no-syslog");
        for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
        std::string program = dir_ + "/bin/kelvund";
        std::vector<std::string> all{program};
        if (runAs_ != static_cast<uid_t>(-1)) {
            handOver();
            const std::string id = std::to_string(runAs_);
            all = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", program};
        }
        all.insert(all.end(), args.begin(), args.end());
        pid_t pid = ::fork();
        if (pid != 0) return pid;
        std::vector<char*> envp;
        for (std::string& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (::chdir(dir_.c_str()) != 0) ::_exit(120);
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execve(all[0].c_str(), argv.data(), envp.data());
        ::_exit(121);
    }

    // Everything below the daemon's directory becomes the other user's. The
    // programs are copied in place of their links into the build tree,
    // which may lie where only its owner can enter (a home of mode 0700).
    void handOver() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir_ + "/bin", ec)) {
            if (!entry.is_symlink()) continue;
            const fs::path target = fs::read_symlink(entry.path());
            fs::remove(entry.path());
            fs::copy_file(target, entry.path());
            fs::permissions(entry.path(), fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
        }
        EXPECT_EQ(::lchown(dir_.c_str(), runAs_, runAs_), 0) << dir_;
        for (const auto& entry : fs::recursive_directory_iterator(dir_, ec))
            EXPECT_EQ(::lchown(entry.path().c_str(), runAs_, runAs_), 0) << entry.path();
    }

    // A background copy outlives its starter: every process still running
    // this daemon's kelvund goes with the test.
    void killBackgroundCopies() {
        const std::string program = dir_ + "/bin/kelvund";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code e2;
            if (fs::read_symlink(entry.path() / "exe", e2) == program)
                ::kill(std::stoi(name), SIGKILL);
        }
    }

    std::string dir_;
    std::string settings_;
    std::map<std::string, std::string> env_;
    uid_t runAs_ = static_cast<uid_t>(-1);
    pid_t pid_ = -1;
    bool exited_ = false;
    int exitCode_ = -1;
};

}  // namespace kelvund::daemontest
