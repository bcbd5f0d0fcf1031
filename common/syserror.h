// The exception of a failed system call whose message ends with the system's
// text for the error, built right after the call that failed; and the
// exceptions of files that cannot be opened as streams and of numbers that
// cannot be made.
#pragma once

#include <string>

#include "common/errors.h"

namespace error {

class syserror : public MessageException {
  public:
    // context + ": " + the system's text for errno as it is now.
    explicit syserror(const std::string& context);
    // context + ": " + the given system text (for calls that return their
    // error instead of setting errno).
    syserror(const std::string& context, const std::string& systemText);
};

}  // namespace error

namespace error {

// A file that cannot be opened as a stream.
KELVUN_MESSAGE_EXCEPTION(EFStreamError, ESystemError);
// A number that cannot be made (parsed, generated).
KELVUN_MESSAGE_EXCEPTION(ENumeric, MessageException);

}  // namespace error
