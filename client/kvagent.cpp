// kvagent: the monitoring agent. It reads its settings, registers with one
// of its servers, then runs its checks when each is due and checks in the
// results at the interval the server gave, until its parent stops it or an
// upgrade is in place. "--down[=<minutes>]" asks the running agent (or, with
// none, the server itself) to set the host in downtime.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "agentwire/sockets.h"
#include "client/agent_conf.h"
#include "client/agent_log.h"
#include "client/agent_start.h"
#include "client/command_pipe.h"
#include "client/fatal_error.h"
#include "client/host_info.h"
#include "client/main_loop.h"
#include "client/os_glue.h"
#include "client/server_connection.h"
#include "client/upgrade.h"
#include "client/variables.h"
#include "common/banner.h"

namespace {

using namespace agent;

int show_down_answer(std::string answer, bool quiet) {
    const bool ok = down_answer_ok(answer);
    // No message box on this system: the answer goes to standard error,
    // under its title unless quiet.
    if (!quiet) std::fputs("Kelvun: Set Agent In Downtime\n", stderr);
    std::fprintf(stderr, "%s\n", answer.c_str());
    return ok ? 0 : 1;
}

int run_agent(agent_conf& conf, const command_line& line) {
    variable_store& vars = variables();
    agent_session session(conf, vars);
    session.checks.simulation = line.simulation;
    if (line.down) {
        session.down_minutes = line.down_minutes;
        char answer[kCommandSize] = {};
        connect_and_request_downtime(session, answer, sizeof answer);
        return show_down_answer(answer, line.quiet);
    }

    const std::string banner = logBanner();
    session.device_tree.clear();
    session.host_info.clear();
    log(3, "%s Agent starting.", banner.c_str());
    log(1, "Kelvun agent name: %s: %s", conf.domain.c_str(),
        conf.name ? conf.name->c_str() : "(autodetect)");
    log(1, "Communicating with Kelvun server: %s",
        conf.servers.empty() ? "" : conf.servers.front().name.c_str());

    os_arch_parts parts;
    parts.upgrade_failed = &upgrade_state().failed;
    if (upgrade_state().parent_read >= 0) parts.parent_pipe_reader = parent_pipe_reader;
    parts.setup_command_pipe = [&session] { return setup_command_named_pipe(session); };
    parts.close_command_pipe = close_command_pipe;
    // A TERM (a service manager's stop, kill) or a Ctrl-C ends the agent in
    // order, its command socket removed.
    parts.stop = &upgrade_state().stop;
    init_os_arch_specific(std::move(parts));
    session.host_info = get_host_info();
    hardware_scan(session.checks).clear();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    session.start_upgrade = [&session] { start_upgrade_download(session); };

    agent_run run(session);
    run.hooks.after_wait = [&conf] {
        log_check_age(conf);
        poll_upgrade_download();
    };
    const loop_end end = run_loops(run);

    session.device_tree.clear();
    session.action_tree.clear();
    session.host_info.clear();
    if (error_text e = vars.write(true)) log(3, "Flush error: %s", e->c_str());
    release_os_arch_specific();
    if (end == loop_end::simulation_done) return 0;
    if (upgrade_state().ready && !upgrade_state().stop) upgrade_exit();
    log(3, "%s Agent shutting down.", banner.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    install_crash_handler();
    // A parent or client that went away shows as a failed write.
    ::signal(SIGPIPE, SIG_IGN);
    log_use_stderr();
    log_set_level(0);

    const command_line line = parse_command_line(argc, argv);
    if (line.what == command_line::action::usage) {
        std::fputs(usage_text(argv[0]).c_str(), stderr);
        return 0;
    }
    if (line.what == command_line::action::version) {
        std::fputs(version_text().c_str(), stderr);
        return 0;
    }

    if (line.down) {
        char reply[kCommandSize] = "CANARY";
        char command[64];
        std::snprintf(command, sizeof command, "DOWN %d\n", line.down_minutes);
        if (send_command(command, reply, sizeof reply)) return show_down_answer(reply, line.quiet);
        log(0, "[cmd] could not connect to running agent: %.500s", reply);
    }

    std::optional<agent_conf> conf = read_agent_conf();
    if (conf) {
        apply_overrides(line, *conf);
    } else {
        conf = settings_from_command_line(line);
        if (!conf) fatal_error("Unable to read agent configuration.");
    }

    if (!line.console)
        log_open(conf->log_file);
    else if (line.log_file)
        log_open(*line.log_file);
    log_set_level(conf->loglevel);

    variable_store& vars = variables();
    if (error_text e = vars.load()) {
        log(2, "Unable to read variables: %s", e->c_str());
        log(2, "Variables file (%s) will be created.", conf->variable_file.c_str());
    }
    if (choose_servers_and_identity(*conf, vars)) fatal_error("Out of memory");
    conf->checkin_interval = 30;
    if (error_text e = socket_init())
        fatal_error("Error initializing socket subsystem: %s", e->c_str());
    const int code = run_agent(*conf, line);
    std::fflush(nullptr);
    // Threads of the agent may still run: no destructors of statics.
    std::_Exit(code);
}
