// Asks for a password on the terminal without echoing it. It talks to the
// terminal device itself, not to the standard streams, so that it works
// while standard input carries a document and standard output an export.
#pragma once

#include <cstddef>

namespace tql {

// Writes the prompt, reads one line into buffer (zero-terminated, without
// its line end) and writes a line feed. A longer line keeps its first
// size - 1 characters; the rest of it is read and dropped, so that it
// reaches neither the next prompt nor the shell.
// Null on success, else the text of the step that failed ("Could not open
// CONIN$", "Could not open CONOUT$", "GetConsoleMode failed",
// "SetConsoleMode failed", "Could not write", "Could not read", "read
// returned 0"). The terminal's echo is restored on every path once it was
// turned off, also when a signal ends the process during the prompt (one
// whose action is the default; the process then dies of that signal).
// device is the terminal to use (the controlling one by default).
const char* readPassword(char* buffer, size_t size, const char* prompt,
                         const char* device = "/dev/tty");

}  // namespace tql
