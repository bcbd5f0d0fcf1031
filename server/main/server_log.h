// The server log: the one file (logdir/server.log) into which the daemon
// writes its own lines and every log line the server programs send it.
//
// Every line is the local time in asctime form without its line end, ": ",
// the text with its control bytes escaped (controlEscaped) and CR LF, written
// unbuffered in one write. Lines the system refuses (a full disk) are
// counted, and so is a line it takes only a part of, which is taken back
// (the file cut to where the line began): the first write that succeeds
// again writes "N log lines lost: <reason>" first. A file that does not end
// in a line end when it is opened (or a cut line that could not be taken
// back) is ended with CR LF before the next line. A text asked again
// right after itself is counted, not written; the next different text is
// preceded by "Last message repeated N times" when N > 1. When the current
// file is older than log_days days it is rotated into server.log.1.txt (the
// newest) to server.log.5.txt (the oldest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvund {

class ServerLog {
  public:
    // Opens (or creates, mode 0640) directory + "/server.log" for appending
    // and logs the banner with "Log initialized". The file is never opened
    // through a symbolic link and must be a regular file of the process's
    // user or root; one that others may read or write is brought to 0640.
    // Failure: "Cannot open log-file `<path>'" and the system's text or the
    // reason of the refusal, as error::ESystemError (EFileNotFoundError for
    // a missing directory).
    explicit ServerLog(const std::string& directory);
    // Logs "Closing log.".
    ~ServerLog();
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    void log(const std::string& text);

    const std::string& path() const { return path_; }
    // When the current file was begun, in seconds since 1970.
    int64_t creationTime() const { return created_; }

    // Closes the file, moves the generations up and begins a new file.
    void rotate();

  private:
    // 0, or the errno of the failure (with the reason in why where the
    // system gives none); the descriptor is -1 then.
    int openFile(std::string& why);
    void readCreationTime();
    // Whether the file is empty or its last byte is a line feed (also when
    // that cannot be read).
    bool endsWithLineEnd() const;
    // Writes bytes whole, or counts them as a lost line (see writeRaw).
    void writeRaw(std::string_view bytes);
    void writeLine(const std::string& text);
    // The text as a line: time stamp, ": ", text, CR LF.
    static std::string stamped(const std::string& text);
    // Writes bytes to their end, or as far as the system takes them, keeping
    // its reason for the rest; the number of bytes written.
    std::size_t put(std::string_view bytes);
    // put, with a part the system took taken back; whether all went.
    bool putWhole(std::string_view bytes);

    std::string path_;
    std::string lastText_;
    int repeatCount_ = 0;
    int fd_ = -1;
    int64_t created_ = 0;
    // Lines that could not be written since the last one that was, the
    // system's text for the last refusal, and whether the file ends in the
    // middle of a line.
    int lost_ = 0;
    std::string lostReason_;
    bool cut_ = false;
};

// A line a server program sent: written as "[" + queue name + "]: " + text when
// its category bits are 0 or meet the mask, dropped otherwise.
void logProgramLine(ServerLog& log, std::string_view queueName, uint32_t level, uint32_t logMask,
                    std::string_view text);

// Rotates every open log.
void rotateLogs();
// The earliest creation time of the open logs; INT32_MAX when none is open.
int64_t oldestLogCreation();
// Rotates the open logs when the oldest was begun more than logDays days
// before now (seconds since 1970).
void checkLogAge(int64_t now, int32_t logDays);
void checkLogAge(int32_t logDays);

}  // namespace kelvund
