// Files a program writes by a name in a directory it did not make itself:
// a name another account can reach (a shared directory, a name given on
// the command line or by a setting). The name is checked as found, never
// followed: a symbolic link, anything but a regular file, or a file of
// another user than the caller or root is refused by a text that names it
// ("<name> is a symbolic link: not written"). The way to it is gone once,
// a part at a time from the descriptor of the part before, never following
// a link by name: a link on the way is followed only when it is the
// caller's or root's, of one name, in a directory of the caller's or root's
// that others may not write unless it is sticky ("<link> is owned by user
// X: not written"); whoever owns it or its directory may point it anywhere.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace platform {

// Why the name may not be written, empty when it may: nothing there, or a
// regular file of the caller's or root's with a single name.
std::string outputRefusal(const std::string& path);

// Opens the name for writing with the flags given (O_CREAT and the like;
// O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added), checking what was opened
// as outputRefusal checks the name. -1 with `why` (naming the file) when
// refused or not opened.
int openOutput(const std::string& path, int flags, mode_t mode, std::string& why);

// An output that replaces the file at a name once it is whole: the name is
// checked first, the bytes go to a new file of mode 0600 beside it, and
// commit() renames that over the name. Until then, and when it is dropped,
// the file at the name stays as it was; the new one is removed.
class ReplacementFile {
  public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // False with `why` (naming the file) when the name is refused or no new
    // file can be made beside it. `made`, when given, is told the new
    // file's name with every signal held, before anything is written to it.
    // heldForStop: the new file is the one removeFileInWriting() removes
    // until the commit or the discard, for a handler of the signals that
    // end the run.
    bool open(const std::string& path, std::string& why,
              const std::function<void(const std::string&)>& made = {}, bool heldForStop = false);
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const std::string& temporaryPath() const { return temporary_; }
    // Hands the new file's descriptor to the caller, who closes it before
    // commit() (a stream that writes and closes it itself).
    int releaseFd();
    // Closes the new file (unless released) and renames it over the name;
    // false with `why` (the system's text, or the refusal of what the name
    // holds by then), the new file removed.
    bool commit(std::string& why);
    // Closes and removes the new file; the name keeps what it held.
    void discard();

  private:
    // Closes the directory and lets go of the new file's name.
    void forget();

    int fd_ = -1;
    // The name's directory, opened once; the name and the new file's in it.
    int dirFd_ = -1;
    std::string path_;
    std::string name_;
    std::string temporaryName_;
    std::string temporary_;
};

// Removes the new file of the replacement opened heldForStop, if one is
// being written: for a handler of the signals that end a run
// (async-signal-safe). One at a time in a process.
void removeFileInWriting() noexcept;

}  // namespace platform
