/*
 * Builds the message of a failed system call; one constructor reads errno and delegates to the
 * other.
 */
#include "common/syserror.h"

#include <cerrno>

namespace error {

syserror::syserror(const std::string& context) : syserror(context, systemErrorText(errno)) {}

syserror::syserror(const std::string& context, const std::string& systemText)
    : MessageException(context + ": " + systemText) {}

}  // namespace error
