// Runs a program of the test as a child with a chosen environment and
// standard input, collects its standard output and error, and kills it when
// it outlives the time-out, with the children of its process group. The input is written as the
// child reads it, so bodies beyond a pipe's buffer reach it; a child that stops reading leaves the
// rest unwritten, and what it left unread in the pipe is counted.
#pragma once

#include <string>
#include <vector>

namespace cgitest {

struct RunResult {
    int status = -1;  // exit code, 128 + signal, -1 when killed for the time-out
    bool timedOut = false;
    std::string out;
    std::string err;
    size_t unread = 0;  // input bytes written but not read by the child
};

// argv[0] is the program's path; env replaces the whole environment.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input, int timeoutSeconds = 60);

}  // namespace cgitest
