// Where a kelvun-tool command writes: standard output, or the file named
// with -f, created or emptied with mode 0600. A file that cannot be made is
// the usage error "Cannot open file \"<name>\"".
#pragma once

#include <iosfwd>
#include <sstream>
#include <string>

#include "kvtools/tool/tool_frame.h"

namespace kvtool {

class Output {
  public:
    explicit Output(Tool& tool);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::ostream& stream() { return fd_ >= 0 ? buffer_ : tool_.out; }

    // Writes what was gathered for the file (also what came before a
    // failure); error::ESystemError "Cannot write file ..." when it cannot.
    void finish();

  private:
    Tool& tool_;
    int fd_ = -1;
    std::ostringstream buffer_;
};

}  // namespace kvtool
