// The crash handler: a program that dies of a fault (a bad memory access,
// an illegal instruction, an arithmetic trap, an abort, an exception that
// nobody catches, a pure virtual call) writes a crash report next to its
// executable and says where it is, so that an administrator can send it in.
//
// The report is written from the signal handler with async-signal-safe calls
// only (open, write, close); its text then goes to standard error (which the
// daemon logs) and, last and best effort, to the program's callback, guarded
// against a second fault. The fault is then raised again with the default
// action, so that the parent sees an abnormal end.
#pragma once

#include <string>

namespace error {

// Receives the report text ("An application error has been detected. ...").
using CrashReportCallback = void (*)(const char* text);

// Installs the handler for the whole process; callback may be null. The
// dump path is fixed here (after an upgrade the running executable's path
// can no longer be read).
void installCrashHandler(CrashReportCallback callback);

// The dump path of an executable: the file name's last "." part replaced by
// ".dmp" (appended when the name has none); directories are left alone.
// An empty path gives "quorvane.dmp" (the current directory).
std::string crashDumpPath(const std::string& executable);

}  // namespace error
