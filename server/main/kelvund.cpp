// kelvund: the process supervisor of the server. It reads its command line,
// reads the server settings, opens the server log and runs the main object,
// which starts and supervises every other server program.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/banner.h"
#include "common/errors.h"
#include "io/signal.h"
#include "platform/process_init.h"
#include "server/main/data_lock.h"
#include "server/main/fatal_report.h"
#include "server/main/main_process.h"
#include "server/main/run_modes.h"
#include "server/main/server_configuration_fill.h"
#include "server/main/server_directory.h"
#include "server/main/server_log.h"

namespace {

struct CommandLine {
    bool daemonMode = true;
    bool shutdownRequest = false;
    std::string pidFile;
    std::optional<std::string> configFile;
};

void printUsage() {
    std::cerr << "Usage: \n"
              << " kelvund [-v] [-w:{shutdown|sigusr1}] [-p pid_file] [-f cfg_file]\n"
              << " -v           run in foreground\n"
              << " -w:shutdown  shut down running Kelvun\n"
              << " -w:sigusr1   send SIGUSR1 to running Kelvun (log rotate)\n"
              << " -p pid_file  write PID to given file\n"
              << " -f cfg_file  read configuration from given file\n"
              << "\n";
}

// False when the usage text is to be printed.
bool parseCommandLine(int argc, char** argv, CommandLine& cl) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-v") {
            cl.daemonMode = false;
        } else if (a == "-w:shutdown") {
            cl.shutdownRequest = true;
        } else if (a == "-w:sigusr1") {
        } else if (a == "-p") {
            if (i + 1 < argc) cl.pidFile = argv[++i];
        } else if (a == "-f") {
            if (i + 1 < argc) cl.configFile = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

kelvund::DaemonState daemonState;
// Held until the process ends, whatever way the run ends.
std::unique_ptr<kelvund::DataLocks> dataLock;
std::unique_ptr<kelvund::ServerLog> serverLog;

void reportFatal(const std::string& text) {
    kelvund::reportFatal(text, daemonState.daemonMode, serverLog.get());
}

int initialiseDaemon(const CommandLine& cl) {
    try {
        kelvund::SettingsSource source =
            kelvund::readServerConfiguration(cl.configFile, daemonState.config);
        // Before the log: a second daemon sharing any of the data, the log
        // directory or the time-series file's must not write a line into
        // the running server's log.
        const auto& c = daemonState.config;
        dataLock = std::make_unique<kelvund::DataLocks>(
            kelvund::dataDirectory(c.dbms_odb_file_path),
            std::vector<std::string>{kelvund::absoluteDirectory(c.system_log_dir_path),
                                     c.dbms_tsdb_file_path.empty()
                                         ? ""
                                         : kelvund::dataDirectory(c.dbms_tsdb_file_path)});
        if (daemonState.config.host_name.empty()) {
            char name[256] = {};
            if (::gethostname(name, sizeof name - 1) != 0)
                error::throwErrno(
                    "Cannot get my hostname. You can use the host_name in the Kelvun "
                    "configuration to set one.");
            daemonState.config.host_name = name;
        }
        daemonState.variables.load();
        serverLog = std::make_unique<kelvund::ServerLog>(daemonState.config.system_log_dir_path);
        daemonState.log = serverLog.get();
        if (auto w = kelvund::privilegeWarning(::geteuid())) serverLog->log(*w);
        for (const std::string& w : kelvund::settingsWarnings(source, daemonState.config))
            serverLog->log(w);
        return 0;
    } catch (const error::Exception& e) {
        reportFatal(e.text());
        return 42;
    }
}

void printBanner() {
    std::cerr << "------------------------------------------------------------\n"
              << logBanner() << "\n"
              << "------------------------------------------------------------\n";
}

// The main function of every run mode: returns the exit status.
int daemonMain(const CommandLine& cl, io::Signal& shutdown) {
    // Only once Ctrl-C stops the server in order: whoever reads the banner
    // may stop it from then on.
    if (!cl.daemonMode) printBanner();
    if (int r = initialiseDaemon(cl); r != 0) return r;
    bool orderly = false;
    try {
        kelvund::ServerDirectory serverDir(kelvund::runDirectory());
        daemonState.serverDirectory = serverDir.path();
        auto main = std::make_unique<kelvund::MainProcess>(daemonState, shutdown);
        try {
            main->run();
        } catch (...) {
            main.reset();
            throw;
        }
        // A stop asked for during the start is a stop too.
        orderly = (main->allUp() || main->shuttingDown()) && !main->emergencyStopped();
        main.reset();
        serverLog.reset();
    } catch (const error::Exception& e) {
        // Said where the server was started too, as a refusal of the
        // initialisation is: a disk too full for the server directory may
        // take no line of the log either.
        kelvund::reportFatal(e.text(), daemonState.daemonMode, nullptr);
        if (serverLog) serverLog->log("Fatal: " + e.text());
        // The log stays open after a fatal end.
        (void)serverLog.release();
    }
    // Only an orderly stop ends with 0: a start that failed, an emergency
    // stop and a fatal end (which kills the programs as an emergency stop
    // does) end with 1, so that a supervisor can tell them from an orderly
    // stop.
    return orderly ? 0 : 1;
}

int runStep(const CommandLine& cl, char** argv) {
    if (!cl.daemonMode && cl.shutdownRequest) printBanner();
    daemonState.daemonMode = cl.daemonMode;
    kelvund::ServiceRunner runner(
        [&cl](io::Signal& shutdown, kelvund::RunReports* reports) {
            daemonState.reports = reports;
            int status = daemonMain(cl, shutdown);
            daemonState.reports = nullptr;
            return status;
        },
        cl.pidFile);
    if (cl.shutdownRequest) {
        try {
            return runner.stopRunningServer();
        } catch (const error::Exception& e) {
            std::cerr << "Error stopping Kelvun: " << e.text() << std::endl;
            return 1;
        }
    }
    try {
        return runner.run(argv, cl.daemonMode);
    } catch (const error::Exception& e) {
        std::cerr << "Error starting Kelvun: " << e.text() << std::endl;
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess();
    // SIGUSR1 has no effect on the server (the log rotates by age): it must
    // not end the daemon as its default would. The programs it starts get
    // the default dispositions back at their spawn.
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGUSR1, &ignore, nullptr);
    CommandLine cl;
    if (!parseCommandLine(argc, argv, cl)) {
        printUsage();
        return 0;
    }
    try {
        return runStep(cl, argv);
    } catch (const error::Exception& e) {
        std::cerr << "Unexpected exit: " << e.text() << std::endl;
        return 1;
    }
}
