/*
 * Tests the scanners and checks for running processes and for services. A scan fills a group below
 * root_, "proc" or "scm", with a node for each item found; a check takes one node's id and writes
 * 1 or 0 with a text into a result. Process tests read a prepared tree of files in place of the
 * system's process list, and conf_.use_psapi switches between a wide and a narrow way of listing.
 * Service tests run a small script in place of systemctl, which also records its arguments, so
 * both the result and the exact command can be compared.
 */
#include "client/process_scanners.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/systemctl.h"
#include "tests/client/host_fixture.h"
#include "tests/client/tree_builder.h"

namespace {

namespace fs = std::filesystem;

using agenttest::addNode;
using agenttest::topGroup;
using agenttest::writeFile;

// Compares whole lines; a line that merely includes the text doesn't count.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line == text) return true;
    return false;
}

class Scanning : public agenttest::HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        // The context holds a pointer, so a test can change conf_ later and the next scan or check
        // sees it.
        context_.conf = &conf_;
    }

    agent::devtree* group(const std::string& name) {
        for (auto& child : root_.children)
            if (child->name == name) return child.get();
        return nullptr;
    }

    // Empty both for a group without nodes and for a missing group. Tests that need the difference
    // look at root_.children.
    std::vector<std::string> ids(const std::string& name) {
        std::vector<std::string> out;
        if (agent::devtree* g = group(name))
            for (const auto& d : g->devnodes) out.push_back(d->id);
        return out;
    }

    struct Checked {
        std::string error;
        // No check gives -7, and the result node is preset to it as well, so a check that never
        // writes its value can't pass for one that answered 0.
        int32_t value = -7;
        std::optional<std::string> comment;
    };
    Checked check(agent::check_outcome (*fn)(agent::devnode&, agent::resnode*,
                                             agent::check_context&),
                  const std::string& row, const std::string& id) {
        // Each call adds a fresh node, even for an id used before, so nothing stored on a node
        // carries over.
        agent::devnode& d = addNode(topGroup(tree_, row), id, agent::kProcessPresence);
        agent::resnode r = agent::alloc_resnode();
        r.value = -7;
        agent::check_outcome o = fn(d, &r, context_);
        return {o.what == agent::check_outcome::kind::failed ? o.error : "", r.value, r.comment};
    }

    agent::agent_conf conf_;
    agent::check_context context_;
    agent::devtree root_;
    agent::devtree_list tree_;
};

using Processes = Scanning;

// Newest first means by pid here: 200 is cron and leads, 1 is systemd and ends the list. Two
// processes with the same name give two nodes.
TEST_F(Processes, EveryProcessIsListedByItsProgramOrItsCommNewestFirst) {
    useHost("processes");
    EXPECT_EQ(agent::scan_processes(root_, context_), std::nullopt);
    // pids 1, 2, 42, 43, 100, 200 in reverse: two sshd, a replaced program
    // keeps its name, a kernel thread and a process without a readable exe
    // link go by comm.
    EXPECT_EQ(ids("proc"), (std::vector<std::string>{"cron", "Python3.11", "sshd", "sshd",
                                                     "kthreadd", "systemd"}));
    agent::devtree* proc = group("proc");
    EXPECT_EQ(proc->label, "Process Presence");
    EXPECT_EQ(proc->name_template, "");
    EXPECT_EQ(proc->flags, 0u);
    const agent::devnode& d = *proc->devnodes[0];
    EXPECT_EQ(d.name, "cron");
    EXPECT_EQ(d.comment, "");
    EXPECT_EQ(d.unit, "");
    EXPECT_EQ(d.type, agent::kProcessPresence);
    EXPECT_EQ(d.description, 8);
    EXPECT_FALSE(d.range.has_range);
}

TEST_F(Processes, TheNarrowMethodSeesOnlyReadableProgramLinks) {
    useHost("processes");
    // The narrow way has no fallback to comm, so kthreadd (pid 2) and cron (pid 200) drop out,
    // each with a warning, and the scan still succeeds.
    conf_.use_psapi = true;
    EXPECT_EQ(agent::scan_processes(root_, context_), std::nullopt);
    EXPECT_EQ(ids("proc"), (std::vector<std::string>{"Python3.11", "sshd", "sshd", "systemd"}));
    EXPECT_TRUE(contains(logged(), "Warning: Unable to open pid 2"));
    EXPECT_TRUE(contains(logged(), "Warning: Unable to open pid 200"));
    EXPECT_TRUE(contains(logged(), "Got process to monitor (sshd)"));
}

// The whole name must match apart from case: "SSHD" is found, but "ssh" and "sshd " with its
// trailing space are not. A process that isn't there is a normal answer, value 0 and "Missing",
// not an error.
TEST_F(Processes, ChecksCompareWithoutCase) {
    useHost("processes");
    struct {
        const char* id;
        bool psapi;
        int32_t value;
    } cases[] = {
        {"SSHD", false, 1},    {"sshd", true, 1},  {"kthreadd", false, 1},
        {"kthreadd", true, 0}, {"cron", false, 1}, {"python3.11", false, 1},
        {"ssh", false, 0},     {"sshd ", true, 0}, {"Idle", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.psapi ? " narrow" : ""));
        conf_.use_psapi = c.psapi;
        Checked r = check(agent::check_process, "proc", c.id);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.comment, c.value == 1 ? "Available" : "Missing");
    }
}

TEST_F(Processes, TheNarrowMethodStopsAt4096Processes) {
    const fs::path proc = dir_ / "many" / "proc";
    // Only the last process has a program; the others are bare entries.
    fs::create_directories(proc / "4100");
    fs::create_symlink("/bin/last", proc / "4100" / "exe");
    // With pid 4100 this makes 4100 entries, four more than the narrow table takes. The table ends
    // at 4096, so "last" at pid 4100 is missed there while the wide way still finds it.
    for (int pid = 1; pid < 4100; ++pid) writeFile(proc / std::to_string(pid), "");
    agent::sources().root = (dir_ / "many").string();
    agent::log_set_level(3);  // no line per process
    std::vector<uint32_t> pids;
    ASSERT_TRUE(agent::get_pid_table(pids));
    ASSERT_EQ(pids.size(), 4096u);
    EXPECT_EQ(pids.front(), 1u);
    EXPECT_EQ(pids.back(), 4096u);
    conf_.use_psapi = true;
    EXPECT_EQ(check(agent::check_process, "proc", "last").value, 0);
    conf_.use_psapi = false;
    EXPECT_EQ(check(agent::check_process, "proc", "last").value, 1);
}

TEST_F(Processes, WithoutAProcessListScansAndChecksFail) {
    // Points at a folder that was never created. The wide scan adds the system's reason to its
    // message; the checks and the narrow scan give only the short text. No failed scan leaves an
    // empty group behind.
    agent::sources().root = (dir_ / "none").string();
    EXPECT_EQ(agent::scan_processes(root_, context_),
              std::string("Error calling QuerySystemInformation: ") + system_message(ENOENT));
    EXPECT_EQ(check(agent::check_process, "proc", "sshd").error, "Error reading process list");
    conf_.use_psapi = true;
    EXPECT_EQ(agent::scan_processes(root_, context_), "Error reading process list");
    EXPECT_TRUE(root_.children.empty());
}

TEST_F(Processes, TheHostsOwnProcessIsFound) {
    // Leaves the prepared files for the running system, where the test program is one process sure
    // to exist.
    agent::reset_host_sources();
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminating zero, so the length has to come from its result. Linux cuts
    // comm to 15 characters, so a longer program name can be found only through the exe link.
    const std::string path(self, static_cast<std::size_t>(n));
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(agent::scan_processes(root_, context_), std::nullopt);
    EXPECT_TRUE(contains(ids("proc"), name));
    EXPECT_EQ(check(agent::check_process, "proc", name).value, 1);
}

// A systemctl of the test's own, run in place of the system's: list-units
// prints the file units, show prints show/<unit> (an unknown unit reads as
// not found, the way systemctl answers), and every call is appended to
// calls.
class Services : public Scanning {
  protected:
    // The script finds its files beside itself through $0. For list-units it prints units and ends
    // with the number in exit, or 0 if that file is absent. For show, the empty loop leaves the
    // last argument, the unit's name, in $last. Tests steer it just by writing these files.
    void SetUp() override {
        Scanning::SetUp();
        bin_ = dir_ / "bin";
        fs::create_directories(bin_ / "show");
        writeFile(
            bin_ / "systemctl",
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\")\n"
            "echo \"$*\" >> \"$dir/calls\"\n"
            "case \"$1\" in\n"
            "list-units) cat \"$dir/units\"; exit $(cat \"$dir/exit\" 2>/dev/null || echo 0) ;;\n"
            "show) for last; do :; done\n"
            "  if [ -f \"$dir/show/$last\" ]; then cat \"$dir/show/$last\";\n"
            "  else printf 'LoadState=not-found\\nActiveState=inactive\\n'; fi ;;\n"
            "esac\n");
        // The script is started as a program, so its owner needs the right to execute it.
        fs::permissions(bin_ / "systemctl", fs::perms::owner_all);
        platform::setSystemctlProgram((bin_ / "systemctl").string());
        // getenv returns null for an unset variable, and a std::string can't be built from null.
        const char* path = std::getenv("PATH");
        savedPath_ = path != nullptr ? path : "";
    }
    // The program path and PATH belong to the whole process and would leak into later tests if
    // they were left changed.
    void TearDown() override {
        platform::setSystemctlProgram("");
        ::setenv("PATH", savedPath_.c_str(), 1);
        Scanning::TearDown();
    }
    void unit(const std::string& name, const std::string& active) {
        writeFile(bin_ / "show" / name, "LoadState=loaded\nActiveState=" + active + "\n");
    }
    // One entry for each run of the script, oldest first, with the arguments joined by spaces.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(agenttest::readFile(bin_ / "calls"));
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }

    fs::path bin_;
    std::string savedPath_;
};

TEST_F(Services, TheUnitsAreListedWithTheirDescriptionsAndStates) {
    writeFile(bin_ / "units",
              "cron.service loaded active running Regular background program processing daemon\n"
              "ssh.service loaded inactive dead OpenBSD Secure Shell server\n"
              "gone.service not-found inactive dead gone.service\n"
              "dev-sda.device loaded active plugged QEMU disk\n");
    // The list comes out reversed, and dev-sda.device is dropped although the script ignores
    // --type=service, so the scan filters by itself. A unit marked not-found is still listed. The
    // single recorded call shows that names, descriptions and states all come from list-units,
    // with no show for each unit.
    EXPECT_EQ(agent::scan_services(root_, context_), std::nullopt);
    EXPECT_EQ(ids("scm"),
              (std::vector<std::string>{"gone.service", "ssh.service", "cron.service"}));
    agent::devtree* scm = group("scm");
    EXPECT_EQ(scm->label, "Services");
    EXPECT_EQ(scm->name_template, "Service %0r");
    EXPECT_EQ(scm->flags, 0u);
    const agent::devnode& cron = *scm->devnodes[2];
    EXPECT_EQ(cron.name, "Regular background program processing daemon");
    EXPECT_EQ(cron.comment, "The service is running");
    EXPECT_EQ(cron.type, agent::kProcessPresence);
    EXPECT_EQ(cron.unit, "");
    EXPECT_EQ(cron.description, 18);
    EXPECT_EQ(scm->devnodes[1]->comment, "The service is stopped");
    EXPECT_EQ(calls(),
              (std::vector<std::string>{
                  "list-units --type=service --all --plain --no-legend --no-pager --full"}));
    EXPECT_TRUE(contains(logged(), "Reporting service ssh.service"));
}

TEST_F(Services, AnEmptyListCreatesNoGroupAndAFailedListIsAnError) {
    writeFile(bin_ / "units", "");
    EXPECT_EQ(agent::scan_services(root_, context_), std::nullopt);
    EXPECT_TRUE(root_.children.empty());
    // With exit code 1 the printed text is taken as the reason, without its line break, and not
    // parsed as a list of units. An empty list with exit code 0 is a success.
    writeFile(bin_ / "units", "Failed to connect to bus: Host is down\n");
    writeFile(bin_ / "exit", "1\n");
    EXPECT_EQ(agent::scan_services(root_, context_),
              "Error retriveing list of services: Failed to connect to bus: Host is down");
    EXPECT_TRUE(root_.children.empty());
}

// Only active and reloading count as running. A unit on its way up or down gives 0 with its own
// text, and a word the table doesn't know gives 0 and "Unknown service state" without an error.
TEST_F(Services, TheStateTable) {
    struct {
        const char* active;
        int32_t value;
        const char* comment;
    } cases[] = {
        {"inactive", 0, "The service is stopped"},
        {"failed", 0, "The service is stopped"},
        {"activating", 0, "The service is starting"},
        {"deactivating", 0, "The service is stopping"},
        {"active", 1, "The service is running"},
        {"reloading", 1, "The service is running"},
        {"maintenance", 0, "Unknown service state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.active);
        const std::string name = std::string(c.active) + ".service";
        unit(name, c.active);
        Checked r = check(agent::check_service, "scm", name);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.comment, c.comment);
    }
    // No ActiveState above leads to a pausing text, so these numbers are tried directly.
    for (int32_t state = 5; state <= 7; ++state)
        EXPECT_NE(agent::service_state_text(state), "Unknown service state");
    EXPECT_EQ(agent::service_state_text(6), "The service is pausing");
}

// The script answers not-found with exit code 0 for both names, so the error has to come from
// reading LoadState. Without the "--", systemctl would take "--help" as an option and not as a
// unit.
TEST_F(Services, AUnitThatIsGoneOrAnOptionLikeNameCannotBeOpened) {
    for (const char* name : {"gone.service", "--help"}) {
        SCOPED_TRACE(name);
        Checked r = check(agent::check_service, "scm", name);
        EXPECT_EQ(r.error,
                  "Error opening the service: The specified service does not exist as an "
                  "installed service.");
    }
    // The server's name always follows "--".
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"show --property=LoadState,ActiveState -- gone.service",
                                        "show --property=LoadState,ActiveState -- --help"}));
}

// The agent and the configuration program run the system's systemctl by
// its path: one that a PATH names first is never run.
TEST_F(Services, ASystemctlFirstOnPathIsNotRun) {
    // Drops the script's path so that the program is chosen as in normal use. The script is still
    // first on PATH: a lookup by name would run it, leaving a line in calls and planted.service in
    // the tree. The scan's own result is ignored because it depends on the host.
    platform::setSystemctlProgram("");
    ::setenv("PATH", (bin_.string() + ":" + savedPath_).c_str(), 1);
    writeFile(bin_ / "units", "planted.service loaded active running Planted\n");
    (void)agent::scan_services(root_, context_);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(contains(ids("scm"), "planted.service"));
}

TEST_F(Services, WithoutSystemctlTheManagerCannotBeOpened) {
    // The configured path now leads to nothing, so starting the program fails with ENOENT. Scan
    // and check must both report that, and the check must not take it for a missing service.
    fs::remove(bin_ / "systemctl");
    const std::string text =
        std::string("Error opening the Service Control Manager: ") + system_message(ENOENT);
    EXPECT_EQ(agent::scan_services(root_, context_), text);
    EXPECT_EQ(check(agent::check_service, "scm", "cron.service").error, text);
}

}  // namespace
