/*
 * Duplicates descriptor 0 or 1 before the pipe stream base is built, so a failed dup raises and no
 * stream object comes to exist.
 */
#include "io/std_streams.h"

#include <unistd.h>

#include "common/syserror.h"

namespace io {

namespace {

int duplicate(int fd, const char* name) {
    const int copy = ::dup(fd);
    if (copy < 0) throw error::syserror(std::string("Unable to open ") + name);
    return copy;
}

}  // namespace

StdInStream::StdInStream() : PipeIStream("stdin", duplicate(0, "stdin")) {}

StdOutStream::StdOutStream() : PipeOStream("stdout", duplicate(1, "stdout")) {}

}  // namespace io
