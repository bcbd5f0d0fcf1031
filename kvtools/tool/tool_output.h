// Where a kelvun-tool command writes: standard output, or the file named
// with -f. The file's bytes go to a new file of mode 0600 beside the name,
// which replaces what the name held once the command has written them all:
// a command that is refused or fails, or a disk that fills, leaves the old
// file as it was. A name that holds a link, anything but a regular file, or
// another user's file is refused by name ("… is a symbolic link: not
// written"); a file that cannot be made is the usage error "Cannot open
// file \"<name>\"".
#pragma once

#include <iosfwd>
#include <sstream>
#include <string>

#include "kvtools/tool/tool_frame.h"
#include "platform/output_file.h"

namespace kvtool {

class Output {
  public:
    explicit Output(Tool& tool);
    ~Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::ostream& stream() { return toFile_ ? buffer_ : tool_.out; }

    // Writes what was gathered for the file and puts it in the name's place;
    // error::ESystemError "Cannot write file ..." when it cannot.
    void finish();

  private:
    Tool& tool_;
    bool toFile_ = false;
    platform::ReplacementFile file_;
    std::ostringstream buffer_;
};

}  // namespace kvtool
