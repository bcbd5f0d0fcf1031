// The start-up rules every program of the suite follows before it does
// anything else.
#pragma once

namespace platform {

// Opens /dev/null onto whichever of descriptors 0-2 is closed (so that no
// later descriptor lands there and is mistaken for standard I/O), marks
// every inherited descriptor from 3 on close-on-exec (the program keeps
// using what it took over; only what a spawn passes on explicitly reaches a
// child), ignores SIGPIPE (a write to a closed pipe or socket is the
// stream's error, not the end of the process) and sets the file-creation
// mask to 027. The process locale stays "C": setlocale is never called, so
// number texts never depend on the environment.
void initProcess();

// Empties the process's ambient capability set, so that the programs it
// starts inherit none of its capabilities; the process keeps its own. 0 or
// the errno.
int clearAmbientCapabilities();

}  // namespace platform
