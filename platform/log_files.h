// Log files that programs append to and move aside by age: how such a file
// is opened, when it was begun, and the rename of its generations.
//
// A log is opened for appending, never through a symbolic link, and must be
// a regular file of the process's user or root; one of the process's own
// that others may read or write is brought to 0640, since it holds what the
// programs logged. A process running as root changes the mode of no file
// that was there (a new one is made 0640) and refuses a file with more than
// one link: where hard links to others' files are allowed, whoever may write
// the log's directory can give any file of root's the log's name.
//
// The file system keeps no creation time that a program can set, so a log's
// creation time is the extended attribute "user.kelvun.created" (decimal
// seconds since 1970), else the file's birth time as statx reports it. A
// recorded time that does not parse, lies before 1970 or does not fit 32 bits
// without sign counts as now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Opens (creating it 0640) path for appending, close-on-exec and blocking.
// The descriptor, or -1 with error set to the errno; where the system has no
// text for the refusal ("not a regular file", "owned by another user", "has
// more than one link"), why holds it.
int openLogFile(const std::string& path, int& error, std::string& why);

// Creates or truncates path as a trace file (a program's own record of its
// work, which another program may follow while it is written): write-only,
// close-on-exec, with blocking writes, created 0640. The path may lie in a
// directory others can write, so a symbolic link, a FIFO or a device planted
// there is refused untouched, and so is a file of another user than ours or
// root; only a file that passes is truncated, and one that was there loses
// wider permissions than 0640. The descriptor, or -1 with why holding the
// reason ("a symbolic link", "not a regular file", "owned by another user"
// or the system's text).
int openTraceFile(const std::string& path, std::string& why);

// Takes the last bytes of an open log back (a line the disk took only a part
// of), so that it ends where it did before them; false (errno set) when the
// file cannot be cut.
bool takeBackTail(int fd, uint64_t bytes);

// The creation time recorded for an open file; none when it has neither the
// attribute nor a birth time.
std::optional<int64_t> readCreationTime(int fd);
// Records seconds as the file's creation time; false (errno set) when the
// file system refuses the attribute.
bool setCreationTime(int fd, int64_t seconds);
// Whether the file system reports a birth time for the file.
bool hasBirthTime(int fd);

// The creation time of the file at path, in seconds since 1970: 0 when the
// file cannot be opened, or, in a process running as root, is a regular
// file with more than one link; the current time when it records none (which is then recorded, so
// that the next call gives the same time).
int64_t file_creation_time(const std::string& path);

// Moves the generations of a log up: with count below 2 nothing happens;
// otherwise "<path>.<count>.txt" is deleted, "<path>.<i-1>.txt" renamed to
// "<path>.<i>.txt" for i = count down to 2 (failures ignored), and path
// renamed to "<path>.1.txt". Only the generations present are renamed, so a
// count of any size costs no more renames than there are files. The result
// is "Rename failed with error: " and the system's text when that last
// rename fails.
std::optional<std::string> rotate_logs(const std::string& path, int count);

}  // namespace platform
