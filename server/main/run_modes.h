// The ways kelvund runs, and how each hands the daemon its shutdown signal:
//
// - the background copy, when KV_RUN_IN_BACKGROUND is set (whatever the
//   options): it runs the daemon over the shutdown event its starter made,
//   reports a finished start to the starter and, after an orderly stop,
//   removes the pid file its starter wrote;
// - the starter, with a pid file: it creates the pid file and the shutdown
//   event "Kelvun.sht.N", writes the event's name into the file, starts the
//   background copy and ends once the copy has reported (0), ended first
//   (1) or the wait failed (2);
// - the service "KelvunSrv" under the service manager (NOTIFY_SOCKET set):
//   SIGTERM is the stop control; the manager hears READY=1 once the start
//   is complete and STOPPING=1 when the stop begins;
// - the foreground run (-v), where Ctrl-C stops the daemon in order;
// - the shutdown request (-w:shutdown with the pid file): it sets the event
//   named in the pid file, when that event is its own user's or, for root,
//   the pid file's owner's, and waits until the server has gone.
#pragma once

#include <functional>
#include <string>

#include "io/signal.h"
#include "server/main/main_process.h"

namespace kelvund {

// How long the shutdown request waits for the server to go, and how often
// it sets the event again meanwhile (each set makes the server log what is
// left).
inline constexpr int kShutdownWaitSeconds = 300;
inline constexpr int kShutdownRepeatSeconds = 2;

// How long the service manager is told that a step of the start or the stop
// may take; the service repeats it at half that time until the step is
// over, so a slow stop is never cut short.
inline constexpr int kStartWaitHintMs = 10000;
inline constexpr int kStopWaitHintMs = 10000;
inline constexpr int kStartFailedWaitHintMs = 15000;

inline constexpr const char* kServiceName = "KelvunSrv";

// The daemon's main function, run over the shutdown signal and with the run
// mode's start reports (none in the foreground). Its result is the exit
// status of the modes that run the daemon.
using MainFunction = std::function<int(io::Signal& shutdown, RunReports* reports)>;

class ServiceRunner {
  public:
    ServiceRunner(MainFunction main, std::string pidFile);

    // Chooses the run mode and runs it; the exit status. argv is the command
    // line that a background copy is started with.
    int run(char** argv, bool daemonMode);
    // The shutdown request; the exit status.
    int stopRunningServer();

  private:
    int runBackgroundCopy(const char* handOver);
    int runStarter(char** argv);
    int runService();
    int runForeground();

    MainFunction main_;
    std::string pidFile_;
};

}  // namespace kelvund
